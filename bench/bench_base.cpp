/*
 * Times one uuid_v7 or now_ms call per pass; DoNotOptimize keeps the unused results from being
 * dropped.
 */
#include <benchmark/benchmark.h>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/uuid.hpp"

static void BM_UuidV7(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::uuid_v7());
}
BENCHMARK(BM_UuidV7);

static void BM_NowMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::now_ms());
}
BENCHMARK(BM_NowMs);
