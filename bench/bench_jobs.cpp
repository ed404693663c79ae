// Scheduled jobs: `next_fire` per call (the expression parsed and the zone
// looked up every time), for a frequent expression in UTC, a weekday
// morning in Europe/Istanbul and 30 February, which searches to the year
// 5000 and fails; and one scheduler pass over 1,000 stored jobs, none due.
//
// Baselines: for `next_fire`, the C library's local time of the instant
// (what any answer must at least work out); for the pass, raw sqlite3
// reading the same job rows and nlohmann parsing each stored spec.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <ctime>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/jobs/schedule.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace rj = tw_protocol::rpc::jobs;

constexpr int64_t kFriday = 1'741'330'800'000;  // 2025-03-07 07:00 UTC, 10:00 in Istanbul

void BM_NextFire(benchmark::State& state, rj::ScheduleCron cron) {
  const rj::Schedule schedule = cron;
  tarnwell::jobs::next_fire(schedule, kFriday);  // the zone table is read once
  int64_t after = kFriday;
  tw_bench::against_raw(
      state,
      [&] {
        const std::optional<int64_t> next = tarnwell::jobs::next_fire(schedule, after);
        benchmark::DoNotOptimize(next);
        after = kFriday + (after - kFriday + 61'000) % 86'400'000;
      },
      [&] {
        const std::time_t t = static_cast<std::time_t>(after / 1000);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        benchmark::DoNotOptimize(tm);
      });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_NextFire, every_quarter_utc, rj::ScheduleCron{"*/15 * * * *", "UTC"});
BENCHMARK_CAPTURE(BM_NextFire, weekday_mornings_istanbul, rj::ScheduleCron{"0 9 * * 1-5", "Europe/Istanbul"});

// An expression that never matches: a search month by month to the year 5000.
void BM_NextFireNever(benchmark::State& state) {
  const rj::Schedule schedule = rj::ScheduleCron{"0 0 30 2 *", "UTC"};
  for (auto _ : state) {
    try {
      tarnwell::jobs::next_fire(schedule, kFriday);
    } catch (const tw::Error& e) {
      benchmark::DoNotOptimize(e.message().size());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextFireNever);

void BM_SchedulerPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  tw::TempDir dir("bench-jobs");
  const std::string path = (dir / "tarnwell.db").string();
  tarnwell::store::Store store = tarnwell::store::Store::open(path);
  for (int i = 0; i < count; ++i) {
    rj::JobSpec spec;
    spec.name = "job " + std::to_string(i);
    spec.schedule = rj::ScheduleCron{"0 9 * * 1-5", "Europe/Istanbul"};
    spec.action = rj::ActionShell{"make test", std::string("/tmp")};
    store.upsert_job("job-" + std::to_string(i), spec, i, int64_t{4'000'000'000'000});  // far ahead
  }
  boost::asio::io_context io;
  auto ctx = std::make_shared<tarnwell::agents::Ctx>(store, tarnwell::Hub(), tarnwell::config::Config{}, nullptr,
                                                     io.get_executor());
  auto jobs = tarnwell::jobs::Jobs::create(ctx);

  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT id, spec_json, created_at, updated_at, next_run_at FROM jobs ORDER BY created_at",
                     -1, &st, nullptr);
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(jobs->pass()); },
      [&] {
        size_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
          nlohmann::json spec = nlohmann::json::parse(text);
          n += spec.size() + static_cast<size_t>(sqlite3_column_int64(st, 4) > 0);
        }
        sqlite3_reset(st);
        benchmark::DoNotOptimize(n);
      });
  sqlite3_finalize(st);
  sqlite3_close(raw);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SchedulerPass)->Arg(1000)->ArgName("jobs")->Unit(benchmark::kMillisecond);

}  // namespace
