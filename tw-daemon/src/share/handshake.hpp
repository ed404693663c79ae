#pragma once
// The commit-and-reveal handshake that starts a shared session, both
// halves, and the step that turns a finished handshake into a connected
// session.
//
// On the host (handshake.cpp, admission.cpp) every incoming connection on
// "tarnwell-share/1" becomes one admission task (`manager::Handler`,
// `manager::accept_connection`): a `join` passes the admission check, gets
// `challenge` and answers `reveal`; a `resume` goes to
// `manager::accept_resume`. On the guest (handshake_guest.cpp) `guest`
// dials the host from an invitation, writes `join`, checks the answer with
// `host_hello` and writes `reveal`. Both sides hand the result to
// `manager::connect_session`.
//
// Wire: frames of the share link (link.hpp); keys, nonces, commitments and
// signatures as hex text (sas.hpp). The guest commits to its nonce (plain
// SHA-256) before it sees the host's; both compute the twelve digits from
// the host's session id, both endpoint keys, both session keys and both
// nonces, always in the host's order.
//
// Ownership: a `Handshake` owns the connection handle and both stream
// halves until `connect_session` makes them the session's link; dropping it
// drops the connection. The handshake functions hold no lock of the
// manager and take no session; `connect_session` runs with the manager's
// lock held (the store's lock comes after it).
//
// Errors are tw::Error with the texts listed at each operation. No error
// text or log line carries a code, an invitation, a nonce or key bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/sas.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-p2p/src/endpoint.hpp"
#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::share::handshake {

// The protocol number a `join` carries.
inline constexpr std::uint32_t kProtocol = 1;

// A finished handshake, the same record on both sides.
struct Handshake {
  explicit Handshake(keys::SessionKey key) : session_key(std::move(key)) {}

  std::shared_ptr<tw_p2p::Connection> connection;
  // The one bidirectional stream of the handshake; it becomes the link.
  std::unique_ptr<tw_p2p::SendStream> send;
  std::unique_ptr<tw_p2p::RecvStream> recv;
  std::string session_id;  // the host's session id
  std::string name;        // the other computer's name, cleaned to 40 characters
  std::string sas;         // the twelve digits grouped by four
  keys::SessionKey session_key;  // this side's session key pair
  sas::Bytes32 other_session_key{};
  sas::Bytes32 other_endpoint_key{};
  bool remembered = false;  // both computers remember each other
};

// What the admission check hands to the host's half.
struct Admitted {
  std::string session_id;
  std::string computer_name;  // this computer's name as the manager holds it
  bool remembered = false;    // the host remembers the guest (no key change)
};

// The host's answer to a `join`, taken from a valid `challenge`.
struct HostHello {
  std::string session_id;
  std::string name;  // cleaned to 40 characters
  sas::Bytes32 nonce{};
  sas::Bytes32 session_key{};
  bool remembered = false;
};

// ---- Host (handshake.cpp) ----

// The host's half after the admission check passed, on the stream of the
// `join` frame: "invalid shared session id" (nothing sent); writes
// `challenge` with a fresh session key and nonce, reads the next frame
// (first-frame rules: "no first frame in time", "closed before the first
// frame", the reader's errors); anything but `reveal` is refused with
// `incompatible` (see `reject`); "invalid guest nonce", "guest nonce does
// not open its commitment". `endpoint` is this computer's key; the guest's
// is the connection's. The `join` must already have passed `check_join`.
tw::Task<Handshake> host(std::shared_ptr<tw_p2p::Connection> conn, tw_p2p::BiStream stream,
                         const tw_protocol::share::wire::Join& join, Admitted admitted,
                         const tw_p2p::SecretKey& endpoint);
// The checks of a `join` before the admission check: protocol 1, a session
// key of 32 bytes certified by `guest_endpoint`, a commitment of 32 bytes.
// False on the first failed check.
bool check_join(const tw_protocol::share::wire::Join& join, const tw_p2p::PublicKey& guest_endpoint);
// Refuses a guest: writes `rejected` with `reason`, finishes the send
// direction, then always fails with "shared invitation refused: {}" (the
// reason's display name: BadCode, RateLimited, ...). A failed write fails
// with the write's error instead.
tw::Task<void> reject(tw_p2p::SendStream& send, tw_protocol::share::WireReject reason);

// ---- Guest (handshake_guest.cpp) ----

// The guest's half: dials `addr` (the invitation's address completed with
// this computer's relay routes) with "tarnwell-share/1" within 10 s, writes
// `join` with the invitation's code and `computer_name`, checks the answer
// (`host_hello`, with the invitation's key), consults the book in `store`,
// writes `reveal`, and computes the digits.
tw::Task<Handshake> guest(std::shared_ptr<tw_p2p::Endpoint> endpoint, tw_p2p::EndpointAddr addr,
                          tw_p2p::share::ShareOffer offer, std::string computer_name, store::Store store);
// The host's answer to a `join` checked against the invitation's key
// `host_endpoint`: "shared invitation refused: {}", "unexpected shared
// invitation answer", "invalid shared session id", "invalid host session
// key", "invalid host session certificate", "invalid host nonce".
HostHello host_hello(const tw_protocol::share::Wire& answer, const tw_p2p::PublicKey& host_endpoint);

}  // namespace tarnwell::share::handshake

namespace tarnwell::share::manager {

class Manager;
struct Session;

// Connects a session after its handshake (both sides), with the manager's
// lock held and `s` the session in hand: stores the log identity ("INSERT
// … ON CONFLICT(id) DO NOTHING"; "this shared session id was already used"
// when the row was there, the store's error), takes the book's key-change
// warning and enters the other computer in the book (their errors pass
// through), then sets the id, stage `verifying`, the digits, the
// verification deadline (now + 120 s), both confirmation flags from
// `remembered`, clears the invitation, keeps both session keys, attaches
// the link and, on the host with `remembered`, offers the terms. Publishes
// nothing; a failure keeps the steps done before it.
void connect_session(Manager& m, Session& s, handshake::Handshake hs);

}  // namespace tarnwell::share::manager
