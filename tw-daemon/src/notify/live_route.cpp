// Requests shown in running live activities: a pending permission, plan or
// question goes to a phone as an update of the computer activity or of the
// agent's own activity it shows (`request_live_push`), and the alert
// follows only when that update fails while the request still waits
// (`deliver_request`).
#include <algorithm>

#include "tw-daemon/src/notify/live_content.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::notify {

namespace ag = tw_protocol::agent;
using store::PushTarget;
using tw_protocol::json::Value;

namespace {

constexpr std::uint64_t kRouteStaleAfter = 600;
constexpr std::uint8_t kUrgent = 10;

bool routed_kind(std::string_view kind) { return kind == "permission" || kind == "question" || kind == "plan"; }

// The agent can show this request: it exists, and waits for nothing else.
bool shows(const std::optional<ag::AgentSummary>& agent, const std::string& request_id) {
  // An agent with no attention recorded passes too, so a request can be shown before the agent's
  // stored summary mentions it.
  return agent && (!agent->attention || agent->attention->request_id == request_id);
}

// The phone's update token of the activity `key`.
std::optional<std::string> token_of(const store::Store& store, const std::string& device_id, const std::string& key) {
  try {
    for (auto& [device, token] : store.live_activities(key))
      if (device == device_id) return std::move(token);
  } catch (...) {
  }
  return std::nullopt;
}

// Builds an update stamped with the current time, going stale 600 s later. The caller puts it
// through `live_message` for the phone's away mode.
gw::GatewayLive update(std::string token, Value content_state) {
  const std::int64_t ms = tw::now_ms();
  const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
  gw::GatewayLive live;
  live.event = "update";
  live.token = std::move(token);
  live.timestamp = now;
  live.content_state = std::move(content_state);
  live.stale_date = now + kRouteStaleAfter;
  return live;
}

}  // namespace

// A failed store read looks the same as an unknown agent, and callers then decline the live route.
std::optional<ag::AgentSummary> Notifier::find_agent(const std::string& id) const {
  try {
    if (auto found = store_.agent(id)) return std::move(found->first);
  } catch (...) {
  }
  return std::nullopt;
}

// Tries the computer activity first, then the agent's own, and returns the push with the key of
// the activity it updates. An empty result means no activity on this phone can show the request.
// Nothing is sent here; `deliver_request` does that.
std::optional<Notifier::RequestLive> Notifier::request_live_push(const PushTarget& phone,
                                                                 const gw::NotificationContent& content) {
  if (!routed_kind(content.kind)) return std::nullopt;
  if (!phone.prefs.is_on(NotifyCategory::LiveActivity) || !live_enabled(phone.device_id)) return std::nullopt;
  if (!content.agent_id || !content.request_id) return std::nullopt;
  const std::string& agent_id = *content.agent_id;
  const std::string& request_id = *content.request_id;
  const std::string computer(LiveTarget::kComputerKey);

  // The computer activity, when the phone shows it; any failure falls
  // through to the agent's own activity.
  if (computer_mode(phone.device_id) && activity_fresh(phone.device_id, computer)) {
    // The lambda lets each failed condition leave just this attempt, after which the agent's own
    // activity is tried.
    std::optional<RequestLive> routed = [&]() -> std::optional<RequestLive> {
      const std::optional<ag::AgentSummary> agent = find_agent(agent_id);
      // Agents belonging to a job are not shown through the computer activity, but their own
      // activity may still take the request.
      if (!shows(agent, request_id) || agent->job_id) return std::nullopt;
      // Another request already occupies the activity.
      if (std::optional<live::LiveContent> first = computer_snapshot(false, std::nullopt)) {
        const auto shown = first->plain.find("request");
        if (shown != first->plain.end() && shown->is_string() && *shown != request_id) return std::nullopt;
      }
      // Featured from now on, and the next regular update goes out even if unchanged.
      with_state([&](State& s) {
        s.live.computer.focus = agent_id;
        // This push bypasses `live_dispatch`, so `last` no longer describes what the phone shows.
        // Left in place, it could make the next regular update look unchanged and be dropped.
        if (auto it = s.live.agents.find(computer); it != s.live.agents.end()) it->second.last.reset();
      });
      std::optional<live::LiveContent> shown = computer_snapshot(false, agent_id);
      if (!shown) return std::nullopt;
      const auto featured = shown->plain.find("agent");
      // The snapshot may feature a different agent than the one asked for; the request text must
      // not be put on that one.
      if (featured == shown->plain.end() || !featured->is_string() || *featured != agent_id) return std::nullopt;

      live::seal_request_text(shown->sealed, *agent, content);
      Value& plain = shown->plain;
      plain["request"] = request_id;
      plain["phase"] = content.kind;
      plain["agent"] = agent_id;
      const auto waiting = plain.find("waitingCount");
      // The counts may predate the request. With 0 waiting and 3 running, the phone is shown 1
      // waiting and 2 running; a running count of 0 stays 0. A waiting count above 0 is left
      // alone.
      if (waiting != plain.end() && waiting->is_number() && *waiting == 0) {
        plain["waitingCount"] = 1u;
        const auto running = plain.find("runningCount");
        std::uint64_t n = 0;
        if (running != plain.end() && running->is_number_unsigned()) n = running->get<std::uint64_t>();
        plain["runningCount"] = n > 0 ? n - 1 : 0;
      }
      // Read last, after the checks. Without a token for this phone there is nothing to address,
      // and the agent's own activity is tried.
      std::optional<std::string> token = token_of(store_, phone.device_id, computer);
      if (!token) return std::nullopt;
      gw::GatewayLive live = update(std::move(*token), computer_content_state(plain, shown->sealed, phone));
      return RequestLive{live_message(phone, std::move(live), kUrgent), computer};
    }();
    if (routed) return routed;
  }

  // The agent's own activity.
  if (!activity_fresh(phone.device_id, agent_id)) return std::nullopt;
  const std::optional<ag::AgentSummary> agent = find_agent(agent_id);
  if (!shows(agent, request_id)) return std::nullopt;
  std::optional<live::LiveContent> own = with_state([&](State& s) -> std::optional<live::LiveContent> {
    auto it = s.live.agents.find(agent_id);
    if (it == s.live.agents.end()) return std::nullopt;
    // Cleared for the same reason as for the computer activity: the request is written into the
    // content below, outside the record that `live_dispatch` compares with.
    it->second.last.reset();
    return live::live_state(*agent, it->second, host_, false);
  });
  if (!own) return std::nullopt;
  own->plain["request"] = request_id;
  own->plain["phase"] = content.kind;
  live::seal_request_text(own->sealed, *agent, content);
  std::optional<std::string> token = token_of(store_, phone.device_id, agent_id);
  if (!token) return std::nullopt;
  gw::GatewayLive live = update(std::move(*token), live_content_state(own->plain, own->sealed, phone, agent_id));
  return RequestLive{live_message(phone, std::move(live), kUrgent), agent_id};
}

// Sends the live update first and falls back to the alert. Sent ends the task without an alert;
// any other outcome drops the activity token; an exception keeps the token. The last two go on to
// the alert.
tw::Task<void> Notifier::deliver_request(std::shared_ptr<Notifier> self, std::shared_ptr<push::Gateway> gateway,
                                         RequestLive live, std::string request_id,
                                         gw::GatewayPush alert, std::string device_id, std::string kind,
                                         std::function<void(const std::string&, std::optional<std::string>)> told) {
  // Time and token are noted before the send, since the push is moved away and `live_delivered`
  // needs both.
  const Instant noted = tw::SteadyClock::now();
  const std::string token = live.push.live ? live.push.live->token : std::string();
  try {
    const gw::PushOutcome outcome = co_await self->post_(gateway, std::move(live.push));
    if (outcome == gw::PushOutcome::Sent) {
      self->live_delivered(device_id, live.key, token, noted);
      if (told) told(device_id, std::nullopt);
      co_return;
    }
    try {
      self->store_.delete_live_activity(device_id, live.key);
    } catch (...) {
    }
  } catch (...) {
    tw::log::event(tw::log::Level::warn, kTarget, {tw::log::field("device", std::string_view(device_id))},
                   "urgent activity failed; sending request notification: {}",
                   tw::to_error(std::current_exception()).chain());
  }
  // The alert, unless the request was answered meanwhile.
  const bool pending = self->with_state([&](State& s) { return s.announced.contains(request_id); });
  if (!pending) co_return;
  co_await deliver_one(std::move(self), std::move(gateway), std::move(alert), std::move(device_id), std::move(kind),
                       std::nullopt, std::nullopt, std::move(told));
}

}  // namespace tarnwell::notify
