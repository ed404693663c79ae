// Whether this installation may replace itself (over app bundles laid out in
// temporary folders, with a plutil stand-in that reads real property lists),
// and what counts as busy for an update.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tw-daemon/src/setup/setup.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/update/updater.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;

namespace {

// A home folder, a plutil stand-in and app bundles made on demand.
struct Layout {
  // `root` is declared first because the home path is built from it. `HOME` is redirected because
  // `manual_reason` gets no home folder as an argument; without this the test would look at the
  // real user's folders.
  tw::TempDir root{"tw-manual"};
  fs::path home = root / "home";
  tw::platform::MacTools tools;
  tarnwell::testing::ScopedEnv env{"HOME", home.string()};

  Layout() {
    fs::create_directories(home / "Library/LaunchAgents");
    for (const char* d : {"Desktop", "Documents", "Downloads"}) fs::create_directories(home / d);
    const fs::path plutil = root / "plutil";
    // Mimics the one form of plutil call needed here: the second argument is a key path and the
    // sixth is the file. The path is split at dots, and a part that meets an array is used as an
    // index, so `ProgramArguments.0` gives the program. A missing key or file makes Python exit
    // with an error, as an unreadable property list should.
    tw::write_file_atomic(plutil,
                          "#!/bin/sh\n"
                          "exec python3 -c 'import plistlib,sys\n"
                          "d=plistlib.load(open(sys.argv[2],\"rb\"))\n"
                          "for k in sys.argv[1].split(\".\"):\n"
                          "    d=d[int(k)] if isinstance(d,list) else d[k]\n"
                          "print(d)' \"$2\" \"$6\"\n",
                          0755);
    tools.plutil = plutil.string();
  }
  // An app bundle at `app` with the bundle identifier `id`; its executable.
  fs::path bundle(const fs::path& app, const std::string& id = "ai.kelvane.tarnwell.mac") {
    // Returns the path of the executable, not of the bundle, because that is what `reason` takes.
    // The identifier goes into the XML unescaped.
    fs::create_directories(app / "Contents/MacOS");
    tw::write_file_atomic(app / "Contents/MacOS/tarnwell", "#!/bin/sh\n", 0755);
    tw::write_file_atomic(app / "Contents/Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>\n");
    return app / "Contents/MacOS/tarnwell";
  }
  // The installed LaunchAgent runs `program`.
  void agent(const fs::path& program) {
    // Each call replaces the agent written before, so a test can switch from one program to
    // another.
    tw::write_file_atomic(home / "Library/LaunchAgents/com.tarnwell.daemon.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>ProgramArguments</key><array><string>" + program.string() +
                              "</string><string>serve</string></array></dict></plist>\n");
  }
  std::string reason(const fs::path& exe) {
    return tarnwell::update::manual_reason(exe, tools).value_or("<none>");
  }
};

const char kMove[] = "move Tarnwell to Applications before using automatic updates";
const char kOpen[] = "open the installed Tarnwell app before using automatic updates";

}  // namespace

// The checks run in a fixed order and the first that applies gives the reason. No LaunchAgent is
// installed in this test, so each bundle would fail the later agent check as well; getting the
// earlier reason shows which one comes first.
TEST(ManualReason, EachReasonInOrder) {
  Layout l;
  const fs::path apps = l.root / "Applications";
  // Not in a bundle; a bundle of another identifier, or none readable.
  tw::write_file_atomic(l.root / "tarnwell", "x", 0755);
  EXPECT_EQ(l.reason(l.root / "tarnwell"), "not running from the Tarnwell app");
  EXPECT_EQ(l.reason(l.bundle(l.root / "Other/Tarnwell.app", "ai.kelvane.tarnwell.daemon")),
            "this install is updated by hand");
  const fs::path no_plist = l.bundle(l.root / "Bare/Tarnwell.app");
  // Without a property list the identifier cannot be read, and that is treated like a wrong one:
  // the installation is left to be updated by hand.
  fs::remove(l.root / "Bare/Tarnwell.app/Contents/Info.plist");
  EXPECT_EQ(l.reason(no_plist), "this install is updated by hand");

  // In Desktop, Documents or Downloads, as written or once resolved.
  for (const char* d : {"Desktop", "Documents", "Downloads"})
    EXPECT_EQ(l.reason(l.bundle(l.home / d / "Sub/Tarnwell.app")), kMove) << d;
  // Reached through a link whose target lies in Downloads.
  l.bundle(l.home / "Downloads/Tarnwell.app");
  fs::create_directories(l.root / "Linked");
  // The path as written lies in `Linked`, which is an allowed place. Only following the link shows
  // that the app is really in Downloads.
  fs::create_symlink(l.home / "Downloads/Tarnwell.app", l.root / "Linked/Tarnwell.app");
  EXPECT_EQ(l.reason(l.root / "Linked/Tarnwell.app/Contents/MacOS/tarnwell"), kMove);
  // A Downloads folder that is itself a link elsewhere.
  Layout moved;
  // From here on `HOME` belongs to the second layout, so the first must not be asked again. The
  // empty Downloads folder is removed to make room for the link.
  fs::remove(moved.home / "Downloads");
  fs::create_directories(moved.root / "elsewhere");
  fs::create_symlink(moved.root / "elsewhere", moved.home / "Downloads");
  // Nothing in this path mentions Downloads, so the protected folder has to be resolved too, not
  // just the app's path.
  EXPECT_EQ(moved.reason(moved.bundle(moved.root / "elsewhere/Tarnwell.app")), kMove);
}

TEST(ManualReason, TheInstalledAgentMustRunThisAppAndItsFolderBeWritable) {
  Layout l;
  const fs::path exe = l.bundle(l.root / "Applications/Tarnwell.app");
  // The bundle has the right identifier and place, which leaves the agent as the only reason.
  EXPECT_EQ(l.reason(exe), kOpen) << "no LaunchAgent installed";
  l.agent(l.bundle(l.root / "Elsewhere/Tarnwell.app"));
  EXPECT_EQ(l.reason(exe), kOpen) << "another app's program";
  // The agent names this executable through a link: the same file.
  fs::create_symlink(l.root / "Applications", l.root / "Apps");
  // The agent's path differs from `exe` as text but leads to the same file. Comparing the strings
  // would refuse this installation.
  l.agent(l.root / "Apps/Tarnwell.app/Contents/MacOS/tarnwell");
  EXPECT_EQ(l.reason(exe), "<none>");
  std::vector<std::string> left;
  // Whether the folder is writable is found out by writing to it, so the listing must show only
  // the app once the check is over.
  for (const auto& e : fs::directory_iterator(l.root / "Applications")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"Tarnwell.app"})) << "the write test leaves nothing behind";
}

TEST(ManualReason, AnUnwritableParentFolder) {
  // Permission bits do not stop root from writing, so the expected reason could not appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root can write everywhere";
  Layout l;
  const fs::path exe = l.bundle(l.root / "Applications/Tarnwell.app");
  // With the agent in order, the parent folder's mode is the only thing left to object to.
  l.agent(exe);
  ::chmod((l.root / "Applications").c_str(), 0555);
  // An `EXPECT` goes on after a mismatch, so the mode is still restored below. Without that, the
  // temporary folder could not be emptied at the end.
  EXPECT_EQ(l.reason(exe), (l.root / "Applications").string() + " is not writable for this user");
  ::chmod((l.root / "Applications").c_str(), 0755);
}

// An update waits for agents that are starting, running or waiting for input, for queued messages,
// for open background tasks and for running jobs. Being archived does not exempt a running agent.
// A background task counts as open until it has an `ended_at`.
TEST(BusyStore, WhatKeepsAnUpdateWaiting) {
  // The rows below give their values by position, so they must keep to this column order. The
  // fifth is the mode, the sixth the status, and the last holds the background tasks as JSON.
  const std::string agent =
      "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, archived_at, live_json) VALUES ";
  struct Case {
    const char* name;
    std::string sql;
    bool busy;
  } cases[] = {
      {"nothing", "", false},
      {"an idle agent", agent + "('a', 'claude', 't', '/', 'ask', 'idle', 1, 1, NULL, '{}')", false},
      {"a starting agent", agent + "('a', 'claude', 't', '/', 'ask', 'starting', 1, 1, NULL, '{}')", true},
      {"a running archived agent", agent + "('a', 'claude', 't', '/', 'ask', 'running', 1, 1, 5, '{}')", true},
      {"an agent waiting for input", agent + "('a', 'claude', 't', '/', 'ask', 'needs_input', 1, 1, NULL, '{}')", true},
      {"queued messages", agent + "('a', 'claude', 't', '/', 'ask', 'idle', 1, 1, NULL, '{}');"
                                  "INSERT INTO agent_queue(agent_id, id, text, created_at) VALUES ('a', 'q', 'hi', 1)",
       true},
      {"an open background task",
       agent + "('a', 'claude', 't', '/', 'ask', 'idle', 1, 1, NULL, "
               "'{\"background\":[{\"id\":\"b\",\"kind\":\"shell\",\"description\":\"d\",\"started_at\":1}]}')",
       true},
      {"only ended background tasks",
       agent + "('a', 'claude', 't', '/', 'ask', 'idle', 1, 1, NULL, "
               "'{\"background\":[{\"id\":\"b\",\"kind\":\"shell\",\"description\":\"d\",\"started_at\":1,\"ended_at\":2}]}')",
       false},
      {"one job run running",
       "INSERT INTO job_runs(id, job_id, trigger, status, started_at) VALUES ('r', 'j', 'manual', 'running', 1)", true},
      {"job runs that ended",
       "INSERT INTO job_runs(id, job_id, trigger, status, started_at) VALUES ('r', 'j', 'manual', 'succeeded', 1),"
       "('s', 'j', 'cron', 'failed', 1)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new in-memory database for each case keeps the rows of one from making the next look busy.
    tarnwell::store::Store store = tarnwell::store::Store::open(":memory:");
    if (!c.sql.empty()) store.with([&](tarnwell::store::sql::Connection& conn) { conn.exec(c.sql.c_str()); });
    EXPECT_EQ(tarnwell::update::busy_store(store), c.busy);
  }
  // A store that cannot answer is an error, not "idle".
  tarnwell::store::Store broken = tarnwell::store::Store::open(":memory:");
  // The agent tables are intact and empty, so they alone would say idle. If the failed job query
  // were swallowed, an update could start while a job was running.
  broken.with([](tarnwell::store::sql::Connection& conn) { conn.exec("DROP TABLE job_runs"); });
  EXPECT_THROW(tarnwell::update::busy_store(broken), std::exception);
}

}  // namespace TW_UNIT_ID
