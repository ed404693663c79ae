// The host's admission of share connections and its answer to a resume.
#include "tw-daemon/src/share/admission.hpp"

#include <optional>

#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tarnwell::share::manager {
namespace {

namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
using ts::WireReject;

// One handshake permit, returned when dropped.
class Permit {
 public:
  // Takes over a permit the caller has already acquired. Building one without a successful
  // try_acquire would release a permit nobody took and raise the limit.
  explicit Permit(std::counting_semaphore<kHandshakes>& sem) : sem_(&sem) {}
  // A copy would release the same permit twice.
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { sem_->release(); }

 private:
  std::counting_semaphore<kHandshakes>* sem_;
};

// Hands the stream over through out because tw::within reports only whether the task finished in
// time. Both conn and out must outlive the task.
tw::Task<void> accept_stream(tw_p2p::Connection& conn, std::optional<tw_p2p::BiStream>& out) {
  auto got = co_await conn.accept_bi();
  out = std::move(got);
}

tw::Task<void> wait_closed(tw_p2p::Connection& conn) {
  auto info = co_await conn.closed();
  (void)info;
}

// Takes the message by value so that the coroutine frame owns it. The caller passes a temporary
// that is gone by the time the task is awaited.
tw::Task<void> write_owned(tw_p2p::SendStream& tx, ts::Wire message) { co_await link::write_wire(tx, message); }

// Refuses the guest and gives it a moment to read the refusal and hang up
// before the connection is dropped; always fails with the refusal.
tw::Task<void> refuse(tw_p2p::Connection& conn, tw_p2p::SendStream& send, WireReject reason) {
  // C++ does not allow co_await inside a catch handler, so the error is kept here and thrown after
  // the grace wait.
  std::optional<tw::Error> failure;
  try {
    co_await handshake::reject(send, reason);
  } catch (...) {
    failure = tw::to_error(std::current_exception());
  }
  auto wait = wait_closed(conn);
  // Ends as soon as the guest hangs up, or at kRefusalGrace at the latest. The handshake permit
  // stays taken meanwhile, since accept_connection is still waiting on this call.
  const bool closed = co_await tw::within(kRefusalGrace, std::move(wait));
  (void)closed;
  if (failure) throw *failure;
  throw tw::Error("shared invitation refused");  // not reached: a refusal always fails
}

// The settle step: the handshake's outcome meets the session again under
// the lock. A session gone, replaced or moved on wins over the outcome.
void settle(Manager& m, const std::string& session_id, std::optional<handshake::Handshake> hs,
            const std::optional<tw::Error>& failure) {
  m.with_session([&](std::optional<Session>& slot) {
    // The lock was not held during the handshake, so the session may have changed. Comparing the
    // id catches a new invitation opened meanwhile, which this late outcome must leave untouched.
    if (!slot || slot->state.session_id != session_id || slot->state.stage != ShareStage::Inviting)
      throw tw::Error("shared invitation was cancelled");
    Session& s = *slot;
    // The invitation is already spent, so a failed handshake ends the session instead of returning
    // it to waiting for a guest.
    if (failure || !hs) {
      s.end(ShareEnd::InviteClosed, std::nullopt);
      m.publish(s);
      if (failure) throw *failure;
      throw tw::Error("shared invitation was cancelled");
    }
    std::optional<tw::Error> connect_failure;
    try {
      connect_session(m, s, std::move(*hs));
    } catch (...) {
      connect_failure = tw::to_error(std::current_exception());
      s.end(ShareEnd::InviteClosed, std::nullopt);
    }
    // Published on success and failure alike, before the error is thrown, so that the ended state
    // is not left unannounced.
    m.publish(s);
    if (connect_failure) throw *connect_failure;
  });
}

// The join of one guest after its first frame.
tw::Task<void> join(std::shared_ptr<Manager> m, std::shared_ptr<tw_p2p::Connection> conn, tw_p2p::BiStream stream,
                    const wire::Join& hello) {
  // The guest's key is taken from the connection, not from anything the hello claims.
  const tw_p2p::PublicKey guest = conn->remote_id();
  std::optional<WireReject> refusal;
  std::optional<handshake::Admitted> admitted;
  if (!handshake::check_join(hello, guest)) {
    refusal = WireReject::Incompatible;
  } else {
    // The name is cleaned and limited first, because the admission check compares it with stored
    // peers.
    const std::string name = peers::clean_name(hello.name, kComputerNameLimit);
    auto checked = admission_check(*m, guest, hello.code, name);
    if (auto* reason = std::get_if<WireReject>(&checked)) {
      refusal = *reason;
    } else {
      admitted = std::move(std::get<handshake::Admitted>(checked));
    }
  }
  if (refusal) {
    co_await refuse(*conn, *stream.send, *refusal);  // always fails
    co_return;
  }

  // The invitation is spent from here on: the slot holds the session id.
  const std::string slot = admitted->session_id;
  std::optional<handshake::Handshake> hs;
  std::optional<tw::Error> failure;
  // The error is kept rather than passed on, so that settle runs for both outcomes. Otherwise the
  // session would stay in the Inviting stage with a spent invitation.
  try {
    auto done = co_await handshake::host(conn, std::move(stream), hello, std::move(*admitted),
                                         m->endpoint()->secret());
    hs.emplace(std::move(done));
  } catch (...) {
    failure = tw::to_error(std::current_exception());
  }
  settle(*m, slot, std::move(hs), failure);
}

}  // namespace

// shared_from_this requires the manager to be owned by a shared_ptr already.
std::shared_ptr<tw_p2p::ProtocolHandler> Manager::link_handler() {
  return std::make_shared<Handler>(shared_from_this());
}

// Refusals and timeouts arrive here as exceptions too; each ends only its own connection and goes
// to the debug log.
tw::Task<void> Handler::accept(std::shared_ptr<tw_p2p::Connection> conn) {
  try {
    co_await accept_connection(m_, std::move(conn));
  } catch (...) {
    tw::log::debug(kTarget, "shared session admission ended: {}", tw::to_error(std::current_exception()).chain());
  }
}

std::variant<WireReject, handshake::Admitted> admission_check(Manager& m, const tw_p2p::PublicKey& guest,
                                                               std::string_view code, std::string_view name) {
  // The host's own key is turned away before the store or the invitation is touched.
  if (guest == m.endpoint()->id()) return WireReject::Incompatible;
  const std::string key = tw_p2p::key_text(guest);
  bool remembered = false;
  try {
    // A blocked guest is refused before its code is looked at, so even a correct code does not
    // help and the invitation stays unused.
    const auto row = peers::get(m.store(), key);
    if (row && row->blocked) return WireReject::Blocked;
    const auto change = peers::key_change(m.store(), key, name);
    // A stored peer counts as remembered only while key_change reports nothing for its key and
    // name.
    remembered = row && row->remembered && !change;
  } catch (const std::exception&) {
    // When the store cannot be read, the block list is unknown, so the guest is refused rather
    // than let in.
    return WireReject::Busy;
  }
  // The stage test and the code check share one lock, so guests arriving together are checked one
  // after the other. The store was read beforehand, outside this lock.
  return m.with_session([&](std::optional<Session>& slot) -> std::variant<WireReject, handshake::Admitted> {
    if (!slot || slot->state.stage != ShareStage::Inviting) return WireReject::Busy;
    Session& s = *slot;
    if (!s.invitation) return WireReject::BadCode;
    switch (s.invitation->check(code, tw::now_ms())) {
      case invite::Check::Locked:
        return WireReject::RateLimited;
      case invite::Check::Refused:
        return WireReject::BadCode;
      case invite::Check::Accepted:
        break;
    }
    return handshake::Admitted{s.state.session_id, m.computer_name(), remembered};
  });
}

tw::Task<void> accept_connection(std::shared_ptr<Manager> m, std::shared_ptr<tw_p2p::Connection> conn) {
  // Does not wait for a free permit: a connection beyond the limit fails at once, before any
  // stream is accepted.
  if (!m->handshakes().try_acquire()) throw tw::Error("too many shared session handshakes");
  // Lives in this coroutine's frame, so the permit covers the hello, the join or resume and a
  // refusal, and comes back on an exception as well.
  const Permit permit(m->handshakes());

  std::optional<tw_p2p::BiStream> stream;
  auto accepting = accept_stream(*conn, stream);
  const bool accepted = co_await tw::within(kStreamLimit, std::move(accepting));
  if (!accepted || !stream) throw tw::Error("deadline has elapsed");

  const ts::Wire first = co_await link::read_hello(*stream->recv);
  if (const auto* resume = first.get_if<wire::Resume>()) {
    co_await accept_resume(m, std::move(conn), std::move(*stream), *resume);
    co_return;
  }
  if (const auto* hello = first.get_if<wire::Join>()) {
    // The hello is passed by reference into first, which stays alive because this frame waits for
    // join to finish.
    co_await join(std::move(m), std::move(conn), std::move(*stream), *hello);
    co_return;
  }
  co_await refuse(*conn, *stream->send, WireReject::Incompatible);
}

// Runs in two locked steps with the network write between them, so a slow guest does not hold the
// session lock. The second step must therefore check the session again.
tw::Task<void> accept_resume(std::shared_ptr<Manager> m, std::shared_ptr<tw_p2p::Connection> conn,
                             tw_p2p::BiStream stream, wire::Resume request) {
  const std::string key = tw_p2p::key_text(conn->remote_id());
  const std::string answer_sig = m->with_session([&](std::optional<Session>& slot) {
    if (!slot || !slot->can_resume(request.session_id, ShareSide::Host))
      throw tw::Error("no shared session can resume");
    Session& s = *slot;
    if (!s.state.peer || s.state.peer->key != key) throw tw::Error("wrong shared peer");
    const std::int64_t now = tw::now_ms();
    // Each accepted time must be later than the last: after 5000, another 5000 is refused as a
    // replay and 5001 passes. It must also lie within kResumeSkewMs of this computer's clock on
    // either side, bounds included.
    if (request.at <= s.last_resume || request.at > now + kResumeSkewMs || request.at < now - kResumeSkewMs)
      throw tw::Error("stale shared resume");
    if (!s.peer_key) throw tw::Error("guest key missing");
    // The request and the answer are digested with different constants, so a signature made for
    // one cannot be passed off as the other.
    const sas::Bytes32 asked = sas::resume_digest(request.session_id, request.at, sas::kResumeRequest);
    const std::string_view asked_bytes(reinterpret_cast<const char*>(asked.data()), asked.size());
    if (!keys::verify(*s.peer_key, asked_bytes, request.sig))
      throw tw::Error("shared guest could not prove its identity");
    if (!s.key) throw tw::Error("host key missing");
    std::string sig = s.key->sign(sas::resume_digest(request.session_id, request.at, sas::kResumeAnswer));
    // Recorded only after the signature holds, so a forged request cannot use up a time. Being
    // under the same lock, it refuses a replay even before the answer is written.
    s.last_resume = request.at;
    return sig;
  });

  auto writing = write_owned(*stream.send, wire::Resumed{request.at, answer_sig});
  const bool written = co_await tw::within(kResumedLimit, std::move(writing));
  if (!written) throw tw::Error("deadline has elapsed");

  m->with_session([&](std::optional<Session>& slot) {
    // A newer resume may have come in during the write. If this one has time 100 and another with
    // 120 was accepted, last_resume is 120, so this one fails and leaves the link to the newer.
    if (!slot || !slot->can_resume(request.session_id, ShareSide::Host) || slot->last_resume != request.at)
      throw tw::Error("shared resume was superseded");
    Session& s = *slot;
    m->attach(s, std::move(conn), std::move(stream.send), std::move(stream.recv));
    try {
      // A resume that cannot be audited does not go on: the session is ended and published before
      // the error leaves.
      m->audit_resumed(s);
    } catch (...) {
      const tw::Error e = tw::to_error(std::current_exception());
      s.end(ShareEnd::Refused, std::nullopt);
      m->publish(s);
      throw e;
    }
    try {
      // Goes out only after attach has given the session its new streams. The current rules are
      // sent first, then the remembered entries in their stored order, so the guest catches up on
      // the new link.
      s.send(wire::RulesChange{s.state.rules});
      for (const auto& entry : s.remembered) s.send(wire::Entry{entry});
    } catch (...) {
      s.end(ShareEnd::Refused, std::nullopt);
      m->publish(s);
      throw tw::Error("shared link is unavailable");
    }
    m->publish(s);
  });
}

}  // namespace tarnwell::share::manager
