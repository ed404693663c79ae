// The shell job body with the real /bin/bash and /bin/zsh on a virtual
// clock: the endings and their output, the bounded tails and their cut,
// the exact process it starts (program, arguments, environment), a missing
// folder, the time limit and cancelling (with the whole process group gone
// afterwards), and output pipes held open by a background process.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/jobs/shell.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace TW_UNIT_ID {

namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwell::jobs::CancelRx;
using tarnwell::jobs::Jobs;
using tarnwell::jobs::RunOutcome;
using tw::Task;
using tw_agent::EnvMap;

// Holds no value and drops every write, so the provider setup below never depends on a saved
// setting.
struct NoSettings : tarnwell::providers::SettingsStore {
  std::optional<std::string> setting(std::string_view) override { return std::nullopt; }
  void set_setting(std::string_view, std::string_view) override {}
};

// The live processes of a group (zombies left to an ancestor that never
// reaps them do not count) and whether `pid` itself still has an entry.
struct GroupState {
  int live = 0;
  bool leader_entry = false;
};
GroupState group_state(pid_t pgid) {
  GroupState g;
  // A process can exit between the listing and the read. Its stat text is then empty, no ')' is
  // found, and the entry is skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or ')', so only the last ')'
    // ends it. In "12 (a) b) S 1 12" the text two characters further on is "S 1 12": state,
    // parent, group.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A group's id is its leader's pid. This check comes before the zombie test, so a leader that
    // exited but was not reaped still counts as an entry.
    if (std::stol(name) == pgid) g.leader_entry = true;
    if (pgrp == pgid && state != 'Z') ++g.live;
  }
  return g;
}

// Waits (in real time, bounded) until the group has no live process and the
// leader was reaped; the kernel tears a killed group down on its own time.
bool group_gone(pid_t pgid) {
  // 1000 tries with 10 ms between them give the kernel about 10 s of real time; the virtual clock
  // plays no part here.
  for (int i = 0; i < 1000; ++i) {
    const GroupState g = group_state(pgid);
    // Both halves are needed: an unreaped leader leaves no live process but keeps its entry, and a
    // surviving child keeps the group alive after its leader is gone.
    if (g.live == 0 && !g.leader_entry) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs real shells while limits and naps follow the harness's virtual clock. A test builds a
// service with jobs(), then drives run_shell to its end through run() or through a coroutine of
// its own when it must act during the run.
class ShellJobs : public ::testing::Test {
 protected:
  ShellJobs() { fs::create_directories(dir_ / "home"); }

  // A job service whose captured login environment is `env`.
  std::shared_ptr<Jobs> jobs(EnvMap env) {
    tarnwell::providers::Seams seams;
    // The captured environment is replaced by a fixed one, so the tests do not depend on the login
    // shell of whoever runs them. The other two stubs answer at once and start no program.
    seams.login_env = [env]() -> Task<EnvMap> { co_return env; };
    seams.signature = [](std::string_view, const fs::path&) { return false; };
    seams.probe = [](const tw_agent::Provider&, const fs::path&, const fs::path&,
                     const EnvMap&) -> Task<std::vector<tw_protocol::agent::ModelInfo>> {
      co_return std::vector<tw_protocol::agent::ModelInfo>{};
    };
    // The seams are moved out, so this can run only once. The captures by reference hold because
    // h_.run finishes before the locals go away.
    std::function<Task<std::shared_ptr<tarnwell::providers::Providers>>()> init = [&]() {
      return tarnwell::providers::Providers::init({}, std::make_shared<NoSettings>(), std::move(seams));
    };
    auto reg = h_.run(init, 0ns);
    ctx_ = std::make_shared<tarnwell::agents::Ctx>(store_, tarnwell::Hub(), tarnwell::config::Config{}, reg,
                                                     h_.rt.executor());
    // No fire callback is given: the tests call run_shell directly and no schedule takes part.
    return Jobs::create(ctx_);
  }
  // HOME is an empty folder, so a login shell finds no personal startup files there that could add
  // output or change variables.
  EnvMap env(const std::string& shell) {
    return EnvMap{{"SHELL", shell}, {"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  }
  // Runs a command to its end; `cancel_first` fires the cancel signal before the start.
  RunOutcome run(Jobs& j, const std::string& command, std::optional<std::string> cwd = std::nullopt,
                 std::chrono::nanoseconds limit = 21'600s, bool cancel_first = false,
                 std::chrono::nanoseconds step = 5ms) {
    // The default limit of 21,600 s is six hours, far beyond what these commands need, so only a
    // test that passes its own limit expects a timeout.
    std::function<Task<RunOutcome>()> f = [&]() -> Task<RunOutcome> {
      auto [tx, rx] = tw::sync::oneshot<bool>();
      // The signal is sent before run_shell is even called, so it is already waiting when the
      // process starts. The sender stays in this frame until the run ends.
      if (cancel_first) tx.send(true);
      auto op = j.run_shell(command, cwd, limit, rx);
      co_return co_await std::move(op);
    };
    return h_.run(f, step);
  }
  // Gives 0 when the file is missing or holds no number. The commands write a .tmp file and rename
  // it, so a reader never sees half a pid.
  pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Declared first and so destroyed last, after the context that was given its executor.
  tw_agent_test::Harness h_;
  tw::TempDir dir_{"tw-jobs-shell"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::agents::Ctx> ctx_;
};

RunOutcome ok(std::string output) { return RunOutcome{rj::RunStatus::succeeded, 0, std::move(output), std::nullopt}; }
// The code is empty when a signal ended the shell. Runs that keep no output at all are spelled out
// as RunOutcome in the tests.
RunOutcome failed(std::optional<int32_t> code, std::string output, std::string error) {
  return RunOutcome{rj::RunStatus::failed, code, std::move(output), std::move(error)};
}

}  // namespace

TEST_F(ShellJobs, EndingsAndJoinedOutputInBashAndZsh) {
  // Standard output comes first, then standard error, with a newline added only where both have
  // text and the first does not end in one: "out" and "out\n" both join with "err" as "out\nerr".
  // The byte \377 is not valid UTF-8 and becomes the three-byte U+FFFD.
  struct Case {
    std::string command;
    RunOutcome want;
  } cases[] = {
      {"echo hi", ok("hi\n")},
      {"printf out; printf err >&2", ok("out\nerr")},
      {"printf err >&2", ok("err")},
      {"echo out; printf err >&2", ok("out\nerr")},
      {"printf out", ok("out")},
      {":", ok("")},
      {"printf '\\377ok'", ok("\xEF\xBF\xBDok")},
      {"echo partial; exit 3", failed(3, "partial\n", "exited with code 3")},
      {"kill -9 $$", failed(std::nullopt, "", "exited with a signal")},
  };
  for (const std::string shell : {"/bin/bash", "/bin/zsh"}) {
    auto j = jobs(env(shell));
    for (const auto& c : cases) EXPECT_EQ(run(*j, c.command), c.want) << shell << ": " << c.command;
  }
}

TEST_F(ShellJobs, ALongOutputKeepsItsTailAndTheStoredCut) {
  auto j = jobs(env("/bin/bash"));
  std::string printed;
  // Rebuilds what seq prints and cuts it at the same byte as head, so the expected tail is
  // computed rather than copied from a run.
  for (int i = 1; printed.size() < 300'000; ++i) printed += std::to_string(i) + "\n";
  printed.resize(300'000);
  const RunOutcome out = run(*j, "seq 1 100000 | head -c 300000");
  ASSERT_EQ(out.status, rj::RunStatus::succeeded);
  // Two cuts follow each other: the reader keeps the last 131,072 bytes of the stream, then
  // joining keeps the last 65,536 of those and puts the marker in front.
  const std::string stream_tail = printed.substr(printed.size() - 131'072);
  const std::string joined_tail = stream_tail.substr(stream_tail.size() - 65'536);
  EXPECT_EQ(*out.output, std::string(tarnwell::jobs::shell::kCutMarker) + joined_tail);
  // The marker makes the output 25 + 65,536 = 65,561 bytes, over the stored limit. Truncating
  // leaves 25 + 65,495 bytes and a 16-byte ending, exactly 65,536, so the stored text is marked at
  // both ends.
  const std::string stored = tw_protocol::timeline::truncate_text(*out.output, 65'536);
  EXPECT_EQ(stored.size(), 65'536u);
  EXPECT_EQ(stored, std::string(tarnwell::jobs::shell::kCutMarker) + joined_tail.substr(0, 65'495) + "\n\u2026 [truncated]");
}

TEST_F(ShellJobs, JoiningCutsAtACharacterBoundary) {
  namespace sh = tarnwell::jobs::shell;
  EXPECT_EQ(sh::kCutMarker.size(), 25u);
  // 3-byte characters: 65,536 is not a multiple of 3, so the cut moves forward.
  std::string euros;
  // 90,000 bytes in all. Keeping 65,536 would cut at byte 24,464, which is two bytes into a
  // character, so the cut moves to 24,465 and 65,535 bytes remain.
  for (int i = 0; i < 30'000; ++i) euros += "\u20ac";
  const std::string joined = sh::combine_output(euros, "");
  ASSERT_TRUE(joined.starts_with(sh::kCutMarker));
  const std::string kept = joined.substr(sh::kCutMarker.size());
  EXPECT_EQ(kept.size(), 65'535u);
  EXPECT_EQ(kept, euros.substr(euros.size() - 65'535));
  EXPECT_EQ(sh::combine_output("a\xff", "b\xfe"), "a\xEF\xBF\xBD\nb\xEF\xBF\xBD");
  // With no text on either side there is neither a separator nor a marker.
  EXPECT_EQ(sh::combine_output("", ""), "");
}

TEST_F(ShellJobs, ReadingAStreamStaysWithinItsBound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent;
  for (int i = 0; sent.size() < 1'000'000; ++i) sent += std::to_string(i) + ",";
  // The writer needs its own thread: a pipe holds far less than a million bytes, so write blocks
  // until the reader drains it. Closing the write end afterwards is what lets the reader reach end
  // of file.
  std::thread writer([&] {
    size_t done = 0;
    while (done < sent.size()) {
      const ssize_t n = ::write(fds[1], sent.data() + done, sent.size() - done);
      if (n <= 0) break;
      // A write to a pipe may take only part of the data, so the loop goes on from where it
      // stopped.
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  tarnwell::jobs::shell::TailStats stats;
  std::function<Task<std::string>()> f = [&]() -> Task<std::string> {
    // The descriptor owns fds[0] from here and closes it when the coroutine ends.
    boost::asio::posix::stream_descriptor in(co_await boost::asio::this_coro::executor, fds[0]);
    auto op = tarnwell::jobs::shell::read_tail(in, 131'072, &stats);
    co_return co_await std::move(op);
  };
  const std::string tail = h_.run(f, 0ns);
  writer.join();
  EXPECT_EQ(tail, sent.substr(sent.size() - 131'072));
  EXPECT_EQ(stats.total, sent.size());
  // The bound is 278,528 bytes against about 1,000,000 sent, so a reader that gathered everything
  // and trimmed at the end would fail here.
  EXPECT_LE(stats.peak_capacity, 2u * 131'072 + 16'384);
}

TEST_F(ShellJobs, TheProcessGetsExactlyTheCapturedEnvironment) {
  // This script takes the shell's place and prints its arguments one per line, a "---" line, then
  // its environment. /proc/$$/environ shows the variables as they were at exec, without those sh
  // sets itself, and tr has a full path because no PATH is captured.
  const fs::path standin = dir_ / "standin";
  tw::write_file_atomic(standin,
                        "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done\necho ---\n/usr/bin/tr '\\0' '\\n' < "
                        "/proc/$$/environ\n",
                        0755);
  EnvMap captured{{"SHELL", standin.string()},
                  {"HOME", (dir_ / "home").string()},
                  {"CLAUDECODE", "1"},  // a name the agent programs never get; a job keeps it
                  {"TW_JOB_NOTE", "two words = one"}};
  // Set only in the test's own process; if the job inherited anything from it, the exact
  // comparison at the end would fail.
  tarnwell::testing::ScopedEnv own("TW_DAEMON_ONLY", "yes");
  auto j = jobs(captured);
  const RunOutcome out = run(*j, "echo \"$HOME\" && ls -l", (dir_ / "home").string());
  ASSERT_EQ(out.status, rj::RunStatus::succeeded) << out.error.value_or("");
  std::istringstream lines(*out.output);
  std::vector<std::string> args, vars;
  std::string line;
  bool in_env = false;
  while (std::getline(lines, line)) {
    if (line == "---") {
      in_env = true;
      continue;
    }
    (in_env ? vars : args).push_back(line);
  }
  // The command arrives as one argument with $HOME unexpanded; expanding it is left to the shell.
  EXPECT_EQ(args, (std::vector<std::string>{"-l", "-c", "echo \"$HOME\" && ls -l"}));
  std::vector<std::string> want;
  for (const auto& [k, v] : captured) want.push_back(k + "=" + v);
  std::sort(vars.begin(), vars.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(vars, want);
}

TEST_F(ShellJobs, TheProgramAndFolderDefaults) {
  // No SHELL captured: zsh.
  auto j = jobs(EnvMap{{"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}});
  // The shell's $0 shows which program ran. The folder is compared in canonical form because the
  // temporary path may lead through a symbolic link.
  EXPECT_EQ(run(*j, "echo $0; pwd", (dir_ / "home").string()),
            ok("/bin/zsh\n" + fs::canonical(dir_ / "home").string() + "\n"));
  // No folder: the daemon's own HOME.
  tarnwell::testing::ScopedEnv home("HOME", dir_.path().string());
  // The captured HOME is the "home" subfolder and the process's own is its parent, so the printed
  // path tells which of the two was used.
  EXPECT_EQ(run(*j, "pwd"), ok(fs::canonical(dir_.path()).string() + "\n"));
  // A missing folder or program fails the start.
  const std::string missing = (dir_ / "missing").string();
  const std::string enoent = tw::sys_error(ENOENT).what();
  // The message names the program even though the folder is what is missing, and the output is
  // absent rather than empty.
  EXPECT_EQ(run(*j, "echo hi", missing),
            (RunOutcome{rj::RunStatus::failed, std::nullopt, std::nullopt, "cannot start /bin/zsh: " + enoent}));
  auto nowhere = jobs(EnvMap{{"SHELL", missing}});
  EXPECT_EQ(run(*nowhere, "echo hi"),
            (RunOutcome{rj::RunStatus::failed, std::nullopt, std::nullopt, "cannot start " + missing + ": " + enoent}));
}

TEST_F(ShellJobs, TheTimeLimitKillsTheWholeGroupEvenWithPipesHeldOpen) {
  auto j = jobs(env("/bin/bash"));
  const fs::path pidfile = dir_ / "pid";
  // The shell ends at once; its background child keeps the output pipes open.
  const std::string command = "(sleep 100; echo late) & echo $$ > '" + pidfile.string() + ".tmp'; mv '" +
                              pidfile.string() + ".tmp' '" + pidfile.string() + "'; echo early";
  std::function<Task<RunOutcome>()> f = [&]() -> Task<RunOutcome> {
    // Virtual time stands still until the command has started its
    // background child; then the limit may pass.
    const std::string path = pidfile.string();
    // The path and harness are passed as parameters, which the coroutine frame keeps. Captures
    // would be lost with the temporary lambda at the end of this statement.
    tw::spawn(co_await boost::asio::this_coro::executor, [](tw_agent_test::Harness& h, std::string path) -> Task<void> {
      auto started = tw::run_blocking([path] {
        // Waits up to about 30 s of real time on a blocking thread, so the event loop stays free
        // to start the shell. If the file never appears, the step is set all the same and the
        // limit can still end the run.
        for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
      });
      co_await std::move(started);
      h.set_step(50ms);
    }(h_, path), "step when started");
    auto [tx, rx] = tw::sync::oneshot<bool>();
    auto op = j->run_shell(command, std::nullopt, 1s, rx);
    co_return co_await std::move(op);
  };
  const RunOutcome out = h_.run(f, 0ns);
  // A timeout drops what was printed: "early" does not appear, and there is no exit code although
  // the shell itself had finished.
  EXPECT_EQ(out, (RunOutcome{rj::RunStatus::failed, std::nullopt, std::nullopt, std::string("timed out after 1s")}));
  const pid_t pid = pid_in(pidfile);
  // pid_in gives 0 on failure, and looking for group 0 would say nothing about this run.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(ShellJobs, ACancelKillsTheGroupWhenItComes) {
  auto j = jobs(env("/bin/bash"));
  const fs::path pidfile = dir_ / "pid";
  std::function<Task<RunOutcome>()> f = [&]() -> Task<RunOutcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = tw::sync::oneshot<bool>();
    auto [done_tx, done_rx] = tw::sync::oneshot<RunOutcome>();
    // The run is a task of its own so that this coroutine can cancel it midway; its outcome comes
    // back through the second channel.
    tw::spawn(ex, [](Jobs& j, std::string command, CancelRx rx, tw::sync::ReplySender<RunOutcome> done) -> Task<void> {
      auto op = j.run_shell(command, std::nullopt, 21'600s, rx);
      RunOutcome out = co_await std::move(op);
      done.send(std::move(out));
    }(*j, "echo $$ > '" + pidfile.string() + ".tmp'; mv '" + pidfile.string() + ".tmp' '" + pidfile.string() +
          "'; sleep 100 & wait", std::move(rx), std::move(done_tx)), "shell run");
    // The pid file shows that the shell is up, so the cancel below hits a running group: the shell
    // in wait and its sleeping child.
    while (!fs::exists(pidfile)) {
      auto nap = tw::sleep(10ms);
      co_await std::move(nap);
    }
    tx.send(true);
    auto wait = done_rx.recv();
    auto got = co_await std::move(wait);
    co_return *got;
  };
  const RunOutcome out = h_.run(f, 5ms);
  EXPECT_EQ(out, (RunOutcome{rj::RunStatus::canceled, std::nullopt, std::nullopt, std::string("cancelled")}));
  EXPECT_TRUE(group_gone(pid_in(pidfile)));

  // A cancel that came before the start is seen right after it.
  EXPECT_EQ(run(*j, "sleep 100", std::nullopt, 21'600s, true),
            (RunOutcome{rj::RunStatus::canceled, std::nullopt, std::nullopt, std::string("cancelled")}));
}

TEST_F(ShellJobs, OutputPipesHeldByABackgroundProcessKeepTheRunGoing) {
  auto j = jobs(env("/bin/bash"));
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::function<Task<RunOutcome>()> f = [&]() -> Task<RunOutcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = tw::sync::oneshot<bool>();
    auto [done_tx, done_rx] = tw::sync::oneshot<RunOutcome>();
    // Shared with the spawned task by reference. It stays valid because this coroutine does not
    // return before the outcome has arrived, and the task sets it before sending that.
    bool ended = false;
    tw::spawn(ex, [](Jobs& j, std::string command, CancelRx rx, tw::sync::ReplySender<RunOutcome> done,
                     bool& ended) -> Task<void> {
      auto op = j.run_shell(command, std::nullopt, 21'600s, rx);
      RunOutcome out = co_await std::move(op);
      ended = true;
      done.send(std::move(out));
    }(*j, "(cat '" + fifo.string() + "' > /dev/null; echo late) & echo early", std::move(rx), std::move(done_tx),
          ended), "shell run");
    // Opening the fifo for writing waits for the background reader; the
    // shell has long exited by then.
    const std::string path = fifo.string();
    // Opening blocks until cat has the other end open, so it must happen off the event loop, which
    // still has to start the shell.
    auto opened = tw::run_blocking([path] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
    const int fd = co_await std::move(opened);
    // Five virtual seconds, 100 steps of 50 ms, in which a run that waited only for the shell's
    // exit would have ended.
    auto nap = tw::sleep(5s);
    co_await std::move(nap);
    EXPECT_FALSE(ended) << "the run ended while its output was still open";
    ::close(fd);
    auto wait = done_rx.recv();
    auto got = co_await std::move(wait);
    co_return *got;
  };
  // "late" is written only after the fifo closes and cat sees end of file, so its presence shows
  // that reading went on after the shell's exit. The status is still the shell's own success.
  EXPECT_EQ(h_.run(f, 50ms), ok("early\nlate\n"));
}

}  // namespace TW_UNIT_ID
