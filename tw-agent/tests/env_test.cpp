/*
 * Checks how an environment is gathered and used: parsing a NUL-separated listing, extending PATH,
 * finding a program in it, and asking a login shell for its variables. The first three groups call
 * plain functions with fixed input. The capture tests await login_shell_env_with inside a Harness,
 * whose virtual clock lets a hanging shell run into its time limit without a real wait. Files,
 * scripts and home folders are made in temporary directories.
 */
#include "tw-agent/src/env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

using namespace tw_agent;
using namespace tw_agent_test;
using tw::Task;

// NUL is appended as a char, since a string literal would end at it. listing({"A=1"}) gives the
// marker, NUL, "A=1", NUL, so the last entry is terminated too.
std::string listing(std::initializer_list<std::string> pieces) {
  std::string out = std::string(kEnvMarker) + '\0';
  for (const auto& p : pieces) out += p + '\0';
  return out;
}

TEST(EnvListing, Parsing) {
  struct Case {
    std::string text;
    std::optional<EnvMap> want;
  };
  // An entry is split at its first '=', so "A=b=c" gives A the value "b=c", and a newline is plain
  // data. For a repeated name the later value wins, an entry without '=' is dropped, and "=empty"
  // is kept under an empty name.
  std::vector<Case> cases = {
      {"Welcome back!\n" + listing({"A=b=c", "PATH=/bin"}), EnvMap{{"A", "b=c"}, {"PATH", "/bin"}}},
      {listing({"MULTI=one\ntwo", "X="}), EnvMap{{"MULTI", "one\ntwo"}, {"X", ""}}},
      {listing({"A=1", "A=2", "noequals", "=empty"}), EnvMap{{"A", "2"}, {"", "empty"}}},
      // The marker must be followed by NUL to count.
      {std::string(kEnvMarker) + "\nA=1", std::nullopt},
      {"no marker at all", std::nullopt},
      {"", std::nullopt},
      // Invalid bytes are replaced rather than failing.
      {listing({"V=a\xFFz"}), EnvMap{{"V", "a\xEF\xBF\xBDz"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_listing(c.text), c.want) << c.text;
}

TEST(EnvPaths, WithCommonPaths) {
  struct Case {
    EnvMap in;
    std::string want_path;
    std::string want_home;
  };
  // The given PATH stays in front untouched, duplicates and empty entries included, and a common
  // folder is appended only if not yet listed. "/bin:/bin" therefore keeps both and gets no third
  // /bin. An empty HOME counts as set: it stays empty and yields "/.local/bin".
  std::vector<Case> cases = {
      {{{"PATH", "/usr/bin:/custom/bin"}, {"HOME", "/Users/owner"}},
       "/usr/bin:/custom/bin:/Users/owner/.local/bin:/Users/owner/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/bin:"
       "/usr/sbin:/sbin",
       "/Users/owner"},
      {{{"PATH", "/bin:/bin"}, {"HOME", "/h"}},
       "/bin:/bin:/h/.local/bin:/h/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/usr/sbin:/sbin", "/h"},
      {{{"PATH", ":/x:"}, {"HOME", ""}},
       ":/x::/.local/bin:/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", ""},
  };
  for (const auto& c : cases) {
    auto out = with_common_paths(c.in);
    EXPECT_EQ(out["PATH"], c.want_path);
    EXPECT_EQ(out["HOME"], c.want_home);
  }
  // Without HOME in the map, the daemon's own HOME is used and added.
  ::setenv("HOME", "/daemon-home", 1);
  auto out = with_common_paths({});
  EXPECT_EQ(out["HOME"], "/daemon-home");
  // The prefix is 12 characters of home, 11 of "/.local/bin" and the colon, 24 in all. With no
  // PATH given, the result must not start with an empty entry.
  EXPECT_EQ(out["PATH"].substr(0, 24), "/daemon-home/.local/bin:");
}

TEST(EnvWhich, FindsTheFirstExecutableFile) {
  tw::TempDir dir;
  // Returns the full path, so a case can name the file it expects to be found.
  auto mk = [&](const std::string& rel, unsigned mode) {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    tw::write_file_atomic(p, "#!/bin/sh\n", mode);
    return p;
  };
  fs::create_directories(dir / "a/tool");  // a folder of the right name
  mk("b/tool", 0644);                      // not executable
  auto c = mk("c/tool", 0755);
  fs::create_directories(dir / "d");
  fs::create_symlink(c, dir / "d/linked");
  std::string a = (dir / "a").string(), b = (dir / "b").string(), cc = (dir / "c").string(),
              d = (dir / "d").string();
  struct Case {
    EnvMap env;
    std::string program;
    std::optional<fs::path> want;
  };
  std::vector<Case> cases = {
      {{{"PATH", a + ":" + b + ":" + cc}}, "tool", c},
      {{{"Path", a + ":" + cc}}, "tool", c},  // any letter case names the search path
      {{{"PATH", d}}, "linked", dir / "d/linked"},  // the link itself, not its target
      {{{"PATH", a + ":" + b}}, "tool", std::nullopt},
      {{{"HOME", "/"}}, "tool", std::nullopt},
      {{{"PATH", cc}}, "", std::nullopt},
      // Relative and empty entries are never searched.
      {{{"PATH", ":.:c"}}, "tool", std::nullopt},
      {{{"PATH", "/nonexistent"}}, c.string(), c},  // an absolute name stands for itself
  };
  // Working inside the temporary folder gives the relative entry "c" a real c/tool to hit, so the
  // ":.:c" case would fail if such entries were searched. The old folder is restored before the
  // temporary one is removed.
  auto old = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) EXPECT_EQ(which(c.program, c.env), c.want) << c.program;
  fs::current_path(old);
}

struct ShellCase {
  const char* shell;
  const char* profile;  // file under HOME that the login shell reads
};

TEST(EnvCapture, RealLoginShellsWithABanner) {
  for (auto c : {ShellCase{"/bin/bash", ".bash_profile"}, ShellCase{"/bin/zsh", ".zshrc"}}) {
    SCOPED_TRACE(c.shell);
    if (!fs::exists(c.shell)) GTEST_SKIP() << c.shell << " is not installed";
    tw::TempDir home;
    // The banner comes out ahead of the listing. The values hold an '=' and a real newline, which
    // only a NUL-separated listing split at the first '=' carries through intact.
    tw::write_file_atomic(home / c.profile,
                          "echo 'Welcome to the machine'\nexport FROM_PROFILE='yes=really'\nexport "
                          "TWO_LINES='first\nsecond'\nexport PATH=\"/custom/bin:$PATH\"\n");
    EnvMap base = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"KEEP", "me"}};
    Harness h;
    // The coroutine reads c and base through the lambda's reference captures. That works because
    // run keeps the lambda and returns only when the coroutine is done.
    auto env = h.run<EnvMap>([&]() -> Task<EnvMap> { co_return co_await login_shell_env_with(c.shell, base); });
    EXPECT_EQ(env["FROM_PROFILE"], "yes=really");
    EXPECT_EQ(env["TWO_LINES"], "first\nsecond");
    EXPECT_EQ(env["KEEP"], "me");
    EXPECT_EQ(env["HOME"], home.path().string());
    // rfind with position 0 matches only at the start, so this is a prefix test: the profile's
    // folder must stay ahead of the appended common ones.
    EXPECT_EQ(env["PATH"].rfind("/custom/bin:", 0), 0u) << env["PATH"];
    EXPECT_NE(env["PATH"].find(home.path().string() + "/.local/bin"), std::string::npos) << env["PATH"];
    for (const auto& [k, v] : env) EXPECT_EQ(k.find("Welcome"), std::string::npos) << k;
  }
}

TEST(EnvCapture, FallsBackToTheGivenEnvironment) {
  tw::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = dir / name;
    tw::write_file_atomic(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p;
  };
  // OWN exists only here and OTHER only in the scripts' output, so these two names tell which
  // environment came back.
  EnvMap base = {{"HOME", "/h"}, {"PATH", "/usr/bin"}, {"OWN", "1"}};
  struct Case {
    fs::path shell;
    bool fallback;
  };
  // A listing without a variable spelled exactly PATH is refused, whereas a complete listing is
  // used even when the shell exits with 7. The scripts' printf ends each argument with NUL, the
  // same form listing() builds.
  std::vector<Case> cases = {
      {dir / "missing-shell", true},
      {script("hangs", "sleep 100"), true},
      {script("mixed-case-path", "printf '%s\\0' __TARNWELL_ENV_BEGIN__ Path=/x OTHER=1"), true},
      {script("no-marker", "echo hello"), true},
      {script("exits-badly", "printf '%s\\0' __TARNWELL_ENV_BEGIN__ PATH=/x OTHER=1; exit 7"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.string());
    Harness h;
    // Time moves 50ms per quiet millisecond instead of the default 5ms, so ten virtual seconds
    // need about 200 quiet steps and "sleep 100" is not waited out.
    auto env = h.run<EnvMap>([&]() -> Task<EnvMap> { co_return co_await login_shell_env_with(c.shell, base); },
                             50ms);
    if (c.fallback) {
      EXPECT_EQ(env["OWN"], "1");
      EXPECT_EQ(env.count("OTHER"), 0u);
    } else {
      // A captured environment replaces the base rather than being merged with it, so OWN is gone.
      EXPECT_EQ(env.count("OWN"), 0u);
      EXPECT_EQ(env["OTHER"], "1");
      EXPECT_EQ(env["PATH"].rfind("/x:", 0), 0u);
    }
  }
}

}  // namespace
