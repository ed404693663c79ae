// The guest's resume of a lost link (`Manager::maybe_resume`): each tick of
// the manager may start one attempt while the open session has no link; the
// attempt dials the host again, proves with the session key that it is the
// same guest, checks the host's proof and hands the new connection back to
// the session under the lock. Only the guest dials; the host's answer is
// `accept_resume` (admission.cpp).
//
// The attempt runs without the lock and is bounded by 7 s as a whole. Its
// result is applied only while the session can still resume; otherwise it
// is dropped with its connection and the pending flag stays set, so a stale
// result never lets a second attempt start. A failed attempt is dropped
// silently and the next tick tries again.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/sas.hpp"
#include "tw-p2p/src/relay.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tarnwell::share::manager {
namespace {

namespace wire = tw_protocol::share::wire;

// What one attempt needs, taken under the lock.
struct Request {
  std::string session_id;
  std::int64_t at = 0;
  std::string sig;
  tw_p2p::EndpointAddr host;
  sas::Bytes32 host_key{};
};

// A connection whose host proved itself.
struct Resumed {
  std::shared_ptr<tw_p2p::Connection> connection;
  tw_p2p::BiStream streams;
};

// Dials, writes `resume` and checks the answer; `out` is set only when the
// host proved itself.
tw::Task<void> attempt(std::shared_ptr<tw_p2p::Endpoint> endpoint, const Request& req, std::optional<Resumed>& out) {
  std::string label(link::kLabel);
  auto addr = tw_p2p::relay::dial_routes(*endpoint, req.host);
  auto conn = co_await endpoint->connect(std::move(addr), std::move(label));
  auto streams = co_await conn->open_bi();
  const Wire request = wire::Resume{req.session_id, req.at, req.sig};
  co_await link::write_wire(*streams.send, request);
  const Wire answer = co_await link::read_hello(*streams.recv);
  const auto* resumed = answer.get_if<wire::Resumed>();
  if (!resumed) throw tw::Error("unexpected shared resume answer");
  const sas::Bytes32 digest = sas::resume_digest(req.session_id, req.at, sas::kResumeAnswer);
  const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (resumed->at != req.at || !keys::verify(req.host_key, digest_bytes, resumed->sig))
    throw tw::Error("shared host could not prove its identity");
  out = Resumed{std::move(conn), std::move(streams)};
}

// Applies an attempt's outcome under the lock (`got` empty: it failed).
void settle(Manager& m, const std::string& session_id, std::optional<Resumed> got) {
  m.with_session([&](std::optional<Session>& slot) {
    if (!slot || !slot->can_resume(session_id, ShareSide::Guest)) return;  // dropped; still pending
    Session& s = *slot;
    s.resume_pending = false;
    if (!got) return;
    m.attach(s, std::move(got->connection), std::move(got->streams.send), std::move(got->streams.recv));
    try {
      m.audit_resumed(s);
    } catch (const std::exception&) {
      tw::log::warn(kTarget, "could not resume shared session audit: {}",
                    tw::to_error(std::current_exception()).chain());
      s.end(ShareEnd::Refused, std::nullopt);
    }
    m.publish(s);
  });
}

tw::Task<void> resume(std::weak_ptr<Manager> weak, std::shared_ptr<tw_p2p::Endpoint> endpoint, Request req) {
  std::optional<Resumed> got;
  try {
    auto op = attempt(std::move(endpoint), req, got);
    const bool finished = co_await tw::within(kResumeLimit, std::move(op));
    if (!finished) got.reset();
  } catch (const std::exception&) {
    got.reset();
  }
  auto m = weak.lock();
  if (!m) co_return;
  settle(*m, req.session_id, std::move(got));
}

}  // namespace

void Manager::maybe_resume() {
  std::unique_lock lock(mu_);
  if (!session_) return;
  Session& s = *session_;
  if (s.resume_pending || !s.can_resume(s.state.session_id, ShareSide::Guest) || !s.host_addr || !s.key ||
      !s.peer_key)
    return;
  Request req;
  req.session_id = s.state.session_id;
  req.at = std::max(tw::now_ms(), s.last_resume + 1);
  req.sig = s.key->sign(sas::resume_digest(req.session_id, req.at, sas::kResumeRequest));
  req.host = *s.host_addr;
  req.host_key = *s.peer_key;
  s.resume_pending = true;
  s.last_resume = req.at;
  lock.unlock();
  tw::spawn(ex_, resume(weak_from_this(), endpoint_, std::move(req)), "share resume");
}

}  // namespace tarnwell::share::manager
