// The usage-limit, interest-profile and image methods. The profile and the
// image read the store and the disk, so each runs once on the blocking pool
// with its own copy of the store handle; the limits wait on the programs'
// child processes inside the request task.
#include <array>

#include "tw-daemon/src/images/images.hpp"
#include "tw-daemon/src/interests/interests.hpp"
#include "tw-daemon/src/limits/limits.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using rpc::Method;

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

tw::Task<std::string> agents_image(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetAgentImage>(raw);
  // The client gets the error's own message, without its causes.
  auto work = [db = c.store(), p = std::move(p)] {
    try {
      return images::agent_image(db, p.agent_id, p.path);
    } catch (const tw::Error& e) {
      throw tw::Error(e.message());
    }
  };
  auto image = co_await tw::run_blocking(std::move(work));
  co_return result(image);
}

constexpr std::array<std::pair<Method, Handler>, 3> kInsights{{
    {Method::UsageLimits, &usage_limits},
    {Method::ProfileInterests, &profile_interests},
    {Method::AgentsImage, &agents_image},
}};

}  // namespace

Handler insight_handler_of(Method m) {
  for (const auto& [method, h] : kInsights)
    if (method == m) return h;
  return nullptr;
}

}  // namespace tarnwell::session
