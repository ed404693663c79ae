// The system monitor over a scripted reader (ordering, cuts, disks, missing
// figures, a failing refresh) and over this machine's reader while three
// busy shell children run; today's usage in a time zone ahead of UTC.
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/src/run_tool.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/system/handlers.hpp"
#include "tw-daemon/src/system/monitor.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

namespace sys = tarnwell::system;
namespace ts = tw_protocol::system;
using tw::platform::DiskSample;
using tw::platform::ProcessSample;
using tw::platform::SystemInfo;

// A reader that answers what the test sets and counts refreshes; it can be
// told to fail its next process refresh.
struct Scripted final : SystemInfo {
  struct State {
    int cpu_refreshes = 0;
    int process_refreshes = 0;
    bool fail_next = false;
    std::vector<ProcessSample> procs;
    std::vector<DiskSample> disks;
    std::string host, os;
  };
  // The monitor takes ownership of the reader, so a test copies this pointer first and goes on
  // changing and reading the state through it.
  std::shared_ptr<State> s = std::make_shared<State>();

  void refresh_cpu() override { ++s->cpu_refreshes; }
  void refresh_memory() override {}
  void refresh_processes() override {
    ++s->process_refreshes;
    // The refresh has already been counted when it fails. The flag is cleared before the throw, so
    // the next refresh works without the test stepping in.
    if (s->fail_next) {
      s->fail_next = false;
      throw std::runtime_error("process table unreadable");
    }
  }
  float global_cpu_usage() const override { return 42.5f; }
  uint64_t cpu_count() const override { return 6; }
  uint64_t used_memory() const override { return 3; }
  uint64_t total_memory() const override { return 8; }
  std::vector<ProcessSample> processes() const override { return s->procs; }
  std::vector<DiskSample> disks() const override { return s->disks; }
  std::array<double, 3> load_average() const override { return {1.5, 0.5, 0.25}; }
  std::string host_name() const override { return s->host; }
  std::string os_version() const override { return s->os; }
  uint64_t uptime_secs() const override { return 77; }
};

TEST(Monitor, ScriptedReaderShapesTheSnapshot) {
  // Supplies the snapshot's taken_at, which is compared exactly below.
  tw::VirtualClock clock(1'234'567);
  auto reader = std::make_unique<Scripted>();
  auto state = reader->s;
  // Pids 0 to 4 share 50 percent and 5 to 14 share 1 percent, so both the order and the cut at 12
  // depend on how ties are handled. The name of pid 3 holds a byte that is not valid UTF-8.
  for (uint32_t i = 0; i < 15; ++i) state->procs.push_back({i, i == 3 ? "bad\xff" : "p", i < 5 ? 50.0f : 1.0f, i});
  // Just "/" and the mounts that begin with "/Volumes/" are expected back, in the reader's order.
  // "/Volumes" without the slash and "/System/Volumes/Data" show that neither a shorter name nor a
  // match in the middle is enough. The two numbers are total and available space.
  state->disks = {{"/", 100, 40},          {"/Volumes/Backup", 10, 20}, {"/System/Volumes/Data", 5, 1},
                  {"/Volumes", 5, 1},      {"/boot", 5, 1},             {"/Volumes/", 7, 7}};
  sys::SystemMonitor monitor(std::move(reader));
  EXPECT_EQ(state->cpu_refreshes, 1) << "one CPU refresh at creation";
  EXPECT_EQ(state->process_refreshes, 0);

  const ts::SystemSnapshot s = monitor.snapshot();
  ASSERT_EQ(s.top_processes.size(), 12u);
  std::vector<uint32_t> pids;
  for (auto& p : s.top_processes) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << "equal use keeps the reader's order";
  // The invalid byte becomes U+FFFD, written here as its three UTF-8 bytes, so the name can be
  // sent as text.
  EXPECT_EQ(s.top_processes[3].name, "bad\xEF\xBF\xBD");
  ASSERT_EQ(s.disks.size(), 3u);
  EXPECT_EQ(s.disks[0].mount, "/");
  // Used space is total less available: 100 - 40. For the next disk 10 - 20 has to stop at 0, as
  // an unsigned subtraction would wrap to a huge number.
  EXPECT_EQ(s.disks[0].used, 60u);
  EXPECT_EQ(s.disks[1].mount, "/Volumes/Backup");
  EXPECT_EQ(s.disks[1].used, 0u) << "available above total";
  EXPECT_EQ(s.disks[2].mount, "/Volumes/");
  EXPECT_EQ(s.hostname, "");
  EXPECT_EQ(s.os_version, "");
  EXPECT_FALSE(s.battery_percent);
  EXPECT_EQ(s.taken_at, 1'234'567);
  EXPECT_EQ(s.load_avg, (std::vector<double>{1.5, 0.5, 0.25}));
  EXPECT_EQ(s.cpu_count, 6u);
  EXPECT_EQ(s.memory_total, 8u);
  EXPECT_EQ(s.uptime_secs, 77u);
  // One refresh at creation and one for the snapshot. CPU use is measured between two readings, so
  // the first snapshot already has an earlier one to compare with.
  EXPECT_EQ(state->cpu_refreshes, 2);
}

TEST(Monitor, FailedSnapshotLeavesTheMonitorUsable) {
  auto reader = std::make_unique<Scripted>();
  auto state = reader->s;
  state->procs = {{1, "init", 0.0f, 1}};
  // Shared, because both requests below are made on the same monitor.
  auto monitor = std::make_shared<sys::SystemMonitor>(std::move(reader));
  tw_agent_test::Harness h;
  state->fail_next = true;
  // The reader's exception reaches the caller with its own type. A lock or a half-done state left
  // behind by it would show in the next request.
  EXPECT_THROW(h.run<ts::SystemSnapshot>([&] { return sys::snapshot_request(monitor); }, {}), std::runtime_error);
  // The next one, on the same monitor and from another thread of the pool, works.
  const auto s = h.run<ts::SystemSnapshot>([&] { return sys::snapshot_request(monitor); }, {});
  EXPECT_EQ(s.top_processes.size(), 1u);
  // One failed refresh and one that worked: the failed request is not retried behind the caller's
  // back.
  EXPECT_EQ(state->process_refreshes, 2);
}

// Returns the word at the given index of the first line that starts with the label. Index 0 is the
// label itself when it is a single word. Without such a line the result is empty, and the
// std::stoull calls below then throw.
std::string first_line_field(const std::string& text, const std::string& label, int index) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream f(line);
    std::string w;
    for (int i = 0; i <= index && (f >> w); ++i) {
    }
    return w;
  }
  return {};
}

// CPU time used so far by one process, in clock ticks, read from procfs. The name and start time
// are parsed along with it and dropped.
uint64_t child_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string name;
  uint64_t ticks = 0, start = 0;
  tw::platform::linux_proc::parse_pid_stat(text, name, ticks, start);
  return ticks;
}

// Three busy children for the duration of one test.
class BusyChildren {
 public:
  BusyChildren() {
    for (auto& pid : pids_) {
      pid = ::fork();
      // The child replaces itself with a shell that loops without end. If exec fails, _exit stops
      // the child at once, so it does not carry on as a second copy of the test program.
      if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        _exit(127);
      }
    }
  }
  ~BusyChildren() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const std::array<pid_t, 3>& pids() const { return pids_; }
  // Waits (bounded) until each child has used `ticks` more CPU ticks.
  bool busy_for(uint64_t ticks) const {
    // Growth is measured from the moment of this call, so time the children used before the first
    // snapshot does not count.
    std::array<uint64_t, 3> base;
    for (std::size_t i = 0; i < 3; ++i) base[i] = child_ticks(pids_[i]);
    // The steady clock is not moved by changes of the wall clock. After 60 seconds the answer is
    // false, so a starved machine fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (std::size_t i = 0; i < 3; ++i) all = all && child_ticks(pids_[i]) >= base[i] + ticks;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::array<pid_t, 3> pids_{};
};

// Keeps the last process list the monitor's reader produced.
struct Recording final : SystemInfo {
  std::unique_ptr<SystemInfo> real = tw::platform::open_system_info();
  // Not owned. The vector must outlive the monitor that holds this reader, which is why the test
  // declares it first.
  std::vector<ProcessSample>* last;
  explicit Recording(std::vector<ProcessSample>* out) : last(out) {}
  void refresh_cpu() override { real->refresh_cpu(); }
  void refresh_memory() override { real->refresh_memory(); }
  void refresh_processes() override { real->refresh_processes(); }
  float global_cpu_usage() const override { return real->global_cpu_usage(); }
  uint64_t cpu_count() const override { return real->cpu_count(); }
  uint64_t used_memory() const override { return real->used_memory(); }
  uint64_t total_memory() const override { return real->total_memory(); }
  // Stores the whole list and returns a copy of it. The snapshot shows 12 processes at most, so
  // this is how the test can look up a child that did not make the list.
  std::vector<ProcessSample> processes() const override { return *last = real->processes(); }
  std::vector<DiskSample> disks() const override { return real->disks(); }
  std::array<double, 3> load_average() const override { return real->load_average(); }
  std::string host_name() const override { return real->host_name(); }
  std::string os_version() const override { return real->os_version(); }
  uint64_t uptime_secs() const override { return real->uptime_secs(); }
};

TEST(Monitor, LiveSnapshotWhileThreeChildrenSpin) {
  BusyChildren children;
  std::vector<ProcessSample> all;
  sys::SystemMonitor monitor(std::make_unique<Recording>(&all));
  monitor.snapshot();  // the first sight of every process
  // At the common rate of 100 ticks per second this is 0.2 seconds of CPU time for each child. It
  // has to lie between the two snapshots, because the second one reports the use since the first.
  ASSERT_TRUE(children.busy_for(20)) << "children never ran";
  const ts::SystemSnapshot s = monitor.snapshot();

  // Processes: exactly 12, busiest first, the children above every process
  // that is not listed; each child measured busy between the two refreshes.
  ASSERT_GT(all.size(), 12u);
  ASSERT_EQ(s.top_processes.size(), 12u);
  for (std::size_t i = 1; i < s.top_processes.size(); ++i)
    EXPECT_GE(s.top_processes[i - 1].cpu_percent, s.top_processes[i].cpu_percent);
  for (pid_t pid : children.pids()) {
    auto it = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.pid == static_cast<uint32_t>(pid); });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->name, "sh");
    EXPECT_GT(it->cpu_percent, 5.0f) << "child " << pid;
    EXPECT_GT(it->memory, 0u);
    const bool listed = std::any_of(s.top_processes.begin(), s.top_processes.end(),
                                    [&](auto& p) { return p.pid == static_cast<uint32_t>(pid); });
    // On a loaded machine other processes may push a child off the list. That is right as long as
    // the last listed process is at least as busy as the child.
    if (!listed) {
      EXPECT_GE(s.top_processes.back().cpu_percent, it->cpu_percent) << "child " << pid << " left out";
    }
  }

  // Disks: "/" with the figures of statvfs, no other mount of this machine.
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_EQ(s.disks[0].mount, "/");
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  // f_blocks is counted in units of f_frsize. The cast comes before the multiplication, so the
  // product is formed in 64 bits.
  EXPECT_EQ(s.disks[0].total, uint64_t(st.f_blocks) * st.f_frsize);

  // Memory, CPUs and load against the system's own tools, within tolerance.
  const auto mem = tw::platform::run_tool("free", {"-b"});
  ASSERT_TRUE(mem.ok());
  // In the "Mem:" line of free, word 1 is the total and word 2 the used memory, in bytes because
  // of -b.
  const uint64_t total = std::stoull(first_line_field(mem.out, "Mem:", 1));
  const uint64_t used = std::stoull(first_line_field(mem.out, "Mem:", 2));
  EXPECT_EQ(s.memory_total, total);
  // Memory in use changes between the two readings, so a tenth of the total is allowed. Both sides
  // are made signed before the subtraction, as an unsigned difference below zero would wrap.
  EXPECT_LT(std::llabs(static_cast<long long>(s.memory_used) - static_cast<long long>(used)),
            static_cast<long long>(total / 10));
  const auto nproc = tw::platform::run_tool("nproc", {"--all"});
  // The tool's output ends in a newline; std::stoull stops at the first character that is not a
  // digit.
  EXPECT_EQ(s.cpu_count, std::stoull(nproc.out));
  std::ifstream loadavg("/proc/loadavg");
  double one = 0;
  loadavg >> one;
  EXPECT_NEAR(s.load_avg[0], one, 2.0);
  EXPECT_GT(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  EXPECT_GT(s.uptime_secs, 0u);
  EXPECT_FALSE(s.os_version.empty());
  EXPECT_FALSE(s.hostname.empty());
  EXPECT_NEAR(static_cast<double>(s.taken_at), static_cast<double>(tw::now_ms()), 60'000.0);
}

TEST(TodayStats, LocalDayAheadOfUtc) {
  // 2026-03-05T21:30Z is already 2026-03-06 three hours east of UTC.
  tw::VirtualClock clock(1'772'746'200'000);
  const char* old = std::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer from getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "XST-3", 1);
  ::tzset();
  auto store = tarnwell::store::Store::open(":memory:");
  store.with([](tarnwell::store::sql::Connection& c) {
    // The row of the UTC date has 9 in each figure, so picking the wrong day shows in all of the
    // checks below.
    c.exec("INSERT INTO usage_daily(day, turns, input_tokens, output_tokens, cost_usd) "
           "VALUES ('2026-03-05', 9, 9, 9, 9), ('2026-03-06', 2, 30, 40, 0.5)");
  });
  // The zone is needed just for this call, which works out the local day from the clock. It is put
  // back before the checks.
  const ts::DailyStats got = sys::today_stats(store);
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(got.day, "2026-03-06");
  EXPECT_EQ(got.turns, 2u);
  EXPECT_EQ(got.input_tokens, 30u);
  EXPECT_EQ(got.output_tokens, 40u);
  EXPECT_EQ(got.cost_usd, 0.5);
}

}  // namespace

}  // namespace TW_UNIT_ID
