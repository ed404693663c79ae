// The daily digest's per-tick check: `digest_due` over 1,000 phones, each
// with its own IANA zone (a few empty or unknown, which fall back to the
// computer's zone), against a ledger that already holds most of them. The
// raw baseline does the same work with the libraries directly: per phone,
// date/tz's zone lookup (an unknown name refused the way the library refuses
// it) and local time, the local date written by fmt, the 18:00 hour checked
// and the ledger looked up. The floor (`floor_ns`) is the C library's local
// time and one ledger lookup per phone.
#include <benchmark/benchmark.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio.hpp"
#include "tw-daemon/src/notify/digest.hpp"

namespace {

using tarnwell::notify::DigestLedger;

constexpr const char* kZones[] = {"Europe/Istanbul", "America/New_York", "Asia/Kolkata", "Pacific/Chatham",
                                  "Australia/Lord_Howe", "Europe/London", "Asia/Tokyo", "America/Sao_Paulo",
                                  "", "Mars/Base"};

void BM_DigestDue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, std::string>> pairs;
  DigestLedger sent;
  for (int i = 0; i < count; ++i) {
    const std::string id = "device-" + std::to_string(i);
    pairs.emplace_back(id, kZones[i % std::size(kZones)]);
    if (i % 4 != 0) sent[id] = "2025-06-15";
  }
  const int64_t now = 1'750'000'000'000;  // 2025-06-15 15:06:40 UTC
  tarnwell::notify::digest_due(pairs, now, sent);  // the zone table is read once
  auto raw = [&] {
    std::vector<std::pair<std::string, std::string>> due;
    const std::int64_t secs = now / 1000;
    for (const auto& [id, zone] : pairs) {
      std::string day;
      int minute = 0;
      const date::time_zone* z = nullptr;
      if (!zone.empty()) {
        try {
          z = date::locate_zone(zone);
        } catch (...) {
        }
      }
      if (z) {
        const auto local = z->to_local(date::sys_seconds{std::chrono::seconds{secs}});
        const auto midnight = date::floor<date::days>(local);
        const date::year_month_day ymd{midnight};
        day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()));
        minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - midnight).count());
      } else {
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        day = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        minute = tm.tm_hour * 60 + tm.tm_min;
      }
      if (minute < 18 * 60 || minute > 18 * 60 + 59) continue;
      if (auto it = sent.find(id); it != sent.end() && it->second == day) continue;
      due.emplace_back(id, std::move(day));
    }
    benchmark::DoNotOptimize(due);
  };
  raw();
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tarnwell::notify::digest_due(pairs, now, sent)); }, raw);
  const auto n = static_cast<std::int64_t>(state.iterations());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t k = 0; k < n; ++k) {
    std::size_t due = 0;
    const std::time_t t = static_cast<std::time_t>(now / 1000);
    for (const auto& [id, zone] : pairs) {
      std::tm tm{};
      ::localtime_r(&t, &tm);
      const int minute = tm.tm_hour * 60 + tm.tm_min;
      if (minute >= 0 && sent.find(id) == sent.end()) ++due;
      benchmark::DoNotOptimize(zone.data());
    }
    benchmark::DoNotOptimize(due);
  }
  state.counters["floor_ns"] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                               static_cast<double>(std::max<std::int64_t>(n, 1));
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DigestDue)->Arg(1000)->ArgName("phones");

}  // namespace
