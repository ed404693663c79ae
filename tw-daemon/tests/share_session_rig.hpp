#pragma once
// Two computers of a shared session for the stage-machine and operation
// tests: each with its own in-memory store, hub and share manager on one
// endpoint of the fabric (the host on `ours`, the guest on `theirs`), and
// sessions made as a finished handshake leaves them (peer in the book,
// both session keys, the log identity stored, the verification deadline
// set), ready to be attached to a fabric connection.
#include <functional>
#include <memory>
#include <string>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/tests/share_fabric.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/rpc/events.hpp"

// Runs the loop until the condition holds (`SessionRig::until`); fails the
// test otherwise.
#define UNTIL(...)                                      \
  {                                                     \
    const std::function<bool()> until_f_ = __VA_ARGS__; \
    const bool until_ok_ = co_await until(until_f_);    \
    CO_ASSERT(until_ok_);                               \
  }

namespace tarnwell::share::testing {

// The manager's log lines at debug level and above, as "level: message".
struct ManagerLines : tw::log::Backend {
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level level, std::string_view target, std::string_view message,
             const tw::log::Fields&) override {
    if (target != manager::kTarget) return;
    std::lock_guard l(mu);
    lines.push_back(std::string(level == tw::log::Level::debug  ? "debug: "
                                : level == tw::log::Level::warn ? "warn: "
                                                                : "other: ") +
                    std::string(message));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(lines, {});
  }
};

struct Computer {
  store::Store store = store::Store::open(":memory:");
  hub::Hub hub;
  hub::Receiver events = hub.subscribe();
  std::shared_ptr<manager::Manager> m;
  keys::SessionKey key = keys::SessionKey::generate();

  // The `share_changed` payloads published so far ("null" for none).
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto r = events.try_recv()) {
      if (!r->is_event()) continue;
      if (const auto* s = std::get_if<tw_protocol::rpc::event::ShareChanged>(&r->event->event.kind))
        out.push_back(s->share ? s->share->text : "null");
    }
    return out;
  }
  template <class F>
  decltype(auto) on(F&& f) {
    return m->with_session([&](std::optional<manager::Session>& s) -> decltype(auto) { return f(*s); });
  }
  void put(manager::Session s) {
    m->with_session([&](std::optional<manager::Session>& slot) { slot = std::move(s); });
  }
  // Attaches our side of a connection to the session, as a handshake does.
  void attach(std::shared_ptr<tw_p2p::Connection> conn, tw_p2p::BiStream& streams) {
    m->with_session([&](std::optional<manager::Session>& s) {
      m->attach(*s, std::move(conn), std::move(streams.send), std::move(streams.recv));
    });
  }
};

struct SessionRig : Fabric {
  ManagerLines lines;
  Computer host, guest;
  std::string session_id = tw::uuid_v7();

  void bind_both() {
    tw::log::set_backend(&lines);
    bind();
    host.m = manager::Manager::create(h.rt.executor(), ours, "Host", host.store, host.hub);
    guest.m = manager::Manager::create(h.rt.executor(), theirs, "Guest", guest.store, guest.hub);
  }
  void unbind_both() {
    host.m.reset();
    guest.m.reset();
    unbind();
    tw::log::set_backend(nullptr);
  }

  // A session of `side` in `stage`, as the handshake leaves it; an open one
  // started now and ends in an hour, the host's shares "agent-1".
  manager::Session connected(tw_protocol::share::ShareSide side, tw_protocol::share::ShareStage stage) {
    using tw_protocol::share::ShareSide;
    using tw_protocol::share::ShareStage;
    const bool is_host = side == ShareSide::Host;
    Computer& self = is_host ? host : guest;
    Computer& other = is_host ? guest : host;
    const auto& other_endpoint = is_host ? theirs : ours;
    const std::int64_t now = tw::now_ms();
    auto s = manager::Session::make(h.rt.executor(), session_id, side, stage, self.m->computer_name(), true);
    s.key = self.key;
    s.peer_key = other.key.public_key();
    const auto row = peers::met(self.store, sas::hex(other_endpoint->id()), other.m->computer_name(), now);
    s.state.peer = peers::to_protocol(row);
    s.verify_deadline = now + 120'000;
    if (is_host) {
      s.state.agent_id = "agent-1";
      s.state.agent_here = tw_protocol::share::ShareAgent{"claude", "Build"};
      s.state.host_folder = "web";
    }
    if (stage == ShareStage::Open) {
      s.state.started_at = now;
      s.state.ends_at = now + 3'600'000;
      if (!is_host) s.state.agent_id = std::string(manager::kWatchPrefix) + session_id;
    }
    const log::Identity identity{side, is_host ? host.key.public_key() : other.key.public_key(),
                                 is_host ? other.key.public_key() : guest.key.public_key()};
    self.store.with([&](store::sql::Connection& c) {
      auto st = c.prepare("INSERT OR REPLACE INTO share_session(id, state, updated_at) VALUES (?1, ?2, ?3)");
      st.bind_all(session_id, log::identity_text(identity), now);
      st.run();
    });
    return s;
  }

  // Runs the loop until `done` holds (at most a few thousand turns).
  static tw::Task<bool> until(const std::function<bool()>& done) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 5000; ++i) {
      if (done()) co_return true;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    co_return done();
  }
};

}  // namespace tarnwell::share::testing
