// Standard input given to a tool: all of it reaches a tool that reads it, and
// a tool that quits before reading it all shows as `input_error` (EPIPE)
// without the SIGPIPE ending this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/src/run_tool.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

using tw::platform::run_tool;
using tw::platform::ToolOptions;

TEST(RunToolInput, AToolThatStopsReadingIsAnInputError) {
  // The default action of SIGPIPE ends the process: this test would not
  // finish if the write raised it.
  struct Restore {
    void (*old)(int) = ::signal(SIGPIPE, SIG_DFL);
    ~Restore() { ::signal(SIGPIPE, old); }
  } restore;
  const std::string big(1 << 20, 'x');  // far over a pipe's buffer
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool quiet;
    int input_error;
    std::size_t out;  // bytes of standard output
  } cases[] = {
      {"reads it all", {"-c", "cat"}, big, false, 0, big.size()},
      {"reads none", {"-c", "exit 0"}, big, false, EPIPE, 0},
      {"reads none, quiet", {"-c", "exit 0"}, big, true, EPIPE, 0},
      {"reads a little", {"-c", "head -c 10"}, big, false, EPIPE, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions opts;
    opts.input = c.input;
    opts.quiet = c.quiet;
    opts.timeout = std::chrono::seconds(60);
    const auto res = run_tool("/bin/sh", c.args, opts);
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(res.input_error, c.input_error);
    EXPECT_EQ(res.out.size(), c.out);
  }
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left waiting";
}

}  // namespace

namespace {

// A program started by the daemon gets its three standard streams and no
// other descriptor, even one the daemon opened without close-on-exec (as
// Asio opens its sockets).
TEST(RunToolDescriptors, OnlyTheStandardStreamsGoAlong) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  struct Case {
    const char* name;
    bool quiet;
    std::optional<std::string> input;
  } cases[] = {{"piped", false, std::nullopt}, {"with input", false, std::string("x")}, {"quiet", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions opts;
    opts.quiet = c.quiet;
    opts.input = c.input;
    // `ls` lists its own descriptors: the three streams and the folder it
    // reads; a quiet tool's listing goes through a file.
    char path[] = "/tmp/tw-fds-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::close(file);
    const std::string listing = c.quiet ? std::string("ls /proc/self/fd > ") + path : "ls /proc/self/fd";
    const auto r = run_tool("/bin/sh", {"-c", listing}, opts);
    ASSERT_TRUE(r.ok());
    std::string out = r.out;
    if (c.quiet) {
      std::ifstream in(path);
      out.assign(std::istreambuf_iterator<char>(in), {});
    }
    ::unlink(path);
    EXPECT_EQ(out, "0\n1\n2\n3\n");
  }
  ::close(leaky);
}

}  // namespace

namespace {

using tw::platform::ToolWatch;

// A run under a watch: the whole environment, standard error alone left
// out, the output cap, and what is taken once the tool has exited.
TEST(RunToolWatch, OptionsShapeTheRun) {
  ::setenv("TW_PROBE", "1", 1);
  const std::vector<std::string> only = {"ONLY=1"};
  std::string ys;  // what `yes` wrote up to the cap and one byte past it
  while (ys.size() < 1001) ys += "y\n";
  ys.resize(1001);
  struct Case {
    const char* name;
    std::string script;
    const std::vector<std::string>* environment;
    bool quiet_err;
    std::optional<std::size_t> max_out;
    bool until_output_end;
    std::string out, err;
    bool out_over;
  } cases[] = {
      {"whole environment", "echo \"$ONLY ${TW_PROBE-unset}\"", &only, false, {}, true, "1 unset\n", "", false},
      {"ours by default", "echo \"${TW_PROBE:+set}\"", nullptr, false, {}, true, "set\n", "", false},
      {"both outputs", "echo out; echo err >&2", nullptr, false, {}, true, "out\n", "err\n", false},
      {"standard error left out", "echo out; echo err >&2", nullptr, true, {}, true, "out\n", "", false},
      {"output cap", "yes", nullptr, false, 1000, true, ys, "", true},
      {"what was written by the exit", "echo hi; sleep 3 &", nullptr, true, {}, false, "hi\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions opts;
    opts.environment = c.environment;
    opts.quiet_err = c.quiet_err;
    opts.max_out = c.max_out;
    opts.watch = ToolWatch{.deadline = tw::SteadyClock::now() + std::chrono::seconds(60),
                           .clock_waits = !c.until_output_end,
                           .until_output_end = c.until_output_end};
    const auto r = run_tool("/bin/sh", {"-c", c.script}, opts);
    EXPECT_EQ(r.ok(), !c.out_over);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out_over, c.out_over);
  }
  ::unsetenv("TW_PROBE");
}

// A tool still running at the deadline is killed and reaped (its group
// when it leads one), and the run fails. With clock waits the run moves the
// virtual clock to the deadline itself; with real waits a deadline already
// passed ends it at the first check.
TEST(RunToolWatch, AToolStillRunningAtTheDeadlineIsKilled) {
  struct Case {
    const char* name;
    bool clock_waits;
    tw::platform::SpawnSpec::Group group;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"clock waits, own group", true, tw::platform::SpawnSpec::Group::own, std::chrono::milliseconds(3000)},
      {"real waits, our group", false, tw::platform::SpawnSpec::Group::inherit, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::TempDir dir("watch");
    const std::string pid_file = (dir.path() / "pid").string();
    tw::VirtualClock clock;
    const auto start = tw::SteadyClock::now();
    ToolOptions opts;
    opts.group = c.group;
    opts.watch = ToolWatch{.deadline = start + c.limit, .every = std::chrono::milliseconds(20), .clock_waits = c.clock_waits};
    try {
      run_tool("/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec sleep 60"}, opts);
      ADD_FAILURE() << "no error";
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "/bin/sh did not finish in time");
    }
    const auto waited = tw::SteadyClock::now() - start;
    EXPECT_GE(waited, c.limit);
    EXPECT_LT(waited, c.limit + std::chrono::milliseconds(20));
    std::ifstream in(pid_file);
    int pid = 0;
    if (in >> pid) {
      EXPECT_NE(::kill(pid, 0), 0) << "the tool was reaped";
    }
  }
}

}  // namespace
