#pragma once
// Running a short system tool to completion on the calling thread, with its
// output captured. A program name without "/" is looked up through PATH.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

struct ToolOptions {
  // Standard input given to the tool (the null device when absent).
  std::optional<std::string> input;
  // Killed with its process group, and reaped, after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // "NAME=value" entries set in the tool's environment (the rest is ours).
  std::vector<std::string> env;
  // Standard output and error go to the null device, not to us: for tools
  // that leave a background child behind (which would hold our pipes open).
  bool quiet = false;
  // More standard output than this many bytes stops the reading: the tool's
  // process group is killed and `out_over` set (`out` keeps max_out + 1 bytes at most).
  std::optional<std::size_t> max_out;
};

// Throws tw::Error when the program cannot be started ("cannot run {program}"
// with the system error as cause); a tool that starts and fails is a result.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args, const ToolOptions& opts = {});

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
using tw::lossy_utf8;
// Text without leading and trailing white space.
std::string trim(std::string_view text);

}  // namespace tw::platform
