// The share methods through the request dispatcher against a share manager
// whose session sits on a fabric connection (the other computer is the test,
// reading what the manager sends): every refusal per method, the edge cases
// of each operation, what a call sends and publishes, and that a failing
// step keeps the earlier ones and publishes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/share_session_rig.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace manager = tarnwell::share::manager;
namespace link = tarnwell::share::link;
namespace peers = tarnwell::share::peers;
namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
namespace rpc = tw_protocol::rpc;
using manager::Session;
using tarnwell::session::Caps;
using tarnwell::session::Outcome;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using tarnwell::share::testing::Computer;
using ts::Level;
using ts::ShareEnd;
using ts::ShareSide;
using ts::ShareStage;
using ts::Where;
using ts::Wire;

const std::string kOff =
    R"({"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"})";

// `host` and `guest` come from the rig, each with its own store, hub and manager. A test puts a
// session straight into the stage it needs instead of walking through the earlier ones, then plays
// the other computer on the far end of `pair`.
class ShareOps : public ::testing::Test, public tarnwell::share::testing::SessionRig {
 protected:
  std::optional<Pair> pair;  // the connection of the session, when attached

  void SetUp() override { bind_both(); }
  void TearDown() override {
    // The connection is let go while both endpoints are still bound.
    pair.reset();
    unbind_both();
  }

  // The answer of `method` on computer `c`: the result text, or the error
  // code and message.
  std::string call(Computer& c, std::string method, std::string params = "{}", bool sharing = true) {
    // A new `App` for each call is enough, since whatever must last between calls lives in the
    // computer's store, hub and manager. With `sharing` false the manager pointer stays empty,
    // even though the computer has one.
    auto app = std::make_shared<tarnwell::App>();
    app->store = c.store;
    app->hub = c.hub;
    if (sharing) app->share = c.m;
    std::string out;
    // The task writes to `out` and reads the arguments by reference, which holds because `run`
    // finishes the task before `call` returns.
    run(
        [&]() -> tw::Task<void> {
          rpc::RequestFrame f;
          f.id = 1;
          f.method = method;
          f.params.text = params;
          auto op = tarnwell::session::dispatch(app, std::make_shared<Subscriptions>(),
                                                std::make_shared<const Peer>(Peer::local()),
                                                std::make_shared<Caps>(false), std::move(f));
          const Outcome o = co_await std::move(op);
          out = o.error ? std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message : o.result;
        },
        0ns);
    return out;
  }
  // Puts `s` in `c`, attached to a new connection when `linked`.
  void put(Computer& c, Session s, bool linked = true) {
    c.put(std::move(s));
    // An unlinked put leaves `pair` as it was, so `sent` must not be used after it: it would read
    // the connection of an earlier session.
    if (!linked) return;
    run(
        [&]() -> tw::Task<void> {
          auto p = co_await connect();
          c.attach(p.ours, p.our_streams);
          // Replaces the connection of an earlier put, so `sent` reads from the stream of the
          // newest session.
          pair = std::move(p);
        },
        0ns);
    // `published` empties the list it returns. Discarding it here makes later counts cover only
    // what the tested call publishes.
    c.published();
  }
  // The next message the session sent to the other computer, skipping log lines.
  Wire sent() {
    Wire got;
    run(
        [&]() -> tw::Task<void> {
          for (;;) {
            auto msg = co_await link::read_wire(*pair->their_streams.recv, link::kOpenLimit);
            // A closed stream fails the test here instead of handing back a default `Wire` that
            // could be taken for a message.
            if (!msg) throw tw::Error("stream ended");
            if (msg->get_if<wire::Log>()) continue;
            got = std::move(*msg);
            co_return;
          }
        },
        0ns);
    return got;
  }
  template <class F>
  auto on(Computer& c, F&& f) {
    return c.on(std::forward<F>(f));
  }
};

TEST_F(ShareOps, SwitchedOff) {
  for (const char* method : {"share.verify", "share.accept", "share.set_rules", "share.extend", "share.end",
                             "share.dismiss", "share.peers", "share.peer_update", "share.log"}) {
    // Each method gets parameters that decode, because undecodable ones are refused earlier with
    // another message and the missing manager would not be reached.
    const std::string params = std::string(method) == "share.verify"      ? R"({"matches":true})"
                               : std::string(method) == "share.accept"    ? R"({"rules_version":1,"grants":)" + kOff + "}"
                               : std::string(method) == "share.set_rules" ? R"({"text":"x"})"
                               : std::string(method) == "share.peer_update" ? R"({"key":"ab"})"
                               : std::string(method) == "share.log"       ? R"({"filter":"all"})"
                                                                          : "{}";
    EXPECT_EQ(call(host, method, params, false), "bad_request shared sessions are unavailable") << method;
  }
  // Reading the state is no error without a manager; it answers as if there were no session.
  EXPECT_EQ(call(host, "share.state", "{}", false), "null");
  // Here the manager is present but `matches` is missing. There is no session either, yet the
  // answer is about the parameters, so decoding comes first.
  const std::string undecoded = call(host, "share.verify", "{}");
  // `rfind` with position 0 tests for a prefix; the decoder's own wording after it is left open.
  EXPECT_EQ(undecoded.rfind("bad_request invalid params: ", 0), 0u) << undecoded;
}

// The blocks share one host and one guest store, so nicknames and blocks written under a
// computer's key outlive the session that caused them, while each `put` starts a fresh session.
TEST_F(ShareOps, Verify) {
  const std::string yes = R"({"matches":true})";
  EXPECT_EQ(call(host, "share.verify", yes), "bad_request no shared verification is waiting");
  put(host, connected(ShareSide::Host, ShareStage::Open), false);
  EXPECT_EQ(call(host, "share.verify", yes), "bad_request no shared verification is waiting");
  {
    Session s = connected(ShareSide::Host, ShareStage::Verifying);
    s.state.peer.reset();
    put(host, std::move(s), false);
    EXPECT_EQ(call(host, "share.verify", yes), "bad_request no other computer is present");
  }
  // Past the deadline a match expires, a mismatch still blocks and ends.
  {
    Session s = connected(ShareSide::Host, ShareStage::Verifying);
    // A deadline equal to the current time already counts as passed when the call checks it.
    s.verify_deadline = tw::now_ms();
    // Copied now, because `s` is moved into the computer on the next line.
    const std::string key = s.state.peer->key;
    put(host, std::move(s));
    EXPECT_EQ(call(host, "share.verify", yes), "bad_request the shared verification expired");
    // The expired match neither ended the session nor published anything, which is why the
    // mismatch below still finds it verifying.
    EXPECT_TRUE(host.published().empty());
    EXPECT_EQ(call(host, "share.verify", R"({"matches":false})"), "{}");
    // A session that is not open yet is closed with `abort`; `bye` is for open ones, as the end
    // tests show.
    EXPECT_EQ(sent(), Wire(wire::Abort{ShareEnd::Mismatch}));
    on(host, [](Session& s) {
      EXPECT_EQ(s.state.ended, ShareEnd::Mismatch);
      EXPECT_EQ(s.state.ended_by, Where::Here);
    });
    EXPECT_TRUE(peers::get(host.store, key)->blocked);
    EXPECT_EQ(host.published().size(), 1u);
    // The block sits in the store, not in the session, so it is lifted before the next blocks use
    // the host again.
    peers::unblock(host.store, key);
  }
  // The host confirming first sends nothing; a second confirmation changes
  // nothing and publishes nothing.
  {
    put(host, connected(ShareSide::Host, ShareStage::Verifying));
    EXPECT_EQ(call(host, "share.verify", R"({"matches":true,"nickname":" Lab\u200b ","remember":true})"), "{}");
    on(host, [](Session& s) {
      EXPECT_TRUE(s.confirmed_here);
      // One confirmation is not enough to leave this stage; the host moves on once the guest's
      // `verified` has arrived too.
      EXPECT_EQ(s.state.stage, ShareStage::Verifying);
      EXPECT_EQ(s.state.peer->nickname, "Lab");
      EXPECT_TRUE(s.state.peer->remembered);
      EXPECT_EQ(s.link->queued(), 0u);
    });
    EXPECT_EQ(host.published().size(), 1u);
    // The repeated call is answered with success but ignored as a whole, so its nickname `Other`
    // is not taken over.
    EXPECT_EQ(call(host, "share.verify", R"({"matches":true,"nickname":"Other"})"), "{}");
    EXPECT_TRUE(host.published().empty());
    on(host, [](Session& s) { EXPECT_EQ(s.state.peer->nickname, "Lab"); });
    // The guest's confirmation arrives: the terms go out.
    run(
        [&]() -> tw::Task<void> {
          const Wire v = wire::Verified{};
          co_await link::write_wire(*pair->their_streams.send, v);
          // The message is handled by the session's own reader, not by this task, so the stage has
          // to be polled until it changes.
          const std::function<bool()> reviewing = [&] {
            return host.on([](Session& s) { return s.state.stage; }) == ShareStage::Reviewing;
          };
          const bool ok = co_await until(reviewing);
          EXPECT_TRUE(ok);
        },
        0ns);
    const Wire offer = sent();
    ASSERT_TRUE(offer.get_if<wire::Offer>());
    // The end is fixed when the terms go out, and the offer carries the same value the host keeps,
    // so both computers work towards one moment.
    EXPECT_EQ(offer.get_if<wire::Offer>()->ends_at, host.m->state()->ends_at);
  }
  // The guest confirms by sending `verified`; without a link it fails but
  // the nickname given stays in the book.
  {
    // The guest has to tell the host, so the send is part of its confirmation: when it fails,
    // `confirmed_here` stays false and nothing is published, though the nickname was stored before
    // the send.
    Session s = connected(ShareSide::Guest, ShareStage::Verifying);
    const std::string key = s.state.peer->key;
    put(guest, std::move(s), false);
    EXPECT_EQ(call(guest, "share.verify", R"({"matches":true,"nickname":"Desk"})"),
              "bad_request shared link is unavailable");
    EXPECT_TRUE(guest.published().empty());
    EXPECT_EQ(peers::get(guest.store, key)->nickname, "Desk");
    on(guest, [](Session& s) { EXPECT_FALSE(s.confirmed_here); });
    EXPECT_EQ(call(guest, "share.verify", R"({"matches":true,"remember":true})"), "bad_request shared link is unavailable");
    // With the peer blocked the same call gets a different refusal, so the check on remembering
    // runs before the missing link is noticed.
    peers::block(guest.store, key, 1);
    EXPECT_EQ(call(guest, "share.verify", R"({"matches":true,"remember":true})"),
              "bad_request a blocked computer cannot be remembered");
  }
  {
    put(guest, connected(ShareSide::Guest, ShareStage::Verifying));
    // The same guest confirmation with a link: the message goes out and only then does the session
    // count as confirmed here.
    EXPECT_EQ(call(guest, "share.verify", yes), "{}");
    EXPECT_EQ(sent(), Wire(wire::Verified{}));
    on(guest, [](Session& s) { EXPECT_TRUE(s.confirmed_here); });
  }
}

TEST_F(ShareOps, Accept) {
  // `more` lands just before the closing brace, so it has to begin with its own comma, as in
  // `,"folder":""`.
  auto params = [](std::uint32_t version, const std::string& grants, const std::string& more = "") {
    return fmt::format(R"({{"rules_version":{},"grants":{}{}}})", version, grants, more);
  };
  const std::string ok = params(1, kOff);
  // Accepting takes a guest in the reviewing stage. No session, a reviewing host and an open guest
  // all miss that and get the same refusal.
  EXPECT_EQ(call(guest, "share.accept", ok), "bad_request review the shared session first");
  put(host, connected(ShareSide::Host, ShareStage::Reviewing), false);
  EXPECT_EQ(call(host, "share.accept", ok), "bad_request review the shared session first");
  put(guest, connected(ShareSide::Guest, ShareStage::Open), false);
  EXPECT_EQ(call(guest, "share.accept", ok), "bad_request review the shared session first");

  auto reviewing = [&] {
    Session s = connected(ShareSide::Guest, ShareStage::Reviewing);
    // 60'000 ms puts the end one minute ahead, so it is still in the future when the calls below
    // run.
    s.state.ends_at = tw::now_ms() + 60'000;
    return s;
  };
  put(guest, reviewing(), false);
  // The caller names the version of the rules it was shown. The session is at 1, so accepting 2 is
  // refused instead of agreeing to a text the user did not see.
  EXPECT_EQ(call(guest, "share.accept", params(2, kOff)), "bad_request the session rules changed");
  std::string asked = kOff;
  // Replaces the first `"off"`, five characters with its quotes, which is the `read` level. One
  // level above off is enough for a refusal.
  asked.replace(asked.find("\"off\""), 5, "\"ask\"");
  // A viewer brings nothing of its own: a raised grant, a folder or a provider is refused, and an
  // empty folder string still counts as given.
  for (const std::string& p : {params(1, asked), params(1, kOff, R"(,"folder":"")"),
                               params(1, kOff, R"(,"provider":"claude")")})
    EXPECT_EQ(call(guest, "share.accept", p), "bad_request this computer can join as a viewer") << p;
  // These parameters pass every check, so what fails is the send, and the failed attempt publishes
  // nothing.
  EXPECT_EQ(call(guest, "share.accept", ok), "bad_request shared link is unavailable");
  EXPECT_TRUE(guest.published().empty());

  put(guest, reviewing());
  const std::string snap = call(guest, "share.accept", ok);
  // Accepting does not open the session on the guest's side; it stays in review after its `accept`
  // has gone out.
  EXPECT_EQ(nlohmann::json::parse(snap)["stage"], "reviewing");
  const Wire accept = sent();
  ASSERT_TRUE(accept.get_if<wire::Accept>());
  // The `off` levels of `kOff` decode to the default `Grants`, so an unset grant means off.
  EXPECT_EQ(accept.get_if<wire::Accept>()->grants, ts::Grants{});
  EXPECT_EQ(accept.get_if<wire::Accept>()->sig.size(), 128u);
  EXPECT_EQ(guest.published().size(), 1u);
  // The first acceptance is remembered, so even an identical second one is refused while it is
  // pending.
  EXPECT_EQ(call(guest, "share.accept", ok), "bad_request the decision is already pending");
}

TEST_F(ShareOps, SetRules) {
  // There is no session yet, but the complaint is about the text, so the text is validated first.
  // Blanks and line ends alone count as empty.
  EXPECT_EQ(call(host, "share.set_rules", R"({"text":" \r\n "})"), "bad_request rules are empty");
  const std::string text = R"({"text":"No pushing"})";
  EXPECT_EQ(call(host, "share.set_rules", text), "bad_request only the host can edit rules in an open session");
  put(guest, connected(ShareSide::Guest, ShareStage::Open), false);
  EXPECT_EQ(call(guest, "share.set_rules", text), "bad_request only the host can edit rules in an open session");
  put(host, connected(ShareSide::Host, ShareStage::Reviewing), false);
  EXPECT_EQ(call(host, "share.set_rules", text), "bad_request only the host can edit rules in an open session");
  {
    Session s = connected(ShareSide::Host, ShareStage::Open);
    // The stage is still open, but an end time that has been reached closes the session to edits
    // just as a wrong stage does.
    s.state.ends_at = tw::now_ms();
    put(host, std::move(s), false);
    EXPECT_EQ(call(host, "share.set_rules", text), "bad_request only the host can edit rules in an open session");
  }
  {
    Session s = connected(ShareSide::Host, ShareStage::Open);
    s.state.rules.text = "No pushing";
    // The highest value of a 32-bit unsigned version. One more would wrap to 0, so a real change
    // has to be refused, while the unchanged text below needs no new version and still succeeds.
    s.state.rules.version = 4294967295u;
    put(host, std::move(s), false);
    // Unchanged after validation: the snapshot, nothing published.
    const std::string same = call(host, "share.set_rules", R"({"text":"  No pushing\r\n"})");
    EXPECT_EQ(nlohmann::json::parse(same)["rules"]["version"], 4294967295u);
    EXPECT_TRUE(host.published().empty());
    EXPECT_EQ(call(host, "share.set_rules", R"({"text":"Other"})"), "bad_request shared rules version exhausted");
  }
  put(host, connected(ShareSide::Host, ShareStage::Open), false);
  EXPECT_EQ(call(host, "share.set_rules", text), "bad_request shared link is unavailable");
  // The version is still 1: a failed send must not leave the host on rules the guest never
  // received.
  on(host, [](Session& s) { EXPECT_EQ(s.state.rules.version, 1u); });
  EXPECT_TRUE(host.published().empty());

  put(host, connected(ShareSide::Host, ShareStage::Open));
  const auto changed = nlohmann::json::parse(call(host, "share.set_rules", text));
  // One edit takes the version from 1 to 2, and the answer, the message to the guest and the log
  // row `v2` agree on it.
  EXPECT_EQ(changed["rules"]["version"], 2);
  EXPECT_EQ(changed["rules"]["text"], "No pushing");
  const Wire rules = sent();
  ASSERT_TRUE(rules.get_if<wire::RulesChange>());
  EXPECT_EQ(rules.get_if<wire::RulesChange>()->rules.version, 2u);
  const auto rows = host.store.share_log(session_id);
  // Stops the test here if the log is empty, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().event, "rules_changed");
  EXPECT_EQ(rows.back().detail, "v2");
  EXPECT_EQ(host.published().size(), 1u);
}

TEST_F(ShareOps, Extend) {
  const std::string ten = R"({"minutes":10})";
  const std::string disconnected = "bad_request the shared session is not connected";
  EXPECT_EQ(call(host, "share.extend", ten), disconnected);
  put(host, connected(ShareSide::Host, ShareStage::Open), false);
  EXPECT_EQ(call(host, "share.extend", ten), disconnected);
  // This session has a link but is still in review, whereas the one before was open without a
  // link. Extending needs both.
  put(host, connected(ShareSide::Host, ShareStage::Reviewing));
  EXPECT_EQ(call(host, "share.extend", ten), disconnected);
  {
    Session s = connected(ShareSide::Host, ShareStage::Open);
    // A session whose end has been reached can no longer be extended, even while the link is up.
    s.state.ends_at = tw::now_ms();
    put(host, std::move(s));
    EXPECT_EQ(call(host, "share.extend", ten), disconnected);
  }
  put(host, connected(ShareSide::Host, ShareStage::Open));
  // Missing minutes are treated like a value out of range: 0 and 61 are both refused, while 10
  // passes below.
  for (const std::string& p : {std::string("{}"), std::string(R"({"minutes":0})"), std::string(R"({"minutes":61})")})
    EXPECT_EQ(call(host, "share.extend", p), "bad_request invalid shared extension duration") << p;
  // With `accept` present the call is an answer to a proposal, not a new one, in spite of the
  // minutes. Nothing is pending, so the id `x` matches nothing.
  EXPECT_EQ(call(host, "share.extend", R"({"minutes":10,"accept":true,"id":"x"})"),
            "bad_request the shared extension proposal changed");
  // A proposal: `extend` against the current end, pending as ours.
  const auto made = nlohmann::json::parse(call(host, "share.extend", ten));
  const std::string id = made["extension"]["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(made["extension"]["asked_by"], "here");
  const Wire extend = sent();
  ASSERT_TRUE(extend.get_if<wire::Extend>());
  // The proposal carries the end it was made against, which lets the receiver tell whether both
  // sides start from the same time.
  EXPECT_EQ(extend.get_if<wire::Extend>()->prior_end, host.m->state()->ends_at);
  EXPECT_EQ(call(host, "share.extend", ten), "bad_request an extension is already pending");
  // The id is right, but the proposal is our own, and only the other computer may answer it.
  EXPECT_EQ(call(host, "share.extend", fmt::format(R"({{"accept":true,"id":"{}"}})", id)),
            "bad_request the shared extension proposal changed");

  // The host accepts the guest's proposal: the new end goes out as `extended`.
  {
    Session s = connected(ShareSide::Host, ShareStage::Open);
    // Read before `s` is moved away. The dereference relies on `connected` giving an open session
    // an end.
    const std::int64_t ends = *s.state.ends_at;
    s.state.extension = ts::ShareExtension{"g-1", 20, Where::There, tw::now_ms()};
    put(host, std::move(s));
    const auto after = nlohmann::json::parse(call(host, "share.extend", R"({"accept":true,"id":"g-1"})"));
    // The host decides at once: 20 minutes are 1'200'000 ms on top of the old end, and the
    // proposal is cleared in the same call.
    EXPECT_EQ(after["ends_at"], ends + 20 * 60'000);
    EXPECT_TRUE(after["extension"].is_null());
    EXPECT_EQ(sent(), Wire(wire::Extended{"g-1", ends + 20 * 60'000}));
  }
  // The guest accepts the host's: it answers and waits.
  {
    Session s = connected(ShareSide::Guest, ShareStage::Open);
    s.state.extension = ts::ShareExtension{"h-1", 20, Where::There, tw::now_ms()};
    put(guest, std::move(s));
    // On the guest the proposal stays in the snapshot after accepting, as the new end has to come
    // from the host.
    EXPECT_EQ(nlohmann::json::parse(call(guest, "share.extend", R"({"accept":true,"id":"h-1"})"))["extension"]["id"],
              "h-1");
    EXPECT_EQ(sent(), Wire(wire::ExtendReply{"h-1", true}));
    EXPECT_EQ(call(guest, "share.extend", R"({"accept":true,"id":"h-1"})"),
              "bad_request the answer is already pending");
  }
  // A refusal is kept as the last answer and clears the proposal.
  {
    Session s = connected(ShareSide::Guest, ShareStage::Open);
    s.state.extension = ts::ShareExtension{"h-2", 20, Where::There, tw::now_ms()};
    put(guest, std::move(s));
    // A refusal changes no end time, so the guest need not wait for the host and drops the
    // proposal at once.
    EXPECT_TRUE(nlohmann::json::parse(call(guest, "share.extend", R"({"accept":false,"id":"h-2"})"))["extension"]
                    .is_null());
    EXPECT_EQ(sent(), Wire(wire::ExtendReply{"h-2", false}));
    on(guest, [](Session& s) { EXPECT_EQ(s.last_extension_answer, Wire(wire::ExtendReply{"h-2", false})); });
  }
}

TEST_F(ShareOps, EndAndDismiss) {
  // Ending needs a session, but dismissing without one succeeds and still publishes `null`, so
  // clients are told that nothing is shown.
  EXPECT_EQ(call(host, "share.end"), "bad_request no shared session");
  EXPECT_EQ(call(host, "share.dismiss"), "{}");
  EXPECT_EQ(host.published(), std::vector<std::string>{"null"});

  put(host, connected(ShareSide::Host, ShareStage::Inviting), false);
  EXPECT_EQ(call(host, "share.dismiss"), "bad_request end the shared session first");
  // The stage picks the reason: an unanswered invite ends as `InviteClosed`, one in review as
  // `Declined` and an open session as `Ended`.
  EXPECT_EQ(call(host, "share.end"), "{}");
  on(host, [](Session& s) {
    EXPECT_EQ(s.state.ended, ShareEnd::InviteClosed);
    EXPECT_EQ(s.state.ended_by, Where::Here);
  });
  // Throws away the event of the first end, so the check below sees only what the repeated call
  // publishes.
  host.published();
  // Ending an ended session succeeds without doing anything, so a repeated click causes no error
  // and no second event.
  EXPECT_EQ(call(host, "share.end"), "{}");
  EXPECT_TRUE(host.published().empty());

  put(host, connected(ShareSide::Host, ShareStage::Reviewing));
  EXPECT_EQ(call(host, "share.end"), "{}");
  EXPECT_EQ(sent(), Wire(wire::Abort{ShareEnd::Declined}));
  on(host, [](Session& s) { EXPECT_EQ(s.state.ended, ShareEnd::Declined); });

  put(host, connected(ShareSide::Host, ShareStage::Open));
  EXPECT_EQ(call(host, "share.end"), "{}");
  EXPECT_EQ(sent(), Wire(wire::Bye{ShareEnd::Ended}));
  EXPECT_EQ(host.store.share_log(session_id).back().event, "ended");
  EXPECT_EQ(host.published().size(), 1u);
  // The ended session stays in place until it is dismissed; after that the published snapshot and
  // `share.state` are both `null`.
  EXPECT_EQ(call(host, "share.dismiss"), "{}");
  EXPECT_EQ(host.published(), std::vector<std::string>{"null"});
  EXPECT_EQ(call(host, "share.state"), "null");
}

TEST_F(ShareOps, PeersAndTheirUpdates) {
  EXPECT_EQ(call(host, "share.peers"), "[]");
  Session s = connected(ShareSide::Host, ShareStage::Open);
  // Taken before the move below; every update in this test names the computer by this key.
  const std::string key = s.state.peer->key;
  put(host, std::move(s));
  const auto listed = nlohmann::json::parse(call(host, "share.peers"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["key"], key);

  EXPECT_EQ(call(host, "share.peer_update", R"({"key":"zz","nickname":"x"})"), "bad_request not a computer key");
  // Keys are matched without regard to case: the upper-case form renames the same entry.
  std::string upper = key;
  // The `unsigned char` parameter matters, since `std::toupper` is undefined for negative values
  // other than `EOF`.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Renaming the current computer reaches the snapshot.
  EXPECT_EQ(nlohmann::json::parse(
                call(host, "share.peer_update", fmt::format(R"({{"key":"{}","nickname":"Lab"}})", upper)))[0]["nickname"],
            "Lab");
  on(host, [](Session& s) { EXPECT_EQ(s.state.peer->nickname, "Lab"); });
  EXPECT_EQ(host.published().size(), 1u);
  // Blocking it ends the session as refused, by us, with `bye`.
  call(host, "share.peer_update", fmt::format(R"({{"key":"{}","blocked":true}})", key));
  on(host, [](Session& s) {
    EXPECT_EQ(s.state.ended, ShareEnd::Refused);
    EXPECT_EQ(s.state.ended_by, Where::Here);
    EXPECT_TRUE(s.state.peer->blocked);
  });
  // The session was open, so blocking closes it with `bye`, and the same reason ends up in the log
  // row as `refused`.
  EXPECT_EQ(sent(), Wire(wire::Bye{ShareEnd::Refused}));
  EXPECT_EQ(host.store.share_log(session_id).back().detail, "refused");
  // Forget with other fields only forgets: the block stays.
  const auto after = nlohmann::json::parse(
      call(host, "share.peer_update", fmt::format(R"({{"key":"{}","forget":true,"blocked":false}})", key)));
  // A blocked computer keeps its entry when forgotten, because the block would be lost with it.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0]["blocked"]);
  // The block has to be lifted first; only then does forgetting remove the entry and leave the
  // list empty.
  call(host, "share.peer_update", fmt::format(R"({{"key":"{}","blocked":false}})", key));
  EXPECT_EQ(call(host, "share.peer_update", fmt::format(R"({{"key":"{}","forget":true}})", key)), "[]");
}

TEST_F(ShareOps, LogPages) {
  const std::string empty_page = R"({"entries":[],"has_older":false,"intact":true})";
  EXPECT_EQ(call(host, "share.log", R"({"filter":"all"})"), empty_page);
  // A well-formed id that matches no session is no error and gives the empty page. A blank in the
  // id, or a length of 65, is refused before any lookup.
  EXPECT_EQ(call(host, "share.log", R"({"filter":"all","session_id":"nothing-here"})"), empty_page);
  EXPECT_EQ(call(host, "share.log", R"({"filter":"all","session_id":"bad id"})"),
            "bad_request invalid shared session id");
  EXPECT_EQ(call(host, "share.log", fmt::format(R"({{"filter":"all","session_id":"{}"}})", std::string(65, 'a'))),
            "bad_request invalid shared session id");
  // The stored session is found without a current one.
  put(host, connected(ShareSide::Host, ShareStage::Open), false);
  // Writes one log row for the session, so that there is something to find once the session itself
  // is gone.
  host.on([&](Session& s) { host.m->audit(s, ts::LogEvent::Joined, ""); });
  // Removes the current session directly, without ending or dismissing it. The request below names
  // no id, so the page has to come from the session in the store.
  host.m->with_session([](std::optional<Session>& s) { s.reset(); });
  const auto page = nlohmann::json::parse(call(host, "share.log", R"({"filter":"all"})"));
  ASSERT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["entries"][0]["event"], "joined");
  EXPECT_TRUE(page["intact"]);
  // Overwrites the stored state behind the manager's back with an object that lacks its fields, so
  // reading the session back has to fail.
  host.store.with([&](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("UPDATE share_session SET state = '{}' WHERE id = ?1");
    st.bind_all(session_id);
    st.run();
  });
  const std::string broken = call(host, "share.log", R"({"filter":"all"})");
  // Only the error code is pinned, as the rest is the reader's own wording. The check after it
  // makes sure the failure is not the one about a malformed id.
  EXPECT_EQ(broken.rfind("bad_request ", 0), 0u) << broken;
  EXPECT_NE(broken, "bad_request invalid shared session id");
}

}  // namespace

}  // namespace TW_UNIT_ID
