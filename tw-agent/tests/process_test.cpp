#include "tw-agent/src/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/tests/own_session.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

using namespace tw_agent;
using namespace tw_agent_test;
using tw::Task;

const EnvMap kEnv = {{"PATH", "/usr/bin:/bin"}};

// Spawns inside the running coroutine (the runtime's executor).
Task<ChildProc::Spawned> start(const std::string& script, const EnvMap& env = kEnv, fs::path cwd = "/") {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return ChildProc::spawn(ex, "/bin/sh", {"-c", script}, cwd, env);
}

Task<std::vector<std::string>> read_all_lines(StdoutLines& out) {
  std::vector<std::string> lines;
  while (auto l = co_await out.next()) lines.push_back(*l);
  co_return lines;
}

// A killed process takes a moment to finish dying on a busy machine.
bool group_gone_soon(uint32_t pgid) {
  for (int i = 0; i < 300; ++i) {
    if (group_gone(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProc, StartsWithExactEnvironmentNoInheritedDescriptorsAndDefaultSignals) {
  Harness h;
  // Give the daemon side something that must not leak: an inheritable
  // descriptor, an ignored signal and a blocked signal.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  auto old_usr1 = ::signal(SIGUSR1, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  EnvMap env = kEnv;
  env["A"] = "one=two";
  env["MULTI"] = "line1\nline2";
  env["CLAUDECODE"] = "1";
  env["CODEX_THREAD_ID"] = "t";
  env["CODEX_SANDBOX"] = "x";
  env["CLAUDE_CODE_SSE_PORT"] = "1";
  env["CLAUDE_CODE_ENTRYPOINT"] = "x";
  env["CLAUDE_AGENT_SDK_VERSION"] = "1";
  env["CODEX_SANDBOX_NETWORK_DISABLED"] = "1";
  // The daemon's own mark, were it run by another daemon's agent, gives way.
  env["TARNWELL_GUARD"] = "outer";
  tw::TempDir dir;
  auto lines = h.run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    auto sp = co_await start(
        "ls /proc/$$/fd; "
        "cat /proc/$$/environ | tr '\\0' '\\n' | sed 's/^/env:/'; pwd; "
        // The started program's own signal state: the shell's changes while it forks.
        "exec grep -E '^Sig(Blk|Ign):' /proc/self/status",
        env, dir.path());
    auto lines = co_await read_all_lines(sp.out);
    EXPECT_EQ(co_await sp.proc->wait_exit(), std::nullopt);
    co_return lines;
  });
  ::close(leak);
  ::signal(SIGUSR1, old_usr1);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  std::vector<std::string> envs, fds, marks;
  for (auto& l : lines) {
    if (l.rfind("env:TARNWELL_GUARD=", 0) == 0)
      marks.push_back(l.substr(19));
    else if (l.rfind("env:", 0) == 0)
      envs.push_back(l.substr(4));
    if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) fds.push_back(l);
  }
  EXPECT_EQ(envs, (std::vector<std::string>{"A=one=two", "MULTI=line1", "line2", "PATH=/usr/bin:/bin"}));
  // Besides, the program's own guard mark: random, once.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].size(), 22u);
  EXPECT_NE(marks[0], "outer");
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SigBlk:\t0000000000000000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SigIgn:\t0000000000000000"), lines.end());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], dir.path().string());
}

TEST(ChildProc, LeadsItsOwnProcessGroup) {
  Harness h;
  h.run<int>([&]() -> Task<int> {
    auto sp = co_await start("echo ready; exec sleep 100");
    EXPECT_EQ(co_await sp.out.next(), "ready");
    EXPECT_EQ(::getpgid(static_cast<pid_t>(sp.proc->pid())), static_cast<pid_t>(sp.proc->pid()));
    EXPECT_NE(::getpgid(static_cast<pid_t>(sp.proc->pid())), ::getpgid(0));
    co_await sp.proc->kill();
    EXPECT_TRUE(group_gone_soon(sp.proc->pid()));
    co_return 0;
  });
}

TEST(ChildProc, ConcurrentWritersProduceWholeLines) {
  Harness h;
  auto lines = h.run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    auto sp = co_await start("exec cat");
    auto proc = sp.proc;
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> finished{0};
    for (char c : {'a', 'b', 'c'}) {
      tw::spawn(ex, [](std::shared_ptr<ChildProc> p, char c, std::atomic<int>& finished) -> Task<void> {
        for (int i = 0; i < 100; ++i) co_await p->write_line(std::string(20'000, c));
        ++finished;
      }(proc, c, finished), "writer");
    }
    std::vector<std::string> lines;
    while (lines.size() < 300) lines.push_back(*co_await sp.out.next());
    co_await proc->kill();
    co_return lines;
  });
  std::map<char, int> counts;
  for (auto& l : lines) {
    ASSERT_EQ(l.size(), 20'000u);
    ASSERT_EQ(std::count(l.begin(), l.end(), l[0]), 20'000);
    counts[l[0]]++;
  }
  EXPECT_EQ(counts, (std::map<char, int>{{'a', 100}, {'b', 100}, {'c', 100}}));
}

TEST(ChildProc, WriteToAProgramThatNeverReadsTimesOutAndStopsTheGroup) {
  Harness h;
  auto [msg, pid, writes] = h.run<std::tuple<std::string, uint32_t, int>>(
      [&]() -> Task<std::tuple<std::string, uint32_t, int>> {
        auto sp = co_await start("sleep 100 & echo ready; exec sleep 100");
        EXPECT_EQ(co_await sp.out.next(), "ready");
        int writes = 0;
        try {
          for (;;) {
            co_await sp.proc->write_line(std::string(4096, 'x'));
            ++writes;
          }
        } catch (const tw::Error& e) {
          co_return std::tuple{e.message(), sp.proc->pid(), writes};
        }
      },
      20ms);
  EXPECT_EQ(msg, "provider input write timed out; process stopped");
  EXPECT_GT(writes, 0);
  EXPECT_TRUE(group_gone_soon(pid));
}

TEST(ChildProc, WriteAfterTheProgramClosedItsInputFails) {
  Harness h;
  auto errors = h.run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    auto sp = co_await start("exec 0<&-; echo ready; exec sleep 100");
    EXPECT_EQ(co_await sp.out.next(), "ready");
    std::vector<std::string> errors;
    for (int i = 0; i < 2; ++i) {
      try {
        co_await sp.proc->write_line("hello");
        errors.push_back("ok");
      } catch (const tw::Error& e) {
        errors.push_back(e.message());
      }
    }
    co_await sp.proc->kill();
    co_return errors;
  });
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "provider input write failed");
  EXPECT_TRUE(errors[1] == "provider process is not accepting input" || errors[1] == "provider input writer stopped")
      << errors[1];
}

TEST(ChildProc, KillGivesAGracePeriodThenForces) {
  struct Case {
    const char* script;
    bool ignores_term;
  };
  for (Case c : {Case{"echo ready; exec sleep 100", false}, Case{"trap '' TERM; echo ready; sleep 100; sleep 100", true}}) {
    SCOPED_TRACE(c.script);
    Harness h;
    auto [elapsed, second] = h.run<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>(
        [&]() -> Task<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> {
          auto sp = co_await start(c.script);
          EXPECT_EQ(co_await sp.out.next(), "ready");
          auto t0 = tw::SteadyClock::now();
          co_await sp.proc->kill();
          auto t1 = tw::SteadyClock::now();
          co_await sp.proc->kill();
          auto t2 = tw::SteadyClock::now();
          EXPECT_TRUE(group_gone_soon(sp.proc->pid()));
          EXPECT_EQ(co_await sp.proc->wait_exit(), std::nullopt);
          co_return std::pair{t1 - t0, t2 - t1};
        });
    if (c.ignores_term) {
      EXPECT_GE(elapsed, 3s);
      EXPECT_LT(elapsed, 4s);
    } else {
      EXPECT_LT(elapsed, 3s);
    }
    EXPECT_LT(second, 500ms);
  }
}

// A background job that ignores SIGTERM ends with the program that started
// it, whether the program is stopped or ends on its own.
TEST(ChildProc, BackgroundJobIgnoringTermDoesNotOutliveTheProgram) {
  struct Case {
    const char* script;
    bool stop;  // kill(), else wait for the program's own end
  };
  const std::string job = "(trap '' TERM; echo ready; exec sleep 100 >/dev/null 2>&1) </dev/null & ";
  for (Case c : {Case{"exec sleep 100", true}, Case{"exit 0", false}}) {
    SCOPED_TRACE(c.script);
    Harness h;
    std::string script = job + c.script;
    uint32_t pid = h.run<uint32_t>([&]() -> Task<uint32_t> {
      auto sp = co_await start(script);
      EXPECT_EQ(co_await sp.out.next(), "ready");
      if (c.stop) co_await sp.proc->kill();
      EXPECT_EQ(co_await sp.proc->wait_exit(), std::nullopt);
      co_return sp.proc->pid();
    });
    // Not only signalled: ended by the time the stop returned.
    EXPECT_TRUE(group_gone(pid));
  }
}

// A helper that started a session of its own is out of the group's reach,
// yet a stop ends it too, with what it started in its own group.
TEST(ChildProc, StopEndsDescendantsInASessionOfTheirOwn) {
  Harness h;
  tw::TempDir dir("tw-proc-setsid");
  const fs::path pids = dir / "pids";
  // The helper leads a new session and starts a grandchild in it; both
  // ignore SIGTERM, as Codex's shell-environment snapshot may.
  // A third, in a session of its own too, was handed to init at once: no
  // walk from the program finds it, its mark does.
  const fs::path orphan = dir / "orphan";
  const std::string script = "setsid sh -c 'trap \"\" TERM; sleep 100 & echo $$ $! > " + pids.string() +
                             "; wait' </dev/null >/dev/null 2>&1 & "
                             "( setsid sh -c 'echo $$ > " + orphan.string() + "; exec sleep 100' </dev/null >/dev/null 2>&1 & ); "
                             "while [ ! -s " + pids.string() + " ] || [ ! -s " + orphan.string() +
                             " ]; do sleep 0.01; done; echo ready; exec sleep 100";
  h.run<int>([&]() -> Task<int> {
    auto sp = co_await start(script);
    EXPECT_EQ(co_await sp.out.next(), "ready");
    co_await sp.proc->kill();
    co_return 0;
  });
  std::istringstream in(tw::read_file(pids));
  pid_t helper = 0, grandchild = 0;
  in >> helper >> grandchild;
  ASSERT_GT(helper, 0);
  ASSERT_GT(grandchild, 0);
  for (pid_t p : {helper, grandchild}) {
    // Ended by the time the stop returned: gone, or a zombie of its new parent.
    std::string stat;
    try {
      stat = tw::read_file(fs::path("/proc") / std::to_string(p) / "stat");
    } catch (const tw::Error&) {
      continue;
    }
    const auto close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(stat.substr(close + 2, 1), "Z") << p << ": " << stat;
  }
  // Killed by then; init reaps it.
  const pid_t adopted = static_cast<pid_t>(std::stol(tw::read_file(orphan)));
  ASSERT_GT(adopted, 0);
  EXPECT_TRUE(group_gone_soon(static_cast<uint32_t>(adopted)));
}

TEST(ChildProc, ExitDescriptions) {
  struct Case {
    const char* script;
    std::optional<std::string> want;
  };
  std::string last8;
  for (int i = 13; i <= 20; ++i) last8 += (i > 13 ? "\n" : "") + fmt::format("line{}", i);
  std::vector<Case> cases = {
      {"echo oops >&2; exit 0", std::nullopt},
      {"for i in $(seq 1 20); do echo line$i >&2; done; exit 3", "exit code 3: " + last8},
      {"exit 5", "exit code 5"},
      {"kill -9 $$", "killed by signal"},
      // Closes its output but keeps running: killed after the grace period.
      {"exec 1>&-; echo bye >&2; exec sleep 100", "killed by signal: bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Harness h;
    auto got = h.run<std::optional<std::string>>([&]() -> Task<std::optional<std::string>> {
      auto sp = co_await start(c.script);
      while (co_await sp.out.next()) {
      }
      co_return co_await sp.proc->wait_exit();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(ChildProc, KeepsTheLastSixtyStandardErrorLines) {
  Harness h;
  auto tail = h.run<std::string>([&]() -> Task<std::string> {
    auto sp = co_await start("for i in $(seq 1 100); do echo e$i >&2; done; exit 1");
    while (co_await sp.out.next()) {
    }
    co_await sp.proc->wait_exit();
    co_return sp.proc->stderr_tail();
  });
  std::string want;
  for (int i = 41; i <= 100; ++i) want += (i > 41 ? "\n" : "") + fmt::format("e{}", i);
  EXPECT_EQ(tail, want);
}

TEST(ChildProc, LastLines) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"one\r\ntwo\nthree\n", 2, "two\nthree"},
                                         {"", 8, ""},
                                         {"a\nb", 8, "a\nb"},
                                         {"a\n\nb\n", 2, "\nb"},
                                         {"x\ny\nz", 0, ""}}) {
    EXPECT_EQ(last_lines(c.text, c.n), c.want) << c.text;
  }
}

// Lines as read; an overlong line shows as "<too long N>" and reading goes on.
TEST(ChildProc, OutputLines) {
  struct Case {
    const char* script;
    std::vector<std::string> want;
    std::optional<std::string> error;
  };
  const std::string limit = std::to_string(kMaxLineBytes);
  const std::string over = std::to_string(kMaxLineBytes + 1);
  std::vector<Case> cases = {
      {"printf 'a\\r\\nb\\n\\nc'", {"a", "b", "", "c"}, std::nullopt},
      {"head -c 1048576 /dev/zero | tr '\\0' x; echo; echo after", {std::string(1 << 20, 'x'), "after"}, std::nullopt},
      {"echo ok; printf 'bad\\377\\n'", {"ok"}, "stream did not contain valid UTF-8"},
      {"printf 'caf\\303\\251\\n'", {"caf\xC3\xA9"}, std::nullopt},
      // The longest line kept, then one byte more: read past, and the next line comes.
      {"head -c 16777216 /dev/zero | tr '\\0' x; echo; head -c 16777217 /dev/zero | tr '\\0' y; echo; echo after",
       {std::string(kMaxLineBytes, 'x'), "<too long " + over + ">", "after"}, std::nullopt},
      {"echo first; head -c 50000000 /dev/zero | tr '\\0' z", {"first", "<too long 50000000>"}, std::nullopt},
  };
  static_assert(kMaxLineBytes == 16777216);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Harness h;
    reset_line_bytes_peak();
    auto [lines, error] = h.run<std::pair<std::vector<std::string>, std::optional<std::string>>>(
        [&]() -> Task<std::pair<std::vector<std::string>, std::optional<std::string>>> {
          auto sp = co_await start(c.script);
          std::vector<std::string> lines;
          std::optional<std::string> error;
          try {
            for (;;) {
              try {
                auto l = co_await sp.out.next();
                if (!l) break;
                lines.push_back(std::move(*l));
              } catch (const LineTooLong& e) {
                EXPECT_EQ(e.message(), fmt::format("line too long ({} bytes, at most {})", e.bytes(), limit));
                lines.push_back("<too long " + std::to_string(e.bytes()) + ">");
              }
            }
          } catch (const tw::Error& e) {
            error = e.message();
          }
          co_await sp.proc->kill();
          co_return std::pair{lines, error};
        });
    EXPECT_EQ(lines, c.want);
    EXPECT_EQ(error, c.error);
    // Whatever the program writes, a line never holds more than the limit.
    EXPECT_LE(line_bytes_peak(), kMaxLineBytes);
  }
}

TEST(ChildProc, StartFailures) {
  Harness h;
  tw::TempDir dir;
  fs::path plain = dir / "not-executable";
  tw::write_file_atomic(plain, "#!/bin/sh\n", 0644);
  auto msgs = h.run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::string> msgs;
    for (auto [prog, cwd] : std::vector<std::pair<fs::path, fs::path>>{
             {"/nonexistent/agent", "/"}, {plain, "/"}, {"/bin/sh", "/nonexistent-folder"}}) {
      try {
        ChildProc::spawn(ex, prog, {"-c", "true"}, cwd, kEnv);
        msgs.push_back("started");
      } catch (const tw::Error& e) {
        msgs.push_back(e.message() + " | " + (e.causes().empty() ? "" : e.causes()[0]));
      }
    }
    co_return msgs;
  });
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "failed to start /nonexistent/agent | No such file or directory (os error 2)");
  EXPECT_EQ(msgs[1], "failed to start " + plain.string() + " | Permission denied (os error 13)");
  EXPECT_EQ(msgs[2], "failed to start /bin/sh | No such file or directory (os error 2)");
}

TEST(ChildProc, ReleasingARunningProgramKillsItsGroup) {
  Harness h;
  uint32_t pid = h.run<uint32_t>([&]() -> Task<uint32_t> {
    auto sp = co_await start("sleep 100 & echo ready; exec sleep 100");
    EXPECT_EQ(co_await sp.out.next(), "ready");
    co_return sp.proc->pid();
  });
  // The group was signalled when the last reference went; the leader is reaped in the background.
  EXPECT_TRUE(group_gone_soon(pid));
}

TEST(RunCollect, CollectsOutputAndStopsAtTheLimit) {
  Harness h;
  auto res = h.run<std::vector<RunResult>>([&]() -> Task<std::vector<RunResult>> {
    std::vector<RunResult> out;
    RunSpec quick;
    quick.program = "/bin/sh";
    quick.args = {"-c", "echo out; echo err >&2; exit 4"};
    quick.env = kEnv;
    out.push_back(co_await run_collect(quick));
    RunSpec slow = quick;
    slow.args = {"-c", "sleep 100 & echo started; sleep 100"};
    out.push_back(co_await run_collect(slow));
    co_return out;
  }, 50ms);
  EXPECT_EQ(res[0].out, "out\n");
  EXPECT_EQ(res[0].err, "err\n");
  EXPECT_EQ(res[0].exit_code, 4);
  EXPECT_FALSE(res[0].timed_out);
  EXPECT_TRUE(res[1].timed_out);
  EXPECT_EQ(res[1].out, "started\n");
}

}  // namespace

namespace {

// A group written down by one run is ended by a later one only while its
// leader is the same process: the same boot and the same start time.
TEST(GroupRecords, EndOnlyTheGroupThatWasWrittenDown) {
  struct Case {
    const char* name;
    unsigned long long start_shift;
    bool other_boot;
    bool ended;
  };
  const Case cases[] = {
      {"the recorded group", 0, false, true},
      {"a later program with the reused id", 1, false, false},
      {"a group of another boot", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", "sleep 300 & sleep 300; wait", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may get there first
    std::optional<GroupRecord> rec;
    for (int i = 0; i < 500 && !(rec = group_record(static_cast<uint32_t>(pid))); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(rec);
    // What is stored reads back as it was.
    auto back = GroupRecord::parse(rec->pgid, rec->text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->boot, rec->boot);
    EXPECT_EQ(back->start, rec->start);
    rec->start += c.start_shift;
    if (c.other_boot) rec->boot = "another-boot";
    EXPECT_EQ(end_leftover_group(*rec), c.ended);
    int status = 0;
    if (!c.ended) {
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
      ::kill(-pid, SIGKILL);
    }
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(group_gone_soon(static_cast<uint32_t>(pid)));
  }
  for (const char* bad : {"", "boot", " 12", "boot x", "boot 12x", "boot -1", "boot 12 ", "boot 12 a b", "boot 12 a=b"})
    EXPECT_FALSE(GroupRecord::parse(42, bad)) << bad;
  EXPECT_FALSE(GroupRecord::parse(0, "boot 12"));
  // A record with a mark reads back with it; one of an earlier version has none.
  auto marked = GroupRecord::parse(42, "boot 12 Ab-9_z");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->mark, "Ab-9_z");
  EXPECT_EQ(marked->text(), "boot 12 Ab-9_z");
  EXPECT_EQ(GroupRecord::parse(42, "boot 12")->mark, "");
}

// Reaps the child `pid` once it has ended, waiting at most 5 s in short
// steps; false when it still runs.
bool reaped_soon(pid_t pid, int& status) {
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Start-up after a killed run: besides the recorded group, the program's
// descendants that left it (found by the recorded mark) end, but only those
// of the recorded program: never a process without the mark, nor one that
// started before the program (a reused id), nor anything of another boot.
TEST(GroupRecords, EndTheMarkedLeftoversOfTheRecordedProgram) {
  struct Case {
    const char* name;
    unsigned long long start_shift;  // added to the recorded start time
    bool other_boot;
    bool ended;  // the group and the marked process; the unmarked one never
  };
  const Case cases[] = {
      {"left by the previous run", 0, false, true},
      {"ids reused by programs started before the recorded one", 1'000'000, false, false},
      {"another boot", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = "leftover-" + std::to_string(::getpid());
    const std::vector<std::string> marked_env{"PATH=/usr/bin:/bin", "TARNWELL_GUARD=" + mark};
    // The recorded program (in a group of its own), then what it started
    // in sessions of their own, and a process of the same user without the mark.
    pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
      ::setpgid(0, 0);
      std::string e0 = marked_env[0], e1 = marked_env[1];
      char* envp[] = {e0.data(), e1.data(), nullptr};
      ::execle("/bin/sh", "sh", "-c", "sleep 300 & sleep 300; wait", static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
    ::setpgid(leader, leader);
    std::optional<GroupRecord> rec;
    for (int i = 0; i < 500 && !(rec = group_record(static_cast<uint32_t>(leader))); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(rec);
    const pid_t escaped = tw_platform_test::start_in_own_session("exec sleep 300", marked_env);
    const pid_t unmarked = tw_platform_test::start_in_own_session("exec sleep 300", {"PATH=/usr/bin:/bin"});
    ASSERT_GT(escaped, 0);
    ASSERT_GT(unmarked, 0);
    struct KillAll {
      std::vector<pid_t> pids;
      ~KillAll() {
        for (pid_t p : pids) {
          ::kill(-p, SIGKILL);
          ::kill(p, SIGKILL);
          ::waitpid(p, nullptr, 0);
        }
      }
    } kill_all{{leader, escaped, unmarked}};
    // Both carry the mark before the record is acted on.
    for (pid_t p : {leader, escaped}) {
      bool carries = false;
      for (int i = 0; i < 500 && !carries; ++i) {
        try {
          carries = tw::read_file(fs::path("/proc") / std::to_string(p) / "environ").find(marked_env[1]) !=
                    std::string::npos;
        } catch (const tw::Error&) {
        }
        if (!carries) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_TRUE(carries) << p;
    }
    rec->mark = mark;
    rec->start += c.start_shift;
    if (c.other_boot) rec->boot = "another-boot";
    EXPECT_EQ(end_leftover_group(*GroupRecord::parse(rec->pgid, rec->text())), c.ended);
    for (pid_t p : {leader, escaped}) {
      int status = 0;
      if (c.ended) {
        ASSERT_TRUE(reaped_soon(p, status)) << p << " still runs";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << p;
      } else {
        EXPECT_EQ(::waitpid(p, &status, WNOHANG), 0) << p;
      }
    }
    if (c.ended) {
      EXPECT_TRUE(group_gone_soon(static_cast<uint32_t>(leader)));
    }
    EXPECT_EQ(::waitpid(unmarked, nullptr, WNOHANG), 0);
  }
}

}  // namespace
