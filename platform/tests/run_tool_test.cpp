// Standard input given to a tool: all of it reaches a tool that reads it, and
// a tool that quits before reading it all shows as `input_error` (EPIPE)
// without the SIGPIPE ending this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/src/run_tool.hpp"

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
