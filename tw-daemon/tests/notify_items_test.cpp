// Agent-item, job-run and test notifications: events published on the real
// hub into a started notifier, posts recorded and opened with each phone's
// content key (a Turkish and an English phone), the reading of usage-limit
// notices, the day's answered count, the job-run table, the throttle of
// agent errors on the virtual clock, and the test notification with its
// reasons; and requests through the real gateway client to the loopback
// gateway stand-in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "tw-daemon/src/notify/items.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/push_gateway_peer.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using namespace std::chrono_literals;
using tw_protocol::away::AwayMode;
using tw_protocol::language::Language;
using nlohmann::json;
namespace ev = tw_protocol::rpc::event;
namespace jobs = tw_protocol::rpc::jobs;
namespace items = notify::items;
namespace texts = notify::texts;

// Gives the notifier a gateway to hold while the recorder takes the posts. It cannot simply be
// left out: without a gateway the test notification reports that push is turned off.
std::shared_ptr<push::Gateway> unused_gateway() {
  return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{}));
}

// Builds a pending request whose content depends only on the id and the kind, so a test can build
// the same request again instead of keeping it. Only the question carries options, and these must
// turn up in the pushed content.
tl::PermissionItem request(std::string id, tl::PermissionKind kind) {
  tl::PermissionItem p;
  p.request_id = std::move(id);
  p.kind = kind;
  switch (kind) {
    case tl::PermissionKind::Tool:
      p.tool_name = "Bash";
      p.title = "npm test";
      p.detail = tl::ToolDetail::Shell{"npm test", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      break;
    case tl::PermissionKind::Plan:
      p.tool_name = "ExitPlanMode";
      p.title = "Plan";
      p.detail = tl::ToolDetail::Plan{"1. Read\n2. Write"};
      break;
    case tl::PermissionKind::Question:
      p.tool_name = "AskUserQuestion";
      p.title = "Which one?";
      p.questions.push_back(tl::Question{"Which one?", std::nullopt, {{"A", {}}, {"B", {}}}, false});
      break;
  }
  return p;
}

// Adds the outcome to a copy of the pending request. The request id stays the same, and it is what
// ties the resolution to the earlier announcement; `by` separates an answer of the owner ("user")
// from an expiry ("timeout").
tl::PermissionItem resolved(tl::PermissionItem p, tl::PermissionDecision decision, std::string by) {
  p.resolution = tl::PermissionResolution{std::move(decision), kNotifyWallMs, std::move(by)};
  return p;
}

// Drives a notifier by hand. publish() only puts an event on the hub; the notifier handles it when
// pump() runs the io context, and sent() or sent_count() then takes the recorded posts. A test
// that skips the last step carries its posts over into the next check.
class NotifyItems : public NotifyRig {
 protected:
  // A notifier following `hub_`, posting into the recorder.
  std::shared_ptr<notify::Notifier> started(std::shared_ptr<push::Gateway> gateway = unused_gateway(),
                                            bool record = true) {
    // With `record` false the posts go out through the given gateway client and the recorder stays
    // empty, so sent() is of no use then.
    auto n = make(std::move(gateway), record);
    n->start();
    pump();
    return n;
  }
  // Runs what is ready until nothing is (the subscriber stays parked).
  void pump() {
    // An io context that ran out of work counts as stopped, and poll() returns at once until it is
    // restarted.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  // Each call makes a new item id, even for the same request. A request published twice therefore
  // arrives as two items, and only its request id shows that it was announced before.
  void publish(const std::string& agent_id, tl::ItemKind kind) {
    tl::TimelineItem it;
    it.id = "i" + std::to_string(++seq_);
    it.agent_id = agent_id;
    it.created_at = kNotifyWallMs;
    it.kind = std::move(kind);
    hub_.agent(agent_id, {ev::Timeline{agent_id, {it}}});
  }
  // Job runs travel on the hub's global channel, not on that of an agent, even when the run names
  // one.
  void publish(const jobs::JobRun& run) { hub_.global({ev::JobRunUpsert{run}}); }
  // The posts since the last call, by handle.
  std::map<std::string, Posted> sent() {
    pump();
    std::lock_guard l(mu_);
    std::map<std::string, Posted> out;
    // Takes the posts out under the lock, so each call sees only what came since the last one.
    for (auto& p : std::exchange(posted_, {})) {
      // Copied first, because the post that holds the handle is moved into the map in the same
      // call. A second post to one handle fails the test here, since the map would otherwise hide
      // it.
      const std::string handle = p.push.handle;
      EXPECT_TRUE(out.emplace(handle, std::move(p)).second) << "two posts to " << handle;
    }
    return out;
  }
  // Empties the record as sent() does, but accepts several posts to one phone.
  std::size_t sent_count() {
    pump();
    std::lock_guard l(mu_);
    return std::exchange(posted_, {}).size();
  }
  // Their posts arrive under the handles "h-tr" and "h-en". An event that is told must reach both,
  // each in its own language.
  void two_phones() {
    phone("tr", 1, Language::Turkish);
    phone("en", 2, Language::English);
  }
  // The agent must already be stored, as the lookup is used without a check.
  void set_provider(const std::string& agent_id, ag::Provider provider) {
    auto a = store_.agent(agent_id)->first;
    a.provider = std::move(provider);
    store_.update_agent(a);
  }
  std::optional<std::string> ask_test(const std::string& device_id) {
    // The outer optional tells whether the coroutine finished, the inner one holds the reason for
    // a refusal. An inner none means the push was accepted.
    std::optional<std::optional<std::string>> got;
    boost::asio::co_spawn(io_, notifier_->send_test(device_id),
                          [&](std::exception_ptr e, std::optional<std::string> reason) {
                            EXPECT_FALSE(e);
                            got = std::move(reason);
                          });
    pump();
    EXPECT_TRUE(got) << "send_test did not finish";
    // A call that never finished returns a made-up reason, so that it cannot pass for success.
    return got ? *got : std::optional<std::string>("unfinished");
  }

  int seq_ = 0;
};

// ---- Requests and their resolution ----

TEST_F(NotifyItems, RequestsAreAnnouncedOnceAndResolvedUnderTheirCollapseId) {
  // Announces three requests, then resolves them and a fourth that was never announced, and
  // compares each resolution with the content kept from its announcement.
  auto n = started();
  two_phones();
  agent("a1", ag::AgentStatus::NeedsInput, true);

  struct Req {
    const char* id;
    tl::PermissionKind kind;
    const char* word;
    const char* category;
  };
  const Req reqs[] = {{"r1", tl::PermissionKind::Tool, "permission", "TW_PERMISSION"},
                      {"r2", tl::PermissionKind::Plan, "plan", "TW_PLAN"},
                      {"r3", tl::PermissionKind::Question, "question", "TW_QUESTION"}};
  std::map<std::string, std::map<std::string, json>> announced;  // request -> handle -> content
  for (const auto& r : reqs) {
    publish("a1", request(r.id, r.kind));
    publish("a1", request(r.id, r.kind));  // seen again: already announced
    auto got = sent();
    // One post for each phone, not two: the second item with the same request id adds nothing.
    ASSERT_EQ(got.size(), 2u) << r.id;
    for (const auto& [handle, p] : got) {
      EXPECT_EQ(p.push.collapse_id, std::string("req:") + r.id);
      EXPECT_EQ(p.push.sound, "default");
      EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::TimeSensitive);
      // A request stays deliverable for 2,100 seconds, 35 minutes, counted from the virtual wall
      // time. The resolution below uses the same span.
      EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 2'100));
      EXPECT_EQ(p.push.priority, 10);
      EXPECT_EQ(p.body["kind"], r.word);
      EXPECT_EQ(p.body["category"], r.category);
      EXPECT_EQ(p.body["request_id"], r.id);
      EXPECT_EQ(p.body["thread"], "chat:a1");
      announced[r.id][handle] = p.body;
    }
    EXPECT_EQ(got["h-en"].body["subtitle"], n->request_content(Language::English, "a1", "x", request(r.id, r.kind)).subtitle);
    EXPECT_EQ(got["h-tr"].body["subtitle"], n->request_content(Language::Turkish, "a1", "x", request(r.id, r.kind)).subtitle);
  }
  EXPECT_EQ(announced["r3"]["h-en"]["options"], json({"A", "B"}));
  // The notifier remembers announced requests by request id, together with their agent and whether
  // they are questions. The resolutions below use up these entries.
  n->with_state([](notify::State& s) {
    ASSERT_EQ(s.announced.size(), 3u);
    EXPECT_TRUE(s.announced["r3"].question);
    EXPECT_FALSE(s.announced["r2"].question);
    EXPECT_EQ(s.announced["r1"].agent_id, "a1");
  });

  struct Res {
    const char* id;
    tl::PermissionKind kind;
    tl::PermissionDecision decision;
    const char* by;
    const char* en;
    const char* tr;
  };
  // Who resolved a request goes before the decision: r4 carries an allow, but as it came from
  // "timeout" the text says that it expired. r4 was also never announced, and it is pushed all the
  // same.
  const Res res[] = {
      {"r1", tl::PermissionKind::Tool, tl::DecisionAllow{}, "user", "Allowed · agent resumed",
       "İzin verildi · ajan devam ediyor"},
      {"r2", tl::PermissionKind::Plan, tl::DecisionDeny{}, "user", "Denied", "Reddedildi"},
      {"r3", tl::PermissionKind::Question, tl::DecisionAnswer{}, "user", "Answered", "Yanıtlandı"},
      {"r4", tl::PermissionKind::Tool, tl::DecisionAllow{}, "timeout", "Expired", "Süresi doldu"},
  };
  for (const auto& r : res) {
    publish("a1", resolved(request(r.id, r.kind), r.decision, r.by));
    auto got = sent();
    ASSERT_EQ(got.size(), 2u) << r.id;
    for (const auto& [handle, p] : got) {
      EXPECT_EQ(p.push.collapse_id, std::string("req:") + r.id);
      // The resolution shares the collapse id of the request, so it takes the place of that
      // notification on the phone. It does so without a sound and at the passive level.
      EXPECT_EQ(p.push.sound, std::nullopt) << r.id;
      EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::Passive);
      EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 2'100));
      EXPECT_EQ(p.body["kind"], "resolved");
      EXPECT_EQ(p.body["body"], handle == "h-en" ? r.en : r.tr);
      EXPECT_EQ(p.body["request_id"], r.id);
      EXPECT_EQ(p.body["agent_id"], "a1");
      EXPECT_FALSE(p.body.contains("category"));
      // Title and subtitle must be those of the announcement, so that the replaced notification
      // still says what it was about. Without an announcement there is nothing to repeat and the
      // subtitle is empty.
      if (announced.contains(r.id)) {
        EXPECT_EQ(p.body["title"], announced[r.id][handle]["title"]);
        EXPECT_EQ(p.body["subtitle"], announced[r.id][handle]["subtitle"]) << r.id << " " << handle;
      } else {
        EXPECT_EQ(p.body["subtitle"], "") << "nothing was announced";
      }
    }
  }
  // Each resolution removes its entry, which keeps the map from growing with every request.
  EXPECT_TRUE(n->with_state([](notify::State& s) { return s.announced.empty(); }));
}

// The setting holds a day and a count, such as "2026-01-02 8". An answer by the user adds one on
// the same day and starts at 1 when the day differs or the value cannot be read; a resolution by
// anyone else leaves the setting as it was, even when there is none.
TEST_F(NotifyItems, AnswersOfTheOwnerAreCountedPerDay) {
  auto n = started();
  agent("a1", ag::AgentStatus::NeedsInput, true);
  const std::string today = notify::local_day();
  struct Case {
    std::optional<std::string> stored;
    const char* by;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {today + " 4", "user", today + " 5"},
      {"2001-01-01 4", "user", today + " 1"},
      {today + " four", "user", today + " 1"},
      {today + " -4", "user", today + " 1"},
      {"rubbish", "user", today + " 1"},
      {std::nullopt, "user", today + " 1"},
      {today + " 4", "timeout", today + " 4"},
      {std::nullopt, "provider", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the last round wrote, so that a case without a stored value really starts from
    // none.
    store_.delete_setting(items::kAnsweredToday);
    if (c.stored) store_.set_setting(items::kAnsweredToday, *c.stored);
    // The request was never announced and its id repeats in every round; the count depends on
    // neither.
    publish("a1", resolved(request("q", tl::PermissionKind::Question), tl::DecisionAnswer{}, c.by));
    pump();
    EXPECT_EQ(store_.setting(items::kAnsweredToday), c.expected) << c.stored.value_or("(none)") << " by " << c.by;
  }
  // A plus sign is read as part of the number, while the "-4" above makes the value unreadable and
  // restarts the count.
  EXPECT_EQ(items::answered_today("2026-01-02 +7", "2026-01-02"), "2026-01-02 8");
  // The count stops at the largest 32-bit unsigned value instead of wrapping round to 0.
  EXPECT_EQ(items::answered_today("2026-01-02 4294967295", "2026-01-02"), "2026-01-02 4294967295");
}

// ---- Turns, errors, usage limits ----

TEST_F(NotifyItems, FinishedTurnsTellTheirDetail) {
  auto n = started();
  two_phones();
  agent("a1", ag::AgentStatus::Idle);
  // The message has to be in place before the turn ends, because the body of the notification is
  // built from the agent's last words.
  item("a1", "m1", 1, tl::KindAssistantMessage{"All tests pass now. Next step later.", false});
  tl::TurnSummary turn;
  turn.outcome = tl::TurnOutcome::Completed;
  turn.duration_ms = 125'000;
  // The pushed detail adds both token counts, 1,000 + 500 = 1,500. The two files below give the
  // file count in the body as well as the list in the detail.
  turn.input_tokens = 1'000;
  turn.output_tokens = 500;
  turn.files = {{"", "src/a.cpp", 3, 1}, {"", "src/b.cpp", 10, 0}};
  publish("a1", turn);
  auto got = sent();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [handle, p] : got) {
    const Language lang = handle == "h-en" ? Language::English : Language::Turkish;
    EXPECT_EQ(p.push.collapse_id, "chat:a1:done");
    EXPECT_EQ(p.push.sound, std::nullopt);
    EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::Active);
    // A finished turn is worth telling for one hour, 3,600 seconds.
    EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 3'600));
    EXPECT_EQ(p.body["kind"], "turn_done");
    EXPECT_EQ(p.body["category"], "TW_DONE");
    EXPECT_EQ(p.body["subtitle"], texts::done_subtitle(lang, 125'000u));
    EXPECT_EQ(p.body["body"], texts::done_body(lang, "All tests pass now. Next step later.", 2));
    const json& d = p.body["detail"];
    ASSERT_TRUE(d.is_object()) << p.body.dump();
    ASSERT_EQ(d["files"].size(), 2u) << d.dump();
    EXPECT_EQ(d["files"][0]["path"], "src/a.cpp");
    EXPECT_EQ(d["duration_ms"], 125'000);
    EXPECT_EQ(d["tokens"], 1'500);
  }
  // Besides pushing, the notifier records the turn for the agent and for the whole computer; the
  // live state is read from here.
  n->with_state([](notify::State& s) {
    ASSERT_TRUE(s.live.computer.last_turn);
    EXPECT_EQ(s.live.computer.last_turn->agent_id, "a1");
    EXPECT_EQ(s.live.computer.last_turn->files, 2u);
    EXPECT_EQ(s.live.computer.last_turn->duration_ms, 125'000u);
    EXPECT_EQ(s.live.agents["a1"].outcome, tl::TurnOutcome::Completed);
    EXPECT_TRUE(s.live.agents["a1"].turn_ended_at);
  });

  // Failed: an agent error with the turn's error; interrupted: nothing.
  tl::TurnSummary failed;
  failed.outcome = tl::TurnOutcome::Failed;
  failed.error = "API overloaded";
  publish("a1", failed);
  got = sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["h-en"].body["kind"], "agent_error");
  EXPECT_EQ(got["h-en"].body["body"], texts::failed_turn_body(Language::English, "API overloaded"));
  EXPECT_EQ(got["h-tr"].body["subtitle"], "Durdu · hata");
  tl::TurnSummary interrupted;
  interrupted.outcome = tl::TurnOutcome::Interrupted;
  publish("a1", interrupted);
  EXPECT_EQ(sent_count(), 0u);
  // An interrupted turn is silent but still replaces the recorded outcome in both places.
  n->with_state([](notify::State& s) {
    EXPECT_EQ(s.live.agents["a1"].outcome, tl::TurnOutcome::Interrupted);
    EXPECT_EQ(s.live.computer.last_turn->outcome, tl::TurnOutcome::Interrupted);
  });
}

// Turns of an agent that belongs to a job, and turns that go on, must not reach a phone. Their
// outcome is still recorded for the agent, while the computer's last turn stays unset.
TEST_F(NotifyItems, JobAgentsAndContinuingTurnsOnlyKeepTheBookkeeping) {
  auto n = started();
  two_phones();
  agent("job", ag::AgentStatus::Running, false, "job-1");
  agent("cont", ag::AgentStatus::Running);
  tl::TurnSummary done;
  done.duration_ms = 10;
  publish("job", done);
  tl::TurnSummary goes_on = done;
  goes_on.continues = true;
  publish("cont", goes_on);
  tl::TurnSummary failed;
  failed.outcome = tl::TurnOutcome::Failed;
  publish("job", failed);
  EXPECT_EQ(sent_count(), 0u);
  n->with_state([](notify::State& s) {
    // The job's second turn has overwritten the first one's outcome, so the agent entry holds the
    // latest.
    EXPECT_EQ(s.live.agents["job"].outcome, tl::TurnOutcome::Failed);
    EXPECT_TRUE(s.live.agents["cont"].continues);
    EXPECT_TRUE(s.live.agents["cont"].turn_ended_at);
    EXPECT_FALSE(s.live.computer.last_turn) << "neither a job's turn nor one that continues";
  });
}

// The limit is 600 seconds for an agent, shared by failed turns and dead provider processes.
// Errors at 300 and 599 seconds are swallowed and do not extend the wait: the one at 600 is told,
// measured from the error at 0.
TEST_F(NotifyItems, AgentErrorsAtMostOncePerTenMinutes) {
  auto n = started();
  phone("en", 2, Language::English);
  agent("a1", ag::AgentStatus::Error);
  tl::TurnSummary failed;
  failed.outcome = tl::TurnOutcome::Failed;
  failed.error = "boom";
  publish("a1", failed);
  EXPECT_EQ(sent_count(), 1u) << "at 0 s";
  clock_.advance(300s);
  publish("a1", failed);
  publish("a1", tl::KindError{"Provider process exited with code 1"});
  EXPECT_EQ(sent_count(), 0u) << "at 300 s, either cause";
  clock_.advance(299s);
  publish("a1", failed);
  EXPECT_EQ(sent_count(), 0u) << "at 599 s";
  clock_.advance(1s);
  publish("a1", failed);
  auto got = sent();
  ASSERT_EQ(got.size(), 1u) << "at 600 s";
  const auto& p = got["h-en"];
  EXPECT_EQ(p.push.collapse_id, "chat:a1:error");
  // The 600 seconds are those the virtual clock moved, so the expiry follows that clock and not
  // the fixed start time. The error itself stays deliverable for 21,600 seconds, 6 hours.
  EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 600 + 21'600));
  EXPECT_EQ(p.push.sound, std::nullopt);
  EXPECT_EQ(p.body["category"], "TW_ERROR");
  EXPECT_EQ(p.body["subtitle"], "Stopped with an error");
}

TEST_F(NotifyItems, DeadProviderProcessesNameTheirProvider) {
  auto n = started();
  two_phones();
  struct Case {
    const char* agent;
    ag::Provider provider;
    const char* message;
    const char* word;  // none: nothing is sent
    bool job = false;
  };
  // The message must begin with "Provider process exited"; what follows does not matter. One
  // letter short, or the words further in, and nothing is sent. Claude and Codex get a display
  // name, any other provider appears under its own id. Agents of a job stay silent here too.
  const Case cases[] = {
      {"c", ag::Provider::claude(), "Provider process exited with status 1", "Claude"},
      {"x", ag::Provider::codex(), "Provider process exited (code 137)", "Codex"},
      {"g", *ag::Provider::parse("gemini"), "Provider process exited", "gemini"},
      {"o", ag::Provider::claude(), "Provider process exite", nullptr},
      {"p", ag::Provider::claude(), "The provider process exited", nullptr},
      {"j", ag::Provider::codex(), "Provider process exited with status 2", nullptr, true},
      {"missing", ag::Provider::claude(), "Provider process exited", nullptr},
  };
  for (const auto& c : cases) {
    // The last case is left out of the store on purpose: an error of an unknown agent must send
    // nothing. Each case has its own agent, so the ten-minute limit on errors does not interfere.
    if (std::string_view(c.agent) != "missing") {
      agent(c.agent, ag::AgentStatus::Error, false, c.job ? std::optional<std::string>("job-1") : std::nullopt);
      set_provider(c.agent, c.provider);
    }
    publish(c.agent, tl::KindError{c.message});
    auto got = sent();
    if (!c.word) {
      EXPECT_TRUE(got.empty()) << c.agent;
      continue;
    }
    ASSERT_EQ(got.size(), 2u) << c.agent;
    EXPECT_EQ(got["h-en"].body["body"],
              texts::failed_turn_body(Language::English, std::string(c.word) + " exited unexpectedly"));
    EXPECT_EQ(got["h-tr"].body["body"],
              texts::failed_turn_body(Language::Turkish, std::string(c.word) + " süreci beklenmedik şekilde kapandı"));
    EXPECT_EQ(got["h-en"].body["kind"], "agent_error");
  }
}

TEST(NotifyResumeTime, ReadsResetStampsAndClockWords) {
  const std::int64_t at = kNotifyWallMs;
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // A stamp after "reset_at=" is read as milliseconds and shown as local hours and minutes; a sign
  // or leading blanks are accepted. If the stamp cannot be read there is no result, even when a
  // clock time such as "(14:30)" follows. Without "reset_at=" the words are searched for a time
  // with a two-digit hour: punctuation around it is ignored, and an impossible time such as 23:60
  // is passed over for the next word.
  const Case cases[] = {
      {"Usage limit reached; reset_at=" + std::to_string(at), notify::local_hhmm(at)},
      {"reset_at=+" + std::to_string(at) + " more words", notify::local_hhmm(at)},
      {"reset_at=-60000", notify::local_hhmm(-60'000)},
      {"reset_at=  " + std::to_string(at), notify::local_hhmm(at)},
      {"reset_at=+", std::nullopt},
      {"reset_at=-", std::nullopt},
      {"reset_at=soon (14:30)", std::nullopt},
      {"reset_at=", std::nullopt},
      {"reset_at=99999999999999999999", std::nullopt},
      {"reset_at=9223372036854775807", std::nullopt},  // beyond the calendar
      {"Usage limit reached", std::nullopt},
      {"Usage limit reached (14:30)", "14:30"},
      {"limit until 25:00", std::nullopt},
      {"limit until 23:60 or 07:05.", "07:05"},
      {"back at 14:+5", "14:+5"},
      {"back at 9:30", std::nullopt},
      {"back at +9:30", std::nullopt},
      {"back at ab:cd 14:3x", std::nullopt},
      {"«00:00»", "00:00"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(items::resume_time(c.text), c.expected) << c.text;
}

TEST_F(NotifyItems, UsageLimitsTellWhenWorkResumes) {
  auto n = started();
  two_phones();
  agent("a1", ag::AgentStatus::Running);
  agent("waits", ag::AgentStatus::NeedsInput, true);
  // The stamp lies 3,600,000 ms, one hour, after the virtual wall time, and the body must show
  // that moment as local time.
  const std::string text = "Usage limit reached; reset_at=" + std::to_string(kNotifyWallMs + 3'600'000);
  publish("a1", tl::KindNotice{tl::NoticeLevel::Warning, "rate_limited", text});
  auto got = sent();
  ASSERT_EQ(got.size(), 2u);
  const std::string hhmm = notify::local_hhmm(kNotifyWallMs + 3'600'000);
  for (const auto& [handle, p] : got) {
    const Language lang = handle == "h-en" ? Language::English : Language::Turkish;
    EXPECT_EQ(p.push.collapse_id, "chat:a1:rate");
    // Zero is a fixed value here and not a time counted from now, unlike the other agent
    // notifications.
    EXPECT_EQ(p.push.expiration, 0u);
    EXPECT_EQ(p.push.sound, std::nullopt);
    EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::Active);
    EXPECT_EQ(p.body["kind"], "rate_limit");
    EXPECT_FALSE(p.body.contains("category"));
    EXPECT_EQ(p.body["subtitle"], lang == Language::English ? "Rate limit reached" : "Hız sınırında");
    EXPECT_EQ(p.body["body"], texts::rate_body(lang, "Claude Code", hhmm));
  }
  // Three reasons for silence: this agent already waits for its owner, the next notice has a code
  // that only begins like the right one, and the last has the right text but no code. The text
  // alone never decides.
  publish("waits", tl::KindNotice{tl::NoticeLevel::Warning, "rate_limited", text});
  publish("a1", tl::KindNotice{tl::NoticeLevel::Warning, "rate_limited_soon", text});
  publish("a1", tl::KindNotice{tl::NoticeLevel::Warning, std::nullopt, text});
  EXPECT_EQ(sent_count(), 0u) << "attention pending, or another notice";
}

// Messages, reasoning and tool calls pass by without a push, although they arrive on the same
// channel as the items that cause one.
TEST_F(NotifyItems, OtherItemsAreIgnored) {
  auto n = started();
  two_phones();
  agent("a1", ag::AgentStatus::Running);
  publish("a1", tl::KindAssistantMessage{"hello", false});
  publish("a1", tl::KindUserMessage{"hi", 0, std::nullopt});
  publish("a1", tl::KindReasoning{"hmm", false});
  tl::ToolCall call;
  publish("a1", call);
  EXPECT_EQ(sent_count(), 0u);
}

// ---- Job runs ----

jobs::JobRun run_of(std::string id, std::string job, jobs::RunStatus status,
                    jobs::RunTrigger trigger = jobs::RunTrigger::schedule) {
  jobs::JobRun r;
  r.id = std::move(id);
  r.job_id = std::move(job);
  r.status = status;
  r.trigger = trigger;
  r.started_at = kNotifyWallMs;
  return r;
}

// Adds stored jobs to the fixture. A run event carries only the id of its job, so the name, the
// notify policy and the time limit have to be found in the store when the run is handled.
class NotifyRuns : public NotifyItems {
 protected:
  void job(const std::string& id, jobs::NotifyPolicy policy, std::string name = "Nightly report",
           std::optional<std::uint64_t> timeout = std::nullopt) {
    jobs::JobSpec spec;
    spec.name = std::move(name);
    spec.notify = policy;
    // Left empty, the job falls under the default limit, which the failure test below expects to
    // be 21,600 seconds.
    spec.timeout_secs = timeout;
    spec.action = jobs::ActionShell{"true", std::nullopt};
    store_.upsert_job(id, spec, kNotifyWallMs, kNotifyWallMs + 86'400'000);
  }
};

TEST_F(NotifyRuns, WhichOutcomesAreTold) {
  auto n = started();
  two_phones();
  using S = jobs::RunStatus;
  using T = jobs::RunTrigger;
  using P = jobs::NotifyPolicy;
  struct Case {
    S status;
    T trigger;
    P policy;
    const char* kind;  // none: nothing is sent
  };
  // The policy does not rule every outcome. A missed run that was caught up is told when it
  // succeeds, even under `never`, and so is a skipped run. A canceled run counts as a failure, a
  // running one is not told at all, and a plain success needs `always`.
  const Case cases[] = {
      {S::running, T::manual, P::always, nullptr},       {S::succeeded, T::manual, P::always, "job_output"},
      {S::succeeded, T::schedule, P::on_failure, nullptr}, {S::succeeded, T::manual, P::never, nullptr},
      {S::succeeded, T::catch_up, P::never, "job_missed"}, {S::succeeded, T::catch_up, P::always, "job_missed"},
      {S::failed, T::schedule, P::on_failure, "job_failed"}, {S::failed, T::catch_up, P::never, nullptr},
      {S::canceled, T::manual, P::on_failure, "job_failed"}, {S::canceled, T::manual, P::always, "job_failed"},
      {S::skipped, T::schedule, P::never, "job_skipped"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // New job and run ids for each case keep the once-only record and the count of skips from
    // carrying over.
    const std::string j = "job" + std::to_string(i), r = "run" + std::to_string(i++);
    job(j, c.policy);
    // Checks the decision by itself first; the posts below then show that the notifier follows it.
    EXPECT_EQ(items::run_kind(c.status, c.trigger, c.policy), c.kind ? std::optional<std::string_view>(c.kind) : std::nullopt);
    auto run = run_of(r, j, c.status, c.trigger);
    run.agent_id = "agent-7";
    run.output = "Report: 3 new issues";
    publish(run);
    auto got = sent();
    const std::string what = r + " " + std::string(jobs::to_string(c.status));
    if (!c.kind) {
      EXPECT_TRUE(got.empty()) << what;
      continue;
    }
    ASSERT_EQ(got.size(), 2u) << what;
    const std::string_view kind = c.kind;
    // Output stays deliverable for 12 hours and a failure for 24. The other two kinds have no
    // span, and their expiration is plain 0 instead of a time.
    const std::uint64_t ttl = kind == "job_output" ? 43'200 : kind == "job_failed" ? 86'400 : 0;
    for (const auto& [handle, p] : got) {
      const Language lang = handle == "h-en" ? Language::English : Language::Turkish;
      // The id names the job and not the run, so the news of a later run replaces that of an
      // earlier one. Skips have their own prefix and leave the last result standing.
      EXPECT_EQ(p.push.collapse_id, (kind == "job_skipped" ? "routine-skip:" : "routine:") + j) << what;
      EXPECT_EQ(p.push.expiration, ttl ? std::uint64_t(kNotifyWallMs / 1000) + ttl : 0u) << what;
      EXPECT_EQ(p.push.sound, std::nullopt);
      EXPECT_EQ(p.push.priority, 5);
      EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::Passive);
      EXPECT_EQ(p.body["kind"], c.kind);
      EXPECT_EQ(p.body["thread"], "routine:" + j);
      EXPECT_EQ(p.body["job_id"], j);
      EXPECT_EQ(p.body["agent_id"], "agent-7");
      // The expected text is built from the stored job. The 1 is the number of skips in a row,
      // which holds because each case has a job of its own.
      const auto expected = items::run_content(lang, kind, run, *store_.job(j), 1, "computer-1");
      EXPECT_EQ(p.body["title"], expected.title) << what;
      EXPECT_EQ(p.body["body"], expected.body) << what;
      // A kind without a category must leave the field out; the missing field reads as null on
      // both sides.
      EXPECT_EQ(p.body.value("category", json()), expected.category ? json(*expected.category) : json()) << what;
    }
    if (kind == "job_output") {
      EXPECT_EQ(got["h-en"].body["subtitle"], "Ready");
    }
    if (kind == "job_failed") {
      EXPECT_EQ(got["h-tr"].body["subtitle"], "Çalışmadı");
    }
    if (kind == "job_missed") {
      EXPECT_EQ(got["h-en"].body["title"], "Missed routine ran");
    }
    if (kind == "job_skipped") {
      EXPECT_EQ(got["h-tr"].body["title"], "Rutin atlandı");
    }
  }
}

// What was told is remembered by run id and status, as in "r3:failed". The same outcome again is
// dropped, while another status of the same run makes a new key and is told.
TEST_F(NotifyRuns, EachOutcomeOfARunIsToldOnce) {
  auto n = started();
  phone("en", 2, Language::English);
  job("j", jobs::NotifyPolicy::on_failure);
  auto run = run_of("r1", "j", jobs::RunStatus::running);
  publish(run);
  EXPECT_EQ(sent_count(), 0u);
  EXPECT_TRUE(n->with_state([](notify::State& s) { return s.once.empty(); })) << "a running run records nothing";
  run.status = jobs::RunStatus::failed;
  publish(run);
  publish(run);
  EXPECT_EQ(sent_count(), 1u) << "the same outcome twice";
  run.status = jobs::RunStatus::canceled;
  publish(run);
  EXPECT_EQ(sent_count(), 1u) << "another outcome of the run";

  // Past 10,000 keys the set starts over: an old outcome is told again.
  n->with_state([](notify::State& s) {
    // r1 has left two keys, so 9,999 made-up ones bring the set to 10,001, just past the limit.
    for (int i = 0; s.once.size() < 10'001; ++i) s.once.insert("old" + std::to_string(i));
  });
  publish(run_of("r2", "j", jobs::RunStatus::failed));
  EXPECT_EQ(sent_count(), 1u);
  // The set is emptied before the new key goes in, so only that of r2 remains.
  EXPECT_EQ(n->with_state([](notify::State& s) { return s.once.size(); }), 1u);
  publish(run);
  EXPECT_EQ(sent_count(), 1u) << "r1 canceled again after the set was emptied";

  // A job deleted meanwhile: nothing, and its key is spent.
  store_.delete_job("j");
  publish(run_of("r3", "j", jobs::RunStatus::failed));
  EXPECT_EQ(sent_count(), 0u);
  // The key is recorded even though the job is gone, so the same outcome would stay silent if it
  // came again.
  EXPECT_TRUE(n->with_state([](notify::State& s) { return s.once.contains("r3:failed"); }));
}

TEST_F(NotifyRuns, SkippedRunsCountInARow) {
  auto n = started();
  phone("en", 2, Language::English);
  job("j", jobs::NotifyPolicy::never);
  // Skipped runs are dated by their start, which run_of sets to this time.
  const std::string hhmm = notify::local_hhmm(kNotifyWallMs);
  // Every call needs a new run id, because a repeated one would be dropped as already told and the
  // count would not move.
  auto skip = [&](const char* id, std::uint32_t expected) {
    publish(run_of(id, "j", jobs::RunStatus::skipped));
    auto got = sent();
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got["h-en"].body["body"], texts::skipped_body(Language::English, expected, hhmm)) << id;
    EXPECT_EQ(got["h-en"].push.collapse_id, "routine-skip:j");
  };
  skip("s1", 1);
  skip("s2", 2);
  skip("s3", 3);
  publish(run_of("ok", "j", jobs::RunStatus::succeeded));
  EXPECT_EQ(sent_count(), 0u) << "notify never";
  // The success itself is not told under this policy, but it still ends the row. The next skip
  // therefore counts as 1 and not as 4.
  EXPECT_FALSE(n->with_state([](notify::State& s) { return s.counts.contains("j"); }));
  skip("s4", 1);
}

TEST_F(NotifyRuns, FailuresTellTimeoutsAndLimits) {
  auto n = started();
  phone("en", 2, Language::English);
  job("default", jobs::NotifyPolicy::on_failure);
  job("short", jobs::NotifyPolicy::on_failure, "Short", 60);
  struct Case {
    const char* job;
    const char* error;
    bool timed_out;
    std::uint64_t limit;
  };
  // A failure is a timeout when its error begins with "timed out after"; one letter less and it is
  // an ordinary failure. The limit comes from the job and not from the message: the second case
  // names no number and still expects 60.
  const Case cases[] = {
      {"default", "timed out after 21600s", true, 21'600},
      {"short", "timed out after", true, 60},
      {"short", "timed out afte", false, 60},
      {"default", "exit status 3", false, 21'600},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto run = run_of("f" + std::to_string(i++), c.job, jobs::RunStatus::failed);
    run.error = c.error;
    publish(run);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u) << c.error;
    // The expected text needs the job's next run time, so the job is read back from the store.
    const auto spec_job = *store_.job(c.job);
    EXPECT_EQ(got["h-en"].body["body"],
              texts::routine_failure(Language::English, run.error, false, c.timed_out, c.limit, spec_job.next_run_at))
        << c.error;
  }
  // Shows that the timeout flag changes the text. If it did not, the table above would pass with
  // the wrong flag.
  EXPECT_NE(texts::routine_failure(Language::English, "timed out after", false, true, 60, std::nullopt),
            texts::routine_failure(Language::English, "timed out after", false, false, 60, std::nullopt))
      << "the flag shows";
}

TEST(NotifyRunContent, RoutineNamesAreClippedTo60) {
  jobs::Job job;
  job.id = "j";
  // 50 + 1 + 20 = 71 characters, over 60, so the second word goes as a whole and 50 letters and
  // the ellipsis remain. The name is the title for output and failures but the subtitle for missed
  // and skipped runs, so both places are checked.
  job.spec.name = std::string(50, 'a') + " " + std::string(20, 'b');
  const auto run = run_of("r", "j", jobs::RunStatus::succeeded);
  const std::string clipped = std::string(50, 'a') + "\xE2\x80\xA6";
  EXPECT_EQ(items::run_content(Language::English, "job_output", run, job, 0, "c").title, clipped);
  EXPECT_EQ(items::run_content(Language::Turkish, "job_failed", run, job, 0, "c").title, clipped);
  EXPECT_EQ(items::run_content(Language::English, "job_missed", run, job, 0, "c").subtitle, clipped);
  EXPECT_EQ(items::run_content(Language::Turkish, "job_skipped", run, job, 2, "c").subtitle, clipped);
  EXPECT_EQ(items::run_content(Language::English, "job_missed", run, job, 0, "c").body,
            "The computer ran the missed routine once when it came back online.");
}

// ---- The test notification ----

TEST_F(NotifyItems, TestNotificationReasons) {
  // The notifier is made but not started: a test notification is asked for directly and does not
  // need the hub. Without a gateway the refusal comes first, although no phone is registered
  // either.
  make();
  phone("p", 1, Language::English);
  EXPECT_EQ(ask_test("p"), "push is turned off on this computer");

  make(unused_gateway());
  EXPECT_EQ(ask_test("unknown"), "this phone is not registered for push yet");
  // A phone that is paired but has not saved its push details gets the same reason as an unknown
  // one.
  store_.record_device_pairing("paired", "Phone", "ios", false);
  EXPECT_EQ(ask_test("paired"), "this phone is not registered for push yet");

  // Unreadable push targets: the store error's own text, without causes.
  store_.with([](store::sql::Connection& c) { c.exec("ALTER TABLE device_push RENAME TO device_push_gone"); });
  std::string message;
  try {
    // Reads the targets directly to learn the store's own words, so the expected reason does not
    // repeat the database's message.
    store_.push_targets();
  } catch (const tw::Error& e) {
    message = e.message();
  }
  // Stops here if reading did not fail, as the comparison below would then mean nothing.
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(ask_test("p"), message);
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(NotifyItems, TestNotificationReachesOnlyTheCallingPhone) {
  make(unused_gateway());
  two_phones();
  // The first round has no away mode. The others set the same mode on both phones, and none of
  // them may silence or soften a test the owner asked for.
  const std::optional<AwayMode> modes[] = {std::nullopt, AwayMode::Sleep, AwayMode::Meeting, AwayMode::ShortBreak};
  for (const auto& mode : modes) {
    if (mode) {
      store_.set_away("en", {*mode, kNotifyWallMs, std::nullopt, false, {}});
      store_.set_away("tr", {*mode, kNotifyWallMs, std::nullopt, false, {}});
    }
    for (const char* caller : {"en", "tr"}) {
      EXPECT_EQ(ask_test(caller), std::nullopt);
      auto got = sent();
      // A single post, although two phones are registered: the other one must not hear of it.
      ASSERT_EQ(got.size(), 1u);
      ASSERT_TRUE(got.contains(std::string("h-") + caller));
      const auto& p = got.begin()->second;
      EXPECT_EQ(p.push.collapse_id, "test");
      EXPECT_EQ(p.push.sound, "default") << "in every away mode";
      EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::Active);
      // A test is worth delivering for only 300 seconds, 5 minutes.
      EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 300));
      EXPECT_EQ(p.push.priority, 10);
      EXPECT_EQ(p.body["kind"], "test");
      EXPECT_EQ(p.body["thread"], "test");
      EXPECT_EQ(p.body["subtitle"], "studio");
      EXPECT_EQ(p.body["computer_id"], "computer-1");
      EXPECT_FALSE(p.body.contains("category"));
      if (std::string_view(caller) == "en") {
        EXPECT_EQ(p.body["title"], "Notifications are working");
        EXPECT_EQ(p.body["body"], "Notifications from this computer reach your phone with end-to-end encryption.");
      } else {
        EXPECT_EQ(p.body["title"], "Bildirimler çalışıyor");
        EXPECT_EQ(p.body["body"], "Bu bilgisayardan gelen bildirimler telefonuna uçtan uca şifreli ulaşıyor.");
      }
    }
  }
  // Neither a limit nor a once-only record applies to tests. The posts are counted with
  // sent_count(), since sent() would refuse two for one handle.
  EXPECT_EQ(ask_test("en"), std::nullopt);
  EXPECT_EQ(ask_test("en"), std::nullopt);
  EXPECT_EQ(sent_count(), 2u) << "two asks, two pushes";
}

TEST_F(NotifyItems, TestNotificationWaitsForTheGatewaysAnswer) {
  make(unused_gateway());
  phone("en", 2, Language::English);
  // Makes the recorder answer with this error, which has to reach the caller word for word.
  failure_ = "push gateway answered 500: boom";
  EXPECT_EQ(ask_test("en"), "push gateway answered 500: boom");
  failure_.reset();
  outcome_ = gw::PushOutcome::Unregistered;
  EXPECT_EQ(ask_test("en"), "the push gateway does not know this handle");
  // After this answer the phone is no longer a push target, so later events do not try the handle
  // again.
  EXPECT_TRUE(store_.push_targets().empty()) << "the unknown handle is forgotten";
  outcome_ = gw::PushOutcome::Sent;

  // A content key that cannot seal.
  store_.record_device_pairing("bad", "Phone bad", "ios", false);
  store::DevicePush p;
  p.apns_token = "t";
  p.env = "production";
  p.topic = "app.topic";
  p.phone_key = "pk";
  p.content_key = "c2hvcnQ=";
  p.handle = "h-bad";
  p.language = Language::English;
  store_.save_push("bad", p);
  // Sealing fails before anything is posted, which is why the count below stays at two after three
  // asks.
  EXPECT_EQ(ask_test("bad"), "cannot seal a notification for this phone");
  EXPECT_EQ(sent_count(), 2u) << "the two posts the gateway refused";
}

// ---- Through the real gateway client ----

TEST_F(NotifyItems, RequestAndResolutionThroughTheGatewayStandIn) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  peer.expect_ts(kNotifyWallMs / 1000);
  auto gateway = stand_in_gateway(peer);
  auto n = started(gateway, false);
  phone("tr", 1, Language::Turkish);
  // This phone is registered with the last flag set, and its collapse ids arrive in the second
  // form, derived from its content key. The other phone gets them in plain words.
  phone("en", 3, Language::English, true);
  peer.content_key(key_b64(1));
  peer.content_key(key_b64(3));
  agent("a1", ag::AgentStatus::NeedsInput, true);

  // Waits for the requests and sorts them by handle. Each pair holds the outer request as the
  // gateway sees it and the inner content that only a holder of the key can read.
  auto opened = [&](int count) {
    std::map<std::string, std::pair<json, json>> by_handle;  // handle -> (request, content)
    EXPECT_EQ(peer.wait_for(count), count);
    for (const json& e : peer.journal()) {
      EXPECT_EQ(e["sig_ok"], true);
      const json body = json::parse(e["body"].get<std::string>());
      // Exactly one of the two keys may open a push, which shows that it was sealed for a single
      // phone.
      EXPECT_EQ(e["opened"].size(), 1u) << e.dump();
      if (e["opened"].size() == 1) by_handle[body["handle"]] = {body, json::parse(e["opened"][0].get<std::string>())};
    }
    return by_handle;
  };

  publish("a1", request("q1", tl::PermissionKind::Question));
  pump();
  auto asked = opened(2);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked["h-tr"].second["kind"], "question");
  EXPECT_EQ(asked["h-en"].second["subtitle"], "Waiting for a choice");
  EXPECT_EQ(asked["h-en"].second["options"], json({"A", "B"}));
  EXPECT_EQ(asked["h-tr"].first["collapse_id"], "req:q1");
  // The same key and the same request id must give the same result each time, as the resolution is
  // matched by it.
  EXPECT_EQ(asked["h-en"].first["collapse_id"], crypto::collapse_id_v2(content_key(3), "req:q1"));

  publish("a1", resolved(request("q1", tl::PermissionKind::Question), tl::DecisionAnswer{}, "user"));
  pump();
  auto told = opened(2);
  ASSERT_EQ(told.size(), 2u);
  for (const char* h : {"h-tr", "h-en"}) {
    // Holds for both forms of the id. If the derived one changed between the two pushes, the
    // answer would stand beside the question instead of replacing it.
    EXPECT_EQ(told[h].first["collapse_id"], asked[h].first["collapse_id"]) << h;
    EXPECT_EQ(told[h].first["interruption_level"], "passive");
    EXPECT_EQ(told[h].first["sound"], nullptr);
    EXPECT_EQ(told[h].second["kind"], "resolved");
    EXPECT_EQ(told[h].second["title"], asked[h].second["title"]);
    EXPECT_EQ(told[h].second["subtitle"], asked[h].second["subtitle"]);
  }
  EXPECT_EQ(told["h-en"].second["body"], "Answered");
  EXPECT_EQ(told["h-tr"].second["body"], "Yanıtlandı");
}

}  // namespace

}  // namespace TW_UNIT_ID
