/*
 * Decides which folders may serve as working folders and which may be browsed. Paths are first
 * resolved to canonical form and then compared by components, so links and spelling do not change
 * an answer. The breadth rule runs from exact relations to home and the data folder down to a list
 * of well-known names. The browsing roots start with home and grow by agent and job folders that
 * pass the same breadth rule; picker_directory then tests a folder against a list of roots its
 * caller supplies.
 */
#include "tw-daemon/src/system/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::system {

namespace {

// The path's components without empty and "." elements (a trailing slash
// or "a/./b" does not make a path different).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

// On nullopt, `ec` holds the reason, which callers turn into their error. It is cleared first
// because folder_roots reuses one `ec` across its loop.
std::optional<fs::path> resolve(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (p.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Keeps the given spelling when the path cannot be resolved, so too_broad can still compare
// against a data folder that does not exist yet.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = resolve(p, ec);
  return c ? *c : p;
}

constexpr std::array<std::string_view, 15> kTopLevelWords = {
    "library", "private", "volumes", "etc",  "var",   "usr",         "bin",          "dev",
    "home",    "root",    "sbin",    "users", "programdata", "program files", "program files (x86)"};

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a) == components(b);
}

bool path_starts_with(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  // Without the first test an empty base would match every path; the second keeps std::equal from
  // reading past the end of `p`.
  if (b.empty() || b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

bool too_broad_components(const fs::path& canonical) {
  std::vector<std::string> names;
  for (const auto& c : canonical) {
    if (c.empty() || c == "." || c == ".." || c == "/") continue;
    names.push_back(tw::lower_case(c.native()));
  }
  if (names.empty()) return false;
  std::size_t first = 0;
  // "/private/var" is judged by "var" and refused, while "/private/var/x" leaves two names after
  // the skip and passes. "/private" alone is not skipped, so the word list still catches it.
  if (names[0] == "private" && names.size() > 1) first = 1;
  const std::string& x = names[first];
  if (x == "system" || x == "windows") return true;
  const bool single = first + 1 == names.size();
  return single && std::find(kTopLevelWords.begin(), kTopLevelWords.end(), x) != kTopLevelWords.end();
}

bool too_broad_in(const fs::path& folder, const fs::path& home, const fs::path& data) {
  std::error_code ec;
  const auto resolved = resolve(folder, ec);
  if (!resolved) return false;
  const fs::path& p = *resolved;
  // "/" first: with HOME unset or "/" the root is the home folder, and it is
  // still never a working folder.
  if (!p.has_relative_path()) return true;
  // Must come before the ancestor test, since home also starts with its own components and would
  // be refused there.
  if (same_path(p, home)) return false;
  // The arguments are reversed on purpose: this asks whether home lies below `p`, so with home
  // "/Users/ann" the folder "/Users" is refused.
  if (path_starts_with(home, p)) return true;
  if (path_starts_with(p, data)) return true;
  if (same_path(p, home / "Library") || same_path(p, home / "AppData")) return true;
  return too_broad_components(p);
}

bool too_broad(std::string_view folder) {
  const fs::path home = canonical_or_same(paths::user_home());
  const fs::path data = canonical_or_same(paths::daemon_home());
  return too_broad_in(fs::path(folder), home, data);
}

fs::path expand_home(std::string_view text) {
  if (text.empty()) return {};
  if (text.front() != '~') return fs::path(text);
  // Leading slashes are stripped because joining home with an absolute path such as "/x" would
  // discard home and give "/x".
  std::string_view rest = text.substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  fs::path home = paths::user_home();
  return rest.empty() ? home : home / rest;
}

std::vector<fs::path> folder_roots(const store::Store& store) {
  std::error_code ec;
  const auto home = resolve(paths::user_home(), ec);
  if (!home) throw tw::sys_error(ec.value()).context("home folder is unavailable");
  // A root of "/" would contain every absolute path and make the confinement meaningless.
  if (!home->has_relative_path()) throw tw::Error("home folder is unavailable");
  std::vector<fs::path> roots{*home};

  std::vector<std::string> candidates;
  for (const auto& agent : store.list_agents(true)) candidates.push_back(agent.cwd);
  for (const auto& job : store.list_jobs()) {
    if (const auto* a = std::get_if<tw_protocol::rpc::jobs::ActionAgent>(&job.spec.action)) {
      candidates.push_back(a->spec.cwd);
    } else if (const auto* s = std::get_if<tw_protocol::rpc::jobs::ActionShell>(&job.spec.action)) {
      if (s->cwd) candidates.push_back(*s->cwd);
    }
  }

  for (const auto& text : candidates) {
    const auto c = resolve(fs::path(text), ec);
    if (!c) continue;
    if (!fs::is_directory(*c, ec) || ec) continue;
    // Only earlier roots are compared, so order counts: "/srv/a/b" after "/srv/a" is dropped, but
    // in the opposite order both stay.
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return path_starts_with(*c, r); });
    if (inside) continue;
    if (too_broad(c->native())) continue;
    roots.push_back(*c);
  }
  return roots;
}

fs::path picker_directory(std::string_view folder, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const auto c = resolve(fs::path(folder), ec);
  if (!c) throw tw::sys_error(ec.value()).context(fmt::format("folder not found: {}", folder));
  // The resolved folder is compared, so a link inside a root that points elsewhere is judged by
  // its target. The roots must be canonical too, as folder_roots returns them, or the components
  // would not match.
  for (const auto& root : roots)
    if (path_starts_with(*c, root)) return *c;
  throw tw::Error("folder is outside home and known projects");
}

}  // namespace tarnwell::system
