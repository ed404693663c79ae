// This computer's presence on the phones, end to end through the real
// gateway client to the gateway stand-in (which checks every signature and
// opens every sealed notice with the phones' keys): the heartbeat task on a
// virtual clock, pass by pass; the went-offline notices it hands over; the
// back-online notice on `fired_at`; a revoked phone's unregistration; and
// the pairing notice.
#include <gtest/gtest.h>

#include "tw-daemon/src/notify/heartbeat.hpp"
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

// One request the stand-in saw: "METHOD path", its body, the opened notices.
struct Seen {
  // Method and path joined, so that a whole exchange can be compared with a list of plain strings.
  std::string what;
  // Stays null when the request had no body.
  json body;
  // In the order of the "offline" entries of the same request, which lets a test pair a notice
  // with its phone by index.
  std::vector<json> opened;
};

class Presence : public NotifyRig {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with no gateway and no notifier made. That is why TearDown
    // asks for both before it uses them.
    if (!peer_.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
    push::GatewayOptions go;
    go.extra_trust_pem = peer_.cert_pem();
    gateway_ = push::Gateway::create(peer_.url(), push::SigningKey(content_key(9)), go);
  }
  void TearDown() override {
    // The order matters: the notifier is stopped first, then a held or failing answer is replaced
    // by a plain 204 and waiting requests are released, so that none is still held back when the
    // rig takes down the rest.
    if (notifier_) notifier_->stop();
    if (peer_.ready()) {
      peer_.answer("POST", "/v1/heartbeat", 204);
      peer_.release();
    }
    NotifyRig::TearDown();
    heartbeat_.reset();
  }

  // A phone the stand-in can open notices for.
  void known_phone(const std::string& id, std::uint8_t fill, Language lang, bool seal_v2 = false) {
    phone(id, fill, lang, seal_v2);
    peer_.content_key(key_b64(fill));
  }

  // A notifier on the stand-in whose heartbeat task has made its first pass.
  void start() {
    auto n = make(gateway_, false);
    heartbeat_ = std::make_shared<notify::Heartbeat>(n);
    tw::spawn(io_.get_executor(), run(heartbeat_), "heartbeats");
    // Waiting for the first pass gives each test a known starting point: pass 1 is over and its
    // requests can be read.
    settle(1);
  }
  // The coroutine takes the pointer by value, so its frame keeps the heartbeat alive while it
  // runs, even after `heartbeat_` has been given a new one as in the restart test.
  static tw::Task<void> run(std::shared_ptr<notify::Heartbeat> hb) { co_await hb->run(); }

  // Runs the io_context until `passes` passes have finished (their gateway
  // requests answered: real input and output, not time), then what is ready.
  void settle(std::uint64_t passes) {
    io_.restart();
    // The limit uses the real steady clock because the virtual one stands still here; it turns a
    // pass that never finishes into a failure instead of a hang.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (heartbeat_->passes() < passes && std::chrono::steady_clock::now() < limit) io_.run_one_for(2ms);
    // Equality, not "at least": a pass too many fails as well. When the expected number has been
    // reached before the call, the loop is skipped and pump() runs what is ready.
    ASSERT_EQ(heartbeat_->passes(), passes);
    pump();
  }
  void pump() {
    io_.restart();
    // One round can make further handlers ready, so this repeats until a round runs none.
    while (io_.poll() > 0) {
    }
  }
  // Moves the clock by `d` and lets what came due run; `passes` must then
  // have finished.
  void at(std::chrono::nanoseconds d, std::uint64_t passes) {
    clock_.advance(d);
    settle(passes);
  }

  // The requests since the last call; waits for `count` when more are due
  // to arrive (deliveries run in tasks of their own).
  std::vector<Seen> seen(int count = 0) {
    if (count > 0) {
      io_.restart();
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (peer_.command({{"op", "wait"}, {"count", 0}})["count"].get<int>() < count &&
             std::chrono::steady_clock::now() < limit)
        io_.run_one_for(2ms);
      pump();
    }
    std::vector<Seen> out;
    for (const json& e : peer_.journal()) {
      // Checked on each request that a test reads, so no test has to look at signatures itself.
      EXPECT_EQ(e["sig_ok"], true) << e.dump();
      Seen s{e["method"].get<std::string>() + " " + e["path"].get<std::string>(), nullptr, {}};
      const std::string body = e["body"].get<std::string>();
      if (!body.empty()) s.body = json::parse(body);
      for (const json& o : e["opened"]) {
        // An opened notice is JSON text. One that begins with '<' is not, and is shown here before
        // the parser sees it.
        EXPECT_NE(o.get<std::string>().front(), '<') << o;
        s.opened.push_back(json::parse(o.get<std::string>()));
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  static std::vector<std::string> whats(const std::vector<Seen>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.what);
    return out;
  }

  void job_due() {
    tw_protocol::rpc::jobs::JobSpec spec;
    spec.name = "nightly";
    spec.enabled = true;
    // The second time is 600'000 ms, ten minutes, after the first, so there is upcoming work
    // although no agent runs.
    store_.upsert_job("j1", spec, tw::now_ms(), tw::now_ms() + 600'000);
  }
  void idle(const std::string& id) {
    ag::AgentSummary a = store_.agent(id)->first;
    a.status = ag::AgentStatus::Idle;
    store_.update_agent(a);
  }
  void away(const std::string& id, AwayMode mode) {
    store_.set_away(id, {mode, tw::now_ms(), std::nullopt, false, {}});
  }

  PushGatewayPeer peer_;
  std::shared_ptr<push::Gateway> gateway_;
  std::shared_ptr<notify::Heartbeat> heartbeat_;
};

// What a pass sends while there is work: a single heartbeat and no disarm.
const std::vector<std::string> kPost = {"POST /v1/heartbeat"};
const std::vector<std::string> kNone = {};

// Without a gateway run() returns by itself before a first pass, so a daemon without push keeps no
// idle task.
TEST_F(Presence, NoGatewayNoHeartbeatTask) {
  auto n = make();
  auto hb = std::make_shared<notify::Heartbeat>(n);
  bool ended = false;
  boost::asio::co_spawn(io_, hb->run(), [&](std::exception_ptr) { ended = true; });
  pump();
  EXPECT_TRUE(ended);
  EXPECT_EQ(hb->passes(), 0u);
}

// A stop while a pass waits for the gateway ends the heartbeat task at once,
// its request cancelled: a stopped notifier holds nothing open until the
// gateway answers or the request's time runs out.
TEST_F(Presence, StopCancelsAPassWaitingForTheGateway) {
  known_phone("a", 1, Language::English);
  peer_.answer("POST", "/v1/heartbeat", 204, "", {{"hold", true}});
  // start() cannot be used here: it waits for a finished pass, and this one stays open on purpose.
  auto n = make(gateway_, false);
  heartbeat_ = std::make_shared<notify::Heartbeat>(n);
  bool ended = false;
  boost::asio::co_spawn(io_, heartbeat_->run(), [&](std::exception_ptr) { ended = true; });
  io_.restart();
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (peer_.command({{"op", "wait"}, {"count", 0}})["count"].get<int>() < 1 &&
         std::chrono::steady_clock::now() < limit)
    io_.run_one_for(2ms);
  // Passes are counted when they finish. The request has arrived, but the pass it belongs to is
  // still open.
  ASSERT_EQ(heartbeat_->passes(), 0u);

  n->stop();
  // The virtual clock stands still and the gateway holds its answer: only
  // the stop can end the task, well before curl's own real-time limit.
  const auto soon = std::chrono::steady_clock::now() + 5s;
  while (!ended && std::chrono::steady_clock::now() < soon) io_.run_one_for(2ms);
  EXPECT_TRUE(ended) << "the heartbeat task still waits for the gateway";
  EXPECT_FALSE(heartbeat_->armed()) << "the held request was answered";
}

TEST_F(Presence, FirstPassWithoutPhonesSendsNothingThenOrAfter) {
  start();
  // The second pass does take place, as the count shows; it just has no phone to send for.
  at(30s, 2);
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(heartbeat_->armed());
}

TEST_F(Presence, FirstPassWithoutWorkShowsItselfAndDisarms) {
  known_phone("a", 1, Language::English);
  start();
  const auto first = seen();
  EXPECT_EQ(whats(first), (std::vector<std::string>{"POST /v1/heartbeat", "DELETE /v1/heartbeat"}));
  // The list is empty and not null. An empty list means that there are no notices, while null,
  // used in later tests, tells the gateway to keep those it has. The grace time of 120 s spans
  // four intervals of 30 s.
  EXPECT_EQ(first[0].body, json({{"interval_s", 30}, {"grace_s", 120}, {"offline", json::array()}}));
  EXPECT_FALSE(heartbeat_->armed());
  at(30s, 2);
  EXPECT_TRUE(seen().empty()) << "later passes without work send nothing";
}

TEST_F(Presence, WorkArmsWithOneNoticePerPhoneAndEndsWithOneDisarm) {
  known_phone("tr", 1, Language::Turkish);
  known_phone("en", 2, Language::English);
  agent("a1", ag::AgentStatus::Running);
  start();

  auto s = seen();
  ASSERT_EQ(whats(s), kPost);
  EXPECT_TRUE(heartbeat_->armed());
  ASSERT_EQ(s[0].body["offline"].size(), 2u);
  std::map<std::string, json> by_handle;
  // Notices and handles are matched by index first, then stored by handle, because the order of
  // the phones is not fixed.
  for (std::size_t i = 0; i < 2; ++i) {
    const json& o = s[0].body["offline"][i];
    EXPECT_EQ(o["fallback_key"], "TW_FALLBACK");
    // The back-online notice uses the same collapse id, so on the phone it takes the place of this
    // one.
    EXPECT_EQ(o["collapse_id"], "pc:computer-1:conn");
    EXPECT_FALSE(o.contains("seal_v2"));
    by_handle[o["handle"]] = s[0].opened[i];
  }
  for (const auto& [handle, c] : by_handle) {
    EXPECT_EQ(c["kind"], "host_offline") << handle;
    EXPECT_EQ(c["v"], 1);
    EXPECT_EQ(c["title"], "studio");
    EXPECT_EQ(c["thread"], "pc:computer-1");
    EXPECT_EQ(c["category"], "TW_HOST_OFFLINE");
    EXPECT_EQ(c["computer_id"], "computer-1");
    EXPECT_EQ(c["level"], "active");
    EXPECT_EQ(c["relevance"], 0.5);
    EXPECT_EQ(c["summary_arg"], "studio");
    EXPECT_FALSE(c.contains("options"));
  }
  EXPECT_EQ(by_handle["h-tr"]["subtitle"], "Çevrimdışı");
  // The number of working agents is part of the sealed text. A change of that number therefore
  // makes the notices out of date, as the third pass shows.
  EXPECT_EQ(by_handle["h-tr"]["body"], "Bağlantı koptuğunda 1 ajan çalışıyordu.");
  EXPECT_EQ(by_handle["h-en"]["subtitle"], "Offline");
  EXPECT_EQ(by_handle["h-en"]["body"], "1 agent was working when it went offline.");

  // Nothing changed, only v1 phones: the gateway keeps its notices.
  at(30s, 2);
  s = seen();
  ASSERT_EQ(whats(s), kPost);
  // The field must be there and be null, so its presence is checked apart from its value.
  EXPECT_TRUE(s[0].body.contains("offline"));
  EXPECT_TRUE(s[0].body["offline"].is_null());

  // A second agent: sealed again.
  agent("a2", ag::AgentStatus::NeedsInput);
  // An agent that needs input counts as working too: the text goes from 1 to 2, and full notices
  // are sent again instead of null.
  at(30s, 3);
  s = seen();
  ASSERT_EQ(whats(s), kPost);
  ASSERT_EQ(s[0].opened.size(), 2u);
  for (const json& c : s[0].opened)
    EXPECT_TRUE(c["body"] == "2 agents were working when it went offline." ||
                c["body"] == "Bağlantı koptuğunda 2 ajan çalışıyordu.")
        << c["body"];

  // Work ends: one disarm, then silence.
  for (const char* id : {"a1", "a2"}) idle(id);
  at(30s, 4);
  // The disarm is sent once, on the pass that finds no more work. Without it the gateway would
  // report the computer offline after the heartbeats stop.
  EXPECT_EQ(whats(seen()), (std::vector<std::string>{"DELETE /v1/heartbeat"}));
  EXPECT_FALSE(heartbeat_->armed());
  at(30s, 5);
  EXPECT_TRUE(seen().empty());
}

TEST_F(Presence, VersionTwoPhonesGetAFreshCounterEveryPass) {
  known_phone("v2", 3, Language::English, true);
  agent("a1", ag::AgentStatus::Running);
  start();
  std::uint64_t last = 0;
  for (std::uint64_t pass = 1; pass <= 3; ++pass) {
    // start() has already made pass 1, so the clock moves only for the second and third.
    if (pass > 1) at(30s, pass);
    const auto s = seen();
    ASSERT_EQ(whats(s), kPost) << pass;
    ASSERT_EQ(s[0].opened.size(), 1u);
    const json& o = s[0].body["offline"][0];
    const std::uint64_t counter = o["seal_v2"]["counter"].get<std::uint64_t>();
    // Nothing else changes between the passes, yet a version 2 phone is sealed for again each
    // time, with a higher counter. One such phone is enough to rule out the null list.
    EXPECT_GT(counter, last) << pass;
    EXPECT_EQ(o["seal_v2"]["kind"], "host_offline");
    // For this version the collapse id is derived from the phone's key, so the readable form with
    // the computer's name is not sent.
    EXPECT_EQ(o["collapse_id"], crypto::collapse_id_v2(content_key(3), "pc:computer-1:conn"));
    EXPECT_EQ(s[0].opened[0]["v"], 2);
    // The counter stands both beside the sealed notice and inside it, and the two have to agree.
    EXPECT_EQ(s[0].opened[0]["counter"], counter);
    last = counter;
  }
  EXPECT_FALSE(notifier_->take_changed()) << "the went-offline notice does not wake the heartbeat";
}

TEST_F(Presence, PhonesAsleepOrInAMeetingAreLeftOutUntilTheyChange) {
  known_phone("sleeper", 1, Language::English);
  known_phone("meeting", 2, Language::English);
  known_phone("break", 4, Language::English);
  away("sleeper", AwayMode::Sleep);
  away("meeting", AwayMode::Meeting);
  away("break", AwayMode::ShortBreak);
  agent("a1", ag::AgentStatus::Running);
  start();
  auto s = seen();
  ASSERT_EQ(whats(s), kPost);
  // Three phones are registered and one notice is sent: sleep and meeting leave a phone out, a
  // short break does not.
  ASSERT_EQ(s[0].body["offline"].size(), 1u);
  EXPECT_EQ(s[0].body["offline"][0]["handle"], "h-break");

  // The sleeper wakes into a short break: the notices go again, with it.
  away("sleeper", AwayMode::ShortBreak);
  // The number of agents is the same as before; the changed away mode alone is enough for the
  // notices to be sent again.
  at(30s, 2);
  s = seen();
  ASSERT_EQ(whats(s), kPost);
  std::set<std::string> handles;
  for (const json& o : s[0].body["offline"]) handles.insert(o["handle"]);
  EXPECT_EQ(handles, (std::set<std::string>{"h-break", "h-sleeper"}));
}

TEST_F(Presence, AFailedHeartbeatIsSealedAgainAtTheNextPass) {
  store::testing::CaptureLog log;
  known_phone("a", 1, Language::English);
  agent("a1", ag::AgentStatus::Running);
  peer_.answer("POST", "/v1/heartbeat", 500, "boom");
  // A failed pass counts as finished, so start() returns normally here and the heartbeat keeps its
  // rhythm.
  start();
  EXPECT_EQ(whats(seen()), kPost);
  EXPECT_TRUE(log.contains("tarnwell::notify: push heartbeat failed: push gateway answered 500 Internal Server Error: boom"));
  EXPECT_FALSE(heartbeat_->armed());

  peer_.answer("POST", "/v1/heartbeat", 204);
  at(30s, 2);
  auto s = seen();
  ASSERT_EQ(whats(s), kPost);
  // Null would ask the gateway to keep notices that it may not have after the failure, so the full
  // list goes out again.
  EXPECT_EQ(s[0].body["offline"].size(), 1u) << "sealed again, not null";
  EXPECT_TRUE(heartbeat_->armed());
}

TEST_F(Presence, OnlyJobsDueSendNoticesWithAnEmptyBody) {
  known_phone("a", 1, Language::English);
  job_due();
  start();
  const auto s = seen();
  ASSERT_EQ(whats(s), kPost);
  ASSERT_EQ(s[0].opened.size(), 1u);
  // There is no agent to count, so the text is left empty instead of speaking of zero agents.
  EXPECT_EQ(s[0].opened[0]["body"], "");
  EXPECT_TRUE(heartbeat_->armed());
}

TEST_F(Presence, WakeUpsWaitThreeSecondsAfterThePassBeforeAndCollapse) {
  known_phone("a", 1, Language::English);
  agent("a1", ag::AgentStatus::Running);
  start();
  // Takes the requests of the first pass away, so that the checks below see just the later ones.
  seen();

  // Signalled 1 s after a pass started: the next one starts at +3 s.
  clock_.advance(1s);
  notifier_->signal_changed();
  pump();
  // The first pass was at 0 s and the signal came at 1 s. Now it is 2.9 s and there must be no new
  // pass; the next 100 ms complete the three seconds.
  at(1900ms, 1);
  at(100ms, 2);
  EXPECT_EQ(whats(seen()), kPost);
  at(26s, 2);  // no more wake-ups: nothing until the timer's tick at +30 s
  // The clock is at 3 + 26 + 1 = 30 s. The tick comes 30 s after the first pass and not after the
  // one in between, so a wake-up does not shift the regular rhythm.
  at(1s, 3);
  seen();

  // Two wake-ups while a pass waits for the gateway: one more pass.
  peer_.answer("POST", "/v1/heartbeat", 204, "", {{"hold", true}});
  clock_.advance(30s);
  io_.restart();
  while (peer_.command({{"op", "wait"}, {"count", 0}})["count"].get<int>() < 1) io_.run_one_for(2ms);
  notifier_->signal_changed();
  notifier_->signal_changed();
  // The new answer is set before the release, or the request of the following pass would be held
  // as well.
  peer_.answer("POST", "/v1/heartbeat", 204);
  peer_.release();
  // The fourth pass, which was waiting, finishes now. The fifth follows three seconds later for
  // both signals together, and ten more seconds bring no sixth.
  settle(4);
  at(3s, 5);
  at(10s, 5);
  EXPECT_EQ(whats(seen()), (std::vector<std::string>{"POST /v1/heartbeat", "POST /v1/heartbeat"}));
}

TEST_F(Presence, FiredOfflineNoticesBringBackOnlineToEveryPhoneOncePerFiring) {
  known_phone("tr1", 1, Language::Turkish);
  known_phone("tr2", 2, Language::Turkish);
  known_phone("en", 3, Language::English);
  peer_.answer("POST", "/v1/heartbeat", 200, R"({"fired_at":1750000000})");
  start();
  // Five requests are due: the heartbeat, its disarm because there is no work, and a push to each
  // of the three phones. The pushes are delivered in tasks of their own, so the list is sorted
  // before it is compared.
  auto s = seen(5);
  std::vector<std::string> got = whats(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"DELETE /v1/heartbeat", "POST /v1/heartbeat", "POST /v1/push",
                                           "POST /v1/push", "POST /v1/push"}));
  std::map<std::string, json> by_handle;
  for (const Seen& x : s) {
    if (x.what != "POST /v1/push") continue;
    EXPECT_EQ(x.body["priority"], 5);
    EXPECT_EQ(x.body["interruption_level"], "passive");
    // A sound that is missing and one that is null are both accepted; either way the notice is
    // silent.
    EXPECT_FALSE(x.body.contains("sound") && !x.body["sound"].is_null());
    EXPECT_EQ(x.body["collapse_id"], "pc:computer-1:conn");
    EXPECT_EQ(x.body["expiration"], tw::now_ms() / 1000 + 3600);
    ASSERT_EQ(x.opened.size(), 1u);
    by_handle[x.body["handle"]] = x.opened[0];
  }
  ASSERT_EQ(by_handle.size(), 3u);
  for (const auto& [handle, c] : by_handle) {
    EXPECT_EQ(c["kind"], "host_online");
    EXPECT_EQ(c["title"], "studio");
    EXPECT_EQ(c["thread"], "pc:computer-1");
    EXPECT_EQ(c["level"], "passive");
    const bool tr = handle != "h-en";
    EXPECT_EQ(c["subtitle"], tr ? "Tekrar çevrimiçi" : "Back online") << handle;
    EXPECT_EQ(c["body"], tr ? "0 ajan devam ediyor." : "0 agents are running.") << handle;
  }

  // The gateway repeats the same firing: no second notice. A new one: again.
  agent("a1", ag::AgentStatus::Running);
  // The agent keeps the heartbeat armed, so no disarm mixes with the requests. The answer still
  // has the same `fired_at`, and a firing already announced is not announced again.
  at(30s, 2);
  EXPECT_EQ(whats(seen()), kPost);
  peer_.answer("POST", "/v1/heartbeat", 200, R"({"fired_at":1750000600})");
  at(30s, 3);
  // The heartbeat and three pushes, four requests; with an agent running there is no disarm this
  // time.
  got = whats(seen(4));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"POST /v1/heartbeat", "POST /v1/push", "POST /v1/push", "POST /v1/push"}));
}

TEST_F(Presence, RestartContinuesVersionTwoCountersUnderTheSameKey) {
  known_phone("v2", 3, Language::English, true);
  agent("a1", ag::AgentStatus::Running);
  start();
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  const std::uint64_t before = s[0].body["offline"][0]["seal_v2"]["counter"].get<std::uint64_t>();
  notifier_->stop();
  // Lets the stopped task run to its end before a second one is started on the same io_context.
  pump();

  // A new process: a new notifier, the same push key, the same database.
  gateway_ = push::Gateway::create(peer_.url(), push::SigningKey(content_key(9)), [&] {
    push::GatewayOptions go;
    go.extra_trust_pem = peer_.cert_pem();
    return go;
  }());
  // Makes a new notifier and a new heartbeat, whose passes count from zero again; waiting for pass
  // 1 is right here too.
  start();
  s = seen();
  ASSERT_EQ(whats(s), kPost);
  ASSERT_EQ(s[0].opened.size(), 1u);
  EXPECT_EQ(s[0].body["offline"][0]["handle"], "h-v2");
  // The counter is continued from the database. Counting from the beginning would repeat numbers
  // already used with this phone's key.
  EXPECT_GT(s[0].body["offline"][0]["seal_v2"]["counter"].get<std::uint64_t>(), before);
}

// ---- Revocation ----

TEST_F(Presence, RevokedPhonesLeaveTheStoreAndTheGateway) {
  store::testing::CaptureLog log;
  auto n = make(gateway_, false);
  struct Case {
    const char* id;
    int status;  // the gateway's answer; 0: the registration has no handle
    bool warned;
  };
  // An answer of 404 is as good as success, since the gateway has no such registration any more.
  // Only the 500 is worth a warning, and a phone without a handle causes no request at all.
  const Case cases[] = {{"ok", 204, false}, {"gone", 404, false}, {"broken", 500, true}, {"nohandle", 0, false}};
  for (const Case& c : cases) {
    // Remembers where this case's log begins, so a warning of an earlier case is not taken for its
    // own.
    const std::size_t before = log.lines().size();
    phone(c.id, 1, Language::English);
    store_.set_live_start(c.id, "start-token");
    store_.set_live_activity(c.id, "agent-1", "activity-token");
    if (c.status == 0) store_.clear_push_handle(c.id);
    else peer_.answer("DELETE", std::string("/v1/register/h-") + c.id, c.status, c.status == 500 ? "down" : "");
    n->device_revoked(c.id);
    drain();
    const auto s = seen();
    if (c.status == 0) {
      EXPECT_TRUE(s.empty()) << c.id;
    } else {
      EXPECT_EQ(whats(s), std::vector<std::string>{std::string("DELETE /v1/register/h-") + c.id});
    }
    const auto lines = log.lines();
    EXPECT_EQ(std::any_of(lines.begin() + before, lines.end(),
                          [](const std::string& l) {
                            return l.find("cannot unregister a revoked phone from the push gateway: push gateway "
                                          "answered 500 Internal Server Error: down") != std::string::npos;
                          }),
              c.warned)
        << c.id;
    // delete_push returns the registration it removed. An empty result shows that the revocation
    // had removed it already, even where the gateway failed.
    EXPECT_FALSE(store_.delete_push(c.id)) << "the registration is gone: " << c.id;
    EXPECT_FALSE(store_.live_starts().contains(c.id)) << c.id;
    EXPECT_TRUE(store_.live_activities("agent-1").empty()) << c.id;
  }
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("cannot unregister") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);

  // The handle goes into the path percent-encoded.
  phone("odd", 1, Language::English);
  // Takes the registration out, changes its handle and saves it again, because phone() makes
  // handles of the form "h-" and the id.
  store::DevicePush odd = *store_.delete_push("odd");
  odd.handle = "a/b c";
  store_.save_push("odd", odd);
  n->device_revoked("odd");
  drain();
  // An unescaped slash would split the handle into two path segments and address something else.
  EXPECT_EQ(whats(seen()), std::vector<std::string>{"DELETE /v1/register/a%2Fb%20c"});
}

// ---- The pairing notice (recorded posts) ----

using PairingNotice = NotifyRig;

TEST_F(PairingNotice, GoesToEveryOtherPhoneWhateverItsSwitches) {
  auto n = make(push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{})));
  phone("asker", 1, Language::English);
  phone("tr", 2, Language::Turkish);
  phone("en", 3, Language::English);
  tw_protocol::notify::NotifyPrefs off;
  // One phone switches off each category listed here and must get the notice all the same: a
  // request to pair is not subject to these switches.
  for (const char* c : {"permission", "question", "reminder", "turn_done", "agent_error", "rate_limit", "job_output",
                        "job_failed", "job_missed", "host_status", "disk", "digest", "live_activity", "update"})
    off.categories[c] = false;
  store_.set_notify_prefs("tr", off);

  tw_protocol::system::PendingDevice pending;
  pending.id = "p-1";
  // The device that asks has a push registration of its own here. It is recognised by this id and
  // left out, so two of the three phones are notified.
  pending.device_id = "asker";
  pending.name = "Pixel 9";
  pending.platform = "android";
  n->device_waiting(pending);
  std::map<std::string, Posted> by_handle;
  for (auto& p : take()) by_handle[p.push.handle] = p;
  ASSERT_EQ(by_handle.size(), 2u);
  EXPECT_FALSE(by_handle.contains("h-asker"));
  for (const auto& [handle, p] : by_handle) {
    EXPECT_EQ(p.push.priority, 10);
    EXPECT_EQ(p.push.sound, "default");
    EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::TimeSensitive);
    // The notice expires after 120 s, and its collapse id is made from the pending request's id,
    // not from the device's.
    EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 120));
    EXPECT_EQ(p.push.collapse_id, "pairing:p-1");
    EXPECT_EQ(p.body["kind"], "device_pairing_pending");
    EXPECT_EQ(p.body["subtitle"], "studio");
    EXPECT_EQ(p.body["device_id"], "asker");
    EXPECT_EQ(p.body["thread"], "pc:computer-1");
  }
  EXPECT_EQ(by_handle["h-tr"].body["title"], "Yeni telefon eşleşmek istiyor");
  EXPECT_EQ(by_handle["h-tr"].body["body"], "Pixel 9 onay bekliyor.");
  EXPECT_EQ(by_handle["h-en"].body["title"], "A phone wants to pair");
  EXPECT_EQ(by_handle["h-en"].body["body"], "Pixel 9 is waiting for approval.");
}

}  // namespace

}  // namespace TW_UNIT_ID
