// Joining a shared session as the guest, against a host scripted on the
// fabric (virtual clock): every refusal of the host's answer, the book's
// say before `reveal`, the time limits of the dial, the stream, the answer
// and the `reveal` (a host that grants no stream or stops reading), a
// dismissal while the join waits, and the joined session with the digits
// the host computes too. A failed join leaves no session and publishes
// nothing.
#include <gtest/gtest.h>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/src/share/handshake.hpp"
#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-daemon/tests/share_join_rig.hpp"
#include "tw-daemon/tests/share_session_rig.hpp"
#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace handshake = tarnwell::share::handshake;
namespace link = tarnwell::share::link;
namespace keys = tarnwell::share::keys;
namespace peers = tarnwell::share::peers;
namespace sas = tarnwell::share::sas;
namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
using ts::ShareSide;
using ts::ShareStage;
using ts::Wire;

constexpr std::string_view kCode = "K7Q2M9XB";

using Outcome = tarnwell::share::testing::JoinOutcome;

// The host's half as a script: its session key and nonce, and the stream
// the guest opened.
struct Host {
  keys::SessionKey key = keys::SessionKey::generate();
  sas::Bytes32 nonce{};
  std::shared_ptr<tw_p2p::Connection> conn;
  tw_p2p::BiStream streams;
  wire::Join join;
  Host() { tw::random_bytes(nonce.data(), nonce.size()); }
};

class ShareJoin_ : public ::testing::Test, public tarnwell::share::testing::SessionRig {
 protected:
  void SetUp() override { bind_both(); }
  void TearDown() override { unbind_both(); }

  // An invitation to the host endpoint (`ours`).
  std::string invite(std::string_view code = kCode) const {
    tw_p2p::share::ShareOffer offer;
    offer.code = std::string(code);
    offer.name = "Host";
    offer.addr = ours->addr();
    return offer.to_uri();
  }
  std::shared_ptr<Outcome> start_join(std::string text) {
    return tarnwell::share::testing::start_join(h.rt.executor(), guest.m, std::move(text));
  }
  static tw::Task<void> wait(const std::shared_ptr<Outcome>& out) {
    for (int i = 0; i < 100'000; ++i) {
      if (out->done) co_return;
      co_await tw::sleep(10ms);
    }
  }
  // Accepts the guest's connection and reads its `join`.
  tw::Task<void> take_join(Host& host) {
    auto incoming = co_await ours->accept();
    auto conn = co_await incoming->handshake();
    host.conn = conn;
    auto streams = co_await conn->accept_bi();
    host.streams = std::move(streams);
    const Wire first = co_await link::read_hello(*host.streams.recv);
    const auto* join = first.get_if<wire::Join>();
    if (!join) throw tw::Error("not a join");
    host.join = *join;
  }
  wire::Challenge challenge(const Host& host, std::string session_id, bool remembered = false) const {
    return wire::Challenge{std::move(session_id),
                           sas::hex(host.nonce),
                           "Host \u202e",
                           host.key.public_hex(),
                           keys::certify(ours->secret(), host.key.public_key()),
                           remembered};
  }
  // The guest's next frame, or none once it finished or dropped the stream.
  static tw::Task<std::optional<Wire>> next_frame(Host& host) {
    std::optional<Wire> got;
    try {
      got = co_await link::read_wire(*host.streams.recv, link::kClosedLimit);
    } catch (const std::exception&) {
      got.reset();
    }
    co_return got;
  }
  static tw::Task<void> write(Host& host, Wire message) { co_await link::write_wire(*host.streams.send, message); }
  bool no_session() {
    return guest.m->with_session([](std::optional<manager::Session>& s) { return !s.has_value(); });
  }
  std::string host_text() const { return tw_p2p::key_text(ours->id()); }
};

// The host's answer, changed one way each: the join fails with the words and
// leaves nothing behind.
TEST_F(ShareJoin_, RefusedAnswers) {
  struct Case {
    std::string name;
    std::function<Wire(const Host&)> answer;
    std::string words;
  };
  const std::string id = tw::uuid_v7();
  const Case cases[] = {
      {"busy", [](const Host&) { return Wire(wire::Rejected{ts::WireReject::Busy}); },
       "shared invitation refused: Busy"},
      {"bad code", [](const Host&) { return Wire(wire::Rejected{ts::WireReject::BadCode}); },
       "shared invitation refused: BadCode"},
      {"another kind", [](const Host& h) { return Wire(wire::Reveal{sas::hex(h.nonce), true}); },
       "unexpected shared invitation answer"},
      {"empty id", [&](const Host& h) { return Wire(challenge(h, "")); }, "invalid shared session id"},
      {"id with a space", [&](const Host& h) { return Wire(challenge(h, "a b")); }, "invalid shared session id"},
      {"id of 65", [&](const Host& h) { return Wire(challenge(h, std::string(65, 'a'))); },
       "invalid shared session id"},
      {"key not hex",
       [&](const Host& h) {
         auto c = challenge(h, id);
         c.session_key = std::string(64, 'z');
         return Wire(c);
       },
       "invalid host session key"},
      {"key of 31 bytes",
       [&](const Host& h) {
         auto c = challenge(h, id);
         c.session_key.resize(62);
         return Wire(c);
       },
       "invalid host session key"},
      {"certificate by another endpoint key",
       [&](const Host& h) {
         auto c = challenge(h, id);
         c.session_sig = keys::certify(tw_p2p::SecretKey::generate(), h.key.public_key());
         return Wire(c);
       },
       "invalid host session certificate"},
      {"certificate of another key",
       [&](const Host& h) {
         auto c = challenge(h, id);
         c.session_sig = keys::certify(ours->secret(), keys::SessionKey::generate().public_key());
         return Wire(c);
       },
       "invalid host session certificate"},
      {"nonce too short",
       [&](const Host& h) {
         auto c = challenge(h, id);
         c.nonce = "00";
         return Wire(c);
       },
       "invalid host nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&]() -> tw::Task<void> {
          auto out = start_join(invite());
          Host host;
          co_await take_join(host);
          CO_ASSERT(host.join.protocol == 1);
          CO_ASSERT(host.join.code == kCode);
          CO_ASSERT(host.join.name == "Guest");
          co_await write(host, c.answer(host));
          co_await wait(out);
          EXPECT_EQ(out->error, c.words);
          // The guest sends nothing more and drops the connection.
          auto next = co_await next_frame(host);
          EXPECT_FALSE(next.has_value());
        },
        100ms);
    EXPECT_TRUE(no_session());
    EXPECT_TRUE(guest.published().empty());
  }
}

// Failures before and around the host's answer: the invitation, the one
// session, this computer's own invitation, time limits and a closed stream.
TEST_F(ShareJoin_, FailuresBeforeTheAnswer) {
  // A malformed invitation: the parser's words.
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join("tarnwell://pair/ABC");
        co_await wait(out);
        EXPECT_EQ(out->error, "not a tarnwell share invite");
      },
      100ms);
  // This computer's own invitation.
  run(
      [&]() -> tw::Task<void> {
        tw_p2p::share::ShareOffer offer;
        offer.code = std::string(kCode);
        offer.name = "Me";
        offer.addr = theirs->addr();
        auto out = start_join(offer.to_uri());
        co_await wait(out);
        EXPECT_EQ(out->error, "cannot share a session with this computer");
      },
      100ms);
  EXPECT_TRUE(no_session());
  // The host reads the join and says nothing, or closes its stream.
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join(invite());
        Host host;
        co_await take_join(host);
        co_await wait(out);
        EXPECT_EQ(out->error, "no first frame in time");
      },
      100ms);
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join(invite());
        Host host;
        co_await take_join(host);
        host.streams.send->finish();
        co_await wait(out);
        EXPECT_EQ(out->error, "closed before the first frame");
      },
      100ms);
  EXPECT_TRUE(no_session());
  EXPECT_TRUE(guest.published().empty());
  // One session at a time: any session in any stage holds the slot.
  guest.put(manager::Session::make(h.rt.executor(), "old", ShareSide::Guest, ShareStage::Ended, "Guest", true));
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join(invite());
        co_await wait(out);
        EXPECT_EQ(out->error, "dismiss the previous shared session first");
      },
      100ms);
  EXPECT_EQ(guest.on([](manager::Session& s) { return s.state.session_id; }), "old");
}

// Nobody takes the connection: the dial gives up after 10 s.
TEST_F(ShareJoin_, DialTimeout) {
  run(
      [&]() -> tw::Task<void> {
        const auto t0 = tw::SteadyClock::now();
        auto out = start_join(invite());
        co_await wait(out);
        EXPECT_EQ(out->error, "the other computer did not answer: deadline has elapsed");
        EXPECT_GE(tw::SteadyClock::now() - t0, 10s);
        EXPECT_LT(tw::SteadyClock::now() - t0, 11s);
      },
      100ms);
  EXPECT_TRUE(no_session());
  EXPECT_TRUE(guest.published().empty());
}

// A host that takes the connection and then stalls: it grants no stream,
// never reads the `join`, or never reads the `reveal`. Each wait gives up
// after its 10 s, the join fails with the words of that step and leaves
// nothing behind.
TEST_F(ShareJoin_, AStalledHostIsBounded) {
  enum class Stall { NoStream, JoinNeverRead, RevealNeverRead };
  struct StallCase {
    const char* name;
    Stall stall;
    const char* error;
  };
  const StallCase cases[] = {
      {"no stream granted", Stall::NoStream, "the other computer did not answer: deadline has elapsed"},
      {"join never read", Stall::JoinNeverRead, "no first frame in time"},
      {"reveal never read", Stall::RevealNeverRead, "the other computer did not answer: deadline has elapsed"},
  };
  // Pipes smaller than any frame: a writer waits for its reader.
  fabric.set_pipe_capacity(16);
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    fabric.withhold_streams(c.stall == Stall::NoStream);
    run(
        [&]() -> tw::Task<void> {
          auto out = start_join(invite());
          Host host;
          if (c.stall == Stall::RevealNeverRead) {
            co_await take_join(host);
            co_await write(host, challenge(host, tw::uuid_v7()));
          } else {
            auto incoming = co_await ours->accept();
            host.conn = co_await incoming->handshake();
            if (c.stall == Stall::JoinNeverRead) host.streams = co_await host.conn->accept_bi();
          }
          const auto stalled = tw::SteadyClock::now();
          co_await wait(out);
          EXPECT_EQ(out->error, c.error);
          EXPECT_GE(tw::SteadyClock::now() - stalled, 10s - 100ms);
          EXPECT_LT(tw::SteadyClock::now() - stalled, 11s);
        },
        100ms);
    EXPECT_TRUE(no_session());
  }
  EXPECT_TRUE(guest.published().empty());
}

// The book decides before `reveal`: a blocked host gets none; a remembered
// one is remembered only while its name signals no key change.
TEST_F(ShareJoin_, TheBookBeforeReveal) {
  const std::int64_t now = tw::now_ms();
  peers::block(guest.store, host_text(), now);
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join(invite());
        Host host;
        co_await take_join(host);
        co_await write(host, challenge(host, tw::uuid_v7()));
        co_await wait(out);
        EXPECT_EQ(out->error, "this computer is blocked");
        auto next = co_await next_frame(host);
        EXPECT_FALSE(next.has_value());
      },
      100ms);
  EXPECT_TRUE(no_session());
  EXPECT_TRUE(guest.published().empty());

  // Another computer, nicknamed "Host" and met in a session, makes the
  // name "Host" of a sessionless key a key change.
  peers::unblock(guest.store, host_text());
  peers::met(guest.store, host_text(), "Host", now);
  peers::set_remembered(guest.store, host_text(), true);
  const std::string other(64, 'a');
  peers::met(guest.store, other, "Host", now);
  peers::rename(guest.store, other, "Host");
  peers::opened(guest.store, other, now);
  struct Case {
    std::string name;
    std::string host_name;
    bool host_remembers;
    bool revealed;
    bool remembered;
  };
  const Case cases[] = {
      {"key change", "Host", true, false, false},
      {"no key change", "Studio", true, true, true},
      {"the host does not remember", "Studio", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wire::Reveal> revealed;
    run(
        [&]() -> tw::Task<void> {
          auto out = start_join(invite());
          Host host;
          co_await take_join(host);
          auto hello = challenge(host, tw::uuid_v7(), c.host_remembers);
          hello.name = c.host_name;
          co_await write(host, hello);
          const Wire got = co_await link::read_hello(*host.streams.recv);
          if (const auto* r = got.get_if<wire::Reveal>()) revealed = *r;
          co_await wait(out);
          EXPECT_EQ(out->error, "");
          CO_ASSERT(!no_session());
          guest.on([&](manager::Session& s) {
            EXPECT_EQ(s.confirmed_here, c.remembered);
            EXPECT_EQ(s.confirmed_there, c.remembered);
          });
        },
        100ms);
    ASSERT_TRUE(revealed);
    EXPECT_EQ(revealed->remembered, c.revealed);
    guest.m->end();
    guest.m->dismiss();
    (void)guest.published();
  }
}

// A dismissal while the join waits for the host wins over the answer.
TEST_F(ShareJoin_, DismissedWhileWaiting) {
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join(invite());
        Host host;
        co_await take_join(host);
        CO_ASSERT(!no_session());
        guest.m->end();
        guest.m->dismiss();
        co_await write(host, challenge(host, tw::uuid_v7()));
        (void)co_await next_frame(host);  // the reveal, unless the connection went first
        co_await wait(out);
        EXPECT_EQ(out->error, "shared invitation was cancelled");
      },
      100ms);
  EXPECT_TRUE(no_session());
}

// The joined session: side guest, `verifying` under the host's id, the
// digits the host computes from its own view, the host in the book, its
// address kept for a resume; published once.
TEST_F(ShareJoin_, Joined) {
  const std::string id = tw::uuid_v7();
  std::string host_digits;
  std::shared_ptr<Outcome> out;
  run(
      [&]() -> tw::Task<void> {
        std::string text = invite();
        for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out = start_join("  " + text + "\n");
        Host host;
        co_await take_join(host);
        co_await write(host, challenge(host, id));
        const Wire got = co_await link::read_hello(*host.streams.recv);
        const auto* reveal = got.get_if<wire::Reveal>();
        CO_ASSERT(reveal);
        const auto guest_nonce = sas::unhex32(reveal->nonce);
        CO_ASSERT(guest_nonce);
        EXPECT_TRUE(sas::commit_matches(host.join.commit, *guest_nonce));
        const auto guest_key = sas::unhex32(host.join.session_key);
        CO_ASSERT(guest_key);
        EXPECT_TRUE(keys::certified(theirs->id(), *guest_key, host.join.session_sig));
        EXPECT_FALSE(reveal->remembered);
        sas::SasInputs in{id, ours->id(), theirs->id(), host.key.public_key(), *guest_key, host.nonce, *guest_nonce};
        host_digits = sas::grouped(sas::digits(in));
        co_await wait(out);
        CO_ASSERT(!no_session());
        guest.on([&](manager::Session& s) {
          EXPECT_EQ(s.state.stage, ShareStage::Verifying);
          EXPECT_TRUE(s.link);
          ASSERT_TRUE(s.host_addr);
          EXPECT_EQ(s.host_addr->id, ours->id());
          ASSERT_TRUE(s.verify_deadline);
          EXPECT_GT(*s.verify_deadline - tw::now_ms(), 119'000);
          EXPECT_LE(*s.verify_deadline - tw::now_ms(), 120'000);
        });
      },
      100ms);
  ASSERT_TRUE(out->state) << out->error;
  const ts::ShareState& st = *out->state;
  EXPECT_EQ(st.side, ShareSide::Guest);
  EXPECT_EQ(st.stage, ShareStage::Verifying);
  EXPECT_EQ(st.session_id, id);
  ASSERT_TRUE(st.sas);
  EXPECT_EQ(*st.sas, host_digits);
  EXPECT_EQ(st.sas->size(), 14u);
  ASSERT_TRUE(st.peer);
  EXPECT_EQ(st.peer->key, host_text());
  // The joined snapshot first (the host's script then went away, which
  // ends the session).
  const auto published = guest.published();
  ASSERT_GE(published.size(), 1u);
  EXPECT_NE(published[0].find(id), std::string::npos);
  EXPECT_NE(published[0].find(R"("stage":"verifying")"), std::string::npos) << published[0];
}

// The host's id is already stored here: the join fails and leaves nothing.
TEST_F(ShareJoin_, SessionIdAlreadyUsed) {
  const std::string id = tw::uuid_v7();
  guest.store.with([&](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("INSERT INTO share_session(id, state, updated_at) VALUES (?1, '{}', 0)");
    st.bind_all(id);
    st.run();
  });
  run(
      [&]() -> tw::Task<void> {
        auto out = start_join(invite());
        Host host;
        co_await take_join(host);
        co_await write(host, challenge(host, id));
        (void)co_await next_frame(host);  // the reveal, unless the connection went first
        co_await wait(out);
        EXPECT_EQ(out->error, "this shared session id was already used");
      },
      100ms);
  EXPECT_TRUE(no_session());
  EXPECT_TRUE(guest.published().empty());
}

namespace dispatched {

using namespace tarnwell;
using tarnwell::session::Caps;
using tarnwell::session::Outcome;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
namespace rpc = tw_protocol::rpc;

// share.join through the dispatcher: with sharing off it fails before the
// invitation is read; with it on, the invitation parser's words and the
// one-session rule reach the client as bad_request.
struct ShareJoinMethod : ::testing::Test {
  agents::testing::Rig r{60, true};
  tw_p2p::Fabric fabric;
  std::shared_ptr<tw_p2p::Endpoint> endpoint = fabric.bind({});
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<Caps> caps = std::make_shared<Caps>(false);

  ShareJoinMethod() {
    app->store = r.ctx->store;
    app->hub = r.ctx->hub;
    app->agents = r.manager;
  }
  static tw::Task<Outcome> call(std::shared_ptr<App> app, std::shared_ptr<Caps> caps, std::string params) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = "share.join";
    f.params.text = std::move(params);
    auto op = session::dispatch(std::move(app), std::make_shared<Subscriptions>(),
                                std::make_shared<const Peer>(Peer::local()), std::move(caps), std::move(f));
    co_return co_await std::move(op);
  }
  std::string answer(std::string params) {
    std::function<tw::Task<Outcome>()> f = [&]() { return call(app, caps, params); };
    const Outcome o = r.run(f, 5ms);
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
};

TEST_F(ShareJoinMethod, Refusals) {
  EXPECT_EQ(answer(R"({"invite":"not an invitation"})"), "bad_request shared sessions are unavailable");
  app->share = share::manager::Manager::create(r.h.rt.executor(), endpoint, "Studio", r.ctx->store, r.ctx->hub);
  EXPECT_EQ(answer(R"({"invite":"not an invitation"})"), "bad_request not a tarnwell share invite");
  auto* m = static_cast<share::manager::Manager*>(app->share.get());
  m->with_session([&](std::optional<share::manager::Session>& s) {
    s = share::manager::Session::make(r.h.rt.executor(), "old", ts::ShareSide::Host, ts::ShareStage::Ended, "Studio",
                                      true);
  });
  tw_p2p::share::ShareOffer offer;
  offer.code = "K7Q2M9XB";
  offer.name = "Host";
  offer.addr = fabric.bind({})->addr();
  EXPECT_EQ(answer(R"({"invite":")" + offer.to_uri() + R"("})"),
            "bad_request dismiss the previous shared session first");
}

}  // namespace dispatched

}  // namespace

}  // namespace TW_UNIT_ID
