// The folder policy: the breadth rule, home expansion, the folder roots and
// the picker, over temporary trees and a temporary database.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_env.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/system/policy.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace sys = tarnwell::system;
namespace ag = tw_protocol::agent;
namespace jobs = tw_protocol::rpc::jobs;
using tarnwell::store::Store;
using tarnwell::testing::ScopedEnv;

// Judges the text of a path alone, so none of these folders has to exist on the machine running
// the test.
TEST(FolderPolicy, ComponentRule) {
  struct Case {
    const char* path;
    bool want;
  };
  // Some names are broad just by themselves, as "/Users" but not "/Users/me"; below System and
  // Windows, deeper paths are broad too. A leading "private" is looked through, so "/private/var"
  // is judged as "/var". Case is ignored for ASCII letters, while names with look-alike letters
  // from other alphabets do not match. "/" has no component and gives false here; too_broad_in
  // covers it.
  const std::vector<Case> cases = {
      {"/private/var", true},          {"/private/var/folders", false}, {"/private", true},
      {"/private/tmp", false},         {"/Volumes", true},              {"/Volumes/Disk", false},
      {"/VOLUMES", true},              {"/System/Library/Frameworks", true},
      {"/Program Files", true},        {"/Program Files (x86)", true},  {"/program files/x", false},
      {"/WINDOWS/Temp", true},         {"/Users", true},                {"/Users/me", false},
      {"/usr", true},                  {"/usr/local", false},           {"/opt", false},
      {"/ÜSERS", false},               {"/ЅYSTEM", false},              {"/LİBRARY", false},
      {"/ProgramData", true},          {"/private/System/x", true},     {"/private/private", true},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::too_broad_components(c.path), c.want) << c.path;
}

TEST(FolderPolicy, PathRelationsCompareComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool starts;
  };
  // Whole components are compared, so "/Users/meow" is not below "/Users/me" although the text
  // begins the same. Trailing slashes and "." components make no difference, and a path counts as
  // starting with itself.
  const std::vector<Case> cases = {
      {"/Users/me/project", "/Users/me", true}, {"/Users/meow", "/Users/me", false},
      {"/Users/me", "/Users/me/", true},        {"/Users/me/", "/Users/me", true},
      {"/a/./b", "/a/b", true},                 {"/a", "/a/b", false},
      {"/a/b", "", false},                      {"/", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::path_starts_with(c.path, c.base), c.starts) << c.path << " vs " << c.base;
  EXPECT_TRUE(sys::same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(sys::same_path("/a/bc", "/a/b"));
}

// A temporary tree: T/home/me is home, T/data the data folder.
class PolicyTree : public ::testing::Test {
 protected:
  tw::TempDir tmp{"tw-policy"};
  // Resolved first, because the policy follows links and its answers are compared with paths built
  // from this one.
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home" / "me";
  fs::path data = root / "data";

  void SetUp() override {
    for (const char* d : {"home/me/project", "home/me/Library/Application Support", "home/me/AppData", "data/sub"})
      fs::create_directories(root / d);
    fs::create_directory_symlink("/usr", home / "usrlink");
  }
};

TEST_F(PolicyTree, BreadthOfRealFolders) {
  struct Case {
    fs::path path;
    bool want;
  };
  // Home itself is allowed while its ancestors are not. The data folder is refused together with
  // what lies in it, but "Library" is refused without its subfolder. A folder that does not exist
  // is not called broad.
  const std::vector<Case> cases = {
      {home, false},
      {root / "home", true},  // the parent of home
      {root, true},           // and every ancestor
      {"/", true},
      {home / "project", false},
      {home / "Library", true},
      {home / "AppData", true},
      {home / "Library" / "Application Support", false},
      {data, true},
      {data / "sub", true},
      {home / "usrlink", true},  // judged by its target
      {home / "missing", false},
      {home / "project" / ".." / "project", false},
      {"/usr", true},
      {"/etc", true},
      {"/var", true},
      {"/var/tmp", false},
      {"", false},
  };
  // Home and the data folder are passed in, so this test does not depend on the environment.
  for (const auto& c : cases) EXPECT_EQ(sys::too_broad_in(c.path, home, data), c.want) << c.path;
}

TEST_F(PolicyTree, TooBroadReadsHomeAndDataFolderAtEveryCall) {
  {
    // The trailing slash must not keep HOME from being recognised as the home folder.
    ScopedEnv h("HOME", home.string() + "/");
    ScopedEnv d("TARNWELL_HOME", data.string());
    EXPECT_FALSE(sys::too_broad(home.string()));
    EXPECT_TRUE(sys::too_broad((data / "sub").string()));
    EXPECT_TRUE(sys::too_broad((root / "home").string()));
    EXPECT_FALSE(sys::too_broad((root / "data-other").string())) << "missing";
  }
  {
    // The default data folder lies in home; an empty one guards nothing.
    ScopedEnv h("HOME", home.string());
    ScopedEnv d("TARNWELL_HOME", std::nullopt);
    // Has to exist, since a missing folder is not too broad and the next check would fail for that
    // reason alone.
    fs::create_directories(home / ".tarnwell");
    EXPECT_TRUE(sys::too_broad((home / ".tarnwell").string()));
    // The fixture's data folder was refused in the block above. With the variable gone it is an
    // ordinary folder, which shows that the earlier value was not kept.
    EXPECT_FALSE(sys::too_broad(data.string()));
    ScopedEnv empty("TARNWELL_HOME", "");
    EXPECT_FALSE(sys::too_broad((home / "project").string()));
  }
}

// The root is too broad whatever the home folder is, even when it is the
// home folder itself (HOME unset or "/").
TEST_F(PolicyTree, RootIsTooBroadWhateverHomeIs) {
  struct Case {
    std::optional<std::string> home_env;
    fs::path path;
    bool want;
  };
  // "/." and "/tmp/.." are other spellings of the root and must be caught as well. A home of "/"
  // does not make the folders below it broad: the project folder stays allowed.
  const std::vector<Case> cases = {
      {"/", "/", true},
      {std::nullopt, "/", true},
      {"//", "/", true},
      {"/", "/.", true},
      {"/", "/tmp/..", true},
      {std::nullopt, "/usr", true},
      {"/", home / "project", false},
      {home.string(), "/", true},
      {home.string(), home, false},
  };
  ScopedEnv d("TARNWELL_HOME", data.string());
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home_env);
    EXPECT_EQ(sys::too_broad(c.path.string()), c.want) << (c.home_env ? *c.home_env : "(unset)") << " " << c.path;
    // An unset HOME counts as "/", so both functions must give the same answer for each case.
    const fs::path given_home = c.home_env ? fs::path(*c.home_env) : fs::path("/");
    EXPECT_EQ(sys::too_broad_in(c.path, given_home, data), c.want) << c.path;
  }
}

TEST(FolderPolicy, ExpandHome) {
  ScopedEnv h("HOME", "/h");
  struct Case {
    const char* text;
    const char* want;
  };
  // One leading "~" is removed, then the slashes after it, and the rest is put below home. So
  // "~~x" keeps its second "~", and "~name" is a folder in home, not the home of another user. A
  // blank in front prevents the expansion; trimming is left to callers, as list_dir does for "
  // ~/code ".
  const std::vector<Case> cases = {
      {"~", "/h"},   {"~/", "/h"},       {"~//x", "/h/x"}, {"~/code/app", "/h/code/app"},
      {"~~x", "/h/~x"}, {"~name", "/h/name"}, {"/tmp", "/tmp"}, {"", ""}, {"rel/x", "rel/x"}, {" ~", " ~"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::expand_home(c.text).string(), c.want) << c.text;
  // Without HOME the home folder is "/", so "~/x" becomes "/x".
  ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(sys::expand_home("~/x").string(), "/x");
}

// Folder roots over agents and jobs in a temporary database.
class Roots : public PolicyTree {
 protected:
  Store store = Store::open(":memory:");
  ScopedEnv h{"HOME", home.string()};
  ScopedEnv d{"TARNWELL_HOME", data.string()};
  // One counter for agents and jobs: it gives them rising times and makes the agent ids distinct,
  // from "a1000" on.
  int64_t next_update = 1000;

  void agent(const fs::path& cwd) {
    ag::AgentSummary a;
    a.id = "a" + std::to_string(next_update);
    a.provider = ag::Provider::claude();
    a.title = a.id;
    a.cwd = cwd.string();
    a.mode = ag::AccessMode::Ask;
    a.status = ag::AgentStatus::Idle;
    a.created_at = 1;
    a.updated_at = next_update++;  // each later agent is newer
    store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
  }
  void job(const std::string& id, jobs::JobAction action) {
    jobs::JobSpec s;
    s.name = id;
    s.schedule = jobs::ScheduleManual{};
    s.action = std::move(action);
    // Takes its time from the same counter, so jobs get rising times in the order in which a test
    // adds them.
    store.upsert_job(id, s, next_update++, std::nullopt);
  }
  std::vector<fs::path> roots() { return sys::folder_roots(store); }
};

TEST_F(Roots, AgentsAndJobsAddOnlyFoldersOutsideEarlierRoots) {
  const fs::path work = root / "vol" / "Work";
  fs::create_directories(work / "app");
  fs::create_directories(root / "jobs" / "shell");
  fs::create_directories(root / "jobs" / "agent");
  fs::create_directories(home / "a" / "b");
  tw::write_file_atomic(root / "file", "x");

  // Both folders lie in home, which is the first root and already covers them, so neither is
  // added.
  agent(home / "a");
  agent(home / "a" / "b");
  agent(root / "gone");     // never existed
  agent("/usr");            // too broad
  agent(root / "file");     // not a folder
  agent(work);              // older ...
  agent(work / "app");      // ... than this one, so listed after it
  jobs::ActionAgent agent_job;
  agent_job.spec.cwd = (root / "jobs" / "agent").string();
  job("j1", jobs::ActionShell{"true", (root / "jobs" / "shell").string()});
  // A shell job without a folder adds nothing to the roots.
  job("j2", jobs::ActionShell{"true", std::nullopt});
  job("j3", agent_job);
  job("j4", jobs::ActionShell{"true", (work / "app" / ".").string()});  // inside a root

  // Home comes first, then agents from the newest, then jobs. "work/app" was updated at 1006 and
  // "work" at 1005, so the inner folder is taken first. It does not cover its parent, and both
  // stay.
  const std::vector<fs::path> want = {home, work / "app", work, root / "jobs" / "shell", root / "jobs" / "agent"};
  EXPECT_EQ(roots(), want);

  // The agents and the fourth job still name these folders in the database. The roots are checked
  // against the disk at the time of the call.
  fs::remove_all(work);
  const std::vector<fs::path> after = {home, root / "jobs" / "shell", root / "jobs" / "agent"};
  EXPECT_EQ(roots(), after) << "a vanished folder drops out";
}

TEST_F(Roots, HomeMustResolveAndMustNotBeTheRoot) {
  struct Case {
    std::optional<std::string> home;
    bool with_cause;
  };
  // An unset HOME and "/" are refused by rule, so there is no cause to report. A path that does
  // not exist fails while it is being resolved, and that error is attached as the cause.
  const std::vector<Case> cases = {{std::nullopt, false}, {"/", false}, {(root / "nowhere").string(), true}};
  for (const auto& c : cases) {
    ScopedEnv env("HOME", c.home);
    try {
      roots();
      // Reached when no error was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.home.value_or("(unset)");
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "home folder is unavailable");
      EXPECT_EQ(e.causes().empty(), !c.with_cause);
    }
  }
}

TEST_F(Roots, PickerConfinesToRoots) {
  // The link's own path lies in home but its target is the data folder, which is not below a root.
  // The second link stays inside home and is accepted.
  fs::create_directory_symlink(root / "data", home / "out");
  fs::create_directory_symlink(home / "project", home / "in");
  const auto r = roots();
  // The answer is the resolved folder, not the link that was picked.
  EXPECT_EQ(sys::picker_directory((home / "in").string(), r), home / "project");
  EXPECT_EQ(sys::picker_directory(home.string() + "/project/", r), home / "project");
  struct Case {
    std::string path;
    std::string message;
  };
  // A folder that exists outside the roots and a folder that does not exist give different
  // messages; the second repeats the path as it was given.
  const std::vector<Case> cases = {
      {(home / "out").string(), "folder is outside home and known projects"},
      {"/", "folder is outside home and known projects"},
      {(home / "nope").string(), "folder not found: " + (home / "nope").string()},
      {"", "folder not found: "},
  };
  for (const auto& c : cases) {
    try {
      sys::picker_directory(c.path, r);
      ADD_FAILURE() << c.path;
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
