// One phone connection: admission, the hello and its answer, the stream
// proof, registration, the client session over the control stream with its
// reader, writer, path logger and stream acceptor, and the teardown.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/screen_stream.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::p2p {
namespace asio = boost::asio;
namespace json = tw_protocol::json;
using tw_p2p::BiStream;
using tw_p2p::Bytes;
using tw_p2p::ClientHello;
using tw_p2p::Connection;
using tw_p2p::RejectReason;
using tw_p2p::ServerHello;
using Pool = PendingHellos::Pool;

namespace {


// A task that can be stopped from outside: it runs on a strand of its own,
// where its cancellation signal is emitted, and only while it still runs.
class Child {
 public:
  static Child spawn(asio::any_io_executor ex, tw::Task<void> task, std::string name) {
    Child c;
    c.st_ = std::make_shared<State>(ex);
    auto st = c.st_;
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st, name = std::move(name)](std::exception_ptr e) {
                     st->done = true;
                     if (e) tw::log::debug(kTarget, "{} ended: {}", name, tw::to_error(e).chain());
                   }));
    return c;
  }
  void abort() {
    if (!st_) return;
    asio::post(st_->strand, [st = st_] {
      if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool done = false;  // on the strand only
  };
  std::shared_ptr<State> st_;
};

// What the hello phase leaves behind for the rest of the connection.
struct HelloPhase {
  BiStream control;
  std::optional<std::pair<ClientHello, Bytes>> hello;
  bool frame_refused = false;  // the failure came from the hello frame itself
};

tw::Task<void> read_hello(Connection& conn, HelloPhase& phase) {
  phase.control = co_await conn.accept_bi();
  try {
    phase.hello = co_await tw_p2p::read_client_hello_bytes(*phase.control.recv);
  } catch (...) {
    phase.frame_refused = true;
    throw;
  }
}

std::string_view reason_debug(RejectReason r) {
  switch (r) {
    case RejectReason::NotPaired: return "NotPaired";
    case RejectReason::BadCode: return "BadCode";
    case RejectReason::RateLimited: return "RateLimited";
    case RejectReason::Incompatible: return "Incompatible";
  }
  return "Incompatible";
}

// The rejected answer, the end of our side of the control stream, then the
// phone's close. Failures only end the wait.
tw::Task<void> answer_rejection(Connection& conn, tw_p2p::SendStream& tx, RejectReason reason) {
  try {
    co_await tw_p2p::write_json(tx, ServerHello{tw_p2p::RejectedHello{reason}});
    tx.finish();
    co_await conn.closed();
  } catch (const boost::system::system_error&) {
    throw;  // cancelled by the time limit
  } catch (const std::exception&) {
  }
}

tw::Task<void> prove(const tw_p2p::proof::HelloProof& transcript, tw_p2p::RecvStream& rx,
                     const tw_p2p::proof::SecretKey& secret, const tw_p2p::PublicKey& phone,
                     tw_p2p::proof::Signature& out) {
  out = co_await transcript.server(rx, secret, phone);
}

// ---- Control stream tasks ----------------------------------------------------------------

// Each frame is one request text; the reader waits while the session's
// queue or its byte budget is full (which also holds back the stream's
// window). Ends at the end of the stream, a read error, a frame that is not
// UTF-8, or the session's end; dropping the sender ends the session's input.
tw::Task<void> read_control(std::unique_ptr<tw_p2p::RecvStream> rx, session::InboundSender in) {
  for (;;) {
    std::optional<Bytes> frame = co_await tw_p2p::read_frame(*rx);
    if (!frame || !tw::is_utf8(*frame)) co_return;
    if (!co_await in.send(std::move(*frame))) co_return;
  }
}

// The bytes of queued frames the writer joins into one write, at most (a
// larger frame goes out on its own).
constexpr std::size_t kControlWriteBatch = 64 * 1024;

// Writes the session's frames in order; finishes the stream when the
// session's queue ends or a write fails. Frames already queued together go
// out in one write, so a burst of events costs the stream one send, not two
// per frame.
tw::Task<void> write_control(std::unique_ptr<tw_p2p::SendStream> tx, session::OutboundReceiver out) {
  try {
    std::string batch;
    std::optional<std::string> next = co_await out.recv();
    while (next) {
      if (next->size() >= kControlWriteBatch) {
        co_await tw_p2p::write_frame(*tx, *next);
        next = co_await out.recv();
        continue;
      }
      batch.clear();
      while (next && next->size() < kControlWriteBatch && batch.size() < kControlWriteBatch) {
        tw_p2p::append_frame(batch, *next);
        next = out.try_recv();
      }
      co_await tx->write_all(batch);
      if (!next) next = co_await out.recv();
    }
  } catch (const std::exception&) {
  }
  try {
    tx->finish();
  } catch (const std::exception&) {
  }
}

// Returns once the connection has closed, for whatever reason.
tw::Task<void> connection_end(std::shared_ptr<Connection> conn) { co_await conn->closed(); }

// ---- Further streams -----------------------------------------------------------------------

tw::Task<void> run_stream(StreamHandler handler, std::shared_ptr<App> app, std::string device_id, BiStream stream) {
  try {
    co_await handler(std::move(app), std::move(device_id), std::move(stream));
  } catch (...) {
    tw::log::debug(kTarget, "stream ended: {}", tw::to_error(std::current_exception()).chain());
  }
}

tw::Task<void> accept_streams(std::shared_ptr<Connection> conn, StreamHandler handler, std::shared_ptr<App> app,
                              std::string device_id) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    BiStream stream;
    try {
      stream = co_await conn->accept_bi();
    } catch (const std::exception&) {
      co_return;  // the connection has ended
    }
    tw::spawn(ex, run_stream(handler, app, device_id, std::move(stream)), "phone stream");
  }
}

// ---- Paths -------------------------------------------------------------------------------------

std::string addr_text(const tw_p2p::TransportAddr& a) {
  if (const auto* r = std::get_if<tw_p2p::RelayAddr>(&a)) return fmt::format("Relay({})", r->url);
  if (const auto* ip = std::get_if<tw_p2p::IpAddr>(&a)) {
    if (ip->ip.is_v6()) return fmt::format("Ip([{}]:{})", ip->ip.to_string(), ip->port);
    return fmt::format("Ip({}:{})", ip->ip.to_string(), ip->port);
  }
  return fmt::format("Custom({})", json::dump(std::get<tw_p2p::CustomAddr>(a).fields));
}

tw::Task<void> follow_paths(std::unique_ptr<tw_p2p::PathEvents> events, std::shared_ptr<PathLog> log) {
  while (std::optional<tw_p2p::PathEvent> ev = co_await events->next()) log->log(ev->id, ev->remote);
}

}  // namespace

void PathLog::log(std::uint64_t id, const tw_p2p::TransportAddr& remote) {
  std::string text = addr_text(remote);
  {
    std::lock_guard lk(mu_);
    if (last_ == text) return;
    last_ = text;
  }
  const char* via = std::holds_alternative<tw_p2p::RelayAddr>(remote) ? "relay"
                    : std::holds_alternative<tw_p2p::IpAddr>(remote) ? "direct"
                                                                     : "unknown";
  tw::log::event(tw::log::Level::info, kTarget,
                 {tw::log::field("device", device_), tw::log::field("via", via), tw::log::field("path_id", id),
                  tw::log::field("remote_addr", text)},
                 "phone link path");
}

void PathLog::snapshot(const std::vector<tw_p2p::PathInfo>& paths) {
  auto sel = std::find_if(paths.begin(), paths.end(), [](const tw_p2p::PathInfo& p) { return p.selected; });
  if (sel != paths.end()) {
    log(sel->id, sel->remote);
  } else if (paths.size() == 1) {
    log(paths.front().id, paths.front().remote);
  }
}

tw::Task<void> P2p::serve(std::shared_ptr<Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  const std::string key = tw_p2p::key_text(conn->remote_id());
  const std::optional<std::pair<std::string, bool>> paired = store_.paired_device_key(key);

  // Admission and the hello, under the hello permit.
  HelloPhase phase;
  {
    PendingHellos::Permit permit = hellos_.enter(paired ? Pool::Paired : Pool::NewPhone);
    if (!permit) {
      conn->close(1, "too many pending hellos");
      co_return;
    }
    bool in_time = false;
    std::exception_ptr failure;
    try {
      auto op = read_hello(*conn, phase);
      in_time = co_await tw::within(paired ? kPairedHelloLimit : kHelloLimit, std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !in_time || !phase.hello) {
      if (failure && phase.frame_refused) store_.security_event(key, "frame.refused");
      conn->close(1, "hello refused");
      if (failure) std::rethrow_exception(failure);
      throw tw::Error(in_time ? "peer closed before hello" : "hello timed out");
    }
  }
  const ClientHello& hello = phase.hello->first;
  const Bytes& hello_bytes = phase.hello->second;

  // The decision.
  const auto* connect = std::get_if<tw_p2p::ConnectHello>(&hello.kind);
  const std::uint32_t protocol =
      connect ? connect->protocol : std::get<tw_p2p::PairHello>(hello.kind).protocol;
  const bool wants_proof = hello.wants_proof();
  std::optional<RejectReason> reject;
  std::string device_id, name;
  std::optional<tw_protocol::system::PendingDevice> approved;
  if (protocol != 1) {
    reject = RejectReason::Incompatible;
  } else if (paired && paired->second && !wants_proof) {
    reject = RejectReason::Incompatible;
  } else if (!connect) {
    const auto& pair = std::get<tw_p2p::PairHello>(hello.kind);
    auto requested = request_pairing(key, pair.device_name, pair.platform, pair.code, pair.confirm);
    if (const auto* refused = std::get_if<RejectReason>(&requested)) {
      reject = *refused;
    } else {
      PairRequest& request = std::get<PairRequest>(requested);
      std::optional<tw::sync::ReplyReceiver<bool>> decision(std::move(request.decision));
      std::optional<bool> approve;
      std::exception_ptr failure;
      try {
        auto wait = wait_for_pairing(conn, *decision, pair.confirm, *phase.control.send, request.record);
        approve = co_await std::move(wait);
      } catch (...) {
        failure = std::current_exception();
      }
      // From here on an owner's answer finds nobody waiting.
      decision.reset();
      end_pairing(request.record.id);
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
        } catch (...) {
        }
        tw::log::debug(kTarget, "pairing wait failed: {}", tw::to_error(failure).chain());
      }
      if (approve == true && tw::now_ms() < request.record.expires_at) {
        device_id = request.record.device_id;
        name = request.record.name;
        approved = std::move(request.record);
      } else {
        reject = RejectReason::BadCode;
      }
    }
  } else if (!paired) {
    reject = RejectReason::NotPaired;
  } else {
    device_id = paired->first;
    name = sanitize_name(connect->device_name);
  }

  if (reject) {
    const char* action = !connect                             ? "device.pair_failed"
                         : *reject == RejectReason::NotPaired ? "device.unknown_key"
                                                              : "frame.refused";
    store_.security_event(key, action);
    tw::log::write(tw::log::Level::info, kTarget, "P2P connection refused",
                   {{"device", key}, {"reason", std::string(reason_debug(*reject))}});
    try {
      auto answer = answer_rejection(*conn, *phase.control.send, *reject);
      co_await tw::within(kRejectLimit, std::move(answer));
    } catch (const std::exception&) {
    }
    conn->close(1, "hello rejected");
    co_return;
  }

  // Accepted: the answer is written once; those bytes go out and into the proof.
  std::shared_ptr<App> app = this->app();
  if (!app) throw tw::Error("daemon is shutting down");
  std::optional<tw_p2p::Challenge> nonce;
  if (wants_proof) nonce = tw_p2p::proof::nonce();
  tw_p2p::AcceptedHello accepted;
  accepted.protocol = 1;
  accepted.computer_name = computer_name_;
  accepted.hostname = app->hostname;
  accepted.os = os_;
  accepted.version = TW_VERSION;
  accepted.current_addr = endpoint_->addr();
  accepted.proof = nonce;
  std::string answer;
  answer.reserve(128);
  json::append_text(answer, ServerHello{std::move(accepted)});

  if (!wants_proof) {
    if (approved) finalize_pairing(*approved);
    if (!store_.admit_proved_device(device_id, name, false)) throw tw::Error("device access changed");
    co_await tw_p2p::write_frame(*phase.control.send, answer);
  } else {
    co_await tw_p2p::write_frame(*phase.control.send, answer);
    PendingHellos::Permit permit = hellos_.enter(approved ? Pool::NewPhone : Pool::Paired);
    if (!permit) {
      conn->close(1, "too many pending proofs");
      co_return;
    }
    const tw_p2p::PublicKey phone = tw_p2p::parse_key(device_id);
    tw_p2p::proof::HelloProof transcript{hello_bytes, answer, *nonce};
    tw_p2p::proof::Signature sig{};
    bool in_time = false;
    std::exception_ptr failure;
    try {
      auto op = prove(transcript, *phase.control.recv, endpoint_->secret().seed(), phone, sig);
      in_time = co_await tw::within(kProofLimit, std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !in_time) {
      store_.security_event(key, "device.proof_refused");
      conn->close(1, "stream proof refused");
      if (failure) std::rethrow_exception(failure);
      throw tw::Error("stream proof timed out");
    }
    if (approved) finalize_pairing(*approved, true);
    if (!store_.admit_proved_device(device_id, name, true)) throw tw::Error("device access changed");
    co_await tw_p2p::write_frame(*phase.control.send,
                                 std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }

  // Registration: checked again under the registry lock, which
  // disconnect_device empties under the same lock.
  {
    std::lock_guard lk(registry_mu_);
    if (!store_.admit_proved_device(device_id, name, wants_proof)) throw tw::Error("device access changed");
    registry_[device_id].push_back(conn);
  }

  Child reader, writer, acceptor;
  try {
    tw::log::write(tw::log::Level::info, kTarget, "phone connected", {{"device", device_id}, {"name", name}});
    auto paths = std::make_shared<PathLog>(device_id);
    auto events = conn->path_events();
    paths->snapshot(conn->paths());
    tw::spawn(ex, follow_paths(std::move(events), paths), "phone path logger");

    StreamHandler handler;
    {
      std::lock_guard lk(slots_mu_);
      handler = stream_handler_ ? stream_handler_ : StreamHandler(&screen_stream::serve);
    }
    acceptor = Child::spawn(ex, accept_streams(conn, std::move(handler), app, device_id), "phone stream acceptor");
    announce();

    auto [in_tx, in_rx] = session::inbound_queue();
    auto [out_tx, out_rx] = session::outbound_queue();
    writer = Child::spawn(ex, write_control(std::move(phase.control.send), std::move(out_rx)), "phone writer");
    reader = Child::spawn(ex, read_control(std::move(phase.control.recv), std::move(in_tx)), "phone reader");

    // The session, raced against the connection's end: whichever comes
    // first ends this step, and a cancelled session still cancels and
    // awaits its requests before the race returns.
    auto session = session::run(app, session::Peer::device(device_id), std::move(in_rx), std::move(out_tx));
    auto race = tw::first_of(std::move(session), connection_end(conn));
    co_await std::move(race);
  } catch (...) {
    tw::log::debug(kTarget, "phone session failed: {}", tw::to_error(std::current_exception()).chain());
  }

  // Teardown.
  reader.abort();
  writer.abort();
  acceptor.abort();
  conn->close(0, "bye");
  {
    std::lock_guard lk(registry_mu_);
    if (auto it = registry_.find(device_id); it != registry_.end()) {
      std::erase_if(it->second, [&](const std::shared_ptr<Connection>& c) { return c.get() == conn.get(); });
      if (it->second.empty()) registry_.erase(it);
    }
  }
  try {
    store_.touch_device(device_id, name);
  } catch (const std::exception&) {
  }
  tw::log::write(tw::log::Level::info, kTarget, "phone disconnected", {{"device", device_id}});
  announce();
}

}  // namespace tarnwell::p2p
