// Safe steps of away mode: the path, command and JSON tests, the runner-file
// walk, and the periods an approval counts in.
#include "tw-daemon/src/away/safe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"

namespace tarnwell::away {

namespace fs = std::filesystem;
namespace tl = tw_protocol::timeline;
using Json = tw_protocol::json::Value;

// A phone that is not away is skipped before the two tests, so an ended period with safe steps off
// vetoes nothing. A running one that fails either test discards the phones already collected: with
// A allowing and B refusing, the answer is none, not A alone.
std::optional<std::vector<SafeSession>> safe_sessions(const store::Store& store) {
  const std::int64_t now = store::now_ms();
  std::vector<SafeSession> out;
  for (const auto& d : store.list_devices()) {
    const std::optional<Session> s = store.away(d.id);
    if (!s || s->ended_at) continue;
    if (!s->state.safe_steps) return std::nullopt;
    // One clock reading serves the whole loop, and the end is exclusive: at `until` == now the
    // period is already over. A period without `until` has no end to pass.
    if (s->state.until && *s->state.until <= now) return std::nullopt;
    out.push_back({d.id, s->state.started_at});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool away_edited(const store::Store& store, std::string_view agent_id, std::int64_t since) {
  for (const auto& item : store.away_resolved(agent_id)) {
    const auto* p = item.kind.get_if<tl::PermissionItem>();
    // Only resolutions marked "away" count, so an edit resolved under another name does not. A
    // step resolved exactly at `since` does count.
    if (!p || !p->resolution || p->resolution->by != "away" || p->resolution->resolved_at < since) continue;
    if (!p->detail) continue;
    const auto& d = p->detail->value;
    // The parsed detail decides, not the tool's name; a step without detail was passed over above.
    if (std::holds_alternative<tl::ToolDetail::Edit>(d) || std::holds_alternative<tl::ToolDetail::Write>(d))
      return true;
  }
  return false;
}

namespace safe {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `path` starts with `root`, both canonical, compared by component.
bool under(const fs::path& root, const fs::path& path) {
  // Comparing whole components keeps a sibling with a longer name out: for root /w/app, the path
  // /w/app2/x differs at "app2", though as text it begins with the root. A path equal to the root
  // counts as under it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a folder written with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool has_dotdot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Only a whole component matches: "a/../b" is caught at its second piece, while "..b" and
    // "a..b" pass.
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// ---- Commands ----

struct Prefix {
  std::array<std::string_view, 3> words;
  std::size_t count;
};

// Words are compared exactly and from the first word on, so a runner given by its full path or
// after a variable assignment matches nothing. `count` says how many of the three slots are in
// use; the rest stay empty and are not compared.
constexpr std::array<Prefix, 20> kPrefixes{{
    {{"python", "-m", "pytest"}, 3},
    {{"npm", "run", "test"}, 3},
    {{"npm", "run", "lint"}, 3},
    {{"npm", "test"}, 2},
    {{"pnpm", "test"}, 2},
    {{"yarn", "test"}, 2},
    {{"bun", "test"}, 2},
    {{"go", "test"}, 2},
    {{"go", "vet"}, 2},
    {{"cargo", "test"}, 2},
    {{"cargo", "check"}, 2},
    {{"cargo", "clippy"}, 2},
    {{"mvn", "test"}, 2},
    {{"swift", "test"}, 2},
    {{"xcodebuild", "test"}, 2},
    {{"gradle", "test"}, 2},
    {{"ruff", "check"}, 2},
    {{"tsc", "--noEmit"}, 2},
    {{"pytest"}, 1},
    {{"eslint"}, 1},
}};

// These are matched as whole words, so "--quiet=1" is not "--quiet". `command` refuses a word
// beginning with "-" that is not in this list, which makes adding an entry here widen what gets
// approved.
constexpr std::array<std::string_view, 13> kOptions{"--",         "-q",        "-v",          "--all",    "--watch",
                                                    "--quiet",    "--noEmit",  "--no-fix",    "--locked", "--verbose",
                                                    "--offline",  "--workspace", "--nocapture"};

// Searched in the raw text before it is split, so quoting does not help: pytest 'a|b' is refused
// as well.
constexpr std::string_view kRefusedInCommand = "&;|`$<>(){}\\\n\r";
// Searched only in words after the prefix that are not known options. A test selector such as
// tests/a.py::test_x is therefore refused for its colon.
constexpr std::string_view kRefusedInPath = "*:=?@[]~";

// How many leading words a known runner prefix takes; 0 for none.
std::size_t prefix_of(const std::vector<std::string>& words) {
  for (const Prefix& p : kPrefixes) {
    if (words.size() < p.count) continue;
    bool all = true;
    for (std::size_t k = 0; k < p.count && all; ++k) all = words[k] == p.words[k];
    if (all) return p.count;
  }
  return 0;
}

// ---- JSON ----

constexpr std::array<std::string_view, 9> kPathKeys{"cwd",       "path",      "new_path",  "old_path",     "movePath",
                                                    "file_path", "move_path", "grantRoot", "notebook_path"};
// Any value under these keys counts as a request except null and false; see `extra_permissions`.
constexpr std::array<std::string_view, 6> kExtraKeys{"network",      "permissions",        "networkAccess",
                                                     "network_access", "sandboxPermissions", "additionalPermissions"};

template <std::size_t N>
bool among(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// One entry of a "fileChange" request: an update or addition, not a move,
// of a path inside the root.
bool file_change(const Json& change, const std::string& root) {
  if (!change.is_object()) return false;
  const auto path = change.find("path");
  if (path == change.end() || !path->is_string() || !inside(root, path->get<std::string>())) return false;
  const auto kind = change.find("kind");
  if (kind == change.end() || !kind->is_object()) return false;
  const auto type = kind->find("type");
  if (type == kind->end() || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  if (t != "update" && t != "add") return false;
  // A move key that is present but null is the same as no move; any other value refuses the
  // change.
  for (const char* key : {"move_path", "movePath"}) {
    const auto m = kind->find(key);
    if (m != kind->end() && !m->is_null()) return false;
  }
  return true;
}

// ---- Runner files ----

constexpr std::array<std::string_view, 50> kRunnerNames{
    "package.json",      ".npmrc",              ".yarnrc",           ".yarnrc.yml",
    ".pnpmfile.cjs",     "pnpm-workspace.yaml", "bunfig.toml",      "deno.json",
    "deno.jsonc",        "tsconfig.json",      ".babelrc",          ".babelrc.json",
    ".mocharc.json",     ".mocharc.yml",       ".mocharc.yaml",     ".mocharc.js",
    ".mocharc.cjs",      "makefile",           "gnumakefile",       "justfile",
    ".justfile",         "pyproject.toml",     "setup.py",          "setup.cfg",
    "tox.ini",           "noxfile.py",         "pytest.ini",        "conftest.py",
    "sitecustomize.py",  "ruff.toml",          ".ruff.toml",        "cargo.toml",
    "build.rs",          "rust-toolchain",     "rust-toolchain.toml", "gemfile",
    "rakefile",          "go.mod",             "go.work",           "package.swift",
    "project.pbxproj",   "pom.xml",            "build.gradle",      "build.gradle.kts",
    "settings.gradle",   "settings.gradle.kts", "gradle.properties", "gradle-wrapper.properties",
    "gradlew",           "mvnw"};
// Compared with the start of the lower-cased name. ".eslintrc" has no final dot so that the bare
// name matches along with ".eslintrc.json".
constexpr std::array<std::string_view, 11> kRunnerStarts{
    "jest.config.",       "vitest.config.",  "vitest.workspace.", "vite.config.", "playwright.config.", "cypress.config.",
    "karma.conf.",        "babel.config.",   "eslint.config.",    ".eslintrc",    "ava.config."};
// Compared exactly, letter case included, at every depth below the project folder. The project
// folder itself is queued without this test, so a project named "build" is still walked.
constexpr std::array<std::string_view, 11> kSkippedFolders{
    ".git", "dist", "Pods", "venv", "build", ".venv", "target", ".build", "DerivedData", "__pycache__", "node_modules"};

constexpr std::size_t kMaxEntries = 20'000;
// The project folder has depth 0 and folders at depth 5 are still read, so a file with five
// folders between it and the root is seen and one with six is not.
constexpr int kMaxDepth = 5;
constexpr std::int64_t kMarginMs = 2'000;

std::int64_t ms_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// The file's own status (a final link not followed) moved at or after
// `threshold`; an unreadable file counts as unchanged.
bool changed(const fs::path& file, std::int64_t threshold) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  std::int64_t modified = ms_of(st.st_mtim);
  // A modification time before the epoch is taken as the latest possible one, so such a file
  // counts as changed whatever the threshold.
  if (modified < 0) modified = std::numeric_limits<std::int64_t>::max();
  // The status change time is included because a program can set the modification time back, but
  // doing so itself moves the status change time.
  return std::max(modified, ms_of(st.st_ctim)) >= threshold;
}

}  // namespace

bool inside(const std::string& folder, const std::string& path) {
  if (folder.empty() || folder.front() != '/' || path.empty()) return false;
  // The length is given because the set begins with a NUL, which would otherwise end the literal
  // and leave an empty set.
  if (path.find_first_of(std::string_view("\0$~\\", 4)) != std::string::npos) return false;
  // This must be tested on the text: climbing to a parent below removes the last component without
  // interpreting "..", so one behind a missing folder would be misread.
  if (has_dotdot(path)) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  fs::path candidate = path.front() == '/' ? fs::path(path) : root / path;
  // Climbs to the nearest entry that exists and judges that one. For folder /w/app and path
  // /w/app/new/a.txt with no "new" there, it tries the file, then /w/app/new, then /w/app, which
  // resolves to the root and passes.
  for (;;) {
    struct stat st {};
    // `lstat` sees a link itself, so a dangling link stops the climb here. `canonical` then fails
    // on it and the answer is false, instead of the link's parent being judged in its place.
    if (::lstat(candidate.c_str(), &st) == 0) {
      const fs::path canonical = fs::canonical(candidate, ec);
      return !ec && under(root, canonical);
    }
    // Only "no such entry" permits climbing. Other failures, such as a denied folder, leave the
    // location unknown and end in false.
    if (errno != ENOENT) return false;
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return false;
    candidate = std::move(parent);
  }
}

bool command(const std::string& command, const std::string& folder, const std::optional<std::string>& cwd) {
  const std::string& dir = cwd ? *cwd : folder;
  // The working folder is checked first because relative words are later resolved against it.
  if (!inside(folder, dir)) return false;
  if (command.find_first_of(kRefusedInCommand) != std::string::npos) return false;
  const std::optional<std::vector<std::string>> words = tw::split_words(command);
  if (!words || words->empty()) return false;
  // The word is refused at any position, even as a plain argument.
  if (std::find(words->begin(), words->end(), "sudo") != words->end()) return false;
  const std::size_t start = prefix_of(*words);
  if (start == 0) return false;
  const bool tsc = (*words)[0] == "tsc";
  // Relative words are resolved where the command runs, not at the project root: with folder
  // /w/app and cwd "web", the word "src/a" is tested as /w/app/web/src/a.
  const std::string base = dir.front() == '/' ? dir : folder + "/" + dir;
  for (std::size_t i = start; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (among(w, kOptions)) continue;
    // `tsc` takes a value after a boolean option, so "tsc --noEmit false" would write output files
    // although each word looks harmless.
    if (tsc && w == "false") return false;
    if (!w.empty() && w.front() == '-') return false;
    if (w.find_first_of(kRefusedInPath) != std::string::npos) return false;
    // Every remaining word is treated as a path, even one meant as a name. A plain name that does
    // not exist resolves to its nearest existing ancestor and so passes. An empty word stands for
    // the working folder.
    const std::string target = w.empty() ? base : w.front() == '/' ? w : base + "/" + w;
    if (!inside(folder, target)) return false;
  }
  return true;
}

bool paths_inside(const Json& input, const std::string& root) {
  if (input.is_array()) {
    for (const auto& v : input)
      if (!paths_inside(v, root)) return false;
    return true;
  }
  if (!input.is_object()) return true;
  for (auto it = input.begin(); it != input.end(); ++it) {
    // A value that is not a string is not tested here but is still searched below, so a "path" key
    // holding an object or a list hides nothing inside it. A bare string in a list has no key and
    // is not tested.
    if (among(it.key(), kPathKeys) && it->is_string() && !inside(root, it->get<std::string>())) return false;
    if (!paths_inside(*it, root)) return false;
  }
  return true;
}

bool deletion(std::string_view text) {
  // The marks are written in lower case, so the text must be lowered before the search. They match
  // anywhere, so a text that merely mentions /dev/null counts too.
  const std::string t = tw::lower_case(text);
  for (std::string_view mark : {"/dev/null", "*** delete file:", "deleted file mode", "\"delete\"", "\"remove\""})
    if (t.find(mark) != std::string::npos) return true;
  return false;
}

bool deletion_edit(const Json& value) {
  if (value.is_array()) {
    for (const auto& v : value)
      if (deletion_edit(v)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  const auto ns = value.find("new_string");
  const auto os = value.find("old_string");
  // An old text "x" with the new text "" is a deletion. With both empty nothing is removed, and
  // when either is absent or not a string the object is not an edit of this shape.
  if (ns != value.end() && os != value.end() && ns->is_string() && os->is_string() &&
      ns->get_ref<const std::string&>().empty() && !os->get_ref<const std::string&>().empty())
    return true;
  for (const char* key : {"is_delete", "delete"}) {
    const auto f = value.find(key);
    if (f != value.end() && f->is_boolean() && f->get<bool>()) return true;
  }
  // Descends into the values so that an edit nested in a list of edits is found as well.
  for (const auto& v : value)
    if (deletion_edit(v)) return true;
  return false;
}

bool deletes(const tl::PermissionItem& item) {
  // Text that is not valid UTF-8 is written with replacement characters
  // rather than refused, so a bad byte cannot hide a deletion mark.
  if (deletion(item.input.dump(-1, ' ', false, Json::error_handler_t::replace))) return true;
  // The text search cannot see an empty replacement, which carries none of the marks, so the
  // structure is examined too.
  if (deletion_edit(item.input)) return true;
  if (item.detail) {
    if (const auto* e = std::get_if<tl::ToolDetail::Edit>(&item.detail->value); e && e->diff && deletion(*e->diff))
      return true;
  }
  return false;
}

bool extra_permissions(const Json& input) {
  if (input.is_array()) {
    for (const auto& v : input)
      if (extra_permissions(v)) return true;
    return false;
  }
  if (!input.is_object()) return false;
  for (auto it = input.begin(); it != input.end(); ++it) {
    // An empty string, a zero or an empty object under such a key still counts as asking; only
    // null and false read as not asking.
    if (among(it.key(), kExtraKeys) && !it->is_null() && !(it->is_boolean() && !it->get<bool>())) return true;
    if (extra_permissions(*it)) return true;
  }
  return false;
}

std::optional<SafeStep> classify(const tl::PermissionItem& item, const std::string& root) {
  try {
    if (item.kind != tl::PermissionKind::Tool) return std::nullopt;
    // These refusals look at the raw input and come before any approval, so they hold for every
    // tool, also where the parsed detail shows less than the input does.
    if (deletes(item) || extra_permissions(item.input) || !paths_inside(item.input, root)) return std::nullopt;
    if (item.tool_name == "fileChange") {
      if (!item.input.is_object()) return std::nullopt;
      const auto changes = item.input.find("_file_changes");
      // Exactly one change is accepted, since the detail judged below holds a single path. An
      // empty list or a second change is refused.
      if (changes == item.input.end() || !changes->is_array() || changes->size() != 1) return std::nullopt;
      if (!file_change(changes->front(), root)) return std::nullopt;
    }
    if (!item.detail) return std::nullopt;
    const auto& d = item.detail->value;
    // The paths in the detail are tested again although the input passed: they are separate fields
    // and need not stand under one of the known path keys.
    if (const auto* s = std::get_if<tl::ToolDetail::Shell>(&d))
      return command(s->command, root, s->cwd) ? std::optional(SafeStep::Test) : std::nullopt;
    if (const auto* r = std::get_if<tl::ToolDetail::Read>(&d))
      return inside(root, r->path) ? std::optional(SafeStep::Read) : std::nullopt;
    if (const auto* e = std::get_if<tl::ToolDetail::Edit>(&d)) {
      if (!inside(root, e->path) || (e->diff && deletion(*e->diff))) return std::nullopt;
      return SafeStep::Edit;
    }
    if (const auto* w = std::get_if<tl::ToolDetail::Write>(&d)) {
      // A write whose preview is present but empty would leave an empty file, so it is refused;
      // one without a preview is judged by its path alone.
      if (!inside(root, w->path) || (w->preview && w->preview->empty())) return std::nullopt;
      return SafeStep::Edit;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // an unexpected shape is not safe
  }
}

bool defines_runner(std::string_view path) {
  const fs::path p{std::string(path)};
  const std::string raw = p.filename().string();
  if (raw.empty() || raw == "." || raw == "..") return false;
  const std::string name = tw::lower_case(raw);
  if (among(name, kRunnerNames)) return true;
  for (std::string_view s : kRunnerStarts)
    if (name.starts_with(s)) return true;
  if (name.ends_with(".xctestplan")) return true;
  // These two names are too common to count alone, so the parent folder must be ".cargo". A caller
  // passing a bare name never gets this match, nor the folder matches below.
  if ((name == "config" || name == "config.toml") && tw::lower_case(p.parent_path().filename().string()) == ".cargo")
    return true;
  bool yarn = false, releases = false;
  for (const auto& c : p) {
    const std::string part = c.string();
    if (iequals(part, ".mvn")) return true;
    yarn |= iequals(part, ".yarn");
    releases |= iequals(part, "releases") || iequals(part, "plugins");
  }
  // Both components must occur: .yarn/releases/yarn.cjs matches, while .yarn/cache/a.zip and
  // releases/a.txt do not.
  return yarn && releases;
}

bool runner_files_changed(const std::string& root, std::int64_t since) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return true;
  // Subtracts the margin without overflowing at the lowest values. For `since` 10,000 the
  // threshold is 8,000, so a change at 8,000 counts.
  const std::int64_t threshold =
      since < std::numeric_limits<std::int64_t>::min() + kMarginMs ? std::numeric_limits<std::int64_t>::min()
                                                                    : since - kMarginMs;

  // Runner files beside the project's ancestors (a workspace above it).
  for (fs::path dir = base.parent_path();; dir = dir.parent_path()) {
    // Only the direct entries of each ancestor are looked at, and an ancestor that cannot be
    // listed is skipped.
    fs::directory_iterator it(dir, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        if (defines_runner(entry.filename().string()) && changed(entry, threshold)) return true;
      }
    }
    ec.clear();
    // The filesystem root is its own parent, which ends the climb after it has been searched.
    if (dir == dir.parent_path()) break;
  }

  // The project itself, breadth first, bounded in depth and size.
  std::deque<std::pair<fs::path, int>> queue{{base, 0}};
  std::size_t entries = 0;
  while (!queue.empty()) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    fs::directory_iterator it(dir, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The budget is shared by the whole walk and counts each entry read, folders included. Entry
      // 20,001 ends it with true, because the remainder was not looked at.
      if (++entries > kMaxEntries) return true;
      // The link's own status is used, so a link to a folder is not a directory here. It is not
      // entered, which rules out cycles, but its name is still tested as a file's.
      const fs::file_status st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      const fs::path& entry = it->path();
      const std::string name = entry.filename().string();
      if (fs::is_directory(st)) {
        if (!among(name, kSkippedFolders) && depth + 1 <= kMaxDepth) queue.emplace_back(entry, depth + 1);
        continue;
      }
      // The path relative to the project is passed, not the bare name, so that folder rules such
      // as .cargo/config can match.
      if (defines_runner(entry.lexically_relative(base).string()) && changed(entry, threshold)) return true;
    }
    ec.clear();
  }
  return false;
}

}  // namespace safe
}  // namespace tarnwell::away
