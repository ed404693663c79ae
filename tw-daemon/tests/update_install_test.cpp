// Installing a release with the macOS tool stand-ins: the exact calls of a
// good installation, every way it fails with what stays behind, the app
// chosen from a disk image, the health address and the attempt record.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/update/install.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-daemon/tests/update_standins.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;
using tarnwell::testing::BundleSpec;
using tarnwell::testing::ScopedEnv;
using tarnwell::update::InstallEnv;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const char kHealth[] = "http://127.0.0.1:7878/api/health";
// The requirement that the new app must meet, built from the running app's signature: its team and
// its identifier are put into the text. The leading `=` tells codesign that the argument is the
// requirement itself and not the name of a file holding one.
const char kRequirement[] =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"TEAM1\" and identifier "
    "\"ai.kelvane.tarnwell.mac\"";

// An installed app in Applications, a downloads folder with a disk image, a
// home folder with ".tarnwell", a temporary folder and the stand-ins.
struct Stage {
  // The members are initialised in the order they are declared, so `root` has to stay first: the
  // paths below are built from it. It is also destroyed last, after the environment settings that
  // refer to it.
  tw::TempDir root{"tw-install"};
  fs::path home = root / "home";
  fs::path apps = root / "Applications";
  fs::path app = apps / "Tarnwell.app";
  // The new app is staged beside the installed one, in the same folder. That is why an app path
  // without a folder is refused in the failure table.
  fs::path staged = apps / ".Tarnwell.app.new";
  fs::path downloads = root / "updates";
  fs::path temp = root / "tmp";
  fs::path log = root / "calls.log";
  fs::path image = downloads / "1.0.1-Tarnwell.dmg";
  ScopedEnv log_env{"TW_STANDIN_LOG", log.string()};
  ScopedEnv fail_env{"TW_STANDIN_FAIL", std::nullopt};
  InstallEnv env;

  Stage() {
    for (const fs::path& d : {home / ".tarnwell", apps, downloads, temp}) fs::create_directories(d);
    tarnwell::testing::make_bundle(app);
    env.app = app;
    env.home = home;
    env.temp = temp;
    env.tools = tarnwell::testing::standin_tools();
    // The default image is newer than nothing in particular; its 1.0.1 is the mark by which tests
    // recognise a bundle copied from it.
    with_image({{"Tarnwell.app", BundleSpec{.version = "1.0.1"}}});
  }
  // The disk image holds these bundles (name, spec).
  void with_image(const std::vector<std::pair<std::string, BundleSpec>>& bundles) {
    // The constructor has already filled this folder once. Without clearing it, a case that asks
    // for other bundles would still find the default Tarnwell.app in its image.
    const fs::path content = root / "image-content";
    fs::remove_all(content);
    fs::create_directories(content);
    for (const auto& [name, spec] : bundles) tarnwell::testing::make_bundle(content / name, spec);
    tarnwell::testing::make_image(content, image);
  }
  void fail(const std::string& tools) { ::setenv("TW_STANDIN_FAIL", tools.c_str(), 1); }
  fs::path run(std::optional<std::int64_t> expires = std::nullopt) {
    return tarnwell::update::install(image, kHealth, expires, env);
  }
  // Returns the text of the error, or "no error" when the installation went through.
  std::string error(std::optional<std::int64_t> expires = std::nullopt) {
    return tarnwell::testing::error_of([&] { run(expires); });
  }
  Calls calls() { return tarnwell::testing::standin_calls(log); }
  // The stand-ins that ran, in order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.at(0));
    return out;
  }
  std::vector<std::string> temp_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string staged_version() { return tw::read_file(staged / "Contents/version"); }
};

}  // namespace

// The order of the calls matters as much as their arguments. The running app's signature is read
// first, since the requirement is made from it. The image is detached straight after the copy, so
// the checks that follow look at the staged bundle and not at the image. Quarantine is removed
// only after both checks have passed, and the job is submitted last, after any job with the same
// label has been removed.
TEST(UpdateInstall, AGoodInstallationRunsEachToolWithItsArguments) {
  Stage s;
  const fs::path report = s.run();
  EXPECT_EQ(report.parent_path(), s.downloads);
  // The name contains a random version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b. Each installation thus gets its own report.
  EXPECT_TRUE(std::regex_match(report.filename().string(),
                               std::regex("install-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.error")))
      << report;
  EXPECT_FALSE(fs::exists(report)) << "the script writes it, only when it fails";
  EXPECT_EQ(s.staged_version(), "1.0.1");
  EXPECT_TRUE(s.temp_entries().empty()) << "the mount point goes once the image is detached";

  const Calls calls = s.calls();
  // Stops the test here if the count is wrong, because the next line indexes into the list.
  ASSERT_EQ(calls.size(), 9u);
  // The mount point has a random name, so it is taken from the attach call and then expected again
  // in the copy and the detach. Index 0 is the tool and index 1 is `attach`, which puts the value
  // of `-mountpoint` at index 6.
  const std::string mount = calls[1].at(6);
  EXPECT_TRUE(std::regex_match(fs::path(mount).filename().string(),
                               std::regex("tw-update-" + std::to_string(::getpid()) + "-[0-9]+-[A-Za-z0-9]{6}")))
      << mount;
  EXPECT_EQ(fs::path(mount).parent_path(), s.temp);
  const std::string script = (s.home / ".tarnwell/self-update.sh").string();
  const std::string log = (s.home / ".tarnwell/update.log").string();
  const Calls want = {
      {"codesign", "-dvv", s.app.string()},
      {"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, s.image.string()},
      {"ditto", mount + "/Tarnwell.app", s.staged.string()},
      {"hdiutil", "detach", "-quiet", mount},
      {"codesign", "--verify", "--strict", "--deep", "-R", kRequirement, s.staged.string()},
      {"spctl", "--assess", "--type", "execute", s.staged.string()},
      {"xattr", "-dr", "com.apple.quarantine", s.staged.string()},
      {"launchctl", "remove", "ai.kelvane.tarnwell.selfupdate"},
      {"launchctl", "submit", "-l", "ai.kelvane.tarnwell.selfupdate", "-o", log, "-e", log, "--", "/bin/bash", script,
       s.app.string(), s.staged.string(), "com.tarnwell.daemon", kHealth, "ai.kelvane.tarnwell.selfupdate",
       report.string()},
  };
  EXPECT_EQ(calls, want);
  // The script on disk must be exactly the built-in text, since the submitted job runs it from
  // that path.
  EXPECT_EQ(tw::read_file(script), tarnwell::update::self_update_script());
}

TEST(UpdateInstall, TheMountPointIsAPrivateFreshFolder) {
  Stage s;
  // The stand-in reports the mount point's mode while it is attached.
  const fs::path probe = s.root / "hdiutil";
  tw::write_file_atomic(probe,
                        "#!/bin/bash\n"
                        "[ \"$1\" = attach ] && stat -c '%a' \"$6\" >>'" + (s.root / "mode").string() + "'\n"
                        "exec '" + s.env.tools.hdiutil + "' \"$@\"\n",
                        0755);
  s.env.tools.hdiutil = probe.string();
  s.run();
  s.run();
  // Mode 700 lets only the owner in. Two lines appear because each of the two runs attaches once.
  EXPECT_EQ(tw::read_file(s.root / "mode"), "700\n700\n");
  const Calls calls = s.calls();
  std::vector<std::string> mounts;
  for (const auto& c : calls)
    if (c.at(0) == "hdiutil" && c.at(1) == "attach") mounts.push_back(c.at(6));
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_NE(mounts[0], mounts[1]);
}

// The table follows the installation from start to end, and `staged_after` changes twice. Failures
// before staging begins leave the older staged bundle alone. From the mount point to the
// quarantine step a failure leaves no staged bundle, so an unchecked app does not remain. Once
// that step is done, the new bundle stays even if scheduling fails.
TEST(UpdateInstall, EachFailureAndWhatStaysBehind) {
  struct Case {
    const char* name;
    std::function<void(Stage&)> setup;
    std::string error;               // the error's text starts with this
    bool staged_after;               // NEW exists afterwards
    std::vector<std::string> tools;  // the stand-ins that ran
  };
  const std::vector<std::string> kToMount = {"codesign", "hdiutil"};
  // The second hdiutil call is the detach. It is expected even when ditto fails, so a failed copy
  // does not leave the image attached.
  const std::vector<std::string> kStaged = {"codesign", "hdiutil", "ditto", "hdiutil"};
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In "submit refused" both launchctl calls fail, yet both are expected: failing to remove an old
  // job does not stop the installation, and only the refused submit is reported. A missing tool
  // gives "cannot run" and no entry in the list.
  const std::vector<Case> cases = {
      {"not in an app", [](Stage& s) { s.env.app.reset(); }, "not running from the Tarnwell app", true, {}},
      {"image without folder", [](Stage& s) { s.image = "1.0.1-Tarnwell.dmg"; }, "update download has no directory",
       true, {}},
      {"app without folder", [](Stage& s) { s.env.app = "Tarnwell.app"; }, "the app has no folder", true, {}},
      {"running app unsigned", [](Stage& s) { fs::remove(s.app / "Contents/_CodeSignature/signer"); },
       "cannot read the running app's signature", true, {"codesign"}},
      {"team with a space",
       [](Stage& s) {
         // The team and the identifier end up inside the requirement text, so their characters are
         // restricted. A space is refused here before any image is opened.
         tw::write_file_atomic(s.app / "Contents/_CodeSignature/signer",
                               "Identifier=ai.kelvane.tarnwell.mac\nTeamIdentifier=TEAM 1\n");
       },
       "invalid signing team", true, {"codesign"}},
      {"team with a quote",
       [](Stage& s) {
         // A quote would close the quoted team in the requirement early and change what the rest
         // of it means.
         tw::write_file_atomic(s.app / "Contents/_CodeSignature/signer",
                               "Identifier=ai.kelvane.tarnwell.mac\nTeamIdentifier=TEAM\"1\n");
       },
       "invalid signing team", true, {"codesign"}},
      {"identifier with _",
       [](Stage& s) {
         tw::write_file_atomic(s.app / "Contents/_CodeSignature/signer",
                               "Identifier=ai.kelvane_tarnwell\nTeamIdentifier=TEAM1\n");
       },
       "invalid signed bundle identifier", true, {"codesign"}},
      {"no mount point",
       [](Stage& s) {
         // With a plain file in place of the temporary folder, no folder can be created inside it.
         // The plain `remove` is enough because the folder is still empty.
         fs::remove(s.temp);
         tw::write_file_atomic(s.temp, "a file");
       },
       "cannot create the mount point", false, {"codesign"}},
      {"attach fails", [](Stage& s) { s.fail("hdiutil"); }, "cannot open the update disk image", false, kToMount},
      {"hdiutil missing", [](Stage& s) { s.env.tools.hdiutil = (s.root / "no-hdiutil").string(); }, "cannot run",
       false, {"codesign"}},
      {"no app in the image", [](Stage& s) { s.with_image({{"Tarnwell.bundle", {}}, {".app", {}}}); },
       "no app in the update disk image", false, {"codesign", "hdiutil", "hdiutil"}},
      {"copy fails", [](Stage& s) { s.fail("ditto"); }, "cannot copy the new app", false, kStaged},
      {"signed by another team", [](Stage& s) { s.with_image({{"Tarnwell.app", BundleSpec{.team = "OTHER2"}}}); },
       "the app does not match the running app's Developer ID identity", false, plus(kStaged, {"codesign"})},
      {"new app unsigned", [](Stage& s) { s.with_image({{"Tarnwell.app", BundleSpec{.signed_ = false}}}); },
       "the app does not match the running app's Developer ID identity", false, plus(kStaged, {"codesign"})},
      {"Gatekeeper refuses", [](Stage& s) { s.fail("spctl"); }, "Gatekeeper refused the new app", false,
       plus(kStaged, {"codesign", "spctl"})},
      {"xattr missing", [](Stage& s) { s.env.tools.xattr = (s.root / "no-xattr").string(); }, "cannot run", false,
       plus(kStaged, {"codesign", "spctl"})},
      {"no .tarnwell folder", [](Stage& s) { fs::remove_all(s.home / ".tarnwell"); }, "cannot", true,
       plus(kStaged, {"codesign", "spctl", "xattr"})},
      {"submit refused", [](Stage& s) { s.fail("launchctl"); }, "cannot schedule the update", true,
       plus(kStaged, {"codesign", "spctl", "xattr", "launchctl", "launchctl"})},
      {"launchctl missing", [](Stage& s) { s.env.tools.launchctl_abs = (s.root / "no-launchctl").string(); },
       "cannot run", true, plus(kStaged, {"codesign", "spctl", "xattr"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    // A staging bundle left from an earlier attempt.
    tarnwell::testing::make_bundle(s.staged, BundleSpec{.version = "left over"});
    // The setup runs after the older bundle has been staged, so it may change anything on the
    // stage, including the image and the tool paths.
    c.setup(s);
    const std::string got = s.error();
    // Only the beginning is compared, because some errors go on with details such as a path.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
    EXPECT_EQ(fs::exists(s.staged), c.staged_after);
    EXPECT_EQ(s.names(), c.tools);
    // Tells the two kinds of staged bundle apart. With more than one tool run, the copy has taken
    // place and the version must be 1.0.1; with one or none, the bundle is the older one.
    if (c.staged_after && fs::exists(s.staged) && s.names().size() > 1) {
      EXPECT_EQ(s.staged_version(), "1.0.1");
    }
    // The mount point is gone once an image was attached; an empty one stays after a failed attach.
    if (std::string(c.name) == "attach fails" || std::string(c.name) == "hdiutil missing") {
      // The index below needs exactly one entry, so a different count ends the test here.
      ASSERT_EQ(s.temp_entries().size(), 1u);
      EXPECT_TRUE(fs::is_empty(s.temp / s.temp_entries()[0]));
    } else if (fs::is_directory(s.temp)) {
      // The folder test above skips the case that turned the temporary folder into a file, which
      // cannot be listed.
      EXPECT_TRUE(s.temp_entries().empty());
    }
    ::unsetenv("TW_STANDIN_FAIL");
  }
}

TEST(UpdateInstall, QuarantineExitAndTheOldJobDoNotMatterFreshnessDoes) {
  {
    Stage s;
    // A failing exit from xattr is tolerated, unlike a missing xattr, which is an error in the
    // table above.
    s.fail("xattr");
    EXPECT_NO_THROW(s.run());
  }
  // Fixes the current time for the blocks below, so the expiry can be tested exactly at the limit:
  // equal to now or one less is stale, one more is fresh. A stale release leaves nothing staged.
  tw::VirtualClock clock{1'800'000'000'000};
  {
    Stage s;
    EXPECT_EQ(s.error(1'800'000'000'000), "no fresh release information");
    EXPECT_FALSE(fs::exists(s.staged));
  }
  {
    Stage s;
    EXPECT_EQ(s.error(1'800'000'000'000 - 1), "no fresh release information");
  }
  {
    Stage s;
    EXPECT_NO_THROW(s.run(1'800'000'000'000 + 1));
    EXPECT_EQ(s.staged_version(), "1.0.1");
  }
}

// The order in which a folder is listed is not specified, so the test cannot name the winner in
// advance. It lists the folder itself with the same rule and expects the same choice.
TEST(UpdateInstall, TheFirstAppTheImageListsIsCopied) {
  tw::TempDir root{"tw-dmg"};
  const fs::path mount = root / "mount", staged = root / ".Tarnwell.app.new", log = root / "calls.log";
  ScopedEnv log_env{"TW_STANDIN_LOG", log.string()};
  for (const char* name : {"B.app", "A.app", "C.app"})
    tarnwell::testing::make_bundle(mount / name, BundleSpec{.version = name});
  for (const char* name : {".app", "x.apps", "readme.txt"}) tw::write_file_atomic(mount / name, "not an app");
  std::string first;
  for (const auto& e : fs::directory_iterator(mount)) {
    const std::string n = e.path().filename().string();
    // A bare `.app` has exactly four characters and is no app name, while `A.app` has five.
    // `x.apps` fails on its ending.
    if (n.size() > 4 && n.ends_with(".app")) {
      first = n;
      break;
    }
  }
  // Whatever was staged before is replaced.
  tarnwell::testing::make_bundle(staged, BundleSpec{.version = "old"});
  // ditto merges into an existing folder, so this file would survive if the older bundle were not
  // removed before the copy.
  tw::write_file_atomic(staged / "stray", "left over");
  tarnwell::update::copy_app_from_dmg(mount, staged, tarnwell::testing::standin_tools());
  EXPECT_EQ(tw::read_file(staged / "Contents/version"), first);
  EXPECT_FALSE(fs::exists(staged / "stray"));
  EXPECT_EQ(tarnwell::testing::standin_calls(log),
            (Calls{{"ditto", (mount / first).string(), staged.string()}}));
}

TEST(UpdateInstall, HealthAddressFollowsListen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:7878", "http://127.0.0.1:7878/api/health"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000/api/health"},
      {"[::1]:7878", "http://[::1]:7878/api/health"},
      {"[::]:7001", "http://[::1]:7001/api/health"},
      {"127.0.0.2:7878", "http://127.0.0.2:7878/api/health"},
      {"[fe80::1]:80", "http://[fe80::1]:80/api/health"},
      {"localhost:7878", "http://127.0.0.1:7878/api/health"},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(tarnwell::update::health_address(listen), want) << listen;
}

TEST(UpdateInstall, AttemptRecord) {
  using tarnwell::update::Attempt;
  EXPECT_EQ(tarnwell::update::attempt_text(Attempt{"1.0.0", "1.0.1", 42}), R"({"from":"1.0.0","to":"1.0.1","at":42})");
  // Keys may come in any order, and unknown ones are ignored.
  auto read = tarnwell::update::read_attempt(R"({"at":7,"extra":[1],"to":"2.0.0","from":"1.0.0"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->from, "1.0.0");
  EXPECT_EQ(read->to, "2.0.0");
  EXPECT_EQ(read->at, 7);
  // An unreadable attempt gives no value instead of an error, in contrast to the release history.
  for (const char* bad : {R"({"from":"1.0.0","to":"1.0.1"})", R"({"from":1,"to":"1.0.1","at":1})", "null", "{", ""})
    EXPECT_FALSE(tarnwell::update::read_attempt(bad)) << bad;
}

// The self-update script's health request passes the panel's Host guard on
// every loopback `listen`; another specific address needs `allowed_hosts`.
TEST(UpdateInstall, TheHealthHostPassesThePanelGuard) {
  tarnwell::config::Config config;
  auto host = [](const std::string& listen) {
    std::string url = tarnwell::update::health_address(listen);
    url = url.substr(std::string("http://").size());
    return url.substr(0, url.find('/'));
  };
  for (const char* listen : {"127.0.0.1:7878", "0.0.0.0:7878", "[::1]:7878", "[::]:7878"})
    EXPECT_TRUE(config.host_allowed(host(listen))) << listen;
  EXPECT_FALSE(config.host_allowed(host("127.0.0.2:7878")));
  config.allowed_hosts = {"127.0.0.2"};
  EXPECT_TRUE(config.host_allowed(host("127.0.0.2:7878")));
}

}  // namespace TW_UNIT_ID
