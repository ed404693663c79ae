// The calling phone's notifications and live activities: its preferences,
// a test notification, its push registration and its live-activity tokens.
// Each acts for the calling phone only; the work is the notifier's.
#include <optional>
#include <utility>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

}  // namespace

tw::Task<std::string> notify_set_prefs(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::notify::SetNotifyPrefs>(raw);
  c.store().set_notify_prefs(phone_id(c), p.prefs);
  co_return empty();
}

tw::Task<std::string> notify_test(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<tw_protocol::notify::SendTestNotification>(raw);
  std::string device_id = phone_id(c);
  tw_protocol::notify::TestNotificationResult answer;
  if (c.app->notifier) {
    auto op = c.app->notifier->send_test(std::move(device_id));
    answer.reason = co_await std::move(op);
  } else {
    answer.reason = "push is turned off on this computer";
  }
  answer.sent = !answer.reason;
  co_return result(answer);
}

tw::Task<std::string> push_register(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::push::RegisterPush>(raw);
  std::string id = phone_id(c);
  if (!c.app->notifier) throw tw::Error("notifications are not available");
  auto op = c.app->notifier->register_push(std::move(id), std::move(p));
  const tw_protocol::push::PushStatus status = co_await std::move(op);
  co_return result(status);
}

tw::Task<std::string> push_live_end(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::EndLive>(raw);
  c.store().delete_live_activity(phone_id(c), p.agent_id);
  co_return empty();
}

// The phone's live-activity switches, its running activities and tokens:
// the switches apply first and stay applied when a token is refused.
tw::Task<std::string> push_live_register(Ctx& c, const json::RawText& raw) {
  const std::string& device = phone_id(c);
  auto p = rpc::decode_params<rpc::RegisterLive>(raw);
  auto notifier = std::dynamic_pointer_cast<notify::Notifier>(c.app->notifier);
  if (!notifier) throw tw::Error("notifications are not available");
  notifier->sync_live(device, p.enabled, p.computer, p.active_agents);
  std::optional<std::pair<std::string, std::string>> activity;
  if (p.agent_id && p.activity_token) activity.emplace(std::move(*p.agent_id), std::move(*p.activity_token));
  notifier->register_live(device, p.start_token, activity);
  co_return empty();
}

}  // namespace tarnwell::session
