// Away mode's per-request and per-notification decisions. `classify` of an
// edit inside a real project against the raw realpath(3) of its folder and
// path; `delivery` and `controls` for 10 phones (the kind looked up once, as
// the notifier does) against the same decisions written plainly (the kind's class found once by comparing names, then one
// switch per phone; two bare comparisons per phone stay as `floor_ns`); and `runner_files_changed` over a 20,000-entry project against a
// plain opendir/readdir/lstat walk of the same tree.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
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

// The edited file is written to disk first because realpath fails on a path with a missing
// component, and the raw side would then stop early. The tool input and the parsed detail both
// name that same file under the project root.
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
        // realpath fills a caller's buffer of PATH_MAX bytes and returns null on failure. The &&
        // chain stops there, so strncmp never reads a buffer that was not filled. The comparison
        // covers the length of the resolved root: /tmp/p matches the start of /tmp/p/src/a.py.
        char a[PATH_MAX], b[PATH_MAX];
        const bool in = ::realpath(root.c_str(), a) && ::realpath(path.c_str(), b) &&
                        std::strncmp(a, b, std::strlen(a)) == 0;
        benchmark::DoNotOptimize(in);
      });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Classify);

void BM_DeliveryTenPhones(benchmark::State& state) {
  // Three phones are not away, two are on a short break, three in a meeting and two asleep, so
  // each branch of the per-phone switch below is reached.
  const std::array<std::optional<AwayMode>, 10> phones{std::nullopt,        AwayMode::ShortBreak, AwayMode::Meeting,
                                                       AwayMode::Sleep,     std::nullopt,         AwayMode::Meeting,
                                                       AwayMode::ShortBreak, AwayMode::Sleep,      std::nullopt,
                                                       AwayMode::Meeting};
  // The length must stay a power of two: `n++ & 3` cycles through indexes 0 to 3 without a
  // division. The counter n is shared by both lambdas and the floor loop, so each continues the
  // cycle where the last one left it.
  const std::array<std::string_view, 4> kinds{"permission", "turn_done", "job_failed", "something_new"};
  std::size_t n = 0;
  tw_bench::against_raw(
      state,
      [&] {
        // As the notifier does: the kind looked up once, then decided per phone.
        const tarnwell::away::policy::Kind kind = tarnwell::away::policy::kind_of(kinds[n++ & 3]);
        int kept = 0;
        for (const auto& m : phones) {
          const bool exempt = tarnwell::away::policy::controls(kind);
          // Both answers go into one sum, so neither call can be dropped as unused.
          kept += exempt + tarnwell::away::policy::keeps(tarnwell::away::policy::delivery(m, kind), "task:1");
        }
        benchmark::DoNotOptimize(kept);
      },
      [&] {
        // For "permission" the sum is 18: all 10 phones add `controlled`, and 8 keep it (3 not
        // away, 2 on a break, 3 in a meeting). For "something_new" it is 5: not controlled, kept
        // by the 3 not away and the 2 on a break.
        const std::string_view kind = kinds[n++ & 3];
        auto is = [&](std::initializer_list<std::string_view> names) {
          for (auto name : names)
            if (kind == name) return true;
          return false;
        };
        const bool always = is({"test", "resolved", "away_summary", "device_paired"});
        const bool job = is({"job_output", "job_failed", "job_missed", "job_skipped"});
        const bool request = is({"plan", "question", "permission"});
        const bool controlled = job || request || is({"turn_done", "rate_limit", "agent_error", "host_online",
                                                      "host_offline", "away_summary", "device_paired"});
        const bool held_on_break = kind == "rate_limit" || kind == "digest";
        const bool task_only = kind == "turn_done";
        constexpr bool task_key = true;  // "task:1"
        int kept = 0;
        for (const auto& m : phones) {
          bool keep;
          // The order matters. Kinds that are always kept must win over Sleep, and the empty mode
          // has to be handled before `*m` is read in the later branches.
          if (always) keep = true;
          else if (!m) keep = true;
          else if (*m == AwayMode::Sleep) keep = false;
          else if (*m == AwayMode::Meeting) keep = request || job;
          else keep = job || (!held_on_break && (!task_only || task_key));
          kept += controlled + keep;
        }
        benchmark::DoNotOptimize(kept);
      });
  // Runs after the measured loop, when state.iterations() holds the final count, so the floor
  // repeats as many passes and divides by the same number. The max with 1 avoids a division by
  // zero if no pass ran.
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    const std::string_view kind = kinds[n++ & 3];
    int kept = 0;
    for (const auto& m : phones) kept += (kind == "permission") + (m.has_value() && kind == "turn_done");
    benchmark::DoNotOptimize(kept);
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // One item is one phone's decision, hence ten per pass.
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_DeliveryTenPhones);

// The plain walk: every entry's own status, folders queued.
std::size_t raw_walk(const std::string& root) {
  // Breadth first, with a queue instead of recursion. The root itself is not counted, only what
  // lies below it.
  std::size_t seen = 0;
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string d = std::move(queue.front());
    queue.pop_front();
    DIR* dir = ::opendir(d.c_str());
    // A folder that cannot be opened is passed over, though its parent has already counted it.
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir)) {
      // Following these two names would queue the same folder and its parent again without end.
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string p = d + "/" + e->d_name;
      struct stat st {};
      // lstat reports a symbolic link as the link itself, so S_ISDIR is false for a link to a
      // folder and the walk cannot loop through one. An entry that vanished since readdir is
      // skipped and not counted.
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
  // 20 folders of 999 files each give 19,980 files, and with the folders themselves 20,000
  // entries.
  for (int f = 0; f < 20; ++f) {
    const fs::path folder = proj / ("d" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 999; ++i) {
      const std::string p = (folder / ("f" + std::to_string(i) + ".py")).string();
      // Creates an empty file. Each descriptor is closed at once, since holding thousands open
      // would run into the usual per-process limit.
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string root = proj.string();
  const int64_t since = INT64_MAX / 2;  // nothing counts as changed: the whole tree is walked
  // Checked once before timing: a true answer here means the walk ended some other way than by
  // finding nothing, so its time would not stand for a full walk.
  if (tarnwell::away::safe::runner_files_changed(root, since)) state.SkipWithError("the walk did not finish");
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tarnwell::away::safe::runner_files_changed(root, since)); },
      [&] { benchmark::DoNotOptimize(raw_walk(root)); });
  // Counted from the disk rather than assumed, so it shows less than 20,000 if some files could
  // not be created.
  state.counters["entries"] = static_cast<double>(raw_walk(root));
}
BENCHMARK(BM_RunnerFilesChanged)->Unit(benchmark::kMillisecond);

}  // namespace
