#pragma once
// Verifying a program's code signature against a requirement text with the
// system's signature tool (`codesign --verify --strict -R <requirement> <path>`).
// Linux has no such tool at /usr/bin/codesign, so verification fails there
// unless a tool is installed at the configured place; the caller then falls
// back to its other checks. Tests point the tool at a stand-in.
#include <chrono>
#include <filesystem>
#include <string>

namespace tw::platform {

// The signature tool in use; "/usr/bin/codesign" unless changed.
std::filesystem::path codesign_tool();
void set_codesign_tool(std::filesystem::path tool);

// Runs the tool with "--verify", "--strict", "-R", `requirement`, `path`
// (standard streams on the null device, the daemon's environment, a process
// group of its own). True exactly when it exits with status 0 within `limit`;
// at the limit its group is killed and reaped and the answer is false.
// Blocks the calling thread: call it from the blocking pool.
bool codesign_verify(const std::filesystem::path& path, const std::string& requirement,
                     std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace tw::platform
