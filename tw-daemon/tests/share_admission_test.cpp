// The host's door for share connections on fabric connections and virtual
// time, with the test scripting the guest in raw frames: every refusal of a
// first frame and of the admission check (the session and its invitation as
// they were, except a counted wrong code), the handshake to connected
// digits, computers that remember each other, every failure after the code
// passed (the invitation closed, a second guest turned away), a dismissal
// mid-handshake, silent guests and the limit of sixteen; the handshake
// permits all back after every case. Then the resume answer: each refusal,
// the accepted resume with the catch-up the guest receives, and two racing
// requests. Last, the share label on the phone link's endpoint.
#include <atomic>

#include <gtest/gtest.h>

#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/share/admission.hpp"
#include "tw-daemon/src/share/handshake.hpp"
#include "tw-daemon/tests/share_session_rig.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace handshake = tarnwell::share::handshake;
namespace link = tarnwell::share::link;
namespace slog = tarnwell::share::log;
namespace sas = tarnwell::share::sas;
namespace keys = tarnwell::share::keys;
namespace peers = tarnwell::share::peers;
namespace invite = tarnwell::share::invite;
namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
using manager::Session;
using ts::ShareEnd;
using ts::ShareSide;
using ts::ShareStage;
using ts::Wire;
using ts::WireReject;

constexpr std::string_view kEnded = "debug: shared session admission ended: ";

// Writes one message as the guest (a named message: no temporary lives
// across the suspension).
#define SEND(p, ...)                \
  {                                 \
    const Wire sent_ = __VA_ARGS__; \
    co_await send(p, sent_);        \
  }
// The guest's side of one handshake: its session key, nonce and commitment.
struct Guest {
  keys::SessionKey key = keys::SessionKey::generate();
  sas::Bytes32 nonce{};
  Guest() { tw::random_bytes(nonce.data(), nonce.size()); }
  wire::Join join(std::string code, const tw_p2p::SecretKey& endpoint) const {
    return wire::Join{1, std::move(code), "Guest", sas::commitment(nonce), key.public_hex(),
                      keys::certify(endpoint, key.public_key())};
  }
};

class ShareAdmission_ : public ::testing::Test, public tarnwell::share::testing::SessionRig {
 protected:
  void SetUp() override { bind_both(); }
  void TearDown() override { unbind_both(); }

  // The host's session in stage `inviting` with a fresh invitation; its code.
  std::string inviting(std::string id = {}) {
    auto s = Session::make(h.rt.executor(), id.empty() ? session_id : id, ShareSide::Host, ShareStage::Inviting,
                           host.m->computer_name(), true);
    s.state.agent_id = "agent-1";
    s.state.agent_here = ts::ShareAgent{"claude", "Build"};
    auto inv = invite::Invite::make(tw::now_ms());
    s.state.invite = inv.info(inv.offer(ours->addr(), host.m->computer_name()));
    const std::string code = inv.code;
    s.invitation = std::move(inv);
    host.put(std::move(s));
    return code;
  }
  std::optional<invite::Invite> invitation() {
    return host.m->with_session([](std::optional<Session>& s) -> std::optional<invite::Invite> {
      if (!s) return std::nullopt;
      return s->invitation;
    });
  }
  std::optional<ShareStage> stage() {
    return host.m->with_session([](std::optional<Session>& s) -> std::optional<ShareStage> {
      if (!s) return std::nullopt;
      return s->state.stage;
    });
  }
  // Whether all sixteen handshake permits are free.
  bool permits_free() {
    int n = 0;
    while (n < manager::kHandshakes && host.m->handshakes().try_acquire()) ++n;
    host.m->handshakes().release(n);
    return n == manager::kHandshakes;
  }

  static tw::Task<void> admit(std::shared_ptr<manager::Manager> m, std::shared_ptr<tw_p2p::Connection> conn,
                              std::shared_ptr<std::atomic<bool>> done) {
    manager::Handler handler(std::move(m));
    co_await handler.accept(std::move(conn));
    *done = true;
  }
  // Starts the admission of our side of `p`; the flag is set at its end.
  tw::Task<std::shared_ptr<std::atomic<bool>>> start(Pair& p) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    tw::spawn(ex, admit(host.m, p.ours, done), "admission");
    co_return done;
  }
  // Waits on the timer (so virtual time moves) until the flag is set.
  static tw::Task<bool> ended(std::shared_ptr<std::atomic<bool>> done, std::chrono::seconds limit = 60s) {
    for (auto waited = 0ms; waited < limit && !*done; waited += 10ms) co_await tw::sleep(10ms);
    co_return done->load();
  }
  static tw::Task<void> send(Pair& p, const Wire& m) { co_await link::write_wire(*p.their_streams.send, m); }
  static tw::Task<std::optional<Wire>> next(Pair& p) {
    try {
      auto got = co_await link::read_wire(*p.their_streams.recv, link::kOpenLimit);
      co_return got;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }
  // Runs one admission with `guest` scripting the other side of a fresh
  // connection and waiting for it to end; the manager's log lines.
  std::vector<std::string> admission(std::function<tw::Task<void>(Pair&)> guest) {
    lines.take();
    run(
        [&]() -> tw::Task<void> {
          auto p = co_await connect(false);
          auto done = co_await start(p);
          co_await guest(p);
          const bool over = co_await ended(done);
          EXPECT_TRUE(over);
        },
        10ms);
    return lines.take();
  }
  // A guest that sends `join` (or `first`) and expects a refusal for `reason`.
  std::function<tw::Task<void>(Pair&)> refused(Wire first, WireReject reason) {
    return [first, reason](Pair& p) -> tw::Task<void> {
      SEND(p, first);
      auto answer = co_await next(p);
      CO_ASSERT(answer.has_value());
      const auto* r = answer->get_if<wire::Rejected>();
      CO_ASSERT(r != nullptr);
      EXPECT_EQ(r->reason, reason);
      auto after = co_await next(p);
      EXPECT_FALSE(after.has_value());  // the send direction finished
      p.theirs->close(0, "bye");
    };
  }
  // Sends `join` with `code` as `g` and reads the host's answer; whether it
  // is a `challenge`.
  tw::Task<bool> challenged(Pair& p, const Guest& g, const std::string& code) {
    SEND(p, g.join(code, theirs->secret()));
    auto answer = co_await next(p);
    co_return answer && answer->get_if<wire::Challenge>();
  }
  static std::string refusal(WireReject r) {
    return std::string(kEnded) + "shared invitation refused: " + std::string(ts::display_name(r));
  }
};

// Refusals before the invitation is spent: the guest reads `rejected`, the
// session stays as it was, only a wrong code counts against the invitation.
TEST_F(ShareAdmission_, RefusalsBeforeTheCodeLeaveTheSession) {
  const auto& guest_key = theirs->secret();
  const tw_p2p::SecretKey stranger = tw_p2p::SecretKey::generate();
  struct Case {
    std::string name;
    std::function<Wire(const std::string& code)> first;
    WireReject reason;
    std::function<void()> setup;
    std::uint32_t tries = 0;  // wrong codes counted afterwards
  };
  Guest g;
  const Case cases[] = {
      {"protocol 2", [&](const std::string& code) {
         auto j = g.join(code, guest_key);
         j.protocol = 2;
         return Wire(j);
       }, WireReject::Incompatible, {}},
      {"session key not hex", [&](const std::string& code) {
         auto j = g.join(code, guest_key);
         j.session_key = std::string(64, 'g');
         return Wire(j);
       }, WireReject::Incompatible, {}},
      {"certificate by another endpoint key", [&](const std::string& code) {
         auto j = g.join(code, guest_key);
         j.session_sig = keys::certify(stranger, g.key.public_key());
         return Wire(j);
       }, WireReject::Incompatible, {}},
      {"commit not hex", [&](const std::string& code) {
         auto j = g.join(code, guest_key);
         j.commit = "xyz";
         return Wire(j);
       }, WireReject::Incompatible, {}},
      {"another first kind", [&](const std::string&) { return Wire(wire::Reveal{sas::hex(g.nonce), false}); },
       WireReject::Incompatible, {}},
      {"blocked computer with a wrong code", [&](const std::string&) { return Wire(g.join("ZZZZZZZZ", guest_key)); },
       WireReject::Blocked, [&] { peers::block(host.store, sas::hex(theirs->id()), tw::now_ms()); }},
      {"wrong code", [&](const std::string&) { return Wire(g.join("ZZZZZZZZ", guest_key)); }, WireReject::BadCode, {},
       1},
      {"no invitation", [&](const std::string& code) { return Wire(g.join(code, guest_key)); }, WireReject::BadCode,
       [&] { host.on([](Session& s) { s.invitation.reset(); }); }},
      {"locked invitation", [&](const std::string& code) { return Wire(g.join(code, guest_key)); },
       WireReject::RateLimited, [&] {
         host.on([](Session& s) {
           s.invitation->locked_until = tw::now_ms() + 30'000;
           s.invitation->closed = true;
           s.invitation->tries = 5;
         });
       }, 5},
      {"session not inviting", [&](const std::string& code) { return Wire(g.join(code, guest_key)); },
       WireReject::Busy, [&] { host.on([](Session& s) { s.state.stage = ShareStage::Verifying; }); }},
      {"no session", [&](const std::string& code) { return Wire(g.join(code, guest_key)); }, WireReject::Busy,
       [&] { host.m->with_session([](std::optional<Session>& s) { s.reset(); }); }},
      // Last: the book stays unreadable.
      {"book unreadable", [&](const std::string& code) { return Wire(g.join(code, guest_key)); }, WireReject::Busy,
       [&] { host.store.with([](tarnwell::store::sql::Connection& db) { db.exec("DROP TABLE share_peers"); }); }},
  };
  for (const auto& c : cases) {
    peers::unblock(host.store, sas::hex(theirs->id()));
    const std::string code = inviting();
    if (c.setup) c.setup();
    const bool had_invitation = invitation().has_value();
    const auto before = stage();
    host.published();
    const auto logged = admission(refused(c.first(code), c.reason));
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0], refusal(c.reason)) << c.name;
    EXPECT_EQ(logged[0].find(code), std::string::npos) << c.name;
    EXPECT_EQ(stage(), before) << c.name;
    const auto inv = invitation();
    EXPECT_EQ(inv.has_value(), had_invitation) << c.name;
    if (inv) {
      EXPECT_EQ(inv->tries, c.tries) << c.name;
      EXPECT_EQ(inv->closed, c.tries >= 5) << c.name;
    }
    EXPECT_TRUE(host.published().empty()) << c.name;
    EXPECT_TRUE(permits_free()) << c.name;
  }
}

// The admission check itself: this computer's own key, five wrong codes,
// the lock and what follows it.
TEST_F(ShareAdmission_, AdmissionCheckCountsAndLocks) {
  const std::string code = inviting();
  auto reason = [](const auto& r) -> std::optional<WireReject> {
    if (const auto* w = std::get_if<WireReject>(&r)) return *w;
    return std::nullopt;
  };
  EXPECT_EQ(reason(manager::admission_check(*host.m, ours->id(), code, "Me")), WireReject::Incompatible);
  EXPECT_EQ(invitation()->tries, 0u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(reason(manager::admission_check(*host.m, theirs->id(), "WRONG000", "Guest")), WireReject::BadCode);
  EXPECT_EQ(reason(manager::admission_check(*host.m, theirs->id(), code, "Guest")), WireReject::RateLimited);
  EXPECT_EQ(reason(manager::admission_check(*host.m, theirs->id(), "WRONG000", "Guest")), WireReject::RateLimited);
  h.clock.advance(30s);
  EXPECT_EQ(reason(manager::admission_check(*host.m, theirs->id(), code, "Guest")), WireReject::BadCode);
  EXPECT_EQ(stage(), ShareStage::Inviting);

  // A fresh invitation admits once; the code is spent whatever follows.
  const std::string fresh = inviting();
  const auto passed = manager::admission_check(*host.m, theirs->id(), fresh, "Guest");
  ASSERT_TRUE(std::holds_alternative<handshake::Admitted>(passed));
  const auto& a = std::get<handshake::Admitted>(passed);
  EXPECT_EQ(a.session_id, session_id);
  EXPECT_EQ(a.computer_name, "Host");
  EXPECT_FALSE(a.remembered);
  EXPECT_EQ(reason(manager::admission_check(*host.m, theirs->id(), fresh, "Guest")), WireReject::BadCode);
}

// A guest that passes: the challenge it can check, the same digits on both
// sides, the session connected with the guest in the book and its log
// identity stored.
TEST_F(ShareAdmission_, AdmitsAGuestToTheDigits) {
  const std::string code = inviting();
  host.published();
  Guest g;
  std::string digits;
  const std::function<void(Session&)> check = [&](Session& s) {
    EXPECT_EQ(s.state.sas, digits);
    EXPECT_EQ(s.state.sas->size(), 14u);
    EXPECT_FALSE(s.state.invite);
    EXPECT_FALSE(s.invitation);
    EXPECT_TRUE(s.link);
    EXPECT_TRUE(s.state.link.connected);
    EXPECT_FALSE(s.confirmed_here);
    EXPECT_FALSE(s.confirmed_there);
    EXPECT_EQ(s.peer_key, g.key.public_key());
    ASSERT_TRUE(s.key);
    ASSERT_TRUE(s.verify_deadline);
    EXPECT_LE(*s.verify_deadline - tw::now_ms(), 120'000);
    EXPECT_GE(*s.verify_deadline - tw::now_ms(), 119'000);
    ASSERT_TRUE(s.state.peer);
    EXPECT_EQ(s.state.peer->key, sas::hex(theirs->id()));
    EXPECT_EQ(s.state.peer->claimed_name, "Guest");
    const auto stored = host.store.share_session_state(session_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(slog::read_identity(*stored), (slog::Identity{ShareSide::Host, s.key->public_key(), g.key.public_key()}));
  };
  const auto logged = admission([&](Pair& p) -> tw::Task<void> {
    SEND(p, g.join(code, theirs->secret()));
    auto answer = co_await next(p);
    CO_ASSERT(answer.has_value());
    const auto* ch = answer->get_if<wire::Challenge>();
    CO_ASSERT(ch != nullptr);
    EXPECT_EQ(ch->session_id, session_id);
    EXPECT_EQ(ch->name, "Host");
    EXPECT_FALSE(ch->remembered);
    const auto host_session = sas::unhex32(ch->session_key);
    const auto host_nonce = sas::unhex32(ch->nonce);
    CO_ASSERT(host_session && host_nonce);
    EXPECT_TRUE(keys::certified(ours->id(), *host_session, ch->session_sig));
    sas::SasInputs in{session_id, ours->id(), theirs->id(), *host_session, g.key.public_key(), *host_nonce, g.nonce};
    digits = sas::grouped(sas::digits(in));
    SEND(p, wire::Reveal{sas::hex(g.nonce), false});
    UNTIL([&] { return stage() == ShareStage::Verifying; });
    // Checked while the guest still holds its connection.
    host.on([&](Session& s) { check(s); });
    const auto published = host.published();
    EXPECT_EQ(published.size(), 1u);
    for (const auto& one : published) EXPECT_NE(one.find(R"("stage":"verifying")"), std::string::npos);
  });
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(permits_free());
}

// The remembered flag needs both sides: then both confirmations start set
// and the host offers its terms right after attaching.
TEST_F(ShareAdmission_, RememberedComputersSkipTheDigits) {
  struct Case {
    bool guest_remembers;
    bool key_changed;  // another computer, nicknamed and met before, claims the guest's name
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.guest_remembers << c.key_changed);
    const bool guest_remembers = c.guest_remembers;
    const bool both = c.guest_remembers && !c.key_changed;
    host.store.with([](tarnwell::store::sql::Connection& db) {
      db.exec("DELETE FROM share_session");
      db.exec("DELETE FROM share_peers");
    });
    const std::string key = sas::hex(theirs->id());
    peers::met(host.store, key, "Guest", tw::now_ms());
    peers::set_remembered(host.store, key, true);
    if (c.key_changed) {
      const std::string old(64, 'b');
      peers::met(host.store, old, "Guest", tw::now_ms());
      peers::rename(host.store, old, "Old laptop");
      peers::opened(host.store, old, tw::now_ms());
    }
    const std::string code = inviting();
    Guest g;
    const auto logged = admission([&](Pair& p) -> tw::Task<void> {
      SEND(p, g.join(code, theirs->secret()));
      auto answer = co_await next(p);
      CO_ASSERT(answer && answer->get_if<wire::Challenge>());
      EXPECT_EQ(answer->get_if<wire::Challenge>()->remembered, !c.key_changed);
      SEND(p, wire::Reveal{sas::hex(g.nonce), guest_remembers});
      if (both) {
        auto offer = co_await next(p);
        CO_ASSERT(offer.has_value());
        EXPECT_TRUE(offer->get_if<wire::Offer>()) << offer->kind();
      } else {
        UNTIL([&] { return stage() == ShareStage::Verifying; });
      }
      host.on([&](Session& s) {
        EXPECT_EQ(s.state.stage, both ? ShareStage::Reviewing : ShareStage::Verifying);
        EXPECT_EQ(s.confirmed_here, both);
        EXPECT_EQ(s.confirmed_there, both);
        EXPECT_EQ(s.state.key_change.has_value(), c.key_changed);
      });
    });
    EXPECT_TRUE(logged.empty());
  }
}

// Once the code passed, every failure ends the session `invite_closed` by
// nobody (published) and a second guest with the same code is turned away.
TEST_F(ShareAdmission_, FailuresAfterTheCodeCloseTheInvitation) {
  struct Case {
    std::string name;
    std::function<tw::Task<void>(Pair&, Guest&)> after_challenge;
    std::string words;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"nonce not hex",
       [](Pair& p, Guest&) -> tw::Task<void> { SEND(p, wire::Reveal{std::string(63, 'a'), false}); },
       "invalid guest nonce", {}},
      {"nonce not opening the commitment",
       [](Pair& p, Guest&) -> tw::Task<void> { SEND(p, wire::Reveal{std::string(64, 'a'), false}); },
       "guest nonce does not open its commitment", {}},
      {"second frame not a reveal",
       [](Pair& p, Guest&) -> tw::Task<void> {
         SEND(p, wire::Verified{});
         auto answer = co_await next(p);
         CO_ASSERT(answer && answer->get_if<wire::Rejected>());
         EXPECT_EQ(answer->get_if<wire::Rejected>()->reason, WireReject::Incompatible);
       },
       "shared invitation refused: Incompatible", {}},
      {"nothing after join", [](Pair&, Guest&) -> tw::Task<void> { co_return; }, "no first frame in time", {}},
      {"stream finished after join",
       [](Pair& p, Guest&) -> tw::Task<void> {
         p.their_streams.send->finish();
         co_return;
       },
       "closed before the first frame", {}},
      {"id already stored",
       [](Pair& p, Guest& g) -> tw::Task<void> { SEND(p, wire::Reveal{sas::hex(g.nonce), false}); },
       "this shared session id was already used",
       [&] {
         host.store.with([&](tarnwell::store::sql::Connection& c) {
           auto st = c.prepare("INSERT INTO share_session(id, state, updated_at) VALUES (?1, 'x', 1)");
           st.bind_all(session_id);
           st.run();
         });
       }},
  };
  for (const auto& c : cases) {
    host.store.with([](tarnwell::store::sql::Connection& db) { db.exec("DELETE FROM share_session"); });
    const std::string code = inviting();
    if (c.setup) c.setup();
    host.published();
    Guest g;
    const auto logged = admission([&](Pair& p) -> tw::Task<void> {
      const bool asked = co_await challenged(p, g, code);
      CO_ASSERT(asked);
      co_await c.after_challenge(p, g);
    });
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0], std::string(kEnded) + c.words) << c.name;
    host.on([&](Session& s) {
      EXPECT_EQ(s.state.stage, ShareStage::Ended) << c.name;
      EXPECT_EQ(s.state.ended, ShareEnd::InviteClosed) << c.name;
      EXPECT_FALSE(s.state.ended_by) << c.name;
      EXPECT_FALSE(s.link) << c.name;
    });
    EXPECT_EQ(host.published().size(), 1u) << c.name;
    EXPECT_TRUE(permits_free()) << c.name;

    Guest second;
    const auto again = admission(refused(second.join(code, theirs->secret()), WireReject::Busy));
    ASSERT_EQ(again.size(), 1u) << c.name;
    EXPECT_EQ(again[0], refusal(WireReject::Busy)) << c.name;
    host.m->with_session([](std::optional<Session>& s) { s.reset(); });
  }
}

// A malformed own session id is caught before anything is sent.
TEST_F(ShareAdmission_, OwnSessionIdMalformed) {
  const std::string code = inviting("not an id");
  Guest g;
  const auto logged = admission([&](Pair& p) -> tw::Task<void> {
    SEND(p, g.join(code, theirs->secret()));
    auto answer = co_await next(p);
    EXPECT_FALSE(answer.has_value());
  });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string(kEnded) + "invalid shared session id");
  EXPECT_EQ(stage(), ShareStage::Ended);
  EXPECT_TRUE(permits_free());
}

// The session dismissed, or replaced by a newer invitation, while the guest
// answers: the admission ends cancelled and leaves what is there alone.
TEST_F(ShareAdmission_, ChangesDuringTheHandshakeWin) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    const std::string code = inviting();
    host.published();
    Guest g;
    const auto logged = admission([&](Pair& p) -> tw::Task<void> {
      const bool asked = co_await challenged(p, g, code);
      CO_ASSERT(asked);
      if (replaced) {
        inviting(tw::uuid_v7());
      } else {
        host.m->with_session([](std::optional<Session>& s) { s.reset(); });
      }
      SEND(p, wire::Reveal{sas::hex(g.nonce), false});
    });
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], std::string(kEnded) + "shared invitation was cancelled");
    EXPECT_EQ(stage(), replaced ? std::optional(ShareStage::Inviting) : std::nullopt);
    if (replaced) {
      EXPECT_EQ(invitation()->tries, 0u);
    }
    EXPECT_TRUE(host.published().empty());
    EXPECT_FALSE(host.store.share_session_state(session_id));
    EXPECT_TRUE(permits_free());
  }
}

// Guests that never get going are dropped after 10 s; the seventeenth of
// seventeen at once is turned away at once; every permit comes back.
TEST_F(ShareAdmission_, SilentGuestsAndTheLimitOfSixteen) {
  inviting();
  // A connection that never opens a stream.
  lines.take();
  run(
      [&]() -> tw::Task<void> {
        auto p = co_await connect(false, false);
        const auto began = tw::now_ms();
        auto done = co_await start(p);
        const bool over = co_await ended(done);
        EXPECT_TRUE(over);
        EXPECT_GE(tw::now_ms() - began, 10'000);
        EXPECT_LT(tw::now_ms() - began, 10'100);
      },
      10ms);
  EXPECT_EQ(lines.take(), std::vector<std::string>{std::string(kEnded) + "deadline has elapsed"});
  EXPECT_TRUE(permits_free());

  // Seventeen connections that send nothing.
  run(
      [&]() -> tw::Task<void> {
        std::vector<Pair> pairs;
        std::vector<std::shared_ptr<std::atomic<bool>>> flags;
        for (int i = 0; i < 17; ++i) {
          auto p = co_await connect(false);
          pairs.push_back(std::move(p));
        }
        const auto began = tw::now_ms();
        for (auto& p : pairs) {
          auto done = co_await start(p);
          flags.push_back(done);
        }
        UNTIL([&] { return flags[16]->load(); });
        EXPECT_EQ(tw::now_ms(), began);
        EXPECT_EQ(lines.take(), std::vector<std::string>{std::string(kEnded) + "too many shared session handshakes"});
        for (int i = 0; i < 16; ++i) {
          const bool over = co_await ended(flags[i]);
          EXPECT_TRUE(over);
        }
        EXPECT_GE(tw::now_ms() - began, 10'000);
      },
      10ms);
  const auto logged = lines.take();
  EXPECT_EQ(logged, std::vector<std::string>(16, std::string(kEnded) + "no first frame in time"));
  EXPECT_EQ(stage(), ShareStage::Inviting);
  EXPECT_EQ(invitation()->tries, 0u);
  EXPECT_TRUE(permits_free());
}

// ---- The resume answer ----

class ShareResume_ : public ShareAdmission_ {
 protected:
  // The host's open session whose link was lost just now, with two kept
  // entries.
  void lost() {
    Session s = connected(ShareSide::Host, ShareStage::Open);
    s.lost_at = tw::SteadyClock::now();
    s.state.link = ts::ShareLink{false, std::nullopt, std::nullopt, tw::now_ms()};
    for (const char* id : {"e-1", "e-2"}) {
      ts::SharedEntry e;
      e.id = id;
      e.at = tw::now_ms();
      e.kind = ts::KindAgent{ts::ShareAgent{"claude", "Build"}, ts::Where::Here, std::string("text of ") + id};
      tarnwell::share::watch::remember(s.remembered, std::move(e));
    }
    host.put(std::move(s));
  }
  wire::Resume request(std::int64_t at, std::uint8_t direction = sas::kResumeRequest) {
    return wire::Resume{session_id, at, guest.key.sign(sas::resume_digest(session_id, at, direction))};
  }
  // One resume with `req`, the guest reading everything until the admission
  // ended; the frames it read and the log lines.
  // With `link_up` the session first gets a live link (its lost time kept).
  std::pair<std::vector<Wire>, std::vector<std::string>> resume(wire::Resume req, bool link_up = false) {
    std::vector<Wire> frames;
    lines.take();
    run(
        [&]() -> tw::Task<void> {
          Pair live;
          if (link_up) {
            live = co_await connect();
            host.attach(live.ours, live.our_streams);
            host.on([](Session& s) { s.lost_at = tw::SteadyClock::now(); });
          }
          auto p = co_await connect(false);
          auto done = co_await start(p);
          SEND(p, req);
          UNTIL([&] { return done->load(); });
          // What the host queued arrives; the stream stays open for the link.
          for (;;) {
            bool more = false;
            std::optional<Wire> got;
            auto reading = [](Pair& p, std::optional<Wire>& out) -> tw::Task<void> {
              auto got = co_await next(p);
              out = std::move(got);
            };
            auto op = reading(p, got);
            const bool read = co_await tw::within(50ms, std::move(op));
            more = read && got.has_value();
            if (!more) break;
            frames.push_back(std::move(*got));
          }
          p.theirs->close(0, "bye");
        },
        1ms);
    return {frames, lines.take()};
  }
};

TEST_F(ShareResume_, RefusedRequestsLeaveTheSessionWaiting) {
  const std::int64_t now = tw::now_ms();
  struct Case {
    std::string name;
    std::function<wire::Resume()> req;
    std::string words;
    std::function<void()> setup;
    bool link_up = false;
  };
  const Case cases[] = {
      {"no session", [&] { return request(now); }, "no shared session can resume",
       [&] { host.m->with_session([](std::optional<Session>& s) { s.reset(); }); }},
      {"another session", [&] {
         auto r = request(now);
         r.session_id = "another";
         return r;
       }, "no shared session can resume", {}},
      {"link still up", [&] { return request(now); }, "no shared session can resume", {}, true},
      {"another computer", [&] { return request(now); }, "wrong shared peer",
       [&] { host.on([](Session& s) { s.state.peer->key = std::string(64, 'a'); }); }},
      {"31 s ahead", [&] { return request(now + 31'000); }, "stale shared resume", {}},
      {"31 s behind", [&] { return request(now - 31'000); }, "stale shared resume", {}},
      {"the same time again", [&] { return request(now); }, "stale shared resume",
       [&] { host.on([&](Session& s) { s.last_resume = now; }); }},
      {"guest key missing", [&] { return request(now); }, "guest key missing",
       [&] { host.on([](Session& s) { s.peer_key.reset(); }); }},
      {"signature with the answer's marker", [&] { return request(now, sas::kResumeAnswer); },
       "shared guest could not prove its identity", {}},
      {"signature by another key", [&] {
         auto r = request(now);
         r.sig = host.key.sign(sas::resume_digest(session_id, now, sas::kResumeRequest));
         return r;
       }, "shared guest could not prove its identity", {}},
      {"host key missing", [&] { return request(now); }, "host key missing",
       [&] { host.on([](Session& s) { s.key.reset(); }); }},
  };
  for (const auto& c : cases) {
    lost();
    if (c.setup) c.setup();
    host.published();
    const auto [frames, logged] = resume(c.req(), c.link_up);
    EXPECT_TRUE(frames.empty()) << c.name;
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0], std::string(kEnded) + c.words) << c.name;
    if (!c.link_up) {
      EXPECT_TRUE(host.published().empty()) << c.name;
    }
    host.m->with_session([&](std::optional<Session>& s) {
      if (!s) return;
      EXPECT_EQ(s->state.stage, ShareStage::Open) << c.name;
      if (!c.link_up) {
        EXPECT_FALSE(s->link) << c.name;
      }
    });
    EXPECT_TRUE(permits_free()) << c.name;
  }
}

// An accepted resume: `resumed` signed by the host's session key, the
// host's log lines ending in `link_back`, the rules, then the kept entries
// in order; the session open on the new link.
TEST_F(ShareResume_, AcceptedResumeCatchesTheGuestUp) {
  lost();
  host.on([&](Session& s) { host.m->audit(s, ts::LogEvent::Joined, ""); });
  host.published();
  const std::int64_t at = tw::now_ms() + 30'000;  // at the edge of the window
  const auto [frames, logged] = resume(request(at));
  EXPECT_TRUE(logged.empty());
  ASSERT_GE(frames.size(), 5u);
  const auto* resumed = frames[0].get_if<wire::Resumed>();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->at, at);
  const auto digest = sas::resume_digest(session_id, at, sas::kResumeAnswer);
  EXPECT_TRUE(keys::verify(host.key.public_key(),
                           std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                           resumed->sig));
  std::vector<std::string> kinds;
  for (const auto& f : frames) kinds.emplace_back(f.kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"resumed", "log", "log", "rules", "entry", "entry"}));
  EXPECT_EQ(frames[1].get_if<wire::Log>()->entry.event, ts::LogEvent::Joined);
  EXPECT_EQ(frames[2].get_if<wire::Log>()->entry.event, ts::LogEvent::LinkBack);
  host.on([&, &frames = frames](Session& s) {
    EXPECT_EQ(frames[3].get_if<wire::RulesChange>()->rules, s.state.rules);
    EXPECT_EQ(s.last_resume, at);
    EXPECT_EQ(s.state.stage, ShareStage::Open);
  });
  EXPECT_EQ(frames[4].get_if<wire::Entry>()->entry.id, "e-1");
  EXPECT_EQ(frames[5].get_if<wire::Entry>()->entry.id, "e-2");
  const auto published = host.published();
  ASSERT_GE(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("connected":true)"), std::string::npos);
  EXPECT_TRUE(permits_free());
}

// Two requests racing: the later `at` wins; the earlier one writes its
// `resumed` and then ends superseded without attaching.
TEST_F(ShareResume_, TheLaterOfTwoRacingRequestsWins) {
  lost();
  const std::int64_t now = tw::now_ms();
  lines.take();
  run(
      [&]() -> tw::Task<void> {
        fabric.set_pipe_capacity(16);  // the first answer waits for its reader
        auto first = co_await connect(false);
        fabric.set_pipe_capacity(64 * 1024);
        auto second = co_await connect(false);
        auto first_done = co_await start(first);
        SEND(first, request(now));
        UNTIL([&] { return host.on([](Session& s) { return s.last_resume; }) == now; });
        auto second_done = co_await start(second);
        SEND(second, request(now + 1));
        UNTIL([&] { return second_done->load(); });
        auto answer = co_await next(second);
        CO_ASSERT(answer && answer->get_if<wire::Resumed>());
        EXPECT_EQ(answer->get_if<wire::Resumed>()->at, now + 1);
        EXPECT_FALSE(first_done->load());
        auto early = co_await next(first);
        CO_ASSERT(early && early->get_if<wire::Resumed>());
        EXPECT_EQ(early->get_if<wire::Resumed>()->at, now);
        UNTIL([&] { return first_done->load(); });
        host.on([&](Session& s) {
          ASSERT_TRUE(s.link);
          EXPECT_EQ(s.link->connection(), second.ours);
          EXPECT_EQ(s.last_resume, now + 1);
        });
        first.theirs->close(0, "bye");
        second.theirs->close(0, "bye");
      },
      0ns);
  EXPECT_EQ(lines.take(), std::vector<std::string>{std::string(kEnded) + "shared resume was superseded"});
  EXPECT_TRUE(permits_free());
}

// ---- The label ----

// The phone link's endpoint takes share connections only while sharing is on.
TEST(ShareLabel, OnlyWithSharing) {
  ::setenv("TW_RELAY_URL", "pr", 1);
  for (const bool sharing : {true, false}) {
    SCOPED_TRACE(sharing);
    tw_agent_test::Harness h;
    tw_p2p::Fabric fabric;
    auto store = tarnwell::store::Store::open(":memory:");
    auto p2p = tarnwell::p2p::P2p::bind(h.rt.executor(), store, "Mac",
                                        [&](tw_p2p::EndpointConfig c) { return fabric.bind(std::move(c)); });
    auto app = std::make_shared<tarnwell::App>();
    app->store = store;
    tarnwell::hub::Hub hub;
    if (sharing) app->share = manager::Manager::create(h.rt.executor(), p2p->endpoint(), "Mac", store, hub);
    p2p->start(app);
    auto guest = fabric.bind({});
    std::string outcome;
    h.run<bool>(
        [&]() -> tw::Task<bool> {
          try {
            auto conn = co_await guest->connect(p2p->endpoint()->addr(), std::string(link::kLabel));
            outcome = conn->label();
          } catch (const std::exception& e) {
            outcome = e.what();
          }
          co_await p2p->shutdown();
          co_return true;
        },
        10ms);
    EXPECT_EQ(outcome, sharing ? "tarnwell-share/1" : "connection refused: no protocol tarnwell-share/1");
  }
  ::unsetenv("TW_RELAY_URL");
}

}  // namespace

}  // namespace TW_UNIT_ID
