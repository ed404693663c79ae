// What a guarded program leaves when the daemon dies: its keeper ends the
// program, its group and every descendant carrying the program's mark (a
// command in a session of its own, a helper handed to init), and nothing of
// the same user without that mark.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/spawn.hpp"
#include "platform/tests/own_session.hpp"
#include "tw-protocol/src/base/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tw::platform::end_marked_processes;
using tw::platform::spawn_process;
using tw::platform::SpawnSpec;
using tw_platform_test::start_in_own_session;

// The test agent: a plain background command in its group, a command in a
// session of its own, and one in a session of its own whose parent exits at
// once (so init adopts it); each writes its pid to a file named for it.
constexpr const char* kAgent =
    "sleep 1000 & echo $! > member\n"
    "setsid sh -c 'echo $$ > session; exec sleep 1000' </dev/null >/dev/null 2>&1 &\n"
    "( setsid sh -c 'echo $$ > orphan; exec sleep 1000' </dev/null >/dev/null 2>&1 & )\n"
    "while [ ! -s session ] || [ ! -s orphan ]; do sleep 0.01; done\n"
    "echo ok > ready.tmp; mv ready.tmp ready\n"
    "exec sleep 1000\n";

constexpr const char* kDaemonSideDir = "TW_KEEPER_TEST_DIR";
constexpr const char* kDaemonSideMark = "TW_KEEPER_TEST_MARK";

// This test program started again with TW_KEEPER_TEST_DIR set is the
// daemon side of KeeperTest.DaemonKilledEndsEveryMarkedDescendant: it starts
// the test agent with a keeper, writes down both pids and waits to be killed.
[[maybe_unused]] const bool keeper_test_daemon_side = [] {
  const char* dir = std::getenv(kDaemonSideDir);
  const char* mark = std::getenv(kDaemonSideMark);
  if (!dir || !mark) return false;
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", kAgent};
  spec.cwd = dir;
  spec.guard = true;
  spec.mark = mark;
  pid_t keeper = 0;
  const pid_t agent = spawn_process(spec, &keeper);
  tw::write_file_atomic(fs::path(dir) / "daemon", std::to_string(agent) + " " + std::to_string(keeper) + "\n", 0600);
  for (;;) ::pause();
}();

// Waits (real time: the kernel's work) for `done`, in short steps, at most 10 s.
template <typename F>
bool soon(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t pid_in(const fs::path& p) { return static_cast<pid_t>(std::stol(read_text(p))); }

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits on the pidfds until every process behind them has ended, at most `limit`.
bool all_end_within(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(open.data(), open.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    std::erase_if(open, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : open) p.revents = 0;
  }
  return true;
}

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The processes a test started, killed and reaped at its end whatever happened.
struct Cleanup {
  std::vector<pid_t> pids, children;
  std::vector<int> fds;
  ~Cleanup() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    for (int fd : fds) ::close(fd);
  }
};

TEST(KeeperTest, DaemonKilledEndsEveryMarkedDescendant) {
  tw::TempDir dir("tw-keeper");
  const std::string mark = "keeper-test-" + std::to_string(::getpid());
  Cleanup cleanup;

  // Two bystanders of the same user: one without a mark, one with another.
  const std::vector<std::string> plain_env{"PATH=/usr/bin:/bin"};
  const pid_t unmarked = start_in_own_session("exec sleep 1000", plain_env);
  const pid_t other = start_in_own_session("exec sleep 1000", {"PATH=/usr/bin:/bin", "TARNWELL_GUARD=" + mark + "x"});
  ASSERT_GT(unmarked, 0);
  ASSERT_GT(other, 0);
  cleanup.children = {unmarked, other};

  // The daemon side: this program again.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(std::string(kDaemonSideDir) + "=" + dir.path().string());
  env.push_back(std::string(kDaemonSideMark) + "=" + mark);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string(), none = "--gtest_filter=-*";
  char* argv[] = {self.data(), none.data(), nullptr};
  pid_t daemon = -1;
  ASSERT_EQ(posix_spawn(&daemon, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  cleanup.children.push_back(daemon);

  ASSERT_TRUE(soon([&] { return fs::exists(dir / "ready") && fs::exists(dir / "daemon"); }))
      << "the test agent did not start";
  std::map<std::string, pid_t> pids;
  std::istringstream(read_text(dir / "daemon")) >> pids["agent"] >> pids["keeper"];
  for (const char* name : {"member", "session", "orphan"}) pids[name] = pid_in(dir / name);
  for (const auto& [name, pid] : pids) {
    ASSERT_GT(pid, 0) << name;
    cleanup.pids.push_back(pid);
    const int fd = pidfd_of(pid);
    ASSERT_GE(fd, 0) << name;
    cleanup.fds.push_back(fd);
  }
  // The commands left the agent's group, but carry its mark.
  for (const char* name : {"session", "orphan"}) {
    EXPECT_NE(::getpgid(pids[name]), pids["agent"]) << name;
    const std::string environ_text = read_text(fs::path("/proc") / std::to_string(pids[name]) / "environ");
    EXPECT_NE(environ_text.find(std::string("TARNWELL_GUARD=") + mark + '\0'), std::string::npos) << name;
  }

  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  std::erase(cleanup.children, daemon);

  // The keeper ends them all, itself last.
  EXPECT_TRUE(all_end_within(cleanup.fds, std::chrono::seconds(10)));
  for (size_t i = 0; i < cleanup.fds.size(); ++i) {
    const auto it = std::next(pids.begin(), static_cast<long>(i));
    EXPECT_TRUE(has_ended(cleanup.fds[i])) << it->first << " outlived the daemon";
  }
  // Nobody else was touched.
  EXPECT_EQ(::waitpid(unmarked, nullptr, WNOHANG), 0);
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);
}

// The sweep itself: which processes of this user it ends, by their mark and
// their start time, including one that keeps starting new processes.
TEST(KeeperTest, EndMarkedProcessesByMarkAndStart) {
  const std::string mark = "sweep-" + std::to_string(::getpid());
  const std::string entry = "TARNWELL_GUARD=" + mark;
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> env;
    bool started_before;  // the sweep counts from after the process started
    bool ended;
  };
  const std::vector<Case> cases = {
      {"carries the mark", "exec sleep 1000", {"PATH=/usr/bin:/bin", entry}, false, true},
      {"carries it among others", "exec sleep 1000", {"A=1", entry, "B=2"}, false, true},
      {"started before the sweep's start", "exec sleep 1000", {entry}, true, false},
      {"no mark", "exec sleep 1000", {"PATH=/usr/bin:/bin"}, false, false},
      {"a longer mark", "exec sleep 1000", {entry + "0"}, false, false},
      {"the mark as part of another value", "exec sleep 1000", {"X=" + entry}, false, false},
      {"keeps starting processes that leave", "while :; do ( setsid sleep 1000 & ) ; done",
       {"PATH=/usr/bin:/bin", entry}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cleanup cleanup;
    const pid_t pid = start_in_own_session(c.script, c.env);
    ASSERT_GT(pid, 0);
    cleanup.children.push_back(pid);
    ASSERT_TRUE(soon([&] {
      return read_text(fs::path("/proc") / std::to_string(pid) / "environ").find(c.env.back()) != std::string::npos;
    }));
    unsigned long long since = 0;
    if (c.started_before) {
      const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 22; ++i) rest >> field;
      since = std::stoull(field) + 1;
    }
    const std::size_t killed = end_marked_processes(mark, since);
    EXPECT_EQ(killed > 0, c.ended);
    int status = 0;
    if (c.ended) {
      ASSERT_TRUE(soon([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "still runs";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      std::erase(cleanup.children, pid);
    } else {
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    }
    // Nothing carrying the mark is left running (a killed process may take
    // a moment to die, and a later sweep counts it again until then).
    if (c.ended) {
      EXPECT_TRUE(soon([&] { return end_marked_processes(mark, since) == 0; }));
    }
  }
  EXPECT_EQ(end_marked_processes("", 0), 0u);
  EXPECT_EQ(end_marked_processes("bad mark", 0), 0u);
}

}  // namespace
