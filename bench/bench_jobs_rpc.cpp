// The job list through the session dispatcher: `jobs.list` of 1,000 stored
// jobs, each with its newest run (the store reads one run per job), decoded,
// filtered for the client and written as JSON with sorted keys.
//
// Baseline: raw sqlite3 reading the same job rows and each job's newest run,
// nlohmann parsing each stored spec and dumping the whole list.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace {

namespace rj = tw_protocol::rpc::jobs;

// Seeds the database once, then gives the same rows to two readers: the dispatcher through the
// app's store, and plain sqlite3 through a second, read-only connection to the same file.
void BM_JobsList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  tw::TempDir dir("bench-jobs-rpc");
  const std::string path = (dir / "tarnwell.db").string();
  auto app = std::make_shared<tarnwell::App>();
  app->store = tarnwell::store::Store::open(path);
  const tarnwell::store::Store& store = *app->store;
  store.with([&](tarnwell::store::sql::Connection& c) {
    // One transaction holds all the inserts, 4,000 rows for 1,000 jobs; without it each insert
    // would commit on its own. The raw connection opened later sees only what has been committed.
    c.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      rj::JobSpec spec;
      spec.name = "job " + std::to_string(i);
      spec.schedule = rj::ScheduleCron{"0 9 * * 1-5", "Europe/Istanbul"};
      spec.action = rj::ActionShell{"make test", std::string("/tmp")};
      const std::string id = "job-" + std::to_string(i);
      // ?3 is bound once and fills both created_at and updated_at. next_run_at stays NULL, which
      // is why the baseline can write a plain null for it.
      c.prepare("INSERT INTO jobs(id, spec_json, created_at, updated_at, next_run_at) VALUES (?1, ?2, ?3, ?3, NULL)")
          .bind_all(id, rj::to_json_text(spec), int64_t{i})
          .run();
      // Three runs per job make both sides pick the newest one. Job 7 has runs started at 70, 71
      // and 72, so its newest is "job-7-run-2".
      for (int r = 0; r < 3; ++r)
        c.prepare("INSERT INTO job_runs (id, job_id, trigger, status, started_at, finished_at, exit_code, output) "
                  "VALUES (?1, ?2, 'schedule', 'succeeded', ?3, ?3, 0, 'done')")
            .bind_all(id + "-run-" + std::to_string(r), id, int64_t{i * 10 + r})
            .run();
    }
    c.exec("COMMIT");
  });
  // Nothing in this function runs this context; it only supplies the executor that the jobs'
  // context asks for.
  boost::asio::io_context io;
  auto ctx = std::make_shared<tarnwell::agents::Ctx>(store, app->hub, tarnwell::config::Config{}, nullptr,
                                                     io.get_executor());
  app->jobs = tarnwell::jobs::Jobs::create(ctx);
  auto subs = std::make_shared<tarnwell::session::Subscriptions>();
  auto peer = std::make_shared<const tarnwell::session::Peer>(tarnwell::session::Peer::local());
  auto caps = std::make_shared<tarnwell::session::Caps>(true);

  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* jobs_st = nullptr;
  sqlite3_stmt* run_st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT id, spec_json, created_at, updated_at, next_run_at FROM jobs ORDER BY created_at",
                     -1, &jobs_st, nullptr);
  // Both statements are prepared once and reset after use, so the baseline doesn't pay for
  // compiling SQL in each round.
  sqlite3_prepare_v2(raw,
                     "SELECT id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, output, error "
                     "FROM job_runs WHERE job_id = ?1 ORDER BY started_at DESC LIMIT 1",
                     -1, &run_st, nullptr);
  // The frame is moved into the dispatcher, so each call builds a new one, while the
  // subscriptions, peer and caps are shared by all calls.
  auto list_once = [&] {
    tw_protocol::rpc::RequestFrame f;
    f.id = 1;
    f.method = "jobs.list";
    f.params.text = "{}";
    return tarnwell::testing::run_task(tarnwell::session::dispatch(app, subs, peer, caps, std::move(f)));
  };
  // One call before the timing shows whether the method answers at all, since the timed calls
  // don't look at the error, and gives the size of the answer.
  const auto first = list_once();
  if (first.error) state.SkipWithError(first.error->message.c_str());
  state.counters["answer_bytes"] = static_cast<double>(first.result.size());
  tw_bench::against_raw(
      state,
      [&] {
        const auto out = list_once();
        benchmark::DoNotOptimize(out.result.data());
      },
      [&] {
        nlohmann::json list = nlohmann::json::array();
        while (sqlite3_step(jobs_st) == SQLITE_ROW) {
          nlohmann::json job;
          // SQLite owns this text, and it stays valid until jobs_st is stepped or reset. The inner
          // query uses its own statement, so the pointer still holds when it is bound below.
          const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(jobs_st, 0));
          job["id"] = id;
          job["spec"] = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(jobs_st, 1)));
          job["created_at"] = sqlite3_column_int64(jobs_st, 2);
          job["updated_at"] = sqlite3_column_int64(jobs_st, 3);
          job["next_run_at"] = nullptr;
          sqlite3_bind_text(run_st, 1, id, -1, SQLITE_TRANSIENT);
          if (sqlite3_step(run_st) == SQLITE_ROW) {
            nlohmann::json run;
            run["id"] = reinterpret_cast<const char*>(sqlite3_column_text(run_st, 0));
            run["job_id"] = reinterpret_cast<const char*>(sqlite3_column_text(run_st, 1));
            run["trigger"] = reinterpret_cast<const char*>(sqlite3_column_text(run_st, 2));
            run["status"] = reinterpret_cast<const char*>(sqlite3_column_text(run_st, 3));
            run["started_at"] = sqlite3_column_int64(run_st, 4);
            run["finished_at"] = sqlite3_column_int64(run_st, 5);
            // The seeded runs leave agent_id and error unset, so null is written without reading
            // the columns.
            run["agent_id"] = nullptr;
            run["exit_code"] = sqlite3_column_int(run_st, 7);
            run["output"] = reinterpret_cast<const char*>(sqlite3_column_text(run_st, 8));
            run["error"] = nullptr;
            job["last_run"] = std::move(run);
          } else {
            job["last_run"] = nullptr;
          }
          // A statement that has returned a row must be reset before it can be bound again;
          // otherwise the next job's bind would fail with SQLITE_MISUSE.
          sqlite3_reset(run_st);
          list.push_back(std::move(job));
        }
        sqlite3_reset(jobs_st);
        // nlohmann's default object keeps its keys sorted, so the dump has the same key order as
        // the dispatcher's answer.
        benchmark::DoNotOptimize(list.dump().size());
      });
  // Statements go before their connection: sqlite3_close refuses to close while any of them is
  // still open.
  sqlite3_finalize(run_st);
  sqlite3_finalize(jobs_st);
  sqlite3_close(raw);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_JobsList)->Arg(1000)->ArgName("jobs")->Unit(benchmark::kMillisecond);

}  // namespace
