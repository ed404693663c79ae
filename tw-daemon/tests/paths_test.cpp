/*
 * Checks how the daemon's data folder is chosen from the environment, created and kept private,
 * and how paths and raw bytes are turned into text. The environment is read at the time of the
 * call, so the tests set TARNWELL_HOME and HOME before they ask for a path. Files and folders live
 * in temporary directories, and failures are expected as tw::Error with the system's message as
 * the cause.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

using tarnwell::Paths;
using tarnwell::testing::ScopedEnv;
namespace paths = tarnwell::paths;
namespace fs = std::filesystem;

TEST(DaemonHome, EnvironmentRules) {
  // TARNWELL_HOME is taken as it stands, even relative or empty. Only when it is unset does
  // HOME/.tarnwell apply, with / in place of a missing HOME.
  struct Case {
    std::optional<std::string> tarnwell_home, home;
    std::string want;
  } cases[] = {
      {"/srv/tw", "/home/a", "/srv/tw"},
      {"rel/dir", "/home/a", "rel/dir"},
      {"", "/home/a", ""},
      {std::nullopt, "/home/a", "/home/a/.tarnwell"},
      {std::nullopt, std::nullopt, "/.tarnwell"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("TARNWELL_HOME", c.tarnwell_home);
    ScopedEnv b("HOME", c.home);
    EXPECT_EQ(paths::daemon_home().string(), c.want);
  }
  ScopedEnv b("HOME", std::nullopt);
  EXPECT_EQ(paths::user_home(), fs::path("/"));
}

TEST(PathsResolve, CreatesMissingParentsAndTightensTheFolder) {
  tw::TempDir tmp;
  fs::path home = tmp / "a/b/data";
  ScopedEnv env("TARNWELL_HOME", home.string());
  Paths p = Paths::resolve();
  EXPECT_EQ(p.home, home);
  EXPECT_EQ(tw::file_mode(home), 0700u);
  EXPECT_EQ(p.config_file(), home / "config.toml");
  EXPECT_EQ(p.log_file(), home / "daemon.log");

  ::chmod(home.c_str(), 0755);
  Paths::resolve();
  EXPECT_EQ(tw::file_mode(home), 0700u);
}

TEST(PathsResolve, FailuresCarryTheSystemError) {
  tw::TempDir tmp;
  tw::write_file_atomic(tmp / "file", "x");
  struct Case {
    std::string home;
    std::string cause;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {(tmp / "file/data").string(), "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARNWELL_HOME", c.home);
    try {
      Paths::resolve();
      ADD_FAILURE() << c.home;
    } catch (const tw::Error& e) {
      ASSERT_EQ(e.causes().size(), 1u) << e.report();
      EXPECT_EQ(e.causes()[0], c.cause);
    }
  }
}

TEST(Canonical, FollowsLinksAndRefusesMissingPaths) {
  tw::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // Canonicalised itself, because the temporary directory may lie behind a link.
  std::string real = paths::canonical(tmp / "real");
  EXPECT_EQ(paths::canonical(tmp / "link"), real);
  EXPECT_EQ(paths::canonical(tmp / "link/../real/."), real);
  EXPECT_THROW(paths::canonical(tmp / "missing"), tw::Error);
}

TEST(OwnerOnly, MissingFileIsNoErrorAndCreatesNothing) {
  tw::TempDir tmp;
  paths::owner_only_if_exists(tmp / "nope");
  EXPECT_FALSE(fs::exists(tmp / "nope"));
  tw::write_file_atomic(tmp / "f", "x", 0644);
  paths::owner_only_if_exists(tmp / "f");
  EXPECT_EQ(tw::file_mode(tmp / "f"), 0600u);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  // U+FFFD in UTF-8. A truncated but well-begun sequence such as E2 82 becomes one of these. ED
  // cannot be followed by A0, so the surrogate's three bytes give three, and C0 starts no valid
  // sequence, so C0 AF gives two.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                          // truncated three-byte sequence
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
      {"\xC0\xAF", r + r},                      // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(paths::utf8_lossy(c.in), c.want) << c.in;
}

}  // namespace TW_UNIT_ID
