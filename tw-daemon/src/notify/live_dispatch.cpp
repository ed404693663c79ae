// Agent live activities: following an agent's state (`live_agent_own`),
// building and dispatching its content, pacing the updates, starting,
// updating and ending the activities on the phones, and what a phone's
// delivery tells about an activity's freshness.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/notify/live_content.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::notify {

namespace ag = tw_protocol::agent;
namespace asio = boost::asio;
using store::PushTarget;
using tw_protocol::away::AwayMode;
using tw_protocol::json::Value;
using tw_protocol::language::Language;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLiveTarget = "tarnwell::notify::live";
// Least gap between two ordinary sends for one key. Ending and urgent sends skip it, and so does
// the first send after `last` was cleared.
constexpr auto kSpacing = 5s;
constexpr std::uint64_t kStaleAfter = 600;
// Seconds from the build time until an ended activity is dismissed. Starts and updates carry a
// stale date instead.
constexpr std::uint64_t kDismissAfter = 900;
constexpr std::size_t kNameMax = 24;
// The three limits below are read by `activity_fresh`: reaching one makes the activity unfit to
// carry a request. The registry limit counts only for the computer activity.
constexpr std::int64_t kFreshRun = 28'800;    // s since the activity began
constexpr std::int64_t kFreshDelivery = 600;  // s since the last delivery
constexpr std::int64_t kFreshRegistry = 1'800;  // s since the computer activity was registered


// Whole Unix seconds now; 0 before 1970.
std::uint64_t unix_now() {
  const std::int64_t ms = tw::now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}

bool active(ag::AgentStatus status) {
  return status == ag::AgentStatus::Starting || status == ag::AgentStatus::Running ||
         status == ag::AgentStatus::NeedsInput;
}

// Whole seconds from `then` to `now`; none when `then` lies ahead.
std::optional<std::int64_t> whole_seconds(Instant then, Instant now) {
  // Callers read the empty result differently: `live_dispatch` takes it as too soon to send, while
  // `activity_fresh` takes it as not yet aged. Fractions are dropped, so 4.9 s gives 4.
  if (now < then) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

std::string_view away_word(AwayMode mode, Language lang) {
  const bool en = lang == Language::English;
  switch (mode) {
    case AwayMode::ShortBreak:
      return en ? "Short break" : "Kısa ara";
    case AwayMode::Meeting:
      return en ? "Meeting" : "Toplantı";
    case AwayMode::Sleep:
      return en ? "Sleep" : "Uyku";
  }
  return "";
}

}  // namespace

// Runs on each agent upsert and again from `live_later`. An active agent opens or keeps its
// bookkeeping and sends an ordinary update; an inactive one sends the end, but only if an activity
// was started and is not marked as continuing.
void Notifier::live_agent_own(const ag::AgentSummary& agent) {
  const bool on = active(agent.status);
  const bool go = with_state([&](State& s) {
    // The lookup creates the record when it is missing, which matters because `live_dispatch`
    // sends nothing for a key without one.
    live::AgentLive& rec = s.live.agents[agent.id];
    if (on) {
      rec.continues = false;
      // Set once per run, so later updates keep the original start time that `activity_fresh`
      // measures from. What the previous run left about starts, deliveries and outcome is dropped
      // here.
      if (!rec.started) {
        rec.started = static_cast<double>(unix_now());
        rec.start_sent.clear();
        rec.delivered.clear();
        rec.outcome.reset();
      }
      return true;
    }
    // A dispatched end resets `started`, so a second upsert of the same finished agent stops here
    // and no second end goes out.
    return rec.started.has_value() && !rec.continues;
  });
  if (!go) return;
  // A pending request reaches the activity through the live route of delivery.
  if (agent.status == ag::AgentStatus::NeedsInput) return;
  // An active agent sends with ending and urgent both false; a finished one with both true, which
  // bypasses the pacing. Permission to start has no effect on an end, since `live_dispatch`
  // returns before the starts.
  live_send(agent, !on, !on, true);
}

// Builds the content from the agent and its record, then dispatches after `with_state` has
// returned, because `live_dispatch` enters it again. An agent without a record, or without
// content, sends nothing.
void Notifier::live_send(const ag::AgentSummary& agent, bool ending, bool urgent, bool allow_start) {
  std::optional<live::LiveContent> content = with_state([&](State& s) -> std::optional<live::LiveContent> {
    auto it = s.live.agents.find(agent.id);
    if (it == s.live.agents.end()) return std::nullopt;
    return live::live_state(agent, it->second, host_, ending);
  });
  if (!content) return;
  live_dispatch(LiveTarget::agent(agent.id, agent.job_id.has_value()), std::move(content->plain),
                std::move(content->sealed), ending, urgent, allow_start);
}

// Works in three stages: decide under the state whether to send, stop or postpone; push updates or
// ends to the phones with an update token; then, unless ending, push starts to wanting phones that
// have none. Agent and computer activities share this path and differ by `target`.
void Notifier::live_dispatch(LiveTarget target, Value plain, gw::LiveSealed sealed, bool ending, bool urgent,
                             bool allow_start) {
  const std::string key = target.key();

  // The change check and the pacing.
  enum class Go { Send, Stop, Later };
  tw::SteadyClock::duration delay{};
  const Go go = with_state([&](State& s) {
    auto it = s.live.agents.find(key);
    if (it == s.live.agents.end()) return Go::Stop;  // nothing is sent for a key without bookkeeping
    live::AgentLive& rec = it->second;
    const Instant now = tw::SteadyClock::now();
    if (rec.last) {
      // Both halves must match to count as unchanged. An end always passes, even when its content
      // equals the last update.
      if (!ending && rec.last->first == sealed && rec.last->second == plain) return Go::Stop;
      if (!ending && !urgent) {
        const std::optional<std::int64_t> since = whole_seconds(rec.last_at, now);
        // With the last send 2 s ago, `since` is 2, so `pending` is set and the delay becomes 3 s.
        // Another change within those 3 s finds `pending` set and stops, as the waiting task will
        // pick up the newer state anyway.
        if (!since || *since < std::chrono::duration_cast<std::chrono::seconds>(kSpacing).count()) {
          if (rec.pending) return Go::Stop;
          rec.pending = true;
          const auto elapsed = now < rec.last_at ? tw::SteadyClock::duration{} : now - rec.last_at;
          delay = elapsed >= kSpacing ? tw::SteadyClock::duration{} : kSpacing - elapsed;
          return Go::Later;
        }
      }
    }
    // Recorded in the same state step as the check, so the next dispatch for this key compares and
    // paces against this content.
    rec.last.emplace(sealed, plain);
    rec.last_at = now;
    return Go::Send;
  });
  if (go == Go::Stop) return;
  if (go == Go::Later) {
    // Only the key is handed on, not this content: `live_later` builds it anew, so the delayed
    // update shows the state at that time.
    tw::spawn(ex_, live_later(shared_from_this(), key, delay), "live re-dispatch");
    return;
  }

  // The phones that want it.
  std::vector<PushTarget> targets;
  try {
    targets = store_.push_targets();
  } catch (...) {
    tw::log::warn(kLiveTarget, "cannot read push targets: {}", tw::to_error(std::current_exception()).chain());
    return;
  }
  std::map<std::string, PushTarget> kept;
  for (auto& t : targets) {
    if (!t.prefs.is_on(NotifyCategory::LiveActivity)) continue;
    if (!live_enabled(t.device_id)) continue;
    // The computer activity goes only to phones in computer mode. For an agent's activity the mode
    // is checked at the starts alone, so one already running there still gets its updates and its
    // end.
    if (target.computer && !computer_mode(t.device_id)) continue;
    // Copied before `t` is moved into the map, because the map key comes from a field of `t`.
    std::string id = t.device_id;
    kept.emplace(std::move(id), std::move(t));
  }

  const std::uint64_t built = unix_now();
  const std::uint8_t priority = ending || urgent ? 10 : 5;
  // Built per phone, since language, away mode and the sealing depend on the receiver.
  auto state_for = [&](const PushTarget& phone) {
    return target.computer ? computer_content_state(plain, sealed, phone)
                           : live_content_state(plain, sealed, phone, key);
  };

  // Updates or ends, to the phones holding an update token.
  std::vector<std::pair<std::string, std::string>> tokens;
  try {
    tokens = store_.live_activities(key);
  } catch (...) {
    tokens.clear();
  }
  std::set<std::string> seen;
  for (const auto& [device, token] : tokens) {
    // Noted before the preference check: a phone that no longer wants activities gets no push, yet
    // its token is still deleted at the end.
    seen.insert(device);
    auto phone = kept.find(device);
    if (phone == kept.end()) continue;
    gw::GatewayLive live;
    live.event = ending ? "end" : "update";
    live.token = token;
    live.timestamp = built;
    live.content_state = state_for(phone->second);
    // With `built` at 1000, an end is dismissed at 1900 and an update turns stale at 1600.
    if (ending)
      live.dismissal_date = built + kDismissAfter;
    else
      live.stale_date = built + kStaleAfter;
    if (target.computer) live.alert = false;
    // Passing the key lets `live_one` record the delivery, or delete just this token when it is no
    // longer registered.
    live_push(phone->second, std::move(live), priority, key);
  }

  if (ending) {
    // The tokens go whether or not their phone was sent the end.
    with_state([&](State& s) {
      // Clearing `started` lets the agent's next active state open a new run, and clearing `last`
      // keeps that run's first content from being compared or paced against this one.
      if (auto it = s.live.agents.find(key); it != s.live.agents.end()) {
        it->second.started.reset();
        it->second.start_sent.clear();
        it->second.last.reset();
      }
      if (target.computer) s.live.computer.focus.reset();
      for (const std::string& device : seen) {
        // Each deletion has its own try block, so one failing does not keep the remaining tokens
        // from being deleted.
        try {
          store_.delete_live_activity(device, key);
        } catch (...) {
        }
      }
    });
    return;
  }

  // Starts, on the phones without the activity.
  if (!allow_start || target.job) return;
  std::map<std::string, store::LiveStart> starts;
  try {
    starts = store_.live_starts();
  } catch (...) {
    starts.clear();
  }
  for (const auto& [device, start] : starts) {
    if (seen.contains(device)) continue;
    if (kept.empty()) continue;
    // An agent's activity is not started on a phone whose `activities` is 2 or more, nor on one in
    // computer mode. Neither limit holds for the computer activity itself.
    if (!target.computer && (start.activities >= 2 || computer_mode(device))) continue;
    auto phone = kept.find(device);
    if (phone == kept.end()) continue;
    enum class Mark { Gone, Again, New };
    // The device is marked before the push. Until the phone registers its update token it is
    // missing from `seen`, and without the mark the next dispatch would start a second activity
    // there.
    const Mark mark = with_state([&, &device = device](State& s) {
      auto it = s.live.agents.find(key);
      if (it == s.live.agents.end()) return Mark::Gone;
      return it->second.start_sent.insert(device).second ? Mark::New : Mark::Again;
    });
    if (mark == Mark::Gone) break;
    if (mark == Mark::Again) continue;
    gw::GatewayLive live;
    live.event = "start";
    live.token = start.token;
    live.timestamp = built;
    live.content_state = state_for(phone->second);
    live.attributes = Value::object({{"agentId", key}, {"computerId", computer_id_}});
    live.stale_date = built + kStaleAfter;
    // A start has no key to pass: `live_one` records no delivery for it, and an unregistered token
    // removes the device's live entry. Delivery is first noted when the phone registers the
    // activity.
    live_push(phone->second, std::move(live), 10, std::nullopt);
  }
}

// Waits out the pacing delay, then goes through the normal entry point for the key. The shared
// pointer keeps the notifier alive during the wait.
tw::Task<void> Notifier::live_later(std::shared_ptr<Notifier> self, std::string key, tw::SteadyClock::duration delay) {
  tw::Timer timer(self->ex_);
  timer.expires_after(delay);
  // The tuple form returns a timer error instead of throwing it, so `pending` is cleared below in
  // either case.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  self->with_state([&](State& s) {
    // Must come before the re-dispatch: if that one is again too early, a `pending` still set
    // would make it stop instead of scheduling a new wait.
    if (auto it = s.live.agents.find(key); it != s.live.agents.end()) it->second.pending = false;
  });
  if (key == LiveTarget::kComputerKey) {
    self->live_computer();
    co_return;
  }
  std::optional<std::pair<ag::AgentSummary, std::optional<std::string>>> found;
  try {
    found = self->store_.agent(key);
  } catch (...) {
    co_return;
  }
  if (found) self->live_agent_own(found->first);
}

// Works on a copy because the sealed part is shared by all phones of one dispatch. A stored
// notification name replaces the title, clipped to 24 characters; when reading it fails, the title
// stays as it was.
Value Notifier::live_content_state(const Value& plain, const gw::LiveSealed& sealed, const PushTarget& phone,
                                   const std::string& key) const {
  gw::LiveSealed copy = sealed;
  try {
    if (std::optional<std::string> name = store_.notification_name(key)) copy.title = format::clip(*name, kNameMax);
  } catch (...) {
    // The title stays.
  }
  copy.agent = key;
  add_away(plain, copy, phone);
  return live::sealed_state(plain, std::move(copy), phone);
}

void Notifier::add_away(const Value& plain, gw::LiveSealed& sealed, const PushTarget& phone) const {
  const std::optional<AwayMode> mode = away::mode(store_, phone.device_id);
  if (!mode) return;
  const bool en = phone.language == Language::English;
  sealed.away_mode = *mode;
  sealed.away_label = std::string(en ? "Away · " : "Ben yokken · ") + std::string(away_word(*mode, phone.language));
  // Only Sleep changes the waiting line, and only when the plain content carries a request.
  if (*mode == AwayMode::Sleep && plain.is_object() && plain.contains("request"))
    sealed.waiting_line = en ? "A decision is waiting until morning" : "Bir kararın bekliyor · sabah sorulacak";
}

void Notifier::live_push(const PushTarget& phone, gw::GatewayLive live, std::uint8_t priority,
                         std::optional<std::string> key) {
  if (!gateway_) return;
  std::string event = live.event;
  gw::GatewayPush push = live_message(phone, std::move(live), priority);
  tw::spawn(ex_, live_one(shared_from_this(), gateway_, std::move(push), phone.device_id, std::move(key), std::move(event)),
            "live activity push");
}

// Sends one push and settles its result: an exception is logged and leaves the tokens alone, an
// unregistered token is deleted, and any other outcome of a keyed push counts as delivered.
tw::Task<void> Notifier::live_one(std::shared_ptr<Notifier> self, std::shared_ptr<push::Gateway> gateway,
                                  gw::GatewayPush push, std::string device_id, std::optional<std::string> key,
                                  std::string event) {
  // Taken before the send, so time spent waiting on the gateway counts toward the delivery's age.
  // The token is copied here too, as the push is moved away below.
  const Instant noted = tw::SteadyClock::now();
  const std::string token = push.live ? push.live->token : std::string();
  const std::vector<tw::log::Field> fields{tw::log::field("device", std::string_view(device_id)),
                                           tw::log::field("event", std::string_view(event))};
  gw::PushOutcome outcome;
  try {
    outcome = co_await self->post_(std::move(gateway), std::move(push));
  } catch (...) {
    tw::log::event(tw::log::Level::warn, kLiveTarget, fields, "live activity push failed: {}",
                   tw::to_error(std::current_exception()).chain());
    co_return;
  }
  if (outcome == gw::PushOutcome::Unregistered) {
    tw::log::event(tw::log::Level::info, kLiveTarget, fields, "live activity token is gone");
    try {
      if (key)
        self->store_.delete_live_activity(device_id, *key);
      else
        self->store_.delete_live_device(device_id);
    } catch (...) {
    }
    co_return;
  }
  if (key) self->live_delivered(device_id, *key, token, noted);
  tw::log::event(tw::log::Level::debug, kLiveTarget, fields, "live activity push sent");
}

void Notifier::live_delivered(const std::string& device_id, const std::string& key, const std::string& token,
                              Instant at) {
  with_state([&](State& s) {
    if (auto it = s.live.agents.find(key); it != s.live.agents.end()) it->second.delivered[device_id] = {token, at};
  });
}

// Tells whether an activity can be relied on to show a request: it must be running for under 8
// hours and have a recent delivery to this phone. The computer activity also needs a recent
// registration.
bool Notifier::activity_fresh(const std::string& device_id, const std::string& key) {
  return with_state([&](State& s) {
    auto it = s.live.agents.find(key);
    if (it == s.live.agents.end() || !it->second.started) return false;
    const live::AgentLive& rec = it->second;
    if (!(static_cast<double>(unix_now()) - *rec.started < static_cast<double>(kFreshRun))) return false;
    const Instant now = tw::SteadyClock::now();
    if (key == LiveTarget::kComputerKey) {
      auto reg = rec.registered.find(device_id);
      if (reg == rec.registered.end()) return false;
      const std::optional<std::int64_t> age = whole_seconds(reg->second, now);
      if (age && *age >= kFreshRegistry) return false;
    }
    auto got = rec.delivered.find(device_id);
    if (got == rec.delivered.end()) return false;
    const std::optional<std::int64_t> age = whole_seconds(got->second.second, now);
    if (age && *age >= kFreshDelivery) return false;
    try {
      // The last delivery must have used the token stored now. After a token change, an older
      // delivery says nothing about the activity the phone currently shows.
      for (const auto& [device, token] : store_.live_activities(key))
        if (device == device_id && token == got->second.first) return true;
    } catch (...) {
    }
    return false;
  });
}

}  // namespace tarnwell::notify
