/*
 * Lists one folder for a picker and searches folder trees by name, both starting from the roots
 * that the store yields. A requested path goes through picker_directory with those roots before it
 * is opened, and the listing sends each child through it too. The search instead walks breadth
 * first without following links, under limits on depth and entries examined, then ranks its
 * matches. Both turn native paths into lossy UTF-8 only for the result and keep the native form
 * for file system calls.
 */
#include "tw-daemon/src/system/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/system/policy.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::system {

namespace {

using tw_protocol::system::DirEntry;
using tw_protocol::system::DirListing;

// unique_ptr does not call its deleter on null, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entries of an open folder, without "." and "..".
template <class F>
void for_each_entry(DIR* d, F&& f) {
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!f(*e, name)) return;
  }
}

// Whether `dir` holds an entry named ".git" whose own metadata can be read
// (`follow`: through a link to its target).
bool has_git(const fs::path& dir, bool follow) {
  // The type of the entry is not checked, so a plain file named ".git", as linked worktrees have,
  // counts as well. Without follow, a dangling link counts too.
  struct stat st;
  const fs::path git = dir / ".git";
  return (follow ? ::stat(git.c_str(), &st) : ::lstat(git.c_str(), &st)) == 0;
}

std::string text_of(const fs::path& p) { return tw::lossy_utf8(p.native()); }

constexpr std::array<std::string_view, 14> kSkippedNames = {
    "dist",     "Pods",        "venv",        "build",        "Music",       "target",  "Movies",
    "Library",  "AppData",     "Pictures",    "DerivedData",  "__pycache__", "node_modules", "Applications"};

// A lower rank is better. An even rank is a match with a git entry and the odd one above it the
// same kind of match without: 0 and 1 exact, 2 and 3 prefix, 4 and 5 inside the name.
struct Candidate {
  unsigned rank;
  unsigned depth;
  DirEntry entry;
};

}  // namespace

bool search_skips(std::string_view name) {
  // The comparison is case-sensitive: "build" is skipped, "Build" is searched.
  if (!name.empty() && name.front() == '.') return true;
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

DirListing list_dir(const store::Store& store, const std::optional<std::string>& path) {
  const std::vector<fs::path> roots = folder_roots(store);
  const std::string trimmed = path ? std::string(tw::trim_ascii(*path)) : std::string();
  // A missing or blank path opens the first root, so folder_roots has to give at least one.
  const fs::path target = trimmed.empty() ? roots.front() : expand_home(trimmed);
  const fs::path dir = picker_directory(target.native(), roots);

  DirHandle d(::opendir(dir.c_str()));
  if (!d) throw tw::sys_error(errno).context(fmt::format("cannot read {}", text_of(dir)));

  DirListing out;
  out.path = text_of(dir);
  for_each_entry(d.get(), [&](const dirent&, std::string_view name) {
    if (name.front() == '.') return true;
    fs::path resolved;
    try {
      resolved = picker_directory((dir / name).native(), roots);
    } catch (const tw::Error&) {
      return true;  // a broken link, or one that leads out of the roots
    }
    std::error_code ec;
    if (!fs::is_directory(resolved, ec) || ec) return true;
    // The entry keeps the name seen in the folder but carries the resolved path, so a link leads
    // straight to its target.
    out.entries.push_back(DirEntry{tw::lossy_utf8(name), text_of(resolved), true, has_git(resolved, false)});
    return true;
  });

  // The first root also serves as the way to the other roots, which are added here unless a child
  // already resolved to the same path.
  if (same_path(dir, roots.front())) {
    for (std::size_t i = 1; i < roots.size(); ++i) {
      const std::string text = text_of(roots[i]);
      const bool present =
          std::any_of(out.entries.begin(), out.entries.end(), [&](const DirEntry& e) { return e.path == text; });
      if (present) continue;
      const fs::path last = roots[i].filename();
      // A root such as "/" has no last component, so its full text becomes the name.
      out.entries.push_back(DirEntry{last.empty() ? text : text_of(last), text, true, has_git(roots[i], false)});
    }
  }

  // Sort by the lower-cased name, computed once per entry; stable for ties.
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(out.entries.size());
  // The move is only a cast here: the lower-cased key is computed before the pair's constructor
  // empties the entry.
  for (auto& e : out.entries) keyed.emplace_back(tw::lower_case(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.entries.clear();
  for (auto& k : keyed) out.entries.push_back(std::move(k.second));

  if (dir.has_relative_path()) {
    const fs::path parent = dir.parent_path();
    // A parent is offered only while it still lies within some root, so going up stops at the top
    // of the roots.
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return path_starts_with(parent, r); });
    if (inside) out.parent = text_of(parent);
  }
  return out;
}

std::vector<DirEntry> search_dirs(const store::Store& store, const std::optional<std::string>& root,
                                  std::string_view query, std::size_t limit) {
  const std::string q = tw::lower_case(tw::trim_ascii(query));
  if (q.empty()) return {};
  const std::vector<fs::path> roots = folder_roots(store);

  std::deque<std::pair<fs::path, unsigned>> queue;
  if (root) {
    // A folder that picker_directory rejects throws to the caller, unlike in list_dir, where a
    // rejected child is just left out.
    queue.emplace_back(picker_directory(expand_home(*root).native(), roots), 0);
  } else {
    for (const auto& r : roots) queue.emplace_back(r, 0);
  }

  std::vector<Candidate> found;
  std::size_t examined = 0;
  bool stopped = false;
  while (!queue.empty() && !stopped) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    DirHandle d(::opendir(folder.c_str()));
    // A folder that cannot be opened is passed over, so it does not end the whole search.
    if (!d) continue;
    const int fd = ::dirfd(d.get());
    for_each_entry(d.get(), [&, &folder = folder, depth = depth](const dirent& e, std::string_view name) {
      // The count spans all folders of the search, and reaching the limit ends both this walk and
      // the outer loop. Matches found so far are still ranked and returned.
      if (examined >= kSearchMaxEntries) {
        stopped = true;
        return false;
      }
      ++examined;  // every entry reached counts, skipped or not
      if (search_skips(name)) return true;
      bool is_dir = e.d_type == DT_DIR;
      // Some file systems do not report a type, so it is looked up. Not following links matches
      // the DT_DIR test, and so a link loop cannot trap the walk.
      if (e.d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) return true;
      fs::path path = folder / name;
      const std::string l = tw::lower_case(name);
      unsigned base = 6;
      if (l == q) base = 0;
      else if (l.starts_with(q)) base = 2;
      else if (l.find(q) != std::string::npos) base = 4;
      if (base < 6) {
        const bool git = has_git(path, true);
        found.push_back(Candidate{base + (git ? 0u : 1u), depth, DirEntry{tw::lossy_utf8(name), text_of(path), true, git}});
      }
      // Matching folders are searched too. The path is moved only here, after has_git and text_of
      // have used it.
      if (depth + 1 <= kSearchMaxDepth) queue.emplace_back(std::move(path), depth + 1);
      return true;
    });
  }

  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    // Rank decides first, then depth, then the shorter path: a prefix match with git at depth 3
    // comes before one without at depth 0, as 2 is less than 3. Full ties keep the order of the
    // walk.
    return std::make_tuple(a.rank, a.depth, a.entry.path.size()) < std::make_tuple(b.rank, b.depth, b.entry.path.size());
  });
  std::vector<DirEntry> out;
  const std::size_t n = std::min({limit, kSearchMaxResults, found.size()});
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(found[i].entry));
  return out;
}

}  // namespace tarnwell::system
