// The device and pairing methods: the paired devices, their roles,
// revocation and approval keys, and the pairing offer with the owner's
// decision on a waiting phone.
#include <utility>

#include "tw-daemon/src/approval.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
namespace crypto = tw_protocol::push::crypto;

// An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 =
// 65.
constexpr std::size_t kApprovalKeyBytes = 65;

service::PhoneLink& link(const Ctx& c) {
  if (!c.app->p2p) throw tw::Error("the phone link is not available");
  return *c.app->p2p;
}

}  // namespace

tw::Task<std::string> devices_list(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::ListDevices>(raw);
  co_return result(link(c).devices());
}

// The challenge is issued under the caller's own device id, the same id that authorize in
// dispatch.cpp hands to the verification.
tw::Task<std::string> auth_challenge(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetApprovalChallenge>(raw);
  const std::string& id = phone_id(c);
  co_return result(rpc::ApprovalChallenge{c.app->challenges->issue(id)});
}

// The key comes from the access row read when this request was authorised. A caller without a
// device id, such as the panel, gets a status with no key set.
tw::Task<std::string> devices_approval_status(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetApprovalStatus>(raw);
  rpc::ApprovalStatus status;
  if (c.peer->device_id() && c.access) status.public_key = c.access->approval_key;
  co_return result(status);
}

// For a phone that already has a key, authorize has checked a proof made with that key before this
// runs; a first key needs none.
tw::Task<std::string> devices_register_approval_key(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::RegisterApprovalKey>(raw);
  const std::string& id = phone_id(c);
  const std::string point = crypto::decode_b64_len(p.public_key, kApprovalKeyBytes, "approval public key");
  // A point off the curve could be stored but never match a signature.
  if (static_cast<unsigned char>(point[0]) != 0x04 || !approval::is_p256_point(point))
    throw tw::Error("approval public key must be an uncompressed P-256 point");
  // Encoded again from the decoded bytes, so the stored text does not depend on how the client
  // wrote its base64.
  const std::string canonical = crypto::encode_b64(point);
  // The key seen at authorisation, or none. The store gets it along with the new one, so a key
  // that was changed in the meantime is not silently overwritten; the caller gets "approval key
  // changed" instead.
  const std::optional<std::string> expected = c.access ? c.access->approval_key : std::nullopt;
  const store::Store& db = c.store();
  if (!db.set_device_approval_key(id, expected, canonical, p.weak)) throw tw::Error("approval key changed");
  db.audit(id, "device.approval_key", p.weak ? "software" : "secure enclave");
  link(c).announce();
  co_return empty();
}

tw::Task<std::string> devices_set_role(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SetDeviceRole>(raw);
  const store::Store& db = c.store();
  if (!db.set_device_role(p.id, p.role)) throw tw::Error("device is not paired");
  const std::string* caller = c.peer->device_id();
  db.audit(caller ? std::string_view(*caller) : std::string_view("panel"), "device.role",
           p.id + " " + std::string(tw_protocol::system::role_name(p.role)));
  // A phone raised to Full keeps its connection; with any other role it is disconnected. New
  // requests do not depend on this, since authorize reads the role from the store each time.
  if (p.role == tw_protocol::system::DeviceRole::Full) {
    link(c).announce();
  } else {
    link(c).disconnect_device(p.id);
  }
  co_return empty();
}

tw::Task<std::string> devices_revoke(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::RevokeDevice>(raw);
  const store::Store& db = c.store();
  // The store comes before the disconnect: a phone that connects again at once is then already
  // without access when authorize looks it up. A phone may revoke itself whatever its role.
  db.revoke_device(p.id);
  db.audit("user", "device.revoke", p.id);
  if (c.app->notifier) c.app->notifier->device_revoked(p.id);
  link(c).disconnect_device(p.id);
  co_return empty();
}

tw::Task<std::string> devices_pairing_offer(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetPairingOffer>(raw);
  auto op = link(c).offer(p.refresh, p.setup);
  const tw_protocol::system::PairingOfferInfo info = co_await std::move(op);
  co_return result(info);
}

// Same as devices_pairing_offer with refresh true and setup false, so the caller has no say in
// either.
tw::Task<std::string> pairing_open(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::OpenPairing>(raw);
  auto op = link(c).offer(true, false);
  const tw_protocol::system::PairingOfferInfo info = co_await std::move(op);
  co_return result(info);
}

tw::Task<std::string> pairing_pending(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetPendingPairing>(raw);
  co_return result(link(c).pending_device());
}

// Confirming and refusing share decide_pairing and differ only in the flag. The id from the client
// names the phone that the decision is meant for.
tw::Task<std::string> pairing_confirm(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ConfirmPairing>(raw);
  link(c).decide_pairing(p.id, true);
  co_return empty();
}

tw::Task<std::string> pairing_refuse(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::RefusePairing>(raw);
  link(c).decide_pairing(p.id, false);
  co_return empty();
}

}  // namespace tarnwell::session
