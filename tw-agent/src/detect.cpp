/*
 * Locates a provider's program on disk and reads its version. An unset configured path leads to a
 * search that gathers candidates in order of preference (the home folder's launcher, the PATH
 * entries, then editor extensions for Claude) and chooses among them in two passes, first by
 * signature, then by npm folder ownership. Providers without a built-in identity skip all that and
 * use the catalogue and a plain lookup. The only state kept between calls is the mutex-guarded set
 * of paths already warned about.
 */
#include "tw-agent/src/detect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/src/codesign.hpp"
#include "tw-agent/src/acp_catalog.hpp"
#include "tw-agent/src/env.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tw_agent::detect {

namespace {

// Callers get pointers to these objects, and find_with compares those pointers by address to
// enable the Claude-only locations, so each identity must stay a single object.
constexpr Identity kClaude{"claude", "claude", "@anthropic-ai", "claude-code", "Q6L2SF6YDW", "com.anthropic.claude-code"};
constexpr Identity kCodex{"codex", "codex", "@openai", "codex", "2DC432GLL2", "codex"};

constexpr std::string_view kEditorFolders[] = {".vscode",   ".vscode-insiders", ".cursor",
                                               ".windsurf", ".vscode-server",   ".cursor-server"};

// Checks run on `resolved`, while `given` is what a signature match returns. They differ only for
// the launcher in the home folder, which may be a link.
struct Candidate {
  fs::path given;
  fs::path resolved;
};

std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// stat follows links, so a dangling link counts as missing. The file type and execute bits are not
// looked at.
bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::mutex g_reported_mu;
std::set<fs::path>& reported() {
  static std::set<fs::path> s;
  return s;
}

// An exact HOME entry wins even when its value is unusable: an empty or relative HOME yields
// nothing, with no fallback to USERPROFILE. That second name is matched in any letter case.
std::optional<std::string> home_of(const EnvMap& env) {
  std::optional<std::string> home;
  if (auto it = env.find("HOME"); it != env.end()) {
    home = it->second;
  } else {
    for (const auto& [k, v] : env) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "userprofile") {
        home = v;
        break;
      }
    }
  }
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return home;
}

}  // namespace

const Identity* identity(std::string_view provider) {
  if (provider == "claude") return &kClaude;
  if (provider == "codex") return &kCodex;
  return nullptr;
}

// In codesign's syntax the leading "=" marks the rest as requirement text instead of a file name.
// All three clauses must hold together: the chain to Apple, the team in the leaf certificate and
// the program's identifier.
std::string requirement(const Identity& id) {
  return fmt::format("=anchor apple generic and certificate leaf[subject.OU] = \"{}\" and identifier \"{}\"", id.team,
                     id.identifier);
}

std::vector<fs::path> path_candidates(const EnvMap& env, std::string_view name) {
  std::vector<fs::path> out;
  auto it = env.find("PATH");
  if (it == env.end()) return out;
  std::string_view s = it->second;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    std::string_view entry = s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
    // An empty entry means the current folder, so it gives the bare name: "/a::/b" with "codex"
    // yields /a/codex, codex and /b/codex. find_with later drops the relative one.
    out.push_back(entry.empty() ? fs::path(name) : fs::path(entry) / fs::path(name));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

bool verified(std::string_view provider, const fs::path& resolved) {
  const Identity* id = identity(provider);
  if (!id) return false;
  // The signature is checked again on every call; only the warning below is remembered.
  if (tw::platform::codesign_verify(resolved, requirement(*id))) return true;
  bool first = false;
  {
    // The lock covers just the insert and is released before logging. `second` is true only for
    // the first insertion of a path.
    std::lock_guard lk(g_reported_mu);
    first = reported().insert(resolved).second;
  }
  if (first)
    tw::log::write(tw::log::Level::warn, "tw_agent::detect", "skipping provider binary with an unrecognized signature",
                   {{"provider", std::string(id->program)}, {"path", resolved.string()}});
  return false;
}

bool npm_package(std::string_view provider, const fs::path& resolved) {
  const Identity* id = identity(provider);
  if (!id) return false;
  std::vector<fs::path> parts(resolved.begin(), resolved.end());
  std::optional<size_t> nm;
  // Later matches overwrite earlier ones, so the innermost node_modules decides. A dependency
  // nested inside the provider's package is therefore judged by its own scope and name.
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] == "node_modules") nm = i;
  // Scope, package and at least one name below them are needed. For
  // /usr/lib/node_modules/@openai/codex/bin/codex.js, nm is 3 of 8 parts, leaving 4.
  if (!nm || parts.size() - *nm - 1 < 3) return false;
  if (parts[*nm + 1] != id->npm_scope || parts[*nm + 2] != id->npm_package) return false;
  // The folder that holds node_modules: every path from the file up to it must be safe.
  fs::path stop;
  for (size_t i = 0; i < *nm; ++i) stop /= parts[i];
  uid_t me = ::geteuid();
  fs::path p = resolved;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    if (st.st_mode & 022) return false;
    // Tested after the checks, so the stop folder itself is checked too. The second condition ends
    // the walk at the root, whose parent is itself and would otherwise loop forever.
    if (p == stop || !p.has_relative_path()) break;
    p = p.parent_path();
  }
  return true;
}

std::optional<fs::path> find_with(std::string_view provider, const std::optional<std::string>& configured,
                                  const EnvMap& env, const SignatureCheck& check) {
  // A configured path is final: a missing one yields nothing instead of starting the search, and
  // `check` is not called for it.
  if (configured) {
    if (exists_following(*configured)) return fs::path(*configured);
    return std::nullopt;
  }
  const Identity* id = identity(provider);
  if (!id) {
    const auto* entry = acp::catalog(provider);
    if (!entry) return std::nullopt;
    return which(entry->program, env);
  }
  std::vector<Candidate> candidates;
  auto home = home_of(env);
  if (home) {
    fs::path local = fs::path(*home) / ".local/bin" / std::string(id->program);
    if (is_executable_file(local)) {
      if (auto res = resolve(local)) {
        auto dir = res->parent_path();
        bool ok = false;
        // Both sides are resolved before comparing, so a home folder reached through a link still
        // matches. A launcher pointing at ~/.local/share/claude/versions/1.2.3 has the versions
        // folder as its parent and is accepted for Claude; one leading elsewhere is not added
        // here.
        if (auto bin = resolve(fs::path(*home) / ".local/bin"); bin && dir == *bin) ok = true;
        if (!ok && id == &kClaude)
          if (auto ver = resolve(fs::path(*home) / ".local/share/claude/versions"); ver && dir == *ver) ok = true;
        if (ok) candidates.push_back({local, *res});
      }
    }
  }
  std::vector<fs::path> paths = path_candidates(env, id->program);
  if (home && id == &kClaude) {
    for (auto folder : kEditorFolders) {
      std::vector<fs::path> found;
      std::error_code ec;
      fs::directory_iterator it(fs::path(*home) / std::string(folder) / "extensions", ec);
      if (ec) continue;
      // increment(ec) reports a read error through `ec`, where ++ would throw out of the search.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = lossy_utf8(it->path().filename().string());
        if (name.rfind("anthropic.claude-code-", 0) == 0)
          found.push_back(it->path() / "resources/native-binary/claude");
      }
      // Directory iteration has no specified order; sorting makes the choice between several
      // installed extensions repeatable.
      std::sort(found.begin(), found.end());
      paths.insert(paths.end(), found.begin(), found.end());
    }
  }
  for (const auto& p : paths) {
    // Dropping relative paths keeps the result independent of the current folder.
    if (p.empty() || p.string().front() != '/') continue;
    if (!is_executable_file(p)) continue;
    if (auto res = resolve(p)) candidates.push_back({*res, *res});
  }
  // This pass covers all candidates before npm is considered, so a signed copy late in PATH beats
  // an npm install ahead of it.
  for (const auto& c : candidates)
    if (check(provider, c.resolved)) return c.given;
  for (const auto& c : candidates) {
    if (npm_package(provider, c.resolved)) {
      tw::log::write(tw::log::Level::warn, "tw_agent::detect", "no signed copy found; running the npm install",
                     {{"provider", std::string(id->program)}, {"path", c.resolved.string()}});
      return c.resolved;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find(std::string_view provider, const std::optional<std::string>& configured,
                             const EnvMap& env) {
  return find_with(provider, configured, env, verified);
}

Task<std::optional<std::string>> version(const Launcher& l, const EnvMap& env, std::chrono::nanoseconds limit) {
  RunSpec spec;
  spec.program = l.program;
  spec.args = l.args;
  spec.args.push_back("--version");
  spec.env = env;
  spec.limit = limit;
  RunResult res;
  try {
    res = co_await run_collect(std::move(spec));
  } catch (...) {
    co_return std::nullopt;
  }
  if (res.timed_out || res.exit_code != 0) co_return std::nullopt;
  std::string out = lossy_utf8(res.out);
  // Without a newline, find gives npos and substr keeps the whole text. Only this line counts:
  // "1.2.3 \r\nmore" gives "1.2.3", while output starting with a blank line gives nothing.
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = line.size();
  while (b < e && ws(line[b])) ++b;
  while (e > b && ws(line[e - 1])) --e;
  if (b == e) co_return std::nullopt;
  co_return line.substr(b, e - b);
}

}  // namespace tw_agent::detect
