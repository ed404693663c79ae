// Job runs with scripted bodies over a temporary store, a hub receiver and a
// virtual clock: one run per job (also from many threads at once), the
// access ceiling for shell jobs, the work-drain lock, a failed first write,
// cancelling, the stored endings with their limits and cuts, pruning, and
// the events of each kind of run in order.
#include <gtest/gtest.h>

#include <thread>

#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace TW_UNIT_ID {

namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace ev = tw_protocol::rpc::event;
using namespace std::chrono_literals;
using tarnwell::jobs::CancelRx;
using tarnwell::jobs::Jobs;
using tarnwell::jobs::RunOutcome;
using tarnwell::testing::error_of;
using tw_protocol::agent::AccessMode;

// What the scripted body does on its next runs.
struct Script {
  // scripted() copies the fields under this lock and JobRuns::script() changes them under it,
  // since a body may start while a test is setting up the next run.
  std::mutex mu;
  bool hold = false;  // wait for the cancel signal
  bool throws = false;
  // In order: status, exit code, output, error text.
  RunOutcome outcome{rj::RunStatus::succeeded, 0, std::string("done\n"), std::nullopt};
  // Each body that starts adds the limit it was given, so an empty list proves that no body ran.
  std::vector<std::chrono::nanoseconds> limits;
};

// The script is copied under the lock before the first suspension, so the lock is never held
// across a wait and later changes to the script leave this run alone. The limit is only recorded,
// not enforced; a timeout has to be scripted as an outcome.
tw::Task<RunOutcome> scripted(std::shared_ptr<Script> s, std::chrono::nanoseconds limit, CancelRx& cancel) {
  bool hold, throws;
  RunOutcome out;
  {
    std::lock_guard l(s->mu);
    s->limits.push_back(limit);
    hold = s->hold;
    throws = s->throws;
    out = s->outcome;
  }
  // Checked before `hold`, so a script with both set throws at once. The limit is already recorded
  // by then.
  if (throws) throw tw::Error("body broke");
  if (hold) {
    auto op = cancel.recv();
    auto got = co_await std::move(op);
    (void)got;
    co_return RunOutcome{rj::RunStatus::canceled, std::nullopt, std::nullopt, std::string("cancelled")};
  }
  co_return out;
}

// Holds the lock for writing until `release` resolves.
tw::Task<void> writer(tw::sync::RwLock& lock, tw::sync::ReplyReceiver<bool> release, bool& holding) {
  auto op = lock.write();
  // The guard lives in the coroutine frame, so the lock stays held across the wait below until the
  // coroutine ends.
  auto guard = co_await std::move(op);
  // Set only once the lock is owned, which lets a test tell a writer that holds the lock from one
  // still queued for it.
  holding = true;
  auto wait = release.recv();
  auto got = co_await std::move(wait);
  (void)got;
  holding = false;
}

// Runs the real Jobs with scripted() in place of the job body. fire() returns at once; the body
// and the run's ending make progress only when settle() drives io_, so a test decides what happens
// between start and end.
class JobRuns : public ::testing::Test {
 protected:
  JobRuns() {
    ctx_ = std::make_shared<tarnwell::agents::Ctx>(store_, hub_, tarnwell::config::Config{}, nullptr,
                                                     io_.get_executor());
    // The lambda holds its own shared pointer to the script, so a body can still read it whatever
    // the fixture member does.
    jobs_ = Jobs::create(ctx_, {}, [s = script_](Jobs&, const rj::Job&, rj::JobRun&, std::chrono::nanoseconds limit,
                                                 CancelRx& cancel) { return scripted(s, limit, cancel); });
  }
  ~JobRuns() override {
    // Stop comes first and the loop is driven afterwards, while store, hub and context still
    // exist; members are destroyed only after this body returns.
    jobs_->stop();
    settle();
  }

  void settle() { tarnwell::testing::settle(io_); }

  // Each call stores a new job under a fresh id, so earlier runs of other jobs cannot affect it.
  // No timeout means the default limit, 21,600 s in the endings test.
  rj::Job job(bool shell = true, std::optional<uint64_t> timeout = std::nullopt) {
    rj::JobSpec spec;
    spec.name = "nightly";
    spec.schedule = rj::ScheduleManual{};
    if (shell) {
      spec.action = rj::ActionShell{"make test", std::nullopt};
    } else {
      rj::ActionAgent a;
      a.spec.cwd = "/tmp";
      a.prompt = "tidy up";
      spec.action = a;
    }
    spec.timeout_secs = timeout;
    const std::string id = tw::uuid_v7();
    store_.upsert_job(id, spec, 1, std::nullopt);
    // Read back from the store, so the tests fire the job as it was stored, not as it was built.
    return *store_.job(id);
  }
  // Affects only bodies that start afterwards, because a running one works on its own copy.
  void script(const std::function<void(Script&)>& f) {
    std::lock_guard l(script_->mu);
    f(*script_);
  }
  // The events published since the last call: "run {status}" and "job {last run's status}".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Empties the receiver, so a bare call to events() serves to discard what came before. Events
    // of kinds other than the two below are dropped and do not show up in the list.
    while (auto r = rx_.try_recv()) {
      if (!r->is_event()) continue;
      // Job events belong to no agent.
      EXPECT_FALSE(r->event->agent_id.has_value());
      const auto& kind = r->event->event.kind;
      if (const auto* run = std::get_if<ev::JobRunUpsert>(&kind))
        out.push_back("run " + std::string(rj::to_string(run->run.status)));
      else if (const auto* up = std::get_if<ev::JobUpsert>(&kind))
        out.push_back("job " + (up->job.last_run ? std::string(rj::to_string(up->job.last_run->status)) : "none"));
    }
    return out;
  }
  // The condition goes into the SQL as it stands; "1" counts the whole table.
  int64_t count(const std::string& where) {
    int64_t n = 0;
    store_.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM job_runs WHERE " + where);
      st.step();
      n = st.int64(0);
    });
    return n;
  }
  // Meant for a job with exactly one stored run, where order does not matter; at(0) throws when
  // there is none.
  rj::JobRun stored(const std::string& job_id) { return store_.list_runs(job_id, 1).at(0); }

  // Time moves only through advance(), which is why the tests can compare timestamps with now_ms()
  // for equality. Declared first, it is in place before the other members are built and goes last.
  tw::VirtualClock clock_{1'750'000'000'000};
  boost::asio::io_context io_;
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  tarnwell::Hub hub_;
  // Subscribed before jobs_ exists, so no event of a run can be missed.
  tarnwell::hub::Receiver rx_ = hub_.subscribe();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<tarnwell::agents::Ctx> ctx_;
  std::shared_ptr<Jobs> jobs_;
};

}  // namespace

TEST_F(JobRuns, AnOverlappingStartIsSkippedAndACancelEndsTheRunOnce) {
  script([](Script& s) { s.hold = true; });
  const rj::Job j = job();
  const rj::JobRun first = jobs_->fire(j, rj::RunTrigger::manual);
  EXPECT_EQ(first.status, rj::RunStatus::running);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.started_at, tw::now_ms());
  EXPECT_EQ(first.finished_at, std::nullopt);
  settle();
  // A start publishes the run alone; the job event comes with the ending.
  EXPECT_EQ(events(), (std::vector<std::string>{"run running"}));

  // Gives the second start a later time than the first, so the two runs have a clear order.
  clock_.advance(1s);
  const rj::JobRun second = jobs_->fire(j, rj::RunTrigger::schedule);
  EXPECT_EQ(second.status, rj::RunStatus::skipped);
  EXPECT_EQ(second.trigger, rj::RunTrigger::schedule);
  // A skipped start is a complete run of zero length.
  EXPECT_EQ(second.finished_at, std::optional<int64_t>(second.started_at));
  EXPECT_EQ(second.error, std::optional<std::string>("the previous run was still in progress"));
  EXPECT_EQ(events(), (std::vector<std::string>{"run skipped", "job skipped"}));
  // The skipped start is now the job's last run, although the first run is still going.
  EXPECT_EQ(store_.job(j.id)->last_run, std::optional<rj::JobRun>(second));

  // The first cancel takes the signal; a second one while the run winds
  // down finds none.
  jobs_->cancel(first.id);
  EXPECT_EQ(error_of([&] { jobs_->cancel(first.id); }), "run is not active");
  EXPECT_EQ(error_of([&] { jobs_->cancel("no-such-run"); }), "run is not active");
  EXPECT_EQ(jobs_->fire(j, rj::RunTrigger::manual).status, rj::RunStatus::skipped) << "still winding down";
  // Drops the events of the third start, so the next check sees only the ending of the cancelled
  // run.
  events();
  settle();
  // The job event carries the status of the last run. That is a skipped start, later than the
  // cancelled run, hence "job skipped" after "run canceled".
  EXPECT_EQ(events(), (std::vector<std::string>{"run canceled", "job skipped"}));
  const auto runs = store_.list_runs(j.id, 10);
  // Looked up by id because the job has three runs by now: the cancelled one and two skipped
  // starts.
  const auto it = std::find_if(runs.begin(), runs.end(), [&](const rj::JobRun& r) { return r.id == first.id; });
  ASSERT_NE(it, runs.end());
  EXPECT_EQ(it->status, rj::RunStatus::canceled);
  EXPECT_EQ(it->error, std::optional<std::string>("cancelled"));
  EXPECT_EQ(it->finished_at, std::optional<int64_t>(tw::now_ms()));
  EXPECT_EQ(error_of([&] { jobs_->cancel(first.id); }), "run is not active");

  // The job is free again.
  script([](Script& s) { s.hold = false; });
  // The new run starts a second after the skipped ones, so it becomes the last run and the job
  // event below reports its status.
  clock_.advance(1s);
  EXPECT_EQ(jobs_->fire(j, rj::RunTrigger::manual).status, rj::RunStatus::running);
  settle();
  EXPECT_EQ(events(), (std::vector<std::string>{"run running", "run succeeded", "job succeeded"}));
}

// io_ is not driven while the threads fire, so the one started run cannot end in between and free
// the job. Of 8 x 20 = 160 starts one wins and 159 are skipped, whatever the interleaving.
TEST_F(JobRuns, ManyThreadsFiringOneJobStartOneRun) {
  script([](Script& s) { s.hold = true; });
  const rj::Job j = job();
  std::atomic<int> running{0}, skipped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const rj::JobRun run = jobs_->fire(j, rj::RunTrigger::manual);
        (run.status == rj::RunStatus::running ? running : skipped)++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(running.load(), 1);
  EXPECT_EQ(skipped.load(), 159);
  // The stored rows must agree with the statuses the threads were given.
  EXPECT_EQ(count("status = 'running'"), 1);
  EXPECT_EQ(count("status = 'skipped'"), 159);
  settle();
  // The limit lies well above the 160 stored runs, so the running one is surely in the list.
  const auto live = store_.list_runs(j.id, 1000);
  for (const auto& r : live)
    if (r.status == rj::RunStatus::running) jobs_->cancel(r.id);
  settle();
  EXPECT_EQ(count("status = 'running'"), 0);
}

TEST_F(JobRuns, TheAccessCeilingRefusesShellJobsOnly) {
  struct Case {
    std::optional<AccessMode> ceiling;
    bool shell;
    rj::RunStatus want;
  } cases[] = {
      {std::nullopt, true, rj::RunStatus::running},     {AccessMode::Full, true, rj::RunStatus::running},
      {AccessMode::Auto, true, rj::RunStatus::failed},  {AccessMode::ReadOnly, true, rj::RunStatus::failed},
      {AccessMode::Auto, false, rj::RunStatus::running}, {AccessMode::ReadOnly, false, rj::RunStatus::running},
  };
  for (const auto& c : cases) {
    // The context is shared with jobs_, so the next fire() sees the new ceiling.
    ctx_->config.routine_max_mode = c.ceiling;
    // Cleared per case, or the limits of an earlier run would spoil the "nothing ran" check.
    script([](Script& s) { s.limits.clear(); });
    const rj::Job j = job(c.shell);
    const rj::JobRun run = jobs_->fire(j, rj::RunTrigger::schedule);
    EXPECT_EQ(run.status, c.want) << c.shell << " " << (c.ceiling ? std::string(c.ceiling->name()) : std::string("unset"));
    settle();
    if (c.want == rj::RunStatus::failed) {
      EXPECT_EQ(run.error, std::optional<std::string>("shell routines require full access"));
      // A refused start is returned and stored as a failed run that ends the instant it begins;
      // fire() does not throw here.
      EXPECT_EQ(run.finished_at, std::optional<int64_t>(run.started_at));
      EXPECT_EQ(events(), (std::vector<std::string>{"run failed", "job failed"}));
      EXPECT_TRUE(script_->limits.empty()) << "nothing ran";
    } else {
      EXPECT_EQ(events(), (std::vector<std::string>{"run running", "run succeeded", "job succeeded"}));
      EXPECT_EQ(stored(j.id).output, std::optional<std::string>("done\n"));
    }
  }
}

TEST_F(JobRuns, AnUpdateDrainingWorkRefusesStartsAndStoresNothing) {
  const rj::Job j = job();
  const std::string draining = "update installation is draining work";
  // A writer holding the lock.
  bool holding = false;
  auto [release, released] = tw::sync::oneshot<bool>();
  tw::spawn(io_.get_executor(), writer(ctx_->work_drain, std::move(released), holding), "writer");
  settle();
  ASSERT_TRUE(holding);
  // Unlike an overlap or the ceiling, draining makes fire() throw, and there is no run to return.
  EXPECT_EQ(error_of([&] { jobs_->fire(j, rj::RunTrigger::manual); }), draining);
  release.send(true);
  settle();

  // A writer waiting for a reader to leave.
  auto reader = ctx_->work_drain.try_read();
  ASSERT_TRUE(reader.owns());
  auto [release2, released2] = tw::sync::oneshot<bool>();
  tw::spawn(io_.get_executor(), writer(ctx_->work_drain, std::move(released2), holding), "writer");
  settle();
  // The open reader keeps the writer out, yet the next start is refused too: a queued writer is
  // enough.
  EXPECT_FALSE(holding);
  EXPECT_EQ(error_of([&] { jobs_->fire(j, rj::RunTrigger::manual); }), draining);
  // Neither refusal left a row or an event.
  EXPECT_EQ(count("1"), 0);
  EXPECT_TRUE(events().empty());
  reader.unlock();
  settle();
  EXPECT_TRUE(holding);
  release2.send(true);
  settle();
  // A run in progress keeps no hold: the writer gets in while it runs.
  script([](Script& s) { s.hold = true; });
  const rj::JobRun run = jobs_->fire(j, rj::RunTrigger::manual);
  EXPECT_EQ(run.status, rj::RunStatus::running);
  auto [release3, released3] = tw::sync::oneshot<bool>();
  tw::spawn(io_.get_executor(), writer(ctx_->work_drain, std::move(released3), holding), "writer");
  settle();
  // Had the run kept a read hold, the writer would still be queued here.
  EXPECT_TRUE(holding);
  release3.send(true);
  jobs_->cancel(run.id);
  // writer() refers to the local `holding`, so both it and the cancelled run must finish before
  // the test returns.
  settle();
}

TEST_F(JobRuns, AFailedFirstWriteLeavesTheJobFree) {
  const rj::Job j = job();
  // With the table renamed, the run's first insert fails inside the store while Jobs itself is
  // untouched.
  store_.with([](tarnwell::store::sql::Connection& c) { c.exec("ALTER TABLE job_runs RENAME TO job_runs_away"); });
  const std::string first = error_of([&] { jobs_->fire(j, rj::RunTrigger::manual); });
  // error_of() gives "no error" when nothing is thrown.
  EXPECT_NE(first, "no error");
  // Not "skipped": the failed start left no entry behind.
  EXPECT_EQ(error_of([&] { jobs_->fire(j, rj::RunTrigger::manual); }), first);
  settle();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(script_->limits.empty()) << "no task started";
  store_.with([](tarnwell::store::sql::Connection& c) { c.exec("ALTER TABLE job_runs_away RENAME TO job_runs"); });
  // The same job starts normally once the table is back.
  EXPECT_EQ(jobs_->fire(j, rj::RunTrigger::manual).status, rj::RunStatus::running);
  settle();
  EXPECT_EQ(stored(j.id).status, rj::RunStatus::succeeded);
}

TEST_F(JobRuns, EndingsAreStoredWithTheirLimitsAndCuts) {
  // Longer than the 65,536 bytes a stored output may have.
  const std::string long_output(70'000, 'a');
  struct Case {
    std::optional<uint64_t> timeout;
    bool throws;
    // What the body returns; `limit` is what it must be given, and the fields after that are what
    // must be stored. When the body throws, the outcome is unused and the run is stored as failed
    // with the exception's text. In the long case 65,520 bytes are kept and the mark adds 1 + 3 +
    // 12 = 16, since the ellipsis takes three bytes in UTF-8: 65,536 in all.
    RunOutcome outcome;
    std::chrono::nanoseconds limit;
    std::optional<std::string> output, error;
    std::optional<int32_t> exit_code;
    rj::RunStatus status;
  } cases[] = {
      {std::nullopt, false, {rj::RunStatus::succeeded, 0, std::string("ok\n"), std::nullopt}, 21'600s,
       std::string("ok\n"), std::nullopt, 0, rj::RunStatus::succeeded},
      {5, false, {rj::RunStatus::failed, 3, long_output, std::string("exited with code 3")}, 5s,
       std::string(65'520, 'a') + "\n\u2026 [truncated]", std::string("exited with code 3"), 3, rj::RunStatus::failed},
      {1, false, {rj::RunStatus::failed, std::nullopt, std::nullopt, std::string("timed out after 1s")}, 1s,
       std::nullopt, std::string("timed out after 1s"), std::nullopt, rj::RunStatus::failed},
      {60, true, {}, 60s, std::nullopt, std::string("body broke"), std::nullopt, rj::RunStatus::failed},
  };
  for (const auto& c : cases) {
    script([&](Script& s) {
      s.limits.clear();
      s.throws = c.throws;
      s.outcome = c.outcome;
    });
    const rj::Job j = job(true, c.timeout);
    jobs_->fire(j, rj::RunTrigger::manual);
    // The body has not run yet, so the run ends two seconds after its start. That shows
    // finished_at is taken at the ending and not copied from started_at.
    clock_.advance(2s);
    settle();
    // Exactly one entry: the body ran once, with the expected limit.
    ASSERT_EQ(script_->limits, (std::vector<std::chrono::nanoseconds>{c.limit}));
    const rj::JobRun run = stored(j.id);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.finished_at, std::optional<int64_t>(tw::now_ms()));
    if (run.output) {
      EXPECT_LE(run.output->size(), 65'536u);
    }
  }
}

TEST_F(JobRuns, PruningKeepsTheNewest200AndEveryRunningRun) {
  const rj::Job j = job();
  // The oldest run is still marked running; 200 finished ones follow.
  for (int i = 0; i <= 200; ++i) {
    rj::JobRun r;
    r.id = "old-" + std::to_string(i);
    r.job_id = j.id;
    // Rising start times make old-0 the oldest run and old-1 the oldest finished one.
    r.started_at = 1000 + i;
    r.status = i == 0 ? rj::RunStatus::running : rj::RunStatus::succeeded;
    if (i != 0) r.finished_at = r.started_at;
    store_.upsert_run(r);
  }
  // Starts refused at once prune nothing.
  script([](Script& s) { s.hold = true; });
  // Shell jobs are refused under this ceiling, so the next fire() adds a failed row: 201 + 1 =
  // 202, with nothing pruned.
  ctx_->config.routine_max_mode = AccessMode::Auto;
  jobs_->fire(j, rj::RunTrigger::manual);
  EXPECT_EQ(count("job_id = '" + j.id + "'"), 202);
  ctx_->config.routine_max_mode.reset();
  script([](Script& s) { s.hold = false; });
  // Takes the refused run out again, so exactly 200 finished runs are left before the real one.
  store_.with([&](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM job_runs WHERE status = 'failed'"); });
  // The 201st finished run.
  jobs_->fire(j, rj::RunTrigger::manual);
  settle();
  EXPECT_EQ(count("job_id = '" + j.id + "' AND status != 'running'"), 200);
  EXPECT_EQ(count("id = 'old-0'"), 1) << "a running run is never pruned";
  EXPECT_EQ(count("id = 'old-1'"), 0) << "the oldest finished run goes";
  // Only one run had to go: 200 old and one new finished run make 201, one above the limit.
  EXPECT_EQ(count("id = 'old-2'"), 1);
}

}  // namespace TW_UNIT_ID
