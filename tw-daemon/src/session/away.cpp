// The away methods of a paired phone: start or change its away session,
// end it, read its status and read its summary. Each acts for the calling
// phone only; the session itself is the notifier's (notify/away.hpp).
#include <utility>

#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
namespace aw = tw_protocol::away;

notify::Notifier& notifier(const Ctx& c) {
  auto* n = dynamic_cast<notify::Notifier*>(c.app->notifier.get());
  if (!n) throw tw::Error("away mode is not available");
  return *n;
}

}  // namespace

tw::Task<std::string> away_set(Ctx& c, const json::RawText& raw) {
  const std::string& device = phone_id(c);
  auto p = rpc::decode_params<aw::SetAway>(raw);
  co_return result(notifier(c).set_away(device, p));
}

tw::Task<std::string> away_end(Ctx& c, const json::RawText& raw) {
  const std::string& device = phone_id(c);
  rpc::decode_params<aw::EndAway>(raw);
  notifier(c).end_away(device);
  co_return result(away::status(c.store(), device));
}

tw::Task<std::string> away_get(Ctx& c, const json::RawText& raw) {
  const std::string& device = phone_id(c);
  rpc::decode_params<aw::GetAway>(raw);
  notifier(c).expire_away();
  co_return result(away::status(c.store(), device));
}

tw::Task<std::string> away_summary(Ctx& c, const json::RawText& raw) {
  const std::string& device = phone_id(c);
  rpc::decode_params<aw::GetAwaySummary>(raw);
  notifier(c).expire_away();
  aw::AwaySummary s = away::summary(c.store(), device, store::now_ms());
  co_return result(away::localize_summary(c.caps->english(), std::move(s)));
}

}  // namespace tarnwell::session
