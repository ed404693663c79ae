// The job service over a temporary store, a hub receiver and a virtual
// clock, with a recording `fire` that can refuse: saving (validation, ids,
// events), deleting, the start-up catch-up, and the scheduler loop (its
// sleeps, refused fires, once jobs, wake-ups and a computer that slept).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace TW_UNIT_ID {

namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwell::jobs::Jobs;
using tarnwell::store::testing::CaptureLog;
using tarnwell::testing::error_of;

constexpr int64_t kHour = 3'600'000;
// 2025-03-03 00:00 UTC, a Monday; Istanbul keeps UTC+3 all year.
constexpr int64_t kDay0 = 1'740'960'000'000;
int64_t istanbul(int hour, int minute = 0) { return kDay0 + (hour - 3) * kHour + minute * 60'000; }

rj::JobSpec shell(std::string name, rj::Schedule schedule, bool enabled = true) {
  rj::JobSpec s;
  s.name = std::move(name);
  s.enabled = enabled;
  s.schedule = std::move(schedule);
  s.action = rj::ActionShell{"make test", std::nullopt};
  return s;
}

rj::JobSpec agent(std::string cwd, std::string prompt = "tidy up") {
  rj::JobSpec s = shell("agent job", rj::ScheduleManual{});
  rj::ActionAgent a;
  a.spec.cwd = std::move(cwd);
  a.prompt = std::move(prompt);
  s.action = a;
  return s;
}

class JobService : public ::testing::Test {
 protected:
  struct Fired {
    std::string job_id;
    rj::RunTrigger trigger;
    int64_t at;
    bool operator==(const Fired&) const = default;
  };

  JobService() {
    fs::create_directories(folder_);
    ctx_ = std::make_shared<tarnwell::agents::Ctx>(store_, hub_, tarnwell::config::Config{}, nullptr,
                                                     io_.get_executor());
    jobs_ = Jobs::create(ctx_, [this](Jobs&, const rj::Job& job, rj::RunTrigger trigger) -> rj::JobRun {
      std::lock_guard l(mu_);
      if (refusing_.contains(job.id)) {
        ++refused_;
        throw tw::Error("update installation is draining work");
      }
      fired_.push_back({job.id, trigger, tw::now_ms()});
      rj::JobRun run;
      run.id = tw::uuid_v7();
      run.job_id = job.id;
      run.trigger = trigger;
      run.started_at = tw::now_ms();
      return run;
    });
  }
  ~JobService() override {
    jobs_->stop();
    settle();
    fs::remove_all(folder_.parent_path());  // the test's own tw-jobs-… folder
  }

  // Runs what is ready (the scheduler loop parks on its next wait).
  void settle() { tarnwell::testing::settle(io_); }
  // Moves virtual time by `d` in steps of `step`, settling after each.
  void pass(std::chrono::nanoseconds d, std::chrono::nanoseconds step = 1s) {
    tarnwell::testing::advance_settling(clock_, io_, d, step);
  }
  std::vector<Fired> fired() {
    std::lock_guard l(mu_);
    return std::exchange(fired_, {});
  }
  // A job stored directly, as an earlier process left it.
  std::string stored(const std::string& id, rj::JobSpec spec, std::optional<int64_t> next_run_at) {
    store_.upsert_job(id, spec, 1, next_run_at);
    return id;
  }
  std::optional<int64_t> next_of(const std::string& id) { return store_.job(id)->next_run_at; }
  // The events published since the last call, as their type and job id.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto r = rx_.try_recv()) {
      if (!r->is_event()) continue;
      const auto& kind = r->event->event.kind;
      if (const auto* up = std::get_if<tw_protocol::rpc::event::JobUpsert>(&kind))
        out.push_back("job_upsert " + up->job.id);
      else if (const auto* rm = std::get_if<tw_protocol::rpc::event::JobRemoved>(&kind))
        out.push_back("job_removed " + rm->job_id);
    }
    return out;
  }
  int audits(const std::string& action) {
    int n = 0;
    store_.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM audit_log WHERE action = ?1 AND actor = 'user'");
      st.bind_all(action);
      st.step();
      n = static_cast<int>(st.int64(0));
    });
    return n;
  }

  tw::VirtualClock clock_{istanbul(10)};
  boost::asio::io_context io_;
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  tarnwell::Hub hub_;
  tarnwell::hub::Receiver rx_ = hub_.subscribe();
  std::shared_ptr<tarnwell::agents::Ctx> ctx_;
  std::shared_ptr<Jobs> jobs_;
  const fs::path folder_ = fs::temp_directory_path() / ("tw-jobs-" + tw::uuid_v4()) / "project";
  std::mutex mu_;
  std::set<std::string> refusing_;
  int refused_ = 0;
  std::vector<Fired> fired_;
};

}  // namespace

TEST_F(JobService, SaveRefusesWithTheFirstFailingCheck) {
  const std::string parent_of_home = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root").parent_path();
  rj::JobSpec blank_command = shell("n", rj::ScheduleManual{});
  std::get<rj::ActionShell>(blank_command.action).command = " \t";
  struct Case {
    rj::JobSpec spec;
    std::string want;
  } cases[] = {
      {shell("   ", rj::ScheduleManual{}), "job name is empty"},
      {blank_command, "command is empty"},
      {agent(folder_.string(), "  "), "prompt is empty"},
      {agent("/no/such/folder"), "folder does not exist: /no/such/folder"},
      {agent(parent_of_home), "choose a project folder: " + parent_of_home + " is too broad for an agent"},
      {shell("n", rj::ScheduleCron{"0 0 * * * *", "UTC"}, false),
       "invalid cron expression: Invalid pattern: Pattern must consist of five fields, seconds are not allowed by "
       "configuration."},
      {shell("n", rj::ScheduleCron{"0 9 * * *", "europe/istanbul"}, false), "unknown timezone: europe/istanbul"},
      {shell("n", rj::ScheduleCron{"0 0 30 2 *", "UTC"}), "no next run: CronScheduler time search limit exceeded."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { jobs_->save(std::nullopt, c.spec); }), c.want) << c.want;
  EXPECT_EQ(error_of([&] { jobs_->save("0190d0e4-0000-7000-8000-000000000000", shell("n", rj::ScheduleManual{})); }),
            "no job 0190d0e4-0000-7000-8000-000000000000");
  // Nothing stored, announced or audited.
  EXPECT_TRUE(store_.list_jobs().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(audits("job.save"), 0);
}

TEST_F(JobService, SaveAcceptsWhatIsOnlyCheckedLater) {
  struct Case {
    rj::JobSpec spec;
    std::optional<int64_t> next;
  } cases[] = {
      {shell("  spaced  ", rj::ScheduleManual{}), std::nullopt},
      {shell("disabled 30 February", rj::ScheduleCron{"0 0 30 2 *", "UTC"}, false), std::nullopt},
      {shell("disabled valid", rj::ScheduleCron{"0 9 * * *", "UTC"}, false), std::nullopt},
      {shell("spaced zone", rj::ScheduleCron{"0 11 * * *", " Europe/Istanbul "}), istanbul(11)},
      {shell("past once", rj::ScheduleOnce{istanbul(9)}), std::nullopt},
      {shell("future once", rj::ScheduleOnce{istanbul(12)}), istanbul(12)},
      {agent(folder_.string()), std::nullopt},
  };
  // A shell job's folder is not checked.
  rj::JobSpec missing_cwd = shell("missing cwd", rj::ScheduleManual{});
  std::get<rj::ActionShell>(missing_cwd.action).cwd = "/no/such/folder";
  rj::JobSpec empty_cwd = shell("empty cwd", rj::ScheduleManual{});
  std::get<rj::ActionShell>(empty_cwd.action).cwd = "";
  for (const Case& c : cases) {
    const rj::Job job = jobs_->save(std::nullopt, c.spec);
    EXPECT_EQ(job.spec, c.spec) << c.spec.name;
    EXPECT_EQ(job.next_run_at, c.next) << c.spec.name;
  }
  EXPECT_NO_THROW(jobs_->save(std::nullopt, missing_cwd));
  EXPECT_NO_THROW(jobs_->save(std::nullopt, empty_cwd));
  EXPECT_EQ(store_.list_jobs().size(), std::size(cases) + 2);
}

TEST_F(JobService, SaveAgainKeepsCreationAndAnnounces) {
  const rj::Job first = jobs_->save(std::nullopt, shell("daily", rj::ScheduleCron{"0 9 * * *", "Europe/Istanbul"}));
  EXPECT_TRUE(tw::is_uuid_text(first.id));
  EXPECT_EQ(first.id[14], '7');
  EXPECT_EQ(first.created_at, istanbul(10));
  EXPECT_EQ(first.updated_at, istanbul(10));
  EXPECT_EQ(first.next_run_at, istanbul(9) + 24 * kHour);
  EXPECT_EQ(events(), std::vector<std::string>{"job_upsert " + first.id});

  clock_.set_wall_ms(istanbul(10, 30));
  const rj::Job again = jobs_->save(first.id, shell("daily", rj::ScheduleCron{"45 10 * * *", "Europe/Istanbul"}));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, istanbul(10));
  EXPECT_EQ(again.updated_at, istanbul(10, 30));
  EXPECT_EQ(again.next_run_at, istanbul(10, 45));
  EXPECT_EQ(events(), std::vector<std::string>{"job_upsert " + first.id});
  EXPECT_EQ(audits("job.save"), 2);
}

TEST_F(JobService, DeleteAnnouncesEvenAnUnknownId) {
  const rj::Job job = jobs_->save(std::nullopt, shell("n", rj::ScheduleManual{}));
  events();
  jobs_->delete_job(job.id);
  jobs_->delete_job("nothing-here");
  EXPECT_TRUE(store_.list_jobs().empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"job_removed " + job.id, "job_removed nothing-here"}));
  EXPECT_EQ(audits("job.delete"), 2);
}

// Down from 08:00 to 10:00 Istanbul time; a 09:00 job was due meanwhile.
TEST_F(JobService, CatchUpAtStart) {
  CaptureLog log;
  const rj::Schedule nine = rj::ScheduleCron{"0 9 * * *", "Europe/Istanbul"};
  rj::JobSpec once = shell("run once", nine);
  once.missed = rj::MissedRunPolicy::run_once;
  rj::JobSpec refused = once;
  refused.name = "refused";
  const std::string run_once = stored("a-run-once", once, istanbul(9));
  const std::string skip = stored("b-skip", shell("skip", nine), istanbul(9));
  const std::string refusing = stored("c-refused", refused, istanbul(9));
  // Due 60 s ago: not missed, the loop's first pass fires it, whatever its policy.
  const std::string recent = stored("d-recent", once, istanbul(10) - 60'000);
  stored("e-disabled", shell("off", nine, false), istanbul(9));
  refusing_.insert(refusing);
  // A run a previous process left running.
  rj::JobRun orphan;
  orphan.id = "r1";
  orphan.job_id = skip;
  orphan.started_at = istanbul(8);
  store_.upsert_run(orphan);

  jobs_->catch_up_missed();
  EXPECT_EQ(fired(), (std::vector<Fired>{{run_once, rj::RunTrigger::catch_up, istanbul(10)}}));
  EXPECT_TRUE(log.contains("tarnwell::jobs: running a missed job once"));
  EXPECT_EQ(next_of(run_once), istanbul(9) + 24 * kHour);
  EXPECT_EQ(next_of(skip), istanbul(9) + 24 * kHour);
  EXPECT_EQ(next_of(refusing), istanbul(9));  // untouched
  EXPECT_EQ(next_of(recent), istanbul(10) - 60'000);
  EXPECT_EQ(next_of("e-disabled"), istanbul(9));
  EXPECT_EQ(refused_, 1);

  // The start fails the orphaned run; its loop's first pass fires the
  // recent job and retries the refused one.
  jobs_->start();
  settle();
  EXPECT_EQ(store_.list_runs(std::nullopt, 10).at(0).status, rj::RunStatus::failed);
  EXPECT_TRUE(log.contains("tarnwell::jobs: 1 job run(s) were interrupted by a daemon restart"));
  EXPECT_EQ(fired(), (std::vector<Fired>{{recent, rj::RunTrigger::schedule, istanbul(10)}}));
  EXPECT_EQ(next_of(recent), istanbul(9) + 24 * kHour);
  EXPECT_EQ(refused_, 3);  // the start's own catch-up, then the pass
  EXPECT_EQ(next_of(refusing), istanbul(9));
}

TEST_F(JobService, PassSleepsUntilTheEarliestAndAtMostAMinute) {
  EXPECT_EQ(jobs_->pass(), 60s);  // no jobs
  const std::string later = stored("later", shell("n", rj::ScheduleOnce{istanbul(10, 10)}), istanbul(10, 10));
  EXPECT_EQ(jobs_->pass(), 60s);
  const std::string soon = stored("soon", shell("n", rj::ScheduleOnce{istanbul(10) + 5000}), istanbul(10) + 5000);
  EXPECT_EQ(jobs_->pass(), 5s);
  EXPECT_TRUE(fired().empty());

  // A refused fire keeps the job due and out of the sleep's reckoning.
  clock_.set_wall_ms(istanbul(10) + 5000);
  refusing_.insert(soon);
  EXPECT_EQ(jobs_->pass(), 60s);
  EXPECT_EQ(jobs_->pass(), 60s);
  EXPECT_EQ(refused_, 2);
  EXPECT_EQ(next_of(soon), istanbul(10) + 5000);
  refusing_.clear();
  EXPECT_EQ(jobs_->pass(), 60s);
  EXPECT_EQ(fired(), (std::vector<Fired>{{soon, rj::RunTrigger::schedule, istanbul(10) + 5000}}));
  // A once job fires once, then stays enabled without a next fire time.
  EXPECT_EQ(next_of(soon), std::nullopt);
  EXPECT_TRUE(store_.job(soon)->spec.enabled);
  EXPECT_EQ(next_of(later), istanbul(10, 10));
}

TEST_F(JobService, LoopFiresOnTheVirtualClock) {
  const rj::Job once = jobs_->save(std::nullopt, shell("once", rj::ScheduleOnce{istanbul(10) + 30'000}));
  jobs_->start();
  settle();
  pass(29s);
  EXPECT_TRUE(fired().empty());
  pass(1s, 100ms);
  EXPECT_EQ(fired(), (std::vector<Fired>{{once.id, rj::RunTrigger::schedule, istanbul(10) + 30'000}}));
  pass(5min, 10s);
  EXPECT_TRUE(fired().empty());
  EXPECT_EQ(next_of(once.id), std::nullopt);

  // The loop sleeps up to a minute; a save wakes it at once.
  const int64_t now = tw::now_ms();
  const rj::Job soon = jobs_->save(std::nullopt, shell("soon", rj::ScheduleOnce{now + 1000}));
  settle();
  pass(1s, 100ms);
  const std::vector<Fired> got = fired();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].job_id, soon.id);
  EXPECT_LE(got[0].at, now + 1100);
}

// The computer slept 5 hours: the wall clock jumps while steady time moves
// less than a minute. The due job fires once, not once per missed slot.
TEST_F(JobService, SleptComputerFiresOnce) {
  const rj::Job job = jobs_->save(std::nullopt, shell("quarterly", rj::ScheduleCron{"*/15 * * * *", "UTC"}));
  EXPECT_EQ(job.next_run_at, istanbul(10, 15));
  jobs_->start();
  settle();
  clock_.set_wall_ms(istanbul(15, 5));
  pass(60s);
  const std::vector<Fired> got = fired();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trigger, rj::RunTrigger::schedule);
  EXPECT_EQ(next_of(job.id), istanbul(15, 15));
}

}  // namespace TW_UNIT_ID
