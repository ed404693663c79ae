// The session loop, its queues, server frames and event forwarding.
#include "tw-daemon/src/session/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <random>

#include "tw-daemon/src/app.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tarnwell::session {
namespace asio = boost::asio;
namespace rpc = tw_protocol::rpc;

// ---- Inbound queue -----------------------------------------------------------------

struct InboundState {
  InboundState(std::size_t cap, std::size_t budget) : capacity(cap == 0 ? 1 : cap), budget(budget) {}
  std::mutex mu;
  std::deque<std::string> items;
  std::size_t capacity;
  std::size_t budget;
  std::size_t bytes = 0;  // queued texts and texts held by running requests
  bool closed = false;
  bool sender_gone = false;
  std::function<void()> ready;
  tw::sync::detail::WaitList writers;

  bool room_for(std::size_t n) const { return items.size() < capacity && (bytes == 0 || bytes + n <= budget); }
  void notify(std::unique_lock<std::mutex>& lk) {
    auto f = ready;
    lk.unlock();
    if (f) f();
  }
};

InboundText::InboundText(std::string text, std::shared_ptr<InboundState> owner)
    : text_(std::move(text)), owner_(std::move(owner)) {}

InboundText& InboundText::operator=(InboundText&& o) noexcept {
  if (this != &o) {
    release();
    text_ = std::move(o.text_);
    owner_ = std::move(o.owner_);
  }
  return *this;
}

InboundText::~InboundText() { release(); }

void InboundText::release() {
  if (!owner_) return;
  // Held past the lock: the last text of a closed queue frees the state, and
  // its mutex must outlive the guard that unlocks it.
  const std::shared_ptr<InboundState> owner = std::move(owner_);
  std::lock_guard lk(owner->mu);
  owner->bytes -= std::min(owner->bytes, text_.size());
  owner->writers.wake_all();
}

InboundReceiver& InboundReceiver::operator=(InboundReceiver&& o) noexcept {
  if (this != &o) {
    close();
    st_ = std::move(o.st_);
  }
  return *this;
}
InboundReceiver::~InboundReceiver() { close(); }

void InboundReceiver::close() {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  st_->ready = nullptr;
  st_->writers.wake_all();
}

std::optional<InboundText> InboundReceiver::try_recv() {
  if (!st_) return std::nullopt;
  std::lock_guard lk(st_->mu);
  if (st_->items.empty()) return std::nullopt;
  std::string text = std::move(st_->items.front());
  st_->items.pop_front();
  st_->writers.wake_all();
  return InboundText(std::move(text), st_);
}

bool InboundReceiver::finished() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->items.empty() && (st_->closed || st_->sender_gone);
}

void InboundReceiver::on_ready(std::function<void()> f) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->ready = std::move(f);
}

std::size_t InboundReceiver::size() const {
  if (!st_) return 0;
  std::lock_guard lk(st_->mu);
  return st_->items.size();
}

InboundSender& InboundSender::operator=(InboundSender&& o) noexcept {
  if (this != &o) {
    close();
    st_ = std::move(o.st_);
  }
  return *this;
}
InboundSender::~InboundSender() { close(); }

void InboundSender::close() {
  if (!st_) return;
  std::unique_lock lk(st_->mu);
  st_->sender_gone = true;
  st_->notify(lk);
}

tw::Task<bool> InboundSender::send(std::string text) const {
  auto st = st_;
  if (!st) co_return false;
  std::unique_lock lk(st->mu);
  while (!st->closed && !st->room_for(text.size())) co_await st->writers.wait(lk);
  if (st->closed) co_return false;
  st->bytes += text.size();
  st->items.push_back(std::move(text));
  st->notify(lk);
  co_return true;
}

std::size_t InboundSender::bytes_in_use() const {
  if (!st_) return 0;
  std::lock_guard lk(st_->mu);
  return st_->bytes;
}

std::size_t InboundSender::queued() const {
  if (!st_) return 0;
  std::lock_guard lk(st_->mu);
  return st_->items.size();
}

std::pair<InboundSender, InboundReceiver> inbound_queue(std::size_t capacity, std::size_t byte_budget) {
  auto st = std::make_shared<InboundState>(capacity, byte_budget);
  return {InboundSender(st), InboundReceiver(st)};
}

// ---- Shared state ------------------------------------------------------------------

void Subscriptions::add(std::string agent_id) {
  std::lock_guard lk(mu_);
  ids_.insert(std::move(agent_id));
}
void Subscriptions::remove(std::string_view agent_id) {
  std::lock_guard lk(mu_);
  if (auto it = ids_.find(agent_id); it != ids_.end()) ids_.erase(it);
}
bool Subscriptions::contains(std::string_view agent_id) const {
  std::lock_guard lk(mu_);
  return ids_.find(agent_id) != ids_.end();
}

// ---- Frames and errors -------------------------------------------------------------

bool push(const Outbound& out, const Frame& frame) {
  std::string text;
  if (const auto* s = std::get_if<std::string>(&frame)) {
    text = *s;
  } else {
    try {
      text = rpc::event_frame(std::get<rpc::Event>(frame));
    } catch (const std::exception& e) {
      tw::log::error("session", "frame serialization failed: {}", e.what());
      return false;
    }
  }
  return out.try_send(std::move(text));
}

bool push(const Outbound& out, Frame&& frame) {
  // A written frame (a response of 434 KB) is handed over, not copied.
  if (auto* s = std::get_if<std::string>(&frame)) return out.try_send(std::move(*s));
  return push(out, static_cast<const Frame&>(frame));
}

bool push_event(const Outbound& out, const hub::HubEvent& event, const Caps& caps) {
  std::shared_ptr<const std::string> text;
  try {
    text = event_text(event, caps);
  } catch (const std::exception& e) {
    tw::log::error("session", "frame serialization failed: {}", e.what());
    return false;
  }
  return out.try_send(*text);
}

rpc::RpcError internal(const tw::Error& e) { return rpc::from_failure(e); }
rpc::RpcError internal(const std::exception_ptr& e) { return rpc::from_failure(e); }

namespace {

bool is_acp(const tw_protocol::agent::Provider& p) { return p.is_custom(); }

}  // namespace

bool shows_job(const rpc::jobs::Job& job, const Caps& caps) {
  const auto* a = std::get_if<rpc::jobs::ActionAgent>(&job.spec.action);
  return !(a && is_acp(a->spec.provider)) || caps.acp();
}

bool forwards(const rpc::Event& event, const std::optional<std::string>& agent_id, const Peer& peer, const Caps& caps,
              const Subscriptions& subs) {
  namespace ev = rpc::event;
  if (agent_id && !subs.contains(*agent_id)) return false;
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::AwayChanged>) {
          if (!caps.away()) return false;
          const std::string* own = peer.device_id();
          return !own || *own == e.device_id;
        } else if constexpr (std::is_same_v<E, ev::AgentUpsert>) {
          return !is_acp(e.agent.provider) || caps.acp();
        } else if constexpr (std::is_same_v<E, ev::JobUpsert>) {
          return shows_job(e.job, caps);
        } else if constexpr (std::is_same_v<E, ev::PairingChanged>) {
          return caps.pairing_confirm();
        } else if constexpr (std::is_same_v<E, ev::UpdateChanged>) {
          return caps.update();
        } else if constexpr (std::is_same_v<E, ev::ShareChanged>) {
          return caps.shared();
        } else {
          return true;
        }
      },
      event.kind);
}

// ---- The loop ----------------------------------------------------------------------

namespace {

// What the loop waits on: any source that changes sets the flag.
struct LoopState {
  std::mutex mu;
  bool woken = false;
  tw::sync::detail::WaitList waiter;
  std::deque<bool> finished;  // results of request tasks, oldest first
  std::size_t running = 0;    // started and not yet collected

  void wake() {
    std::lock_guard lk(mu);
    woken = true;
    waiter.wake_all();
  }
  tw::Task<void> wait() {
    std::unique_lock lk(mu);
    while (!woken) co_await waiter.wait(lk);
    woken = false;
  }
};

tw::Task<bool> request_task(Dispatcher* dispatcher, Outbound out, InboundText text) {
  rpc::Incoming in = rpc::read_incoming(text.text());
  if (!in.frame) co_return push(out, Frame{rpc::error_frame(0, in.error)});
  const std::uint64_t id = in.frame->id;
  auto op = (*dispatcher)(std::move(*in.frame));
  Outcome outcome = co_await std::move(op);
  std::string frame = outcome.error ? rpc::error_frame(id, *outcome.error)
                                    : rpc::response_frame_from_text(id, std::move(outcome.result));
  co_return push(out, Frame{std::move(frame)});
}

// What the hub reader hands over at once, at most.
constexpr std::size_t kHubBatch = 64;
using HubBatch = std::vector<hub::Received>;

// Feeds the hub into a one-slot channel so the loop can poll it; the hub
// keeps buffering (and counting a lag) while the slot is full. Results the
// hub already holds go over together (up to kHubBatch), so a burst of
// events wakes the loop once, not once per event.
tw::Task<void> hub_reader(hub::Receiver rx, tw::sync::Sender<HubBatch> slot, std::shared_ptr<LoopState> loop) {
  for (;;) {
    HubBatch batch;
    batch.push_back(co_await rx.recv());
    while (batch.size() < kHubBatch && batch.back().is_event()) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    const bool last = !batch.back().is_event();
    const bool sent = co_await slot.send(std::move(batch));
    loop->wake();
    if (!sent || last) co_return;
  }
}

std::array<int, 3> shuffled_sources() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::array<int, 3> order{0, 1, 2};
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

}  // namespace

tw::Task<void> pump(Pump s, hub::Receiver hub) {
  auto ex = co_await asio::this_coro::executor;
  auto loop = std::make_shared<LoopState>();
  s.in.on_ready([loop] { loop->wake(); });

  auto [slot_tx, slot_rx] = tw::sync::channel<HubBatch>(1);
  std::deque<hub::Received> hub_taken;  // of the last batch, oldest first
  asio::cancellation_signal hub_cancel;
  auto hub_done = std::make_shared<bool>(false);
  {
    auto reader = hub_reader(std::move(hub), std::move(slot_tx), loop);
    asio::co_spawn(ex, std::move(reader), asio::bind_cancellation_slot(hub_cancel.slot(), [loop, hub_done](std::exception_ptr) {
                     *hub_done = true;
                     loop->wake();
                   }));
  }

  // One cancellation signal per request task; `done` is set by the task's
  // completion (on this strand), so ending signals only running tasks.
  struct TaskSlot {
    asio::cancellation_signal sig;
    bool done = false;
  };
  std::list<TaskSlot> slots;
  auto dispatcher = std::make_shared<Dispatcher>(std::move(s.dispatcher));

  auto start_task = [&](InboundText text) {
    {
      std::lock_guard lk(loop->mu);
      ++loop->running;
    }
    std::erase_if(slots, [](const TaskSlot& t) { return t.done; });
    TaskSlot* slot = &slots.emplace_back();
    auto task = request_task(dispatcher.get(), s.out, std::move(text));
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot->sig.slot(), [loop, dispatcher, slot](std::exception_ptr e, bool ok) {
                     slot->done = true;
                     std::lock_guard lk(loop->mu);
                     loop->finished.push_back(!e && ok);
                     loop->woken = true;
                     loop->waiter.wake_all();
                   }));
  };

  bool ending = false;
  while (!ending) {
    // Cancelled from outside while the loop was already woken: take no more.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    bool acted = false;
    for (int source : shuffled_sources()) {
      if (source == 0) {
        std::optional<bool> result;
        {
          std::lock_guard lk(loop->mu);
          if (!loop->finished.empty()) {
            result = loop->finished.front();
            loop->finished.pop_front();
            --loop->running;
          }
        }
        if (!result) continue;
        acted = true;
        if (!*result) ending = true;
      } else if (source == 1) {
        std::size_t running = 0;
        {
          std::lock_guard lk(loop->mu);
          running = loop->running;
        }
        if (running >= kMaxRunning) continue;
        if (auto text = s.in.try_recv()) {
          acted = true;
          start_task(std::move(*text));
        } else if (s.in.finished()) {
          acted = true;
          ending = true;
        }
      } else {
        if (hub_taken.empty())
          if (auto batch = slot_rx.try_recv())
            for (auto& taken : *batch) hub_taken.push_back(std::move(taken));
        if (hub_taken.empty()) continue;
        const hub::Received r = std::move(hub_taken.front());
        hub_taken.pop_front();
        acted = true;
        if (r.is_lagged()) {
          tw::log::info("session", "session lagged by {} events; closing so the client resyncs", r.missed);
          ending = true;
        } else if (r.is_closed()) {
          ending = true;
        } else if (forwards(r.event->event, r.event->agent_id, *s.peer, *s.caps, *s.subs)) {
          if (!push_event(s.out, *r.event, *s.caps)) ending = true;
        }
      }
      if (acted) break;
    }
    if (ending || acted) continue;
    try {
      co_await loop->wait();
    } catch (...) {
      ending = true;  // cancelled from outside
    }
  }

  // The request tasks and the hub reader use this frame's locals (their
  // cancellation signals, the task slots), so however the loop ended, none
  // of them may outlive it: cancel what still runs, then wait for all. A
  // cancel from outside has already been taken; one arriving now must not
  // cut this wait short, so the coroutine's cancellation state is replaced
  // by one that lets nothing through.
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
  for (auto& t : slots)
    if (!t.done) t.sig.emit(asio::cancellation_type::terminal);
  if (!*hub_done) hub_cancel.emit(asio::cancellation_type::terminal);
  slot_rx.close();
  for (;;) {
    {
      std::lock_guard lk(loop->mu);
      loop->running -= std::min(loop->running, loop->finished.size());
      loop->finished.clear();
      if (loop->running == 0 && *hub_done) break;
    }
    co_await loop->wait();
  }
  // Every child has completed; its handler in these signals goes now.
  for (auto& t : slots) t.sig.slot().clear();
  hub_cancel.slot().clear();
  s.in.on_ready(nullptr);
  // A caller that awaits this directly learns that it was cancelled.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

tw::Task<void> run(std::shared_ptr<App> app, Peer peer, InboundReceiver in, Outbound out) {
  auto shared_peer = std::make_shared<const Peer>(std::move(peer));
  auto subs = std::make_shared<Subscriptions>();
  auto caps = std::make_shared<Caps>(shared_peer->is_local());
  if (const std::string* id = shared_peer->device_id(); id && app->store) {
    const auto lang = app->store->push_language(*id);
    if (lang && *lang == tw_protocol::language::Language::English) caps->set_english(true);
  }

  rpc::Event hello{rpc::event::Hello{app->server_info().to_record()}};
  if (!push(out, Frame{std::move(hello)})) co_return;
  hub::Receiver rx = app->hub.subscribe();

  Pump s;
  s.peer = shared_peer;
  s.caps = caps;
  s.subs = subs;
  s.in = std::move(in);
  s.out = std::move(out);
  s.dispatcher = [app, subs, shared_peer, caps](rpc::RequestFrame frame) -> tw::Task<Outcome> {
    return dispatch(app, subs, shared_peer, caps, std::move(frame));
  };
  // A cancel of this call reaches the loop on its strand; the loop then
  // ends like any other session, and its report of the cancel stays here.
  auto body = pump(std::move(s), std::move(rx));
  try {
    auto op = tw::on_strand(std::move(body));
    co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace tarnwell::session
