// Installing the LaunchAgent, the app bundle and the bundle swap, against
// recording stand-ins of the macOS tools.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-daemon/src/update/bundle.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;
using tarnwell::launchd::Identity;

namespace {

// A missing file reads as an empty string, so a comparison with expected content fails in the test
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_exec(const fs::path& p, const std::string& body) {
  tw::write_file_atomic(p, "#!/bin/sh\n" + body, 0755);
}

// A folder of stand-ins: each appends "<tool> <args>" to calls.log; their
// behaviour is steered by files in the folder.
struct StandIns {
  tw::TempDir dir{"tw-tools"};
  tw::platform::MacTools tools;
  // One log for all tools, which lets a test compare the order of calls between different tools.
  fs::path log = dir / "calls.log";

  StandIns() {
    std::string rec = "echo \"$(basename \"$0\") $*\" >> '" + log.string() + "'\n";
    std::string d = dir.path().string();
    // launchctl: "loaded" present means the agent is loaded; "stuck" keeps it loaded.
    write_exec(dir / "launchctl", rec +
        "case \"$1\" in\n"
        "  print) [ -f '" + d + "/loaded' ] && exit 0; exit 113;;\n"
        "  bootout) [ -f '" + d + "/stuck' ] || rm -f '" + d + "/loaded'; exit 0;;\n"
        "  bootstrap) touch '" + d + "/loaded'; exit 0;;\n"
        "  *) exit 0;;\n"
        "esac\n");
    // Prints the file "identities" if a test made one. Without it the output is empty but the exit
    // code is still 0, which is how a machine with no signing identity looks here.
    write_exec(dir / "security", rec + "cat '" + d + "/identities' 2>/dev/null; exit 0\n");
    // The report of -dvv goes to stderr, and a missing "signature" file makes it exit 1, like an
    // unsigned bundle. The redirections are in a fixed order: stdout is joined to stderr first,
    // and then only cat's own errors are dropped; swapped, the report would vanish too. Signing
    // falls through to the last branch and changes nothing on disk.
    write_exec(dir / "codesign", rec +
        "case \"$1\" in\n"
        "  -dvv) cat '" + d + "/signature' >&2 2>/dev/null || exit 1; exit 0;;\n"
        "  --verify) [ -f '" + d + "/verify-fails' ] && { echo 'bad seal' >&2; exit 1; }; exit 0;;\n"
        "  *) exit 0;;\n"
        "esac\n");
    // Argument 2 is a dotted key path and argument 6 the file; a step into a list is taken as an
    // index. An absent key raises in Python, so the tool exits with a failure.
    write_exec(dir / "plutil", rec +
        "exec python3 -c 'import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[2],\"rb\"))\n"
        "for k in sys.argv[1].split(\".\"):\n"
        "    d=d[int(k)] if isinstance(d,list) else d[k]\n"
        "print(d)' \"$2\" \"$6\"\n");
    // These are recorded and do nothing, so a test cannot rely on files being copied by ditto
    // here.
    for (const char* t : {"ditto", "xattr", "open"}) write_exec(dir / t, rec + "exit 0\n");
    tools.launchctl = (dir / "launchctl").string();
    tools.security = (dir / "security").string();
    tools.codesign = (dir / "codesign").string();
    // Both codesign fields lead to the same script, and the log shows the base name, so the call
    // lists do not tell which field was used.
    tools.codesign_abs = (dir / "codesign").string();
    tools.plutil = (dir / "plutil").string();
    tools.ditto = (dir / "ditto").string();
    tools.xattr = (dir / "xattr").string();
    tools.open = (dir / "open").string();
  }
  // Creates a steering file. For "loaded", "stuck" and "verify-fails" its presence is what counts,
  // so empty content will do.
  void set(const std::string& name, const std::string& content) { tw::write_file_atomic(dir / name, content); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Points HOME at a temporary folder so that plist_path() cannot reach the user's own LaunchAgents.
// It also clears TARNWELL_SIGN_IDENTITY, which would otherwise override the identities a test
// supplies.
struct HomeGuard {
  tw::TempDir home{"tw-home"};
  std::string old;
  // Tells an unset HOME from an empty one, so the destructor can put back exactly what was there.
  bool had;
  HomeGuard() {
    const char* h = std::getenv("HOME");
    had = h != nullptr;
    if (h) old = h;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TARNWELL_SIGN_IDENTITY");
  }
  ~HomeGuard() {
    if (had) ::setenv("HOME", old.c_str(), 1);
    else ::unsetenv("HOME");
  }
};

std::string python_plist(const fs::path& file, const std::string& expr) {
  auto r = tw::platform::run_tool("python3", {"-c", "import plistlib,sys,json\nd=plistlib.load(open(sys.argv[1],'rb'))\nprint(json.dumps(" + expr + "))", file.string()});
  EXPECT_TRUE(r.ok()) << r.err;
  return std::string(tw::trim_ascii(r.out));
}

// Both hashes have the 40 hex digits a line needs. This one mixes upper and lower case, so the
// tests also notice if the parser changes the case.
constexpr const char* kHashA = "0123456789ABCDEF0123456789abcdef01234567";
constexpr const char* kHashB = "89abcdef0123456789abcdef0123456789abcdef";

}  // namespace

// Of five numbered lines two survive. The second has a note after the quoted name that marks it
// revoked, the third has a hash of 39 digits and the fourth has no quotes. The closing summary
// line begins with a number too and must not be taken for an entry.
TEST(Identities, ParseSkipsRevokedAndMalformedLines) {
  std::string text = std::string("  1) ") + kHashA + " \"Apple Development: A (X1)\"\n" +
                     "  2) " + kHashB + " \"Developer ID Application: B (Y2)\" (CSSMERR_TP_CERT_REVOKED)\n" +
                     "  3) 0123456789abcdef0123456789abcdef0123456 \"short hash\"\n" +
                     "  4) " + kHashB + " unquoted\n" +
                     "  5) " + kHashB + " \"Developer ID Application: C\"\n" +
                     "     2 valid identities found\n";
  auto ids = tarnwell::launchd::parse_identities(text);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], (Identity{kHashA, "Apple Development: A (X1)"}));
  EXPECT_EQ(ids[1], (Identity{kHashB, "Developer ID Application: C"}));
}

TEST(Identities, ChoiceOrder) {
  // The generic identity comes first on purpose: picking the first of the list would give
  // "h-other", so the cases can tell preference from position.
  std::vector<Identity> ids = {{"h-other", "Mac Installer: Z"}, {"h-dev", "Apple Development: A"}, {"h-id", "Developer ID Application: B"}};
  struct Case {
    std::optional<std::string> env, signer;
    std::vector<Identity> ids;
    std::optional<std::string> want;
  } cases[] = {
      {std::string("  chosen  "), std::nullopt, ids, "chosen"},
      {std::string("   "), std::nullopt, ids, "h-dev"},                       // blank counts as unset
      {std::nullopt, std::string("Developer ID Application: B"), ids, "h-id"},  // keeps the installed signer
      {std::nullopt, std::string("Mac Installer: Z"), ids, "h-other"},
      {std::nullopt, std::string("gone"), ids, "h-dev"},
      {std::nullopt, std::nullopt, {{"h-other", "Mac Installer: Z"}}, std::nullopt},
      {std::nullopt, std::nullopt, {}, std::nullopt},
  };
  // The order is the environment value, trimmed and used as it is, then the identity whose name
  // matches the installed signer, then Apple Development. "Mac Installer: Z" is taken when it is
  // the installed signer, but alone in the list it gives no identity at all.
  for (const auto& c : cases) EXPECT_EQ(tarnwell::launchd::choose_identity(c.env, c.ids, c.signer), c.want);
}

TEST(LaunchAgent, PlistEscapesPathsAndReadsBack) {
  tw::TempDir dir;
  fs::path file = dir / "agent.plist";
  // Data path and program path both contain characters that are special in XML, so each must be
  // escaped by the renderer.
  tw::write_file_atomic(file, tarnwell::launchd::render_agent_plist("/data/a&b<c>\"d", "/Apps/T&W.app/Contents/MacOS/tarnwell", "x.y"));
  // Checks the raw text: &, < and > become entities, while the double quote stays as it is, which
  // is allowed in element text.
  EXPECT_NE(slurp(file).find("/data/a&amp;b&lt;c&gt;\"d"), std::string::npos);
  EXPECT_EQ(python_plist(file, "list(d.keys())"),
            "[\"Label\", \"ProgramArguments\", \"EnvironmentVariables\", \"AssociatedBundleIdentifiers\", \"RunAtLoad\", "
            "\"KeepAlive\", \"ThrottleInterval\", \"ProcessType\", \"StandardOutPath\", \"StandardErrorPath\"]");
  // After parsing, the original characters must be back. The extra backslash before the quote
  // comes from JSON and is not in the plist.
  EXPECT_EQ(python_plist(file, "[d['ProgramArguments'], d['EnvironmentVariables'], d['RunAtLoad'], d['ThrottleInterval']]"),
            "[[\"/Apps/T&W.app/Contents/MacOS/tarnwell\", \"serve\"], {\"TARNWELL_HOME\": \"/data/a&b<c>\\\"d\"}, true, 5]");
}

TEST(LaunchAgent, InfoPlistMatchesTheBundleTable) {
  tw::TempDir dir;
  fs::path file = dir / "Info.plist";
  tw::write_file_atomic(file, tarnwell::launchd::render_info_plist());
  // Compares the whole table with its order, so an added, dropped or moved key fails here.
  EXPECT_EQ(python_plist(file, "list(d.items())"),
            "[[\"CFBundleDisplayName\", \"Tarnwell\"], [\"CFBundleExecutable\", \"tarnwell\"], [\"CFBundleIconFile\", \"AppIcon\"], "
            "[\"CFBundleIdentifier\", \"ai.kelvane.tarnwell.daemon\"], [\"CFBundleName\", \"Tarnwell\"], [\"CFBundlePackageType\", \"APPL\"], "
            "[\"CFBundleShortVersionString\", \"1.0.0\"], [\"CFBundleVersion\", \"1.0.0\"], [\"LSMinimumSystemVersion\", \"13.0\"], "
            "[\"LSUIElement\", true], [\"NSAppleEventsUsageDescription\", "
            "\"Tarnwell ajanlar\\u0131n\\u0131n uygulamalar\\u0131 senin ad\\u0131na kontrol edebilmesi i\\u00e7in.\"]]");
}

TEST(LaunchAgent, InstallBuildsSignsSwapsAndReloadsInOrder) {
  HomeGuard home;
  StandIns s;
  // The "&" in the folder name ends up in the agent's plist, where it has to appear as "&amp;".
  tw::TempDir data("tw-data&x");
  s.set("identities", std::string("  1) ") + kHashA + " \"Apple Development: A\"\n");
  // Marks the agent as running, so install has to unload it before it can load the new one.
  s.set("loaded", "");
  fs::path exe = data / "fake-tarnwell";
  // Mode 0700 on the source; the copy in the bundle must still come out as 0755.
  tw::write_file_atomic(exe, "binary", 0700);
  // With an app already in place, install asks codesign who signed it. No "signature" file exists,
  // so that query fails and the choice falls to the listed Apple Development identity.
  tw::ensure_private_dir(data / "Tarnwell.app/Contents");  // a previous install
  std::string warn;
  std::string summary = tarnwell::launchd::install(data.path(), s.tools, exe, &warn);
  EXPECT_EQ(warn, "");

  fs::path app = data / "Tarnwell.app";
  EXPECT_EQ(slurp(app / "Contents/MacOS/tarnwell"), "binary");
  EXPECT_EQ(tw::file_mode(app / "Contents/MacOS/tarnwell"), 0755u);
  EXPECT_TRUE(fs::exists(app / "Contents/Resources/AppIcon.icns"));
  // The bundle is put together under ".new" and swapped in; neither the staging name nor the
  // backup name may remain.
  EXPECT_FALSE(fs::exists(data / "Tarnwell.app.new"));
  EXPECT_FALSE(fs::exists(data / "Tarnwell.app.old"));

  std::string target = tarnwell::launchd::service_target();
  std::string plist = tarnwell::launchd::plist_path().string();
  // The list is compared as a whole, so an extra call fails as well. Signing and verifying work on
  // ".new", before the installed app is touched. The second print confirms that bootout took
  // effect, since loading over a job that is still registered would fail. Enable and kickstart
  // come after bootstrap because they act on the loaded service.
  std::vector<std::string> want = {
      "security find-identity -v -p codesigning",
      "codesign -dvv " + app.string(),
      "codesign --force --sign " + std::string(kHashA) + " --identifier ai.kelvane.tarnwell.daemon " + (data / "Tarnwell.app.new").string(),
      "codesign --verify --strict " + (data / "Tarnwell.app.new").string(),
      "launchctl print " + target,
      "launchctl bootout " + target,
      "launchctl print " + target,
      "launchctl bootstrap " + tarnwell::launchd::domain_target() + " " + plist,
      "launchctl enable " + target,
      "launchctl kickstart -k " + target,
  };
  EXPECT_EQ(s.calls(), want);
  EXPECT_NE(slurp(plist).find("tw-data&amp;x"), std::string::npos);
  EXPECT_EQ(summary, fmt::format("Installed com.tarnwell.daemon\n  app:     {}\n  signed:  {}\n  logs:    {}\n", app.string(),
                                 kHashA, (data / "daemon.log").string()));
}

TEST(LaunchAgent, InstallWithoutIdentitySignsAdHocAndWarns) {
  HomeGuard home;
  StandIns s;
  tw::TempDir data;
  fs::path exe = data / "exe";
  tw::write_file_atomic(exe, "x", 0700);
  std::string warn;
  // There is no "identities" file, so the parsed list is empty. Install goes on with "-",
  // codesign's name for an ad hoc signature, and puts the advice in warn instead of throwing.
  std::string summary = tarnwell::launchd::install(data.path(), s.tools, exe, &warn);
  EXPECT_NE(warn.find("Set TARNWELL_SIGN_IDENTITY to pick an identity."), std::string::npos);
  EXPECT_NE(summary.find("  signed:  ad hoc\n"), std::string::npos);
  auto calls = s.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "codesign --force --sign - --identifier ai.kelvane.tarnwell.daemon " + (data / "Tarnwell.app.new").string()),
            calls.end());
  // Not loaded before: no bootout.
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("launchctl bootout"));
}

TEST(LaunchAgent, VerifyFailureKeepsThePreviousBundle) {
  HomeGuard home;
  StandIns s;
  // Makes codesign --verify exit 1 with "bad seal" on stderr; that text must reach the error
  // message.
  s.set("verify-fails", "");
  tw::TempDir data;
  fs::path exe = data / "exe";
  tw::write_file_atomic(exe, "new", 0700);
  tw::ensure_private_dir(data / "Tarnwell.app/Contents");
  // A file of the old bundle. If it is still there after the failure, the swap had not started.
  tw::write_file_atomic(data / "Tarnwell.app/Contents/marker", "old");
  try {
    tarnwell::launchd::install(data.path(), s.tools, exe);
    FAIL();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "the signed bundle does not verify: bad seal");
  }
  EXPECT_EQ(slurp(data / "Tarnwell.app/Contents/marker"), "old");
}

TEST(LaunchAgent, UninstallStopsThenRemovesThePlist) {
  HomeGuard home;
  StandIns s;
  // The agent starts out loaded, so bootout has something to stop.
  s.set("loaded", "");
  fs::path plist = tarnwell::launchd::plist_path();
  tw::ensure_private_dir(plist.parent_path());
  tw::write_file_atomic(plist, "x");
  EXPECT_EQ(tarnwell::launchd::uninstall(s.tools), "Removed com.tarnwell.daemon (the app bundle stays, with its macOS permissions)\n");
  std::string target = tarnwell::launchd::service_target();
  // Print finds it loaded, bootout removes it, and the second print sees it gone. Only then may
  // the plist be deleted, or a running agent could be left without its file.
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"launchctl print " + target, "launchctl bootout " + target, "launchctl print " + target}));
  EXPECT_FALSE(fs::exists(plist));
}

TEST(LaunchAgent, StuckAgentGivesTheBootoutHintAfterFifteenSeconds) {
  HomeGuard home;
  StandIns s;
  s.set("loaded", "");
  // With "stuck" present, bootout reports success but print goes on saying loaded, so the waiting
  // loop has to run into its limit.
  s.set("stuck", "");
  fs::path plist = tarnwell::launchd::plist_path();
  tw::ensure_private_dir(plist.parent_path());
  tw::write_file_atomic(plist, "x");
  tw::VirtualClock clock;
  auto start = tw::SteadyClock::now();
  std::string target = tarnwell::launchd::service_target();
  try {
    tarnwell::launchd::uninstall(s.tools);
    FAIL();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), fmt::format("{} is still loaded after 15s; run `launchctl bootout {}` and retry", target, target));
  }
  auto waited = tw::SteadyClock::now() - start;
  // The loop gives up once more than 15 s have passed on the virtual clock; the 200 ms above that
  // leave room for the last polling step.
  EXPECT_GT(waited, std::chrono::seconds(15));
  EXPECT_LE(waited, std::chrono::milliseconds(15200));
  EXPECT_TRUE(fs::exists(plist));  // stopped before deleting it
}

// ---- swap-update ----

namespace {

// An installed app and its staging bundle side by side. Each executable contains the name of the
// folder it was created in, so after an exchange the content tells which bundle now sits at a
// path.
struct Bundles {
  tw::TempDir dir{"tw-swap"};
  fs::path installed = dir / "Tarnwell.app";
  // The staging bundle shares the folder with the installed app and starts with a dot; the swap
  // refuses other places and names.
  fs::path staged = dir / ".Tarnwell.app.new";
  Bundles(const std::string& id = "ai.kelvane.tarnwell.mac") {
    for (const auto& b : {installed, staged}) {
      tw::ensure_private_dir(b / "Contents/MacOS");
      tw::write_file_atomic(b / "Contents/MacOS/tarnwell", b.filename().string(), 0755);
      tw::write_file_atomic(b / "Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                                id + "</string></dict></plist>\n");
    }
  }
};

}  // namespace

// Each case fails one check while passing those before it, so the messages also fix the order:
// shape of the paths, directories, place of the helper, then the bundle identifier.
TEST(SwapUpdate, RefusesWithTheFirstFailingCheck) {
  StandIns s;
  s.set("signature", "Identifier=ai.kelvane.tarnwell.mac\nTeamIdentifier=ABCDE12345\n");
  Bundles b;
  Bundles other_id("ai.kelvane.tarnwell.daemon");
  tw::TempDir elsewhere;
  tw::write_file_atomic(elsewhere / "file", "x");
  // The helper is the program doing the swap, and it must run from one of the two bundles being
  // exchanged.
  fs::path helper_in = b.installed / "Contents/MacOS/tarnwell";
  const std::string shape = "an update must exchange the installed app and its staging bundle";
  struct Case {
    fs::path installed, staged, running;
    std::string want;
  } cases[] = {
      {"Tarnwell.app", ".Tarnwell.app.new", helper_in, shape},
      {b.installed, b.dir / "Tarnwell.app.new", helper_in, shape},
      {b.installed, elsewhere / ".Tarnwell.app.new", helper_in, shape},
      {b.dir / ".app", b.staged, helper_in, shape},
      {b.dir / "Tarnwell.zip", b.staged, helper_in, shape},
      {elsewhere / "file.app", elsewhere / ".Tarnwell.app.new", helper_in, ""},  // missing: system error
      {b.installed, b.staged, elsewhere / "file", "the helper must belong to the installed app or its staging bundle"},
      {other_id.installed, other_id.staged, other_id.installed / "Contents/MacOS/tarnwell", "not a distributed Tarnwell app"},
  };
  // Gives the sixth case a plain file where the app folder should be. Its two names satisfy the
  // shape check, so the directory check is the one that answers.
  tw::write_file_atomic(elsewhere / "file.app", "not a folder");
  cases[5].want = "the update bundles must be directories";
  for (const auto& c : cases) {
    try {
      tarnwell::update::swap_update(c.installed, c.staged, s.tools, c.running);
      ADD_FAILURE() << c.installed;
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), c.want) << c.installed << " " << c.staged;
    }
  }
  // After all those refusals the installed app still holds its own executable.
  EXPECT_EQ(slurp(b.installed / "Contents/MacOS/tarnwell"), "Tarnwell.app");
}

TEST(SwapUpdate, ExchangesAndSwapsBack) {
  StandIns s;
  // One line ends in CRLF and an unrelated line comes first: the parser must skip the latter and
  // drop the carriage return, or it would end up in the requirement.
  s.set("signature", "Executable=x\nIdentifier=ai.kelvane.tarnwell.mac\r\nTeamIdentifier=ABCDE12345\n");
  Bundles b;
  fs::path helper = b.installed / "Contents/MacOS/tarnwell";
  tarnwell::update::swap_update(b.installed, b.staged, s.tools, helper);
  // The staged content is now at the installed path, and the next line shows the old app under the
  // staging name, so the folders were exchanged and nothing was deleted.
  EXPECT_EQ(slurp(b.installed / "Contents/MacOS/tarnwell"), ".Tarnwell.app.new");
  EXPECT_EQ(slurp(b.staged / "Contents/MacOS/tarnwell"), "Tarnwell.app");
  // The leading "=" tells codesign -R that the requirement is given as text and not as a file.
  // Team and identifier at the end are the values from the signature report above.
  std::string req =
      "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
      "\"ai.kelvane.tarnwell.mac\"";
  auto calls = s.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "codesign --verify --strict --deep -R " + req + " " + b.staged.string()), calls.end());
  // The helper now lives in the staging name; run from there it swaps back.
  tarnwell::update::swap_update(b.installed, b.staged, s.tools, b.staged / "Contents/MacOS/tarnwell");
  EXPECT_EQ(slurp(b.installed / "Contents/MacOS/tarnwell"), "Tarnwell.app");
}

// Both values are placed between double quotes in the requirement, so a quote or a space must be
// refused and not copied in. An empty team is reported as invalid, while an absent line is
// reported as missing.
TEST(SwapUpdate, RequirementFromSignatureReport) {
  struct Case {
    std::string report, want;
  } cases[] = {
      {"Identifier=a.b-c\nTeamIdentifier=T1\n", "ok"},
      {"Identifier=a.b\n", "missing signing team"},
      {"TeamIdentifier=T1\n", "missing signed bundle identifier"},
      {"Identifier=a.b\nTeamIdentifier=T 1\n", "invalid signing team"},
      {"Identifier=a.b\nTeamIdentifier=\n", "invalid signing team"},
      {"Identifier=a\"b\nTeamIdentifier=T1\n", "invalid signed bundle identifier"},
  };
  for (const auto& c : cases) {
    try {
      auto r = tarnwell::update::developer_requirement(c.report);
      // Reached when nothing was thrown, so a case that expected an error fails here and prints
      // the requirement it got.
      EXPECT_EQ(c.want, "ok") << r;
      EXPECT_TRUE(r.ends_with("= \"T1\" and identifier \"a.b-c\""));
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
}

}  // namespace TW_UNIT_ID
