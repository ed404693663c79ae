/*
 * Builds the environment that agent programs run with and looks programs up in it. login_shell_env
 * picks the shell, capture runs it, and parse_env_listing turns the output into a map. If that
 * yields nothing usable, own_environment supplies the map instead. Either way with_common_paths
 * widens PATH last, and which then searches the map it is given rather than the process
 * environment.
 */
#include "tw-agent/src/env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "tw-protocol/src/base/log.hpp"

extern char** environ;

namespace tw_agent {

using namespace std::chrono_literals;

namespace {

// A value that is not valid UTF-8 counts as unset, so callers fall back to their default.
std::optional<std::string> own_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// Empty pieces are kept: "/a::/b" gives "/a", "" and "/b", and an empty string gives one empty
// piece. The views point into s, which must outlive them.
std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    if (c == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
}

}  // namespace

std::optional<EnvMap> parse_env_listing(std::string_view output) {
  std::string text = lossy_utf8(output);
  // The NUL is part of the search, so startup output that merely mentions the marker text does not
  // match. For marker, NUL, "A=1", NUL, "B=x=y", NUL, the map gets A as "1" and B as "x=y".
  std::string marker = std::string(kEnvMarker) + '\0';
  size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + marker.size());
  EnvMap env;
  size_t start = 0;
  // start may equal the size after a trailing NUL; that last piece is empty, has no "=" and is
  // skipped before the break.
  while (start <= rest.size()) {
    size_t nul = rest.find('\0', start);
    std::string_view piece = rest.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return env;
}

Task<std::optional<EnvMap>> capture(const fs::path& shell, std::optional<EnvMap> base, std::chrono::nanoseconds limit) {
  RunSpec spec;
  spec.program = shell;
  // -l and -i make the shell read both its login and its interactive startup files. The NUL
  // separators of env -0 keep values that contain newlines whole, and command bypasses a shell
  // function named env.
  spec.args = {"-l", "-i", "-c", fmt::format("printf '%s\\0' {}; command env -0", kEnvMarker)};
  spec.env = std::move(base);
  spec.new_session = true;  // the whole session is killed at the limit
  spec.limit = limit;
  RunResult res;
  try {
    res = co_await run_collect(std::move(spec));
  } catch (...) {
    co_return std::nullopt;
  }
  // The listing of a run cut off at the limit may be incomplete, so it is not parsed.
  if (res.timed_out) co_return std::nullopt;
  co_return parse_env_listing(res.out);
}

EnvMap own_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[lossy_utf8(entry.substr(0, eq))] = lossy_utf8(entry.substr(eq + 1));
  }
  return env;
}

Task<EnvMap> login_shell_env_with(const fs::path& shell, std::optional<EnvMap> base, std::chrono::nanoseconds limit) {
  // Copied before base is moved into capture on the next line.
  auto fallback = base ? *base : own_environment();
  auto captured = co_await capture(shell, std::move(base), limit);
  // A listing without PATH is treated as a failed capture, since programs could not be found with
  // it.
  if (captured && !captured->empty() && captured->count("PATH")) co_return with_common_paths(std::move(*captured));
  tw::log::warn("tw_agent::env", "could not capture the login shell environment from {}; using the daemon's own",
                shell.string());
  co_return with_common_paths(std::move(fallback));
}

Task<EnvMap> login_shell_env() {
  std::string shell = own_var("SHELL").value_or("/bin/zsh");
  co_return co_await login_shell_env_with(shell);
}

// Existing entries keep their place and so win lookups. With HOME "/h" and PATH "/x:/usr/bin", the
// result starts "/x:/usr/bin:/h/.local/bin:/h/.cargo/bin" and /usr/bin is not added again.
EnvMap with_common_paths(EnvMap env) {
  std::string home;
  if (auto it = env.find("HOME"); it != env.end())
    home = it->second;
  else
    home = own_var("HOME").value_or("");
  std::vector<std::string> entries;
  if (auto it = env.find("PATH"); it != env.end())
    for (auto e : split_colon(it->second)) entries.emplace_back(e);
  for (const std::string& dir : {home + "/.local/bin", home + "/.cargo/bin", std::string("/opt/homebrew/bin"),
                                 std::string("/usr/local/bin"), std::string("/usr/bin"), std::string("/bin"),
                                 std::string("/usr/sbin"), std::string("/sbin")}) {
    if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.push_back(dir);
  }
  std::string path;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) path += ':';
    path += entries[i];
  }
  env["PATH"] = path;
  if (!env.count("HOME")) env["HOME"] = home;
  return env;
}

bool is_executable_file(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  // Any one of the owner, group or other execute bits is enough; whether this process may run the
  // file is not tested.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

std::optional<fs::path> which(std::string_view program, const EnvMap& env) {
  if (program.empty()) return std::nullopt;
  const std::string* search = nullptr;
  for (const auto& [k, v] : env) {
    // Setting bit 0x20 folds an ASCII capital to lower case: 'P' is 0x50 and becomes 0x70, 'p'. If
    // several spellings exist, the first in map order is used.
    if (k.size() == 4 && (k[0] | 0x20) == 'p' && (k[1] | 0x20) == 'a' && (k[2] | 0x20) == 't' && (k[3] | 0x20) == 'h') {
      search = &v;
      break;
    }
  }
  if (!search) return std::nullopt;
  for (auto entry : split_colon(*search)) {
    // An empty or relative entry would find programs relative to the current folder.
    if (entry.empty() || entry.front() != '/') continue;
    // Joining with an absolute program path yields that path itself, so "/bin/ls" is tested as
    // given for each accepted entry.
    fs::path candidate = fs::path(entry) / fs::path(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tw_agent
