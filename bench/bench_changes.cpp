// Turn change tracking: a snapshot (status, private index, write-tree) and a
// comparison (snapshot plus two diff-trees) by repository size, beside a raw
// `git status` of the same tree (the least any snapshot must do) and the 3 s
// budget of one step. Counters: "raw_status_ms", "ratio_to_raw" and
// "budget_share" (mean time / 3 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/agents/changes.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace ch = tarnwell::agents::changes;
namespace fs = std::filesystem;

namespace {

void sh(const fs::path& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir.string() + "' && (" + cmd + ") >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) std::abort();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

fs::path file_of(const fs::path& root, int64_t i) {
  return root / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
}

// A committed repository of `tracked` small files, then `changed` of them
// edited (new files beyond the tracked ones).
const fs::path& repo(int64_t tracked, int64_t changed) {
  static tw::TempDir dir("bench-changes");
  static std::map<std::pair<int64_t, int64_t>, fs::path> made;
  auto& root = made[{tracked, changed}];
  if (!root.empty()) return root;
  root = dir / ("r" + std::to_string(tracked) + "-" + std::to_string(changed));
  for (int64_t i = 0; i < tracked; ++i) {
    if (i % 500 == 0) fs::create_directories(file_of(root, i).parent_path());
    write(file_of(root, i), "line one\nline two " + std::to_string(i) + "\n");
  }
  sh(root, "git init -q . && git add -A && git -c user.email=b@b -c user.name=b commit -qm base");
  for (int64_t i = 0; i < changed; ++i) {
    fs::create_directories(file_of(root, i).parent_path());
    write(file_of(root, i), "line one\nchanged " + std::to_string(i) + "\nmore\n");
  }
  return root;
}

double raw_status_ms(const fs::path& root) {
  constexpr int kRuns = 3;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i)
    tw::platform::run_tool("git", {"-C", root.string(), "status", "--porcelain=v1", "-z", "--untracked-files=all"});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
}

void report(benchmark::State& state, const fs::path& root, double total_ms) {
  const double mean = total_ms / static_cast<double>(state.iterations());
  const double raw = raw_status_ms(root);
  state.counters["raw_status_ms"] = raw;
  state.counters["ratio_to_raw"] = raw > 0 ? mean / raw : 0;
  state.counters["budget_share"] = mean / 3000.0;
}

void BM_Snapshot(benchmark::State& state) {
  const fs::path& root = repo(state.range(0), state.range(1));
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto b = ch::snapshot(root.string(), tw::SteadyClock::now() + ch::kStepLimit);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!b) state.SkipWithError("snapshot failed (past the 3 s budget?)");
    benchmark::DoNotOptimize(b);
  }
  report(state, root, total_ms);
}

void BM_Compare(benchmark::State& state) {
  const fs::path& root = repo(state.range(0), state.range(1));
  // The baseline is the committed state: every edit shows as a change.
  ch::Baseline base;
  base.tree = std::string(tw::trim_ascii(
      tw::platform::run_tool("git", {"-C", root.string(), "rev-parse", "HEAD^{tree}"}).out));
  base.complete = true;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto o = ch::compare(root.string(), base, tw::SteadyClock::now() + ch::kStepLimit);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!o) state.SkipWithError("compare failed (past the 3 s budget?)");
    benchmark::DoNotOptimize(o);
  }
  report(state, root, total_ms);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t tracked : {1'000, 10'000, 50'000})
    for (int64_t changed : {10, 1'000, 3'000}) b->Args({tracked, changed});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Snapshot)->Apply(sizes);
BENCHMARK(BM_Compare)->Apply(sizes);
