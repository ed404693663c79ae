// The daily digest's per-tick check: `digest_due` over 1,000 phones, each
// with its own IANA zone (a few empty or unknown, which fall back to the
// computer's zone), against a ledger that already holds most of them. The
// raw baseline does per phone what the check must at least do: the C
// library's local time of the instant and one ledger lookup.
#include <benchmark/benchmark.h>

#include <ctime>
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
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tarnwell::notify::digest_due(pairs, now, sent)); },
      [&] {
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
      });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DigestDue)->Arg(1000)->ArgName("phones");

}  // namespace
