/*
 * Decides from one constant table whether a method may be called, asking separately about the kind
 * of peer and about a phone's role. Both questions first turn the name into a class number and
 * then switch on it, and a name or class that no case covers ends in refusal. Neither answer
 * includes the other: the peer check ignores roles, and the role check assumes a phone. There is
 * no mutable state, so calls may come in any order.
 */
#include "tw-daemon/src/session/access.hpp"

#include <array>
#include <string>
#include <utility>

namespace tarnwell::access {
namespace {

using Role = tw_protocol::system::DeviceRole;
using tw_protocol::rpc::ErrorCode;
using tw_protocol::rpc::RpcError;

// Every callable name with its class. A linear scan over 88 short names is
// cheaper than the request's own JSON reading.
constexpr std::array<std::pair<std::string_view, Class>, 88> kClasses{{
    {"ping", 0}, {"initialize", 0}, {"tools/list", 0}, {"tools/call", 0},
    {"agents.list", 1}, {"agents.task_output", 1}, {"agents.image", 1}, {"timeline.subscribe", 1},
    {"timeline.unsubscribe", 1}, {"timeline.fetch", 1}, {"providers.list", 1}, {"sessions.list", 1},
    {"fs.list_dir", 1}, {"fs.search_dirs", 1}, {"server.info", 1}, {"server.release_notes", 1},
    {"system.snapshot", 1}, {"stats.today", 1}, {"usage.limits", 1}, {"profile.interests", 1},
    {"update.get", 1}, {"update.check", 1}, {"trust.list", 1}, {"jobs.list", 1},
    {"jobs.runs", 1}, {"jobs.preview_schedule", 1}, {"share.state", 1}, {"share.peers", 1},
    {"share.log", 1},
    {"client.features", 2}, {"client.journal", 2},
    {"agents.send", 3}, {"agents.unqueue", 3}, {"agents.send_queued_now", 3}, {"agents.interrupt", 3},
    {"agents.set_model", 3}, {"agents.rename", 3}, {"agents.archive", 3}, {"agents.stop_task", 3},
    {"agents.respond", 4},
    {"agents.create", 5}, {"agents.set_mode", 5}, {"agents.switch_provider", 5}, {"agents.delete", 5},
    {"sessions.import", 5}, {"screen.frame", 5}, {"screen.click", 5}, {"screen.type", 5},
    {"screen.clipboard_get", 5}, {"screen.clipboard_set", 5}, {"screen.stream", 5}, {"update.install", 5},
    {"devices.set_role", 5}, {"pairing.confirm", 5}, {"trust.add", 5}, {"trust.remove", 5},
    {"trust.dismiss", 5}, {"jobs.save", 5}, {"jobs.delete", 5}, {"jobs.run_now", 5},
    {"jobs.cancel_run", 5}, {"share.invite", 5}, {"share.accept", 5}, {"share.verify", 5},
    {"share.join", 5}, {"share.peer_update", 5}, {"share.set_rules", 5}, {"share.extend", 5},
    {"share.end", 5}, {"share.dismiss", 5},
    {"devices.list", 6}, {"devices.revoke", 6}, {"pairing.open", 6}, {"pairing.pending", 6},
    {"pairing.refuse", 6},
    {"push.register", 7}, {"push.live_register", 7}, {"push.live_end", 7}, {"notify.set_prefs", 7},
    {"notify.test", 7}, {"away.get", 7}, {"away.set", 7}, {"away.end", 7}, {"away.summary", 7},
    {"auth.challenge", 8}, {"devices.approval_status", 8}, {"devices.register_approval_key", 8},
    {"devices.pairing_offer", 9},
}};

// Classes 1 to 6 are open to phones and local peers alike, and the remaining ones to a single
// kind. A class added to the table is refused to everyone until it gets a case here.
bool peer_allowed(Class c, const session::Peer& peer) {
  switch (c) {
    case 0: return peer.is_internal();
    case 1: case 2: case 3: case 4: case 5: case 6: return peer.is_device() || peer.is_local();
    case 7: case 8: return peer.is_device();
    case 9: return peer.is_local();
    default: return false;
  }
}

// Meant for a listed method that `peer_allowed` has just refused; the wording relies on that.
// Names without their own text, such as "auth.challenge" from a local peer, get the general
// sentence.
std::string_view refusal_text(std::string_view method) {
  if (method == "away.get" || method == "away.set" || method == "away.end" || method == "away.summary")
    return "away state belongs to a paired phone";
  if (method == "notify.test") return "only a paired phone can receive a test notification";
  if (method == "notify.set_prefs") return "notification settings belong to a phone";
  if (method == "push.register") return "only a paired phone can register for push";
  if (method == "push.live_register" || method == "push.live_end") return "only a paired phone shows live activities";
  if (method == "devices.pairing_offer") return "pairing codes are only shown on the computer";
  return "method is not allowed for this peer";
}

}  // namespace

Class class_of(std::string_view method) {
  for (const auto& [name, c] : kClasses)
    if (name == method) return c;
  // 255 lies outside every class in use, so both the switch above and the range test in
  // `allows_role` turn it down.
  return kUnknown;
}

std::optional<RpcError> check(const session::Peer& peer, std::string_view method) {
  const Class c = class_of(method);
  // Tested first so that a misspelt name is reported as unknown; otherwise it would reach the
  // default case and come back as a bad request.
  if (c == kUnknown) return tw_protocol::rpc::unknown_method(method);
  if (peer_allowed(c, peer)) return std::nullopt;
  return RpcError{ErrorCode::BadRequest, std::string(refusal_text(method))};
}

bool allows_role(Role role, std::string_view method) {
  const Class c = class_of(method);
  // Shuts out internal-only (0), local-only (9) and unknown (255) names before the role is looked
  // at, so even a full role cannot reach "devices.pairing_offer".
  if (c < 1 || c > 8) return false;
  // From here on the switch concerns only the lesser roles.
  if (role == Role::Full) return true;
  switch (c) {
    case 1: case 2: case 8: return true;
    case 4: return role == Role::Approve;
    // The one method of its class that changes nothing about devices or pairing: a lesser role may
    // see the list but not revoke.
    case 6: return method == "devices.list";
    // Lesser roles may read the away state and register for push, but not start or end away:
    // "away.get" gives true, "away.set" false.
    case 7: return method != "away.set" && method != "away.end";
    // Classes 3 and 5 land here, so "agents.send" and "screen.stream" need the full role.
    default: return false;
  }
}

}  // namespace tarnwell::access
