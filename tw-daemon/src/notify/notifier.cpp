// The notifier's core: construction, its background tasks, the hub
// subscriber, and the small queries several notifications share.
#include "tw-daemon/src/notify/notifier.hpp"

#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::notify {

namespace {

// One hour: how far ahead `work` looks for a job's next run.
constexpr int64_t kDueWithinMs = 3'600'000;

}  // namespace

std::string local_day() { return store::local_day_key(store::now_ms()); }

// Hands out the notifier in a shared pointer from the start, because its tasks take
// `shared_from_this()` to stay valid while they run. That is also why they are spawned in `start`
// and not in the constructor.
std::shared_ptr<Notifier> Notifier::create(boost::asio::any_io_executor ex, store::Store store, Hub hub,
                                           std::shared_ptr<push::Gateway> gateway, std::string computer_id,
                                           std::string host, std::map<std::string, std::string> labels,
                                           Seams seams) {
  return std::shared_ptr<Notifier>(new Notifier(std::move(ex), std::move(store), std::move(hub), std::move(gateway),
                                                std::move(computer_id), std::move(host), std::move(labels),
                                                std::move(seams)));
}

Notifier::Notifier(boost::asio::any_io_executor ex, store::Store store, Hub hub,
                   std::shared_ptr<push::Gateway> gateway, std::string computer_id, std::string host,
                   std::map<std::string, std::string> labels, Seams seams)
    : ex_(std::move(ex)),
      store_(std::move(store)),
      hub_(std::move(hub)),
      gateway_(std::move(gateway)),
      computer_id_(std::move(computer_id)),
      host_(std::move(host)),
      labels_(std::move(labels)),
      post_(std::move(seams.post)) {
  // Without a supplied `post`, pushes go straight to the gateway. The gateway is a parameter and
  // not captured, so each call keeps its own reference until the push is done.
  if (!post_) {
    post_ = [](std::shared_ptr<push::Gateway> gateway, gw::GatewayPush push) -> tw::Task<gw::PushOutcome> {
      co_return co_await gateway->push(std::move(push));
    };
  }
  // One slot is enough for a change signal: it carries no data, so several changes before the next
  // read can share one wake-up.
  auto [tx, rx] = tw::sync::channel<std::monostate>(1);
  changed_tx_ = std::move(tx);
  changed_rx_ = std::move(rx);
  auto [stop_tx, stop_rx] = tw::sync::channel<std::monostate>(1);
  stop_tx_ = std::move(stop_tx);
  stop_rx_ = std::move(stop_rx);
  timers_ = make_timers(ex_, std::move(seams.disks));
  // Away mode.
  if (hub_) away_hub_ = hub_->weak();
  zones_ = seams.zones ? std::move(seams.zones) : system_zones();
}

Notifier::~Notifier() = default;

// Spawns the background tasks and returns their names. Without a gateway only the away clock runs;
// all the others are skipped.
std::vector<std::string_view> Notifier::start() {
  std::vector<std::string_view> started;
  auto run = [&](std::string_view name, tw::Task<void> task) {
    tw::spawn(ex_, std::move(task), std::string(name));
    started.push_back(name);
  };
  // Away mode's clock runs whether or not anything can be pushed.
  // It waits on the timer strand, so `stop_timers` ends it.
  tw::spawn(timer_executor(), away_clock(shared_from_this()), "away clock");
  started.push_back("away clock");
  if (!gateway_) return started;
  run("notifier events", events(shared_from_this()));
  run("heartbeats", heartbeats(shared_from_this()));
  // The timer tasks run on their own strand, so `stop_timers` can end them.
  auto run_timer = [&](std::string_view name, tw::Task<void> task) {
    tw::spawn(timer_executor(), std::move(task), std::string(name));
    started.push_back(name);
  };
  run_timer("disk notices", disks(shared_from_this()));
  run_timer("notifier clock", clock(shared_from_this()));
  run_timer("update notice", updates(shared_from_this()));
  return started;
}

// Uses `try_send`, so the caller never waits, and the result is ignored: a full slot means a
// wake-up is already due.
void Notifier::signal_changed() const noexcept { changed_tx_.try_send(std::monostate{}); }

bool Notifier::take_changed() noexcept { return changed_rx_.try_recv().has_value(); }

tw::Task<bool> Notifier::wait_changed() { co_return (co_await changed_rx_.recv()).has_value(); }

// Follows the hub for as long as it is open, then stops the heartbeat and timer tasks. Without a
// hub it ends at once and stops nothing.
tw::Task<void> Notifier::events(std::shared_ptr<Notifier> self) {
  if (!self->hub_) co_return;
  // Subscribing must come before `hub_` is dropped, since the receiver is obtained through it.
  hub::Receiver rx = self->hub_->subscribe();
  // Only the receiver is kept: the task ends when the daemon's hub closes.
  self->hub_.reset();
  co_await self->follow(std::move(rx));
  // The daemon's hub closed: it is shutting down, and so are the heartbeat
  // and the timer tasks.
  self->stop();
  self->stop_timers();
}

tw::Task<void> Notifier::follow(hub::Receiver rx) {
  namespace ev = tw_protocol::rpc::event;
  for (;;) {
    const hub::Received got = co_await rx.recv();
    if (got.is_closed()) co_return;
    // Missed events are logged, not fetched again. The loop goes on with the next event received.
    if (got.is_lagged()) {
      tw::log::warn(kTarget, "notifier missed {} events", got.missed);
      continue;
    }
    const auto& kind = got.event->event.kind;
    if (const auto* t = std::get_if<ev::Timeline>(&kind)) {
      for (const auto& item : t->items) on_item(t->agent_id, item);
    } else if (const auto* a = std::get_if<ev::AgentUpsert>(&kind)) {
      if (gateway_) {
        // The agent's own activity is handled first and the computer activity after it, for each
        // upsert.
        live_agent_own(a->agent);
        live_computer();
      }
    } else if (const auto* r = std::get_if<ev::JobRunUpsert>(&kind)) {
      on_run(r->run);
    }
  }
}

// Counts the active agents and the enabled jobs due within the hour. The two reads fail
// independently, so an error in one leaves the other count intact.
std::pair<std::uint32_t, std::uint32_t> Notifier::work() const {
  using tw_protocol::agent::AgentStatus;
  std::uint32_t agents = 0;
  std::uint32_t jobs = 0;
  try {
    for (const auto& a : store_.list_agents(false)) {
      const AgentStatus s = a.status;
      if (s == AgentStatus::Starting || s == AgentStatus::Running || s == AgentStatus::NeedsInput) ++agents;
    }
  } catch (...) {
    // A failure midway discards the partial count and reports 0.
    agents = 0;
  }
  const int64_t now = store::now_ms();
  try {
    for (const auto& j : store_.list_jobs()) {
      // The window includes both ends: a run exactly 3,600,000 ms ahead counts, one a millisecond
      // later does not, nor does a run already past. Testing for the past first keeps the
      // difference from going negative.
      if (j.spec.enabled && j.next_run_at && *j.next_run_at >= now && *j.next_run_at - now <= kDueWithinMs) ++jobs;
    }
  } catch (...) {
    jobs = 0;
  }
  return {agents, jobs};
}

// A configured label wins over the built-in names. A custom provider without one is shown by its
// id.
std::string Notifier::provider_label(const tw_protocol::agent::Provider& provider) const {
  using tw_protocol::agent::Provider;
  const std::string key(provider.id());
  if (auto it = labels_.find(key); it != labels_.end()) return it->second;
  switch (provider.kind()) {
    case Provider::Claude:
      return "Claude Code";
    case Provider::Codex:
      return "Codex";
    case Provider::Custom:
      break;
  }
  return key;
}

}  // namespace tarnwell::notify
