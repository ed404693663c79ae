// The daemon's bounds in one table: what one request frame costs in memory,
// the memory of a job run's output tail, the lines of a child's output
// (none lost), and turn change tracking at 10,000 and 50,000 files (the right
// changes while time stands still, and the 3 s budget of a step on the real
// clock). Memory is counted, never timed: this program's operator new keeps
// the bytes held by the heap and their high-water mark.
//
// Under AddressSanitizer or ThreadSanitizer the sanitizer owns operator new,
// so the counter is not built and the memory rows skip.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "tw-agent/src/process.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/agents/changes.hpp"
#include "tw-daemon/src/jobs/shell.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/rpc/records.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_HEAP_COUNTED 0
#else
#define TW_HEAP_COUNTED 1
#endif

namespace {

// Heap bytes held by the whole program (as the allocator rounds them) and
// the high-water mark since the last `HeapPeak`.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

[[maybe_unused]] void note_alloc(void* p) {
  if (!p) return;
  const std::size_t n = malloc_usable_size(p);
  const std::size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

[[maybe_unused]] void note_free(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

// Counts from its creation: how far the heap grew above where it stood.
class HeapPeak {
 public:
  HeapPeak() : base_(g_live.load()) { g_peak.store(base_); }
  std::size_t growth() const { return g_peak.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace

#if TW_HEAP_COUNTED
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ch = tarnwell::agents::changes;
namespace rpc = tw_protocol::rpc;
namespace shell = tarnwell::jobs::shell;
using tarnwell::testing::ScopedEnv;

// What one row measured, against its bound; `note` says what else was seen
// (timings are noted, never checked).
struct Measured {
  double value = 0;
  double bound = 0;
  std::string note;
};

struct Bound {
  const char* name;
  const char* what;    // the promise, as the failure message says it
  bool counts_heap;    // needs the heap counter
  std::function<Measured()> measure;
};

// Runs `task` on a runtime of its own and returns its result.
template <class T>
T on_runtime(std::function<tw::Task<T>()> task, unsigned threads = 1) {
  tw::Runtime rt(threads, 2);
  auto fut = boost::asio::co_spawn(rt.io(), task(), boost::asio::use_future);
  rt.run();
  return fut.get();
}

// ---- one request frame ----

// {"id":1,"method":"agents.send","params":{"junk":[0,0,...]}} of about
// 32 MiB (the largest message the panel's transport takes): millions of
// tiny values, the worst case for a parser that builds a tree.
Measured request_frame() {
  const std::string head = R"({"id":1,"method":"agents.send","params":{"junk":[)";
  const std::size_t values = 16u << 20;
  std::string text = head + std::string(values * 2 - 1, ',') + "]}}";
  for (std::size_t i = 0; i < values; ++i) text[head.size() + 2 * i] = '0';
  // Read as the daemon reads it: the frame, then the params straight from
  // their text into the method's record, which refuses them.
  HeapPeak peak;
  std::optional<rpc::RpcError> err;
  {
    auto in = rpc::read_incoming(text);
    if (in.frame) err = rpc::check_params(*rpc::find_method(in.frame->method), in.frame->params);
  }
  EXPECT_TRUE(err.has_value()) << "the junk params were accepted";
  return {static_cast<double>(peak.growth()) / static_cast<double>(text.size()), 1.5,
          "peak heap bytes per frame byte"};
}

// ---- a job run's output tail ----

// 24 MB of output through one stream's tail: the heap grows by the tail's
// buffer and one read area, not by the output.
Measured job_tail() {
  constexpr std::size_t kBytes = 24'000'000;
  shell::TailStats stats;
  std::size_t growth = 0;
  std::string tail;
  on_runtime<int>([&]() -> tw::Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Digits 0-9 repeated, so the tail's alignment shows.
    tw_agent::PipedChild child(ex, "/bin/sh", {"-c", "yes 0123456789 | tr -d '\\n' | head -c " + std::to_string(kBytes)},
                               "/", {{"PATH", "/usr/bin:/bin"}});
    HeapPeak peak;
    auto op = shell::read_tail(child.out(), shell::kStreamKept, &stats);
    tail = co_await std::move(op);
    growth = peak.growth();
    auto exit = child.wait();
    co_await std::move(exit);
    co_return 0;
  });
  EXPECT_EQ(stats.total, kBytes) << "output was lost";
  EXPECT_EQ(tail.size(), shell::kStreamKept);
  // The last byte of the output is the digit at kBytes - 1.
  EXPECT_EQ(tail.back(), static_cast<char>('0' + (kBytes - 1) % 10));
  const std::size_t buffer_bound = 2 * shell::kStreamKept + shell::kReadSize;
  EXPECT_LE(stats.peak_capacity, buffer_bound) << "the tail's buffer outgrew its bound";
  // The buffer at its largest while it grows (the old and the new one at
  // once), the read area, and the coroutine frames: nothing that grows
  // with the output.
  const std::size_t bound = 2 * buffer_bound + shell::kReadSize + 64 * 1024;
  return {static_cast<double>(growth), static_cast<double>(bound), "peak heap growth in bytes while reading"};
}

// ---- a child's output lines ----

// 100,000 lines of agent output through the line reader: every one arrives.
Measured child_lines() {
  constexpr int kLines = 100'000;
  const std::string line = R"({"type":"stream_event","event":{"delta":{"text":"hello world"}}})";
  const std::string script = "yes '" + line + "' | head -n " + std::to_string(kLines);
  const std::size_t got = on_runtime<std::size_t>([&]() -> tw::Task<std::size_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sp = tw_agent::ChildProc::spawn(ex, "/bin/sh", {"-c", script}, "/", {{"PATH", "/usr/bin:/bin"}});
    std::size_t n = 0;
    while (auto got = co_await sp.out.next()) n += *got == line;
    co_await sp.proc->wait_exit();
    co_return n;
  }, 2);
  // Lines lost (or changed) count against the bound of none.
  return {static_cast<double>(kLines - static_cast<int>(got)), 0, "lines lost or changed of 100,000"};
}

// ---- turn change tracking ----

void sh(const fs::path& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir.string() + "' && (" + cmd + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

fs::path file_of(const fs::path& root, int i) {
  return root / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Commits `tracked` files (folders of 500, the same small text) in one
// pack through git fast-import, with an index whose entries are all clean:
// the files are dated an hour back, so no entry is "racily clean" and git
// never re-reads the whole tree. Much cheaper than "git add" of as many
// loose objects; the tree git sees is the same.
void make_repository(const fs::path& root, int tracked) {
  const std::string text = "line one\nline two\n";
  const auto past = fs::file_time_type::clock::now() - 1h;
  std::string stream = "blob\nmark :1\ndata " + std::to_string(text.size()) + "\n" + text +
                       "commit refs/heads/main\ncommitter t <t@t> 0 +0000\ndata 4\nbase\n";
  for (int i = 0; i < tracked; ++i) {
    const fs::path f = file_of(root, i);
    if (i % 500 == 0) fs::create_directories(f.parent_path());
    std::ofstream(f) << text;
    fs::last_write_time(f, past);
    stream += "M 100644 :1 " + fs::relative(f, root).string() + "\n";
  }
  stream += "\n";
  std::ofstream(root.parent_path() / "import") << stream;
  sh(root, "git init -q -b main . && git fast-import --quiet < ../import && git read-tree HEAD && "
           "git update-index -q --refresh");
}

// A repository of `tracked` files. An agent's turn edits 10 of them, adds
// 2 and deletes 1: while time stands still the observation lists exactly
// those 13, complete. On the real clock each step (the baseline, the
// observation) ends within its 3 s budget, since the product stops its git
// there: complete with the right files, or marked incomplete.
Measured changes(int tracked) {
  tw::TempDir dir("tw-bounds-changes");
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const fs::path root = dir / "repo";
  const auto made = std::chrono::steady_clock::now();
  make_repository(root, tracked);
  const double make_s = seconds_since(made);

  // `round` 0 and 1 touch different files.
  auto edit = [&](int round) {
    for (int i = 0; i < 10; ++i) std::ofstream(file_of(root, round + i * 97)) << "line one\nchanged\n";
    std::ofstream(root / ("new-a" + std::to_string(round))) << "a\n";
    std::ofstream(root / "d0" / ("new-b" + std::to_string(round))) << "b\n";
    fs::remove(file_of(root, tracked - 1 - round));
  };

  // Time stands still: only the work's own result counts.
  const auto still = std::chrono::steady_clock::now();
  {
    tw_agent_test::Harness h;
    std::function<tw::Task<ch::TurnChanges>()> begin = [&] { return ch::TurnChanges::begin(root.string()); };
    auto state = h.run(begin, 0ns);
    EXPECT_FALSE(state.incomplete);
    EXPECT_EQ(state.roots.size(), 1u);
    edit(0);
    std::function<tw::Task<ch::Observation>()> observe = [&] { return state.observe(); };
    const auto seen = h.run(observe, 0ns);
    EXPECT_TRUE(seen.complete);
    EXPECT_EQ(seen.skipped, 0u);
    EXPECT_EQ(seen.files.size(), 13u);
  }
  const double still_s = seconds_since(still);

  // The real clock: each step ends within its budget, however large the tree.
  tw::Runtime rt(1, 2);
  double worst_s = 0;
  auto step = [&]<class T>(std::function<tw::Task<T>()> f) {
    const auto t0 = std::chrono::steady_clock::now();
    auto fut = boost::asio::co_spawn(rt.io(), f(), boost::asio::use_future);
    rt.io().restart();
    rt.io().run();
    worst_s = std::max(worst_s, seconds_since(t0));
    return fut.get();
  };
  auto state = step(std::function<tw::Task<ch::TurnChanges>()>([&] { return ch::TurnChanges::begin(root.string()); }));
  edit(1);
  const auto seen = step(std::function<tw::Task<ch::Observation>()>([&] { return state.observe(); }));
  // Past the budget: a baseline that was not made leaves no root to
  // observe; an observation that was not made counts its root as skipped.
  const bool in_budget = !state.incomplete && seen.complete;
  if (in_budget) {
    EXPECT_EQ(seen.files.size(), 13u);
  } else {
    EXPECT_FALSE(seen.complete);
    if (!state.incomplete) {
      EXPECT_GT(seen.skipped, 0u) << "an incomplete observation says what it left out";
    }
  }

  // The step's wait is 3 s; a machine busy elsewhere may hand the waiting
  // task its turn a little late, never a whole git run late.
  const double bound = std::chrono::duration<double>(ch::kStepLimit).count() + 2.0;
  return {worst_s, bound,
          fmt::format("slowest step in seconds on the real clock ({}); repository made in {:.1f} s, "
                      "still-clock steps {:.1f} s",
                      in_budget ? "complete" : "past the budget, incomplete", make_s, still_s)};
}

const Bound kBounds[] = {
    {"RequestFrameCostsAboutItsSize", "one request frame costs about its own size in memory", true, request_frame},
    {"JobRunTailStaysInItsBuffer", "a job run's output tail holds its bound however long the output", true, job_tail},
    {"ChildOutputLosesNoLine", "the line reader delivers every line of a child's output", false, child_lines},
    {"TurnChangesAt10kFiles", "turn change tracking at 10,000 files keeps its 3 s budget", false,
     [] { return changes(10'000); }},
    {"TurnChangesAt50kFiles", "turn change tracking at 50,000 files keeps its 3 s budget", false,
     [] { return changes(50'000); }},
};

class Bounds : public ::testing::TestWithParam<Bound> {};

TEST_P(Bounds, Hold) {
  const Bound& b = GetParam();
  if (b.counts_heap && !TW_HEAP_COUNTED) GTEST_SKIP() << "the sanitizer's allocator replaces the heap counter";
  const Measured m = b.measure();
  RecordProperty("measured", std::to_string(m.value));
  RecordProperty("bound", std::to_string(m.bound));
  std::cout << b.name << ": " << m.value << " (bound " << m.bound << ") " << m.note << "\n";
  EXPECT_LE(m.value, m.bound) << b.what << ": " << m.note;
}

INSTANTIATE_TEST_SUITE_P(Table, Bounds, ::testing::ValuesIn(kBounds),
                         [](const ::testing::TestParamInfo<Bound>& info) { return std::string(info.param.name); });

}  // namespace
