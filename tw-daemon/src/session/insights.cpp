// The usage limits, the interest profile and today's figures. The profile
// reads the store and the disk, so it runs once on the blocking pool with
// its own copy of the store handle; the limits wait on the programs' child
// processes inside the request task; today's figures are one store read.
#include <utility>

#include "tw-daemon/src/interests/interests.hpp"
#include "tw-daemon/src/limits/limits.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/system/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

}  // namespace

tw::Task<std::string> usage_limits(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetUsageLimits>(raw);
  if (!c.app->limits) throw tw::Error("usage limits are not available");
  auto limits = c.app->limits;
  auto list = co_await limits->get(p.refresh);
  co_return result(list);
}

tw::Task<std::string> profile_interests(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetInterests>(raw);
  auto work = [db = c.store(), refresh = p.refresh] { return interests::profile(db, paths::user_home(), refresh); };
  auto found = co_await tw::run_blocking(std::move(work));
  co_return result(found);
}

tw::Task<std::string> stats_today(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetTodayStats>(raw);
  co_return result(system::today_stats(c.store()));
}

}  // namespace tarnwell::session
