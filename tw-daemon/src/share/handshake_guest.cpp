// The joining computer's half of the share handshake: dial the host named
// by the invitation, send `join` with a commitment to our nonce, check the
// host's `challenge`, consult the book, `reveal`, and compute the digits.
// The manager's `join_offer` (share/join.cpp) runs it between its two
// locked steps; nothing here touches the session or holds a lock.
//
// Every wait on the host is bounded, so a host that accepts the connection
// and then stalls cannot hold the request: 10 s to dial, 10 s for the
// stream (a QUIC peer grants one only when it wants; the host's admission
// gives up on a connection without a stream after as long), 10 s from the
// start of the `join` write to the host's answer (the host reads `join`
// under the first-frame limit, so a write it never drains has no answer
// either), and 10 s for the `reveal` write (which the host reads under the
// same limit). The chain stays the dial's for the stream and `reveal`
// ("the other computer did not answer: deadline has elapsed") and the
// first frame's for the answer ("no first frame in time").
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tw-daemon/src/share/handshake.hpp"
#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/src/share/sas.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::share::handshake {
namespace {

namespace wire = tw_protocol::share::wire;
using tw_protocol::share::Wire;

inline constexpr std::chrono::seconds kDialLimit{10};
inline constexpr std::chrono::seconds kOpenStreamLimit{10};
inline constexpr std::chrono::seconds kRevealLimit{10};

tw::Error no_answer() { return tw::Error("the other computer did not answer", {"deadline has elapsed"}); }

tw::Task<void> dial_into(tw_p2p::Endpoint& endpoint, tw_p2p::EndpointAddr addr,
                         std::shared_ptr<tw_p2p::Connection>& out) {
  std::string label(link::kLabel);
  auto conn = co_await endpoint.connect(std::move(addr), std::move(label));
  out = std::move(conn);
}

tw::Task<void> open_into(tw_p2p::Connection& conn, std::optional<tw_p2p::BiStream>& out) {
  auto streams = co_await conn.open_bi();
  out = std::move(streams);
}

// Writes `join` and reads the host's answer into `answer`.
tw::Task<void> ask_host(tw_p2p::BiStream& streams, Wire join, std::optional<Wire>& answer) {
  co_await link::write_wire(*streams.send, join);
  auto got = co_await link::read_hello(*streams.recv);
  answer = std::move(got);
}

tw::Task<void> write_owned(tw_p2p::SendStream& tx, Wire message) { co_await link::write_wire(tx, message); }

sas::Bytes32 fresh_nonce() {
  sas::Bytes32 nonce{};
  tw::random_bytes(nonce.data(), nonce.size());
  return nonce;
}

}  // namespace

HostHello host_hello(const Wire& answer, const tw_p2p::PublicKey& host_endpoint) {
  if (const auto* refused = answer.get_if<wire::Rejected>())
    throw tw::errorf("shared invitation refused: {}", tw_protocol::share::display_name(refused->reason));
  const auto* challenge = answer.get_if<wire::Challenge>();
  if (!challenge) throw tw::Error("unexpected shared invitation answer");
  if (!log::valid_session_id(challenge->session_id)) throw tw::Error("invalid shared session id");
  const auto session_key = sas::unhex32(challenge->session_key);
  if (!session_key) throw tw::Error("invalid host session key");
  if (!keys::certified(host_endpoint, *session_key, challenge->session_sig))
    throw tw::Error("invalid host session certificate");
  const auto nonce = sas::unhex32(challenge->nonce);
  if (!nonce) throw tw::Error("invalid host nonce");
  HostHello hello;
  hello.session_id = challenge->session_id;
  hello.name = peers::clean_name(challenge->name, manager::kComputerNameLimit);
  hello.nonce = *nonce;
  hello.session_key = *session_key;
  hello.remembered = challenge->remembered;
  return hello;
}

tw::Task<Handshake> guest(std::shared_ptr<tw_p2p::Endpoint> endpoint, tw_p2p::EndpointAddr addr,
                          tw_p2p::share::ShareOffer offer, std::string computer_name, store::Store store) {
  const sas::Bytes32 host_endpoint = offer.addr.id;
  const sas::Bytes32 own_endpoint = endpoint->id();
  if (own_endpoint == host_endpoint) throw tw::Error("cannot share a session with this computer");

  std::shared_ptr<tw_p2p::Connection> conn;
  auto dial = dial_into(*endpoint, std::move(addr), conn);
  const bool dialled = co_await tw::within(kDialLimit, std::move(dial));
  if (!dialled) throw no_answer();
  std::optional<tw_p2p::BiStream> opened;
  auto opening = open_into(*conn, opened);
  const bool open = co_await tw::within(kOpenStreamLimit, std::move(opening));
  if (!open || !opened) throw no_answer();
  tw_p2p::BiStream streams = std::move(*opened);

  keys::SessionKey key = keys::SessionKey::generate();
  const sas::Bytes32 nonce = fresh_nonce();
  const Wire join = wire::Join{kProtocol,
                               offer.code,
                               computer_name,
                               sas::commitment(nonce),
                               key.public_hex(),
                               keys::certify(endpoint->secret(), key.public_key())};
  std::optional<Wire> answer;
  auto asking = ask_host(streams, join, answer);
  const bool answered = co_await tw::within(link::kHelloLimit, std::move(asking));
  if (!answered || !answer) throw tw::Error("no first frame in time");
  HostHello hello = host_hello(*answer, host_endpoint);

  // The book: a blocked host is refused before `reveal`; a remembered one
  // counts only while its name signals no key change.
  const std::string host_text = tw_p2p::key_text(host_endpoint);
  bool remembered = false;
  if (const auto known = peers::get(store, host_text)) {
    if (known->blocked) throw tw::Error("this computer is blocked");
    if (known->remembered) remembered = !peers::key_change(store, host_text, hello.name).has_value();
  }

  auto revealing = write_owned(*streams.send, wire::Reveal{sas::hex(nonce), remembered});
  const bool revealed = co_await tw::within(kRevealLimit, std::move(revealing));
  if (!revealed) throw no_answer();

  sas::SasInputs in;
  in.session_id = hello.session_id;
  in.host_endpoint = host_endpoint;
  in.guest_endpoint = own_endpoint;
  in.host_session = hello.session_key;
  in.guest_session = key.public_key();
  in.host_nonce = hello.nonce;
  in.guest_nonce = nonce;

  Handshake done(std::move(key));
  done.connection = std::move(conn);
  done.send = std::move(streams.send);
  done.recv = std::move(streams.recv);
  done.session_id = std::move(hello.session_id);
  done.name = std::move(hello.name);
  done.sas = sas::grouped(sas::digits(in));
  done.other_session_key = hello.session_key;
  done.other_endpoint_key = host_endpoint;
  done.remembered = remembered && hello.remembered;
  co_return done;
}

}  // namespace tarnwell::share::handshake
