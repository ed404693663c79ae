// What the programs the daemon starts do when the daemon goes away: a real
// `tarnwell serve` killed with SIGKILL during a Claude Code turn takes the
// agent's process group with it; a browser opener that lingers holds none of
// the daemon's descriptors, so a restarted daemon binds its port again; and
// start-up ends a group a killed run left behind, never one that reused its id.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/tests/own_session.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/daemon_fixture.hpp"
#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tarnwell::testing::claude_daemon_config;
using tarnwell::testing::free_port;
using tarnwell::testing::quote;

const fs::path kSource = TW_SOURCE_DIR;
const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

// One process as /proc/N/stat shows it.
struct Proc {
  pid_t pid = 0, ppid = 0, pgrp = 0;
  char state = 0;
  std::string cmdline;  // arguments joined with spaces
};

std::vector<Proc> processes() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = tw_agent_test::read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    Proc p;
    p.pid = std::stoi(name);
    std::istringstream rest(stat.substr(close + 2));
    long ppid = 0, pgrp = 0;
    rest >> p.state >> ppid >> pgrp;
    p.ppid = static_cast<pid_t>(ppid);
    p.pgrp = static_cast<pid_t>(pgrp);
    p.cmdline = tw_agent_test::read_text(e.path() / "cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(std::move(p));
  }
  return out;
}

bool running(const Proc& p) { return p.state != 'Z' && p.state != 'X' && p.state != 0; }

// Whether a process of group `pgid` or process `pid` still runs.
bool group_alive(pid_t pgid) {
  for (const auto& p : processes())
    if (p.pgrp == pgid && running(p)) return true;
  return false;
}
bool alive(pid_t pid) {
  for (const auto& p : processes())
    if (p.pid == pid && running(p)) return true;
  return false;
}

// Waits (real time: the kernel's work, not a timer of ours) until `done`.
template <typename F>
bool soon(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The daemon under test; killed at the end whatever happened.
struct Serve {
  pid_t pid = -1;
  ~Serve() {
    if (pid > 0) tarnwell::testing::stop_serve(pid);
  }
};

std::string env_prefix(const fs::path& home, const fs::path& data) {
  return "env HOME=" + quote(home.string()) + " TARNWELL_HOME=" + quote(data.string()) + " ";
}

TEST(ProcessFaults, RestartWhileTheBrowserOpenerLingers) {
  tw::TempDir dir("tw-opener");
  const fs::path data = dir / "data", home = dir / "home", bin = dir / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  tw::ensure_private_dir(data);
  const unsigned short port = free_port();
  tw::write_file_atomic(data / "config.toml", "listen = \"127.0.0.1:" + std::to_string(port) + "\"\n", 0600);
  // A browser opener as a desktop's is: it starts the browser, which stays,
  // and returns at once.
  tw::write_file_atomic(bin / "xdg-open",
                        "#!/bin/sh\n"
                        "d=" + quote(dir.path().string()) + "\n"
                        "printf '%s' \"$*\" > \"$d/args\"\n"
                        "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                        "echo $! > \"$d/browser\"\n",
                        0700);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  Serve first;
  first.pid = tarnwell::testing::spawn_serve(kExe, home, data, path);
  ASSERT_TRUE(tarnwell::testing::accepts(port, std::chrono::seconds(60)));
  // The control socket opens just after the port: until it does, `open`
  // answers that it cannot reach the daemon, and is asked again.
  std::string opened;
  ASSERT_TRUE(soon([&] {
    opened = tw_agent_test::run_command(env_prefix(home, data) + quote(kExe) + " open 2>&1");
    return fs::exists(dir / "browser");
  })) << opened;
  const pid_t browser = std::stoi(tw_agent_test::read_text(dir / "browser"));
  struct KillBrowser {
    pid_t pid;
    ~KillBrowser() { ::kill(pid, SIGKILL); }
  } kill_browser{browser};
  // Nothing secret on its command line.
  EXPECT_TRUE(tw_agent_test::read_text(dir / "args").starts_with("file://" + fs::absolute(data).string() + "/open/"));
  EXPECT_EQ(tw_agent_test::read_text(dir / "args").find("ticket"), std::string::npos);

  // The browser holds only its standard streams.
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(browser) / "fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  // The daemon stops and starts again while the browser runs on: the port is its own.
  EXPECT_EQ(tarnwell::testing::stop_serve(first.pid), 0);
  first.pid = -1;
  ASSERT_TRUE(alive(browser));
  Serve second;
  second.pid = tarnwell::testing::spawn_serve(kExe, home, data, path);
  ASSERT_TRUE(tarnwell::testing::accepts(port, std::chrono::seconds(60)));
  const auto reply = tarnwell::testing::curl("http://127.0.0.1:" + std::to_string(port) + "/api/auth/status");
  EXPECT_NE(reply.status, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(second.pid, &status, WNOHANG), 0) << "the restarted daemon ended";
}

// The model service starts a Bash call that runs until the test ends it:
// it reads a named pipe nobody writes.
std::string long_command(const std::string& request_line, const std::string& body) {
  return tw_agent_test::messages::make_the_file(request_line, body, "cat hold.fifo", {"Working."}, {"Done."});
}

TEST(ProcessFaults, KilledDaemonTakesItsAgentAlong) {
  const fs::path claude = kSource / "tests/peers/node_modules/.bin/claude";
  if (!fs::exists(claude) || !fs::exists(kSource / "tests/peers/node_modules/ws/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";

  tw::TempDir dir("tw-killed");
  const fs::path data = dir / "data", home = dir / "home", work = dir / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  tw::ensure_private_dir(data);
  ASSERT_EQ(::mkfifo((work / "hold.fifo").c_str(), 0600), 0);

  tw_agent_test::ModelService service;
  service.answer = long_command;
  tarnwell::testing::RunningRuntime rt;
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  tw::spawn(rt.executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");
  const auto model_port = acceptor.local_endpoint().port();

  const unsigned short port = free_port();
  tw::write_file_atomic(data / "config.toml", claude_daemon_config(port, claude, model_port), 0600);
  const std::string password = "a long enough password";
  tw_agent_test::run_command("printf '%s\\n' " + quote(password) + " | " + env_prefix(home, data) + quote(kExe) +
                             " set-password --stdin >/dev/null 2>&1");

  Serve daemon;
  daemon.pid = tarnwell::testing::spawn_serve(kExe, home, data);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(tarnwell::testing::accepts(port, std::chrono::seconds(60)));

  // The panel client drives the turn (and allows the Bash call); it fails
  // once the daemon is gone, which is expected here.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = std::async(std::launch::async, [&] {
    return tw_agent_test::run_command("node " + quote((kSource / "tests/peers/panel-agent.mjs").string()) + " " +
                                      quote(base) + " " + quote(password) + " " + quote(work.string()) + " 2>&1");
  });

  // Mid-turn: Claude Code (the daemon's child) runs the command.
  Proc agent, command;
  const bool started = soon(
      [&] {
        for (const auto& p : processes()) {
          if (p.ppid == daemon.pid && p.pgrp == p.pid && running(p) && p.cmdline.find("claude") != std::string::npos)
            agent = p;
          if (p.cmdline.starts_with("cat hold.fifo") && p.pid != agent.pid && running(p)) command = p;
        }
        return agent.pid != 0 && command.pid != 0;
      },
      std::chrono::seconds(90));
  struct KillLeft {
    const Proc &a, &c;
    ~KillLeft() {
      if (a.pid) ::kill(-a.pid, SIGKILL);
      if (c.pid) ::kill(c.pid, SIGKILL);
    }
  } kill_left{agent, command};
  if (!started) {
    std::string seen;
    for (const auto& p : processes())
      if (p.ppid == daemon.pid || p.cmdline.find("hold.fifo") != std::string::npos)
        seen += std::to_string(p.pid) + " " + std::to_string(p.ppid) + " " + p.cmdline.substr(0, 120) + "\n";
    FAIL() << "no turn running a command; the daemon's children:\n" << seen << client.get();
  }

  ::kill(daemon.pid, SIGKILL);
  ::waitpid(daemon.pid, nullptr, 0);
  daemon.pid = -1;
  EXPECT_TRUE(soon([&] { return !group_alive(agent.pgrp); })) << "the agent's group outlived the daemon";
  // Claude Code runs its Bash commands in a group of their own, out of the
  // group's reach; the keeper finds them by the agent's mark.
  EXPECT_NE(command.pgrp, agent.pgrp);
  EXPECT_TRUE(soon([&] { return !alive(command.pid); })) << "the agent's command outlived the daemon";
  client.wait();

  std::promise<void> closed;
  asio::post(rt.executor(), [&] {
    acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// Start-up ends a group the previous run wrote down when its leader is the
// same process (same start time), and never a group whose id was reused;
// with the group, what the program started in a session of its own (found
// by its mark), never a process without the mark.
TEST(ProcessFaults, StartupEndsARecordedGroupButNeverAReusedId) {
  tw::TempDir dir("tw-leftover");
  const fs::path home = dir / "data";
  tw::ensure_private_dir(home);

  struct Case {
    const char* name;
    bool same_start;
    bool ended;
  };
  const Case cases[] = {{"left by the previous run", true, true}, {"id reused by another program", false, false}};
  std::vector<pid_t> leaders;
  const std::string mark = "startup-" + std::to_string(::getpid());
  {
    auto store = tarnwell::store::Store::open((home / "tarnwell.db").string());
    for (const Case& c : cases) {
      // A group as an agent program leads it, with a member besides the leader.
      pid_t pid = -1;
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      std::string sh = "/bin/sh", flag = "-c", script = "sleep 300 & sleep 300; wait";
      char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
      ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ), 0);
      posix_spawnattr_destroy(&attr);
      leaders.push_back(pid);
      auto record = tw_agent::group_record(static_cast<uint32_t>(pid));
      ASSERT_TRUE(record) << c.name;
      if (!c.same_start) record->start += 1;
      if (c.ended) record->mark = mark;
      store.set_setting("process_group:" + std::to_string(pid), record->text());
    }
  }
  struct KillAll {
    std::vector<pid_t>& pids;
    ~KillAll() {
      for (pid_t p : pids) {
        ::kill(-p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  } kill_all{leaders};

  // A command the first program started in a session of its own, carrying
  // its mark (and so started after it), and a process of the same user
  // without it.
  pid_t escaped = tw_platform_test::start_in_own_session("exec sleep 300", {"TARNWELL_GUARD=" + mark});
  pid_t unmarked = tw_platform_test::start_in_own_session("exec sleep 300", {"A=1"});
  struct KillBoth {
    pid_t &a, &b;
    ~KillBoth() {
      for (pid_t p : {a, b}) {
        if (p <= 0) continue;
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  } kill_both{escaped, unmarked};
  ASSERT_GT(escaped, 0);
  ASSERT_GT(unmarked, 0);
  ASSERT_TRUE(soon([&] {
    return tw_agent_test::read_text(fs::path("/proc") / std::to_string(escaped) / "environ").find("TARNWELL_GUARD=") !=
           std::string::npos;
  }));

  {
    tarnwell_test::Daemon daemon(home, "127.0.0.1:0");
    ASSERT_NE(daemon.serving(), 0) << daemon.result();
    for (size_t i = 0; i < leaders.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      if (cases[i].ended) {
        int status = 0;
        EXPECT_EQ(::waitpid(leaders[i], &status, 0), leaders[i]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_TRUE(soon([&] { return !group_alive(leaders[i]); }));
      } else {
        EXPECT_TRUE(group_alive(leaders[i]));
        EXPECT_EQ(::waitpid(leaders[i], nullptr, WNOHANG), 0);
      }
      // Either way the record is gone.
      EXPECT_EQ(daemon.app()->store->setting("process_group:" + std::to_string(leaders[i])), std::nullopt);
    }
    int status = 0;
    ASSERT_TRUE(soon([&] { return ::waitpid(escaped, &status, WNOHANG) == escaped; }))
        << "the marked command still runs";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    escaped = -1;
    EXPECT_EQ(::waitpid(unmarked, nullptr, WNOHANG), 0);
    ::raise(SIGTERM);
    EXPECT_EQ(daemon.result(), "");
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
