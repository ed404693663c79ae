// The host's half of the share handshake, the refusal, and the step both
// sides run to connect a session after it.
#include "tw-daemon/src/share/handshake.hpp"

#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::share {

namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;

namespace handshake {

// Cheap format checks come before the signature check. The decoded key and commitment are
// discarded, so `host` decodes the key again and opens the commitment from its text.
bool check_join(const wire::Join& join, const tw_p2p::PublicKey& guest_endpoint) {
  if (join.protocol != kProtocol) return false;
  const auto session_key = sas::unhex32(join.session_key);
  if (!session_key) return false;
  if (!keys::certified(guest_endpoint, *session_key, join.session_sig)) return false;
  return sas::unhex32(join.commit).has_value();
}

// The frame is written before `finish` closes the send direction, so the guest can still read the
// reason. No path returns normally, so callers need no return after awaiting it.
tw::Task<void> reject(tw_p2p::SendStream& send, ts::WireReject reason) {
  const ts::Wire answer = wire::Rejected{reason};
  co_await link::write_wire(send, answer);
  send.finish();
  throw tw::errorf("shared invitation refused: {}", ts::display_name(reason));
}

tw::Task<Handshake> host(std::shared_ptr<tw_p2p::Connection> conn, tw_p2p::BiStream stream, const wire::Join& join,
                         Admitted admitted, const tw_p2p::SecretKey& endpoint) {
  if (!log::valid_session_id(admitted.session_id)) throw tw::Error("invalid shared session id");
  const auto guest_session = sas::unhex32(join.session_key);
  if (!guest_session) throw tw::Error("invalid guest session key");  // check_join passed it already
  keys::SessionKey key = keys::SessionKey::generate();
  sas::Bytes32 nonce{};
  tw::random_bytes(nonce.data(), nonce.size());

  // The certificate ties the fresh session key to this computer's endpoint key; `host_hello` on
  // the guest checks it against the key in the invitation.
  const ts::Wire challenge = wire::Challenge{admitted.session_id,
                                             sas::hex(nonce),
                                             admitted.computer_name,
                                             key.public_hex(),
                                             keys::certify(endpoint, key.public_key()),
                                             admitted.remembered};
  co_await link::write_wire(*stream.send, challenge);

  const ts::Wire answer = co_await link::read_hello(*stream.recv);
  const auto* reveal = answer.get_if<wire::Reveal>();
  if (!reveal) co_await reject(*stream.send, ts::WireReject::Incompatible);  // always throws
  const auto guest_nonce = sas::unhex32(reveal->nonce);
  if (!guest_nonce) throw tw::Error("invalid guest nonce");
  // Without this check a guest could choose its nonce after seeing the host's and search for
  // digits it likes.
  if (!sas::commit_matches(join.commit, *guest_nonce)) throw tw::Error("guest nonce does not open its commitment");

  // `guest` fills the same fields with own and other swapped, so equal inputs give both screens
  // the same digits. The guest's endpoint key is the connection's, not a claim from `join`.
  sas::SasInputs in;
  in.session_id = admitted.session_id;
  in.host_endpoint = endpoint.public_key();
  in.guest_endpoint = conn->remote_id();
  in.host_session = key.public_key();
  in.guest_session = *guest_session;
  in.host_nonce = nonce;
  in.guest_nonce = *guest_nonce;

  Handshake hs(std::move(key));
  hs.sas = sas::grouped(sas::digits(in));
  hs.session_id = std::move(admitted.session_id);
  hs.name = peers::clean_name(join.name, manager::kComputerNameLimit);
  hs.other_session_key = *guest_session;
  hs.other_endpoint_key = conn->remote_id();
  // The guest combines the same two flags, so both sides agree: true from the guest and false from
  // the host gives false on both.
  hs.remembered = reveal->remembered && admitted.remembered;
  // Moved last, because `remote_id` is still read from it above.
  hs.connection = std::move(conn);
  hs.send = std::move(stream.send);
  hs.recv = std::move(stream.recv);
  co_return hs;
}

}  // namespace handshake

namespace manager {

// The insert runs first, so a reused id fails before the book or the session changes.
void connect_session(Manager& m, Session& s, handshake::Handshake hs) {
  const std::string other = tw_p2p::key_text(hs.other_endpoint_key);
  const bool is_host = s.state.side == ShareSide::Host;
  // The host's key goes first on either side: a host passes (own, other), a guest (other, own).
  const log::Identity identity{s.state.side, is_host ? hs.session_key.public_key() : hs.other_session_key,
                               is_host ? hs.other_session_key : hs.session_key.public_key()};
  const std::int64_t now = tw::now_ms();
  const bool stored = m.store().with([&](store::sql::Connection& c) {
    // On a duplicate id the insert does nothing and `changes` is 0. It is read inside the same
    // store section, before another statement can alter it.
    auto st = c.prepare(
        "INSERT INTO share_session(id, state, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO NOTHING");
    st.bind_all(hs.session_id, log::identity_text(identity), now);
    st.run();
    return c.changes() > 0;
  });
  if (!stored) throw tw::Error("this shared session id was already used");
  // Asked before `met` enters this key and name, so the warning reflects the book as it was before
  // this meeting.
  s.state.key_change = peers::key_change(m.store(), other, hs.name);
  s.state.peer = peers::to_protocol(peers::met(m.store(), other, hs.name, now));

  // On the guest this replaces the provisional id that `join_offer` compared before calling here.
  s.state.session_id = std::move(hs.session_id);
  s.state.stage = ShareStage::Verifying;
  s.state.sas = std::move(hs.sas);
  s.verify_deadline = now + 120'000;
  // Two computers that remember each other start with both confirmations given; otherwise both
  // start false.
  s.confirmed_here = hs.remembered;
  s.confirmed_there = hs.remembered;
  s.state.invite.reset();
  s.invitation.reset();
  s.key = std::move(hs.session_key);
  s.peer_key = hs.other_session_key;
  m.attach(s, std::move(hs.connection), std::move(hs.send), std::move(hs.recv));
  // Only the host offers, once the flags, keys and link are in place.
  if (hs.remembered && is_host) m.offer_terms(s);
}

}  // namespace manager
}  // namespace tarnwell::share
