// The share manager on a virtual clock with an in-memory store: expiry per
// stage and what the other computer then receives, the end of a session,
// the share log's line cap and line sets, the extension arithmetic, the
// watch-chat test, invitations through the manager, the relay of the
// shared agent's items with a `Link` started by hand on fabric
// connections, and the guest's watch chat.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/src/share/rules.hpp"
#include "tw-daemon/tests/share_fabric.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace link = tarnwell::share::link;
namespace slog = tarnwell::share::log;
namespace ts = tw_protocol::share;
namespace tl = tw_protocol::timeline;
namespace wire = tw_protocol::share::wire;
namespace ev = tw_protocol::rpc::event;
using manager::Manager;
using manager::Session;
using ts::LogEvent;
using ts::ShareEnd;
using ts::ShareSide;
using ts::ShareStage;
using ts::Where;
using ts::Wire;
using tarnwell::store::Store;

// Keeps the warnings written under the manager's log target so that tests can check that one was
// given or that none was. `enabled` answers true to everything, so the choice is made in `write`,
// which drops other targets and other levels, errors included.
struct Warnings : tw::log::Backend {
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level level, std::string_view target, std::string_view message, const tw::log::Fields&) override {
    if (target != manager::kTarget || level != tw::log::Level::warn) return;
    std::lock_guard l(mu);
    lines.emplace_back(message);
  }
};

// Sixty-four hex digits, the text form of a 32-byte key. Only the length and the digits matter; it
// serves as the peer's key in the store.
const std::string kPeerKey(64, 'b');

// Fixture around one manager with its own in-memory store, hub and log backend. Tests build a
// `Session` by hand, put it in the manager's slot with `put`, drive it through the manager's
// methods or the virtual clock, and then look at the slot, the store, the hub's events or the
// frames the other end of a `Pair` reads. The manager's own tasks do not run unless a test calls
// `start`, so time limits otherwise take effect only where a test calls `expire` or a method that
// looks at the clock itself.
class ShareManagerTest : public ::testing::Test, public tarnwell::share::testing::Fabric {
 protected:
  Store store = Store::open(":memory:");
  tarnwell::hub::Hub hub;
  // Initialised from `hub`, so it must stay declared after it. The subscription exists before
  // `SetUp` creates the manager, so events the manager publishes from then on can be read here.
  tarnwell::hub::Receiver events = hub.subscribe();
  std::shared_ptr<Manager> m;
  Warnings warnings;

  void SetUp() override {
    tw::log::set_backend(&warnings);
    bind();
    // The name carries outer spaces and a control character on purpose; `ComputerNameIsCleaned`
    // expects "Studio" from it. `bind` comes first because `ours` is handed to the manager here.
    m = Manager::create(h.rt.executor(), ours, " Studio\x01 ", store, hub);
  }
  void TearDown() override {
    // The manager goes before the fabric it was created on. The log backend is unset last, so
    // warnings given during the teardown still have a place to go, and the global pointer does not
    // outlive `warnings`, which is a member of this fixture.
    m.reset();
    unbind();
    tw::log::set_backend(nullptr);
  }

  // Every `share_changed` published so far: the snapshot text, or "null".
  std::vector<std::string> published() {
    // Reading empties the receiver, and events of other kinds are thrown away on the way. A call
    // to `published` therefore also consumes pending timeline events, and `timelines` does the
    // same to share events. Tests call either one with its result ignored to start from an empty
    // queue.
    std::vector<std::string> out;
    while (auto r = events.try_recv()) {
      if (!r->is_event()) continue;
      if (const auto* s = std::get_if<ev::ShareChanged>(&r->event->event.kind))
        out.push_back(s->share ? s->share->text : "null");
    }
    return out;
  }
  // Every `timeline` event published so far, with its agent id.
  std::vector<ev::Timeline> timelines() {
    std::vector<ev::Timeline> out;
    while (auto r = events.try_recv())
      if (r->is_event())
        if (const auto* t = std::get_if<ev::Timeline>(&r->event->event.kind)) out.push_back(*t);
    return out;
  }

  Session make(ShareSide side, ShareStage stage) {
    Session s = Session::make(h.rt.executor(), tw::uuid_v7(), side, stage, m->computer_name(), true);
    // The key signs the lines of the share log. Without one `audit` throws "shared session signing
    // key missing", so tests of that failure reset it again.
    s.key = tarnwell::share::keys::SessionKey::generate();
    return s;
  }
  // An open host session relaying "agent-1" until `ms` from now.
  Session relaying(std::int64_t ms) {
    Session s = make(ShareSide::Host, ShareStage::Open);
    s.state.agent_id = "agent-1";
    s.state.agent_here = ts::ShareAgent{"claude", "Build"};
    // The deadline is a wall-clock value in milliseconds taken from the virtual clock, so
    // advancing `h.clock` by `ms` reaches it exactly.
    s.state.ends_at = tw::now_ms() + ms;
    return s;
  }
  void put(Session s) {
    // Replaces whatever the slot held, with none of the checks `invite` makes. This is how a test
    // gets a session into any stage without going through the earlier ones.
    m->with_session([&](std::optional<Session>& slot) { slot = std::move(s); });
  }
  template <class F>
  decltype(auto) on(F&& f) {
    // Dereferences the slot unchecked, so a session must have been put there first. The
    // `decltype(auto)` on both levels passes the result of `f` through unchanged, including void,
    // which most callers rely on for blocks made up of expectations.
    return m->with_session([&](std::optional<Session>& s) -> decltype(auto) { return f(*s); });
  }

  // A link on our side of `p`; the events it reports are left unread.
  link::Link attach(boost::asio::any_io_executor ex, Pair& p, bool open) {
    // The receiving end is stored in `link_events` so that it lives as long as the fixture instead
    // of ending with this call. The streams are moved out of `p`, so a pair can be attached only
    // once; its connection and the other side's streams stay usable by the test.
    auto [tx, rx] = link::event_channel();
    link_events.push_back(std::move(rx));
    return link::Link::start(ex, p.ours, m->next_link(), std::move(p.our_streams.send), std::move(p.our_streams.recv),
                             open, std::move(tx));
  }
  std::vector<link::EventReceiver> link_events;

  // Hides `Fabric::run` and supplies a step of 5 ms when the caller names none.
  void run(std::function<tw::Task<void>()> body, std::chrono::nanoseconds step = 5ms) { Fabric::run(body, step); }
  static tw::Task<Wire> next_message(Pair& p) {
    // Reads with the limit for open sessions whatever the stage. A stream that ends cleanly gives
    // no message, which is turned into an exception so that a test stops there rather than
    // dereferencing an empty optional.
    auto msg = co_await link::read_wire(*p.their_streams.recv, link::kOpenLimit);
    if (!msg) throw tw::Error("stream ended");
    co_return *msg;
  }
};

// Returns the full error chain of `f`, or an empty string when it did not throw, so tables of
// cases can use "" for success. Only `tw::Error` is caught; another exception type leaves this
// function and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const tw::Error& e) {
    return e.chain();
  }
}

TEST_F(ShareManagerTest, ComputerNameIsCleaned) {
  EXPECT_EQ(m->computer_name(), "Studio");
  // Fifty letters are cut to forty. The second manager shares the store and the hub with `m` but
  // has its own link counter and session slot, so the expectations below on `m` are not affected
  // by it.
  auto long_name = Manager::create(h.rt.executor(), ours, std::string(50, 'n'), store, hub);
  EXPECT_EQ(long_name->computer_name(), std::string(40, 'n'));
  EXPECT_EQ(m->next_link(), 1u);
  EXPECT_EQ(m->next_link(), 2u);
  EXPECT_FALSE(m->state());
}

// Each stage ends at its own limit (reached when equal), with `bye` for an
// open session and `abort` otherwise; the peer's connection is closed 400 ms
// after the end with "shared session ended".
TEST_F(ShareManagerTest, ExpiryPerStage) {
  struct Case {
    std::string name;
    ShareStage stage;
    std::function<void(Session&, std::int64_t now)> limit;  // sets the limit at now + 1000 ms
    ShareEnd reason;
    bool bye;
  };
  const Case cases[] = {
      {"inviting", ShareStage::Inviting,
       [](Session& s, std::int64_t now) {
         // An invitation lasts 300,000 ms from the time it was made. Dating it 299,000 ms back
         // leaves 1000 ms, the same distance as the limits of the other cases.
         s.invitation = tarnwell::share::invite::Invite::make(now - 300'000 + 1000);
       },
       ShareEnd::InviteClosed, false},
      {"verifying", ShareStage::Verifying, [](Session& s, std::int64_t now) { s.verify_deadline = now + 1000; },
       ShareEnd::Expired, false},
      {"reviewing", ShareStage::Reviewing, [](Session& s, std::int64_t now) { s.state.ends_at = now + 1000; },
       ShareEnd::Expired, false},
      {"open at its end", ShareStage::Open, [](Session& s, std::int64_t now) { s.state.ends_at = now + 1000; },
       ShareEnd::Expired, true},
  };
  for (const auto& c : cases) {
    // Drops events left by earlier work so that the count of one after the run belongs to this
    // case alone.
    published();
    run([&]() -> tw::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto p = co_await connect();
      Session s = make(ShareSide::Host, c.stage);
      c.limit(s, tw::now_ms());
      // The flag tells the link whether the session is open, and it has to agree with the stage
      // under test. The link is attached before `put` because the session is moved away there.
      s.link = attach(ex, p, c.stage == ShareStage::Open);
      put(std::move(s));
      // One millisecond short of the limit the stage must hold. The next step of 1 ms makes the
      // time equal to the limit, which already counts as reached.
      h.clock.advance(999ms);
      m->expire();
      EXPECT_EQ(on([](Session& s) { return s.state.stage; }), c.stage) << c.name;
      h.clock.advance(1ms);
      // Taken before `expire`, so the wait measured below covers the whole delay between the end
      // of the session and the close of the connection.
      const auto ended_at = tw::SteadyClock::now();
      m->expire();
      // The end takes effect at once in the slot: link, key and invitation are gone although the
      // connection itself is still up for another 400 ms. That delay is what lets the last frames
      // below reach the other computer. `ended_by` stays empty because neither side asked for this
      // end.
      on([&](Session& s) {
        EXPECT_EQ(s.state.stage, ShareStage::Ended) << c.name;
        EXPECT_EQ(s.state.ended, c.reason) << c.name;
        EXPECT_FALSE(s.state.ended_by) << c.name;
        EXPECT_FALSE(s.link);
        EXPECT_FALSE(s.key);
        EXPECT_FALSE(s.invitation);
      });
      if (c.bye) {  // the open session's `ended` line goes first
        const Wire line = co_await next_message(p);
        CO_ASSERT(line.get_if<wire::Log>());
        EXPECT_EQ(line.get_if<wire::Log>()->entry.event, LogEvent::Ended);
        EXPECT_EQ(line.get_if<wire::Log>()->entry.detail, "expired");
      }
      const Wire last = co_await next_message(p);
      if (c.bye) {
        EXPECT_EQ(last, Wire(wire::Bye{c.reason})) << c.name;
      } else {
        EXPECT_EQ(last, Wire(wire::Abort{c.reason})) << c.name;
      }
      // The lower bound proves that the close waits. The upper bound leaves 200 ms of room, since
      // the virtual clock moves in steps while the coroutine is waiting.
      auto info = co_await p.theirs->closed();
      EXPECT_GE(tw::SteadyClock::now() - ended_at, 400ms) << c.name;
      EXPECT_LT(tw::SteadyClock::now() - ended_at, 600ms) << c.name;
      EXPECT_EQ(info.code, 0u);
      EXPECT_EQ(info.reason, "shared session ended") << c.name;
    });
    // Exactly one event for two calls of `expire`: the call at 999 ms changed nothing and so
    // published nothing.
    const auto shown = published();
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_NE(shown[0].find(R"("stage":"ended")"), std::string::npos) << shown[0];
    m->expire();  // an ended session stays as it is
    EXPECT_TRUE(published().empty());
  }
  // The open session's end was written to its log; the others had none.
  EXPECT_TRUE(warnings.lines.empty());
}

TEST_F(ShareManagerTest, LostLinkEndsAnOpenSessionAfter120s) {
  Session s = make(ShareSide::Guest, ShareStage::Open);
  // The session's own end is an hour away, so within the two minutes of this test only the lost
  // link can end it.
  s.state.ends_at = tw::now_ms() + 3'600'000;
  s.lost_at = tw::SteadyClock::now();
  s.log_lines = 0;
  const std::string sid = s.state.session_id;
  put(std::move(s));
  // Resuming needs the same session id, the same side and a link lost less than 120 s ago. The
  // next two checks each change one of the first two conditions while the time still fits.
  EXPECT_TRUE(on([&](Session& x) { return x.can_resume(sid, ShareSide::Guest); }));
  EXPECT_FALSE(on([&](Session& x) { return x.can_resume(sid, ShareSide::Host); }));
  EXPECT_FALSE(on([&](Session& x) { return x.can_resume("other", ShareSide::Guest); }));
  h.clock.advance(119'999ms);
  m->expire();
  EXPECT_TRUE(on([&](Session& x) { return x.can_resume(sid, ShareSide::Guest); }));
  EXPECT_EQ(on([](Session& x) { return x.state.stage; }), ShareStage::Open);
  h.clock.advance(1ms);
  // At exactly 120,000 ms resuming is refused although `expire` has not run yet and the stage is
  // still open. `can_resume` looks at the clock itself, so a late tick does not lengthen the
  // period.
  EXPECT_FALSE(on([&](Session& x) { return x.can_resume(sid, ShareSide::Guest); }));
  m->expire();
  on([](Session& x) {
    EXPECT_EQ(x.state.ended, ShareEnd::LinkLost);
    EXPECT_FALSE(x.lost_at);
  });
  // The `ended` line was written.
  const auto rows = store.share_log(sid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event, "ended");
  EXPECT_EQ(rows[0].detail, "link_lost");
}

TEST_F(ShareManagerTest, EndLineThatCannotBeWrittenIsOnlyLogged) {
  Session s = make(ShareSide::Host, ShareStage::Open);
  // With no key the `ended` line cannot be signed. `expire` has to catch that error and still end
  // the session; otherwise a failing log would keep a session open past its deadline.
  s.key.reset();
  s.state.ends_at = tw::now_ms();
  put(std::move(s));
  m->expire();
  EXPECT_EQ(on([](Session& x) { return x.state.ended; }), ShareEnd::Expired);
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_EQ(warnings.lines[0], "could not record shared session end: shared session signing key missing");
}

// `Session::end` queues nothing itself: the other computer reads no frame
// before the close 400 ms later.
TEST_F(ShareManagerTest, EndQueuesNothingAndClosesLater) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    Session s = make(ShareSide::Host, ShareStage::Reviewing);
    // The session stays local and is never put in the manager, so what the other computer sees
    // comes from `Session::end` alone. The fields set below are filled only to show that `end`
    // clears them.
    s.link = attach(ex, p, false);
    s.state.sas = "123456789012";
    s.state.extension = ts::ShareExtension{"x", 5, Where::Here, 1};
    s.invitation = tarnwell::share::invite::Invite::make(tw::now_ms());
    s.state.invite = ts::ShareInviteInfo{};
    tarnwell::share::watch::remember(s.remembered, ts::SharedEntry{"e", 1, std::nullopt, ts::KindPerson{"t"}});
    s.peer_key = tarnwell::share::sas::Bytes32{};
    s.end(ShareEnd::Ended, Where::Here);
    EXPECT_EQ(s.state.stage, ShareStage::Ended);
    EXPECT_EQ(s.state.ended, ShareEnd::Ended);
    EXPECT_EQ(s.state.ended_by, Where::Here);
    EXPECT_FALSE(s.state.sas);
    EXPECT_FALSE(s.state.extension);
    EXPECT_FALSE(s.state.invite);
    EXPECT_FALSE(s.invitation);
    EXPECT_FALSE(s.key);
    EXPECT_FALSE(s.peer_key);
    EXPECT_TRUE(s.remembered.empty());
    EXPECT_FALSE(s.state.link.connected);
    // Both a stream that ends and a read that throws count as no frame, since closing a connection
    // may show up in either way. Only a decoded message makes `framed` true.
    bool framed = false;
    try {
      auto msg = co_await link::read_wire(*p.their_streams.recv, link::kOpenLimit);
      framed = msg.has_value();
    } catch (const tw::Error&) {
    }
    EXPECT_FALSE(framed);
    auto info = co_await p.theirs->closed();
    EXPECT_EQ(info.reason, "shared session ended");
  });
}

TEST_F(ShareManagerTest, LogLineCap) {
  Session s = make(ShareSide::Host, ShareStage::Open);
  const std::string sid = s.state.session_id;
  // Starts two below the cap of 256 without writing the earlier rows, so the store holds only the
  // lines added here.
  s.log_lines = 254;
  put(std::move(s));
  // There is no link in this session: `audit` writes to the store and counts without one. The
  // count goes 254, 255, stays at 255 for the refused `joined`, then 256 for `ended`, and stays
  // there for the second `ended`.
  on([&](Session& x) {
    m->audit(x, LogEvent::Joined, "");   // the 255th line
    m->audit(x, LogEvent::Joined, "");   // skipped: the last one is kept for `ended`
    m->audit(x, LogEvent::Ended, "ended");  // the 256th
    m->audit(x, LogEvent::Ended, "ended");  // nothing after 256
    EXPECT_EQ(x.log_lines, 256u);
  });
  const auto rows = store.share_log(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, "joined");
  EXPECT_EQ(rows[1].event, "ended");
  on([&](Session& x) {
    x.key.reset();
    // Sets the count back so that the cap cannot skip the line before the missing key is noticed.
    x.log_lines = 0;
    EXPECT_EQ(error_of([&] { m->audit(x, LogEvent::Joined, ""); }), "shared session signing key missing");
  });
}

// The line sets reach the other computer in their order: opened (host),
// then after a resume this side's lines again, the last extension answer,
// the pending extension and `link_back`.
TEST_F(ShareManagerTest, OpenedAndResumedLinesInOrder) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    Session s = make(ShareSide::Host, ShareStage::Open);
    // These two values come back as details of the opening lines: the duration in `invite_created`
    // and the rules version, as "v3", in `accepted`.
    s.state.duration = ts::ShareDuration::EightHours;
    s.state.rules.version = 3;
    s.state.ends_at = tw::now_ms() + 60'000;
    s.link = attach(ex, p, true);
    put(std::move(s));
    on([&](Session& x) { m->audit_opened(x); });
    std::vector<std::pair<LogEvent, std::string>> got;
    for (int i = 0; i < 3; ++i) {
      const Wire w = co_await next_message(p);
      CO_ASSERT(w.get_if<wire::Log>());
      got.emplace_back(w.get_if<wire::Log>()->entry.event, w.get_if<wire::Log>()->entry.detail);
    }
    const std::vector<std::pair<LogEvent, std::string>> opened{
        {LogEvent::InviteCreated, "eight_hours"}, {LogEvent::Joined, ""}, {LogEvent::Accepted, "v3"}};
    EXPECT_EQ(got, opened);

    // Read once and compared with the frames below, because both `extended` and `extend` carry a
    // deadline.
    const std::int64_t ends_at = on([](Session& x) { return *x.state.ends_at; });
    on([&](Session& x) {
      // Sets up both kinds of extension at once: "e1" was already answered and its answer may have
      // been lost with the link, while "e2" was asked for here and is still waiting.
      x.last_extension_answer = Wire(wire::Extended{"e1", ends_at});
      x.state.extension = ts::ShareExtension{"e2", 15, Where::Here, 1};
      m->audit_resumed(x);
    });
    std::vector<Wire> again;
    // Six frames: the three opening lines, the stored answer, the pending request and the new
    // `link_back` line.
    for (int i = 0; i < 6; ++i) {
      Wire w = co_await next_message(p);
      again.push_back(std::move(w));
    }
    for (int i = 0; i < 3; ++i) {
      CO_ASSERT(again[i].get_if<wire::Log>());
      EXPECT_EQ(again[i].get_if<wire::Log>()->entry.event, opened[i].first);
      // The repeated lines keep their numbers 1 to 3, so they are the recorded lines sent again
      // and not new entries.
      EXPECT_EQ(again[i].get_if<wire::Log>()->entry.seq, static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(again[3], Wire(wire::Extended{"e1", ends_at}));
    EXPECT_EQ(again[4], Wire(wire::Extend{"e2", 15, ends_at}));
    CO_ASSERT(again[5].get_if<wire::Log>());
    EXPECT_EQ(again[5].get_if<wire::Log>()->entry.event, LogEvent::LinkBack);

    // A pending extension the other computer asked for and this side accepted.
    on([&](Session& x) {
      // With the stored answer gone no `extended` frame is expected. The pending extension now
      // comes from the other computer, so this side repeats its acceptance as `extend_reply`
      // instead of sending an `extend` of its own.
      x.last_extension_answer.reset();
      x.state.extension = ts::ShareExtension{"e3", 5, Where::There, 1};
      x.extension_accepted = true;
      m->audit_resumed(x);
    });
    // Four this time, because the `link_back` of the first resume was itself recorded and is
    // repeated along with the opening lines.
    for (int i = 0; i < 4; ++i) {  // the four lines of this side
      const Wire line = co_await next_message(p);
      EXPECT_TRUE(line.get_if<wire::Log>());
    }
    const Wire reply = co_await next_message(p);
    EXPECT_EQ(reply, Wire(wire::ExtendReply{"e3", true}));
    const Wire back = co_await next_message(p);
    EXPECT_TRUE(back.get_if<wire::Log>());
  });
  // Without a link the line set cannot be sent.
  on([&](Session& x) {
    x.link.reset();
    EXPECT_EQ(error_of([&] { m->audit_resumed(x); }), "shared link is unavailable");
  });
}

TEST_F(ShareManagerTest, ProposedEnd) {
  // The virtual clock does not move during this test, so one reading serves the whole table and
  // the cases can sit exactly on their limits.
  const std::int64_t now = tw::now_ms();
  struct Case {
    std::string name;
    std::optional<std::int64_t> started_at, ends_at;
    std::uint32_t minutes;
    std::string error;
    std::int64_t end;
  };
  const std::int64_t day = 86'400'000;
  // The extension is added to the current end, not to the present time: 1 minute on an end of now
  // + 1000 gives now + 61,000. An end equal to now already counts as expired, 24 hours after the
  // start is still allowed, and 1 ms more is not. In the last case the start plus 24 hours would
  // not fit in 64 bits, yet the new end, INT64_MAX - 3,600,001 + 3,600,000, does and must be
  // accepted.
  const Case cases[] = {
      {"no deadline", now, std::nullopt, 5, "no shared deadline", 0},
      {"no start", std::nullopt, now + 1000, 5, "no shared start time", 0},
      {"expired", now - 10, now, 5, "this shared session expired", 0},
      {"0 minutes", now, now + 1000, 0, "invalid shared extension duration", 0},
      {"61 minutes", now, now + 1000, 61, "invalid shared extension duration", 0},
      {"1 minute", now, now + 1000, 1, "", now + 61'000},
      {"exactly 24 h", now, now + day - 3'600'000, 60, "", now + day},
      {"24 h and 1 ms", now, now + day - 3'600'000 + 1, 60, "a shared session can last at most 24 hours", 0},
      {"overflow", now, INT64_MAX - 1000, 60, "invalid shared deadline", 0},
      {"start near the largest time", INT64_MAX - 10, INT64_MAX - 3'600'001, 60, "", INT64_MAX - 1},
  };
  for (const auto& c : cases) {
    Session s = make(ShareSide::Host, ShareStage::Open);
    s.state.started_at = c.started_at;
    s.state.ends_at = c.ends_at;
    std::int64_t end = 0;
    EXPECT_EQ(error_of([&] { end = s.proposed_end(c.minutes); }), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(end, c.end) << c.name;
    }
  }
}

TEST_F(ShareManagerTest, ExtendDeadline) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    Session s = make(ShareSide::Host, ShareStage::Open);
    const std::int64_t now = tw::now_ms();
    s.state.started_at = now;
    // Thirty minutes are 1,800,000 ms, so the new end is now + 60,000 + 1,800,000 = now +
    // 1,860,000.
    s.state.ends_at = now + 60'000;
    s.state.extension = ts::ShareExtension{"x1", 30, Where::There, now};
    s.extension_accepted = true;
    s.link = attach(ex, p, true);
    put(std::move(s));
    on([&](Session& x) { m->extend_deadline(x, *x.state.extension); });
    // The `extended` frame comes before the log line that records it, whose detail is the number
    // of minutes.
    const Wire sent = co_await next_message(p);
    EXPECT_EQ(sent, Wire(wire::Extended{"x1", now + 60'000 + 1'800'000}));
    const Wire line = co_await next_message(p);
    CO_ASSERT(line.get_if<wire::Log>());
    EXPECT_EQ(line.get_if<wire::Log>()->entry.detail, "30");
    on([&](Session& x) {
      EXPECT_EQ(x.state.ends_at, now + 1'860'000);
      EXPECT_FALSE(x.state.extension);
      EXPECT_FALSE(x.extension_accepted);
      // The answer is kept after the request is cleared, because `audit_resumed` sends it again if
      // the link drops before the other computer has read it.
      EXPECT_TRUE(x.last_extension_answer);
      // Without a link nothing changes.
      x.link.reset();
      EXPECT_EQ(error_of([&] { m->extend_deadline(x, ts::ShareExtension{"x2", 5, Where::There, now}); }),
                "shared link is unavailable");
      EXPECT_EQ(x.state.ends_at, now + 1'860'000);
    });
  });
}

TEST_F(ShareManagerTest, IsWatchChat) {
  auto row = [&](const std::string& id, const std::string& state) {
    // Writes the row directly, so that states can be stored which a real session would not
    // produce.
    store.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("INSERT INTO share_session(id, state, updated_at) VALUES (?1, ?2, 1)");
      st.bind_all(id, state);
      st.run();
    });
  };
  const tarnwell::share::sas::Bytes32 k{};
  // The two good rows differ only in the side: a watch chat exists on the guest's computer, so the
  // host's row must answer false.
  row("guest-1", slog::identity_text({ShareSide::Guest, k, k}));
  row("host-1", slog::identity_text({ShareSide::Host, k, k}));
  // Names the guest side but lacks the rest of an identity. `is_watch_chat` throws for such a row,
  // as the last check shows, instead of answering from the part it can read.
  row("broken-1", "{\"side\":\"guest\"}");
  struct Case {
    std::string id;
    bool answer;
    std::string error;
  };
  // The prefix is compared with its case, and an id without it is refused even where a row of that
  // name exists. Ids with no row, whatever their length or characters, give false and no error.
  const Case cases[] = {
      {"share-guest-1", true, ""},
      {"share-host-1", false, ""},
      {"share-missing", false, ""},
      {"share-", false, ""},
      {"share-a_b", false, ""},
      {"share-" + std::string(64, 'a'), false, ""},
      {"share-" + std::string(65, 'a'), false, ""},
      {"guest-1", false, ""},
      {"Share-guest-1", false, ""},
  };
  for (const auto& c : cases) {
    bool got = false;
    EXPECT_EQ(error_of([&] { got = m->is_watch_chat(c.id); }), c.error) << c.id;
    EXPECT_EQ(got, c.answer) << c.id;
  }
  EXPECT_NE(error_of([&] { m->is_watch_chat("share-broken-1"); }), "");
}

// ---- Invitations through the manager ----

class ShareInviteManager : public ShareManagerTest {
 protected:
  // A real directory, because `invite` puts the canonical path of the folder in the session.
  tw::TempDir folder{"tw-share-folder"};
  tw_protocol::agent::AgentSummary agent() {
    tw_protocol::agent::AgentSummary a;
    a.id = "agent-1";
    a.provider = tw_protocol::agent::Provider::codex();
    // Outer spaces and a control character, which must be gone from the title shown to the other
    // computer.
    a.title = "  Fix\x01 the build  ";
    a.cwd = folder.path().string();
    return a;
  }
  static ts::ShareInvite params(std::optional<std::string> rules = std::nullopt) {
    ts::ShareInvite p;
    p.agent_id = "agent-1";
    p.duration = ts::ShareDuration::Today;
    p.rules = std::move(rules);
    return p;
  }
};

TEST_F(ShareInviteManager, RefusalsLeaveNothing) {
  ts::ShareInvite asking = params();
  // Even the level that asks first is more than viewing, and `invite` refuses it.
  asking.grants.read = ts::Level::Ask;
  auto relative = agent();
  relative.cwd = "relative/folder";
  struct Case {
    std::string name;
    ts::ShareInvite p;
    tw_protocol::agent::AgentSummary a;
    std::string error;
  };
  const Case cases[] = {
      {"a grant", asking, agent(), "this computer can share a viewing session"},
      {"folder", params(), relative, "the shared folder must be an absolute path"},
      {"empty rules", params(""), agent(), "rules are empty"},
      {"invisible rules", params("be \u200Bnice"), agent(), "rules contain invisible characters"},
  };
  for (const auto& c : cases) {
    // The checks after the call matter as much as the message: a refusal must leave the slot empty
    // and publish nothing.
    EXPECT_EQ(error_of([&] { m->invite(c.p, c.a, true); }), c.error) << c.name;
    EXPECT_FALSE(m->state()) << c.name;
    EXPECT_TRUE(published().empty()) << c.name;
  }
  // An ended session blocks a new invitation; the grant is still refused first.
  Session ended = make(ShareSide::Guest, ShareStage::Ended);
  put(std::move(ended));
  EXPECT_EQ(error_of([&] { m->invite(params(), agent(), true); }), "dismiss the previous shared session first");
  EXPECT_EQ(error_of([&] { m->invite(asking, agent(), true); }), "this computer can share a viewing session");
  EXPECT_TRUE(published().empty());
}

TEST_F(ShareInviteManager, MakesTheInvitingSession) {
  const std::int64_t now = tw::now_ms();
  // The rules text is trimmed and its CRLF becomes a single LF, so "  one\r\ntwo  " is stored as
  // "one\ntwo".
  const ts::ShareState s = m->invite(params("  one\r\ntwo  "), agent(), false);
  EXPECT_EQ(s.session_id.size(), 36u);
  EXPECT_EQ(s.side, ShareSide::Host);
  EXPECT_EQ(s.stage, ShareStage::Inviting);
  EXPECT_EQ(s.agent_id, "agent-1");
  EXPECT_EQ(s.computer_name, "Studio");
  EXPECT_EQ(s.agent_here, (ts::ShareAgent{"codex", "Fix the build"}));
  EXPECT_EQ(s.folder, std::filesystem::canonical(folder.path()).string());
  EXPECT_EQ(s.host_folder, std::filesystem::canonical(folder.path()).filename().string());
  EXPECT_EQ(s.rules.text, "one\ntwo");
  EXPECT_EQ(s.rules.version, 1u);
  EXPECT_EQ(s.duration, ts::ShareDuration::Today);
  ASSERT_TRUE(s.invite);
  EXPECT_EQ(s.invite->expires_at, now + 300'000);
  // Eight characters in two groups of four, with a hyphen at index 4.
  EXPECT_EQ(s.invite->code.size(), 9u);
  EXPECT_EQ(s.invite->code[4], '-');
  EXPECT_TRUE(s.invite->uri.starts_with("tarnwell://share/"));
  // Parses the link back to show that it carries the same code as the one displayed, along with
  // this computer's name and its endpoint id.
  const auto offer = tw_p2p::share::ShareOffer::parse(s.invite->uri);
  EXPECT_EQ(offer.name, "Studio");
  EXPECT_EQ(offer.addr.id, ours->addr().id);
  EXPECT_EQ(tw_p2p::format_code(offer.code), s.invite->code);
  EXPECT_EQ(m->state(), s);
  const auto shown = published();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], ts::write_state_text(s));
  EXPECT_EQ(error_of([&] { m->invite(params(), agent(), true); }), "dismiss the previous shared session first");

  // Without rules the default text of the client's language.
  m->with_session([](std::optional<Session>& x) { x.reset(); });
  EXPECT_EQ(m->invite(params(), agent(), true).rules.text, tarnwell::share::rules::default_text(true));
  m->with_session([&](std::optional<Session>& x) {
    // A wrong code is refused without an exception. The invitation stays in the session and is
    // still there to run out below.
    EXPECT_EQ(x->invitation->check("nope", tw::now_ms()), tarnwell::share::invite::Check::Refused);
  });
  // The ticker's expiry at the invitation's end.
  h.clock.advance(300'000ms);
  m->expire();
  EXPECT_EQ(m->state()->ended, ShareEnd::InviteClosed);
  EXPECT_FALSE(m->state()->invite);
}

// ---- Opening ----

TEST_F(ShareManagerTest, OpenStepsInOrder) {
  // Stores the peer's record, which `open` reads and counts sessions on.
  tarnwell::share::peers::met(store, kPeerKey, "Laptop", 1);
  // Host: no peer, no agent, no link.
  Session host = make(ShareSide::Host, ShareStage::Reviewing);
  put(std::move(host));
  // `open` does not undo its earlier steps when a later one throws. Each failing call gets one
  // step further: first the peer is missing, then the peer is counted but the agent is missing,
  // then the stage and start time are set but the link is missing. The second call that passes the
  // peer step brings the count to 2.
  on([&](Session& x) {
    EXPECT_EQ(error_of([&] { m->open(x, 5); }), "shared peer missing");
    x.state.peer = tarnwell::share::peers::to_protocol(*tarnwell::share::peers::get(store, kPeerKey));
    EXPECT_EQ(error_of([&] { m->open(x, 5); }), "host chat missing");
    EXPECT_EQ(x.state.peer->sessions, 1u);  // counted before the agent was missing
    x.state.agent_id = "agent-1";
    EXPECT_EQ(error_of([&] { m->open(x, 5); }), "shared link missing");
    EXPECT_EQ(x.state.stage, ShareStage::Open);
    EXPECT_EQ(x.state.started_at, 5);
    EXPECT_EQ(x.watermark, 0u);
    EXPECT_EQ(x.state.peer->sessions, 2u);
  });
  // A guest needs no agent of its own: the id of its chat is made from the session id, "share-"
  // plus that id, and is already set when the missing link stops the call.
  Session guest = make(ShareSide::Guest, ShareStage::Reviewing);
  guest.state.peer = tarnwell::share::peers::to_protocol(*tarnwell::share::peers::get(store, kPeerKey));
  const std::string sid = guest.state.session_id;
  put(std::move(guest));
  on([&](Session& x) {
    EXPECT_EQ(error_of([&] { m->open(x, 7); }), "shared link missing");
    EXPECT_EQ(x.state.agent_id, "share-" + sid);
  });
}

// ---- The relay ----

tl::TimelineItem message(std::string id, std::uint64_t seq, std::string text, bool agent = false) {
  tl::TimelineItem it;
  it.id = std::move(id);
  it.agent_id = "agent-1";
  it.seq = seq;
  it.updated_at = 10;
  if (agent) {
    it.kind = tl::KindAssistantMessage{std::move(text), false};
  } else {
    it.kind = tl::KindUserMessage{std::move(text), 0, std::nullopt};
  }
  return it;
}

TEST_F(ShareManagerTest, RelayOfTheSharedAgent) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    Session s = relaying(60'000);
    // Items up to this number existed before the session opened and are not relayed: "old" with 5
    // is held back, "a" with 6 is the first to go.
    s.watermark = 5;
    s.link = attach(ex, p, true);
    put(std::move(s));
    m->watch_items("agent-1", {message("old", 5, "before"), message("a", 6, "hello"), message("b", 7, "done", true)});
    m->watch_items("agent-1", {message("a", 8, "hello again")});  // remembered: not sent twice
    // The item itself says "agent-1"; it is the agent id given to the call that keeps it from
    // being relayed.
    m->watch_items("agent-2", {message("c", 9, "elsewhere")});
    // A last item that does go out. Reading "d" third proves that neither the repeated "a" nor "c"
    // was queued before it.
    m->watch_items("agent-1", {message("d", 10, "last")});
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      const Wire w = co_await next_message(p);
      CO_ASSERT(w.get_if<wire::Entry>());
      ids.push_back(w.get_if<wire::Entry>()->entry.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(on([](Session& x) { return x.remembered.size(); }), 3u);

    // At the end time nothing more is relayed.
    h.clock.advance(60'000ms);
    m->watch_items("agent-1", {message("e", 11, "late")});
    EXPECT_EQ(on([](Session& x) { return x.remembered.size(); }), 3u);
  });
}

// A full outgoing queue closes the connection; the entry is still remembered.
TEST_F(ShareManagerTest, SlowChatReceiverIsClosed) {
  // Set before `connect`. The small pipe fills after a modest number of frames, since the test
  // does not read from the other end.
  fabric.set_pipe_capacity(1024);
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    Session s = relaying(60'000);
    s.link = attach(ex, p, true);
    put(std::move(s));
    std::uint64_t n = 0;
    // Fill the pipe until the writer stalls, then the queue.
    for (int round = 0; round < 100; ++round) {
      on([&](Session& x) { (void)x.link->send(wire::Ping{++n}); });
      // Gives the link's writer a few turns to move queued frames into the pipe. Once the pipe is
      // full the writer stalls and frames stay in the queue.
      for (int i = 0; i < 5; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    on([&](Session& x) {
      // `send` returns false when the queue is full. There is no `co_await` from here to
      // `watch_items`, so this coroutine gives the writer no turn in which to make room.
      while (x.link->send(wire::Ping{++n})) {
      }
    });
    m->watch_items("agent-1", {message("a", 1, "hello")});
    EXPECT_TRUE(on([](Session& x) { return tarnwell::share::watch::remembered(x.remembered, "a"); }));
    auto info = co_await p.theirs->closed();
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "shared chat receiver is slow");
  });
}

// Started, the manager relays what the hub carries and its ticker ends
// sessions on time.
TEST_F(ShareManagerTest, StartedTasksRelayAndExpire) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    // Two seconds: long enough for the item below to be relayed first, and then reached by the
    // running clock without an explicit `advance`.
    Session s = relaying(2'000);
    s.link = attach(ex, p, true);
    put(std::move(s));
    // From here on the manager acts by itself; the test neither calls `watch_items` nor `expire`.
    m->start();
    hub.agent("agent-1", tw_protocol::rpc::Event{ev::Timeline{"agent-1", {message("a", 1, "via the hub")}}});
    const Wire first = co_await next_message(p);
    CO_ASSERT(first.get_if<wire::Entry>());
    EXPECT_EQ(first.get_if<wire::Entry>()->entry.id, "a");
    // The ticker: the `ended` line, `bye`, then the close.
    const Wire line = co_await next_message(p);
    CO_ASSERT(line.get_if<wire::Log>());
    EXPECT_EQ(line.get_if<wire::Log>()->entry.event, LogEvent::Ended);
    const Wire bye = co_await next_message(p);
    EXPECT_EQ(bye, Wire(wire::Bye{ShareEnd::Expired}));
    auto info = co_await p.theirs->closed();
    EXPECT_EQ(info.reason, "shared session ended");
  });
  EXPECT_EQ(m->state()->ended, ShareEnd::Expired);
  // The tasks hold no reference of the manager.
  std::weak_ptr<Manager> weak = m;
  // The fixture holds the last reference. If a running task held a strong one, the manager would
  // survive this reset and the weak pointer would not expire.
  m.reset();
  EXPECT_TRUE(weak.expired());
}

// ---- The guest's watch chat ----

TEST_F(ShareManagerTest, WatchChatKeepsItsNewest1024) {
  Session s = make(ShareSide::Guest, ShareStage::Open);
  s.state.ends_at = tw::now_ms() + 60'000;
  put(std::move(s));
  auto entry = [](std::string id) { return ts::SharedEntry{std::move(id), 1, std::nullopt, ts::KindPerson{"hi"}}; };
  on([&](Session& x) {
    // Without a chat id nothing is stored, so "e0" uses up no sequence number and "e1" below gets
    // 1.
    EXPECT_EQ(error_of([&] { m->accept_entry(x, entry("e0")); }), "shared chat missing");
    x.state.agent_id = "share-" + x.state.session_id;
  });
  const std::string chat = *m->state()->agent_id;
  // Empties the receiver so that the count below covers only the entries accepted next.
  timelines();
  on([&](Session& x) {
    m->accept_entry(x, entry("e1"));
    m->accept_entry(x, entry("e1"));  // stored and published once
    // A note is not a chat message: it adds no timeline item and publishes none, which is why a
    // single event is expected for these three calls.
    m->accept_entry(x, ts::SharedEntry{"n1", 1, std::nullopt, ts::KindNote{"c", "t"}});
  });
  auto got = timelines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].agent_id, chat);
  ASSERT_EQ(got[0].items.size(), 1u);
  // The item's id is the entry's id with "share-" in front; its number is given by the guest's own
  // store.
  EXPECT_EQ(got[0].items[0].id, "share-e1");
  EXPECT_EQ(got[0].items[0].seq, 1u);
  on([&](Session& x) {
    // Entries 2 to 1030 are 1029 calls, each publishing its own event.
    for (int i = 2; i <= 1030; ++i) m->accept_entry(x, entry("e" + std::to_string(i)));
  });
  EXPECT_EQ(timelines().size(), 1029u);
  // Numbering goes on while old items are removed. With 1030 as the highest number and 1024 items
  // kept, the lowest is 1030 - 1024 + 1 = 7.
  EXPECT_EQ(store.max_seq(chat), 1030);
  const auto kept = store.with([&](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*), MIN(seq) FROM timeline_items WHERE agent_id = ?1");
    st.bind_all(chat);
    st.step();
    return std::make_pair(st.int64(0), st.int64(1));
  });
  EXPECT_EQ(kept.first, 1024);
  EXPECT_EQ(kept.second, 7);
  // At the end time entries are dropped.
  h.clock.advance(60'000ms);
  // The session is still in the open stage, as `expire` has not run; `accept_entry` checks the
  // deadline itself and drops the entry without an error.
  on([&](Session& x) { m->accept_entry(x, entry("late")); });
  EXPECT_TRUE(timelines().empty());
}

}  // namespace

}  // namespace TW_UNIT_ID
