#pragma once
// Runs a hot path and its raw baseline side by side in one benchmark: the
// path over the benchmark's iterations, then the baseline as many times, and
// reports "raw_ns" (the baseline's time per iteration) and "ratio" (the
// path's time over the baseline's; below 1 is faster than the baseline).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace tw_bench {

template <class Ours, class Raw>
void against_raw(benchmark::State& state, Ours&& ours, Raw&& raw) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  for (auto _ : state) ours();
  const auto t1 = clock::now();
  const int64_t n = static_cast<int64_t>(state.iterations());
  const auto t2 = clock::now();
  for (int64_t i = 0; i < n; ++i) raw();
  const auto t3 = clock::now();
  const double ours_ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  const double raw_ns = std::chrono::duration<double, std::nano>(t3 - t2).count();
  state.counters["raw_ns"] = n > 0 ? raw_ns / static_cast<double>(n) : 0;
  state.counters["ratio"] = raw_ns > 0 ? ours_ns / raw_ns : 0;
}

}  // namespace tw_bench
