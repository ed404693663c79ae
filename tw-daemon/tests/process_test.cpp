// Runs the built `tarnwell` executable as its users do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

// Runs the built executable as a child process with a chosen environment, captures its two output
// streams through pipes, and checks exit status and text. Short commands go through `run`, which
// is `start` followed directly by `finish`. The serve test calls the two apart: in between it
// waits for the log line, then for the SIGTERM handler, and only then sends the signal. `finish`
// closes the pipes and reaps the process, so a started child is finished exactly once.
extern char** environ;

namespace TW_UNIT_ID {

namespace fs = std::filesystem;

namespace {

const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

// Plain handles with no destructor: `out` and `err` are the read ends of the pipes, and `finish`
// closes them and reaps `pid`.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// `env` is laid over the inherited environment: a value sets or replaces a variable, and nullopt
// removes it.
Child start(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_text;
  for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  // These arrays point into the strings of `env_text` and `all`, which must stay unchanged from
  // here until the spawn.
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{kExe};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made on 1 and 2 below
  // stay open there. The parent then closes its own write ends, or `drain` would never see end of
  // file.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, kExe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Returns once the last write end is closed, normally when the child exits, and closes `fd`
// itself.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

struct Result {
  int status = -1;
  std::string out, err;
};

Result finish(Child c) {
  Result r;
  // Reads before waiting, since a child blocked on a full pipe would never exit.
  r.out = drain(c.out);
  r.err = drain(c.err);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  // A death by signal becomes 128 plus its number, as in a shell: SIGTERM (15) gives 143, so it
  // can't pass for a clean 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Result run(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {}) {
  return finish(start(args, env));
}

// A file that doesn't exist yet reads as empty, which `wait_for_text` relies on.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Advances one character per match, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Blocks (on file-system events, at most `limit_ms` in all) until `file`
// holds `needle` `times` times.
bool wait_for_text(const fs::path& file, const std::string& needle, size_t times = 1, int limit_ms = 20000) {
  // Non-blocking, so the loop that empties the event queue ends instead of hanging.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool found = false;
  // Bounded by real time: the daemon's database writes in the same folder wake
  // the watch many times a second.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < give_up) {
    // Watch the file's folder, or its nearest existing ancestor.
    for (fs::path p = file.parent_path(); !p.empty(); p = p.parent_path()) {
      // Repeated each round so the watch moves closer as folders appear. It comes before the read:
      // a write after the read then leaves an event that wakes the poll.
      if (::inotify_add_watch(fd, p.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) >= 0) break;
      if (p == p.root_path()) break;
    }
    if (count(contents(file), needle) >= times) {
      found = true;
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    // Looks again after a second even without an event.
    int step = 1000;
    ::poll(&pfd, 1, step);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return found;
}

// Whether `pid` has installed its own SIGTERM handler (the daemon does so only
// once serving begins; a signal before that ends it at once).
bool wait_catches_sigterm(pid_t pid, int limit_ms = 20000) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // Signal n is bit n-1 of this hex mask, so SIGTERM (15) is 0x4000.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (SIGTERM - 1))) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

TEST(Executable, VersionHelpAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact when not empty
  } cases[] = {
      {{"--version"}, 0, "tarnwell 1.0.0\n"},
      {{"-psn_0_1", "--version"}, 0, "tarnwell 1.0.0\n"},
      {{"--help"}, 0, ""},
      {{"bogus"}, 2, ""},
      {{"serve", "--bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST(Executable, PermissionsPrintsOneCompactJsonLine) {
  tw::TempDir tmp;
  auto r = run({"permissions"}, {{"TARNWELL_HOME", (tmp / "home").string()}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"accessibility\":false,\"screen_recording\":false,\"full_disk_access\":false}\n");
}

TEST(Executable, FailedSubcommandPrintsTheReportAndExitsOne) {
  tw::TempDir tmp;
  // A regular file where a parent folder is needed makes creating the home fail with error 20.
  tw::write_file_atomic(tmp / "file", "x");
  auto r = run({"permissions"}, {{"TARNWELL_HOME", (tmp / "file" / "home").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: cannot create the data folder " + (tmp / "file" / "home").string() +
                       "\n\nCaused by:\n    Not a directory (os error 20)\n");

  auto refused = run({"swap-update", "Tarnwell.app", ".Tarnwell.app.new"}, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: an update must exchange the installed app and its staging bundle\n");
}

TEST(Executable, ServeLogsToTheFileAndStopsOnSigterm) {
  tw::TempDir tmp;
  fs::path home = tmp / "data" / "home";
  // Only the listening address is set (the kernel picks the port); the
  // folder starts open to others and the daemon closes it.
  fs::create_directories(home);
  fs::permissions(home, fs::perms(0755));
  tw::write_file_atomic(home / "config.toml", "listen = \"127.0.0.1:0\"\n", 0600);
  // A home of its own: the daemon's login-shell capture must not run this
  // machine's personal shell start-up files, which may take longer than the wait.
  const fs::path user = tmp / "user";
  fs::create_directories(user);
  // Both runs append to one log, so the second must wait for two matches; one would be satisfied
  // by the first run's line.
  size_t runs = 0;
  // The extra argument is tried both before and after the subcommand.
  for (const char* first : {"-psn_0_1", "serve"}) {
    std::vector<std::string> args = first == std::string("serve") ? std::vector<std::string>{"serve", "-psn_0_1"}
                                                                   : std::vector<std::string>{first, "serve"};
    Child c = start(args, {{"TARNWELL_HOME", home.string()}, {"TARNWELL_LOG", std::nullopt}, {"HOME", user.string()}});
    ASSERT_TRUE(wait_for_text(home / "daemon.log", "tarnwell 1.0.0 listening on", ++runs)) << contents(home / "daemon.log");
    ASSERT_TRUE(wait_catches_sigterm(c.pid));
    ::kill(c.pid, SIGTERM);
    auto r = finish(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tw::file_mode(home), 0700u);
    std::string log = contents(home / "daemon.log");
    EXPECT_NE(log.find(" INFO tarnwell: tarnwell 1.0.0 listening on http://127.0.0.1:"), std::string::npos) << log;
  }
}

}  // namespace TW_UNIT_ID
