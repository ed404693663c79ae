// The notifier's timer tasks on a virtual clock: the clock's ticks, the
// daily digest (which phones are due, the day's figures from a fixture
// store, the ledger), the disk notice over an injected disk list, the update
// notice, and the start-up record of the running version.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <ctime>

#include "tw-daemon/src/notify/digest.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/release_notes.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using namespace std::chrono_literals;
using tw_protocol::language::Language;
namespace jobs = tw_protocol::rpc::jobs;
using notify::DigestDue;

// The computer's time zone for one scope (the C library reads TZ again).
class ScopedZone {
 public:
  // env_ is set in the initializer list, so TZ already holds the new zone when tzset() runs in the
  // body.
  explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", std::string(zone)) { ::tzset(); }
  ~ScopedZone() {
    // The override has to end before tzset() runs. Left to the member's own destruction, which
    // comes after this body, the C library would read this scope's zone once more and keep it.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// The Unix milliseconds of a wall-clock time in `zone` (which must exist once).
int64_t at(const char* zone, int y, unsigned m, unsigned d, int hh, int mm) {
  const auto local = date::local_days{date::year{y} / m / d} + std::chrono::hours{hh} + std::chrono::minutes{mm};
  // to_sys() without a choice of earliest or latest throws when the wall-clock time was skipped or
  // came twice, so a badly chosen test time fails loudly. Example: 18:10 on 2025-06-15 in
  // Istanbul, at UTC+3, becomes 15:10 UTC.
  const auto sys = date::locate_zone(zone)->to_sys(local);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Counts the clock's ticks.
class Ticking : public notify::Notifier {
 public:
  // The gateway is null and the seams are empty, which is enough here because the overridden
  // remind() below sends nothing.
  explicit Ticking(boost::asio::any_io_executor ex, store::Store store)
      : Notifier(std::move(ex), std::move(store), Hub(), nullptr, "c", "h", {}, {}) {}
  // Replaces the whole work of a tick, so the count is exactly how often clock() has called it.
  void remind() override { ++ticks; }
  int ticks = 0;
};

// Runs one notifier's timer tasks by hand. A test fills the store, calls make_timed(), starts a
// task with spawn(), moves the virtual clock with pass() and takes what was sent with posts().
// Calling make_timed() again plays a restart of the daemon over the same store.
class NotifyTimers : public NotifyRig {
 protected:
  // The timers of every notifier made in the test are stopped before the rig is torn down. The
  // earlier notifiers are released only after that, so they outlive the rig's own teardown.
  void TearDown() override {
    if (notifier_) notifier_->stop_timers();
    for (auto& n : others_) n->stop_timers();
    NotifyRig::TearDown();
    others_.clear();
  }

  // A notifier recording its posts, over the disk list `disks_`; a post to
  // a handle in `refusing_` fails.
  std::shared_ptr<notify::Notifier> make_timed() {
    notify::Notifier::Seams seams;
    seams.post = [this](std::shared_ptr<push::Gateway>, gw::GatewayPush p) -> tw::Task<gw::PushOutcome> {
      if (refusing_.contains(p.handle)) {
        {
          // A refused push is recorded too, with a null body, so posts() counts attempts and not
          // just deliveries. The lock covers the append alone and is released before the throw.
          std::lock_guard l(mu_);
          posted_.push_back({p, nullptr});
        }
        throw tw::Error("gateway answered 500");
      }
      return record_post(std::move(p));
    };
    // Returns a copy of disks_ as it is at the time of the call, so a pass sees whatever the test
    // has put there by then.
    seams.disks = [this] { return disks_; };
    // The notifier being replaced is kept so that TearDown() can still stop its timers. A test
    // that plays a restart stops them itself first, or two sets of tasks would run side by side.
    if (notifier_) others_.push_back(notifier_);
    notifier_ = notify::Notifier::create(io_.get_executor(), store_, hub_, gateway(), "computer-1", "studio", {},
                                         std::move(seams));
    return notifier_;
  }
  static std::shared_ptr<push::Gateway> gateway() {
    // The post seam leaves its gateway argument unnamed and unused, so this object is needed only
    // to build the notifier.
    return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{}));
  }

  // Runs what is due at the current virtual time (test_env.hpp).
  void settle() { tarnwell::testing::settle(io_); }
  // Moves virtual time by `d` in steps of `step`, settling after each.
  void pass(std::chrono::nanoseconds d, std::chrono::nanoseconds step = 1s) {
    // The step decides how finely the tasks see time pass. 600 s at the default step settles 600
    // times, while a step of 600 s makes one jump, and whatever fell due on the way then runs at
    // the time of landing.
    tarnwell::testing::advance_settling(clock_, io_, d, step);
  }
  std::vector<Posted> posts() {
    // Settling first lets posts already under way reach the list. The exchange then empties it, so
    // a call returns only what came since the previous one.
    settle();
    std::lock_guard l(mu_);
    return std::exchange(posted_, {});
  }
  // Starts a timer task at the current virtual time.
  void spawn(tw::Task<void> task) {
    // The settle after it runs the task up to its first wait, so work a task does at once is
    // finished when spawn() returns.
    tw::spawn(notifier_->timer_executor(), std::move(task), "timer under test");
    settle();
  }

  // ---- Fixture store ----

  void usage(int64_t when_ms, std::uint32_t turns, std::uint64_t in, std::uint64_t out, double cost) {
    const std::string day = store::local_day_key(when_ms);
    store_.with([&](store::sql::Connection& c) {
      c.prepare("INSERT OR REPLACE INTO usage_daily(day, turns, input_tokens, output_tokens, cost_usd) "
                "VALUES (?1, ?2, ?3, ?4, ?5)")
          .bind_all(day, static_cast<int64_t>(turns), static_cast<int64_t>(in), static_cast<int64_t>(out), cost)
          .step();
    });
  }
  void run(const std::string& id, jobs::RunStatus status, int64_t started_at) {
    // The job row is made with the first run only. Later runs hang on the same job, whatever their
    // status or time.
    if (!store_.job("nightly")) {
      jobs::JobSpec spec;
      spec.name = "nightly";
      store_.upsert_job("nightly", spec, started_at, std::nullopt);
    }
    jobs::JobRun r;
    r.id = id;
    r.job_id = "nightly";
    r.status = status;
    r.started_at = started_at;
    store_.upsert_run(r);
  }
  void agent_in(const std::string& id, const std::string& cwd, bool archived = false) {
    ag::AgentSummary a = agent(id, ag::AgentStatus::Idle);
    a.cwd = cwd;
    if (archived) a.archived_at = kNotifyWallMs;
    store_.update_agent(a);
  }
  void put(const std::string& agent_id, int64_t pos, int64_t created_at, tl::ItemKind kind) {
    tl::TimelineItem it;
    // The id joins agent and position, so two agents may use the same position, but a second item
    // at the same position of one agent has the same id as the first.
    it.id = agent_id + "-" + std::to_string(pos);
    it.agent_id = agent_id;
    it.seq = static_cast<uint64_t>(pos);
    it.pos = static_cast<uint64_t>(pos);
    it.created_at = created_at;
    it.updated_at = created_at;
    it.kind = std::move(kind);
    store_.upsert_item(it);
  }
  void edit(const std::string& agent_id, int64_t pos, int64_t created_at, const std::string& path) {
    tl::ToolCall call;
    call.call_id = "call-" + std::to_string(pos);
    call.name = "Edit";
    call.status = tl::ToolStatus::Completed;
    call.detail = tl::ToolDetail::Edit{path, std::nullopt};
    put(agent_id, pos, created_at, call);
  }
  void failed_turn(const std::string& agent_id, int64_t pos, int64_t created_at) {
    tl::TurnSummary end;
    end.outcome = tl::TurnOutcome::Failed;
    put(agent_id, pos, created_at, end);
  }
  notify::DigestLedger ledger() { return notify::read_digest_ledger(store_.setting(notify::kDigestSent)); }

  std::vector<std::shared_ptr<notify::Notifier>> others_;
  std::vector<tw::platform::DiskSample> disks_;
  std::set<std::string> refusing_;
};

// ---- Which phones are due ----

TEST(DigestDue, WindowInEveryZone) {
  struct Row {
    const char* zone;
    int y;
    unsigned m, d;
  };
  // Ordinary days, both New York clock changes, half- and quarter-hour
  // zones, Chatham's and Lord Howe's change days.
  const Row rows[] = {
      {"Europe/Istanbul", 2025, 6, 15},     {"America/New_York", 2025, 3, 9}, {"America/New_York", 2025, 11, 2},
      {"Asia/Kolkata", 2025, 6, 15},        {"Pacific/Chatham", 2025, 4, 6},  {"Pacific/Chatham", 2025, 9, 28},
      {"Australia/Lord_Howe", 2025, 4, 6}, {"Australia/Lord_Howe", 2025, 10, 5},
  };
  struct Time {
    int hh, mm;
    bool due;
  };
  // The window is the half-open hour from 18:00 to 19:00 on the phone's own clock, so each edge is
  // tested from both sides: 17:59 is out, 18:00 in, 18:59 in and 19:00 out.
  const Time times[] = {{17, 59, false}, {18, 0, true}, {18, 59, true}, {19, 0, false}};
  for (const Row& r : rows) {
    const std::string date = fmt::format("{:04}-{:02}-{:02}", r.y, r.m, r.d);
    for (const Time& t : times) {
      SCOPED_TRACE(fmt::format("{} {} {:02}:{:02}", r.zone, date, t.hh, t.mm));
      // The instant is built from the phone's own wall clock, and the expected date is the day in
      // that zone. A wrong offset on a change day would move the edges or the date.
      const auto due = notify::digest_due({{"p", r.zone}}, at(r.zone, r.y, r.m, r.d, t.hh, t.mm), {});
      const std::vector<DigestDue> want = t.due ? std::vector<DigestDue>{{"p", date}} : std::vector<DigestDue>{};
      EXPECT_EQ(due, want);
    }
  }
}

TEST(DigestDue, EmptyOrUnknownZoneIsTheComputers) {
  ScopedZone tz("Asia/Tokyo");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"empty", ""}, {"mars", "Mars/Base"}, {"path", "../../../etc/passwd"}, {"utc", "UTC"}};
  // 18:30 in Tokyo is 09:30 UTC: the zone-less phones are due, UTC is not.
  EXPECT_EQ(notify::digest_due(pairs, at("Asia/Tokyo", 2025, 6, 15, 18, 30), {}),
            (std::vector<DigestDue>{{"empty", "2025-06-15"}, {"mars", "2025-06-15"}, {"path", "2025-06-15"}}));
  // The other way round: 18:30 UTC is 03:30 on the 16th in Tokyo, so the phones that fall back to
  // the computer's zone are out of their window.
  EXPECT_EQ(notify::digest_due(pairs, at("UTC", 2025, 6, 15, 18, 30), {}),
            (std::vector<DigestDue>{{"utc", "2025-06-15"}}));
}

// Unknown names stay unknown however often they are asked (and past the
// few remembered), and known ones are found between them, exactly as named.
TEST(DigestDue, ZoneNamesAskedAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(notify::find_zone("Mars/Base" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(notify::find_zone("europe/istanbul"), nullptr);
    const date::time_zone* z = notify::find_zone("Europe/Istanbul");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name(), "Europe/Istanbul");
    EXPECT_EQ(notify::find_zone(""), nullptr);
    EXPECT_EQ(notify::find_zone("Europe/Istanbul "), nullptr);
  }
}

TEST(DigestDue, Ledger) {
  // 18:10 lies inside the window, so the ledger alone decides whether the phone is due.
  const int64_t now = at("Europe/Istanbul", 2025, 6, 15, 18, 10);
  const std::vector<std::pair<std::string, std::string>> one = {{"p", "Europe/Istanbul"}};
  const std::vector<DigestDue> due = {{"p", "2025-06-15"}};
  struct Row {
    std::optional<std::string> stored;
    bool due;
  };
  // A phone is held back only by a readable ledger that has the current day for it. A damaged text
  // counts as empty as a whole: in the row where q is a number, the good date of p is dropped as
  // well and p is due again.
  const Row rows[] = {
      {R"({"p":"2025-06-15"})", false},
      {" {\"q\":\"2025-06-15\",\"p\":\"2025-06-15\"}\n", false},
      {R"({"p":"2025-06-14"})", true},
      {std::nullopt, true},
      {"not json", true},
      {R"({"p":"2025-06-15"} x)", true},   // junk after the object
      {R"({"p":"2025-06-15","q":1})", true},  // not all texts
      {R"(["p","2025-06-15"])", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored.value_or("(missing)"));
    EXPECT_EQ(notify::digest_due(one, now, notify::read_digest_ledger(r.stored)),
              r.due ? due : std::vector<DigestDue>{});
  }
  // Writing and reading back must keep each phone's own day, including days that differ between
  // phones.
  const notify::DigestLedger l = {{"a", "2025-06-14"}, {"b", "2025-06-15"}};
  EXPECT_EQ(notify::read_digest_ledger(notify::write_digest_ledger(l)), l);
}

TEST(DigestDue, LocalMidnight) {
  {
    ScopedZone tz("Europe/Berlin");
    EXPECT_EQ(notify::local_midnight_ms(at("Europe/Berlin", 2025, 6, 15, 18, 30)),
              at("Europe/Berlin", 2025, 6, 15, 0, 0));
    // The day the clocks go back keeps one midnight.
    EXPECT_EQ(notify::local_midnight_ms(at("Europe/Berlin", 2025, 10, 26, 12, 0)),
              at("Europe/Berlin", 2025, 10, 26, 0, 0));
  }
  {
    // Clocks jumped from 00:00 to 01:00: the day had no midnight.
    ScopedZone tz("America/Sao_Paulo");
    // Zero is the answer for a day without a midnight. Used as the cutoff it lets every older item
    // through, as MidnightThatDidNotHappenCountsTheWholeScan checks.
    EXPECT_EQ(notify::local_midnight_ms(at("America/Sao_Paulo", 2018, 11, 4, 18, 30)), 0);
    EXPECT_EQ(notify::local_midnight_ms(at("America/Sao_Paulo", 2018, 11, 5, 18, 30)),
              at("America/Sao_Paulo", 2018, 11, 5, 0, 0));
  }
}

// ---- The day's figures ----

// The computer in Berlin at 18:30 local time, one English phone without a zone.
class DigestFigures : public NotifyTimers {
 protected:
  void SetUp() override {
    now_ = at("Europe/Berlin", 2025, 6, 15, 18, 30);
    midnight_ = at("Europe/Berlin", 2025, 6, 15, 0, 0);
    clock_.set_wall_ms(now_);
    phone("p", 1, Language::English);
  }
  // The one digest a pass sends, or null.
  nlohmann::json digest_once() {
    // Calls the pass directly, without the clock task, at the wall time the test has set. Calling
    // it twice therefore shows what the ledger alone holds back.
    notifier_->digest();
    auto got = posts();
    // No post becomes a JSON null, which the tests tell from a real body with is_null() and
    // is_object().
    if (got.empty()) return nullptr;
    EXPECT_EQ(got.size(), 1u);
    return got[0].body;
  }
  // The expected text comes from the same function that words the digest, so these tests check the
  // figures put into it and not the wording.
  static std::string body(std::uint32_t turns, std::uint32_t errors, std::uint64_t files, std::uint64_t tokens,
                          double cost) {
    return notify::texts::digest_body(Language::English, turns, errors, files, tokens, cost);
  }

  // As a member the zone is in force before SetUp() computes its times, and it stays until after
  // TearDown().
  ScopedZone tz_{"Europe/Berlin"};
  int64_t now_ = 0;
  int64_t midnight_ = 0;
};

TEST_F(DigestFigures, CountsOnlyWhatHappenedSinceTheComputersMidnight) {
  make_timed();
  usage(now_, 3, 1200, 300, 0.42);
  agent_in("a", "/src/app");
  // Each kind of item lies on both sides of the cutoff. One millisecond before midnight is left
  // out and midnight itself counts, which leaves one edited file, one failed turn and one run. The
  // failed run from before midnight adds neither an error nor a run.
  edit("a", 1, midnight_ - 1, "/src/app/old.cpp");
  failed_turn("a", 2, midnight_ - 1);
  edit("a", 3, midnight_, "/src/app/new.cpp");
  failed_turn("a", 4, midnight_ + 1);
  run("before", jobs::RunStatus::failed, midnight_ - 1);
  run("after", jobs::RunStatus::succeeded, midnight_);

  const nlohmann::json got = digest_once();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["kind"], "digest");
  EXPECT_EQ(got["title"], "Today");
  EXPECT_EQ(got["subtitle"], notify::texts::digest_subtitle(Language::English, 1, 1));
  // The tokens are input and output added together, 1200 + 300 = 1500.
  EXPECT_EQ(got["body"], body(3, 1, 1, 1500, 0.42));
  EXPECT_EQ(got["thread"], "digest");
  EXPECT_EQ(got["category"], "TW_DIGEST");
  EXPECT_EQ(got["computer_id"], "computer-1");
  EXPECT_EQ(ledger(), (notify::DigestLedger{{"p", "2025-06-15"}}));

  // Recorded for the day: the next tick sends nothing.
  EXPECT_TRUE(digest_once().is_null());
}

TEST_F(DigestFigures, PushOptions) {
  make_timed();
  usage(now_, 1, 1, 1, 0);
  notifier_->digest();
  const auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  const gw::GatewayPush& p = got[0].push;
  // The digest is the quiet kind of push: no sound, passive and priority 5, where the disk notice
  // below has a sound, is active and goes at priority 10. Its collapse id carries the day.
  EXPECT_EQ(p.collapse_id, "digest:2025-06-15");
  EXPECT_EQ(p.expiration, 0u);
  EXPECT_FALSE(p.sound);
  EXPECT_EQ(p.interruption_level, gw::InterruptionLevel::Passive);
  EXPECT_EQ(p.priority, 5);
}

TEST_F(DigestFigures, SamePathCountsOncePerFolder) {
  make_timed();
  usage(now_, 1, 0, 0, 0);
  agent_in("a", "/src/app");
  agent_in("b", "/src/app");
  agent_in("c", "/src/other", /*archived=*/true);
  // The path is relative, so the agent's folder tells the files apart. The edits of a and b in
  // /src/app are one file and the edit of c in /src/other is a second, which makes two files from
  // three edits.
  edit("a", 1, now_ - 60'000, "main.cpp");
  edit("b", 1, now_ - 60'000, "main.cpp");
  edit("c", 1, now_ - 60'000, "main.cpp");
  const nlohmann::json got = digest_once();
  ASSERT_TRUE(got.is_object());
  // Archived agents' items count; archived agents are not counted as agents.
  EXPECT_EQ(got["body"], body(1, 0, 2, 0, 0));
  EXPECT_EQ(got["subtitle"], notify::texts::digest_subtitle(Language::English, 2, 0));
}

TEST_F(DigestFigures, FailedRunAndFailedTurnAreTwoErrors) {
  make_timed();
  usage(now_, 1, 0, 0, 0);
  agent_in("a", "/src/app");
  failed_turn("a", 1, now_ - 1000);
  run("r", jobs::RunStatus::failed, now_ - 1000);
  const nlohmann::json got = digest_once();
  ASSERT_TRUE(got.is_object());
  // The error figure adds up two sources: one failed turn and one failed run make 2.
  EXPECT_EQ(got["body"], body(1, 2, 0, 0, 0));
}

TEST_F(DigestFigures, QuietDaySendsNothingButIsRecorded) {
  make_timed();
  // None of these three makes the day worth a digest: a run still going, a skipped one and one
  // from before midnight. The day is recorded all the same, so activity later in the evening hour
  // brings no digest either.
  run("running", jobs::RunStatus::running, now_ - 1000);
  run("skipped", jobs::RunStatus::skipped, now_ - 1000);
  run("yesterday", jobs::RunStatus::succeeded, midnight_ - 1);
  EXPECT_TRUE(digest_once().is_null());
  EXPECT_EQ(ledger(), (notify::DigestLedger{{"p", "2025-06-15"}}));
}

TEST_F(DigestFigures, CanceledRunWithoutTurnsIsSent) {
  make_timed();
  // A canceled run counts as a run but not as an error. It alone is enough for a digest to go out,
  // even though every figure in the body is zero.
  run("canceled", jobs::RunStatus::canceled, now_ - 1000);
  const nlohmann::json got = digest_once();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["body"], body(0, 0, 0, 0, 0));
  EXPECT_EQ(got["subtitle"], notify::texts::digest_subtitle(Language::English, 0, 1));
}

TEST_F(DigestFigures, OnlyTheNewestThousandItemsOfAnAgent) {
  make_timed();
  usage(now_, 1, 0, 0, 0);
  agent_in("a", "/src/app");
  edit("a", 1, now_ - 1000, "oldest.cpp");  // pushed out by the 1,000 after it
  // Positions 2 to 1001 are exactly 1,000 items. They date from before midnight and so add no
  // errors, and the file count of 0 can only mean that the edit at position 1 was not read, since
  // its time is within the day.
  for (int64_t pos = 2; pos <= 1001; ++pos) failed_turn("a", pos, midnight_ - 1);
  const nlohmann::json got = digest_once();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["body"], body(1, 0, 0, 0, 0));
}

TEST_F(DigestFigures, TurkishPhoneAndASwitchedOffPhone) {
  make_timed();
  usage(now_, 1, 0, 0, 0);
  phone("tr", 2, Language::Turkish);
  phone("off", 3, Language::English);
  tw_protocol::notify::NotifyPrefs prefs;
  prefs.categories["digest"] = false;
  store_.set_notify_prefs("off", prefs);
  notifier_->digest();
  const auto got = posts();
  ASSERT_EQ(got.size(), 2u);
  // Gathered by handle, so the test does not rest on the order in which the phones are served.
  std::map<std::string, std::string> titles;
  for (const Posted& p : got) titles[p.push.handle] = p.body["title"];
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"h-p", "Today"}, {"h-tr", "Bugün"}}));
  // The switched-off phone is decided for the day all the same.
  EXPECT_EQ(ledger().size(), 3u);
}

TEST_F(DigestFigures, MidnightThatDidNotHappenCountsTheWholeScan) {
  // Overrides the fixture's Berlin zone for this test. It is a local, so it ends before the
  // fixture's member does and the two overrides are undone in the right order.
  ScopedZone tz("America/Sao_Paulo");
  const int64_t now = at("America/Sao_Paulo", 2018, 11, 4, 18, 30);
  clock_.set_wall_ms(now);
  make_timed();
  usage(now, 1, 0, 0, 0);
  agent_in("a", "/src/app");
  failed_turn("a", 1, now - 2 * 86'400'000);  // two days ago: counted with cutoff 0
  const nlohmann::json got = digest_once();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["body"], body(1, 1, 0, 0, 0));
}

// ---- The clock over a virtual day ----

TEST_F(NotifyTimers, ClockTicksAtOnceThenEveryMinuteMakingUpLateTicks) {
  // Built directly and not through make_timed(), so TearDown() does not know of it and the test
  // has to stop its timers itself.
  auto n = std::make_shared<Ticking>(io_.get_executor(), store_);
  tw::spawn(n->timer_executor(), notify::Notifier::clock(n), "clock");
  settle();
  EXPECT_EQ(n->ticks, 1);
  clock_.advance(59s);
  settle();
  EXPECT_EQ(n->ticks, 1);
  clock_.advance(1s);
  settle();
  EXPECT_EQ(n->ticks, 2);
  // Virtual time goes from 60 s to 240 s. The ticks due at 120, 180 and 240 s all run now, taking
  // the count from 2 to 5, and the next is due at 300 s.
  clock_.advance(180s);  // three ticks late: made up one after another
  settle();
  EXPECT_EQ(n->ticks, 5);
  clock_.advance(59s);
  settle();
  EXPECT_EQ(n->ticks, 5) << "the schedule keeps its own beat";
  clock_.advance(1s);
  settle();
  EXPECT_EQ(n->ticks, 6);
  n->stop_timers();
  settle();
  clock_.advance(600s);
  settle();
  EXPECT_EQ(n->ticks, 6);
}

TEST_F(NotifyTimers, VirtualDayOneDigestPerPhoneInItsOwnEveningHour) {
  ScopedZone tz("UTC");
  const int64_t start = at("UTC", 2025, 6, 15, 0, 0);
  clock_.set_wall_ms(start);
  // Both phones need some activity to report. On a quiet day the digest would be recorded without
  // being sent, and nothing would be left to time.
  usage(start, 2, 10, 10, 0.01);
  phone("tokyo", 1, Language::English);
  phone("london", 2, Language::English);
  for (const auto& [id, zone] : {std::pair{"tokyo", "Asia/Tokyo"}, std::pair{"london", "Europe/London"}}) {
    tw_protocol::notify::NotifyPrefs prefs;
    prefs.timezone = zone;
    store_.set_notify_prefs(id, prefs);
  }
  make_timed();
  spawn(notify::Notifier::clock(notifier_));

  // Minute by minute through each evening hour, in one jump between them
  // (the clock makes up the skipped ticks, all at the time jumped to).
  std::map<std::string, int64_t> when;  // handle → wall time of its digest
  auto minutes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // One tick per step, with the posts taken after each, so the time noted for a digest is
      // exact to the minute.
      pass(60s, 60s);
      for (const Posted& p : posts()) {
        EXPECT_FALSE(when.contains(p.push.handle)) << p.push.handle << " told twice";
        when[p.push.handle] = tw::now_ms();
      }
    }
  };
  // Until Tokyo's evening nobody is due and the ledger is never written.
  pass(9h - 1min, 9h - 1min);
  EXPECT_TRUE(posts().empty());
  EXPECT_FALSE(store_.setting(notify::kDigestSent));
  minutes(62);                 // 08:59 to 10:01 UTC: Tokyo's 18:00 hour
  // From 10:01 this lands at 16:59 UTC, again a minute short, because 18:00 in London is 17:00 UTC
  // in June.
  pass(7h - 2min, 7h - 2min);  // 16:59
  minutes(21);                 // London's 18:00 to 18:20 (summer time)
  // A restart inside London's window, after its digest, sends nothing again.
  ASSERT_TRUE(when.contains("h-london"));
  // The old clock is stopped before the new notifier starts, so only one is ticking. What the old
  // notifier held in memory does not carry over, and the ledger in the store is what keeps London
  // from being told again.
  notifier_->stop_timers();
  settle();
  make_timed();
  spawn(notify::Notifier::clock(notifier_));
  minutes(41);                     // to 18:01 UTC
  pass(6h - 2min, 6h - 2min);      // 23:59
  EXPECT_TRUE(posts().empty());
  ASSERT_EQ(when.size(), 2u);
  EXPECT_EQ(when["h-tokyo"], at("Asia/Tokyo", 2025, 6, 15, 18, 0));
  EXPECT_EQ(when["h-london"], at("Europe/London", 2025, 6, 15, 18, 0));
  EXPECT_EQ(ledger(), (notify::DigestLedger{{"london", "2025-06-15"}, {"tokyo", "2025-06-15"}}));
}

// ---- Disk notices ----

class DiskNotices : public NotifyTimers {
 protected:
  static constexpr std::uint64_t kTotal = 1'000'000'000;
  static tw::platform::DiskSample disk(std::string mount, std::uint64_t used_per_mille,
                                       std::uint64_t total = kTotal) {
    // The last field is the space still available, so the used part is taken off the total. With
    // kTotal, 901 per mille leaves 99,000,000 bytes available. The division comes first and drops
    // the remainder of a total that is no multiple of 1,000.
    return {std::move(mount), total, total - total / 1000 * used_per_mille};
  }
  void SetUp() override {
    clock_.set_wall_ms(at("Europe/Berlin", 2025, 6, 15, 23, 0));
    phone("p", 1, Language::English);
  }
  ScopedZone tz_{"Europe/Berlin"};
};

TEST_F(DiskNotices, OnlyMountsMoreThanNinetyPercentFullOfTheWatchedOnes) {
  // Exactly 90 % sends nothing and 90.1 % does, so the limit is compared before the percentage is
  // rounded: 90.1 rounded to 90 would no longer be above it. The other mounts at 99 % are not
  // watched, and a total of zero must not be divided by.
  disks_ = {disk("/", 900),
            disk("/Volumes/Data", 901),
            disk("/Volumes", 990),
            disk("/System/Volumes/Data", 990),
            disk("/private/var/vm", 990),
            {"/Volumes/Odd", 100, 200},  // more available than total: 0 % used
            {"/Volumes/Zero", 0, 0}};
  make_timed();
  spawn(notify::Notifier::disks(notifier_));
  const auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].push.collapse_id, "disk:computer-1:/Volumes/Data");
  EXPECT_EQ(got[0].body["kind"], "disk");
  EXPECT_EQ(got[0].body["title"], "Low disk space");
  EXPECT_EQ(got[0].body["subtitle"], "studio · /Volumes/Data");
  EXPECT_EQ(got[0].body["thread"], "disk");
  EXPECT_EQ(got[0].body["category"], "TW_DISK");
  EXPECT_EQ(got[0].push.sound, std::optional<std::string>("default"));
  EXPECT_EQ(got[0].push.interruption_level, gw::InterruptionLevel::Active);
  EXPECT_EQ(got[0].push.priority, 10);
  // The push expires a day after it is sent, counted in Unix seconds. The clock is virtual and has
  // not moved since, so the comparison can be exact.
  EXPECT_EQ(got[0].push.expiration, static_cast<std::uint64_t>(tw::now_ms() / 1000) + 86'400);
}

TEST_F(DiskNotices, PercentRoundsHalvesUp) {
  disks_ = {{"/", 1000, 65}};  // 93.5 % used
  make_timed();
  spawn(notify::Notifier::disks(notifier_));
  const auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body["body"], notify::texts::disk_body(Language::English, 94, 65));
}

TEST_F(DiskNotices, OncePerDayAgainAfterTheComputersMidnight) {
  disks_ = {disk("/", 950)};
  make_timed();
  spawn(notify::Notifier::disks(notifier_));
  EXPECT_EQ(posts().size(), 1u);
  // The mark is kept per computer and mount and holds the local day of the last notice. A new day
  // no longer matches it, which is what allows the next notice.
  EXPECT_EQ(notifier_->with_state([](notify::State& s) { return s.marks["disk:computer-1:/"]; }), "2025-06-15");
  pass(600s, 600s);  // 23:10
  pass(600s, 600s);  // 23:20
  EXPECT_TRUE(posts().empty());
  // Four passes, at 23:30, 23:40, 23:50 and 00:00. Only the last falls on a new day, hence a
  // single post.
  pass(40min, 600s);  // 00:00 the next day
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(notifier_->with_state([](notify::State& s) { return s.marks["disk:computer-1:/"]; }), "2025-06-16");
}

TEST_F(DiskNotices, RefusedPushIsTriedAgainAtTheNextPass) {
  disks_ = {disk("/", 950)};
  refusing_ = {"h-p"};
  make_timed();
  spawn(notify::Notifier::disks(notifier_));
  // This one post is the refused attempt. No mark is left behind by it, so the pass 600 s after
  // the first tries again, and once that push is accepted the following pass stays silent.
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(notifier_->with_state([](notify::State& s) { return s.marks.empty(); }));
  pass(599s, 599s);
  EXPECT_TRUE(posts().empty());
  refusing_.clear();
  pass(1s);
  EXPECT_EQ(posts().size(), 1u);
  pass(600s, 600s);
  EXPECT_TRUE(posts().empty());
}

// ---- Update notices ----

class UpdateNotices : public NotifyTimers {
 protected:
  void SetUp() override { phone("a", 1, Language::English); }
  std::optional<std::string> told(const std::string& device) { return store_.setting("update_told:" + device); }
};

TEST_F(UpdateNotices, FirstCheckAfterTwentySecondsThenEndsWhenAllAreTold) {
  phone("b", 2, Language::Turkish);
  store_.set_setting("update_announce", "1.0.0");
  make_timed();
  spawn(notify::Notifier::updates(notifier_));
  pass(19s, 19s);
  EXPECT_TRUE(posts().empty());
  pass(1s);
  const auto got = posts();
  ASSERT_EQ(got.size(), 2u);
  const auto note = release_notes::note_of("1.0.0");
  ASSERT_TRUE(note);
  // The expected order is fixed here: b, the phone added second, comes first in the list.
  EXPECT_EQ(got[0].body["kind"], "host_updated");
  EXPECT_EQ(got[0].body["title"], "Tarnwell güncellendi");
  EXPECT_EQ(got[0].body["body"], notify::texts::updated_body(Language::Turkish, *note));
  EXPECT_EQ(got[1].body["title"], "Tarnwell updated");
  EXPECT_EQ(got[1].body["subtitle"], "studio · 1.0.0");
  EXPECT_EQ(got[1].body["thread"], "pc:computer-1");
  EXPECT_FALSE(got[1].body.contains("category"));
  EXPECT_EQ(got[1].push.collapse_id, "update:1.0.0");
  EXPECT_FALSE(got[1].push.sound);
  EXPECT_EQ(got[1].push.priority, 5);
  EXPECT_EQ(told("a"), "update:1.0.0");
  EXPECT_EQ(told("b"), "update:1.0.0");
  EXPECT_EQ(store_.setting("update_announce"), "1.0.0");
  // Telling the last phone does not close the announcement. The next check, 300 s after the first,
  // finds nobody pending and sets the value to an empty text, which is why it still read 1.0.0
  // just above.
  pass(300s, 10s);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(store_.setting("update_announce"), "");
}

TEST_F(UpdateNotices, NothingToAnnounce) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("0.1.16")}) {
    SCOPED_TRACE(value.value_or("(missing)"));
    if (value)
      store_.set_setting("update_announce", *value);
    else
      store_.delete_setting("update_announce");
    make_timed();
    spawn(notify::Notifier::updates(notifier_));
    pass(20s, 20s);
    pass(600s, 300s);
    EXPECT_TRUE(posts().empty());
    // A finished announcement ends as an empty text, but here nothing is written at all: a missing
    // value stays missing and a version other than the running one stays as it is.
    EXPECT_EQ(store_.setting("update_announce"), value) << "left as it was";
  }
}

TEST_F(UpdateNotices, SwitchedOffOrAlreadyToldIsNeverPending) {
  phone("b", 2, Language::English);
  tw_protocol::notify::NotifyPrefs prefs;
  prefs.categories["update"] = false;
  store_.set_notify_prefs("a", prefs);
  // The stored text is the same as the push's collapse id, so a phone told of one version is still
  // pending for another.
  store_.set_setting("update_told:b", "update:1.0.0");
  store_.set_setting("update_announce", "1.0.0");
  make_timed();
  spawn(notify::Notifier::updates(notifier_));
  pass(20s, 20s);
  EXPECT_TRUE(posts().empty());
  // With nobody pending, the first check already closes the announcement. The switched-off phone
  // gets no record of having been told, unlike the digest, where such a phone is entered in the
  // ledger.
  EXPECT_EQ(store_.setting("update_announce"), "");
  EXPECT_FALSE(told("a"));
}

TEST_F(UpdateNotices, PhoneThatNeverAcceptsIsTriedUntilTheDeadline) {
  refusing_ = {"h-a"};
  store_.set_setting("update_announce", "1.0.0");
  make_timed();
  spawn(notify::Notifier::updates(notifier_));
  pass(20s, 20s);
  EXPECT_EQ(posts().size(), 1u);
  pass(86'100s, 300s);  // 287 more passes, the deadline not reached
  EXPECT_EQ(posts().size(), 287u);
  EXPECT_EQ(store_.setting("update_announce"), "1.0.0");
  // The pass at the deadline still sends before it gives up. It then empties the announcement
  // without marking the phone as told.
  pass(300s, 300s);  // 86,400 s after the first check: the last pass
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(store_.setting("update_announce"), "");
  pass(900s, 300s);
  EXPECT_TRUE(posts().empty());
  EXPECT_FALSE(told("a"));
}

TEST_F(UpdateNotices, RestartMidAnnouncementTellsOnlyThoseNotTold) {
  phone("b", 2, Language::English);
  refusing_ = {"h-b"};
  store_.set_setting("update_announce", "1.0.0");
  make_timed();
  spawn(notify::Notifier::updates(notifier_));
  pass(20s, 20s);
  // Both phones were tried and only a accepted. Each phone's record is written on its own, so the
  // failure of b does not undo that of a.
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(told("a"), "update:1.0.0");
  EXPECT_FALSE(told("b"));

  // The daemon starts again before the next pass.
  notifier_->stop_timers();
  settle();
  refusing_.clear();
  make_timed();
  spawn(notify::Notifier::updates(notifier_));
  // The new task waits its own 20 s before the first check. It then finds a recorded as told in
  // the store and sends to b alone.
  pass(20s, 20s);
  const auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].push.handle, "h-b");
  pass(300s, 300s);
  EXPECT_EQ(store_.setting("update_announce"), "");
}

// ---- The start-up record ----

TEST_F(NotifyTimers, RecordStart) {
  struct Row {
    std::optional<std::string> last;
    bool announced;
  };
  // An announcement is made when no version is stored or when the stored one is older than the
  // running 1.0.0. The parts are compared as numbers, so 1.0.00 is the same version. A newer one,
  // or a text without three numbers such as 1.0, announces nothing.
  const Row rows[] = {
      {std::nullopt, true},  // a fresh installation
      {"0.1.16", true},      {"0.9.99", true},   {"1.0.0", false}, {"1.0.00", false},  // same version
      {"2.0.0", false},      {"1.0", false},     {"junk", false},  {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.last.value_or("(missing)"));
    // Cleared for each row, or the announcement of an earlier row would still be there and hide a
    // missing or an unwanted one.
    store_.delete_setting("update_announce");
    if (r.last)
      store_.set_setting("last_version", *r.last);
    else
      store_.delete_setting("last_version");
    release_notes::record_start(store_);
    EXPECT_EQ(store_.setting("update_announce"), r.announced ? std::optional<std::string>("1.0.0") : std::nullopt);
    // The running version is stored in every case, over a newer or an unreadable one too.
    EXPECT_EQ(store_.setting("last_version"), "1.0.0");
  }
  // The running version must have a note, because the update notice takes its text from there, and
  // the newest note stands first in the list.
  ASSERT_TRUE(release_notes::note_of(release_notes::kRunningVersion));
  EXPECT_EQ(release_notes::NOTES().front().version, "1.0.0");
}

}  // namespace

}  // namespace TW_UNIT_ID
