/*
 * Runs the configured signature tool on a file and reduces the outcome to yes or no; a mutex
 * guards the tool's path, which one thread may replace while another reads it.
 */
#include "platform/src/codesign.hpp"

#include "platform/src/run_tool.hpp"
#include "tw-protocol/src/base/error.hpp"

#include <mutex>

namespace tw::platform {

namespace {
std::mutex g_codesign_mu;
std::filesystem::path g_tool = "/usr/bin/codesign";
}  // namespace

std::filesystem::path codesign_tool() {
  std::lock_guard lk(g_codesign_mu);
  return g_tool;
}

void set_codesign_tool(std::filesystem::path tool) {
  std::lock_guard lk(g_codesign_mu);
  g_tool = std::move(tool);
}

bool codesign_verify(const std::filesystem::path& path, const std::string& requirement,
                     std::chrono::milliseconds limit) {
  ToolOptions opts;
  opts.timeout = limit;
  try {
    // codesign_tool() returns a copy made under the lock, so the mutex is free again while the
    // tool runs.
    return run_tool(codesign_tool().string(), {"--verify", "--strict", "-R", requirement, path.string()}, opts).ok();
  } catch (const tw::Error&) {
    return false;  // no checker to run: nothing is verified
  }
}

}  // namespace tw::platform
