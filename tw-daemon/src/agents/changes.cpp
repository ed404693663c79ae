/*
 * Takes a snapshot of the git work trees an agent touches and later reports which files changed,
 * with line counts. A snapshot is a git tree object built through a temporary index, so the
 * repository's own index stays as it is; comparing means taking a second snapshot and diffing the
 * two trees. The turn state collects one baseline per work tree, first for the agent's folder and
 * then for the folders its tool calls name, and it must hold a baseline before a change can be
 * seen. The git work runs on the blocking pool under a time limit, on copies of the state.
 * Failures are not thrown: they show up as an incomplete result or a count of skipped paths.
 */
#include "tw-daemon/src/agents/changes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/src/run_tool.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/json.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tarnwell::agents::changes {

namespace asio = boost::asio;
using tw_protocol::timeline::FileChangeKind;

namespace {

// Environment names that git run here must not inherit: ours are set below.
bool replaced_env(std::string_view entry) {
  // An entry without an equals sign is taken whole as the name, since substr accepts npos as a
  // length.
  const auto name = entry.substr(0, entry.find('='));
  return name == "GIT_OPTIONAL_LOCKS" || name == "GIT_TERMINAL_PROMPT" || name == "GIT_INDEX_FILE" ||
         name == "GIT_CONFIG_COUNT" || name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

// A non-zero status is still a result here; only a run that could not be finished or read gives
// none.
struct GitExit {
  int status = -1;
  std::string out;
};

// One git run; the exit status and output when git exited by itself and its
// output could be read. git takes real time, so the waits between checks are
// real waits for its output; only the deadline is read on tw::SteadyClock. Under a
// VirtualClock a run therefore moves no time itself: it ends when git does,
// or when the test has moved the clock past the deadline.
std::optional<GitExit> run_git(const fs::path& folder, const std::vector<std::string>& args,
                               const std::optional<fs::path>& index, const std::optional<std::string>& input,
                               Deadline deadline, const ConfigOverrides& config) {
  // Several runs share one deadline, so once it has passed no further process is started.
  if (tw::SteadyClock::now() >= deadline) return std::nullopt;
  // The file system monitor and the hooks are programs a repository can configure, so both are off
  // for each run. Literal pathspecs keep a name such as "a*.c" from being read as a pattern.
  std::vector<std::string> git_args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                       "--literal-pathspecs", "-C", folder.string()};
  git_args.insert(git_args.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  // The list is the whole environment of the child, so the inherited entries are copied first,
  // without the names set below. An inherited GIT_CONFIG_COUNT would otherwise clash with the
  // numbered pairs.
  for (char** e = environ; e && *e; ++e)
    if (!replaced_env(*e)) env_s.emplace_back(*e);
  env_s.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env_s.emplace_back("GIT_TERMINAL_PROMPT=0");
  if (index) env_s.push_back("GIT_INDEX_FILE=" + index->string());
  // git reads numbered pairs: one override gives GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0 and
  // GIT_CONFIG_VALUE_0. Unlike a "-c name=value" argument, a key passed this way may itself
  // contain an equals sign.
  if (!config.empty()) {
    env_s.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
    for (size_t i = 0; i < config.size(); ++i) {
      env_s.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
      env_s.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
    }
  }

  // git stays in the daemon's process group and alone is killed at the
  // deadline; its standard error goes to the null device.
  tw::platform::ToolOptions opts;
  opts.environment = &env_s;
  opts.group = tw::platform::SpawnSpec::Group::inherit;
  opts.quiet_err = true;
  opts.input = input;
  opts.max_out = kMaxGitOutput;
  opts.watch = tw::platform::ToolWatch{.deadline = deadline, .every = kPoll};
  tw::platform::ToolResult r;
  try {
    r = tw::platform::run_tool("git", git_args, opts);
  } catch (const tw::Error&) {
    return std::nullopt;
  }
  // Output over the limit is dropped whole, because a cut list of paths would parse as a shorter
  // but valid one.
  if (r.out_over || !r.exited) return std::nullopt;
  return GitExit{r.status, std::move(r.out)};
}

// The pieces of NUL-separated output, empty ones skipped.
std::vector<std::string_view> nul_pieces(std::string_view s) {
  // For "a", NUL, "b", NUL the last round starts at i == size, finds nothing to add and moves i
  // past the end, which stops the loop. A last piece without a NUL is kept.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// An absolute `rel` replaces the base, as it does for `cd`. "/r" with "a" gives "/r/a"; an empty
// base gives `rel` unchanged.
std::string join_path(const std::string& base, std::string_view rel) {
  if (rel.starts_with('/')) return std::string(rel);
  if (base.empty() || base.ends_with('/')) return base + std::string(rel);
  return base + "/" + std::string(rel);
}

// Drivers of filter programs named by the repository's own configuration
// (any scope but global and system), switched off for one run.
std::optional<ConfigOverrides> repository_filters_off(const std::string& root, Deadline deadline) {
  // With these options the output alternates between scope and name. `run_git` is called rather
  // than `run`, because status 1 with no output means that nothing matched and must be told from a
  // failure.
  auto got = run_git(root, {"config", "-z", "--show-scope", "--name-only", "--get-regexp", "^filter\\."},
                     std::nullopt, std::nullopt, deadline, {});
  if (!got) return std::nullopt;
  ConfigOverrides out;
  if (got->status == 1 && got->out.empty()) return out;  // none configured
  if (got->status != 0) return std::nullopt;
  const auto pieces = nul_pieces(got->out);
  if (pieces.size() % 2 != 0) return std::nullopt;
  std::set<std::string> drivers;
  for (size_t i = 0; i < pieces.size(); i += 2) {
    const auto scope = pieces[i];
    const auto name = pieces[i + 1];
    if (scope == "global" || scope == "system") continue;
    const auto last = name.rfind('.');
    // The driver's name lies between "filter." and the last dot and may contain dots: in
    // "filter.a.b.clean" the last dot is at 10, so three characters from 7 give "a.b".
    // "filter.clean" has its last dot at 6 and names no driver.
    if (!name.starts_with("filter.") || last == std::string_view::npos || last < 7) continue;
    drivers.insert(std::string(name.substr(7, last - 7)));
  }
  // The set gives each driver one group of overrides, however many of its keys are configured.
  // `required` must be false as well, since git fails on a file whose required filter cannot run.
  for (const auto& d : drivers) {
    for (const char* key : {"clean", "smudge", "process"}) out.emplace_back("filter." + d + "." + key, "");
    out.emplace_back("filter." + d + ".required", "false");
  }
  return out;
}

struct NameStatus {
  std::string status, path;
  std::optional<std::string> old_path;
};

// Reads records of a status and one path, or two paths for renames and copies: "M", "a", "R100",
// "old", "new" gives a change of "a" and a rename from "old" to "new". One path that is not UTF-8
// or a record cut short fails the whole list.
std::optional<std::vector<NameStatus>> parse_name_status(std::string_view text) {
  const auto pieces = nul_pieces(text);
  for (auto p : pieces)
    if (!tw::is_utf8(p)) return std::nullopt;
  std::vector<NameStatus> out;
  for (size_t i = 0; i < pieces.size();) {
    NameStatus e;
    e.status = std::string(pieces[i++]);
    const bool two = e.status.starts_with('R') || e.status.starts_with('C');
    if (i + (two ? 2 : 1) > pieces.size()) return std::nullopt;
    if (two) e.old_path = std::string(pieces[i++]);
    e.path = std::string(pieces[i++]);
    out.push_back(std::move(e));
  }
  return out;
}

// Path -> "added\tremoved".
std::optional<std::map<std::string, std::string>> parse_numstat(std::string_view text) {
  const auto pieces = nul_pieces(text);
  for (auto p : pieces)
    if (!tw::is_utf8(p)) return std::nullopt;
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < pieces.size();) {
    const auto piece = pieces[i++];
    const auto t1 = piece.find('\t');
    const auto t2 = t1 == std::string_view::npos ? t1 : piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    std::string counts(piece.substr(0, t2));
    auto path = piece.substr(t2 + 1);
    // A rename has nothing after the second tab; its old and new paths follow as two pieces. The
    // counts are filed under the new path, which is also the `path` that `parse_name_status`
    // gives.
    if (path.empty()) {
      if (i + 2 > pieces.size()) return std::nullopt;
      path = pieces[i + 1];
      i += 2;
    }
    out[std::string(path)] = std::move(counts);
  }
  return out;
}

// Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; larger values are
// refused after the loop. The "-" git prints for a binary file gives nothing.
std::optional<uint32_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Only the first letter counts, since a rename carries a score, as in "R100". Copies and type
// changes come out as Modified.
FileChangeKind kind_of(std::string_view status) {
  if (status.starts_with('A')) return FileChangeKind::Added;
  if (status.starts_with('D')) return FileChangeKind::Deleted;
  if (status.starts_with('R')) return FileChangeKind::Renamed;
  return FileChangeKind::Modified;
}

// The one result of a blocking worker, handed over through a channel so the
// worker never touches the waiting task's objects.
template <class R>
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;

// A cancelled wait has to leave as an exception, so that it is not taken for a worker that gave no
// result. Other channel errors leave `out` empty.
template <class R>
tw::Task<void> receive_result(std::shared_ptr<ResultChannel<R>> ch, std::optional<R>& out) {
  auto [ec, got] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (!ec) out = std::move(got);
}

// Runs `f` on the blocking pool and waits at most `limit` for it (on
// `within`); nothing when the limit passed first or `f` failed. A late `f`
// finishes on its own and its result is dropped with the channel.
template <class R, class F>
tw::Task<std::optional<R>> wait_worker(std::chrono::nanoseconds limit, F f) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets the worker deliver it even before the receive has started. The shared
  // pointer keeps the channel alive for a worker that ends after the waiter has gone.
  auto ch = std::make_shared<ResultChannel<R>>(ex, 1);
  asio::post(tw::blocking_pool(), [ch, f = std::move(f)]() mutable {
    std::optional<R> r;
    try {
      r = f();
    } catch (...) {
    }
    // Sent after a failure too, with an empty result, so the waiter need not sit out the whole
    // limit.
    ch->try_send(boost::system::error_code{}, std::move(r));
  });
  std::optional<R> got;
  auto wait = receive_result<R>(ch, got);
  const bool in_time = co_await tw_agent::within(limit, std::move(wait));
  if (!in_time) co_return std::nullopt;
  co_return got;
}

// Called inside the worker, so a job's deadline runs from its real start. Time spent queued for
// the pool counts only against the limit of the waiting task.
Deadline step_deadline() { return tw::SteadyClock::now() + kStepLimit; }

}  // namespace

// Compares component by component: "/a/b" sorts before "/a-b", although '-' is the smaller byte.
// Spellings that differ only in repeated slashes are the same key.
bool PathLess::operator()(const std::string& a, const std::string& b) const {
  return fs::path(a).compare(fs::path(b)) < 0;
}

// Only picks a name; git creates the file when `snapshot` runs `read-tree`.
TempIndex::TempIndex() : path_(fs::temp_directory_path() / ("tw-index-" + tw::uuid_v4())) {}

TempIndex::~TempIndex() {
  // The error code keeps the destructor from throwing, also when a file was never created. The
  // lock file can be left behind by a git killed while it wrote the index.
  std::error_code ec;
  fs::remove(path_, ec);
  fs::remove(fs::path(path_.string() + ".lock"), ec);
}

// Folds every kind of failure, a non-zero exit included, into an empty result.
std::optional<std::string> run(const fs::path& folder, const std::vector<std::string>& args,
                               const std::optional<fs::path>& index, const std::optional<std::string>& input,
                               Deadline deadline, const ConfigOverrides& config) {
  auto got = run_git(folder, args, index, input, deadline, config);
  if (!got || got->status != 0) return std::nullopt;
  return std::move(got->out);
}

namespace {

// git finds a work tree through an entry named `.git` in the folder or one
// above it, unless its environment names the repository. With neither,
// `rev-parse --show-toplevel` can only fail, so it is not started: most turns
// in a folder outside any repository then start no process at all. Anything
// that cannot be told for certain (a relative path, an unreadable folder)
// leaves the answer to git.
bool git_may_find_work_tree(const fs::path& dir) {
  if (std::getenv("GIT_DIR") || std::getenv("GIT_WORK_TREE")) return true;
  // git walks up from the folder's real path, past any symbolic link.
  std::error_code real_ec;
  const fs::path real = fs::canonical(dir, real_ec);
  if (real_ec || !real.is_absolute()) return true;
  for (fs::path d = real;; d = d.parent_path()) {
    std::error_code ec;
    // The entry itself is examined, so a `.git` that is a broken link still counts as present.
    // "Not found" may arrive as an error or as a file type, and both are accepted; another error
    // leaves the answer to git.
    const auto st = fs::symlink_status(d / ".git", ec);
    if (ec ? ec != std::errc::no_such_file_or_directory : st.type() != fs::file_type::not_found) return true;
    // The root folder is checked before the walk ends here: for "/srv/a" the entries tried are
    // "/srv/a/.git", "/srv/.git" and "/.git".
    if (!d.has_relative_path()) return false;
  }
}

}  // namespace

// The path may be a file or may not exist yet, so the search starts at the nearest existing
// folder: "/r/new/x" starts at "/r" while "/r/new" is absent.
std::optional<std::string> work_tree(const fs::path& path, Deadline deadline) {
  fs::path dir = path;
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) break;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
  if (!git_may_find_work_tree(dir)) return std::nullopt;
  auto out = run(dir, {"rev-parse", "--show-toplevel"}, std::nullopt, std::nullopt, deadline);
  if (!out || !tw::is_utf8(*out)) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  if (out->empty()) return std::nullopt;
  return out;
}

// Starts from the tree of HEAD and reads each path git reports as changed or untracked from disk,
// so the result describes the files as they lie there, not what is staged. Untracked files are
// included. git stores the new objects in the repository's object database.
std::optional<Baseline> snapshot(const std::string& root, Deadline deadline) {
  const auto filters_off = repository_filters_off(root, deadline);
  if (!filters_off) return std::nullopt;
  // Untracked files are listed one by one, so that the limits below apply to each file and not to
  // a whole folder.
  auto status = run(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"},
                    std::nullopt, std::nullopt, deadline, *filters_off);
  if (!status) return std::nullopt;
  const auto pieces = nul_pieces(*status);
  std::set<std::string> paths;
  bool cut = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto entry = pieces[i];
    if (entry.size() < 4) return std::nullopt;
    const auto path = entry.substr(3);
    if (!tw::is_utf8(path)) return std::nullopt;
    paths.emplace(path);
    // A rename puts the old path in the next piece: "R  b" is followed by "a". Both are taken, so
    // that "b" is added to the temporary index and "a" removed from it.
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') {
      if (++i >= pieces.size() || !tw::is_utf8(pieces[i])) return std::nullopt;
      paths.emplace(pieces[i]);
    }
    // The list stops at the limit, and `cut` then marks the baseline as incomplete. A rename adds
    // two paths, so the set can end one above the limit.
    if (paths.size() >= kMaxStatusPaths) {
      cut = true;
      break;
    }
  }

  TempIndex index;
  // A repository without a commit has no HEAD tree, and its temporary index starts empty.
  const bool has_head =
      run(root, {"rev-parse", "-q", "--verify", "HEAD^{tree}"}, std::nullopt, std::nullopt, deadline).has_value();
  if (!run(root, {"read-tree", has_head ? "HEAD" : "--empty"}, index.path(), std::nullopt, deadline, *filters_off))
    return std::nullopt;

  Baseline out;
  std::string buffer;
  uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    const std::string full = join_path(root, p);
    if (::lstat(full.c_str(), &st) != 0) {
      // A path that is gone is still passed on: `update-index --remove` then drops it from the
      // temporary index. With any other error its state is unknown and it counts as skipped.
      if (errno == ENOENT || errno == ENOTDIR) {
        buffer.append(p).push_back('\0');
      } else {
        out.skipped.push_back(p);
      }
      continue;
    }
    bool include = true;
    if (S_ISDIR(st.st_mode)) {
      // git lists an untracked folder that is a repository of its own with a trailing slash, and
      // that one is left out. A submodule's path has no slash and is included.
      include = !p.ends_with('/');
    } else if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<uint64_t>(st.st_size);
      // A file that does not fit adds nothing to `total`, so smaller files after it can still be
      // taken. The size is checked first, which keeps the sum from overflowing.
      include = size <= kMaxFileBytes && total + size <= kMaxSnapshotBytes;
      if (include) total += size;
    }
    if (include)
      buffer.append(p).push_back('\0');
    else
      out.skipped.push_back(p);
  }
  // With nothing to update the temporary index still equals HEAD, and `write-tree` returns HEAD's
  // tree.
  if (!buffer.empty() &&
      !run(root, {"update-index", "--add", "--remove", "-z", "--stdin"}, index.path(), buffer, deadline, *filters_off))
    return std::nullopt;
  // Writing an index re-reads entries whose time equals the index's own
  // ("racily clean") through the filters too.
  auto tree = run(root, {"write-tree"}, index.path(), std::nullopt, deadline, *filters_off);
  if (!tree || !tw::is_utf8(*tree)) return std::nullopt;
  const auto b = tree->find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  out.tree = tree->substr(b, tree->find_last_not_of(" \t\r\n") - b + 1);
  out.complete = !cut && out.skipped.empty();
  return out;
}

// Both sides are trees of the files on disk, so committing or staging in between does not by
// itself appear as a change. The two diffs use the same options, rename detection included, so
// that their paths match.
std::optional<Observation> compare(const std::string& root, const Baseline& baseline, Deadline deadline) {
  const auto now = snapshot(root, deadline);
  if (!now) return std::nullopt;
  auto names = run(root, {"diff-tree", "-r", "-z", "-M", "--name-status", baseline.tree, now->tree}, std::nullopt,
                   std::nullopt, deadline);
  if (!names) return std::nullopt;
  auto entries = parse_name_status(*names);
  if (!entries) return std::nullopt;
  auto numstat = run(root, {"diff-tree", "-r", "-z", "-M", "--numstat", baseline.tree, now->tree}, std::nullopt,
                     std::nullopt, deadline);
  if (!numstat) return std::nullopt;
  auto counts = parse_numstat(*numstat);
  if (!counts) return std::nullopt;

  // A skipped path is in its tree only with HEAD's content or not at all, so a difference there
  // could be false. Paths skipped on either side are left out of the files and counted once.
  std::set<std::string> skipped(baseline.skipped.begin(), baseline.skipped.end());
  skipped.insert(now->skipped.begin(), now->skipped.end());
  Observation out;
  out.skipped = static_cast<uint32_t>(skipped.size());
  out.complete = baseline.complete && now->complete;
  const std::string root_text = tw::lossy_utf8(root);
  for (auto& e : *entries) {
    if (skipped.count(e.path) || (e.old_path && skipped.count(*e.old_path))) continue;
    const auto it = counts->find(e.path);
    std::optional<uint32_t> added, removed;
    if (it != counts->end()) {
      const auto tab = it->second.find('\t');
      if (tab != std::string::npos) {
        added = parse_count(std::string_view(it->second).substr(0, tab));
        removed = parse_count(std::string_view(it->second).substr(tab + 1));
      }
    }
    // Binary files have no line counts; they are counted as skipped and make the result incomplete
    // instead of being listed with zeros.
    if (!added || !removed) {
      ++out.skipped;
      out.complete = false;
      continue;
    }
    out.files.push_back(ChangedFile{root_text, std::move(e.path), *added, *removed, kind_of(e.status)});
  }
  return out;
}

// Collects the folders a command may work in, starting with `folder`. From "/r", "cd a&&git -C b
// log" gives "/r", "/r/a" and "/r/a/b". The first pass turns unquoted separators into words of
// their own, since "a&&git" would otherwise stay one word; quoted and escaped ones are kept.
std::vector<std::string> shell_folders(std::string_view command, const std::string& folder, int depth) {
  std::string rewritten;
  char quote = 0;
  bool escaped = false;
  for (const char c : command) {
    if (escaped) {
      rewritten.push_back(c);
      escaped = false;
    } else if (c == '"' || c == '\'') {
      if (!quote)
        quote = c;
      else if (quote == c)
        quote = 0;
      rewritten.push_back(c);
    } else if (c == '\\' && quote != '\'') {
      rewritten.push_back(c);
      escaped = true;
    } else if (!quote && (c == '&' || c == '(' || c == ')' || c == ';' || c == '|')) {
      rewritten += " ; ";
    } else {
      rewritten.push_back(c);
    }
  }
  std::vector<std::string> out{folder};
  const auto words = tw::split_words(rewritten);
  // A command that cannot be split into words still yields its starting folder.
  if (!words) return out;
  std::string current = folder;
  bool git = false;
  const auto& w = *words;
  for (size_t i = 0; i < w.size(); ++i) {
    // A new command begins, so a later `-C` belongs to git only if git is named again: in "git
    // status; make -C x" the folder "x" is not taken.
    if (w[i] == ";") {
      git = false;
    } else if (w[i] == "git") {
      git = true;
    } else if (w[i] == "cd") {
      size_t t = i + 1;
      if (t < w.size() && w[t] == "--") ++t;
      if (t >= w.size()) continue;
      const auto& target = w[t];
      // A bare `cd`, or a target that begins with a variable, cannot be resolved here and leaves
      // `current` unchanged.
      if (target == ";" || target.starts_with('$')) continue;
      current = join_path(current, target);
      out.push_back(current);
    } else if (w[i] == "-C" && git) {
      // This folder applies to the one git command only, so `current` does not move.
      if (i + 1 < w.size()) out.push_back(join_path(current, w[i + 1]));
    } else if ((w[i] == "-c" || w[i] == "-lc") && i + 1 < w.size() && depth < kMaxShellDepth) {
      // The argument of a shell's `-c` is read as a command of its own from `current`, down to the
      // depth limit. The inner list repeats `current` as its first entry; `discover` drops such
      // repeats.
      auto inner = shell_folders(w[i + 1], current, depth + 1);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// An edit or a write gives the parent folder of its absolute path; a relative path gives none. A
// shell call without a folder of its own runs in the agent's. Other tools name no folders.
std::vector<std::string> tool_folders(const ToolDetail& detail, const std::string& agent_folder) {
  auto parent_of = [](const std::string& path) -> std::vector<std::string> {
    if (!path.starts_with('/')) return {};
    const fs::path p(path);
    if (!p.has_relative_path()) return {};
    return {p.parent_path().string()};
  };
  if (const auto* e = detail.get_if<ToolDetail::Edit>()) return parent_of(e->path);
  if (const auto* wr = detail.get_if<ToolDetail::Write>()) return parent_of(wr->path);
  if (const auto* sh = detail.get_if<ToolDetail::Shell>())
    return shell_folders(sh->command, sh->cwd.value_or(agent_folder), 0);
  return {};
}

// To be awaited before the agent changes anything, since changes made earlier become part of the
// baseline. A failure still returns a usable state, marked incomplete.
tw::Task<TurnChanges> TurnChanges::begin(std::string agent_folder) {
  TurnChanges state;
  state.work_id = tw::uuid_v7();
  std::vector<std::string> folders{std::move(agent_folder)};
  co_await state.discover(std::move(folders));
  co_return state;
}

// Takes a baseline for each work tree not met before and keeps existing ones, because replacing a
// baseline would hide the changes made since. A folder enters `seen` before its lookup, so one
// that failed or timed out is not tried again.
tw::Task<void> TurnChanges::discover(std::vector<std::string> folders) {
  std::vector<std::string> fresh;
  for (auto& f : folders) {
    if (seen.size() >= kMaxSeen) {
      incomplete = true;
      break;
    }
    if (seen.insert(f).second) fresh.push_back(std::move(f));
  }
  if (fresh.empty()) co_return;
  std::set<std::string, PathLess> known;
  for (const auto& [root, _] : roots) known.insert(root);

  struct Found {
    std::map<std::string, Baseline, PathLess> roots;
    bool incomplete = false;
  };
  // The job owns copies and does not touch `this`, because it may go on running after the wait
  // below has given up.
  auto job = [fresh = std::move(fresh), known = std::move(known)]() {
    const Deadline deadline = step_deadline();
    Found found;
    for (const auto& folder : fresh) {
      if (known.size() + found.roots.size() >= kMaxRoots) {
        found.incomplete = true;
        break;
      }
      auto root = work_tree(folder, deadline);
      // Changes in a folder outside any work tree cannot be observed, so the state can no longer
      // claim to be complete.
      if (!root) {
        found.incomplete = true;
        continue;
      }
      // Two folders of one repository lead to the same root and share its baseline.
      if (known.count(*root) || found.roots.count(*root)) continue;
      auto base = snapshot(*root, deadline);
      if (!base) {
        found.incomplete = true;
        continue;
      }
      found.roots.emplace(std::move(*root), std::move(*base));
    }
    return found;
  };
  auto got = co_await wait_worker<Found>(kStepLimit, std::move(job));
  // On a timeout the baselines already taken by the job are lost with its result.
  if (!got) {
    incomplete = true;
  } else {
    incomplete = incomplete || got->incomplete;
    for (auto& [root, base] : got->roots) roots.emplace(root, std::move(base));
  }
  if (roots.size() >= kMaxRoots) incomplete = true;
}

// True when a root was added or `incomplete` changed. A folder that is merely new to `seen`,
// inside a known root, gives false.
tw::Task<bool> TurnChanges::tool(ToolDetail detail, std::string agent_folder) {
  const size_t before = roots.size();
  const bool was_incomplete = incomplete;
  auto folders = tool_folders(detail, agent_folder);
  co_await discover(std::move(folders));
  const bool grew = roots.size() > before;
  // The baseline of a root found now dates from this tool call, so whatever changed there earlier
  // in the turn is missing from it.
  if (grew) incomplete = true;
  co_return grew || incomplete != was_incomplete;
}

// Compares each root with its baseline and joins the results; the state stays unchanged, so it can
// be called repeatedly. All roots share one deadline, and a root that fails counts as one skipped
// entry without spoiling the others.
tw::Task<Observation> TurnChanges::observe() const {
  auto job = [roots = roots, incomplete = incomplete]() {
    const Deadline deadline = step_deadline();
    Observation out;
    out.complete = !incomplete;
    for (const auto& [root, base] : roots) {
      auto one = compare(root, base, deadline);
      if (!one) {
        ++out.skipped;
        out.complete = false;
        continue;
      }
      std::move(one->files.begin(), one->files.end(), std::back_inserter(out.files));
      out.skipped += one->skipped;
      out.complete = out.complete && one->complete;
    }
    // Sorting comes before the cut below, so which files remain depends on their root and path.
    // This is plain string order, which can differ from the order of the `roots` map.
    std::stable_sort(out.files.begin(), out.files.end(), [](const ChangedFile& a, const ChangedFile& b) {
      return std::tie(a.root, a.path) < std::tie(b.root, b.path);
    });
    if (out.files.size() > kMaxFiles) {
      out.skipped += static_cast<uint32_t>(out.files.size() - kMaxFiles);
      out.files.resize(kMaxFiles);
      out.complete = false;
    }
    return out;
  };
  auto got = co_await wait_worker<Observation>(kStepLimit, std::move(job));
  // Without an answer in time the result has no files, one skipped entry and is marked incomplete,
  // so it cannot be mistaken for "nothing changed".
  if (!got) co_return Observation{{}, 1, false};
  co_return std::move(*got);
}

// The field names and nesting must stay in step with `from_json`, which requires each of them.
std::string TurnChanges::to_json() const {
  std::string text;
  tw_protocol::json::Writer w(text);
  w.begin_object();
  w.plain_key("work_id");
  w.string(work_id);
  w.plain_key("incomplete");
  w.boolean(incomplete);
  w.plain_key("roots");
  w.begin_object();
  for (const auto& [root, base] : roots) {
    w.key(root);
    w.begin_object();
    w.plain_key("tree");
    w.string(base.tree);
    w.plain_key("skipped");
    w.begin_array();
    for (const auto& s : base.skipped) w.string(s);
    w.end_array();
    w.plain_key("complete");
    w.boolean(base.complete);
    w.end_object();
  }
  w.end_object();
  w.plain_key("seen");
  w.begin_array();
  for (const auto& s : seen) w.string(s);
  w.end_array();
  w.end_object();
  return text;
}

// All or nothing: text that does not parse, or a missing or mistyped field, gives a default state,
// never one that is half filled.
TurnChanges TurnChanges::from_json(std::string_view text) {
  TurnChanges out;
  try {
    const auto j = nlohmann::json::parse(text);
    const auto& roots = j.at("roots");
    const auto& seen = j.at("seen");
    if (!roots.is_object() || !seen.is_array()) return {};
    out.work_id = j.at("work_id").get<std::string>();
    out.incomplete = j.at("incomplete").get<bool>();
    for (const auto& [root, b] : roots.items()) {
      Baseline base;
      base.tree = b.at("tree").get<std::string>();
      base.skipped = b.at("skipped").get<std::vector<std::string>>();
      base.complete = b.at("complete").get<bool>();
      // `snapshot` fills this list from an ordered set; sorting gives a stored baseline the same
      // order.
      std::sort(base.skipped.begin(), base.skipped.end());
      out.roots.emplace(root, std::move(base));
    }
    for (const auto& s : seen) out.seen.insert(s.get<std::string>());
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// One key per agent: "a1" gives "work_baseline:a1".
std::string setting_key(std::string_view agent_id) { return "work_baseline:" + std::string(agent_id); }

}  // namespace tarnwell::agents::changes
