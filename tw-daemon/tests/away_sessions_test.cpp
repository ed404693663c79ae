// Away sessions through the notifier on a temporary store and a virtual
// clock: when a session ends, what a repeated or changed request does, the
// expiry of overdue sessions, the `away_changed` events on the hub, and the
// four away methods through the dispatcher. Zones are the system's tz
// database, plus two made-up zones whose clocks jump across 08:00.
#include <gtest/gtest.h>

#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::testing::TW_UNIT_ID {
namespace {

namespace aw = tw_protocol::away;
namespace ev = tw_protocol::rpc::event;
using aw::AwayMode;
using aw::AwaySource;

// 2025-06-15 08:00 UTC.
constexpr int64_t kJumpAt = 1'749'974'400'000;

// Made-up zones around kJumpAt: "Test/Forward" moves from UTC+0 to UTC+1 at
// local 08:00 (08:00..08:59 never happen); "Test/Back" moves from UTC+1 back
// to UTC+0 at local 09:00 (08:00..08:59 happen twice). Other names: the
// system's database.
notify::ZoneLookup zones() {
  // The returned function keeps its own copy of the system lookup, so it stays valid after this
  // function has returned.
  const notify::ZoneLookup system = notify::system_zones();
  return [system](std::string_view name) -> std::optional<notify::ZoneOffset> {
    // Zone functions take seconds since the epoch and return the offset in seconds, while kJumpAt
    // is in milliseconds.
    const int64_t at = kJumpAt / 1000;
    // One second before the jump local time is 07:59:59; at the jump 3,600 s are added and it
    // reads 09:00:00.
    if (name == "Test/Forward") return notify::ZoneOffset([at](int64_t s) -> int64_t { return s < at ? 0 : 3600; });
    // The offset falls from 3,600 to 0 at the jump, so 08:59:59 is followed by 08:00:00. Local
    // 08:00 thus occurs an hour before the jump and again at it.
    if (name == "Test/Back") return notify::ZoneOffset([at](int64_t s) -> int64_t { return s < at ? 3600 : 0; });
    return system(name);
  };
}

// Leaving `until` empty makes the notifier choose the end for the mode, which is what most tests
// check.
aw::SetAway request(AwayMode mode, std::optional<int64_t> until = std::nullopt, AwaySource source = AwaySource::App,
                    bool safe_steps = false) {
  aw::SetAway r;
  r.mode = mode;
  r.until = until;
  r.source = source;
  r.safe_steps = safe_steps;
  return r;
}

class AwaySessions : public NotifyRig {
 protected:
  AwaySessions() {
    notify::Notifier::Seams seams;
    // Reports no disks, so the real disks of the machine running the test have no part in the
    // results.
    seams.disks = [] { return std::vector<tw::platform::DiskSample>{}; };
    seams.zones = zones();
    // Created on the rig's store and hub, so the tests can check each change twice: as a row in
    // the store and as an event on the hub.
    notifier_ = notify::Notifier::create(io_.get_executor(), store_, hub_, nullptr, "computer-1", "studio", {},
                                         std::move(seams));
  }
  notify::Notifier& n() { return *notifier_; }

  // A paired phone, with preferences naming `zone` when given.
  void pair(const std::string& id, std::optional<std::string> zone = std::nullopt) {
    store_.record_device_pairing(id, "Phone " + id, "ios", false);
    // An empty string is still a value: it stores preferences with a blank zone, which is a
    // different case from storing no preferences.
    if (zone) {
      tw_protocol::notify::NotifyPrefs prefs;
      prefs.timezone = *zone;
      store_.set_notify_prefs(id, prefs);
    }
  }
  // The `away_changed` events published since the last call, as device ids.
  std::vector<std::string> events() {
    // Reading empties the queue, so a test also calls this just to discard events of its setup. A
    // start and an end both appear as the plain device id, and a change therefore shows the id
    // twice.
    std::vector<std::string> out;
    while (auto got = rx_.try_recv()) {
      if (!got->is_event()) continue;
      EXPECT_FALSE(got->event->agent_id) << "published without an agent";
      if (const auto* a = std::get_if<ev::AwayChanged>(&got->event->event.kind)) out.push_back(a->device_id);
    }
    return out;
  }
  // The error message of `f`, or "" when it succeeds.
  template <class F>
  std::string failure(F&& f) {
    // Only tw::Error is turned into text. Any other exception escapes and fails the test instead
    // of passing for an expected message.
    try {
      f();
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  }

  // Subscribed before the constructor body creates the notifier, so no event from it can be
  // missed.
  hub::Receiver rx_ = hub_.subscribe();
};

TEST_F(AwaySessions, SleepEndsAtTheNextLocalEight) {
  struct Case {
    const char* name;
    std::optional<std::string> zone;
    int64_t now;
    int64_t until;  // 0: fails with `error`
    const char* error;
  };
  // Ends are found in local time and converted back. In the first case 02:00 plus six hours is
  // 21,600,000 ms, the difference of the two numbers. Apia sleeps only 23 hours: 09:00 on the 29th
  // to 08:00 on the 31st is 47 local hours, less the 24 skipped ones. When 08:00 does not exist,
  // the end is the moment the clock jumps.
  const std::vector<Case> cases{
      // Istanbul is UTC+3 all year.
      {"02:00 in Istanbul: 08:00 the same day", "Europe/Istanbul", 1'749'942'000'000, 1'749'963'600'000, ""},
      {"09:00: 08:00 the next day", "Europe/Istanbul", 1'749'967'200'000, 1'750'050'000'000, ""},
      {"exactly 08:00:00.000: the next day", "Europe/Istanbul", 1'749'963'600'000, 1'750'050'000'000, ""},
      {"08:00 less 1 ms: 1 ms later", "Europe/Istanbul", 1'749'963'599'999, 1'749'963'600'000, ""},
      // Samoa skipped 30 December 2011: 09:00 on the 29th (UTC-10) sleeps
      // until 08:00 on the 31st (UTC+14).
      {"Apia across the missing day", "Pacific/Apia", 1'325'185'200'000, 1'325'268'000'000, ""},
      {"clocks jump from 08:00 to 09:00: 09:00", "Test/Forward", kJumpAt - 6 * 3'600'000, kJumpAt, ""},
      {"08:00 twice: the earlier", "Test/Back", kJumpAt - 6 * 3'600'000, kJumpAt - 3'600'000, ""},
      {"no preferences: 08:00 UTC", std::nullopt, kNotifyWallMs, 1'750'060'800'000, ""},
      {"another letter case", "europe/istanbul", kNotifyWallMs, 0, "invalid phone timezone"},
      {"no such zone", "Mars/Olympus_Mons", kNotifyWallMs, 0, "invalid phone timezone"},
      {"preferences without a zone: UTC", "", kNotifyWallMs, 1'750'060'800'000, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new phone for each case, since a sleep left running by an earlier case would make the next
    // request a repeat.
    const std::string id = "p" + std::to_string(i++);
    pair(id, c.zone);
    // The clock also goes backward here: the Apia case lies in 2011, after cases in 2025. Each
    // start is judged only by the time set for it.
    clock_.set_wall_ms(c.now);
    std::optional<aw::AwayStatus> got;
    // `got` stays empty when the call throws, and the comparison with "" catches an unexpected
    // error first.
    EXPECT_EQ(failure([&] { got = n().set_away(id, request(AwayMode::Sleep)); }), c.error) << c.name;
    if (c.until == 0) {
      // The zone is checked before anything is stored, so a failed request leaves no session
      // behind.
      EXPECT_FALSE(store_.away(id)) << c.name << ": nothing changes";
      continue;
    }
    ASSERT_TRUE(got && got->state) << c.name;
    EXPECT_EQ(got->state->until, c.until) << c.name;
    EXPECT_EQ(got->state->started_at, c.now) << c.name;
  }
}

TEST_F(AwaySessions, OtherModesIgnoreTheZoneAndCheckTheirEnd) {
  // The table above shows this spelling being refused for a sleep; here it must do no harm.
  pair("p", "europe/istanbul");
  // A meeting without a given end lasts one hour, 3,600,000 ms.
  EXPECT_EQ(n().set_away("p", request(AwayMode::Meeting)).state->until, kNotifyWallMs + 3'600'000);
  // A short break has no end of its own and runs until it is ended or replaced.
  EXPECT_EQ(n().set_away("p", request(AwayMode::ShortBreak)).state->until, std::nullopt);
  const std::vector<std::string> changes = events();
  EXPECT_EQ(changes.size(), 3u) << "start, end, start";

  pair("q");
  // The bound is strict: an end equal to the present is refused like a past one, while one
  // millisecond later is accepted below.
  for (int64_t until : {kNotifyWallMs, kNotifyWallMs - 1}) {
    EXPECT_EQ(failure([&] { n().set_away("q", request(AwayMode::Meeting, until)); }), "until must be in the future");
  }
  EXPECT_FALSE(store_.away("q"));
  EXPECT_EQ(n().set_away("q", request(AwayMode::Sleep, kNotifyWallMs + 1)).state->until, kNotifyWallMs + 1)
      << "an explicit until needs no zone";
}

TEST_F(AwaySessions, ARepeatedRequestChangesNothingAndAChangeEndsAndRestarts) {
  pair("p");
  const aw::AwayStatus first = n().set_away("p", request(AwayMode::Meeting));
  EXPECT_EQ(events(), std::vector<std::string>{"p"});
  // Moves time on, so a session wrongly started again would show a different `started_at`.
  clock_.set_wall_ms(kNotifyWallMs + 1000);
  const aw::AwayStatus again = n().set_away("p", request(AwayMode::Meeting));
  EXPECT_EQ(again.state, first.state) << "started_at kept";
  // Naming the stored end outright is the same request too. The end is not worked out anew: an
  // hour from the present would be 1,000 ms later and would look like a change.
  EXPECT_EQ(n().set_away("p", request(AwayMode::Meeting, first.state->until)).state, first.state);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(store_.pending_away().empty());

  // Another end: the meeting ends (summary stored, queued) and a new one starts.
  const aw::AwayStatus moved = n().set_away("p", request(AwayMode::Meeting, kNotifyWallMs + 7'200'000));
  EXPECT_EQ(moved.state->started_at, kNotifyWallMs + 1000);
  // The first is the end of the old meeting, the second the start of the new one.
  EXPECT_EQ(events(), (std::vector<std::string>{"p", "p"}));
  ASSERT_EQ(store_.pending_away().size(), 1u);
  // The start time identifies the queued summary as that of the first meeting, not of the one now
  // running.
  EXPECT_EQ(store_.pending_away()[0].started_at, kNotifyWallMs);

  // Only the source differs: a change too.
  clock_.set_wall_ms(kNotifyWallMs + 2000);
  EXPECT_EQ(n().set_away("p", request(AwayMode::Meeting, kNotifyWallMs + 7'200'000, AwaySource::Focus))
                .state->started_at,
            kNotifyWallMs + 2000);
  EXPECT_EQ(events().size(), 2u);

  // A short break queues nothing when it ends; a sleep does.
  clock_.set_wall_ms(kNotifyWallMs + 3000);
  n().set_away("p", request(AwayMode::ShortBreak));
  clock_.set_wall_ms(kNotifyWallMs + 4000);
  n().set_away("p", request(AwayMode::Sleep));
  // The meetings queued are the first one, the one with the later end, and the one whose source
  // was changed. The last of these ended when the short break began.
  EXPECT_EQ(store_.pending_away().size(), 3u) << "three meetings; the short break queued nothing";
  clock_.set_wall_ms(kNotifyWallMs + 5000);
  n().set_away("p", request(AwayMode::Meeting));
  EXPECT_EQ(store_.pending_away().size(), 4u) << "the sleep's summary";
}

TEST_F(AwaySessions, EndingWithoutASessionPublishesNothing) {
  pair("p");
  // Ending is allowed for a phone that was never away; it neither fails nor publishes.
  n().end_away("p");
  EXPECT_TRUE(events().empty());
  n().set_away("p", request(AwayMode::ShortBreak));
  clock_.set_wall_ms(kNotifyWallMs + 90'000);
  n().end_away("p");
  // The second call finds the session already ended, so the two events counted next are the start
  // and the first end.
  n().end_away("p");
  EXPECT_EQ(events().size(), 2u);
  // The row outlives the session and keeps its summary, even for a short break, which is not
  // queued.
  const auto row = store_.away("p");
  ASSERT_TRUE(row && row->summary);
  EXPECT_EQ(row->ended_at, kNotifyWallMs + 90'000);
  EXPECT_EQ(row->summary->ended_at, kNotifyWallMs + 90'000);
  EXPECT_FALSE(away::status(store_, "p").state);
}

TEST_F(AwaySessions, AnOverdueSessionEndsAtItsUntil) {
  pair("p");
  const int64_t until = kNotifyWallMs + 3'600'000;
  n().set_away("p", request(AwayMode::Meeting));
  // Discards the start event, so the check after the expiry sees only the end.
  events();
  clock_.set_wall_ms(until + 4'321);  // the daemon was away when it was due
  EXPECT_EQ(away::mode(store_, "p"), AwayMode::Meeting) << "until the clock ends it";
  // Ending overdue sessions is a step of its own; reading the mode just before did not end
  // anything.
  n().expire_away();
  EXPECT_EQ(events(), std::vector<std::string>{"p"});
  const auto row = store_.away("p");
  ASSERT_TRUE(row && row->ended_at);
  // The end is recorded as the planned time, not the moment it was noticed 4,321 ms later.
  EXPECT_EQ(*row->ended_at, until);
  EXPECT_EQ(row->summary->ended_at, until);
  EXPECT_FALSE(away::status(store_, "p").state);
  n().expire_away();
  EXPECT_TRUE(events().empty());

  // The outbox keeps it for a day from its end.
  clock_.set_wall_ms(until + 86'400'000 - 1);
  EXPECT_EQ(store_.pending_away().size(), 1u);
  clock_.set_wall_ms(until + 86'400'000);
  EXPECT_TRUE(store_.pending_away().empty());
}

TEST_F(AwaySessions, ARevokedPhoneIsNeitherExpiredNorCounted) {
  pair("gone");
  pair("here");
  n().set_away("gone", request(AwayMode::Meeting));
  EXPECT_TRUE(away::active(store_));
  ASSERT_TRUE(store_.revoke_device("gone"));
  EXPECT_FALSE(away::active(store_));
  // Exactly the default end of the meeting, so the session would be due if its phone still
  // counted.
  clock_.set_wall_ms(kNotifyWallMs + 3'600'000);
  events();
  n().expire_away();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(store_.away("gone")->ended_at) << "the row stays as it was";
}

TEST_F(AwaySessions, AChangeForgetsTheLiveContentLastSent) {
  pair("p");
  agent("a1", ag::AgentStatus::Idle);
  n().with_state([](notify::State& s) {
    // An empty content and a null value are enough, because the test asks only whether something
    // is remembered.
    s.live.agents["a1"].last = std::make_pair(gw::LiveSealed{}, tw_protocol::json::Value(nullptr));
  });
  n().set_away("p", request(AwayMode::Meeting));
  EXPECT_FALSE(n().with_state([](notify::State& s) { return s.live.agents["a1"].last.has_value(); }));
}

// ---- the away methods ----

class AwayMethods : public AwaySessions {
 protected:
  // The methods work on the same store and notifier as the fixture, so events() also sees the
  // changes made through the dispatcher.
  AwayMethods() {
    app_->store = store_;
    app_->notifier = notifier_;
  }
  // The result text, or "code message".
  std::string call(const session::Peer& peer, std::string method, std::string params = "{}", bool english = false) {
    // Runs one request through the dispatcher to its end. Subscriptions and capabilities are new
    // for every call, so only the store and the notifier carry anything from one call to the next.
    tw_protocol::rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    auto caps = std::make_shared<session::Caps>(false);
    // The language belongs to the connection's capabilities and not to the phone, which is how one
    // test can read the same summary in both languages.
    caps->set_english(english);
    const session::Outcome o = run_task(session::dispatch(app_, std::make_shared<session::Subscriptions>(),
                                                          std::make_shared<const session::Peer>(peer), caps,
                                                          std::move(f)));
    // Callers compare only the end of this text, so the tests fix the message and not the code's
    // name.
    if (o.error) return std::string(tw_protocol::rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(AwayMethods, SetGetEndAndSummaryForTheCallingPhone) {
  pair("p");
  const auto phone = session::Peer::device("p");
  // The request names no end, so `until` is the start plus the one hour of a meeting. The status
  // holds counts, while the summary further down has lists under the same names.
  const std::string status =
      R"({"auto_allowed":{"edits":0,"tests":0},"done":0,"state":{"mode":"meeting","safe_steps":true,"source":"app",)"
      R"("started_at":1750000000000,"until":1750003600000},"stopped":0,"waiting":0})";
  // Setting answers with the full status, so the phone needs no second call to learn the chosen
  // end.
  EXPECT_EQ(call(phone, "away.set", R"({"mode":"meeting","safe_steps":true,"source":"app"})"), status);
  EXPECT_EQ(call(phone, "away.get"), status);
  EXPECT_TRUE(call(phone, "away.set", R"({"mode":"meeting","safe_steps":true,"source":"app","until":1750000000000})")
                  .ends_with(" until must be in the future"));
  // The refused request just before has not touched the running meeting. `ended_at` is null
  // because the summary is made while the session still runs.
  EXPECT_EQ(call(phone, "away.summary"),
            R"({"auto_allowed":{"edits":0,"tests":0},"done":[],"ended_at":null,"sentence":"0 görev bitti, 0 görev )"
            R"(kararını bekliyor, 0 görev durdu.","session":{"mode":"meeting","safe_steps":true,"source":"app",)"
            R"("started_at":1750000000000,"until":1750003600000},"stopped":[],"waiting":[]})");
  EXPECT_NE(call(phone, "away.summary", "{}", true).find(R"("sentence":"0 tasks finished, 0 tasks are waiting)"),
            std::string::npos);

  clock_.set_wall_ms(1'750'003'600'000);  // due: `away.get` ends it first
  EXPECT_EQ(call(phone, "away.get"),
            R"({"auto_allowed":{"edits":0,"tests":0},"done":0,"state":null,"stopped":0,"waiting":0})");
  // Ending after the session has expired still succeeds with the same empty status; the count
  // below shows that it adds no event.
  EXPECT_EQ(call(phone, "away.end"),
            R"({"auto_allowed":{"edits":0,"tests":0},"done":0,"state":null,"stopped":0,"waiting":0})");
  EXPECT_EQ(events().size(), 2u) << "one start, one end";
  // A local caller has no device to which an away state could belong, so even reading is refused.
  EXPECT_TRUE(call(session::Peer::local(), "away.get").ends_with(" away state belongs to a paired phone"));
}

}  // namespace
}  // namespace tarnwell::testing::TW_UNIT_ID
