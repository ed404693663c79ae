// Live-activity registration: a phone's switches and tokens, and the
// gateway request that carries a live-activity push to one phone.
#include <fmt/format.h>

#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/notifier.hpp"

namespace tarnwell::notify {

using store::PushTarget;
using tw_protocol::away::AwayMode;

namespace {

// Both limits count hex digits, so a token stands for 16 to 200 bytes. An odd number of digits is
// accepted as well.
constexpr std::size_t kLiveTokenMin = 32;
constexpr std::size_t kLiveTokenMax = 400;
constexpr std::uint64_t kLiveExpiry = 120;
constexpr std::uint64_t kEndExpiry = 3'600;

// 32 to 400 hex digits of either case, lower-cased; none when not.
std::optional<std::string> live_token(std::string_view text) {
  if (text.size() < kLiveTokenMin || text.size() > kLiveTokenMax) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    // Lower-casing gives one spelling per token, which matters because `activity_fresh` compares
    // stored and delivered tokens as plain strings.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::string enabled_key(std::string_view device_id) { return fmt::format("live.enabled:{}", device_id); }
std::string computer_key(std::string_view device_id) { return fmt::format("live.computer:{}", device_id); }

}  // namespace

// Takes a phone's report of its switches and running activities. An absent value leaves its
// setting or registration times untouched here, and all but the computer switch is passed on to
// the store.
void Notifier::sync_live(const std::string& device_id, std::optional<bool> enabled, std::optional<bool> computer,
                         const std::optional<std::vector<std::string>>& active_agents) {
  if (computer) store_.set_setting(computer_key(device_id), *computer ? "true" : "false");
  if (active_agents) {
    const Instant now = tw::SteadyClock::now();
    with_state([&](State& s) {
      for (const std::string& key : *active_agents) {
        auto it = s.live.agents.find(key);
        // Refreshes the registration time that `activity_fresh` needs to be under 1,800 s for the
        // computer activity. Keys without a record are passed over, not created.
        if (it != s.live.agents.end()) it->second.registered[device_id] = now;
      }
    });
  }
  store_.sync_live_device(device_id, enabled, active_agents);
}

// Stores a phone's start token, its token for one activity, or both. With live activities switched
// off it returns before looking at either; a malformed token throws.
void Notifier::register_live(const std::string& device_id, const std::optional<std::string>& start_token,
                             const std::optional<std::pair<std::string, std::string>>& activity) {
  if (!live_enabled(device_id)) return;
  if (start_token) {
    const std::optional<std::string> token = live_token(*start_token);
    if (!token) throw tw::Error("start token must be hex");
    store_.set_live_start(device_id, *token);
  }
  if (!activity) return;
  const auto& [key, raw] = *activity;
  const std::optional<std::string> token = live_token(raw);
  if (!token) throw tw::Error("activity token must be hex");
  store_.set_live_activity(device_id, key, *token);
  const Instant now = tw::SteadyClock::now();
  with_state([&, &key = key](State& s) {
    auto it = s.live.agents.find(key);
    if (it == s.live.agents.end()) return;
    // The phone's activity may show anything: the next dispatch sends at once.
    it->second.last.reset();
    // Registering counts as a delivery under the new token, so a request can be routed to the
    // activity before any update was sent to it.
    it->second.delivered[device_id] = {*token, now};
    it->second.registered[device_id] = now;
  });
}

bool Notifier::live_enabled(const std::string& device_id) const {
  try {
    // Only a stored "false" switches activities off. A missing setting or a failed read leaves
    // them on, whereas `computer_mode` needs a stored "true" and is otherwise off.
    return store_.setting(enabled_key(device_id)) != std::optional<std::string>("false");
  } catch (...) {
    return true;
  }
}

bool Notifier::computer_mode(const std::string& device_id) const {
  try {
    return store_.setting(computer_key(device_id)) == std::optional<std::string>("true");
  } catch (...) {
    return false;
  }
}

// Wraps the live part in a gateway request and applies the phone's away mode last, so it overrides
// what the caller chose. An urgent priority of 10 becomes 5 during Sleep.
gw::GatewayPush Notifier::live_message(const PushTarget& phone, gw::GatewayLive live, std::uint8_t priority) const {
  if (const std::optional<AwayMode> mode = away::mode(store_, phone.device_id)) {
    if (*mode == AwayMode::Sleep) {
      live.alert = false;
      live.sound = false;
      priority = 5;
    } else {
      // Outside Sleep, an away phone keeps the alert setting of updates and ends, and only starts
      // lose theirs. Meeting also mutes the sound.
      if (live.event == "start") live.alert = false;
      if (*mode == AwayMode::Meeting) live.sound = false;
    }
  }
  const std::int64_t now_ms = tw::now_ms();
  const std::uint64_t now_s = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
  gw::GatewayPush push;
  push.handle = phone.handle;
  push.push_type = gw::PushType::LiveActivity;
  push.priority = priority;
  // An end may be delivered for an hour, other events for two minutes. The event is read here,
  // before `live` is moved into the push.
  push.expiration = now_s + (live.event == "end" ? kEndExpiry : kLiveExpiry);
  push.live = std::move(live);
  return push;
}

}  // namespace tarnwell::notify
