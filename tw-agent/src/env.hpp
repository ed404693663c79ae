#pragma once
// The owner's login-shell environment: captured once per refresh by running
// the login shell, widened with the usual program folders, and searched for
// programs. Agent programs, version checks and model probes run with it
// instead of the daemon's own environment.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw-agent/src/process.hpp"

namespace tw_agent {

// Printed by the shell just before its environment listing.
inline constexpr std::string_view kEnvMarker = "__TARNWELL_ENV_BEGIN__";

// The login shell's environment, widened by `with_common_paths`. Never
// fails: when the shell ($SHELL, else /bin/zsh) cannot be used, the daemon's
// own environment is used instead and a warning is logged.
Task<EnvMap> login_shell_env();
// Same, with the shell and the environment the shell is started with given
// (nothing: the daemon's own).
Task<EnvMap> login_shell_env_with(const fs::path& shell, std::optional<EnvMap> base = std::nullopt,
                                  std::chrono::nanoseconds limit = std::chrono::seconds(15));

// Runs `shell -l -i -c "<print marker>; command env -0"` in a session of its
// own and parses what follows the marker; nothing when the shell cannot be
// started, passes `limit`, or prints no marker.
Task<std::optional<EnvMap>> capture(const fs::path& shell, std::optional<EnvMap> base = std::nullopt,
                                    std::chrono::nanoseconds limit = std::chrono::seconds(15));

// The listing after the first marker followed by NUL, split at NUL and cut
// at the first "=" of each piece; nothing without a marker.
std::optional<EnvMap> parse_env_listing(std::string_view output);

// `env` with the usual program folders appended to PATH (those not yet in it)
// and HOME filled in when missing.
EnvMap with_common_paths(EnvMap env);

// The daemon's own environment (entries that are not valid UTF-8 converted lossily).
EnvMap own_environment();

// The first executable file named `program` along the map's search path
// (the entry named "path" in any letter case). Empty and relative search-path
// entries are skipped so that nothing is ever run from the current folder.
std::optional<fs::path> which(std::string_view program, const EnvMap& env);

// True when `p` (following links) is a regular file with an execute bit.
bool is_executable_file(const fs::path& p);

}  // namespace tw_agent
