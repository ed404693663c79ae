// Two share managers on the fabric, the host serving the share label
// through its handler: a man in the middle who hands the guest an
// invitation with its own key and joins the host with the code (the honest
// sides show different digits and refuse them), and computers that
// remember each other (the host offers the terms as soon as the link is
// attached, but only when both sides remember).
#include <gtest/gtest.h>

#include "tw-daemon/src/share/handshake.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/tests/share_join_rig.hpp"
#include "tw-daemon/tests/share_session_rig.hpp"
#include "tw-p2p/src/relay.hpp"
#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace handshake = tarnwell::share::handshake;
namespace link = tarnwell::share::link;
namespace peers = tarnwell::share::peers;
namespace ts = tw_protocol::share;
using ts::ShareSide;
using ts::ShareStage;

using Outcome = tarnwell::share::testing::JoinOutcome;

class SharePair : public ::testing::Test, public tarnwell::share::testing::SessionRig {
 protected:
  tw::TempDir folder{"tw-share-pair"};
  std::shared_ptr<tw_p2p::Router> router;

  void SetUp() override {
    bind_both();
    auto handler = host.m->link_handler();
    ASSERT_TRUE(handler);
    router = tw_p2p::Router::start(h.rt.executor(), ours, {{std::string(link::kLabel), handler}});
  }
  void TearDown() override {
    if (router) {
      run([&]() -> tw::Task<void> { co_await router->shutdown(); }, 100ms);
      router.reset();
    }
    unbind_both();
  }

  // The host's invitation for its agent.
  std::string invite() {
    tw_protocol::agent::AgentSummary a;
    a.id = "agent-1";
    a.provider = tw_protocol::agent::Provider::codex();
    a.title = "Build";
    a.cwd = folder.path().string();
    ts::ShareInvite params;
    params.agent_id = a.id;
    return host.m->invite(params, a, true).invite->uri;
  }
  std::shared_ptr<Outcome> start_join(std::string text) {
    return tarnwell::share::testing::start_join(h.rt.executor(), guest.m, std::move(text));
  }
  static tw::Task<void> wait(const std::function<bool()>& done) {
    for (int i = 0; i < 10'000; ++i) {
      if (done()) co_return;
      co_await tw::sleep(10ms);
    }
  }
  ts::ShareState state_of(tarnwell::share::testing::Computer& c) {
    return c.on([](manager::Session& s) { return s.state; });
  }
};

// The man in the middle relays nothing: it ends the guest's handshake as a
// host under its own key and the host's as a guest under its own key. The
// digits differ on the honest sides; refusing them ends both as
// `mismatch` and blocks the computer each side saw.
TEST_F(SharePair, ManInTheMiddleShowsOtherDigits) {
  auto mid = fabric.bind({{}, false, std::nullopt, {std::string(link::kLabel)}, {}});
  tarnwell::store::Store mid_store = tarnwell::store::Store::open(":memory:");
  const std::string real = invite();
  tw_p2p::share::ShareOffer forged = tw_p2p::share::ShareOffer::parse(real);
  forged.addr = mid->addr();
  const auto honest_offer = tw_p2p::share::ShareOffer::parse(real);

  std::optional<handshake::Handshake> toward_host, toward_guest;
  std::shared_ptr<Outcome> out;
  run(
      [&]() -> tw::Task<void> {
        out = start_join(forged.to_uri());
        // The guest reaches the man in the middle.
        auto incoming = co_await mid->accept();
        auto conn = co_await incoming->handshake();
        auto streams = co_await conn->accept_bi();
        const ts::Wire first = co_await link::read_hello(*streams.recv);
        const auto* join = first.get_if<ts::wire::Join>();
        CO_ASSERT(join);
        // It joins the host with the code the guest sent.
        tw_p2p::share::ShareOffer relayed = honest_offer;
        relayed.code = join->code;
        auto addr = tw_p2p::relay::dial_routes(*mid, relayed.addr);
        auto dial = handshake::guest(mid, std::move(addr), relayed, "Guest", mid_store);
        auto up = co_await std::move(dial);
        const std::string session_id = up.session_id;
        toward_host.emplace(std::move(up));
        // And answers the guest as the host of that session.
        CO_ASSERT(handshake::check_join(*join, conn->remote_id()));
        const ts::wire::Join taken = *join;
        handshake::Admitted admitted{session_id, "Host", false};
        auto answer = handshake::host(conn, std::move(streams), taken, std::move(admitted), mid->secret());
        auto down = co_await std::move(answer);
        toward_guest.emplace(std::move(down));
        co_await wait([&] { return out->done; });
        co_await wait([&] { return state_of(host).stage == ShareStage::Verifying; });
      },
      100ms);
  ASSERT_TRUE(out->state) << out->error;
  const ts::ShareState guest_state = *out->state;
  const ts::ShareState host_state = state_of(host);
  ASSERT_EQ(host_state.stage, ShareStage::Verifying);
  EXPECT_EQ(guest_state.session_id, host_state.session_id);
  ASSERT_TRUE(guest_state.sas && host_state.sas);
  EXPECT_NE(*guest_state.sas, *host_state.sas);
  // Each honest side saw the man in the middle's key, not the other's.
  EXPECT_EQ(guest_state.peer->key, tw_p2p::key_text(mid->id()));
  EXPECT_EQ(host_state.peer->key, tw_p2p::key_text(mid->id()));

  ts::ShareVerify refuse;
  refuse.matches = false;
  guest.m->verify(refuse);
  host.m->verify(refuse);
  for (auto* c : {&host, &guest}) {
    const ts::ShareState st = state_of(*c);
    EXPECT_EQ(st.stage, ShareStage::Ended);
    EXPECT_EQ(st.ended, ts::ShareEnd::Mismatch);
    EXPECT_EQ(st.ended_by, ts::Where::Here);
    const auto row = peers::get(c->store, tw_p2p::key_text(mid->id()));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->blocked);
  }
}

// Both sides remember the other: the host offers its terms as soon as the
// link is attached and the guest reviews them without confirming digits.
// When only one side remembers, both wait for the digits.
TEST_F(SharePair, RememberedComputersSkipTheDigits) {
  struct Case {
    std::string name;
    bool host_remembers;
    bool guest_remembers;
    ShareStage guest_reaches;
  };
  const Case cases[] = {
      {"both", true, true, ShareStage::Reviewing},
      {"only the host", true, false, ShareStage::Verifying},
      {"only the guest", false, true, ShareStage::Verifying},
      {"neither", false, false, ShareStage::Verifying},
  };
  const std::int64_t now = tw::now_ms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::met(host.store, tw_p2p::key_text(theirs->id()), "Guest", now);
    peers::set_remembered(host.store, tw_p2p::key_text(theirs->id()), c.host_remembers);
    peers::met(guest.store, tw_p2p::key_text(ours->id()), "Host", now);
    peers::set_remembered(guest.store, tw_p2p::key_text(ours->id()), c.guest_remembers);
    std::shared_ptr<Outcome> out;
    run(
        [&]() -> tw::Task<void> {
          out = start_join(invite());
          co_await wait([&] { return out->done; });
          co_await tw::sleep(2s);  // time for an offer to travel
        },
        100ms);
    ASSERT_TRUE(out->state) << out->error;
    EXPECT_EQ(state_of(guest).stage, c.guest_reaches);
    const bool both = c.host_remembers && c.guest_remembers;
    EXPECT_EQ(state_of(host).stage, both ? ShareStage::Reviewing : ShareStage::Verifying);
    host.on([&](manager::Session& s) {
      EXPECT_EQ(s.confirmed_here, both);
      EXPECT_EQ(s.confirmed_there, both);
    });
    guest.m->end();
    guest.m->dismiss();
    run([&]() -> tw::Task<void> { co_await wait([&] { return state_of(host).stage == ShareStage::Ended; }); }, 100ms);
    host.m->dismiss();
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
