// Scheduled jobs: `next_fire` per call (the expression parsed and the zone
// looked up every time), for a frequent expression in UTC, a weekday
// morning in Europe/Istanbul and 30 February, which searches to the year
// 5000 and fails; and one scheduler pass over 1,000 stored jobs, none due.
//
// Baselines: for `next_fire`, the same work written plainly with date/tz
// (the five fields read into bit sets on every call, the zone looked up,
// the next matching local minute found and turned back into an instant),
// the C library's local time of the instant kept as `floor_ns`; for the
// pass, raw sqlite3 reading the same job rows and nlohmann parsing each
// stored spec.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <date/tz.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>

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

// One field of a plain five-field expression ("*", "*/n", "n", "a-b",
// lists of them) as bits.
std::uint64_t plain_field(std::string_view f, int lo, int hi) {
  std::uint64_t bits = 0;
  while (!f.empty()) {
    const std::size_t comma = f.find(',');
    std::string_view e = f.substr(0, comma);
    f = comma == std::string_view::npos ? std::string_view() : f.substr(comma + 1);
    int step = 1, from = lo, to = hi;
    if (const std::size_t slash = e.find('/'); slash != std::string_view::npos) {
      step = std::atoi(std::string(e.substr(slash + 1)).c_str());
      e = e.substr(0, slash);
    }
    if (e != "*") {
      const std::size_t dash = e.find('-');
      from = std::atoi(std::string(e.substr(0, dash)).c_str());
      to = dash == std::string_view::npos ? from : std::atoi(std::string(e.substr(dash + 1)).c_str());
    }
    for (int v = from; v <= to; v += std::max(step, 1)) bits |= std::uint64_t{1} << (v == 7 && hi == 7 ? 0 : v);
  }
  return bits;
}

// The next fire time after `after` (ms), written plainly with date/tz.
std::int64_t plain_next(const rj::ScheduleCron& cron, std::int64_t after) {
  std::string_view fields[5];
  std::string_view rest = cron.expr;
  for (auto& field : fields) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const std::uint64_t minute_bits = plain_field(fields[0], 0, 59), hour_bits = plain_field(fields[1], 0, 23),
                      day_bits = plain_field(fields[2], 1, 31), month_bits = plain_field(fields[3], 1, 12),
                      weekday_bits = plain_field(fields[4], 0, 7);
  const bool any_day = fields[2] == "*", any_weekday = fields[4] == "*";
  const date::time_zone* zone = date::locate_zone(cron.timezone);
  using namespace std::chrono;
  const auto local = zone->to_local(date::sys_time<milliseconds>{milliseconds{after}});
  auto t = date::floor<minutes>(local) + minutes{1};
  for (;;) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    const unsigned wd = date::weekday{day}.c_encoding();
    const bool dom = (day_bits >> static_cast<unsigned>(ymd.day())) & 1, dow = (weekday_bits >> wd) & 1;
    const bool day_ok = any_day && any_weekday ? true : any_day ? dow : any_weekday ? dom : (dom || dow);
    if (!((month_bits >> static_cast<unsigned>(ymd.month())) & 1) || !day_ok) {
      t = day + date::days{1};
      continue;
    }
    const auto in_day = t - day;
    const auto h = duration_cast<hours>(in_day).count();
    const auto m = duration_cast<minutes>(in_day).count() % 60;
    const std::uint64_t later_hours = hour_bits >> h;
    if (later_hours == 0) {
      t = day + date::days{1};
      continue;
    }
    const int hh = static_cast<int>(h) + std::countr_zero(later_hours);
    const std::uint64_t later_minutes = hh == h ? minute_bits >> m : minute_bits;
    if (later_minutes == 0) {
      t = day + hours{h + 1};
      continue;
    }
    const int mm = (hh == h ? static_cast<int>(m) : 0) + std::countr_zero(later_minutes);
    const date::local_seconds found{duration_cast<seconds>((day + hours{hh} + minutes{mm}).time_since_epoch())};
    const date::local_info info = zone->get_info(found);
    return (found.time_since_epoch().count() - info.first.offset.count()) * 1000;
  }
}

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
        benchmark::DoNotOptimize(plain_next(cron, after));
        after = kFriday + (after - kFriday + 61'000) % 86'400'000;
      });
  if (plain_next(cron, kFriday) != tarnwell::jobs::next_fire(schedule, kFriday))
    state.SkipWithError("the plain search found another time");
  const auto n = static_cast<std::int64_t>(state.iterations());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::time_t t = static_cast<std::time_t>(after / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    benchmark::DoNotOptimize(tm);
    after = kFriday + (after - kFriday + 61'000) % 86'400'000;
  }
  state.counters["floor_ns"] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                               static_cast<double>(std::max<std::int64_t>(n, 1));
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
