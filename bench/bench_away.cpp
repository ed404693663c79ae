// Away mode's per-request and per-notification decisions. `classify` of an
// edit inside a real project against the raw realpath(3) of its folder and
// path; `delivery` and `controls` for 10 phones against plain comparisons of
// the kind; and `runner_files_changed` over a 20,000-entry project against a
// plain opendir/readdir/lstat walk of the same tree.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include "bench/ratio.hpp"
#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/away/safe.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace tl = tw_protocol::timeline;
using tw_protocol::away::AwayMode;

void BM_Classify(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-away"};
  fs::create_directories(dir / "src");
  tw::write_file_atomic(dir / "src" / "a.py", "x", 0644);
  const std::string root = dir.path().string();
  tl::PermissionItem p;
  p.request_id = "r1";
  p.tool_name = "Edit";
  p.input = nlohmann::json{{"file_path", root + "/src/a.py"}, {"old_string", "a"}, {"new_string", "ab"}};
  p.detail = tl::ToolDetail{tl::ToolDetail::Edit{root + "/src/a.py", "@@ -1 +1 @@\n-a\n+ab\n"}};
  const std::string path = root + "/src/a.py";
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tarnwell::away::safe::classify(p, root)); },
      [&] {
        char a[PATH_MAX], b[PATH_MAX];
        const bool in = ::realpath(root.c_str(), a) && ::realpath(path.c_str(), b) &&
                        std::strncmp(a, b, std::strlen(a)) == 0;
        benchmark::DoNotOptimize(in);
      });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Classify);

void BM_DeliveryTenPhones(benchmark::State& state) {
  const std::array<std::optional<AwayMode>, 10> phones{std::nullopt,        AwayMode::ShortBreak, AwayMode::Meeting,
                                                       AwayMode::Sleep,     std::nullopt,         AwayMode::Meeting,
                                                       AwayMode::ShortBreak, AwayMode::Sleep,      std::nullopt,
                                                       AwayMode::Meeting};
  const std::array<std::string_view, 4> kinds{"permission", "turn_done", "job_failed", "something_new"};
  std::size_t n = 0;
  tw_bench::against_raw(
      state,
      [&] {
        const std::string_view kind = kinds[n++ & 3];
        int kept = 0;
        for (const auto& m : phones) {
          const bool exempt = tarnwell::away::policy::controls(kind);
          kept += exempt + tarnwell::away::policy::keeps(tarnwell::away::policy::delivery(m, kind), "task:1");
        }
        benchmark::DoNotOptimize(kept);
      },
      [&] {
        const std::string_view kind = kinds[n++ & 3];
        int kept = 0;
        for (const auto& m : phones) kept += (kind == "permission") + (m.has_value() && kind == "turn_done");
        benchmark::DoNotOptimize(kept);
      });
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_DeliveryTenPhones);

// The plain walk: every entry's own status, folders queued.
std::size_t raw_walk(const std::string& root) {
  std::size_t seen = 0;
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string d = std::move(queue.front());
    queue.pop_front();
    DIR* dir = ::opendir(d.c_str());
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string p = d + "/" + e->d_name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      ++seen;
      if (S_ISDIR(st.st_mode)) queue.push_back(p);
    }
    ::closedir(dir);
  }
  return seen;
}

void BM_RunnerFilesChanged(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-runner"};
  const fs::path proj = dir / "proj";
  for (int f = 0; f < 20; ++f) {
    const fs::path folder = proj / ("d" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 999; ++i) {
      const std::string p = (folder / ("f" + std::to_string(i) + ".py")).string();
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string root = proj.string();
  const int64_t since = INT64_MAX / 2;  // nothing counts as changed: the whole tree is walked
  if (tarnwell::away::safe::runner_files_changed(root, since)) state.SkipWithError("the walk did not finish");
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tarnwell::away::safe::runner_files_changed(root, since)); },
      [&] { benchmark::DoNotOptimize(raw_walk(root)); });
  state.counters["entries"] = static_cast<double>(raw_walk(root));
}
BENCHMARK(BM_RunnerFilesChanged)->Unit(benchmark::kMillisecond);

}  // namespace
