// The folder browser and the system snapshot: a search over a generated tree
// of about 40,000 entries, listing a folder of 5,000 sub-folders, and one
// snapshot of this machine. Each runs a raw baseline of the same reads in
// this binary (plain readdir walks, plain reads of /proc) and reports
// `baseline_ratio` = our time / the baseline's time.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/system/folders.hpp"
#include "tw-daemon/src/system/monitor.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Runs `f` n times and returns the mean time of one run in ns.
template <class F>
double mean_ns(F&& f, int64_t n) {
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) f();
  return ns_since(t0) / static_cast<double>(n);
}

void make_file(const fs::path& p) { ::close(::creat(p.c_str(), 0600)); }

// HOME pointed at a temporary folder for the benchmark's life.
struct TempHome {
  tw::TempDir dir{"bench-folders"};
  fs::path home = fs::canonical(dir.path());
  TempHome() { ::setenv("HOME", home.c_str(), 1); ::setenv("TARNWELL_HOME", (home / ".tarnwell").c_str(), 1); }
};

// The plain walk the search makes, without names, ranks or the store.
std::size_t raw_walk(const fs::path& start) {
  std::deque<std::pair<std::string, unsigned>> queue{{start.string(), 0}};
  std::size_t seen = 0;
  while (!queue.empty() && seen < 40'000) {
    auto [dir, depth] = queue.front();
    queue.pop_front();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      if (++seen >= 40'000) break;
      if (e->d_type == DT_DIR && depth < 5) queue.emplace_back(dir + "/" + e->d_name, depth + 1);
    }
    ::closedir(d);
  }
  return seen;
}

void BM_SearchFortyThousandEntries(benchmark::State& state) {
  TempHome t;
  // 40 projects x 20 folders x 49 files = 40,040 entries.
  for (int p = 0; p < 40; ++p) {
    const fs::path proj = t.home / ("proj_" + std::to_string(p));
    for (int s = 0; s < 20; ++s) {
      const fs::path sub = proj / ("Module" + std::to_string(s));
      fs::create_directories(sub);
      for (int f = 0; f < 49; ++f) make_file(sub / ("file" + std::to_string(f) + ".txt"));
    }
  }
  auto store = tarnwell::store::Store::open(":memory:");
  double ours = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = tarnwell::system::search_dirs(store, std::nullopt, "module1", 30);
    ours += ns_since(t0);
    found = r.size();
    benchmark::DoNotOptimize(r);
  }
  const double base = mean_ns([&] { benchmark::DoNotOptimize(raw_walk(t.home)); }, state.iterations());
  state.counters["results"] = static_cast<double>(found);
  state.counters["baseline_ratio"] = ours / static_cast<double>(state.iterations()) / base;
}
BENCHMARK(BM_SearchFortyThousandEntries)->Unit(benchmark::kMillisecond);

void BM_ListFiveThousandFolders(benchmark::State& state) {
  TempHome t;
  const fs::path big = t.home / "big";
  for (int i = 0; i < 5'000; ++i) fs::create_directories(big / ("Folder " + std::to_string(i)));
  auto store = tarnwell::store::Store::open(":memory:");
  const std::optional<std::string> path = big.string();
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto l = tarnwell::system::list_dir(store, path);
    ours += ns_since(t0);
    benchmark::DoNotOptimize(l);
  }
  // Baseline: read the folder and resolve and stat every entry, as the listing must.
  const double base = mean_ns(
      [&] {
        DIR* d = ::opendir(big.c_str());
        std::size_t n = 0;
        while (dirent* e = ::readdir(d)) {
          const std::string p = big.string() + "/" + e->d_name;
          char* real = ::realpath(p.c_str(), nullptr);
          struct stat st;
          n += real && ::stat(real, &st) == 0 && S_ISDIR(st.st_mode);
          std::free(real);
        }
        ::closedir(d);
        benchmark::DoNotOptimize(n);
      },
      state.iterations());
  state.counters["baseline_ratio"] = ours / static_cast<double>(state.iterations()) / base;
}
BENCHMARK(BM_ListFiveThousandFolders)->Unit(benchmark::kMillisecond);

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BM_Snapshot(benchmark::State& state) {
  auto monitor = tarnwell::system::SystemMonitor::create();
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto s = monitor->snapshot();
    ours += ns_since(t0);
    benchmark::DoNotOptimize(s);
  }
  // Baseline: a plain read of the same files, nothing parsed.
  const double base = mean_ns(
      [] {
        std::size_t bytes = slurp("/proc/stat").size() + slurp("/proc/meminfo").size() + slurp("/proc/self/mounts").size();
        DIR* d = ::opendir("/proc");
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          const std::string base_path = std::string("/proc/") + e->d_name;
          bytes += slurp(base_path + "/stat").size() + slurp(base_path + "/statm").size();
        }
        ::closedir(d);
        benchmark::DoNotOptimize(bytes);
      },
      state.iterations());
  state.counters["baseline_ratio"] = ours / static_cast<double>(state.iterations()) / base;
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace
