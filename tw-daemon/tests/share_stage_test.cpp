// The stage machine on fabric connections: one manager attached to our side
// of a connection and the test speaking raw frames on the other, for every
// refused message per side and stage (with the debug line), the accepted
// rows and their edge cases, `Broken` and `Closed` events, a replaced link;
// the attach step's link state; the terms digest and signature; the length
// of a `today` session in real time zones; and two managers taking a session
// from confirmed digits to open and relaying the shared agent's items.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tw-daemon/src/share/rules.hpp"
#include "tw-daemon/tests/share_session_rig.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace link = tarnwell::share::link;
namespace slog = tarnwell::share::log;
namespace sas = tarnwell::share::sas;
namespace ts = tw_protocol::share;
namespace tl = tw_protocol::timeline;
namespace wire = tw_protocol::share::wire;
namespace ev = tw_protocol::rpc::event;
using manager::Session;
using tarnwell::share::testing::Computer;
using ts::Level;
using ts::LogEvent;
using ts::ShareEnd;
using ts::ShareSide;
using ts::ShareStage;
using ts::Where;
using ts::Wire;

// Writes one message as the other computer (a named message: no temporary
// lives across the suspension).
#define SEND(p, ...)                 \
  {                                  \
    const Wire sent_ = __VA_ARGS__;  \
    co_await send_raw(p, sent_);     \
  }
// Refusal text for a message that has no place in the session's current side and stage. The table
// test compares it as a prefix, so the logged line may carry more detail after it.
constexpr std::string_view kUnexpected = "unexpected frame for this shared session stage";

// Holds two computers, `host` and `guest`. Most tests give one of them a prepared session and our
// end of a `Pair`, then write and read frames on `their_streams` as the other computer; only the
// last one attaches a manager to both ends.
class ShareStage_ : public ::testing::Test, public tarnwell::share::testing::SessionRig {
 protected:
  void SetUp() override { bind_both(); }
  void TearDown() override { unbind_both(); }

  // The coroutine keeps a reference to `m` while the write is suspended, so the message must
  // outlive the await. `SEND` gives it a name in its own block for that reason.
  static tw::Task<void> send_raw(Pair& p, const Wire& m) { co_await link::write_wire(*p.their_streams.send, m); }
  // Reads one message from our side. A stream that ended gives no message, which is turned into an
  // exception so that the test fails there instead of reading an empty optional.
  static tw::Task<Wire> next_raw(Pair& p) {
    auto msg = co_await link::read_wire(*p.their_streams.recv, link::kOpenLimit);
    if (!msg) throw tw::Error("stream ended");
    co_return *msg;
  }
  // Our side of a new connection attached to `c`'s session `s`.
  tw::Task<Pair> attached(Computer& c, Session s) {
    // The session goes in before the attach because attaching records the link and its state on
    // the session the manager holds. `s` is moved away here, so callers copy the id or deadline
    // they need beforehand.
    auto p = co_await connect();
    c.put(std::move(s));
    c.attach(p.ours, p.our_streams);
    co_return p;
  }
  // Reads the stage through `on`, and serves as the condition of the waits: a refusal happens some
  // time after the frame was written, so the stage cannot be checked straight after a send.
  static bool ended(Computer& c) {
    return c.on([](Session& s) { return s.state.stage == ShareStage::Ended; });
  }
  // A log line of the other computer (the guest's when `writer` is guest),
  // signed with its session key, numbered `seq`.
  ts::ShareLogEntry foreign_line(ShareSide writer, std::uint64_t seq, std::int64_t at) {
    // The key must belong to the writer, because the receiver checks the line against the public
    // key of the other side.
    const auto& key = writer == ShareSide::Guest ? guest.key : host.key;
    ts::ShareLogEntry e;
    e.session_id = session_id;
    e.seq = seq;
    e.at = at;
    // `Here` is meant from the writer's point of view, which is why the digest below gets `writer`
    // twice: once as the author of the line and once as the side the event is about.
    e.on = Where::Here;
    e.event = LogEvent::Joined;
    // Hash and signature both come from this one digest over the session id, writer, number, time,
    // event and detail. A field changed after this line would no longer match either of them.
    const auto digest = slog::origin_digest(session_id, writer, seq, at, writer, e.event, e.detail);
    e.hash = sas::hex(digest);
    e.sig = key.sign(digest);
    return e;
  }
};

// Every refused message ends the session as `refused`, by nobody, with the
// debug line naming the refusal.
TEST_F(ShareStage_, RefusedMessagesEndTheSession) {
  // Deadlines in the table are counted from this one reading. The rows that are a single
  // millisecond off hold only while the clock still shows this value when the frame is handled.
  const std::int64_t now = tw::now_ms();
  // One refused message: `setup` changes the prepared session before it is attached and may be
  // empty, and `words` is the expected start of the refusal text.
  struct Case {
    std::string name;
    ShareSide side;
    ShareStage stage;
    Wire message;
    std::string words;
    std::function<void(Session&)> setup;
  };
  // Gets an offer past the check that the guest confirmed the digits, so that the rows using it
  // reach the later checks of end, version and text.
  auto confirmed = [](Session& s) { s.confirmed_here = true; };
  ts::SessionRules rules{1, "Be kind", now};
  // Rows after the plain stage refusals break one check each, with `setup` satisfying those before
  // it. For example, the offer of empty rules has a confirmed guest, a valid end and version 1,
  // and fails only because " \n " is blank. The limits are hit by the smallest step: 86'400'001 is
  // 24 hours plus one millisecond, and 4'200'001 is one millisecond more than an hour plus the
  // proposed 10 minutes.
  const Case cases[] = {
      {"host takes no offer", ShareSide::Host, ShareStage::Verifying, wire::Offer{rules, {}, "x", now + 1000},
       std::string(kUnexpected), {}},
      {"join on a link", ShareSide::Host, ShareStage::Verifying, wire::Join{}, std::string(kUnexpected), {}},
      {"guest takes no verified", ShareSide::Guest, ShareStage::Verifying, wire::Verified{},
       std::string(kUnexpected), {}},
      {"opened before acceptance", ShareSide::Guest, ShareStage::Reviewing, wire::Opened{now, now + 1000, ""},
       std::string(kUnexpected), {}},
      {"second verified", ShareSide::Host, ShareStage::Reviewing, wire::Verified{}, std::string(kUnexpected), {}},
      {"ping before open", ShareSide::Host, ShareStage::Verifying, wire::Ping{1}, std::string(kUnexpected), {}},
      {"bye before open", ShareSide::Guest, ShareStage::Reviewing, wire::Bye{}, std::string(kUnexpected), {}},
      {"abort once open", ShareSide::Host, ShareStage::Open, wire::Abort{}, std::string(kUnexpected), {}},
      {"host takes no entry", ShareSide::Host, ShareStage::Open, wire::Entry{}, std::string(kUnexpected), {}},
      {"host takes no rules", ShareSide::Host, ShareStage::Open, wire::RulesChange{rules}, std::string(kUnexpected),
       {}},
      {"host takes no extended", ShareSide::Host, ShareStage::Open, wire::Extended{"a", now + 7'200'000},
       std::string(kUnexpected), {}},
      {"prompt", ShareSide::Guest, ShareStage::Open, wire::Prompt{"p", "hi"}, std::string(kUnexpected), {}},
      {"grants", ShareSide::Guest, ShareStage::Open, wire::GrantsChange{}, std::string(kUnexpected), {}},
      {"resume", ShareSide::Host, ShareStage::Open, wire::Resume{}, std::string(kUnexpected), {}},
      {"verified past the deadline", ShareSide::Host, ShareStage::Verifying, wire::Verified{},
       "the shared verification expired", [&](Session& s) { s.verify_deadline = now; }},
      {"offer before confirming", ShareSide::Guest, ShareStage::Verifying, wire::Offer{rules, {}, "", now + 1000},
       "the guest has not confirmed the digits", {}},
      {"offer ending a millisecond too late", ShareSide::Guest, ShareStage::Verifying,
       wire::Offer{rules, {}, "", now + 86'400'001}, "invalid shared session end", confirmed},
      {"offer ending now", ShareSide::Guest, ShareStage::Verifying, wire::Offer{rules, {}, "", now},
       "invalid shared session end", confirmed},
      {"offer of version 0", ShareSide::Guest, ShareStage::Verifying,
       wire::Offer{{0, "Be kind", now}, {}, "", now + 1000}, "invalid rules version", confirmed},
      {"offer of empty rules", ShareSide::Guest, ShareStage::Verifying,
       wire::Offer{{1, " \n ", now}, {}, "", now + 1000}, "rules are empty", confirmed},
      {"accept of another version", ShareSide::Host, ShareStage::Reviewing, wire::Accept{2, {}, {}, ""},
       "the guest agreed to another rules version", [&](Session& s) { s.state.ends_at = now + 1000; }},
      {"accept unsigned", ShareSide::Host, ShareStage::Reviewing, wire::Accept{1, {}, {}, std::string(128, 'a')},
       "guest did not sign these terms", [&](Session& s) { s.state.ends_at = now + 1000; }},
      {"accept after the offer expired", ShareSide::Host, ShareStage::Reviewing, wire::Accept{1, {}, {}, ""},
       "shared offer expired", [&](Session& s) { s.state.ends_at = now; }},
      {"opened with another end", ShareSide::Guest, ShareStage::Reviewing, wire::Opened{now, now + 2000, ""},
       "invalid shared session time",
       [&](Session& s) {
         // Without the acceptance, `opened` would already be refused as unexpected for the stage,
         // as in the earlier row, and the time check would not be reached.
         s.terms_accepted = true;
         // The offer ended at now + 1000 while the message says now + 2000; the host may not move
         // the end when it opens.
         s.state.ends_at = now + 1000;
       }},
      {"opened unsigned", ShareSide::Guest, ShareStage::Reviewing, wire::Opened{now, now + 1000, ""},
       "host did not sign these terms",
       [&](Session& s) {
         // Accepted terms and an equal end let the message pass the stage and time checks, leaving
         // the empty signature as the reason for the refusal.
         s.terms_accepted = true;
         s.state.ends_at = now + 1000;
       }},
      {"entry without a chat", ShareSide::Guest, ShareStage::Open, wire::Entry{}, "shared chat missing",
       [](Session& s) { s.state.agent_id.reset(); }},
      {"rules going back", ShareSide::Guest, ShareStage::Open, wire::RulesChange{{1, "Be kind", now}},
       "shared rules version went backwards", [](Session& s) { s.state.rules.version = 2; }},
      {"rules changed under the same version", ShareSide::Guest, ShareStage::Open,
       wire::RulesChange{{1, "Other", now}}, "shared rules changed under the same version", {}},
      {"extension id", ShareSide::Guest, ShareStage::Open, wire::Extend{"a b", 10, now}, "invalid shared extension id",
       {}},
      {"accepting reply on the guest", ShareSide::Guest, ShareStage::Open, wire::ExtendReply{"x-1", true},
       "only the host confirms a new deadline",
       [&](Session& s) { s.state.extension = ts::ShareExtension{"x-1", 10, Where::Here, now}; }},
      {"extended nobody asked for", ShareSide::Guest, ShareStage::Open, wire::Extended{"x-1", now + 4'200'000},
       "the guest did not accept this new deadline", {}},
      {"extended to another end", ShareSide::Guest, ShareStage::Open, wire::Extended{"x-1", now + 4'200'001},
       "unexpected shared deadline",
       [&](Session& s) { s.state.extension = ts::ShareExtension{"x-1", 10, Where::Here, now}; }},
      {"log line 257", ShareSide::Guest, ShareStage::Open, wire::Log{ts::ShareLogEntry{session_id, 257}},
       "shared session log limit exceeded", {}},
      {"log line without the other key", ShareSide::Host, ShareStage::Open,
       wire::Log{ts::ShareLogEntry{session_id, 1}}, "shared peer key missing", [](Session& s) { s.peer_key.reset(); }},
  };
  for (const auto& c : cases) {
    // Throws away what earlier cases logged, so that a matching line found below belongs to this
    // case.
    lines.take();
    Computer& comp = c.side == ShareSide::Host ? host : guest;
    // Empties the list of published states for the same reason: the last check of the loop needs
    // one that this case caused.
    comp.published();
    run(
        [&]() -> tw::Task<void> {
          Session s = connected(c.side, c.stage);
          if (c.setup) c.setup(s);
          auto p = co_await attached(comp, std::move(s));
          SEND(p, c.message);
          const std::function<bool()> is_ended = [&] { return ended(comp); };
          // The result is checked together with the case name, so a message that was wrongly
          // accepted is reported by its row.
          const bool done = co_await until(is_ended);
          EXPECT_TRUE(done) << c.name;
        },
        0ns);
    comp.on([&](Session& s) {
      EXPECT_EQ(s.state.stage, ShareStage::Ended) << c.name;
      EXPECT_EQ(s.state.ended, ShareEnd::Refused) << c.name;
      // A refusal is a decision about a bad frame and not about a person leaving, so neither
      // computer is named as the one who ended the session.
      EXPECT_FALSE(s.state.ended_by) << c.name;
      EXPECT_FALSE(s.link) << c.name;
    });
    const auto logged = lines.take();
    const std::string want = "debug: shared session frame refused: " + c.words;
    // `rfind(want, 0) == 0` tests whether the line starts with the expected text. The whole list
    // is searched because other lines may be logged around the refusal.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
        << c.name << ": " << (logged.empty() ? "(nothing logged)" : logged.back());
    // The end must also be published, or whoever shows the session would go on showing it as
    // running.
    EXPECT_FALSE(comp.published().empty()) << c.name;
  }
}

// Messages taken without ending the session, and what each changes.
TEST_F(ShareStage_, AcceptedRowsAndTheirEdges) {
  run(
      [&]() -> tw::Task<void> {
        const std::int64_t now = tw::now_ms();
        // An offer ending exactly 24 hours from now is taken: the grants
        // capped, folder and agent cleaned, digits cleared.
        {
          Session s = connected(ShareSide::Guest, ShareStage::Verifying);
          // An offer is taken only after this side confirmed the digits; the table above has the
          // refusal for the other case.
          s.confirmed_here = true;
          // Put in so that the later check can see the digits being cleared on the step to
          // reviewing.
          s.state.sas = "123456789012";
          auto p = co_await attached(guest, std::move(s));
          // Seven levels, of which the cap lowers three: the third and sixth go from `Allow` to
          // `Ask` and the seventh from `Allow` to `Off`. The first stays `Allow`, so the cap
          // differs by position.
          ts::Grants wide{Level::Allow, Level::Ask, Level::Allow, Level::Ask, Level::Off, Level::Allow, Level::Allow};
          SEND(p, wire::Offer{{3, "Look only\r\n", now - 5}, wide, "\u200Bweb\x01site",
                                           now + 86'400'000, ts::ShareDuration::Today,
                                           ts::ShareAgent{"\u202Eclaude\u200B" + std::string(40, 'c'), "Fix\x07"}});
          UNTIL(([&] { return guest.on([](Session& s) { return s.state.stage; }) ==
                                                ShareStage::Reviewing; }));
          guest.on([&](Session& s) {
            // The trailing line break is trimmed, while the version and update time are kept as
            // sent.
            EXPECT_EQ(s.state.rules, (ts::SessionRules{3, "Look only", now - 5}));
            EXPECT_EQ(s.state.there, (ts::Grants{Level::Allow, Level::Ask, Level::Ask, Level::Ask, Level::Off,
                                                 Level::Ask, Level::Off}));
            // Both the zero-width space in front and the control character in the middle are
            // dropped, leaving the letters joined.
            EXPECT_EQ(s.state.host_folder, "website");
            EXPECT_EQ(s.state.ends_at, now + 86'400'000);
            EXPECT_EQ(s.state.duration, ts::ShareDuration::Today);
            ASSERT_TRUE(s.state.agent_there);
            // Invisible characters go first and the length is cut afterwards: "claude" and 40
            // letters make 46 characters, and the 32 that remain are "claude" and 26 letters.
            EXPECT_EQ(s.state.agent_there->provider, "claude" + std::string(26, 'c'));
            EXPECT_EQ(s.state.agent_there->name, "Fix");
            EXPECT_FALSE(s.state.sas);
          });
        }
        // Open guest: ping, pong, same rules, newer rules, extensions.
        {
          Session s = connected(ShareSide::Guest, ShareStage::Open);
          // Copied before the session is moved into the manager. Extension messages must name
          // exactly this deadline to count.
          const std::int64_t ends = *s.state.ends_at;
          const auto first_rules = s.state.rules;
          // Makes the session look as if the proposal "no-1" had been refused before, so a repeat
          // can be answered from memory.
          s.last_extension_answer = wire::ExtendReply{"no-1", false};
          auto p = co_await attached(guest, std::move(s));
          SEND(p, wire::Ping{41});
          // The pong carries the number of its ping, which lets later steps tell which ping was
          // answered.
          const Wire pong = co_await next_raw(p);
          EXPECT_EQ(pong, Wire(wire::Pong{41}));
          SEND(p, wire::Pong{7});
          SEND(p, wire::RulesChange{first_rules});
          // A proposal made against another deadline is ignored.
          SEND(p, wire::Extend{"old-1", 10, ends - 1});
          // A refused id asked again gets the same refusal.
          SEND(p, wire::Extend{"no-1", 10, ends});
          // This is the next message after pong 41, so the stray pong, the unchanged rules and the
          // outdated proposal sent nothing back.
          const Wire again = co_await next_raw(p);
          EXPECT_EQ(again, Wire(wire::ExtendReply{"no-1", false}));
          guest.on([&](Session& s) {
            EXPECT_EQ(s.state.stage, ShareStage::Open);
            EXPECT_EQ(s.state.rules, first_rules);
            // Neither the outdated proposal nor the repeated one became pending.
            EXPECT_FALSE(s.state.extension);
          });
          // A higher version replaces the rules. The text is normalised on the way in: "\r\n"
          // becomes "\n" and the trailing space is removed.
          SEND(p, wire::RulesChange{{2, "New\r\nrules ", now}});
          SEND(p, wire::Extend{"ext-1", 15, ends});
          // Not later than the deadline: ignored.
          SEND(p, wire::Extended{"ext-1", ends});
          // Works as a barrier: frames on a connection are handled in order, so once pong 42
          // arrives the rules, the proposal and the ignored deadline before it have been dealt
          // with. The next ping does the same.
          SEND(p, wire::Ping{42});
          {
            const Wire got_ = co_await next_raw(p);
            EXPECT_EQ(got_, Wire(wire::Pong{42}));
          }
          guest.on([&](Session& s) {
            EXPECT_EQ(s.state.stage, ShareStage::Open);
            EXPECT_EQ(s.state.rules, (ts::SessionRules{2, "New\nrules", now}));
            ASSERT_TRUE(s.state.extension);
            // `There` marks the proposal as coming from the other computer, and its time is the
            // moment of receipt on this side's clock.
            EXPECT_EQ(*s.state.extension, (ts::ShareExtension{"ext-1", 15, Where::There, now}));
            EXPECT_EQ(s.state.ends_at, ends);
            s.extension_accepted = true;  // the person said yes
          });
          // The new end must be the old one plus the proposed minutes exactly: 15 * 60'000 =
          // 900'000 milliseconds. With `extension_accepted` still false the message would end the
          // session as refused.
          SEND(p, wire::Extended{"ext-1", ends + 15 * 60'000});
          SEND(p, wire::Ping{43});
          {
            const Wire got_ = co_await next_raw(p);
            EXPECT_EQ(got_, Wire(wire::Pong{43}));
          }
          guest.on([&](Session& s) {
            EXPECT_EQ(s.state.ends_at, ends + 15 * 60'000);
            // The proposal and the yes are cleared together, so this consent cannot count for a
            // later proposal.
            EXPECT_FALSE(s.state.extension);
            EXPECT_FALSE(s.extension_accepted);
          });
          // The reason in the `bye` is taken over as it is, and the other computer is recorded as
          // the one who ended the session.
          SEND(p, wire::Bye{ShareEnd::Expired});
          UNTIL(([&] { return ended(guest); }));
          guest.on([](Session& s) {
            EXPECT_EQ(s.state.ended, ShareEnd::Expired);
            EXPECT_EQ(s.state.ended_by, Where::There);
          });
        }
        // The host keeps its own pending proposal against the guest's.
        {
          Session s = connected(ShareSide::Host, ShareStage::Open);
          const std::int64_t ends = *s.state.ends_at;
          s.state.extension = ts::ShareExtension{"mine-1", 5, Where::Here, now};
          auto p = co_await attached(host, std::move(s));
          SEND(p, wire::Extend{"theirs-1", 10, ends});
          // A refusal of our proposal clears it.
          SEND(p, wire::ExtendReply{"mine-1", false});
          SEND(p, wire::Ping{1});
          const Wire pong_1 = co_await next_raw(p);
          (void)pong_1;
          // An empty slot shows two things: the refusal matched "mine-1", and "theirs-1" had not
          // replaced it, since the refusal of another id would have left "theirs-1" pending.
          host.on([](Session& s) { EXPECT_FALSE(s.state.extension); });
          // With the host's own proposal gone, the same kind of message from the guest is now
          // stored.
          SEND(p, wire::Extend{"theirs-2", 10, ends});
          SEND(p, wire::Ping{2});
          const Wire pong_2 = co_await next_raw(p);
          (void)pong_2;
          host.on([&](Session& s) {
            ASSERT_TRUE(s.state.extension);
            EXPECT_EQ(s.state.extension->id, "theirs-2");
          });
        }
        // Abort while verifying ends the session by the other computer.
        {
          auto p = co_await attached(host, connected(ShareSide::Host, ShareStage::Verifying));
          // `abort` belongs to the stages before opening; the table above has it refused once the
          // session is open.
          SEND(p, wire::Abort{ShareEnd::Mismatch});
          UNTIL(([&] { return ended(host); }));
          host.on([](Session& s) {
            EXPECT_EQ(s.state.ended, ShareEnd::Mismatch);
            EXPECT_EQ(s.state.ended_by, Where::There);
          });
        }
      },
      0ns);
}

// Line 256 of the other computer is stored; 257 ends the session.
TEST_F(ShareStage_, LogLimit) {
  run(
      [&]() -> tw::Task<void> {
        const std::int64_t now = tw::now_ms();
        Session s = connected(ShareSide::Host, ShareStage::Open);
        const std::string id = s.state.session_id;
        // The first 255 lines go straight into the store, signed with the guest's key as real ones
        // would be, so that only the two lines around the limit have to travel over the
        // connection.
        for (std::uint64_t seq = 1; seq <= 255; ++seq)
          slog::append_remote(host.store, id, ShareSide::Host, guest.key.public_key(),
                              foreign_line(ShareSide::Guest, seq, now), now);
        auto p = co_await attached(host, std::move(s));
        SEND(p, wire::Log{foreign_line(ShareSide::Guest, 256, now)});
        SEND(p, wire::Ping{1});
        const Wire pong_1 = co_await next_raw(p);
        (void)pong_1;
        EXPECT_EQ(host.store.share_log(id).size(), 256u);
        host.on([](Session& s) { EXPECT_EQ(s.state.stage, ShareStage::Open); });
        SEND(p, wire::Log{foreign_line(ShareSide::Guest, 257, now)});
        UNTIL(([&] { return ended(host); }));
        EXPECT_EQ(host.store.share_log(id).size(), 256u);
      },
      0ns);
  const auto logged = lines.take();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "debug: shared session frame refused: shared session log limit exceeded");
}

// A broken link refuses; a closed one loses a session still being set up,
// and only marks an open one's link down; events of a replaced link are
// dropped.
TEST_F(ShareStage_, LinkEvents) {
  run(
      [&]() -> tw::Task<void> {
        {
          auto p = co_await attached(host, connected(ShareSide::Host, ShareStage::Verifying));
          // Written as raw bytes because `write_wire` takes only whole messages. The reader must
          // treat this as a broken link, which is refused, and not as a stream that ended.
          const std::string empty_frame(4, '\0');
          co_await p.their_streams.send->write_all(std::span<const char>(empty_frame.data(), empty_frame.size()));
          UNTIL(([&] { return ended(host); }));
          host.on([](Session& s) {
            EXPECT_EQ(s.state.ended, ShareEnd::Refused);
            EXPECT_FALSE(s.state.ended_by);
          });
        }
        {
          auto p = co_await attached(host, connected(ShareSide::Host, ShareStage::Verifying));
          // Finishing the stream between frames is an orderly close, so the session is lost and
          // not refused.
          p.their_streams.send->finish();
          UNTIL(([&] { return ended(host); }));
          host.on([](Session& s) { EXPECT_EQ(s.state.ended, ShareEnd::LinkLost); });
        }
        {
          host.published();
          lines.take();
          Session s = connected(ShareSide::Host, ShareStage::Open);
          const std::string id = s.state.session_id;
          auto p = co_await attached(host, std::move(s));
          // Read before the close and compared exactly with `down_since` below, so the clock must
          // not move in between.
          const std::int64_t at = tw::now_ms();
          p.their_streams.send->finish();
          // Waits for the link to go and not for the end of the session, because an open session
          // survives the loss.
          UNTIL(([&] { return host.on([](Session& s) { return !s.link; }); }));
          host.on([&](Session& s) {
            EXPECT_EQ(s.state.stage, ShareStage::Open);
            // Latency and path are emptied along with the connected flag, as they described a link
            // that is gone.
            EXPECT_EQ(s.state.link, (ts::ShareLink{false, std::nullopt, std::nullopt, at}));
            EXPECT_TRUE(s.lost_at);
          });
          const auto rows = host.store.share_log(id);
          // The assertions of the test library leave with a plain `return`, which a coroutine may
          // not contain, so the body uses `CO_ASSERT`. Inside the ordinary lambdas the usual form
          // is fine.
          CO_ASSERT(!rows.empty());
          EXPECT_EQ(rows.back().event, "link_lost");
          EXPECT_EQ(rows.back().detail, "");
          // Attaching and losing the link have together published one state since the list was
          // emptied.
          EXPECT_EQ(host.published().size(), 1u);
        }
        {
          // Link 1 replaced by link 2: a `bye` on the first changes nothing.
          auto first = co_await attached(host, connected(ShareSide::Host, ShareStage::Open));
          auto second = co_await connect();
          host.attach(second.ours, second.our_streams);
          // Drops what the two attaches published, so that the count below covers just the events
          // after the replacement.
          host.published();
          SEND(first, wire::Bye{ShareEnd::Ended});
          SEND(second, wire::Ping{5});
          {
            const Wire got_ = co_await next_raw(second);
            EXPECT_EQ(got_, Wire(wire::Pong{5}));
          }
          host.on([](Session& s) { EXPECT_EQ(s.state.stage, ShareStage::Open); });
          EXPECT_EQ(host.published().size(), 1u);  // the ping's, after every event
          // The same message as on the first link, now on the current one, does end the session;
          // it was ignored before because of where it came from and not because of its content.
          SEND(second, wire::Bye{ShareEnd::Ended});
          UNTIL(([&] { return ended(host); }));
          host.on([](Session& s) { EXPECT_EQ(s.state.ended_by, Where::There); });
        }
      },
      0ns);
}

// The link state from the connection's paths: the selected one, else the
// only one; relayed or direct.
TEST_F(ShareStage_, AttachTakesThePath) {
  run(
      [&]() -> tw::Task<void> {
        auto p = co_await attached(host, connected(ShareSide::Host, ShareStage::Verifying));
        // Taken from the connection itself, so the expected path follows whatever the fabric set
        // up. An address that is neither relay nor IP gives no path.
        const auto paths = p.ours->paths();
        host.on([&](Session& s) {
          EXPECT_TRUE(s.state.link.connected);
          EXPECT_FALSE(s.state.link.latency_ms);
          EXPECT_FALSE(s.state.link.down_since);
          EXPECT_FALSE(s.lost_at);
          ASSERT_EQ(paths.size(), 1u);
          const bool relayed = std::holds_alternative<tw_p2p::RelayAddr>(paths[0].remote);
          const bool direct = std::holds_alternative<tw_p2p::IpAddr>(paths[0].remote);
          const std::optional<ts::LinkPath> want =
              relayed ? std::optional(ts::LinkPath::Relay)
                      : direct ? std::optional(ts::LinkPath::Direct) : std::nullopt;
          EXPECT_EQ(s.state.link.path, want);
          ASSERT_TRUE(s.link);
          // The link is told at the attach whether the session is open. It is still verifying
          // here, and the second attach below finds it open.
          EXPECT_FALSE(s.link->is_open());
        });
        auto again = co_await connect();
        // The path is switched before the attach because that is when it is read into the link
        // state.
        tw_p2p::Fabric::switch_path(*again.ours, tw_p2p::RelayAddr{});
        // Set before the attach for the same reason: the new link takes its open state from the
        // stage it finds.
        host.on([](Session& s) { s.state.stage = ShareStage::Open; });
        host.attach(again.ours, again.our_streams);
        host.on([](Session& s) {
          EXPECT_EQ(s.state.link.path, ts::LinkPath::Relay);
          EXPECT_TRUE(s.link->is_open());
        });
      },
      0ns);
}

// The digest places keys and grants by role: both sides get the same bytes,
// each side's signature verifies with its public key, and the grants go in
// capped.
TEST_F(ShareStage_, TermsDigestByRole) {
  // Lies ahead because the digest refuses terms that have expired, and both sessions share it
  // because the end must be the same on both sides.
  const std::int64_t ends = tw::now_ms() + 60'000;
  auto make = [&](ShareSide side) {
    Session s = connected(side, ShareStage::Reviewing);
    s.state.ends_at = ends;
    return s;
  };
  Session h_s = make(ShareSide::Host);
  Session g_s = make(ShareSide::Guest);
  const ts::Grants off{};
  // Goes above the cap in the third and seventh place. `capped` below is what remains: the third
  // falls to `Ask` and the seventh to `Off`.
  const ts::Grants asked{Level::Off, Level::Off, Level::Allow, Level::Off, Level::Off, Level::Off, Level::Allow};
  const ts::Grants capped{Level::Off, Level::Off, Level::Ask, Level::Off, Level::Off, Level::Off, Level::Off};
  EXPECT_EQ(manager::capped(asked), capped);
  const auto digest = host.m->terms_digest(h_s, off);
  // Each session calls its own key "here" and the other's "peer", so equal digests need the keys
  // placed by host and guest and not by point of view.
  EXPECT_EQ(guest.m->terms_digest(g_s, off), digest);
  EXPECT_EQ(host.m->terms_digest(h_s, asked), host.m->terms_digest(h_s, capped));
  // Guards against grants being left out of the digest, which the comparison before this one would
  // not notice.
  EXPECT_NE(host.m->terms_digest(h_s, capped), digest);
  const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  EXPECT_TRUE(tarnwell::share::keys::verify(guest.key.public_key(), bytes, guest.m->terms_signature(g_s, off)));
  EXPECT_TRUE(tarnwell::share::keys::verify(host.key.public_key(), bytes, host.m->terms_signature(h_s, off)));
  // The rules' update time takes no part.
  g_s.state.rules.updated_at += 5;
  EXPECT_EQ(guest.m->terms_digest(g_s, off), digest);

  // Gives the error text, or an empty string when nothing was thrown, so a missing error shows up
  // as a plain mismatch.
  auto error = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const tw::Error& e) {
      return e.chain();
    }
    return "";
  };
  Session s = make(ShareSide::Host);
  s.state.peer.reset();
  EXPECT_EQ(error([&] { host.m->terms_digest(s, off); }), "shared peer missing");
  s = make(ShareSide::Host);
  s.key.reset();
  EXPECT_EQ(error([&] { host.m->terms_signature(s, off); }), "shared session key missing");
  s = make(ShareSide::Host);
  s.peer_key.reset();
  EXPECT_EQ(error([&] { host.m->terms_digest(s, off); }), "shared peer key missing");
  s = make(ShareSide::Host);
  // An end equal to the current time already counts as expired; the offer needs at least a moment
  // left.
  s.state.ends_at = tw::now_ms();
  EXPECT_EQ(error([&] { host.m->terms_digest(s, off); }), "shared offer expired");
}

// The accept row: a valid signature over grants other than "off" still
// refuses; a valid one over "off" opens, answers `opened` and writes the
// opening lines.
TEST_F(ShareStage_, HostAcceptChecksGrantsAfterTheSignature) {
  // Both rounds send a signature that is valid for the grants in the message. They differ only in
  // the first level, `Ask` against `Off`.
  for (bool wide : {true, false}) {
    run(
        [&]() -> tw::Task<void> {
          Session h_s = connected(ShareSide::Host, ShareStage::Reviewing);
          Session g_s = connected(ShareSide::Guest, ShareStage::Reviewing);
          const std::int64_t ends = tw::now_ms() + 60'000;
          // Both sides need the same end, since it is part of what is signed; a difference would
          // fail as a bad signature and hide the check on the grants.
          h_s.state.ends_at = g_s.state.ends_at = ends;
          const ts::Grants grants =
              wide ? ts::Grants{Level::Ask, Level::Off, Level::Off, Level::Off, Level::Off, Level::Off, Level::Off}
                   : ts::Grants{};
          // The guest's session exists only to sign. It is not attached to a manager; the test
          // sends its `accept` by hand.
          const std::string sig = guest.m->terms_signature(g_s, grants);
          auto p = co_await attached(host, std::move(h_s));
          SEND(p, wire::Accept{1, grants, ts::ShareAgent{"codex\u200B", "Look"}, sig});
          if (wide) {
            UNTIL(([&] { return ended(host); }));
            co_return;
          }
          // `opened` first, then the opening lines.
          const Wire got = co_await next_raw(p);
          const auto* opened = got.get_if<wire::Opened>();
          CO_ASSERT(opened);
          EXPECT_EQ(opened->ends_at, ends);
          host.on([&](Session& s) {
            EXPECT_EQ(s.state.stage, ShareStage::Open);
            EXPECT_EQ(s.state.started_at, opened->started_at);
            EXPECT_EQ(s.state.agent_there, (ts::ShareAgent{"codex", "Look"}));
            EXPECT_TRUE(s.link->is_open());
          });
        },
        0ns);
    if (wide) {
      const auto logged = lines.take();
      ASSERT_FALSE(logged.empty());
      // The refusal names the agent protections and not the signature, so the signature had been
      // accepted by then.
      EXPECT_EQ(logged.back(), "debug: shared session frame refused: shared agent protections did not start");
    }
  }
}

// The length of a `today` session in real zones on a virtual wall clock.
class TodayLength : public ::testing::Test {
 protected:
  tw::VirtualClock clock;
  // Stays empty when `TZ` was not set, so that the teardown can tell unset from set to an empty
  // text and restore either.
  std::optional<std::string> saved;
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  void TearDown() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it worked out earlier, so a changed `TZ` needs `tzset` before
    // local times follow it.
    tzset();
  }
  static void zone(const char* name) {
    setenv("TZ", name, 1);
    tzset();
  }
  // Milliseconds of the local wall time `text` ("2024-11-02 23:59:59.999").
  static std::int64_t local_ms(const std::string& text) {
    // `tm` counts years from 1900 and months from 0, so 2024-11 becomes 124 and 10. With
    // `tm_isdst` at -1, `mktime` decides about summer time itself; the times in the table are ones
    // that occur only once. It uses the zone set last.
    std::tm t{};
    int ms = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                          &t.tm_min, &t.tm_sec, &ms),
              7);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&t)) * 1000 + ms;
  }
  static std::string error(std::int64_t now) {
    try {
      manager::until_local_midnight(now);
    } catch (const tw::Error& e) {
      return e.chain();
    }
    return "";
  }
};

TEST_F(TodayLength, Zones) {
  struct Case {
    const char* zone;
    std::string at;
    std::int64_t length;  // 0: fails with `words`
    std::string words;
  };
  // The length is real time up to the next local midnight, capped at 24 hours. At midnight itself
  // that is a whole day and not 0. On the 25-hour day in Berlin, 01:00 still has exactly 24 hours
  // left. Havana at 23:00 gets one hour because the first of the two midnights counts; the second
  // would give two. From 18:30 in UTC it is 5.5 hours, 19'800'000 milliseconds.
  const Case cases[] = {
      {"Europe/Berlin", "2024-06-10 23:59:59.999", 1, ""},
      {"Europe/Berlin", "2024-06-10 00:00:00.000", 86'400'000, ""},
      {"Europe/Berlin", "2024-06-10 12:00:00.000", 43'200'000, ""},
      // 25 hours from this midnight to the next: at most a day.
      {"Europe/Berlin", "2024-10-27 00:00:00.000", 86'400'000, ""},
      {"Europe/Berlin", "2024-10-27 01:00:00.000", 86'400'000, ""},
      // 23 hours.
      {"Europe/Berlin", "2024-03-31 00:00:00.000", 82'800'000, ""},
      // Midnight twice (clocks go back from 01:00 to 00:00): the earlier.
      {"America/Havana", "2024-11-02 23:00:00.000", 3'600'000, ""},
      // No midnight (clocks jump from 00:00 to 01:00).
      {"America/Sao_Paulo", "2018-11-03 12:00:00.000", 0, "local midnight is unavailable"},
      {"UTC", "2024-01-01 18:30:00.000", 19'800'000, ""},
  };
  for (const auto& c : cases) {
    // Must come before `local_ms`, which reads the text in the current zone; the other way round,
    // `now` would belong to the zone of the previous row.
    zone(c.zone);
    const std::int64_t now = local_ms(c.at);
    clock.set_wall_ms(now);
    if (c.length == 0) {
      EXPECT_EQ(error(now), c.words) << c.zone << " " << c.at;
    } else {
      EXPECT_EQ(manager::until_local_midnight(now), c.length) << c.zone << " " << c.at;
      // `duration_ms` must agree with the midnight function for `Today`. The fixed lengths checked
      // after the loop do not depend on the start, so 0 will do there.
      EXPECT_EQ(manager::duration_ms(ts::ShareDuration::Today, now), c.length) << c.zone << " " << c.at;
    }
  }
  EXPECT_EQ(manager::duration_ms(ts::ShareDuration::Hour, 0), 3'600'000);
  EXPECT_EQ(manager::duration_ms(ts::ShareDuration::EightHours, 0), 28'800'000);
}

// Two managers from confirmed digits to an open session: the guest's
// confirmation goes out at once, the host offers once both confirmed, the
// guest accepts, the host opens; both logs hold the opening lines of both
// writers; the host's new items reach the guest's watch chat.
TEST_F(ShareStage_, TwoComputersOpenAndRelay) {
  // Subscribed before the sessions exist, so that no event for the watch chat can be missed.
  auto watch = guest.hub.subscribe();
  run(
      [&]() -> tw::Task<void> {
        auto p = co_await connect();
        // Both sessions are in place before either end is attached, because a manager may receive
        // a frame as soon as the other one is running.
        host.put(connected(ShareSide::Host, ShareStage::Verifying));
        guest.put(connected(ShareSide::Guest, ShareStage::Verifying));
        host.attach(p.ours, p.our_streams);
        guest.attach(p.theirs, p.their_streams);
        host.m->verify(ts::ShareVerify{true, std::nullopt, false});
        // One confirmation is not enough: the host waits for the guest's `verified` before it
        // offers.
        host.on([](Session& s) { EXPECT_EQ(s.state.stage, ShareStage::Verifying); });
        guest.m->verify(ts::ShareVerify{true, "Studio", true});
        // The guest gets here only through the host's offer, so this wait covers the whole
        // exchange of confirmations.
        UNTIL(([&] { return guest.on([](Session& s) { return s.state.stage; }) ==
                                              ShareStage::Reviewing; }));
        const auto review = *guest.m->state();
        EXPECT_EQ(review.peer->nickname, "Studio");
        EXPECT_TRUE(review.peer->remembered);
        EXPECT_EQ(review.host_folder, "web");
        EXPECT_EQ(review.agent_there, (ts::ShareAgent{"claude", "Build"}));
        // Names the version that was just reviewed, as the host refuses any other, and leaves the
        // grants at their default of off.
        guest.m->accept_terms(ts::ShareAccept{review.rules.version, {}, std::nullopt, std::nullopt});
        UNTIL(([&] {
          return guest.on([](Session& s) { return s.state.stage; }) == ShareStage::Open &&
                 host.on([](Session& s) { return s.state.stage; }) == ShareStage::Open;
        }));
        // The host fixes the start and the guest takes it from `opened`, so the two clocks cannot
        // disagree about it.
        EXPECT_EQ(host.m->state()->started_at, guest.m->state()->started_at);
        EXPECT_EQ(host.m->state()->ends_at, guest.m->state()->ends_at);
        // Sorted because each computer mixes its own lines with those arriving from the other, and
        // that order may differ between the two.
        const auto lines_of = [&](Computer& c) {
          std::vector<std::string> out;
          for (const auto& r : c.store.share_log(session_id)) out.push_back(r.origin + " " + r.event + " " + r.detail);
          std::sort(out.begin(), out.end());
          return out;
        };
        const std::vector<std::string> want{"guest accepted v1", "guest joined ", "host accepted v1", "host invite_created hour",
                                            "host joined "};
        // The lines are exchanged after both sides are open, so the stage alone does not show that
        // they have arrived. Five on each side means both writers' lines are in both stores.
        UNTIL(([&] { return lines_of(host).size() == 5 && lines_of(guest).size() == 5; }));
        EXPECT_EQ(lines_of(host), want);
        EXPECT_EQ(lines_of(guest), want);
        EXPECT_TRUE(host.m->log_page(ts::GetShareLog{}).intact);
        EXPECT_TRUE(guest.m->log_page(ts::GetShareLog{}).intact);

        // The host's agent says something new: it reaches the watch chat.
        tl::TimelineItem item;
        item.id = "item-1";
        item.agent_id = "agent-1";
        item.seq = 1;
        item.updated_at = tw::now_ms();
        item.kind = tl::KindAssistantMessage{"Done with the build", false};
        host.m->watch_items("agent-1", {item});
        const std::string chat = "share-" + session_id;
        std::vector<ev::Timeline> shown;
        // Each check empties the queue and collects the timeline events, skipping other kinds, so
        // that nothing is lost between two checks.
        UNTIL(([&] {
          while (auto r = watch.try_recv())
            if (r->is_event())
              if (const auto* t = std::get_if<ev::Timeline>(&r->event->event.kind)) shown.push_back(*t);
          return !shown.empty();
        }));
        // The guest sees the item under its own watch chat. The host's "agent-1" is replaced both
        // on the event and on the item inside it; missing one would leave an item pointing to a
        // chat the guest does not have.
        EXPECT_EQ(shown[0].agent_id, chat);
        CO_ASSERT(shown[0].items.size() == 1u);
        EXPECT_EQ(shown[0].items[0].agent_id, chat);
      },
      0ns);
}

}  // namespace

}  // namespace TW_UNIT_ID
