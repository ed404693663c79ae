// First start of the app opened from the Finder, with recording stand-ins of
// the macOS tools and a fake daemon port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/launch.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;

namespace {

// Mode 0755 matters: the code under test runs these scripts as programs.
void write_exec(const fs::path& p, const std::string& body) { tw::write_file_atomic(p, "#!/bin/sh\n" + body, 0755); }

// A closed world for one test: HOME, the system Applications folder, the tools and the hooks all
// lead into one temporary folder, so the real machine's apps and agents stay untouched. The hooks
// capture this, so a World must stay where it was built.
struct World {
  tw::TempDir root{"tw-first-start"};
  fs::path home = root / "home";
  fs::path sys_apps = root / "Applications";
  fs::path tools_dir = root / "tools";
  fs::path log = root / "calls.log";
  tw::platform::MacTools tools;
  tarnwell::launch::Hooks hooks;
  std::vector<std::string> setup_requests;
  // A test that needs a live daemon overwrites this before calling run; the hook reads it at call
  // time, so the new value is seen.
  std::string listen = "127.0.0.1:1";
  std::string old_home;

  World() {
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    tw::ensure_private_dir(home);
    tw::ensure_private_dir(tools_dir);
    ::setenv("HOME", home.c_str(), 1);
    std::string rec = "echo \"$(basename \"$0\") $*\" >> '" + log.string() + "'\n";
    std::string d = tools_dir.string();
    // The file "loaded" plays the agent's state: bootstrap creates it, bootout deletes it, and
    // print exits 0 or 113 by its presence. Other verbs, kickstart among them, are logged and
    // succeed.
    write_exec(tools_dir / "launchctl", rec +
        "case \"$1\" in print) [ -f '" + d + "/loaded' ] && exit 0; exit 113;; bootstrap) touch '" + d + "/loaded';; bootout) rm -f '" + d + "/loaded';; esac; exit 0\n");
    // Reads a real plist through Python, taking the key path from argument 2 and the file from
    // argument 6. A numeric step indexes a list, so "ProgramArguments.0" gives the program. A
    // missing file exits with 1.
    write_exec(tools_dir / "plutil", rec +
        "[ -f \"$6\" ] || exit 1\n"
        "exec python3 -c 'import plistlib,sys\nd=plistlib.load(open(sys.argv[2],\"rb\"))\n"
        "for k in sys.argv[1].split(\".\"):\n    d=d[int(k)] if isinstance(d,list) else d[k]\nprint(d)' \"$2\" \"$6\"\n");
    // This one does copy, as the tests look at the result. With cp -R an existing target folder
    // would receive the source inside itself, so an older copy has to be gone before this runs.
    write_exec(tools_dir / "ditto", rec + "cp -R \"$1\" \"$2\"\n");
    for (const char* t : {"xattr", "open", "codesign", "security"}) write_exec(tools_dir / t, rec + "exit 0\n");
    tools.launchctl = (tools_dir / "launchctl").string();
    tools.plutil = (tools_dir / "plutil").string();
    tools.ditto = (tools_dir / "ditto").string();
    tools.xattr = (tools_dir / "xattr").string();
    tools.open = (tools_dir / "open").string();
    hooks.system_applications = sys_apps;
    // Ignores the data folder and returns the current value of listen.
    hooks.listen_address = [this](const fs::path&) { return listen; };
    hooks.request_setup = [this](const fs::path& d) { setup_requests.push_back(d.string()); };
  }
  ~World() { ::setenv("HOME", old_home.c_str(), 1); }

  // Builds the least that passes for an app: an executable and an Info.plist with an identifier.
  // The identifier decides whether an installed app may be replaced.
  fs::path make_bundle(const fs::path& at, const std::string& id = "ai.kelvane.tarnwell.mac") {
    tw::ensure_private_dir(at / "Contents/MacOS");
    tw::write_file_atomic(at / "Contents/MacOS/tarnwell", "exe", 0755);
    tw::write_file_atomic(at / "Contents/Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                              id + "</string></dict></plist>\n");
    return at;
  }
  // Gives an empty list when no tool has run, since the log does not exist until the first call.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

}  // namespace

TEST(FirstStart, DownloadedClassification) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/Volumes/Tarnwell/Tarnwell.app", true},
      {"/private/var/folders/x/AppTranslocation/ABC/d/Tarnwell.app", true},
      {"/Users/me/Downloads/Tarnwell.app", true},
      {"/Users/me/Downloads/sub/dir/Tarnwell.app", true},
      {"/Users/me/MyDownloads/Tarnwell.app", false},  // no "/" right before "Downloads"
      {"/Users/me/OldDownloads-x/Tarnwell.app", false},
      {"/Applications/Tarnwell.app", false},
      {"/Volumes", false},
  };
  // A folder named exactly "Downloads" counts at any depth above the app, but a name that merely
  // contains the word does not. "/Volumes" by itself has nothing mounted below it and is not a
  // download.
  for (const auto& c : cases) EXPECT_EQ(tarnwell::launch::is_downloaded(c.path), c.want) << c.path;
}

TEST(FirstStart, BundleOfExecutable) {
  EXPECT_EQ(tarnwell::launch::bundle_of("/Applications/Tarnwell.app/Contents/MacOS/tarnwell"), fs::path("/Applications/Tarnwell.app"));
  EXPECT_EQ(tarnwell::launch::bundle_of("/usr/local/bin/tarnwell"), std::nullopt);
  // The bundle needs a name before ".app", so a bare ".app" folder is rejected even though the
  // rest of the path fits.
  EXPECT_EQ(tarnwell::launch::bundle_of("/x/.app/Contents/MacOS/tarnwell"), std::nullopt);
  EXPECT_EQ(tarnwell::launch::bundle_of("/x/Tarnwell/Contents/MacOS/tarnwell"), std::nullopt);
}

TEST(FirstStart, DownloadedCopyMovesIntoApplicationsReplacingAnOlderCopy) {
  World w;
  tw::ensure_private_dir(w.sys_apps);
  // The older copy carries the daemon identifier and not the default one of make_bundle; both are
  // accepted as Tarnwell and may be replaced.
  w.make_bundle(w.sys_apps / "Tarnwell.app", "ai.kelvane.tarnwell.daemon");
  // Present only in the old copy, so its absence later proves the folder was replaced and not
  // merged into.
  tw::write_file_atomic(w.sys_apps / "Tarnwell.app/old-marker", "x");
  fs::path dl = w.make_bundle(w.home / "Downloads/Tarnwell.app");
  tarnwell::launch::run(w.root / "data", dl, w.hooks, w.tools);
  fs::path dest = w.sys_apps / "Tarnwell.app";
  EXPECT_FALSE(fs::exists(dest / "old-marker"));
  EXPECT_TRUE(fs::exists(dest / "Contents/MacOS/tarnwell"));
  auto calls = w.calls();
  // Earlier calls may precede these, so the check counts from the end. The order matters: the
  // quarantine flag is removed from the finished copy before it is opened.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "ditto " + dl.string() + " " + dest.string());
  EXPECT_EQ(calls[calls.size() - 2], "xattr -dr com.apple.quarantine " + dest.string());
  EXPECT_EQ(calls[calls.size() - 1], "open -n " + dest.string());
  EXPECT_TRUE(w.setup_requests.empty());  // the started copy asks for the setup page
  // The writability probe names its file after the process, and it must not stay behind in the
  // Applications folder.
  EXPECT_FALSE(fs::exists(w.sys_apps / fmt::format(".tw-write-test-{}", ::getpid())));
}

TEST(FirstStart, UnwritableSystemFolderFallsBackToHomeApplications) {
  World w;
  w.hooks.system_applications = w.root / "no/such/folder";
  // The path lies outside the home folder but has a "Downloads" part, which is enough to start the
  // move.
  fs::path dl = w.make_bundle(w.root / "Volumes-like/Downloads/Tarnwell.app");
  tarnwell::launch::run(w.root / "data", dl, w.hooks, w.tools);
  EXPECT_TRUE(fs::exists(w.home / "Applications/Tarnwell.app/Contents/MacOS/tarnwell"));
}

TEST(FirstStart, RefusesToReplaceSomethingThatIsNotTarnwell) {
  World w;
  tw::ensure_private_dir(w.sys_apps);
  // An identifier that is not Tarnwell's under Tarnwell's file name: run must throw before it
  // removes anything.
  w.make_bundle(w.sys_apps / "Tarnwell.app", "com.example.other");
  fs::path dl = w.make_bundle(w.home / "Downloads/Tarnwell.app");
  try {
    tarnwell::launch::run(w.root / "data", dl, w.hooks, w.tools);
    FAIL();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "cannot replace " + (w.sys_apps / "Tarnwell.app").string());
  }
  EXPECT_TRUE(fs::exists(w.sys_apps / "Tarnwell.app/Contents/Info.plist"));
}

TEST(FirstStart, PlacedCopyRegistersTheAgentWaitsForThePortAndOpensSetup) {
  World w;
  // "Apps" is not a download location, so run skips the move and goes on to register the agent.
  fs::path app = w.make_bundle(w.root / "Apps/Tarnwell.app");
  // A daemon that already listens.
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one; getsockname below tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough. The kernel completes incoming connections from the backlog, so the test
  // needs no accept call or second thread.
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
  w.listen = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));

  fs::path data = w.root / "data";
  tarnwell::launch::run(data, app, w.hooks, w.tools);
  EXPECT_EQ(w.setup_requests, std::vector<std::string>{data.string()});
  auto calls = w.calls();
  std::string target = tarnwell::launchd::service_target();
  // The first start uses -k, which restarts a running service; the later start from the same place
  // must leave it off, so a working daemon is not killed.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "launchctl kickstart -k " + target), calls.end());

  // Opened again while the agent runs from this copy: only a kickstart.
  std::ofstream(w.log, std::ios::trunc).close();
  tarnwell::launch::run(data, app, w.hooks, w.tools);
  calls = w.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "launchctl kickstart " + target);
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("launchctl bootstrap")) << c;

  // A second copy elsewhere re-points the agent.
  fs::path other = w.make_bundle(w.root / "Elsewhere/Tarnwell.app");
  tarnwell::launch::run(data, other, w.hooks, w.tools);
  EXPECT_EQ(tarnwell::launchd::installed_program(w.tools), (other / "Contents/MacOS/tarnwell").string());
  ::close(srv);
}

// The clock is virtual, so the wait is measured on it. The upper bound leaves 300 ms past the
// limit for the last polling step.
TEST(FirstStart, WaitsFortySecondsForASilentPort) {
  tw::VirtualClock clock;
  auto start = tw::SteadyClock::now();
  EXPECT_FALSE(tarnwell::launch::wait_for_port("1", std::chrono::seconds(40)));
  auto waited = tw::SteadyClock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(40));
  EXPECT_LT(waited, std::chrono::milliseconds(40300));
}

}  // namespace TW_UNIT_ID
