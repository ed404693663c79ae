/*
 * Checks how provider programs are found, vetted and asked for their version, using real files in
 * throwaway folders. FakeHome lays out small shell scripts and links, and an environment map built
 * by each test steers the search towards them. Most lookups go through find_with and a Recorder,
 * which answers the signature question from a set and keeps the order of asking; the others use
 * find, once with a scripted signing tool and a captured log. Some tests change process-wide state
 * such as the working folder, signing tool or log backend, and put it back before they compare
 * results or finish.
 */
#include "tw-agent/src/detect.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/src/codesign.hpp"
#include "tw-agent/src/acp_catalog.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw_test_paths.hpp"

namespace {

using namespace tw_agent;
using namespace tw_agent_test;
using tw::Task;

// A fake home folder with helpers to lay out program copies.
struct FakeHome {
  tw::TempDir dir;
  // The mode is set outright so that the folder's permissions do not depend on how the temporary
  // folder was created.
  FakeHome() { ::chmod(dir.path().c_str(), 0755); }
  // Returns the absolute path of an executable script, making parent folders as needed, so tests
  // can compare it directly with a lookup result.
  fs::path exe(const std::string& rel, const std::string& body = "#!/bin/sh\necho 1.0\n") {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    tw::write_file_atomic(p, body, 0755);
    return p;
  }
  // The target is stored in the link as given, so pass an absolute path; a relative one would be
  // resolved from the link's own folder. Creating a link that already exists throws.
  fs::path link(const std::string& rel, const fs::path& target) {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
  }
  std::string home() const { return dir.path().string(); }
};

// A signature check that records what it was asked and accepts a chosen set.
struct Recorder {
  // Kept in order with repeats, so a test can prove both the search order and that a place was
  // asked about twice.
  std::vector<fs::path> asked;
  std::set<fs::path> signed_paths;
  // The returned function holds a pointer to this Recorder, which must outlive it. The provider
  // name is ignored: only the exact path decides, so an empty signed_paths refuses everything.
  detect::SignatureCheck check() {
    return [this](std::string_view, const fs::path& p) {
      asked.push_back(p);
      return signed_paths.count(p) > 0;
    };
  }
};

TEST(Detect, ConfiguredPathWinsOrGivesNothing) {
  FakeHome h;
  auto signed_copy = h.exe("bin/claude");
  Recorder r;
  r.signed_paths = {signed_copy};
  // PATH holds an acceptable copy throughout, so the missing configured path below proves that
  // there is no fallback to the search, and the last lookup proves that the copy could have been
  // found.
  EnvMap env = {{"HOME", h.home()}, {"PATH", (h.dir / "bin").string()}};
  EXPECT_EQ(detect::find_with("claude", h.home(), env, r.check()), fs::path(h.home()));  // a folder, unchecked
  EXPECT_EQ(detect::find_with("claude", (h.dir / "missing").string(), env, r.check()), std::nullopt);
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(detect::find_with("claude", std::nullopt, env, r.check()), signed_copy);
}

TEST(Detect, UserLocalCopies) {
  struct Case {
    std::string provider;
    std::string target;        // where .local/bin/<program> points, relative to home ("" = a plain file)
    bool on_path;              // the target's folder is also on PATH
    std::string want;          // expected result relative to home, "" for nothing
  };
  // The third and fourth rows use the same link and target: the link is refused for pointing
  // outside the accepted place, yet the file is taken once its own folder is on PATH. The fifth
  // row shows that one provider's versions folder does not count for another.
  std::vector<Case> cases = {
      {"claude", ".local/share/claude/versions/2.1.0", false, ".local/bin/claude"},
      {"claude", "", false, ".local/bin/claude"},
      {"claude", "opt/tools/claude", false, ""},
      {"claude", "opt/tools/claude", true, "opt/tools/claude"},
      {"codex", ".local/share/claude/versions/2.1.0", false, ""},
      {"codex", "", false, ".local/bin/codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " -> " + c.target);
    FakeHome h;
    fs::path local = h.dir / ".local/bin" / c.provider;
    if (c.target.empty()) {
      h.exe(".local/bin/" + c.provider);
    } else {
      h.link(".local/bin/" + c.provider, h.exe(c.target));
    }
    Recorder r;
    // Everything is signed here: the places decide.
    r.signed_paths = {fs::canonical(local)};
    EnvMap env = {{"HOME", h.home()}, {"PATH", c.on_path ? (h.dir / c.target).parent_path().string() : ""}};
    auto got = detect::find_with(c.provider, std::nullopt, env, r.check());
    if (c.want.empty())
      EXPECT_EQ(got, std::nullopt);
    else
      EXPECT_EQ(got, h.dir / c.want);
  }
}

TEST(Detect, CandidateOrderEditorCopiesAndRelativeEntries) {
  FakeHome h;
  auto a = h.exe("a/claude");
  h.exe("rel/claude");
  // Version 2.0.10 must come before 2.0.9, which needs a numeric comparison: sorted as text,
  // newest first, 2.0.9 would lead.
  auto v10 = h.exe(".vscode/extensions/anthropic.claude-code-2.0.10-darwin-arm64/resources/native-binary/claude");
  auto v9 = h.exe(".vscode/extensions/anthropic.claude-code-2.0.9-darwin-arm64/resources/native-binary/claude");
  auto cur = h.exe(".cursor/extensions/anthropic.claude-code-1.0.0/resources/native-binary/claude");
  h.exe(".vscode/extensions/other.ext-1.0/resources/native-binary/claude");
  Recorder r;
  // Splits into "rel", an empty entry, and the same absolute folder twice. The first two must be
  // skipped, while the repeated folder is asked about twice.
  EnvMap env = {{"HOME", h.home()}, {"PATH", "rel::" + (h.dir / "a").string() + ":" + (h.dir / "a").string()}};
  auto old = fs::current_path();
  // From here rel/claude really exists relative to the working folder, so its absence from the
  // asked list comes from the entry being relative, not from a missing file. The folder is
  // process-wide and has to be restored for later tests.
  fs::current_path(h.dir.path());
  // Nothing is signed, so the search cannot stop early and walks through every candidate, which
  // exposes the full order.
  EXPECT_EQ(detect::find_with("claude", std::nullopt, env, r.check()), std::nullopt);
  fs::current_path(old);
  EXPECT_EQ(r.asked, (std::vector<fs::path>{a, a, v10, v9, cur}));
  // Codex never looks at editor copies.
  Recorder rc;
  h.exe("a/codex");
  detect::find_with("codex", std::nullopt, env, rc.check());
  EXPECT_EQ(rc.asked, (std::vector<fs::path>{h.dir / "a/codex", h.dir / "a/codex"}));
}

TEST(Detect, CatalogueAgentsUseTheSearchPath) {
  FakeHome h;
  auto g = h.exe("bin/gemini");
  auto c = h.exe("bin/cursor-agent");
  // These plain scripts carry no signature and are still accepted. The key can differ from the
  // program name, as "cursor" finds cursor-agent, and an unknown key gives nothing instead of an
  // error.
  EnvMap env = {{"PATH", (h.dir / "bin").string()}};
  EXPECT_EQ(detect::find("gemini", std::nullopt, env), g);
  EXPECT_EQ(detect::find("cursor", std::nullopt, env), c);
  EXPECT_EQ(detect::find("goose", std::nullopt, env), std::nullopt);
  EXPECT_EQ(detect::find("not-in-catalogue", std::nullopt, env), std::nullopt);
  // Adding or removing a catalogue agent means updating this number. It is an ASSERT because
  // front() on an empty list would be undefined.
  ASSERT_EQ(acp::catalog_entries().size(), 11u);
  EXPECT_EQ(acp::catalog_entries().front().key, "jcode");
  EXPECT_EQ(acp::catalog("droid")->args, (std::vector<std::string_view>{"exec", "--output-format", "acp-daemon"}));
}

TEST(Detect, NpmPackageSafety) {
  struct Case {
    std::string layout;   // package file relative to the project
    std::string provider;
    std::string loosen;   // relative folder made group-writable ("" none)
    bool want;
  };
  // A path is accepted when the folders after its last node_modules name the provider's package, a
  // file follows, and no folder on the way is group-writable. In the seventh row the last
  // node_modules is followed by x/y, so the outer claude-code does not count.
  std::vector<Case> cases = {
      {"node_modules/@anthropic-ai/claude-code/cli.js", "claude", "", true},
      {"node_modules/@anthropic-ai/claude-code/cli.js", "claude", ".", false},
      {"node_modules/@anthropic-ai/claude-code/cli.js", "claude", "node_modules/@anthropic-ai", false},
      {"node_modules/@anthropic-ai/claude-code/cli.js", "codex", "", false},
      {"node_modules/@openai/codex/bin/codex.js", "codex", "", true},
      {"node_modules/@openai/codex", "codex", "", false},  // nothing after the package name
      {"node_modules/@anthropic-ai/claude-code/node_modules/x/y/cli.js", "claude", "", false},  // judged by the last
      {"node_modules/x/node_modules/@openai/codex/bin/codex.js", "codex", "", true},
      {"node_modules/@openai/codex/bin/codex.js", "gemini", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + " " + c.provider + " loosen=" + c.loosen);
    tw::TempDir dir;
    fs::path project = dir / "project";
    fs::path file = project / c.layout;
    fs::create_directories(file.parent_path());
    tw::write_file_atomic(file, "x", 0755);
    // Walks from the file's folder up to and including the project, clearing any group write bit a
    // loose umask may have left; otherwise the accepting rows would depend on the machine.
    for (fs::path p = file.parent_path();; p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
      if (p == project) break;
    }
    // Mode 0775 adds just the group write bit to one folder, and "." means the project itself.
    // Each row has its own temporary folder, so this cannot affect the next.
    if (!c.loosen.empty()) ::chmod((project / c.loosen).c_str(), 0775);
    EXPECT_EQ(detect::npm_package(c.provider, file), c.want);
  }
  // Giving a folder to another user needs root, so this part is left out for ordinary users. The
  // same file is accepted first, which pins the later refusal on the changed owner alone.
  if (::geteuid() == 0) {
    // A folder owned by another user is refused.
    tw::TempDir dir;
    fs::path file = dir / "p/node_modules/@openai/codex/bin/codex.js";
    fs::create_directories(file.parent_path());
    tw::write_file_atomic(file, "x", 0755);
    for (fs::path p = file.parent_path(); p != dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    EXPECT_TRUE(detect::npm_package("codex", file));
    ASSERT_EQ(::chown((dir / "p/node_modules/@openai").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(detect::npm_package("codex", file));
  }
}

// Collects warnings of one target.
struct CaptureLog : tw::log::Backend {
  std::mutex mu;
  std::vector<std::pair<std::string, tw::log::Fields>> lines;
  // Filtering by target keeps messages from other modules out of the count that the test makes.
  bool enabled(tw::log::Level level, std::string_view target) const override {
    return level <= tw::log::Level::warn && target == "tw_agent::detect";
  }
  void write(tw::log::Level, std::string_view, std::string_view message, const tw::log::Fields& f) override {
    // Guards the list in case messages arrive from more than one thread.
    std::lock_guard lk(mu);
    lines.emplace_back(std::string(message), f);
  }
};

TEST(Detect, SignatureToolIsAskedAndFailuresReportedOnce) {
  FakeHome h;
  auto unsigned_copy = h.exe("a/codex");
  auto signed_copy = h.exe("b/codex");
  auto record = h.dir / "codesign.log";
  auto tool = h.exe("codesign", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() +
                                    "'\necho >> '" + record.string() + "'\n[ \"$5\" = '" + signed_copy.string() +
                                    "' ]\n");
  tw::platform::set_codesign_tool(tool);
  CaptureLog log;
  tw::log::set_backend(&log);
  EnvMap env = {{"PATH", (h.dir / "a").string() + ":" + (h.dir / "a").string() + ":" + (h.dir / "b").string()}};
  EXPECT_EQ(detect::find("codex", std::nullopt, env), signed_copy);
  // The second lookup asks the tool all over again, giving six records in total, but must not
  // repeat the warning. What has been reported is thus remembered between calls.
  EXPECT_EQ(detect::find("codex", std::nullopt, env), signed_copy);
  // The backend is a pointer to a local object, so it is detached before the ASSERT below, which
  // could leave the test early.
  tw::log::set_backend(nullptr);
  tw::platform::set_codesign_tool("/usr/bin/codesign");
  // The leading equals sign tells codesign that the requirement is given as text rather than as a
  // file name.
  std::string req = "=anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\" and identifier \"codex\"";
  std::string once_a = "--verify|--strict|-R|" + req + "|" + unsigned_copy.string() + "|\n";
  std::string once_b = "--verify|--strict|-R|" + req + "|" + signed_copy.string() + "|\n";
  EXPECT_EQ(tw::read_file(record), once_a + once_a + once_b + once_a + once_a + once_b);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "skipping provider binary with an unrecognized signature");
  EXPECT_EQ(log.lines[0].second,
            (tw::log::Fields{{"provider", "codex"}, {"path", unsigned_copy.string()}}));
  EXPECT_EQ(detect::requirement(*detect::identity("claude")),
            "=anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier "
            "\"com.anthropic.claude-code\"");
}

TEST(Detect, Version) {
  FakeHome h;
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // Only the first line counts, trimmed of spaces and the carriage return. The second row checks
  // the --version argument and that the program sees the given environment, not the daemon's.
  // Silence, blank output or a failing exit gives nothing, and so does the last row, where a
  // program prints a version but it and its background child keep running.
  std::vector<Case> cases = {
      {"printf '  2.1.0 (Claude Code)\\r\\nsecond line\\n'", "2.1.0 (Claude Code)"},
      {"[ \"$1\" = --version ] && [ \"$ONLY\" = set ] && [ -z \"$UNSET_ME\" ] && echo ok", "ok"},
      {"true", std::nullopt},
      {"echo 3.0; exit 1", std::nullopt},
      {"printf '   \\n'", std::nullopt},
      {"sleep 100 & echo 4.0; sleep 100", std::nullopt},
  };
  ::setenv("UNSET_ME", "daemon's own", 1);
  const EnvMap venv = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "set"}};
  const EnvMap empty;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    auto prog = h.exe("v" + std::to_string(i), "#!/bin/sh\n" + cases[i].body + "\n");
    Harness hs;
    auto got = hs.run<std::optional<std::string>>([&]() -> Task<std::optional<std::string>> {
      // The coroutine refers to prog and venv by reference, so both must stay alive until run
      // returns.
      co_return co_await detect::version(launcher(prog), venv);
    }, 50ms);
    EXPECT_EQ(got, cases[i].want);
  }
  Harness hs;
  auto missing = hs.run<std::optional<std::string>>([&]() -> Task<std::optional<std::string>> {
    co_return co_await detect::version(launcher(h.dir / "missing"), empty);
  });
  EXPECT_EQ(missing, std::nullopt);
}

// The real programs from npm, installed as test peers.
TEST(Detect, RealPeersAreFoundAndReportTheirVersions) {
  fs::path bin = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin";
  if (!fs::exists(bin / "claude") || !fs::exists(bin / "codex"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  FakeHome h;
  // HOME points to the empty fake folder, so copies installed in the real home cannot be picked up
  // before the test peers.
  EnvMap env = {{"HOME", h.home()}, {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"}};
  struct Case {
    std::string provider;
    std::string version_prefix;
  };
  for (auto c : {Case{"claude", "2.1.348"}, Case{"codex", "codex-cli 0.177.3"}}) {
    SCOPED_TRACE(c.provider);
    // The entries in .bin may be links, and the package check looks at the folders around the real
    // file. A copy found through PATH is also returned in this resolved form.
    fs::path resolved = fs::canonical(bin / c.provider);
    // Without a signature the npm copy is taken exactly when its folders are safe.
    bool safe = detect::npm_package(c.provider, resolved);
    auto found = detect::find(c.provider, std::nullopt, env);
    if (!safe) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_EQ(found, resolved);
    Harness hs;
    auto v = hs.run<std::optional<std::string>>([&]() -> Task<std::optional<std::string>> {
      co_return co_await detect::version(launcher(*found), env);
    }, 0ns);
    ASSERT_TRUE(v.has_value());
    // Searching backwards from position 0 can match only at the start, making this a prefix test:
    // "2.1.348 (Claude Code)" passes for "2.1.348".
    EXPECT_EQ(v->rfind(c.version_prefix, 0), 0u) << *v;
  }
}

}  // namespace
