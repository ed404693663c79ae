// Safe steps of away mode: each predicate against a real temporary project
// (links pointing out, paths not there yet, a sibling sharing the name's
// start), the runner-file walk with its limits, and the away periods that
// allow or veto an approval, on a real store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tw-daemon/src/away/periods.hpp"
#include "tw-daemon/src/away/safe.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace safe = tarnwell::away::safe;
namespace tl = tw_protocol::timeline;
namespace aw = tw_protocol::away;
using tarnwell::away::SafeSession;
using tarnwell::away::SafeStep;
using Json = nlohmann::json;

// Missing parent folders are made first, so a test can name a deep path in one call. The content
// is a single "x"; the tests here look only at whether a file exists and at its times.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  tw::write_file_atomic(p, "x", 0644);
}

// Uses lstat, so a link would report its own time and not its target's. Seconds become
// milliseconds and the nanoseconds are cut down, never rounded up: 12 s and 345,678,901 ns give
// 12,345. If lstat fails the test is marked failed but goes on, and the zeroed struct makes the
// result 0.
int64_t ctime_ms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1'000'000;
}

// A project beside a sibling whose name starts the same, a folder outside
// it, a link inside pointing out and one pointing within.
class Project : public ::testing::Test {
 protected:
  // Must stay declared before `root`, whose initializer reads it; members are initialized in the
  // order of declaration.
  tw::TempDir dir{"tw-away"};
  fs::path root = dir / "proj";
  std::string r;

  // Runs before each test of the fixture, so every test gets its own fresh tree. The link targets
  // are created before the links, which lets path resolution follow them to real folders.
  void SetUp() override {
    touch(root / "src" / "a.py");
    touch(root / "tests" / "unit" / "test_a.py");
    // "proj2" begins with "proj", so comparing paths as plain text would take this file for part
    // of the project. The cases that name it fail if whole components are no longer compared.
    touch(dir / "proj2" / "x");
    touch(dir / "outside" / "secret");
    // The link itself lies inside the project while everything reached through it does not, so the
    // cases on "out" hold only when links are resolved before judging.
    fs::create_directory_symlink(dir / "outside", root / "out");
    // The opposite of "out": a link whose target is still under the root must remain usable, so
    // refusing links altogether would break the "link_in/a.py" case.
    fs::create_directory_symlink(root / "src", root / "link_in");
    r = root.string();
  }
};

TEST_F(Project, Inside) {
  struct Case {
    std::string root;
    std::string path;
    bool inside;
  };
  // The parent of the project, used to write absolute paths to the sibling and to a root that does
  // not exist.
  const std::string d = dir.path().string();
  // A path is taken relative to the root unless it is absolute, then resolved and compared.
  // "out/not-yet" does not exist, so its nearest existing folder decides: that is "outside", hence
  // false. Empty text, "$", "~", a backslash and a NUL byte are refused outright. The explicit
  // length 7 keeps the NUL and the "b" after it in the string. An empty, relative or missing root
  // refuses everything, even "src".
  const Case cases[] = {
      {r, "src/a.py", true},
      {r, r + "/src/a.py", true},
      {r, r, true},
      {r, "./src", true},
      {r, r + "/src/new/deeper.py", true},  // judged by the nearest existing folder
      {r + "/", "src", true},
      {r, "link_in/a.py", true},
      {r, "out", false},
      {r, "out/secret", false},
      {r, "out/not-yet", false},
      {r, "../proj2/x", false},
      {r, "src/../../proj2", false},
      {r, d + "/proj2/x", false},  // shares the name's start, not a component
      {r, d + "/proj2/none", false},
      {r, "/etc/passwd", false},
      {r, "", false},
      {r, "$HOME/x", false},
      {r, "~/x", false},
      {r, "src\\a.py", false},
      {r, std::string("src/a\0b", 7), false},
      {"", "src", false},
      {"proj", "src", false},
      {d + "/missing", "src", false},
      {r, "src/a.py/under-a-file", false},  // not a folder: refused, not walked up
  };
  // Both strings are printed on failure, as several cases differ only in the root.
  for (const auto& c : cases) EXPECT_EQ(safe::inside(c.root, c.path), c.inside) << c.root << " | " << c.path;
}

TEST_F(Project, Command) {
  struct Case {
    std::string command;
    // Without a value the command runs in the project root.
    std::optional<std::string> cwd;
    bool allowed;
  };
  // A command passes only if it starts with a known test or lint call, spelled exactly, and the
  // other words are accepted flags or paths inside the project. So "-q" passes and "-k slow" does
  // not. Being a harmless path is not enough: "sudo" is refused in any position, and "false" after
  // "--noEmit" is refused although a file not there yet is fine for pytest. Shell operators,
  // globs, expansions, escapes, line breaks and unclosed quotes refuse the whole command.
  const Case cases[] = {
      {"pytest tests/unit -q", {}, true},
      {"pytest", {}, true},
      {"eslint", {}, true},
      {"python -m pytest -v", {}, true},
      {"npm test", {}, true},
      {"npm run test", {}, true},
      {"npm run lint", {}, true},
      {"cargo test --locked --offline", {}, true},
      {"go test --", {}, true},
      {"gradle test", {}, true},
      {"tsc --noEmit", {}, true},
      {"ruff check src", {}, true},
      {"pytest tests #note", {}, true},
      {"pytest tests#note", {}, true},         // "#" inside a word is ordinary
      {"pytest 'tests/unit'", {}, true},       // quotes are removed
      {"pytest \"\"", {}, true},               // an empty word is the working folder
      {"pytest tests/new_file.py", {}, true},  // not there yet
      {"pytest", r + "/src", true},
      {"pytest a.py", "src", true},  // a relative working folder lies under the project
      {"pytest -k slow", {}, false},
      {"pytest > out.txt", {}, false},
      {"sudo pytest", {}, false},
      {"pytest sudo", {}, false},
      {"npm run build", {}, false},
      {"npx jest", {}, false},
      {"tsc --noEmit false", {}, false},
      {"npm", {}, false},
      {"go", {}, false},
      {"cargo build", {}, false},
      {"./gradlew test", {}, false},
      {"Pytest", {}, false},
      {"pytest ../other", {}, false},
      {"pytest /etc", {}, false},
      {"pytest out", {}, false},
      {"pytest", "/etc", false},
      {"pytest", dir.path().string() + "/proj2", false},
      {"pytest 'unclosed", {}, false},
      {"", {}, false},
      {"   ", {}, false},
      {"# only a comment", {}, false},
      {"pytest && rm -rf /", {}, false},
      {"pytest; ls", {}, false},
      {"pytest | cat", {}, false},
      {"pytest `x`", {}, false},
      {"pytest $(x)", {}, false},
      {"pytest <in", {}, false},
      {"pytest {a,b}", {}, false},
      {"pytest a\\ b", {}, false},
      {"pytest\nrm x", {}, false},
      {"pytest\r", {}, false},
      {"pytest tests:1", {}, false},
      {"pytest a=b", {}, false},
      {"pytest te*", {}, false},
      {"pytest t?", {}, false},
      {"pytest @args", {}, false},
      {"pytest [ab]", {}, false},
      {"pytest ~x", {}, false},
  };
  // The "(root)" text serves the failure message only; the predicate receives the empty optional
  // itself.
  for (const auto& c : cases)
    EXPECT_EQ(safe::command(c.command, r, c.cwd), c.allowed) << c.command << " in " << c.cwd.value_or("(root)");
}

TEST_F(Project, PathsInsideDeletionsAndExtraPermissions) {
  struct PathCase {
    Json input;
    bool inside;
  };
  // The search goes through objects and arrays at any depth, and one outside path is enough to
  // fail: in the array case "src" is fine but "../x" is not. Only strings stored under a path key
  // are judged, so a number, a bare string, null or an unrelated key has no say and the answer
  // stays true.
  const PathCase paths[] = {
      {Json{{"path", "src/a.py"}}, true},
      {Json{{"file_path", "/etc/passwd"}}, false},
      {Json{{"nested", {{"cwd", "/etc"}}}}, false},
      {Json::array({Json{{"path", "src"}}, Json{{"new_path", "../x"}}}), false},
      {Json{{"movePath", "out/x"}}, false},
      {Json{{"grantRoot", "/"}}, false},
      {Json{{"notebook_path", "src/n.ipynb"}}, true},
      {Json{{"path", 5}}, true},              // not a string
      {Json{{"other", "/etc/passwd"}}, true},  // not a path key
      {Json("/etc/passwd"), true},
      {Json(), true},
  };
  for (const auto& c : paths) EXPECT_EQ(safe::paths_inside(c.input, r), c.inside) << c.input.dump();

  struct TextCase {
    const char* text;
    bool deletion;
  };
  // Diff headers count wherever they mark a removed file, and so does a quoted "delete" or
  // "remove" in any letter case. The quoted word has to match as a whole, so "deleteAll" does not
  // count, and neither does ordinary prose such as "remove the line".
  const TextCase texts[] = {
      {"--- a/x\n+++ /dev/null\n", true}, {"*** Delete File: x", true}, {"deleted file mode 100644", true},
      {"{\"action\":\"delete\"}", true},  {"{\"Remove\":1}", true},     {"deleted", false},
      {"\"deleteAll\"", false},           {"remove the line", false},   {"", false},
  };
  for (const auto& c : texts) EXPECT_EQ(safe::deletion(c.text), c.deletion) << c.text;

  struct JsonCase {
    Json value;
    bool yes;
  };
  // Replacing some text by nothing is a deletion, while empty by empty removes nothing. A delete
  // flag counts only as the boolean true, not as the string "true". Edits nested in lists are
  // searched too, here down to an array within an array.
  const JsonCase edits[] = {
      {Json{{"old_string", "a"}, {"new_string", ""}}, true},
      {Json{{"old_string", ""}, {"new_string", ""}}, false},
      {Json{{"old_string", "a"}, {"new_string", "b"}}, false},
      {Json{{"edits", Json::array({Json{{"old_string", "x"}, {"new_string", ""}}})}}, true},
      {Json{{"is_delete", true}}, true},
      {Json{{"delete", false}}, false},
      {Json{{"delete", "true"}}, false},
      {Json::array({Json::array({Json{{"delete", true}}})}), true},
  };
  for (const auto& c : edits) EXPECT_EQ(safe::deletion_edit(c.value), c.yes) << c.value.dump();

  // For a permission key only false and null mean "not asked for". Any other value counts as a
  // request, even ones that look empty: 0 and an empty object both give true. Erring this way
  // means an unfamiliar format is refused, not waved through.
  const JsonCase extras[] = {
      {Json{{"network_access", true}}, true},
      {Json{{"network_access", false}}, false},
      {Json{{"network_access", nullptr}}, false},
      {Json{{"sandboxPermissions", Json::array({"x"})}}, true},
      {Json{{"a", {{"network", Json::object()}}}}, true},
      {Json{{"network", 0}}, true},
      {Json::array({Json{{"permissions", "all"}}}), true},
      {Json{{"additionalPermissions", false}}, false},
      {Json::object(), false},
  };
  for (const auto& c : extras) EXPECT_EQ(safe::extra_permissions(c.value), c.yes) << c.value.dump();
}

// Builds a request with the kind left at its default, which the cases below expect to be
// classifiable. The tool name matters too: "fileChange" makes classify look for a "_file_changes"
// entry in the input, as the case without entries shows.
tl::PermissionItem item(std::optional<tl::ToolDetail> detail, Json input = Json::object(),
                        std::string tool = "Tool") {
  tl::PermissionItem p;
  p.request_id = "r1";
  p.tool_name = std::move(tool);
  p.input = std::move(input);
  p.detail = std::move(detail);
  return p;
}

TEST_F(Project, Classify) {
  using D = tl::ToolDetail;
  // The optional working folder is passed on as it is, so leaving it out tests the project root.
  const auto shell = [](std::string c, std::optional<std::string> cwd = {}) {
    return D{D::Shell{std::move(c), std::nullopt, std::move(cwd), {}, {}}};
  };
  // The path is fixed to one inside the project, so whenever an edit case is refused the cause is
  // its diff or its input.
  const auto edit = [](std::optional<std::string> diff) { return D{D::Edit{"src/a.py", std::move(diff)}}; };
  // Wraps exactly one change entry, the only count that classify accepts. `kind` is raw JSON and
  // not a string, so that cases can also pass a malformed one.
  const auto change = [&](Json kind, std::string path = "src/a.py") {
    return Json{{"_file_changes", Json::array({Json{{"path", path}, {"kind", std::move(kind)}}})}};
  };
  struct Case {
    const char* label;
    tl::PermissionItem item;
    // No value means the request is not recognized as a safe step.
    std::optional<SafeStep> step;
  };
  // All checks must agree, and one objection gives no step. For example, the edit from "a" to ""
  // has an inside path and no diff, yet the removal of text in its input refuses it. A write with
  // unknown content still counts as an edit, but one known to be empty does not. For file changes,
  // a move target refuses under either spelling of the key, while a null one counts as absent.
  std::vector<Case> cases = {
      {"test run", item(shell("pytest tests/unit -q")), SafeStep::Test},
      {"test run outside", item(shell("pytest", "/etc")), std::nullopt},
      {"read", item(D{D::Read{"src/a.py"}}), SafeStep::Read},
      {"read outside", item(D{D::Read{"/etc/passwd"}}), std::nullopt},
      {"edit", item(edit("@@\n+x")), SafeStep::Edit},
      {"edit without diff", item(edit(std::nullopt)), SafeStep::Edit},
      {"edit deleting a file", item(edit("deleted file mode 100644")), std::nullopt},
      {"edit removing text", item(edit(std::nullopt), Json{{"old_string", "a"}, {"new_string", ""}}), std::nullopt},
      {"write", item(D{D::Write{"src/b.py", "x"}}), SafeStep::Edit},
      {"write without preview", item(D{D::Write{"src/b.py", std::nullopt}}), SafeStep::Edit},
      {"empty write", item(D{D::Write{"src/b.py", ""}}), std::nullopt},
      {"write through a link out", item(D{D::Write{"out/b.py", "x"}}), std::nullopt},
      {"input path outside", item(edit(std::nullopt), Json{{"file_path", "/etc/hosts"}}), std::nullopt},
      {"network on", item(edit(std::nullopt), Json{{"network_access", true}}), std::nullopt},
      {"network off", item(edit(std::nullopt), Json{{"network_access", false}}), SafeStep::Edit},
      {"network null", item(edit(std::nullopt), Json{{"network_access", nullptr}}), SafeStep::Edit},
      {"search", item(D{D::Search{"x", "grep"}}), std::nullopt},
      {"no detail", item(std::nullopt), std::nullopt},
      {"file change update", item(edit(std::nullopt), change(Json{{"type", "update"}}), "fileChange"),
       SafeStep::Edit},
      {"file change add", item(edit(std::nullopt), change(Json{{"type", "add"}}, "src/new.py"), "fileChange"),
       SafeStep::Edit},
      {"file change delete", item(edit(std::nullopt), change(Json{{"type", "delete"}}), "fileChange"), std::nullopt},
      {"file change move", item(edit(std::nullopt), change(Json{{"type", "update"}, {"move_path", "src/c.py"}}),
                                "fileChange"),
       std::nullopt},
      {"file change camel move", item(edit(std::nullopt),
                                      change(Json{{"type", "update"}, {"movePath", "src/c.py"}}), "fileChange"),
       std::nullopt},
      {"file change null move", item(edit(std::nullopt), change(Json{{"type", "update"}, {"movePath", nullptr}}),
                                     "fileChange"),
       SafeStep::Edit},
      {"file change outside", item(edit(std::nullopt), change(Json{{"type", "add"}}, "/etc/x"), "fileChange"),
       std::nullopt},
      {"file change kind not an object", item(edit(std::nullopt), change(Json("update")), "fileChange"),
       std::nullopt},
      {"file change entry not an object",
       item(edit(std::nullopt), Json{{"_file_changes", Json::array({"src/a.py"})}}, "fileChange"), std::nullopt},
      {"file change with two entries",
       item(edit(std::nullopt),
            Json{{"_file_changes", Json::array({Json{{"path", "src/a.py"}, {"kind", {{"type", "update"}}}},
                                                Json{{"path", "src/b.py"}, {"kind", {{"type", "update"}}}}})}},
            "fileChange"),
       std::nullopt},
      {"file change without entries", item(edit(std::nullopt), Json::object(), "fileChange"), std::nullopt},
  };
  // The same request passes as an edit in the table above, so here only the kind can be what
  // refuses it.
  tl::PermissionItem plan = item(edit(std::nullopt));
  plan.kind = tl::PermissionKind::Plan;
  cases.push_back({"plan", plan, std::nullopt});
  // Likewise a read inside the project, which is a safe step until its kind is changed.
  tl::PermissionItem question = item(D{D::Read{"src/a.py"}});
  question.kind = tl::PermissionKind::Question;
  cases.push_back({"question", question, std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(safe::classify(c.item, r), c.step) << c.label;
}

TEST(AwaySafe, DefinesRunner) {
  struct Case {
    const char* path;
    bool runner;
  };
  // Names and folders are compared without regard to letter case. Some names count anywhere,
  // others only through their folder: "config.toml" counts under ".cargo" and not alone, and any
  // file under ".mvn" counts. Under ".yarn" the releases and plugins folders count but the cache
  // does not. Paths that end without a file name, such as "package.json/" or "src/..", never
  // count.
  const Case cases[] = {
      {"package.json", true},          {"web/Package.JSON", true},        {"Makefile", true},
      {".npmrc", true},                {"jest.config.ts", true},          {".eslintrc.cjs", true},
      {"App.xctestplan", true},        {".cargo/config.toml", true},      {"x/.Cargo/config", true},
      {"config.toml", false},          {".mvn/wrapper/m.jar", true},      {"a/.MVN/x", true},
      {".yarn/releases/yarn.cjs", true}, {"x/.Yarn/Plugins/p.cjs", true}, {".yarn/cache/x.zip", false},
      {"plugins/x.js", false},         {"src/main.py", false},            {"", false},
      {"src/..", false},               {"package.json/", false},          {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe::defines_runner(c.path), c.runner) << c.path;
}

// Makes `count` empty files in `folder`.
void fill(const fs::path& folder, int count) {
  // The folder is made even when `count` is 0, which the limit test uses to add exactly one entry.
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string p = (folder / ("f" + std::to_string(i))).string();
    // Each descriptor is closed within its own round; keeping 20,001 open at once would pass the
    // usual limit for a process.
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    // A fatal assertion leaves only this helper, so after a failure the calling test still runs on
    // with fewer files.
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(AwaySafe, RunnerFilesChanged) {
  struct Case {
    const char* label;
    std::vector<std::string> runners;  // created relative to the temporary folder
    // Positive values place `since` after the change. The first two cases show that a change one
    // second earlier still counts and one a minute earlier no longer does.
    int64_t after_ctime;               // `since` minus the newest runner's status-change time
    bool changed;
  };
  // Depth is counted from the project: "a1/a2/a3/a4/a5/package.json" is the sixth level and is
  // seen, one folder more is not. Folders above the project are looked at as well, which is why a
  // Makefile beside "proj" counts. Skipping goes by the exact name, so "Node_Modules" is walked
  // although runner names ignore case.
  const Case cases[] = {
      {"changed a second before", {"proj/package.json"}, 1'000, true},
      {"changed a minute before", {"proj/package.json"}, 60'000, false},
      {"beside an ancestor", {"Makefile"}, 1'000, true},
      {"deep at depth 6", {"proj/a1/a2/a3/a4/a5/package.json"}, 1'000, true},
      {"deeper than the walk", {"proj/a1/a2/a3/a4/a5/a6/package.json"}, 1'000, false},
      {"in a skipped folder", {"proj/node_modules/x/package.json", "proj/.git/config"}, 1'000, false},
      {"skipped only by exact case", {"proj/Node_Modules/package.json"}, 1'000, true},
      {"not a runner file", {"proj/src/main.py"}, 1'000, false},
      {"runner under .mvn", {"proj/.mvn/wrapper/maven-wrapper.properties"}, 1'000, true},
  };
  for (const auto& c : cases) {
    // A new tree for each case; otherwise the Makefile or package.json of an earlier case would
    // make later ones come out as changed.
    tw::TempDir dir{"tw-runner"};
    // The project has to exist even when the only runner lies beside it, because a project that
    // cannot be resolved is always reported as changed.
    fs::create_directories(dir / "proj" / "src");
    int64_t newest = 0;
    for (const auto& f : c.runners) {
      touch(dir / f);
      // With several files the latest time is the one that counts, so `since` is the stated
      // distance from the most recent of them.
      newest = std::max(newest, ctime_ms(dir / f));
    }
    if (newest == 0) newest = ctime_ms(dir / "proj");
    // If the newest change is at 5,000,000 ms, the 60,000 case asks with 5,060,000 and expects
    // false, the 1,000 case asks with 5,001,000 and expects true.
    EXPECT_EQ(safe::runner_files_changed((dir / "proj").string(), newest + c.after_ctime), c.changed) << c.label;
  }
}

TEST(AwaySafe, RunnerTimesAndLimits) {
  tw::TempDir dir{"tw-runner"};
  const fs::path proj = dir / "proj";
  touch(proj / "pytest.ini");
  // Read before the calls below, each of which moves the real status-change time to the present.
  // The real value is then slightly later than this one, and the margins of whole seconds absorb
  // the difference.
  const int64_t ctime = ctime_ms(proj / "pytest.ini");

  // Setting the modification time back does not hide the change: the
  // status-change time cannot be set back.
  const struct timespec year_ago[2] = {{UTIME_OMIT, UTIME_OMIT}, {::time(nullptr) - 31'536'000, 0}};
  // UTIME_OMIT leaves the access time alone. The modification time goes back 31,536,000 s, which
  // is 365 days.
  ASSERT_EQ(::utimensat(AT_FDCWD, (proj / "pytest.ini").c_str(), year_ago, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(safe::runner_files_changed(proj.string(), ctime + 1'000));
  // Shows the file is not simply always reported: with both times far enough before `since`, the
  // answer is false.
  EXPECT_FALSE(safe::runner_files_changed(proj.string(), ctime + 60'000));
  // A modification time before the epoch counts as the latest possible.
  const struct timespec before_epoch[2] = {{UTIME_OMIT, UTIME_OMIT}, {-10, 0}};
  // Ten seconds before the epoch, a negative value in the file's times.
  ASSERT_EQ(::utimensat(AT_FDCWD, (proj / "pytest.ini").c_str(), before_epoch, AT_SYMLINK_NOFOLLOW), 0);
  // The same `since` gave false four lines of checks earlier; only the modification time has
  // changed in meaning, so it alone turns the answer.
  EXPECT_TRUE(safe::runner_files_changed(proj.string(), ctime + 60'000));
  // Needed before the limit checks: with its time before the epoch this file would count as
  // changed whatever `since` is, and the false results below could not be reached.
  fs::remove(proj / "pytest.ini");

  // An unresolvable project cannot be cleared.
  EXPECT_TRUE(safe::runner_files_changed((dir / "missing").string(), 0));

  // The walk stops being sure past 20,000 entries, but never lists skipped folders.
  const int64_t later = ctime + 3'600'000;
  // These files alone would exceed the limit if they were listed, so a false answer proves that
  // the skipped folder was not opened.
  fill(proj / "node_modules", 20'001);
  EXPECT_FALSE(safe::runner_files_changed(proj.string(), later));
  // The sum is 1 for "node_modules", 1 for "many" and 19,998 files. The limit itself is still
  // within what the walk accepts.
  fill(proj / "many", 19'998);  // with "node_modules" and "many" themselves: 20,000 entries
  EXPECT_FALSE(safe::runner_files_changed(proj.string(), later));
  fill(proj / "more", 0);  // one more entry
  // No runner file exists and `later` is an hour ahead, so the count of 20,001 is the only reason
  // left for true: an unfinished walk is treated as a change.
  EXPECT_TRUE(safe::runner_files_changed(proj.string(), later));
}

// ---- Away periods ---------------------------------------------------------------------

class Periods : public ::testing::Test {
 protected:
  // Time moves only when a test advances it, which makes "one millisecond left" and "just due"
  // exact.
  tw::VirtualClock clock{10'000'000};
  // An SQLite database in memory: every test starts with empty tables and leaves nothing on disk.
  tarnwell::store::Store store = tarnwell::store::Store::open(":memory:");

  // Pairs the phone a moment after the previous one (the store lists the newest first).
  void phone(const std::string& id) {
    // Distinct pairing times give the phones a definite order; the expected lists below depend on
    // it.
    clock.advance(std::chrono::milliseconds(10));
    store.record_device_pairing(id, "Phone", "ios", false);
  }
  // Writes to the store directly, past the notifier and its checks, so a test can store a period
  // that is already due. A second call for the same phone replaces its earlier period.
  void away(const std::string& id, int64_t started_at, bool safe_steps, std::optional<int64_t> until = {}) {
    aw::AwayState s;
    s.mode = aw::AwayMode::Sleep;
    s.started_at = started_at;
    s.until = until;
    s.safe_steps = safe_steps;
    s.source = aw::AwaySource::Focus;
    store.set_away(id, s);
  }
  // Raw SQL reaches states that the helpers above do not produce, such as an ended period or
  // broken JSON.
  void exec(const std::string& text) {
    store.with([&](tarnwell::store::sql::Connection& c) { c.exec(text.c_str()); });
  }
};

TEST_F(Periods, SafeSessionsActiveAndMode) {
  using List = std::optional<std::vector<SafeSession>>;
  EXPECT_FALSE(tarnwell::away::active(store));
  // No list at all, which is different from an empty one: `List()` is an optional without a value.
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List());

  phone("p1");
  phone("p2");
  phone("p3");  // never away
  // Taken after the last pairing, since each pairing moves the clock. Nothing below moves it, so
  // `now + 1` stays ahead and `now` is already due.
  const int64_t now = tw::now_ms();
  away("p1", 100, true);
  EXPECT_TRUE(tarnwell::away::active(store));
  EXPECT_EQ(tarnwell::away::mode(store, "p1"), aw::AwayMode::Sleep);
  EXPECT_EQ(tarnwell::away::mode(store, "p3"), std::nullopt);
  // The third phone is not away and has no influence; only phones with a running period can allow
  // or veto.
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List({{"p1", 100}}));

  away("p2", 200, true, now + 1);
  // One millisecond left is enough to count. The phone paired last comes first, not the one that
  // started first.
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List({{"p2", 200}, {"p1", 100}}));
  away("p2", 200, true, now);  // overdue, not yet ended by the clock: vetoes
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List());
  EXPECT_EQ(tarnwell::away::mode(store, "p2"), aw::AwayMode::Sleep);  // still away until ended
  away("p2", 200, false);  // away without safe steps: vetoes
  // One veto empties the whole result, although "p1" still allows safe steps.
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List());

  // A revoked phone keeps its row but no longer counts.
  ASSERT_TRUE(store.revoke_device("p2"));
  // With the vetoing phone revoked, the period of "p1" counts again without having been stored
  // anew.
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List({{"p1", 100}}));

  // An ended period is passed over.
  exec("UPDATE away_sessions SET ended_at = 5 WHERE device_id = 'p1'");
  // Only ended, revoked and never-away phones remain, so there is no session to allow anything.
  EXPECT_EQ(tarnwell::away::safe_sessions(store), List());
  EXPECT_FALSE(tarnwell::away::active(store));
  EXPECT_EQ(tarnwell::away::mode(store, "p1"), std::nullopt);

  // An unreadable period is an error for both queries, "not away" for mode.
  away("p1", 300, true);
  // A lone brace is not valid JSON. The row belongs to a period just started again, so it cannot
  // be passed over as ended.
  exec("UPDATE away_sessions SET state_json = '{' WHERE device_id = 'p1'");
  // An error keeps the caller from mistaking a period it cannot read for one that does not exist,
  // which might have been a veto.
  EXPECT_ANY_THROW(tarnwell::away::safe_sessions(store));
  EXPECT_ANY_THROW(tarnwell::away::active(store));
  EXPECT_EQ(tarnwell::away::mode(store, "p1"), std::nullopt);
}

}  // namespace

}  // namespace TW_UNIT_ID
