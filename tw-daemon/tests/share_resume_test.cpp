// The guest's resume of a lost link on fabric connections and virtual time:
// what one tick starts (the signed request, `at` never going back), every
// answer that fails an attempt and the next tick trying again, the 7 s
// bound, the edges of the window (an attempt at 119 s, the end at 120 s or
// at `ends_at` with an attempt still running), a resume record that fails,
// and a whole resume against the host's manager: both links back, the
// catch-up arrives once, the guest keeps its unchanged rules.
#include <gtest/gtest.h>

#include "tw-daemon/src/share/admission.hpp"
#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/tests/share_session_rig.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace link = tarnwell::share::link;
namespace slog = tarnwell::share::log;
namespace sas = tarnwell::share::sas;
namespace keys = tarnwell::share::keys;
namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
using manager::Session;
using ts::ShareEnd;
using ts::ShareSide;
using ts::ShareStage;
using ts::Wire;

// The host's end of one resume connection, scripted by the test.
struct Dialled {
  std::shared_ptr<tw_p2p::Connection> conn;
  tw_p2p::BiStream streams;
  wire::Resume request;
};

bool verifies(const sas::Bytes32& key, const std::string& id, std::int64_t at, std::uint8_t marker,
              const std::string& sig) {
  const auto d = sas::resume_digest(id, at, marker);
  return keys::verify(key, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), sig);
}

class ShareLinkResume_ : public ::testing::Test, public tarnwell::share::testing::SessionRig {
 protected:
  void SetUp() override { bind_both(); }
  void TearDown() override { unbind_both(); }

  // An open session of `side` whose link was lost just now; the guest's
  // knows the host's address.
  void lost(ShareSide side) {
    Session s = connected(side, ShareStage::Open);
    s.lost_at = tw::SteadyClock::now();
    s.state.link = ts::ShareLink{false, std::nullopt, std::nullopt, tw::now_ms()};
    if (side == ShareSide::Guest) s.host_addr = ours->addr();
    (side == ShareSide::Host ? host : guest).put(std::move(s));
  }
  template <class T>
  T on_guest(std::function<T(Session&)> f) {
    return guest.on([&](Session& s) { return f(s); });
  }
  bool pending() { return on_guest<bool>([](Session& s) { return s.resume_pending; }); }
  bool linked() { return on_guest<bool>([](Session& s) { return s.link.has_value(); }); }
  std::int64_t last_resume() { return on_guest<std::int64_t>([](Session& s) { return s.last_resume; }); }

  // Takes the guest's next connection on the host's endpoint and reads its
  // first frame, which must be `resume`.
  tw::Task<Dialled> take() {
    Dialled d;
    auto incoming = co_await ours->accept();
    d.conn = co_await incoming->handshake();
    d.streams = co_await d.conn->accept_bi();
    const Wire first = co_await link::read_hello(*d.streams.recv);
    const auto* r = first.get_if<wire::Resume>();
    if (!r) throw tw::Error("not a resume");
    d.request = *r;
    co_return d;
  }
  static tw::Task<void> answer(Dialled& d, Wire message) { co_await link::write_wire(*d.streams.send, message); }
  wire::Resumed proof(std::int64_t at, std::uint8_t marker = sas::kResumeAnswer) {
    return wire::Resumed{at, host.key.sign(sas::resume_digest(session_id, at, marker))};
  }
};

// A tick starts one attempt: `at` is now, or one more than the last when
// the wall clock went back; the request is signed by the guest's session key
// with marker 1; a second tick while it runs starts nothing.
TEST_F(ShareLinkResume_, ATickStartsOneSignedAttempt) {
  struct Case {
    std::string name;
    std::int64_t last_ahead_ms;  // the last resume time, ahead of the wall clock by this much
    bool clock_back;
  };
  const Case cases[] = {{"first attempt", -1, false}, {"wall clock moved back", 5'000, true}};
  for (const auto& c : cases) {
    lost(ShareSide::Guest);
    const std::int64_t now = tw::now_ms();
    const std::int64_t last = c.clock_back ? now + c.last_ahead_ms : 0;
    guest.on([&](Session& s) { s.last_resume = last; });
    const std::int64_t want = c.clock_back ? last + 1 : now;
    run(
        [&]() -> tw::Task<void> {
          guest.m->maybe_resume();
          EXPECT_TRUE(pending()) << c.name;
          EXPECT_EQ(last_resume(), want) << c.name;
          auto d = co_await take();
          guest.m->maybe_resume();  // still pending: nothing more is dialled
          EXPECT_EQ(d.request.session_id, session_id) << c.name;
          EXPECT_EQ(d.request.at, want) << c.name;
          EXPECT_TRUE(verifies(guest.key.public_key(), session_id, want, sas::kResumeRequest, d.request.sig))
              << c.name;
          d.conn->close(0, "bye");
          UNTIL([&] { return !pending(); });
          EXPECT_EQ(last_resume(), want) << c.name;
        },
        0ns);
  }
}

// Every answer that fails an attempt: nothing logged, the session still
// open without a link, the pending flag cleared, and the next tick tries
// again with a later `at`. A silent host is given up after 7 s although
// the frame read alone would wait 10 s.
TEST_F(ShareLinkResume_, FailedAttemptsAreRetriedOnTheNextTick) {
  struct Case {
    std::string name;
    std::function<std::optional<Wire>(std::int64_t at)> reply;  // none: the host stays silent
    bool hang_up = false;
  };
  const Case cases[] = {
      {"signed with the request's marker", [&](std::int64_t at) { return Wire(proof(at, sas::kResumeRequest)); }},
      {"another at", [&](std::int64_t at) { return Wire(proof(at + 1)); }},
      {"signed by another key",
       [&](std::int64_t at) {
         return Wire(wire::Resumed{at, guest.key.sign(sas::resume_digest(session_id, at, sas::kResumeAnswer))});
       }},
      {"another message", [&](std::int64_t) { return Wire(wire::Rejected{ts::WireReject::Busy}); }},
      {"hung up", [&](std::int64_t) { return std::nullopt; }, true},
      {"silent", [&](std::int64_t) { return std::nullopt; }},
  };
  for (const auto& c : cases) {
    lost(ShareSide::Guest);
    lines.take();
    guest.published();
    run(
        [&]() -> tw::Task<void> {
          guest.m->maybe_resume();
          const auto started = tw::SteadyClock::now();
          auto d = co_await take();
          if (auto r = c.reply(d.request.at)) co_await answer(d, *r);
          if (c.hang_up) d.conn->close(0, "bye");
          if (!c.reply(0) && !c.hang_up) {
            co_await tw::sleep(6900ms);
            EXPECT_TRUE(pending()) << c.name;
          }
          while (pending()) co_await tw::sleep(10ms);
          if (!c.reply(0) && !c.hang_up) {
            EXPECT_LT(tw::SteadyClock::now() - started, 7100ms) << c.name;
          }
          EXPECT_FALSE(linked()) << c.name;
          EXPECT_EQ(on_guest<ShareStage>([](Session& s) { return s.state.stage; }), ShareStage::Open) << c.name;
          const std::int64_t first_at = d.request.at;
          co_await tw::sleep(1ms);
          guest.m->maybe_resume();
          EXPECT_TRUE(pending()) << c.name;
          auto again = co_await take();
          EXPECT_GT(again.request.at, first_at) << c.name;
          again.conn->close(0, "bye");
          d.conn->close(0, "bye");
          while (pending()) co_await tw::sleep(10ms);
        },
        10ms);
    EXPECT_TRUE(lines.take().empty()) << c.name;
    EXPECT_TRUE(guest.published().empty()) << c.name;
  }
}

// The window: at 119 s after the loss an attempt still starts; the session
// then ends on the clock (120 s: `link_lost`; or `ends_at`: `expired`), by
// nobody, while the attempt runs, and the attempt's valid answer is dropped
// with the pending flag left set.
TEST_F(ShareLinkResume_, AnAttemptOutlivedByItsSessionIsDropped) {
  struct Case {
    std::string name;
    std::function<void()> end;
    ShareEnd reason;
  };
  const Case cases[] = {
      {"120 s since the loss", [&] { h.clock.advance(1s); }, ShareEnd::LinkLost},
      {"ends_at passed",
       [&] { guest.on([](Session& s) { s.state.ends_at = tw::now_ms(); }); }, ShareEnd::Expired},
  };
  for (const auto& c : cases) {
    lost(ShareSide::Guest);
    guest.on([](Session& s) { s.lost_at = tw::SteadyClock::now() - 119s; });
    run(
        [&]() -> tw::Task<void> {
          guest.m->expire();
          guest.m->maybe_resume();
          EXPECT_TRUE(pending()) << c.name;
          auto d = co_await take();
          c.end();
          guest.m->expire();
          EXPECT_EQ(on_guest<std::optional<ShareEnd>>([](Session& s) { return s.state.ended; }), c.reason) << c.name;
          EXPECT_FALSE(on_guest<bool>([](Session& s) { return s.state.ended_by.has_value(); })) << c.name;
          co_await answer(d, proof(d.request.at));
          co_await tw::sleep(7500ms);  // past the attempt's own limit
          EXPECT_TRUE(pending()) << c.name;
          EXPECT_FALSE(linked()) << c.name;
          guest.m->maybe_resume();
          d.conn->close(0, "bye");
        },
        10ms);
  }
}

// A resume record that fails after the attach ends the session as refused,
// by nobody, with the warning.
TEST_F(ShareLinkResume_, AFailedResumeRecordEndsTheSession) {
  lost(ShareSide::Guest);
  lines.take();
  guest.published();
  run(
      [&]() -> tw::Task<void> {
        guest.m->maybe_resume();
        auto d = co_await take();
        guest.on([](Session& s) { s.key.reset(); });  // the record cannot be signed
        co_await answer(d, proof(d.request.at));
        UNTIL([&] { return on_guest<bool>([](Session& s) { return s.state.stage == ShareStage::Ended; }); });
        d.conn->close(0, "bye");
      },
      0ns);
  guest.on([](Session& s) {
    EXPECT_EQ(s.state.ended, ShareEnd::Refused);
    EXPECT_FALSE(s.state.ended_by);
    EXPECT_FALSE(s.resume_pending);
  });
  EXPECT_EQ(lines.take(), std::vector<std::string>{
                              "warn: could not resume shared session audit: shared session signing key missing"});
  const auto published = guest.published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("ended":"refused")"), std::string::npos);
}

// A whole resume between the two managers: both sides attach the new link
// and publish it, both write `link_back` and each gets the other's, the
// host's kept entries reach the watch chat once, and the guest keeps its
// rules (same version) without ending the session.
TEST_F(ShareLinkResume_, BothSidesComeBack) {
  lost(ShareSide::Host);
  lost(ShareSide::Guest);
  ts::SharedEntry e;
  e.id = "e-1";
  e.at = tw::now_ms();
  e.kind = ts::KindAgent{ts::ShareAgent{"claude", "Build"}, ts::Where::Here, "kept while the link was down"};
  host.on([&](Session& s) { tarnwell::share::watch::remember(s.remembered, e); });
  const auto rules = host.on([](Session& s) { return s.state.rules; });
  guest.on([&](Session& s) { s.state.rules = rules; });
  host.published();
  guest.published();
  lines.take();
  run(
      [&]() -> tw::Task<void> {
        guest.m->maybe_resume();
        auto incoming = co_await ours->accept();
        auto conn = co_await incoming->handshake();
        manager::Handler handler(host.m);
        co_await handler.accept(conn);
        UNTIL([&] {
          return linked() && !pending() && host.on([](Session& s) { return s.link.has_value(); }) &&
                 slog::written_by(guest.store, session_id, ShareSide::Host, 0).size() == 1 &&
                 slog::written_by(host.store, session_id, ShareSide::Guest, 0).size() == 1;
        });
        co_await yield(200);
      },
      0ns);
  for (auto* c : {&host, &guest}) {
    c->on([&](Session& s) {
      EXPECT_EQ(s.state.stage, ShareStage::Open);
      EXPECT_TRUE(s.state.link.connected);
      EXPECT_FALSE(s.lost_at);
      EXPECT_EQ(s.state.rules, rules);
    });
    for (const auto side : {ShareSide::Host, ShareSide::Guest}) {
      const auto written = slog::written_by(c->store, session_id, side, 0);
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].event, ts::LogEvent::LinkBack);
    }
    const auto published = c->published();
    ASSERT_GE(published.size(), 1u);
    EXPECT_NE(published[0].find(R"("connected":true)"), std::string::npos);
  }
  const auto chat = guest.store.items_after(std::string(manager::kWatchPrefix) + session_id, 0, 100);
  ASSERT_EQ(chat.items.size(), 1u);
  EXPECT_TRUE(lines.take().empty());
}

}  // namespace

}  // namespace TW_UNIT_ID
