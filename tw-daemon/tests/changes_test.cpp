// Turn change tracking against real git: baselines through a private index,
// the comparison, limits, the time limit, and the folder rules.
#include "tw-daemon/src/agents/changes.hpp"

#include <gtest/gtest.h>

#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/test_env.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ch = tarnwell::agents::changes;
using tarnwell::testing::ScopedEnv;
using tw_agent_test::put;
using tw_agent_test::read_text;
using tw_protocol::timeline::ChangedFile;
using tw_protocol::timeline::FileChangeKind;
using tw_protocol::timeline::ToolDetail;

// Runs `task` to its end on a runtime of its own. The runtime joins its
// blocking pool before its io_context goes, so a git job that outlived its
// time limit finishes while the objects it releases are still valid.
template <class T>
T sync(tw::Task<T> task) {
  // An exception thrown inside the task is kept in the future and comes out of `get()`, so a
  // failing task fails the calling test instead of being lost. `run()` stands before `get()`
  // because this thread helps drive the work that fills the future.
  tw::Runtime rt(1);
  auto fut = boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future);
  rt.run();
  return fut.get();
}

// The parentheses make the redirection cover a whole `a && b` chain, not just its last command.
// The folder sits in single quotes, so its path must not contain one. The assertion returns from
// this helper only: after a failed command the calling test goes on, with the command in its
// output.
void sh(const fs::path& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir.string() + "' && (" + cmd + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Gives a test its own folder, with repositories directly under `base` and `tmp` as the TMPDIR in
// force. `base` is kept as the system spells it and may lead through a symbolic link, so the tests
// compare root names with `fs::canonical` of a path, not with the path itself.
class Changes : public ::testing::Test {
 protected:
  fs::path base, tmp;
  std::optional<ScopedEnv> tmpdir;
  void SetUp() override {
    // `mkdtemp` writes the final name over the X letters, so it needs a writable string and not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "tw-changes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    tmp = base / "tmp";
    fs::create_directories(tmp);
    // Private indexes land here, so a leftover one is seen.
    tmpdir.emplace("TMPDIR", tmp.string());
  }
  void TearDown() override {
    // The variable goes back first, so TMPDIR does not name a folder that has just been deleted.
    tmpdir.reset();
    fs::remove_all(base);
  }
  // Makes a repository with its own user name and email, so the commit works on a machine without
  // global git settings. With `commit` false it has no commit and no file at all. The three lines
  // of keep.txt matter: the line counts expected in the table below are worked out from them.
  fs::path repo(const std::string& name, bool commit = true) {
    const fs::path r = base / name;
    fs::create_directories(r);
    sh(r, "git init -q . && git config user.email t@t && git config user.name t");
    if (commit) {
      put(r / "keep.txt", "one\ntwo\nthree\n");
      sh(r, "git add -A && git commit -qm init");
    }
    return r;
  }
  // Counts private index files still lying in TMPDIR; the comparison adds 0 or 1 per entry. Only
  // the top level of the folder is looked at.
  size_t leftovers() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("tw-index-");
    return n;
  }
};

// One row of the repository table. `before` may be null, since the loop tests it; `during` and
// `check` are called without a test and must be set.
struct RepoCase {
  const char* name;
  bool commit;
  std::function<void(const fs::path&)> before;  // before the baseline
  std::function<void(const fs::path&)> during;  // after it
  std::function<void(const ch::Observation&)> check;
};

std::vector<std::string> paths_of(const ch::Observation& o) {
  std::vector<std::string> out;
  for (const auto& f : o.files) out.push_back(f.path);
  return out;
}

// Each row gets a fresh repository and goes through the same steps: prepare, take the baseline,
// change files, observe, check. What was there at the baseline must not be reported, committed or
// not.
TEST_F(Changes, RealRepositoryTable) {
  const std::string mib5(5u << 20, 'x');
  const RepoCase cases[] = {
      {"no commit yet", false, [](const fs::path& r) { put(r / "old.txt", "old\n"); },
       [](const fs::path& r) { put(r / "new.txt", "a\nb\n"); },
       [](const ch::Observation& o) {
         // Neither file was ever committed, but old.txt was already there at the baseline, so only
         // new.txt counts. Its text "a\nb\n" gives the 2 added lines.
         ASSERT_EQ(o.files.size(), 1u);
         EXPECT_EQ(o.files[0].path, "new.txt");
         EXPECT_EQ(o.files[0].change, FileChangeKind::Added);
         EXPECT_EQ(o.files[0].added, 2u);
         EXPECT_TRUE(o.complete);
       }},
      {"edit counts lines", true, nullptr,
       [](const fs::path& r) { put(r / "keep.txt", "one\n2\nthree\nfour\n"); },
       [](const ch::Observation& o) {
         // Against one/two/three, the new text replaces "two" by "2" (one removed, one added) and
         // appends "four" (one more added): 2 added, 1 removed.
         ASSERT_EQ(o.files.size(), 1u);
         EXPECT_EQ(o.files[0].change, FileChangeKind::Modified);
         EXPECT_EQ(o.files[0].added, 2u);
         EXPECT_EQ(o.files[0].removed, 1u);
       }},
      {"rename", true, nullptr, [](const fs::path& r) { fs::rename(r / "keep.txt", r / "moved.txt"); },
       [](const ch::Observation& o) {
         // A move with unchanged content is one entry under the new path, not a deletion plus an
         // addition.
         ASSERT_EQ(o.files.size(), 1u);
         EXPECT_EQ(o.files[0].path, "moved.txt");
         EXPECT_EQ(o.files[0].change, FileChangeKind::Renamed);
       }},
      {"delete", true, nullptr, [](const fs::path& r) { fs::remove(r / "keep.txt"); },
       [](const ch::Observation& o) {
         ASSERT_EQ(o.files.size(), 1u);
         EXPECT_EQ(o.files[0].change, FileChangeKind::Deleted);
         EXPECT_EQ(o.files[0].removed, 3u);
       }},
      {"binary", true, nullptr, [](const fs::path& r) { put(r / "blob.bin", std::string("\0\1\2\0", 4)); },
       [](const ch::Observation& o) {
         // The content holds NUL bytes, so the file has no line counts to give: it is left out of
         // `files`, counted in `skipped`, and the observation is no longer complete.
         EXPECT_TRUE(o.files.empty());
         EXPECT_EQ(o.skipped, 1u);
         EXPECT_FALSE(o.complete);
       }},
      {"5 MiB file", true, nullptr,
       [&](const fs::path& r) {
         put(r / "big.txt", mib5);
         put(r / "small.txt", "s\n");
       },
       [](const ch::Observation& o) {
         // One file that is too large costs only itself; its small neighbour is still reported.
         EXPECT_EQ(paths_of(o), std::vector<std::string>{"small.txt"});
         EXPECT_EQ(o.skipped, 1u);
         EXPECT_FALSE(o.complete);
       }},
      {"250 changes", true, nullptr,
       [](const fs::path& r) {
         // Starting at 1000 gives all names four digits, so path order equals number order. That
         // is why the cut can be checked by name: the first 200 of 250 run from 1000 to 1199, and
         // the other 50 are counted as skipped.
         for (int i = 0; i < 250; ++i) put(r / "many" / (std::to_string(1000 + i) + ".txt"), "x\n");
       },
       [](const ch::Observation& o) {
         ASSERT_EQ(o.files.size(), 200u);
         EXPECT_EQ(o.files.front().path, "many/1000.txt");
         EXPECT_EQ(o.files.back().path, "many/1199.txt");
         EXPECT_EQ(o.skipped, 50u);
         EXPECT_FALSE(o.complete);
       }},
      {"over 3,000 paths", true,
       [](const fs::path& r) {
         // These files exist before the baseline and are not committed, so it is the listing of
         // untracked paths that passes the limit, not the number of changes. One edit follows, and
         // the result must still say that it is not complete.
         for (int i = 0; i < 3100; ++i) put(r / "u" / (std::to_string(i) + ".txt"), "");
       },
       [](const fs::path& r) { put(r / "keep.txt", "changed\n"); },
       [](const ch::Observation& o) {
         EXPECT_FALSE(o.complete) << "the listing was cut";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance of the row from the start of the array is its index, which gives the folders
    // the names r-0, r-1 and so on.
    const fs::path r = repo(std::string("r-") + std::to_string(&c - cases), c.commit);
    if (c.before) c.before(r);
    // Read after `before` and ahead of the baseline, so the later comparison covers both `begin`
    // and `observe`.
    const std::string index_before = read_text(r / ".git" / "index");
    auto state = sync(ch::TurnChanges::begin(r.string()));
    EXPECT_EQ(state.work_id.size(), 36u);
    ASSERT_EQ(state.roots.size(), 1u);
    EXPECT_EQ(state.roots.begin()->first, fs::canonical(r).string());
    c.during(r);
    const auto obs = sync(state.observe());
    c.check(obs);
    for (const auto& f : obs.files) EXPECT_EQ(f.root, fs::canonical(r).string());
    EXPECT_EQ(read_text(r / ".git" / "index"), index_before) << "the repository's index is untouched";
    EXPECT_FALSE(fs::exists(r / ".git" / "index.lock"));
    EXPECT_EQ(leftovers(), 0u);
  }
}

// A folder with no repository gives no root and marks the work incomplete, yet it is remembered in
// `seen` under the spelling it was given. A folder that does not exist yet counts as part of the
// repository above it.
TEST_F(Changes, FoldersWithoutRepositoryMissingFoldersAndTheNinthRoot) {
  const fs::path plain = base / "plain";
  fs::create_directories(plain);
  auto none = sync(ch::TurnChanges::begin(plain.string()));
  EXPECT_TRUE(none.roots.empty());
  EXPECT_TRUE(none.incomplete);
  EXPECT_EQ(none.seen, std::set<std::string>{plain.string()});

  const fs::path r = repo("main");
  auto state = sync(ch::TurnChanges::begin((r / "not" / "yet" / "there").string()));
  ASSERT_EQ(state.roots.size(), 1u) << "resolved through the nearest existing folder";
  EXPECT_FALSE(state.incomplete);

  // One folder per step, so each baseline has its own 3 s even under load.
  for (int i = 0; i < 7; ++i) sync(state.discover({repo("extra" + std::to_string(i)).string()}));
  // The main repository plus the seven extra ones make eight.
  EXPECT_EQ(state.roots.size(), 8u);
  EXPECT_TRUE(state.incomplete) << "reaching eight roots marks the work";
  const std::string ninth = repo("ninth").string();
  sync(state.discover({ninth}));
  EXPECT_EQ(state.roots.size(), 8u);
  EXPECT_EQ(state.roots.count(fs::canonical(ninth).string()), 0u);
  // The ninth folder gets no baseline but is still entered in `seen`, as given and not in
  // canonical form, whereas `roots` is keyed by canonical paths.
  EXPECT_EQ(state.seen.count(ninth), 1u);
  EXPECT_EQ(leftovers(), 0u);
}

// Folders outside any repository start no git; every way git itself finds
// a work tree must still find it.
TEST_F(Changes, WorkTreeFoundEveryWayGitFindsIt) {
  const fs::path main = repo("main");
  const std::string top = fs::canonical(main).string();
  fs::create_directories(main / "sub" / "deep");
  // The linked work tree must be made while main/.git is still a real folder; the move below comes
  // after it. Its own .git is a file that points into main/.git, and that path keeps working
  // through the symbolic link left behind.
  sh(main, "git worktree add -q ../linked");
  const fs::path aside = base / "aside";
  fs::create_directories(aside / "inner");
  // By its spelling this path lies under `aside`, which has no repository above it. Only following
  // the link to main/sub leads to the root.
  fs::create_directory_symlink(main / "sub", aside / "into-sub");
  const fs::path moved = base / "moved";
  fs::create_directories(moved);
  sh(base, "mv main/.git moved/git-dir && ln -s ../moved/git-dir main/.git");
  const fs::path loose = base / "loose";
  fs::create_directories(loose);

  struct Case {
    const char* name;
    fs::path folder;
    std::optional<std::string> git_dir, git_work_tree;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"root, its .git a link to the real folder", main, {}, {}, top},
      {"a folder two levels down", main / "sub" / "deep", {}, {}, top},
      {"a path through a symbolic link", aside / "into-sub", {}, {}, top},
      {"a linked work tree (.git is a file)", base / "linked", {}, {}, fs::canonical(base / "linked").string()},
      {"a folder outside any repository", aside / "inner", {}, {}, std::nullopt},
      {"a missing folder outside", loose / "not" / "there", {}, {}, std::nullopt},
      {"named by GIT_DIR and GIT_WORK_TREE", loose, (moved / "git-dir").string(), loose.string(),
       fs::canonical(loose).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables last for one pass of the loop, so a row's settings do not reach another row.
    ScopedEnv dir("GIT_DIR", c.git_dir), work("GIT_WORK_TREE", c.git_work_tree);
    // The deadline is far off, so the rows test how the folder is found and not the time limit.
    EXPECT_EQ(ch::work_tree(c.folder, tw::SteadyClock::now() + 30s), c.want);
  }
}

// `tool` returns true when a tool call leads to a root not known before. That root's baseline is
// taken at that moment, so changes made there earlier in the turn cannot be told apart, and the
// work stays incomplete from then on.
TEST_F(Changes, ToolFindingANewRootMarksTheWork) {
  const fs::path a = repo("a"), b = repo("b");
  auto state = sync(ch::TurnChanges::begin(a.string()));
  EXPECT_FALSE(sync(state.tool(ToolDetail(ToolDetail::Edit{(a / "keep.txt").string(), {}}), a.string())))
      << "a folder already seen changes nothing";
  EXPECT_TRUE(sync(state.tool(ToolDetail(ToolDetail::Write{(b / "x.txt").string(), {}}), a.string())));
  EXPECT_EQ(state.roots.size(), 2u);
  EXPECT_TRUE(state.incomplete) << "the new root's baseline came late";
  // Written after `tool` took the baseline of the second repository, so it shows up as a change
  // there, while the untouched first one adds nothing.
  put(b / "x.txt", "x\n");
  auto obs = sync(state.observe());
  ASSERT_EQ(obs.files.size(), 1u);
  EXPECT_EQ(obs.files[0].root, fs::canonical(b).string());
  EXPECT_FALSE(obs.complete);
}

// Reading a work tree file into git normally runs the clean filter named in .gitattributes. Here
// such a filter would create the marker file, so the marker's absence after a snapshot shows that
// none ran.
TEST_F(Changes, RepositoryFilterProgramsNeverRun) {
  const fs::path r = repo("filtered");
  const fs::path marker = base / "ran";
  // The second name contains an equals sign on purpose: `git -c name=value` splits at the first
  // one, so an override passed that way would not reach the driver "a=b". The filters are
  // configured after the commit in `repo`, so the setup itself cannot create the marker.
  for (const char* driver : {"evil", "a=b"}) {
    const std::string key = std::string("filter.") + driver;
    sh(r, "git config '" + key + ".clean' 'touch " + marker.string() + "; cat' && git config '" + key +
              ".smudge' 'touch " + marker.string() + "; cat' && git config '" + key + ".required' true");
  }
  put(r / ".gitattributes", "*.txt filter=evil\n*.md filter=a=b\n");
  put(r / "keep.txt", "changed\n");
  put(r / "note.md", "new\n");
  // Files newer than the private index are "racily clean" when the index is
  // written again, and git reads them once more through the filters.
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const char* f : {"keep.txt", "note.md", ".gitattributes"}) fs::last_write_time(r / f, later);
  auto base_line = ch::snapshot(fs::canonical(r).string(), tw::SteadyClock::now() + ch::kStepLimit);
  // Without a successful snapshot the missing marker would prove nothing, so this has to hold
  // first.
  ASSERT_TRUE(base_line);
  EXPECT_FALSE(fs::exists(marker)) << "a filter program of the repository ran";
}

TEST_F(Changes, SleepingGitIsKilledAtTheDeadline) {
  const fs::path r = repo("slow");
  // Virtual time: it stands still while the real git makes the baseline, and
  // moves only while the system waits once the sleeping git is in place.
  tw_agent_test::Harness h;
  std::function<tw::Task<ch::TurnChanges>()> begin = [&] { return ch::TurnChanges::begin(r.string()); };
  auto state = h.run(begin, 0ns);
  ASSERT_EQ(state.roots.size(), 1u);

  const fs::path bin = base / "bin";
  // The script notes its process number and then `exec`s, so the sleep keeps that same number. The
  // numbers in the file are therefore those of the processes that have to be gone later.
  put(bin / "git", "#!/bin/sh\necho $$ >> '" + (base / "pids").string() + "'\nexec sleep 30\n");
  // `put` writes an ordinary file; without the execute permission the search through PATH would
  // pass over it and find the real git.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The new folder stands in front, so "git" means the script, while the rest of PATH still
  // provides `sleep`. This comes after the baseline, which needs the real git.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const auto start = tw::SteadyClock::now();
  std::function<tw::Task<bool>()> slow = [&]() -> tw::Task<bool> {
    // `run` blocks until its git has ended, so it goes to the blocking pool; on the coroutine's
    // own thread it would keep the virtual clock from moving on.
    auto op = tw::run_blocking([&] {
      return ch::run(r, {"status"}, std::nullopt, std::nullopt, start + ch::kStepLimit).has_value();
    });
    co_return co_await std::move(op);
  };
  EXPECT_FALSE(h.run(slow, 5ms));
  EXPECT_GE(tw::SteadyClock::now() - start, ch::kStepLimit);
  // Not the 30 s of the sleep. Time moves while the polling thread waits for
  // its turn on a busy machine, so the kill comes a little after the limit.
  EXPECT_LT(tw::SteadyClock::now() - start, ch::kStepLimit + 5s);
  // `run` returns only after the kill and the reaping.
  for (const auto& line : tw_agent_test::lines_of(read_text(base / "pids")))
    EXPECT_FALSE(fs::exists("/proc/" + line)) << "git " << line << " is still there";

  // The whole observation gives up at its 3 s, whichever of the wait and
  // the git deadline comes first.
  // A late worker ends at its own git deadline: time moves on until then.
  std::function<tw::Task<ch::Observation>()> observe = [&]() -> tw::Task<ch::Observation> {
    auto op = state.observe();
    auto got = co_await std::move(op);
    tw::Timer t(co_await boost::asio::this_coro::executor);
    // The file is read again on each check because another git may have added its number in the
    // meantime.
    auto running = [&] {
      for (const auto& line : tw_agent_test::lines_of(read_text(base / "pids")))
        if (fs::exists("/proc/" + line)) return true;
      return false;
    };
    // The result is already in `got`; the loop only moves virtual time on in steps of 10 ms until
    // no noted process is left, so no worker outlives the test's folder and harness.
    while (running()) {
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return got;
  };
  // No files, one skipped and not complete: the one root that could not be compared counts as
  // skipped.
  EXPECT_EQ(h.run(observe, 5ms), (ch::Observation{{}, 1, false}));
}

TEST(ChangesWords, SplitTable) {
  using W = std::vector<std::string>;
  struct Case {
    std::string in;
    // No value means that the text ends inside a quote or after a lone backslash. That differs
    // from an empty list, which is what blanks alone give.
    std::optional<W> want;
  };
  // Pieces that touch form one word, so 'it'\''s' is it, an escaped quote and s: it's. Inside
  // double quotes a backslash goes away only before characters such as $, " and \, so "a\b" keeps
  // it. A # starts a comment only at the start of a word and runs to the line's end: `a #b c`,
  // newline, `d` gives a and d, while a#b stays whole.
  const Case cases[] = {
      {"a b\tc\nd", W{"a", "b", "c", "d"}},
      {"  ", W{}},
      {"'a b' \"c d\"", W{"a b", "c d"}},
      {"x'y'\"z\"", W{"xyz"}},
      {"a\\ b", W{"a b"}},
      {"\"\\$HOME\"", W{"$HOME"}},
      {"\"a\\b\"", W{"a\\b"}},
      {"\"\\\"\\\\\"", W{"\"\\"}},
      {"'\\n'", W{"\\n"}},
      {"'it'\\''s'", W{"it's"}},
      {"\"it's\"", W{"it's"}},
      {"$HOME ~ *.c", W{"$HOME", "~", "*.c"}},
      {"a#b", W{"a#b"}},
      {"a #b c\nd", W{"a", "d"}},
      {"#all\nx", W{"x"}},
      {"a\\\nb", W{"ab"}},
      {"''", W{""}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"end\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tw::split_words(c.in), c.want);
  }
}

// The result starts with the folder the command runs in, here "F", and then lists the folders it
// names, in order. `cd` moves the folder for what follows, while `-C` belongs to its git command
// alone. Paths are joined as text, so ".." stays in F/sub/../other. A target with a variable, or a
// command that cannot be split into words, adds nothing.
TEST(ChangesWords, ShellFoldersTable) {
  using W = std::vector<std::string>;
  struct Case {
    std::string command;
    W want;
  };
  // In `bash -lc 'cd x'` the inner script is read as a command of its own and adds its own
  // starting folder, hence F twice before F/x.
  const Case cases[] = {
      {"cd sub && git -C ../other status", W{"F", "F/sub", "F/sub/../other"}},
      {"bash -lc 'cd x'", W{"F", "F", "F/x"}},
      {"cd $HOME", W{"F"}},
      {"cd \"$HOME/x\"", W{"F"}},
      {"git status; git -C x log", W{"F", "F/x"}},
      {"git status ; -C x", W{"F"}},
      {"cd /abs && cd rel", W{"F", "/abs", "/abs/rel"}},
      {"cd -- d", W{"F", "F/d"}},
      {"cd", W{"F"}},
      {"cd ;", W{"F"}},
      {"echo 'a;b' && cd \"it's\"", W{"F", "F/it's"}},
      {"echo \"a'b\" | cd y", W{"F", "F/y"}},
      {"(cd sub) & ls", W{"F", "F/sub"}},
      {"cd 'open", W{"F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ch::shell_folders(c.command, "F", 0), c.want);
  }
  // The last argument is the nesting depth already reached. From 0 this command would also look
  // inside the quoted script; at 3 the script is left unread and only the starting folder remains.
  EXPECT_EQ(ch::shell_folders("sh -c 'cd x'", "F", 3), (W{"F"})) << "no deeper than three levels";
}

// A file edit or write gives the folder holding the file, but a relative path is not joined to the
// agent's folder and gives none, and neither does "/". A shell command uses its own folder if it
// has one, otherwise the agent's. Reading gives none, as it changes no file.
TEST(ChangesTools, ToolFolders) {
  using W = std::vector<std::string>;
  EXPECT_EQ(ch::tool_folders(ToolDetail(ToolDetail::Edit{"/w/src/a.cc", {}}), "/agent"), W{"/w/src"});
  EXPECT_EQ(ch::tool_folders(ToolDetail(ToolDetail::Write{"rel/a.cc", {}}), "/agent"), W{});
  EXPECT_EQ(ch::tool_folders(ToolDetail(ToolDetail::Write{"/", {}}), "/agent"), W{});
  EXPECT_EQ(ch::tool_folders(ToolDetail(ToolDetail::Shell{"cd x", {}, "/own", {}, {}}), "/agent"),
            (W{"/own", "/own/x"}));
  EXPECT_EQ(ch::tool_folders(ToolDetail(ToolDetail::Shell{"cd x", {}, {}, {}, {}}), "/agent"),
            (W{"/agent", "/agent/x"}));
  EXPECT_EQ(ch::tool_folders(ToolDetail(ToolDetail::Read{"/w/a"}), "/agent"), W{});
}

TEST(ChangesState, JsonRoundTripOrderAndDefaults) {
  ch::TurnChanges s;
  s.work_id = "w";
  s.incomplete = true;
  // The two names are chosen for their order. As plain bytes "-" (45) comes before "/" (47), which
  // is how `seen` is written. The roots are written the other way round, with /a/b before /a-b, so
  // both orders are part of the stored form.
  s.roots["/a-b"] = ch::Baseline{"t2", {}, true};
  s.roots["/a/b"] = ch::Baseline{"t1", {"big", "x/"}, false};
  s.seen = {"/a/b", "/a-b"};
  const std::string text = s.to_json();
  EXPECT_EQ(text,
            R"({"work_id":"w","incomplete":true,"roots":{"/a/b":{"tree":"t1","skipped":["big","x/"],)"
            R"("complete":false},"/a-b":{"tree":"t2","skipped":[],"complete":true}},"seen":["/a-b","/a/b"]})");
  EXPECT_EQ(ch::TurnChanges::from_json(text), s);
  // Text that is cut off, lacks a field or has one of the wrong type gives a wholly default state,
  // not a partly filled one. In the last row even an unfinished entry under `roots` discards the
  // valid fields around it.
  for (const char* bad : {"", "{", "[]", R"({"work_id":"w","incomplete":true,"roots":{}})",
                          R"({"work_id":1,"incomplete":true,"roots":{},"seen":[]})",
                          R"({"work_id":"w","incomplete":true,"roots":{"/r":{"tree":"t"}},"seen":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ch::TurnChanges::from_json(bad), ch::TurnChanges{});
  }
  EXPECT_EQ(ch::setting_key("ag"), "work_baseline:ag");
}

}  // namespace

}  // namespace TW_UNIT_ID
