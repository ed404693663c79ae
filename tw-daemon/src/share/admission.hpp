#pragma once
// The host's door for share connections: the protocol handler of
// "tarnwell-share/1" on the peer-to-peer endpoint, and the admission each
// incoming connection runs as its own task.
//
// An admission holds one of the manager's 16 handshake permits from its
// first step to its end (taken without waiting: the 17th at once ends with
// "too many shared session handshakes"), accepts the guest's stream within
// 10 s, reads its first frame and then either admits a guest (`join`: the
// checks of the frame, the admission check, the host's half of the
// handshake, the settle step with `connect_session`), answers a resume
// (`resume`: `accept_resume`) or refuses anything else as `incompatible`.
//
// Locks: the manager's lock is taken only for short sections (the session
// part of the admission check, the settle step, the two sections of the
// resume answer), never across a read, a write or a timer; the book
// lookups run before it. A connection that did not become the session's
// link is dropped when the admission ends; after a refusal the guest gets up
// to 2 s to read it and hang up first.
//
// Errors: every admission error is a tw::Error; `Handler::accept` logs it at
// debug level under "tarnwell::share::manager" as "shared session admission
// ended: {}" (the whole chain) and reports success to the endpoint. No log
// line carries the code, a nonce or key bytes.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "tw-daemon/src/share/handshake.hpp"
#include "tw-p2p/src/endpoint.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::share::manager {

class Manager;

inline constexpr std::chrono::seconds kStreamLimit{10};
inline constexpr std::chrono::seconds kResumedLimit{7};
inline constexpr std::chrono::seconds kRefusalGrace{2};
inline constexpr std::int64_t kResumeSkewMs = 30'000;

// The handler of "tarnwell-share/1": runs `accept_connection`, logs its
// error and always reports success.
class Handler : public tw_p2p::ProtocolHandler {
 public:
  explicit Handler(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  tw::Task<void> accept(std::shared_ptr<tw_p2p::Connection> conn) override;
  std::string debug_text() const override { return "shared session handler"; }

 private:
  std::shared_ptr<Manager> m_;
};

// One admission, to its end; fails with the reason it ended (see above).
tw::Task<void> accept_connection(std::shared_ptr<Manager> m, std::shared_ptr<tw_p2p::Connection> conn);

// The admission check of a guest presenting `code` under the cleaned
// `name` from the endpoint key `guest`: the reject reason, or the session
// id, this computer's name and the host's remembered flag. A passed check
// spends the invitation. Takes the manager's lock after the book lookups.
std::variant<tw_protocol::share::WireReject, handshake::Admitted> admission_check(Manager& m,
                                                                                   const tw_p2p::PublicKey& guest,
                                                                                   std::string_view code,
                                                                                   std::string_view name);

// Answers a guest's `resume` on the connection's first stream: checks the
// request under the lock ("no shared session can resume", "wrong shared
// peer", "stale shared resume", "guest key missing", "shared guest could
// not prove its identity", "host key missing"), writes `resumed` within
// 7 s ("deadline has elapsed", the write's error), then under the lock
// again ("shared resume was superseded") attaches the link, records the
// resumption and sends the rules and the kept entries (the session ended
// `refused` and "shared link is unavailable" or the audit's error when that
// fails), and publishes.
tw::Task<void> accept_resume(std::shared_ptr<Manager> m, std::shared_ptr<tw_p2p::Connection> conn,
                             tw_p2p::BiStream stream, tw_protocol::share::wire::Resume request);

}  // namespace tarnwell::share::manager
