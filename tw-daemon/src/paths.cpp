/*
 * Works out where the data folder lives, creates it with owner-only access, and wraps small path
 * helpers so that a failure names the path it concerns. The environment is read afresh on each
 * call, so the folder chosen by resolve() stays fixed only because its result is passed around.
 */
#include "tw-daemon/src/paths.hpp"

#include "platform/src/run_tool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace tarnwell::paths {

fs::path daemon_home() {
  if (const char* home = std::getenv("TARNWELL_HOME")) return fs::path(home);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".tarnwell";
  return fs::path("/") / ".tarnwell";
}

fs::path user_home() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  return fs::path("/");
}

Paths Paths::resolve() {
  fs::path home = daemon_home();
  std::string shown = home.string();
  // An empty path skips creation, so the error comes from chmod below.
  if (!home.empty()) {
    std::error_code ec;
    // An existing folder is no error here, which is why the mode is set separately afterwards.
    fs::create_directories(home, ec);
    if (ec) throw tw::sys_error(ec.value()).context(fmt::format("cannot create the data folder {}", shown));
  }
  // An empty path fails here with "not found", which is the honest answer.
  if (::chmod(home.c_str(), 0700) != 0)
    throw tw::sys_error(errno).context(fmt::format("cannot set the mode of the data folder {}", shown));
  return Paths{std::move(home)};
}

std::string canonical(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free once
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) throw tw::sys_error(errno).context(fmt::format("cannot resolve {}", path.string()));
  std::string out = utf8_lossy(resolved);
  std::free(resolved);
  return out;
}

void owner_only_if_exists(const fs::path& path) {
  try {
    // The tw:: prefix matters: an unqualified call would pick this same function and recurse.
    tw::owner_only_if_exists(path);
  } catch (const tw::Error& e) {
    throw e.context(fmt::format("cannot restrict {}", path.string()));
  }
}

std::string utf8_lossy(std::string_view s) { return tw::platform::lossy_utf8(s); }

}  // namespace tarnwell::paths
