// The share methods: the host's invitations and its running shared session
// through the share manager (share/), and the guest's join. A computer that
// does not share answers `share.state` with null and refuses the rest with
// "shared sessions are unavailable".
#include <utility>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using rpc::Method;

service::ShareManager& share_of(const Ctx& c) {
  if (!c.app->share) throw tw::Error("shared sessions are unavailable");
  return *c.app->share;
}

}  // namespace

// The share manager's snapshot, and its invitations (the agent looked up
// first, so an unknown one answers not_found).
tw::Task<std::string> share_state(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::ShareState>>(raw);
  const auto state = c.app->share ? c.app->share->state() : std::nullopt;
  co_return state ? result(*state) : std::string("null");
}

tw::Task<std::string> share_invite(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareInvite>>(raw);
  if (!c.app->share) throw tw::Error("shared sessions are unavailable");
  const auto agent = c.agents().get(p.agent_id);
  co_return result(c.app->share->invite(p, agent, c.caps->english()));
}

// ---- the session operations of the share manager ----

tw::Task<std::string> share_verify(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareVerify>>(raw);
  share_of(c).verify(p);
  co_return empty();
}

tw::Task<std::string> share_accept(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareAccept>>(raw);
  co_return result(share_of(c).accept_terms(p));
}

tw::Task<std::string> share_set_rules(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareSetRules>>(raw);
  co_return result(share_of(c).set_rules(p));
}

tw::Task<std::string> share_extend(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareExtend>>(raw);
  co_return result(share_of(c).extend(p));
}

tw::Task<std::string> share_end(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::ShareEnd>>(raw);
  share_of(c).end();
  co_return empty();
}

tw::Task<std::string> share_dismiss(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::ShareDismiss>>(raw);
  share_of(c).dismiss();
  co_return empty();
}

tw::Task<std::string> share_peers(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::SharePeers>>(raw);
  co_return result(share_of(c).peers());
}

tw::Task<std::string> share_peer_update(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::SharePeerUpdate>>(raw);
  co_return result(share_of(c).update_peer(p));
}

// Guest side: the join runs as this request's task; other requests of the
// client go on meanwhile.
tw::Task<std::string> share_join(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareJoin>>(raw);
  auto& share = share_of(c);
  auto joined = co_await share.join_offer(p, c.caps->english());
  co_return result(joined);
}

tw::Task<std::string> share_log(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareLog>>(raw);
  co_return result(share_of(c).log_page(p));
}

}  // namespace tarnwell::session
