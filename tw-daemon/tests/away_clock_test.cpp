// The away clock and its outbox: the "While you were away" summary pushed
// once to the phone's push target (through the loopback gateway stand-in,
// payloads opened with the phones' test keys), kept while the phone is not
// registered and dropped a day after the session's end; the short-break
// "Done" notices, once per task; and the clock task on virtual time.
#include <gtest/gtest.h>

#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::testing::TW_UNIT_ID {
namespace {

namespace aw = tw_protocol::away;
namespace jobs = tw_protocol::rpc::jobs;
using aw::AwayMode;
using json = nlohmann::json;
using tw_protocol::language::Language;
using namespace std::chrono_literals;

// The away ids and expirations the tests expect are worked out from this start, such as "away:"
// followed by W for a session begun here.
constexpr int64_t W = kNotifyWallMs;  // the sessions start here
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 3'600'000;

// A gateway never reached: the recorder answers for it.
std::shared_ptr<push::Gateway> unused_gateway() {
  return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(tw_protocol::push::crypto::Key{}));
}

// Only the mode is set, so the session's end is left to the notifier: the clock test below gets an
// end one hour after W for a Meeting.
aw::SetAway request(AwayMode mode) {
  aw::SetAway r;
  r.mode = mode;
  return r;
}

// Adds phones, sessions and finished agents to the rig, and two ways of running work. retry()
// drains the executor and suits work that ends; start_clock() and due() only settle it, because
// the clock task goes on waiting and a drain would have no end to reach.
class AwayClock : public NotifyRig {
 protected:
  // A paired phone without a push registration.
  void pair(const std::string& id) { store_.record_device_pairing(id, "Phone " + id, "ios", false); }
  // Runs one outbox pass to its end.
  void retry() {
    tw::spawn(io_.get_executor(), notifier_->retry_away_summaries(), "outbox pass");
    drain();
  }
  // A meeting of phone `id` from W to `end`, ended by request at `end`.
  void meeting(const std::string& id, int64_t end) {
    // The wall clock is moved before each call because the session takes its start and end from
    // it. The clock is left at `end`, and a second call moves it back to W.
    clock_.set_wall_ms(W);
    notifier_->set_away(id, request(AwayMode::Meeting));
    clock_.set_wall_ms(end);
    notifier_->end_away(id);
  }
  // An agent named `name` whose task ran from `from` to a clean finish at
  // `to` and that has been idle since; its job when `job` is given.
  void finished_agent(const std::string& id, const std::string& name, int64_t from, int64_t to,
                      std::optional<std::string> job = std::nullopt) {
    ag::AgentSummary a = agent(id, ag::AgentStatus::Idle, false, job);
    store_.rename_agent(id, name);
    a.title = name;
    a.short_name = name;
    // The time the agent has been quiet is counted from here, which is what the short-break notice
    // waits on.
    a.updated_at = to;
    store_.update_agent(a);
    // The prompt at `from` and the turn summary at `to` bound the task: W + 1 min to W + 5 min is
    // told as "4m". The reply sits a minute after the prompt, so `to` must be at least `from` + 1
    // min to keep the items in time order.
    put(id, from, tl::KindUserMessage{"fix the login", {}, {}});
    put(id, from + kMinute, tl::KindAssistantMessage{"Fixed the login bug. All tests pass", false});
    tl::TurnSummary t;
    put(id, to, t);
  }
  // The counter runs across agents, so item ids depend on the order of the calls. The first
  // finished agent gets a1-1 to a1-3 and the next one starts at a2-4; the collapse id
  // "task:a1-1:done" relies on a1 being made first.
  void put(const std::string& agent_id, int64_t at, tl::ItemKind kind) {
    tl::TimelineItem it;
    it.id = agent_id + "-" + std::to_string(++pos_);
    it.agent_id = agent_id;
    it.seq = it.pos = static_cast<uint64_t>(pos_);
    it.created_at = it.updated_at = at;
    it.kind = std::move(kind);
    store_.upsert_item_json(agent_id, it.id, pos_, pos_, tl::write_item(it));
  }
  // Runs the away clock task on the timer strand, as `start` does.
  void start_clock() {
    // The task does not end by itself, so a test that starts it calls stop_timers() before it
    // returns.
    tw::spawn(notifier_->timer_executor(), notify::Notifier::away_clock(notifier_), "away clock");
    settle(io_);
  }
  // The posts recorded so far, after running what is due (the clock keeps
  // waiting, so nothing is run to its end).
  std::vector<Posted> due() {
    settle(io_);
    std::lock_guard l(mu_);
    // The list is emptied as it is read, so a later empty result means that nothing new was
    // posted, not that nothing ever was.
    return std::exchange(posted_, {});
  }
  int64_t pos_ = 0;
};

// The stand-in's requests since the last call, answered; each as the push
// body with the opened content under "content".
std::vector<json> requests(PushGatewayPeer& peer) {
  std::vector<json> out;
  for (const json& e : peer.journal()) {
    json body = json::parse(e["body"].get<std::string>());
    // Checked in the helper so that a test reading its pushes here also proves their path and
    // signature.
    EXPECT_EQ(e["path"], "/v1/push");
    EXPECT_EQ(e["sig_ok"], true);
    // The opened payload is itself JSON text and needs a second parse. Content is added only when
    // exactly one payload was opened.
    if (e["opened"].size() == 1) body["content"] = json::parse(e["opened"][0].get<std::string>());
    out.push_back(std::move(body));
  }
  return out;
}

TEST_F(AwayClock, TheSummaryWaitsForARegistrationAndGoesOutOnce) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  make(stand_in_gateway(peer), false);
  pair("p");
  const int64_t end = W + 10 * kMinute;
  meeting("p", end);
  retry();
  EXPECT_TRUE(peer.journal().empty()) << "no push registration yet";
  ASSERT_EQ(store_.pending_away().size(), 1u);

  clock_.set_wall_ms(end + 3 * kHour);
  register_push("p", 1, Language::English);
  peer.content_key(key_b64(1));
  retry();
  ASSERT_EQ(peer.wait_for(1), 1);
  const std::vector<json> got = requests(peer);
  ASSERT_EQ(got.size(), 1u);
  const json& push = got[0];
  EXPECT_EQ(push["handle"], "h-p");
  EXPECT_EQ(push["push_type"], "alert");
  EXPECT_EQ(push["priority"], 10);
  // The clock counts milliseconds and the expiration seconds. The push leaves three hours after
  // the end, so a day counted from the push would be 10,800 too high.
  EXPECT_EQ(push["expiration"], end / 1000 + 86'400) << "a day from the end, not from the push";
  EXPECT_EQ(push["collapse_id"], "away:" + std::to_string(W));
  EXPECT_EQ(push["interruption_level"], "active");
  EXPECT_EQ(push["fallback_key"], "TW_FALLBACK");
  EXPECT_TRUE(push["category"].is_null());
  EXPECT_TRUE(push["sound"].is_null());
  EXPECT_FALSE(push.contains("live"));
  const json& c = push["content"];
  EXPECT_EQ(c["kind"], "away_summary");
  EXPECT_EQ(c["title"], "While you were away");
  // No agent was set up, so this also shows that a summary with nothing to tell is still pushed.
  EXPECT_EQ(c["subtitle"], "0 done · 0 waiting for you");
  EXPECT_EQ(c["thread"], "away");
  EXPECT_EQ(c["category"], "TW_AWAY_SUMMARY");
  EXPECT_EQ(c["notification_id"], "away:" + std::to_string(W));
  EXPECT_EQ(c["computer_id"], "computer-1");
  EXPECT_EQ(c["level"], "active");
  EXPECT_DOUBLE_EQ(c["relevance"].get<double>(), 0.3);
  EXPECT_TRUE(store_.pending_away().empty()) << "sent once, then deleted";

  retry();
  EXPECT_TRUE(peer.journal().empty());
}

TEST_F(AwayClock, AnUnregisteredHandleIsClearedAndTheSummaryWaits) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  make(stand_in_gateway(peer), false);
  pair("p");
  register_push("p", 1, Language::Turkish);
  meeting("p", W + kHour);
  // The answer is set before the pass, since the pass makes the request.
  peer.answer("POST", "/v1/push", 404);
  retry();
  ASSERT_EQ(peer.wait_for(1), 1);
  // Reading the journal empties it, so the next wait_for(1) counts the second request and not this
  // one.
  peer.journal();
  EXPECT_TRUE(store_.push_targets().empty()) << "the handle is cleared";
  EXPECT_EQ(store_.pending_away().size(), 1u);

  // A gateway failure keeps it too.
  register_push("p", 1, Language::Turkish);
  // Unlike the 404, a 500 says nothing about the handle, so the registration stays along with the
  // summary and a later pass can use both.
  peer.answer("POST", "/v1/push", 500, R"({"error":"down"})");
  retry();
  ASSERT_EQ(peer.wait_for(1), 1);
  peer.journal();
  EXPECT_EQ(store_.pending_away().size(), 1u);
  EXPECT_EQ(store_.push_targets().size(), 1u);
}

TEST_F(AwayClock, TheSummaryKeepsADayFromTheEnd) {
  make(unused_gateway());
  struct Case {
    const char* name;
    int64_t registered_after;
    std::size_t pushes;
  };
  // The push count also names the phone, p1 and p0, so the second case starts without the first
  // one's session or registration.
  for (const Case& c : {Case{"3 hours after", 3 * kHour, 1u}, Case{"25 hours after", 25 * kHour, 0u}}) {
    const std::string id = std::string("p") + std::to_string(c.pushes);
    pair(id);
    meeting(id, W + kHour);
    clock_.set_wall_ms(W + kHour + c.registered_after);
    register_push(id, 1, Language::English);
    retry();
    const std::vector<Posted> got = take();
    ASSERT_EQ(got.size(), c.pushes) << c.name;
    if (c.pushes) {
      EXPECT_EQ(got[0].body["subtitle"], "0 done · 0 waiting for you");
    }
    // Empty in both cases for different reasons: after 3 hours the summary was sent, after 25 it
    // was past its day and dropped.
    EXPECT_TRUE(store_.pending_away().empty()) << c.name;
  }
}

TEST_F(AwayClock, TheSubtitleCountsDoneAndWaitingInBothLanguages) {
  make(unused_gateway());
  for (Language lang : {Language::English, Language::Turkish}) {
    const std::string id = lang == Language::English ? "en" : "tr";
    pair(id);
    register_push(id, lang == Language::English ? 1 : 2, lang);
    aw::AwaySummary s;
    s.session = aw::AwayState{AwayMode::Sleep, W, W + kHour, false, aw::AwaySource::App};
    s.ended_at = W + kHour;
    aw::AwayTask done;
    done.task_id = "t1";
    done.short_name = "Login fix";
    // The same task is listed twice on purpose: the subtitle counts entries, giving 2, and the
    // body names both.
    s.done = {done, done};
    aw::AwayTask plan;
    plan.task_id = "t2";
    plan.short_name = "Store refactor";
    plan.request_kind = tl::PermissionKind::Plan;
    s.waiting = {plan};
    // The summary is written straight to the store so that its counts are fixed by the test. The
    // session has to be there first, and end_away is given the same start W.
    store_.set_away(id, *s.session);
    ASSERT_TRUE(store_.end_away(id, W, s));
  }
  retry();
  std::map<std::string, json> by_handle;
  // Keyed by handle so that the test does not depend on which phone is served first.
  for (const Posted& p : take()) by_handle[p.push.handle] = p.body;
  ASSERT_EQ(by_handle.size(), 2u);
  EXPECT_EQ(by_handle["h-en"]["title"], "While you were away");
  EXPECT_EQ(by_handle["h-en"]["subtitle"], "2 done · 1 waiting for you");
  EXPECT_EQ(by_handle["h-en"]["body"],
            "Login fix and Login fix finished. Store refactor is waiting for plan approval.");
  EXPECT_EQ(by_handle["h-tr"]["title"], "Sen yokken");
  EXPECT_EQ(by_handle["h-tr"]["subtitle"], "2 bitti · 1 kararını bekliyor");
  EXPECT_EQ(by_handle["h-tr"]["body"], "Login fix ve Login fix bitti. Store refactor planını onaylamanı bekliyor.");
}

TEST_F(AwayClock, AShortBreakGetsOneDonePerFinishedTask) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  auto gateway = stand_in_gateway(peer);
  make(gateway, false);
  for (auto [id, fill, lang] : {std::tuple{"en", 1, Language::English}, std::tuple{"tr", 2, Language::Turkish},
                                std::tuple{"mt", 3, Language::English}}) {
    pair(id);
    register_push(id, static_cast<std::uint8_t>(fill), lang);
    peer.content_key(key_b64(static_cast<std::uint8_t>(fill)));
  }
  // The sessions open while the clock is still at W, so the task that finishes at W + 5 min falls
  // inside them.
  notifier_->set_away("en", request(AwayMode::ShortBreak));
  notifier_->set_away("tr", request(AwayMode::ShortBreak));
  notifier_->set_away("mt", request(AwayMode::Meeting));
  finished_agent("a1", "Login fix", W + kMinute, W + 5 * kMinute);
  // A job's run during the break: not told by the clock.
  jobs::JobSpec spec;
  spec.name = "Nightly report";
  store_.upsert_job("j1", spec, W, std::nullopt);
  finished_agent("a2", "Job agent", W + kMinute, W + 2 * kMinute, "j1");
  jobs::JobRun run;
  run.id = "run1";
  run.job_id = "j1";
  run.status = jobs::RunStatus::succeeded;
  run.started_at = W + kMinute;
  run.finished_at = W + 2 * kMinute;
  run.agent_id = "a2";
  store_.upsert_run(run);

  // The job's agent has been idle for three and a half minutes by now, so the empty journal also
  // shows that job runs are left out, not merely that a1 is too fresh.
  clock_.set_wall_ms(W + 5 * kMinute + 30'000);
  notifier_->away_notices();
  drain();
  EXPECT_TRUE(peer.journal().empty()) << "quiet for only 30 s";

  // Exactly one minute after the finish, which is already long enough.
  clock_.set_wall_ms(W + 6 * kMinute);
  notifier_->away_notices();
  drain();
  ASSERT_EQ(peer.wait_for(2), 2);
  std::map<std::string, json> by_handle;
  for (json& r : requests(peer)) by_handle[r["handle"].get<std::string>()] = r;
  ASSERT_EQ(by_handle.size(), 2u) << "the meeting phone gets none";
  const json& en = by_handle["h-en"];
  const json& tr = by_handle["h-tr"];
  EXPECT_EQ(en["content"]["kind"], "turn_done");
  EXPECT_EQ(en["content"]["title"], "Login fix");
  EXPECT_EQ(en["content"]["subtitle"], "Done · 4m");
  EXPECT_EQ(tr["content"]["subtitle"], "Bitti · 4 dk");
  // Only the first sentence of the agent's reply is told; "All tests pass" is cut.
  EXPECT_EQ(en["content"]["body"], "Fixed the login bug.");
  EXPECT_EQ(en["content"]["thread"], "chat:a1");
  EXPECT_EQ(en["content"]["category"], "TW_DONE");
  EXPECT_EQ(en["content"]["agent_id"], "a1");
  EXPECT_TRUE(en["sound"].is_null());
  EXPECT_EQ(en["collapse_id"], "task:a1-1:done");

  notifier_->away_notices();
  drain();
  EXPECT_TRUE(peer.journal().empty()) << "told once";
  make(gateway, false);  // the daemon restarts
  // The task is still finished and quiet, so the claim has to outlive the notifier that made it.
  notifier_->away_notices();
  drain();
  EXPECT_TRUE(peer.journal().empty()) << "told once, also across a restart";

  // A new session starts the claims over.
  clock_.set_wall_ms(W + 7 * kMinute);
  // Going through another mode ends the first break, so the next one starts at W + 7 min, two
  // minutes after the task's finish. The "tr" phone stays in its old session, where its claim
  // still holds.
  notifier_->set_away("en", request(AwayMode::Meeting));
  notifier_->set_away("en", request(AwayMode::ShortBreak));
  notifier_->away_notices();
  drain();
  EXPECT_TRUE(peer.journal().empty()) << "the task finished before this session and is not listed";
}

TEST_F(AwayClock, TheClockEndsOverdueSessionsAndPushesTheirSummaries) {
  make(unused_gateway());
  pair("p");
  register_push("p", 1, Language::English);
  notifier_->set_away("p", request(AwayMode::Meeting));
  const int64_t until = W + kHour;
  start_clock();
  EXPECT_TRUE(due().empty());

  // Due between two ticks: the next tick ends it at its `until` and pushes it.
  clock_.set_wall_ms(until + 2'000);
  // Setting the wall clock does not fire the timer by itself; virtual time has to pass for the
  // next tick to see the overdue session.
  advance_settling(clock_, io_, 5s, 1s);
  std::vector<Posted> got = due();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body["kind"], "away_summary");
  EXPECT_EQ(got[0].push.expiration, static_cast<std::uint64_t>(until / 1000 + 86'400));
  // The end is `until`, not the tick's later time, so a late tick does not lengthen the session or
  // the summary's day.
  EXPECT_EQ(store_.away("p")->ended_at, until);
  advance_settling(clock_, io_, 10s, 1s);
  EXPECT_TRUE(due().empty());
  notifier_->stop_timers();
}

TEST_F(AwayClock, WithoutAGatewayTheClockOnlyEndsSessions) {
  make();
  pair("p");
  register_push("p", 1, Language::English);
  notifier_->set_away("p", request(AwayMode::Sleep));
  // Read back from the store, so the test does not depend on how long a Sleep session lasts by
  // default.
  const int64_t until = store_.away("p")->state.until.value();
  EXPECT_EQ(notifier_->start(), std::vector<std::string_view>{"away clock"});
  clock_.set_wall_ms(until);
  advance_settling(clock_, io_, 5s, 1s);
  EXPECT_EQ(store_.away("p")->ended_at, until);
  EXPECT_TRUE(due().empty());
  // The phone is registered, yet the summary stays in the outbox because there is no gateway to
  // send it through.
  EXPECT_EQ(store_.pending_away().size(), 1u);
  // The clock also clears the outbox without a gateway, so unsent summaries do not pile up.
  clock_.set_wall_ms(until + 86'400'000);
  advance_settling(clock_, io_, 5s, 1s);
  EXPECT_TRUE(store_.pending_away().empty()) << "dropped a day after the end, never sent";
  notifier_->stop_timers();
}

}  // namespace
}  // namespace tarnwell::testing::TW_UNIT_ID
