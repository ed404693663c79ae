// Jobs and job runs in the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace TW_UNIT_ID {

using namespace tarnwell::store;
using namespace tw_protocol::rpc::jobs;
using tarnwell::store::testing::CaptureLog;

namespace {

// A complete, valid spec in which only the name varies, so jobs in a test can be told apart by it.
JobSpec shell_spec(std::string name) {
  JobSpec s;
  s.name = std::move(name);
  s.enabled = true;
  s.schedule = ScheduleCron{"0 9 * * 1-5", "Europe/Istanbul"};
  s.action = ActionShell{"make test", std::string("/tmp")};
  s.timeout_secs = 60;
  return s;
}

// Leaves the optional fields unset and fixes the trigger to schedule; tests that need other values
// change the returned run.
JobRun run(std::string id, std::string job, RunStatus status, int64_t started) {
  JobRun r;
  r.id = std::move(id);
  r.job_id = std::move(job);
  r.trigger = RunTrigger::schedule;
  r.status = status;
  r.started_at = started;
  return r;
}

std::vector<std::string> run_ids(const std::vector<JobRun>& runs) {
  std::vector<std::string> out;
  for (auto& r : runs) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(StoreJobs, ListKeepsCreationOrderAndFirstCreatedAt) {
  tw::VirtualClock clock(10'000);
  Store s = Store::open(":memory:");
  s.upsert_job("j1", shell_spec("one"), 1, std::nullopt);
  s.upsert_job("j2", shell_spec("two"), 2, 500);
  s.upsert_job("j3", shell_spec("three"), 3, std::nullopt);
  clock.set_wall_ms(20'000);
  JobSpec changed = shell_spec("one again");
  // Passes 99 as the creation time of an existing job. The row keeps 1, since taking 99 would move
  // j1 to the end of the list, while the spec and next_run_at are replaced and updated_at comes
  // from the clock.
  s.upsert_job("j1", changed, 99, 700);

  auto jobs = s.list_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, "j1");
  EXPECT_EQ(jobs[1].id, "j2");
  EXPECT_EQ(jobs[2].id, "j3");
  EXPECT_EQ(jobs[0].created_at, 1);
  EXPECT_EQ(jobs[0].updated_at, 20'000);
  EXPECT_EQ(jobs[0].next_run_at, 700);
  EXPECT_EQ(jobs[0].spec, changed);
  EXPECT_EQ(jobs[1].updated_at, 10'000);
  EXPECT_EQ(jobs[1].last_run, std::nullopt);

  auto one = s.job("j2");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->spec.name, "two");
  EXPECT_EQ(s.job("nope"), std::nullopt);
}

TEST(StoreJobs, UnreadableSpecIsSkippedWithAWarning) {
  Store s = Store::open(":memory:");
  s.upsert_job("good1", shell_spec("a"), 1, std::nullopt);
  s.upsert_job("good2", shell_spec("b"), 3, std::nullopt);
  // Three ways for a spec to be unreadable: text that is not JSON, a required field left out, and
  // an unknown value for notify. None of them falls back to a default.
  struct Case {
    const char* id;
    const char* spec;
  } bad[] = {
      {"not-json", "{not json"},
      {"no-enabled", R"({"name":"x","schedule":{"type":"manual"},"action":{"type":"shell","command":"c"}})"},
      {"bad-notify", R"({"name":"x","enabled":true,"schedule":{"type":"manual"},)"
                     R"("action":{"type":"shell","command":"c"},"notify":"sometimes"})"},
  };
  // Written directly to the table, because upsert_job takes a JobSpec and could not produce these
  // texts. Creation time 2 puts the rows between the good jobs at 1 and 3, so the listing has to
  // carry on past them to reach good2.
  s.with([&](sql::Connection& c) {
    for (auto& b : bad)
      c.prepare("INSERT INTO jobs(id, spec_json, created_at, updated_at) VALUES (?1, ?2, 2, 2)")
          .bind_all(b.id, b.spec)
          .run();
  });
  CaptureLog log;
  auto jobs = s.list_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "good1");
  EXPECT_EQ(jobs[1].id, "good2");
  for (auto& b : bad) {
    EXPECT_TRUE(log.contains(std::string("tarnwell::store: job ") + b.id + " has an unreadable spec; skipped"))
        << b.id;
    // A single lookup treats an unreadable job like an unknown id and does not throw.
    EXPECT_EQ(s.job(b.id), std::nullopt);
  }
  // Nothing was deleted.
  EXPECT_EQ(s.with([](sql::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM jobs"); }), 5);
}

TEST(StoreJobs, LastRunIsTheNewest) {
  Store s = Store::open(":memory:");
  s.upsert_job("j", shell_spec("a"), 1, std::nullopt);
  // The later run is inserted first, so picking the row written last would give r-early and fail.
  // The newest run is the one with the highest started_at, within the same job: "other" started at
  // 900 but belongs to k.
  s.upsert_run(run("r-late", "j", RunStatus::succeeded, 200));
  s.upsert_run(run("r-early", "j", RunStatus::failed, 100));
  s.upsert_run(run("other", "k", RunStatus::running, 900));
  auto jobs = s.list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].last_run.has_value());
  EXPECT_EQ(jobs[0].last_run->id, "r-late");
}

TEST(StoreJobs, SpecRoundTripsThroughStorage) {
  Store s = Store::open(":memory:");
  JobSpec agent;
  agent.name = "nightly review";
  agent.enabled = false;
  agent.schedule = ScheduleOnce{1'800'000'000'000};
  ActionAgent action;
  action.spec.provider = tw_protocol::agent::Provider::claude();
  action.spec.cwd = "/src";
  action.spec.mode = tw_protocol::agent::AccessMode::Auto;
  action.spec.title = "nightly";
  action.prompt = "review the diff";
  agent.action = action;
  agent.missed = MissedRunPolicy::run_once;
  agent.notify = NotifyPolicy::always;
  agent.priority = true;
  s.upsert_job("a", agent, 5, std::nullopt);
  auto got = s.job("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->spec, agent);
  // Pins the stored text itself. A change in key order, or leaving out unset fields instead of
  // writing null, would still survive the round trip above but fails here.
  s.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT spec_json FROM jobs WHERE id = 'a'");
    // Inside a lambda this returns from the lambda alone, not from the test, which is enough
    // because nothing follows it.
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0),
              R"({"name":"nightly review","enabled":false,"schedule":{"type":"once","at":1800000000000},)"
              R"("action":{"type":"agent","spec":{"provider":"claude","cwd":"/src","mode":"auto","model":null,)"
              R"("effort":null,"title":"nightly","instructions":null},"prompt":"review the diff"},)"
              R"("timeout_secs":null,"missed":"run_once","notify":"always","priority":true})");
  });
}

TEST(StoreJobs, NextRunAndDelete) {
  Store s = Store::open(":memory:");
  s.upsert_job("j", shell_spec("a"), 1, 100);
  // An empty value clears the next run and does not mean "leave unchanged".
  s.set_job_next_run("j", std::nullopt);
  EXPECT_EQ(s.job("j")->next_run_at, std::nullopt);
  s.set_job_next_run("j", 300);
  EXPECT_EQ(s.job("j")->next_run_at, 300);
  // An update for an unknown id matches no row and is not an error.
  EXPECT_NO_THROW(s.set_job_next_run("unknown", 5));

  s.upsert_run(run("r1", "j", RunStatus::succeeded, 1));
  s.upsert_run(run("r2", "other", RunStatus::succeeded, 1));
  // Deleting a job takes its runs with it, so r1 goes. The run r2 stays, although no job row named
  // "other" was ever stored: runs do not need one.
  s.delete_job("j");
  EXPECT_EQ(s.job("j"), std::nullopt);
  EXPECT_EQ(run_ids(s.list_runs(std::nullopt, 50)), (std::vector<std::string>{"r2"}));
}

TEST(StoreRuns, UpsertKeepsIdentityFieldsAndUpdatesTheRest) {
  Store s = Store::open(":memory:");
  JobRun first = run("r", "j", RunStatus::running, 100);
  first.trigger = RunTrigger::catch_up;
  s.upsert_run(first);
  // Same id, but a different job, start time and trigger. Those three describe how the run began
  // and keep their first values; status, finish time, agent, exit code, output and error are taken
  // from this second write.
  JobRun end = run("r", "other-job", RunStatus::failed, 999);
  end.trigger = RunTrigger::manual;
  end.finished_at = 150;
  end.agent_id = "agent-1";
  end.exit_code = -2;
  end.output = "out";
  end.error = "exit code 2";
  s.upsert_run(end);
  auto runs = s.list_runs(std::nullopt, 10);
  ASSERT_EQ(runs.size(), 1u);
  JobRun want = end;
  want.job_id = "j";
  want.started_at = 100;
  want.trigger = RunTrigger::catch_up;
  EXPECT_EQ(runs[0], want);
}

TEST(StoreRuns, LenientEnumsAndStrictColumns) {
  Store s = Store::open(":memory:");
  // Unknown text does not fail the listing: an unknown trigger reads as manual and an unknown
  // status as failed. The match is exact, so "cancelled" with two l's and "SKIPPED" in capitals
  // both become failed, while "canceled" and "skipped" are recognised.
  struct Case {
    const char* trigger;
    const char* status;
    RunTrigger want_trigger;
    RunStatus want_status;
  } cases[] = {
      {"manual", "running", RunTrigger::manual, RunStatus::running},
      {"schedule", "succeeded", RunTrigger::schedule, RunStatus::succeeded},
      {"catch_up", "canceled", RunTrigger::catch_up, RunStatus::canceled},
      {"cron", "cancelled", RunTrigger::manual, RunStatus::failed},
      {"", "SKIPPED", RunTrigger::manual, RunStatus::failed},
      {"schedule", "skipped", RunTrigger::schedule, RunStatus::skipped},
  };
  int64_t t = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    s.with([&](sql::Connection& c) {
      // The row id is the same in all cases, so the previous row has to go before the next insert.
      c.exec("DELETE FROM job_runs");
      c.prepare("INSERT INTO job_runs(id, job_id, trigger, status, started_at) VALUES ('r', 'j', ?1, ?2, ?3)")
          .bind_all(k.trigger, k.status, ++t)
          .run();
    });
    auto runs = s.list_runs(std::string("j"), 5);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].trigger, k.want_trigger);
    EXPECT_EQ(runs[0].status, k.want_status);
  }
  // A NULL or a wrong storage class in a required column fails the listing.
  s.with([](sql::Connection& c) {
    // The insert names no columns, so it depends on the table having exactly ten in this order.
    // "soon" cannot be turned into a number, so SQLite keeps it as text and reading the start time
    // as an integer throws.
    c.exec("DELETE FROM job_runs; INSERT INTO job_runs VALUES ('r', 'j', 'manual', 'running', 'soon', NULL, NULL, "
           "NULL, NULL, NULL);");
  });
  EXPECT_THROW(s.list_runs(std::nullopt, 5), tw::Error);
  s.with([](sql::Connection& c) {
    // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0 and look like a
    // successful exit, so the read throws instead.
    c.exec("DELETE FROM job_runs; INSERT INTO job_runs VALUES ('r', 'j', 'manual', 'failed', 1, NULL, NULL, "
           "4294967296, NULL, NULL);");
  });
  EXPECT_THROW(s.list_runs(std::nullopt, 5), tw::Error);  // exit code beyond 32 bits
}

TEST(StoreRuns, ListOrderAndLimits) {
  Store s = Store::open(":memory:");
  s.upsert_run(run("a1", "a", RunStatus::succeeded, 10));
  s.upsert_run(run("b1", "b", RunStatus::succeeded, 20));
  s.upsert_run(run("a2", "a", RunStatus::succeeded, 30));
  // A limit of 0 gives nothing and does not mean "no limit". The largest uint32_t value is
  // accepted and returns all matching runs, and a job without runs gives an empty list.
  struct Case {
    std::optional<std::string> job;
    uint32_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, 50, {"a2", "b1", "a1"}},
      {std::nullopt, 2, {"a2", "b1"}},
      {std::nullopt, 0, {}},
      {std::string("a"), 50, {"a2", "a1"}},
      {std::string("a"), 1, {"a2"}},
      {std::string("a"), 0, {}},
      {std::string("a"), 4'294'967'295u, {"a2", "a1"}},
      {std::string("zzz"), 5, {}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(run_ids(s.list_runs(k.job, k.limit)), k.want) << k.job.value_or("*") << " " << k.limit;
}

TEST(StoreRuns, PruneNeverDeletesARunningRun) {
  // The newest runs fill the kept places whether or not they are running. With keep 2, R4 and R3
  // take both places, R2 is deleted, and R1 stays outside the count because it still runs. With
  // keep 1, R4 takes the only place, so R3 goes as well.
  struct Case {
    uint32_t keep;
    std::vector<std::string> want;  // left, newest first
  } cases[] = {
      {2, {"R4", "R3", "R1"}},
      {0, {"R4", "R1"}},
      {4, {"R4", "R3", "R2", "R1"}},
      {1, {"R4", "R1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.keep);
    Store s = Store::open(":memory:");
    s.upsert_run(run("R1", "j", RunStatus::running, 1));
    s.upsert_run(run("R2", "j", RunStatus::failed, 2));
    s.upsert_run(run("R3", "j", RunStatus::succeeded, 3));
    s.upsert_run(run("R4", "j", RunStatus::running, 4));
    // Finished, and older than the rest, so it would be the first to go if pruning looked beyond
    // the given job.
    s.upsert_run(run("X1", "other", RunStatus::failed, 0));
    s.prune_runs("j", k.keep);
    EXPECT_EQ(run_ids(s.list_runs(std::string("j"), 100)), k.want);
    EXPECT_EQ(run_ids(s.list_runs(std::string("other"), 100)), (std::vector<std::string>{"X1"}));
  }
}

TEST(StoreRuns, FailOrphanedRuns) {
  tw::VirtualClock clock(77'000);
  Store s = Store::open(":memory:");
  EXPECT_EQ(s.fail_orphaned_runs(), 0u);
  s.upsert_run(run("r1", "j", RunStatus::running, 1));
  s.upsert_run(run("r2", "j", RunStatus::running, 2));
  JobRun done = run("r3", "j", RunStatus::succeeded, 3);
  done.finished_at = 4;
  s.upsert_run(done);
  // The result is the number of runs changed: r1 and r2 were running, while r3 had already
  // finished and keeps its status and finish time.
  EXPECT_EQ(s.fail_orphaned_runs(), 2u);
  for (const JobRun& r : s.list_runs(std::nullopt, 10)) {
    if (r.id == "r3") {
      EXPECT_EQ(r.status, RunStatus::succeeded);
      EXPECT_EQ(r.finished_at, 4);
      continue;
    }
    EXPECT_EQ(r.status, RunStatus::failed);
    // The finish time is the moment of the clean-up, read from the clock, since the true end of
    // the run is not known.
    EXPECT_EQ(r.finished_at, 77'000);
    EXPECT_EQ(r.error, "daemon restarted during the run");
  }
  // The first call left no run in the running state, so repeating it changes nothing.
  EXPECT_EQ(s.fail_orphaned_runs(), 0u);
}

}  // namespace TW_UNIT_ID
