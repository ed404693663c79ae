#pragma once
// Running a short system tool to completion on the calling thread, with its
// output captured. A program name without "/" is looked up through PATH.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/spawn.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tw::platform {

struct ToolResult {
  bool exited = false;   // ended by exit (not by a signal)
  int status = -1;       // exit status when `exited`
  std::string out;       // standard output
  std::string err;       // standard error
  bool out_over = false;  // stdout passed `max_out`: reading stopped and the tool was killed
  int input_error = 0;    // errno of a failed write of `input` (EPIPE: the tool stopped reading); 0 when all went in
  bool ok() const { return exited && status == 0; }
};

// A run bounded by a deadline on tw::SteadyClock (virtual in tests) rather
// than by `timeout`, with the tool's exit checked every `every`.
struct ToolWatch {
  tw::SteadyClock::time_point deadline;
  std::chrono::milliseconds every{5};
  // How the time between checks passes. False: real time spent waiting for
  // output, so under a VirtualClock the run ends when the tool does or when
  // the test moves the clock past the deadline. True: `tw::sleep_for`, so
  // under a VirtualClock the run moves the clock itself and a tool that
  // hangs is killed at once in real time.
  bool clock_waits = false;
  // After the tool exits: read on until its output ends, up to the deadline
  // (a process it started may still hold it open), or take only what it
  // has already written.
  bool until_output_end = true;
};

struct ToolOptions {
  // Standard input given to the tool (the null device when absent).
  std::optional<std::string> input;
  // Killed with its process group, and reaped, after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // "NAME=value" entries set in the tool's environment (the rest is ours).
  std::vector<std::string> env;
  // The tool's whole environment instead ("NAME=value" entries; `env` is
  // not applied to it). Null: ours with `env`.
  const std::vector<std::string>* environment = nullptr;
  // Standard output and error go to the null device, not to us: for tools
  // that leave a background child behind (which would hold our pipes open).
  bool quiet = false;
  // Standard error alone goes to the null device; standard output is read.
  bool quiet_err = false;
  // own: the tool leads a new process group, and a kill ends the group;
  // inherit: it stays in ours, and a kill ends the tool alone.
  SpawnSpec::Group group = SpawnSpec::Group::own;
  // Bounded by a deadline instead of `timeout` (see ToolWatch).
  std::optional<ToolWatch> watch;
  // More standard output than this many bytes stops the reading: the tool's
  // process group is killed and `out_over` set (`out` keeps max_out + 1 bytes at most).
  std::optional<std::size_t> max_out;
};

// Throws tw::Error when the program cannot be started ("cannot run {program}"
// with the system error as cause), when it did not finish within `timeout`
// ("{program} did not finish within {n}ms") or by the watch's deadline
// ("{program} did not finish in time"; it is killed and reaped when it had
// not exited), or when it could no longer be waited for; a tool that starts
// and fails is a result.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args, const ToolOptions& opts = {});

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
using tw::lossy_utf8;

}  // namespace tw::platform
