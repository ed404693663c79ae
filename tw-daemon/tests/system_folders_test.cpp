// The folder browser: listing and search in a temporary home with real git
// repositories, links, hidden names and files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/src/run_tool.hpp"
#include "test_env.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/system/folders.hpp"
#include "tw-daemon/src/system/handlers.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/text_case.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace sys = tarnwell::system;
namespace ag = tw_protocol::agent;
using tarnwell::store::Store;
using tarnwell::testing::ScopedEnv;
using tw_protocol::system::DirEntry;

// Needs git on the PATH. ASSERT_TRUE requires a void function and leaves just this helper, so the
// calling test runs on after a failure.
void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  auto r = tw::platform::run_tool("git", {"init", "-q", dir.string()});
  ASSERT_TRUE(r.ok()) << r.err;
}

void touch(const fs::path& file) { tw::write_file_atomic(file, ""); }

// Turns an error into text that can be compared. The fixed text for a call that did not throw
// makes such a case fail with a readable difference; exceptions other than tw::Error pass through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tw::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// A temporary home (T/home/me) and an outside project folder (T/vol/Work/app)
// that an agent works in.
class Browser : public ::testing::Test {
 protected:
  tw::TempDir tmp{"tw-browse"};
  // Resolved because the temporary folder may itself be reached through a link, while the listing
  // answers with resolved paths that are compared with these.
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home" / "me";
  fs::path outside = root / "vol" / "Work" / "app";
  // The environment guards come after the paths they use and are destroyed before the temporary
  // tree, so HOME is restored before the tree goes away.
  ScopedEnv h{"HOME", home.string()};
  ScopedEnv d{"TARNWELL_HOME", (root / "data").string()};
  Store store = Store::open(":memory:");

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(outside);
  }
  // An agent working in a folder is what makes that folder a root beside home. The id is fixed, so
  // this is meant to be called once for each store.
  void agent_in(const fs::path& cwd) {
    ag::AgentSummary a;
    a.id = "agent-1";
    a.cwd = cwd.string();
    a.created_at = a.updated_at = 1;
    store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
  }
  std::vector<std::string> names(const tw_protocol::system::DirListing& l) {
    std::vector<std::string> out;
    for (auto& e : l.entries) out.push_back(e.name);
    return out;
  }
  // The results as paths relative to home (absolute when outside it).
  std::vector<std::string> rel(const std::vector<DirEntry>& found) {
    std::vector<std::string> out;
    for (auto& e : found) {
      // The added slash keeps a sibling such as "home/me2" from counting as inside "home/me".
      const bool inside = e.path.rfind(home.string() + "/", 0) == 0;
      out.push_back(inside ? fs::path(e.path).lexically_relative(home).string() : e.path);
    }
    return out;
  }
};

// The home folder holds one entry of each kind. liblink leads to a folder inside home and is
// listed; usrlink leads outside the roots, broken leads nowhere and filelink leads to a file, so
// these three are dropped along with the plain file and the hidden folder.
TEST_F(Browser, ListingFollowsLinksInsideRootsOnly) {
  git_init(home / "repo");
  fs::create_directories(home / "code" / "lib");
  fs::create_directories(home / ".hidden");
  touch(home / "notes.txt");
  fs::create_directory_symlink(home / "code" / "lib", home / "liblink");
  fs::create_directory_symlink("/usr", home / "usrlink");
  fs::create_directory_symlink(home / "gone", home / "broken");
  fs::create_symlink(home / "notes.txt", home / "filelink");
  agent_in(outside);

  struct Case {
    std::optional<std::string> path;
    std::vector<std::string> names;
    std::optional<std::string> parent;
  };
  // A missing or blank path means home, and blanks around a path are trimmed. "app" shows up in
  // the home listing because it is the agent's root. The parent is empty at a root, for home as
  // for the outside folder, so a client cannot step above it; "~/code" still has home as its
  // parent.
  const std::vector<Case> cases = {
      {std::nullopt, {"app", "code", "liblink", "repo"}, std::nullopt},
      {"   ", {"app", "code", "liblink", "repo"}, std::nullopt},
      {" ~/code ", {"lib"}, home.string()},
      {"~/code/lib", {}, (home / "code").string()},
      {outside.string(), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto l = sys::list_dir(store, c.path);
    EXPECT_EQ(names(l), c.names) << c.path.value_or("(none)");
    EXPECT_EQ(l.parent, c.parent) << c.path.value_or("(none)");
  }

  const auto l = sys::list_dir(store, std::nullopt);
  EXPECT_EQ(l.path, home.string());
  for (const auto& e : l.entries) {
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.is_git_repo, e.name == "repo") << e.name;
    // An entry reached through a link keeps the link's name but carries the path of its target.
    if (e.name == "liblink") {
      EXPECT_EQ(e.path, (home / "code" / "lib").string());
    }
    if (e.name == "app") {
      EXPECT_EQ(e.path, outside.string());
    }
  }
}

TEST_F(Browser, HomeListingOffersOtherRootsOnceAndSortsStably) {
  fs::create_directory_symlink(outside, home / "work-app");
  // "A" and "a" are two folders only on a case-sensitive file system. With the link there are six
  // entries, the number expected below.
  for (const char* n : {"b", "A", "a", "\xC3\x89t\xC3\xA9", "z"}) fs::create_directories(home / n);
  agent_in(outside);
  const auto got = names(sys::list_dir(store, std::nullopt));
  // The outside root is already reached through the link, so it is not added again.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "work-app"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "app"), 0);
  std::vector<std::string> keys;
  for (auto& n : got) keys.push_back(tw::lower_case(n));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "sorted by lower-cased name";
  // The lower-cased name begins with byte 0xC3, which is above "z" (0x7A) when bytes are compared
  // as unsigned.
  EXPECT_EQ(got.back(), "\xC3\x89t\xC3\xA9") << "bytes of the lower-cased text: é sorts after ASCII";
  // A and a compare equal, so they keep the order the folder was read in.
  std::vector<std::string> read;
  for (auto& e : fs::directory_iterator(home))
    if (e.path().filename() == "A" || e.path().filename() == "a") read.push_back(e.path().filename());
  const auto first_a = std::find_if(got.begin(), got.end(), [](auto& n) { return n == "A" || n == "a"; });
  // The other names begin with different letters, so the two equal keys stand side by side and a
  // range of two covers both.
  EXPECT_EQ(std::vector<std::string>(first_a, first_a + 2), read);
}

TEST_F(Browser, ListingErrors) {
  struct Case {
    std::string path;
    std::string message;
  };
  // No agent is registered in this test, so home is the sole root. "/" and the "vol" folder exist
  // and are refused for their place, whereas the missing folder is reported with "~" already
  // expanded.
  const std::vector<Case> cases = {
      {"/", "folder is outside home and known projects"},
      {(root / "vol").string(), "folder is outside home and known projects"},
      {"~/missing", "folder not found: " + (home / "missing").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { sys::list_dir(store, c.path); }), c.message) << c.path;
  // Takes HOME away for the rest of the test. This guard ends before the fixture's own, so the
  // values are put back in reverse order.
  ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(message_of([&] { sys::list_dir(store, std::nullopt); }), "home folder is unavailable");
  EXPECT_EQ(message_of([&] { sys::search_dirs(store, std::nullopt, "x", 30); }), "home folder is unavailable");
}

TEST_F(Browser, UnreadableFolderIsNamed) {
  fs::create_directories(home / "locked");
  // The child may run under another user id, which must be able to pass through the parent
  // folders. Otherwise the error would come from one of them and not from "locked".
  for (const fs::path& p : {root, root / "home", home}) fs::permissions(p, fs::perms(0755));
  fs::permissions(home / "locked", fs::perms::none);
  const std::string want = "cannot read " + (home / "locked").string();
  // Root reads any folder, so the listing runs as an unprivileged user in a child.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) _exit(2);
        Store own = Store::open(":memory:");
        try {
          // Uses a store opened in the child, as an SQLite connection must not be carried across a
          // fork.
          sys::list_dir(own, (home / "locked").string());
        } catch (const tw::Error& e) {
          // The exit code tells what went wrong: 2 for failing to drop root, 3 for a wrong message
          // or a missing cause, 4 for no error at all. _exit skips the cleanup of the parent's
          // objects copied into the child.
          _exit(e.message() == want && !e.causes().empty() ? 0 : 3);
        }
        _exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The search tree: matches for "app" at several ranks and depths, the
// excluded names (case-sensitive), links and files.
class Search : public Browser {
 protected:
  void SetUp() override {
    // The base step must come first, as it creates the home folder that the tree below is built
    // in.
    Browser::SetUp();
    git_init(home / "app");
    fs::create_directories(home / "work" / "app");
    fs::create_directories(home / "work" / "apple");
    git_init(home / "webapp");
    fs::create_directories(home / "x" / "webapp");
    // Each of these folders contains an "app" that would match exactly, so walking into even one
    // of them adds a result to the expected list.
    for (const char* skipped : {"node_modules", "Library", ".git", ".hidden", "dist", "Pods", "venv", "build",
                                "Music", "target", "Movies", "AppData", "Pictures", "DerivedData", "__pycache__",
                                "Applications"})
      fs::create_directories(home / "skip" / skipped / "app");
    fs::create_directories(home / "Node_Modules" / "app");
    fs::create_directories(home / "library" / "app");
    fs::create_directories(home / "d1" / "d2" / "d3" / "d4" / "d5" / "app" / "app");
    // The link and the file both have names that start with "app". Neither appears in the results,
    // and nothing below "work" is found a second time through the link.
    fs::create_directory_symlink(home / "work", home / "applink");
    touch(home / "app.txt");
  }
  std::vector<std::string> search(std::string_view q, std::optional<std::string> root = std::nullopt,
                                  std::size_t limit = 100) {
    return rel(sys::search_dirs(store, root, q, limit));
  }
};

TEST_F(Search, RanksExactPrefixContainsGitFirstThenShallowerThenShorter) {
  // The kind of match is compared first, so "work/apple" (prefix, depth 1) stands above "webapp"
  // (contains, git, depth 0). Within the exact matches git leads, then depth, then path length:
  // "work/app", "library/app" and "Node_Modules/app" are all at depth 1 and have 8, 11 and 16
  // characters.
  const std::vector<std::string> want = {
      "app",                 // exact, git, depth 0
      "work/app",            // exact, depth 1, shortest path
      "library/app",         // the exclusion is case-sensitive
      "Node_Modules/app",
      "d1/d2/d3/d4/d5/app",  // found while reading depth 5; its own folders are not read
      "work/apple",          // prefix
      "webapp",              // contains, git
      "x/webapp",            // contains
  };
  EXPECT_EQ(search("  App "), want);
  // Asks again without the helper, since rel() keeps the paths and drops the flags.
  for (auto& e : sys::search_dirs(store, std::nullopt, "app", 100)) {
    const bool repo = e.path == (home / "app").string() || e.path == (home / "webapp").string();
    EXPECT_EQ(e.is_git_repo, repo) << e.path;
    EXPECT_TRUE(e.is_dir);
  }
}

TEST_F(Search, QueryRootAndLimit) {
  struct Case {
    std::string label;
    std::string query;
    std::optional<std::string> root;
    std::size_t limit;
    std::vector<std::string> want;
  };
  // A blank query gives an empty result before the root is looked at; otherwise "/nowhere" would
  // raise an error. With "~/d1/d2" as the root, d3 is at depth 0 and d5 at depth 2. The expected
  // paths stay relative to home, not to the search root.
  const std::vector<Case> cases = {
      {"blank query", " \t ", std::nullopt, 30, {}},
      {"blank query before an invalid root", "  ", "/nowhere", 30, {}},
      {"limit 0", "app", std::nullopt, 0, {}},
      {"limit 2", "app", std::nullopt, 2, {"app", "work/app"}},
      {"root narrows the walk", "APP", "~/work", 30, {"work/app", "work/apple"}},
      {"root is depth 0", "d5", "~/d1/d2", 30, {"d1/d2/d3/d4/d5"}},
      {"upper-case query", "WEBAPP", std::nullopt, 30, {"webapp", "x/webapp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query, c.root, c.limit), c.want) << c.label;

  // The temporary root is an ancestor of home. Being above a root does not make a folder
  // acceptable.
  EXPECT_EQ(message_of([&] { search("app", root.string()); }), "folder is outside home and known projects");
  EXPECT_EQ(message_of([&] { search("app", ""); }).rfind("folder not found: ", 0), 0u);
}

TEST_F(Search, HandlerCapsTheNumberOfResults) {
  // 120 more matches, so that the cap of 100 is what limits the largest request below.
  for (int i = 0; i < 120; ++i) fs::create_directories(home / "many" / ("app" + std::to_string(i)));
  // Hides the fixture's member of the same name, which stays alive and keeps HOME set.
  tw_agent_test::Harness h;
  struct Case {
    std::optional<uint32_t> limit;
    std::size_t want;
  };
  // No limit means 30, 500 is cut to 100, and 0 is taken as a real limit and not as a missing one.
  // The 9999 further down is just a label for the missing limit.
  for (const auto& c : std::vector<Case>{{std::nullopt, 30}, {500, 100}, {0, 0}, {7, 7}}) {
    tw_protocol::rpc::SearchDirs params;
    params.query = "app";
    params.limit = c.limit;
    auto found = h.run<std::vector<DirEntry>>([&] { return sys::search_dirs_request(store, params); }, {});
    EXPECT_EQ(found.size(), c.want) << c.limit.value_or(9999);
  }
  // The listing has no such cap: all 120 folders come back.
  tw_protocol::rpc::ListDir list;
  list.path = "~/many";
  EXPECT_EQ(h.run<tw_protocol::system::DirListing>([&] { return sys::list_dir_request(store, list); }, {}).entries.size(),
            120u);
  list.path = "/";
  EXPECT_THROW(h.run<tw_protocol::system::DirListing>([&] { return sys::list_dir_request(store, list); }, {}),
               tw::Error);
}

TEST_F(Browser, SearchStopsAfterFortyThousandEntries) {
  // home holds only "a" (1 entry); a holds files and the folder app; app
  // holds the folder app. With 39,998 files every entry of a is examined
  // (40,000 in all) and the walk ends before app/app is reached; with one
  // file fewer it reaches app/app.
  fs::create_directories(home / "a" / "app" / "app");
  for (int i = 0; i < 39'998; ++i) {
    const std::string f = (home / "a" / ("f" + std::to_string(i))).string();
    ::close(::creat(f.c_str(), 0600));
  }
  EXPECT_EQ(rel(sys::search_dirs(store, std::nullopt, "app", 30)), std::vector<std::string>{"a/app"});
  // Now 1 + 39,997 + 1 = 39,999 entries come before app/app, which makes it the 40,000th. It is
  // still reported, so the limit includes that entry.
  fs::remove(home / "a" / "f0");
  EXPECT_EQ(rel(sys::search_dirs(store, std::nullopt, "app", 30)), (std::vector<std::string>{"a/app", "a/app/app"}));
}

}  // namespace

}  // namespace TW_UNIT_ID
