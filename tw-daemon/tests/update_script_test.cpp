// The self-update script: its text, then run by bash against the launchd
// stand-in with stub bundles (the executable exchanges the two folders and
// otherwise plays a daemon), a curl stand-in for the health answer and a
// `sleep` that returns at once, for every way out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/update/install.hpp"
#include "tw-daemon/tests/launchd_standin_peer.hpp"
#include "tw-daemon/tests/update_standins.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;

namespace {

// The expected script, kept as a second copy: a change to the text from self_update_script() must
// be made here too, byte for byte. The raw string starts right after its parenthesis, so the first
// bytes are the #! line. The marker records the installed folder's inode before the exchange. On a
// later start with the staged folder still there, an equal inode means that no exchange took place
// and the script fails; a different one means that it did, and the script goes on to the restart
// and health wait.
const char kGolden[] = R"SCRIPT(#!/bin/bash
# Tarnwell self-update: exchange both bundles and keep the old one until the
# new LaunchAgent is healthy. A restarted job can finish a completed exchange.
APP="$1"; NEW="$2"; LABEL="$3"; HEALTH="$4"; SELF="$5"; REPORT="$6"
MARK="$REPORT.ran"
SVC="gui/$(id -u)/$LABEL"
fail() {
  echo "$(date) $1"
  printf '%s\n' "$1" >"$REPORT.tmp" && mv -f "$REPORT.tmp" "$REPORT"
  launchctl remove "$SELF"
  exit 1
}
if [ -e "$REPORT" ]; then launchctl remove "$SELF"; exit 1; fi
original_inode=$(stat -c '%i' "$APP") || fail "cannot identify the installed Tarnwell app"
if [ -e "$MARK" ]; then
  if [ ! -d "$NEW" ]; then launchctl remove "$SELF"; exit 0; fi
  [ "$(cat "$MARK")" != "$original_inode" ] || fail "the Tarnwell update was interrupted before installation"
else
  printf '%s\n' "$original_inode" >"$MARK.tmp" && mv -f "$MARK.tmp" "$MARK" ||
    fail "cannot record macOS update progress"
  echo "$(date) updating $APP"
  "$APP/Contents/MacOS/tarnwell" swap-update "$APP" "$NEW" ||
    fail "macOS did not allow replacing Tarnwell"
fi
old_pid=$(launchctl print "$SVC" 2>/dev/null | awk '$1 == "pid" && $2 == "=" { print $3; exit }')
if new_pid=$(launchctl kickstart -kp "$SVC") && [[ "$new_pid" =~ ^[0-9]+$ ]] && [ "$new_pid" != "$old_pid" ]; then
  for _ in $(seq 1 60); do
    if ! kill -0 "$old_pid" 2>/dev/null && kill -0 "$new_pid" 2>/dev/null &&
      [ "$(curl -fsS -m 1 "$HEALTH" 2>/dev/null)" = ok ]; then
      echo "$(date) updated"
      rm -rf "$NEW"
      launchctl remove "$SELF"
      exit 0
    fi
    sleep 0.5
  done
fi
echo "$(date) the new version did not start; rolling back"
"$NEW/Contents/MacOS/tarnwell" swap-update "$APP" "$NEW" ||
  fail "cannot restore the previous Tarnwell app"
if rm -rf "$APP.bad"; then mv "$NEW" "$APP.bad"; fi
launchctl kickstart -k "$SVC" || fail "cannot restart the previous Tarnwell app"
launchctl remove "$SELF"
)SCRIPT";

// The label under which start_launchd submits the job, run passes as the fifth argument and
// self_removed looks up. The three must agree.
const char kSelf[] = "ai.kelvane.tarnwell.selfupdate";

// Two stub bundles, the tools the script finds on PATH, the launchd stand-in
// running the installed one, and a job registered under the script's label.
struct ScriptRig {
  // Declared before the paths below because members are initialised in declaration order and each
  // of these paths is built from it.
  tw::TempDir root{"tw-script"};
  fs::path app = root / "Applications/Tarnwell.app";
  // A sibling of the installed app, so the stub's mv commands are renames within one folder and
  // each bundle keeps its inode as it moves.
  fs::path staged = root / "Applications/.Tarnwell.app.new";
  fs::path bin = root / "bin";
  fs::path events = root / "events";
  // Handed to the script as its sixth argument. The script writes it only when it fails, so its
  // absence is the sign of an update or a completed rollback.
  fs::path report = root / "updates/install-0.error";
  // Must match the script's own rule for the marker name, the report path followed by ".ran".
  fs::path mark = fs::path(report.string() + ".ran");
  fs::path script = root / "self-update.sh";
  std::unique_ptr<tarnwell::testing::LaunchdStandin> launchd;

  ScriptRig() {
    fs::create_directories(bin);
    // The script does not create this folder; without it neither the marker nor a report could be
    // written.
    fs::create_directories(report.parent_path());
    bundle(app, "1.0.0");
    bundle(staged, "1.0.1");
    // Health answers with the text of the file "health", or fails when there is none.
    tool("curl", "[ -f '" + (root / "health").string() + "' ] || exit 7\ncat '" + (root / "health").string() + "'\n");
    fs::create_symlink("/bin/true", bin / "sleep");  // the health wait's rounds pass at once
    // Mode 0600 is enough because run hands the file to bash as an argument instead of executing
    // it.
    tw::write_file_atomic(script, tarnwell::update::self_update_script(), 0600);
  }
  ~ScriptRig() {
    launchd.reset();
  }
  void tool(const std::string& name, const std::string& body) {
    tw::write_file_atomic(bin / name, "#!/bin/bash\n" + body, 0755);
  }
  // A stub app: "swap-update A N" exchanges the folders (unless the file
  // "swap-fails" exists, or "swap-back-fails" and it has swapped once);
  // anything else records its start and sleeps.
  void bundle(const fs::path& at, const std::string& version) {
    // The version is written into the executable's text, so an event names the bundle that ran and
    // not the path it ran from. After an exchange the old version sits in the staged folder, which
    // is why a rollback logs "swap 1.0.0" a second time. The plain `exit` passes on the status of
    // the mv chain. The final exec keeps the process id the job was started with, which the script
    // tests with kill -0, and the absolute /bin/sleep avoids the instant `sleep` in bin.
    const std::string ev = events.string();
    tarnwell::testing::make_bundle(
        at, {.version = version,
             .exe_text = "#!/bin/bash\n"
                         "v=" + version + "\n"
                         "if [ \"$1\" = swap-update ]; then\n"
                         "  [ -e '" + (root / "swap-fails").string() + "' ] && exit 1\n"
                         "  [ -e '" + (root / "swap-back-fails").string() + "' ] && [ -e '" + (root / "swapped").string() +
                         "' ] && exit 1\n"
                         "  touch '" + (root / "swapped").string() + "'\n"
                         "  echo \"swap $v\" >>'" + ev + "'\n"
                         "  mv \"$2\" \"$2.x\" && mv \"$3\" \"$2\" && mv \"$2.x\" \"$3\"\n"
                         "  exit\n"
                         "fi\n"
                         "echo \"start $v\" >>'" + ev + "'\n"
                         "exec /bin/sleep 600\n"});
  }
  void start_launchd() {
    // The job runs the executable through the installed path, so a kickstart after an exchange
    // starts whichever bundle lies there by then.
    launchd = std::make_unique<tarnwell::testing::LaunchdStandin>((root / "launchd.sock").string(),
                                                                 std::vector<std::string>{(app / "Contents/MacOS/tarnwell").string(), "serve"});
    ASSERT_TRUE(launchd->up());
    // The script removes its own job on the way out.
    ASSERT_EQ(launchctl({"submit", "-l", kSelf, "--", "/bin/sleep", "600"}).status, 0);
    // The installed app must have logged its start before a case moves folders; otherwise "start
    // 1.0.0" could be missing or come late in the events.
    wait_events(1);
  }
  std::vector<std::string> env() const {
    // The order matters: bin comes first so that its curl and sleep hide the system's, then the
    // folder with launchctl, then the real tools.
    return {"PATH=" + bin.string() + ":" + tarnwell::testing::standins_dir().string() + ":/usr/bin:/bin",
            "TW_LAUNCHD_SOCKET=" + (root / "launchd.sock").string()};
  }
  tw::platform::ToolResult launchctl(const std::vector<std::string>& args) {
    tw::platform::ToolOptions o;
    o.env = env();
    return tw::platform::run_tool((tarnwell::testing::standins_dir() / "launchctl").string(), args, o);
  }
  tw::platform::ToolResult run() {
    tw::platform::ToolOptions o;
    o.env = env();
    o.timeout = std::chrono::seconds(120);
    // The arguments follow the script's $1 to $6. The health address is never contacted, since the
    // curl stub ignores its arguments and reads a file.
    return tw::platform::run_tool("/bin/bash", {script.string(), app.string(), staged.string(), "com.tarnwell.daemon",
                                                "http://127.0.0.1:1/api/health", kSelf, report.string()},
                                  o);
  }
  std::vector<std::string> event_lines() {
    // A log that does not exist yet cannot be read and gives an empty list, which wait_events
    // relies on.
    std::vector<std::string> out;
    std::ifstream in(events);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  void wait_events(std::size_t n) {
    // Gives up after 500 rounds of 10 ms, about 5 s, without reporting it; the comparison of
    // events in the test shows what is missing.
    for (int i = 0; i < 500 && event_lines().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static std::string version(const fs::path& bundle) {
    try {
      return tw::read_file(bundle / "Contents/version");
    } catch (const std::exception&) {
      return "<none>";
    }
  }
  std::string inode(const fs::path& p) {
    // Zeroed first, so a path that cannot be examined gives "0". The decimal text has the form
    // that the script's stat prints into the marker.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return std::to_string(st.st_ino);
  }
  std::string read_or_none(const fs::path& p) {
    try {
      return tw::read_file(p);
    } catch (const std::exception&) {
      return "<none>";
    }
  }
  bool self_removed() { return launchd->status()["jobs"][kSelf]["removed"].get<bool>(); }
};

}  // namespace

TEST(UpdateScript, TextByteForByte) {
  EXPECT_EQ(tarnwell::update::self_update_script(), kGolden);
  // With -n bash parses the text without running it, so a syntax error shows even when both copies
  // agree on it.
  const auto r = tw::platform::run_tool("/bin/bash", {"-n", "-c", tarnwell::update::self_update_script()});
  EXPECT_TRUE(r.ok()) << r.err;
}

TEST(UpdateScript, EveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(ScriptRig&)> setup;
    int status;
    std::string report;      // "<none>" when none is written
    std::string at_app;      // version at APP afterwards
    std::string at_staged;   // version at NEW afterwards
    std::string at_bad;      // version at APP.bad afterwards
    std::vector<std::string> events;  // after the first start of the installed app
  };
  const std::vector<Case> cases = {
      {"report present", [](ScriptRig& r) { tw::write_file_atomic(r.report, "earlier\n"); }, 1, "earlier\n", "1.0.0",
       "1.0.1", "<none>", {}},
      {"installed app missing", [](ScriptRig& r) { fs::rename(r.app, r.root / "elsewhere"); }, 1,
       "cannot identify the installed Tarnwell app\n", "<none>", "1.0.1", "<none>", {}},
      {"marker, NEW gone",
       [](ScriptRig& r) {
         // The number is not compared in this case: with the staged folder gone, the script takes
         // the update as finished and leaves with status 0 first.
         tw::write_file_atomic(r.mark, "1\n");
         fs::remove_all(r.staged);
       },
       0, "<none>", "1.0.0", "<none>", "<none>", {}},
      {"marker is APP's inode", [](ScriptRig& r) { tw::write_file_atomic(r.mark, r.inode(r.app) + "\n"); }, 1,
       "the Tarnwell update was interrupted before installation\n", "1.0.0", "1.0.1", "<none>", {}},
      {"swap refused", [](ScriptRig& r) { tw::write_file_atomic(r.root / "swap-fails", ""); }, 1,
       "macOS did not allow replacing Tarnwell\n", "1.0.0", "1.0.1", "<none>", {}},
      {"healthy", [](ScriptRig& r) { tw::write_file_atomic(r.root / "health", "ok\n"); }, 0, "<none>", "1.0.1",
       "<none>", "<none>", {"swap 1.0.0", "start 1.0.1"}},
      {"never ok: rollback over an older .bad",
       [](ScriptRig& r) {
         // The curl stub succeeds but the text is not "ok", so all 60 rounds pass and the rollback
         // begins. The .bad bundle of 0.9.0 must give way to the failed 1.0.1.
         tw::write_file_atomic(r.root / "health", "not yet\n");
         tarnwell::testing::make_bundle(fs::path(r.app.string() + ".bad"), {.version = "0.9.0"});
       },
       0, "<none>", "1.0.0", "<none>", "1.0.1", {"swap 1.0.0", "start 1.0.1", "swap 1.0.0", "start 1.0.0"}},
      {"cannot swap back",
       [](ScriptRig& r) {
         tw::write_file_atomic(r.root / "health", "no\n");
         // The stub refuses only once the file "swapped" exists, so the first exchange goes
         // through and the one back fails. That leaves 1.0.1 installed and 1.0.0 staged.
         tw::write_file_atomic(r.root / "swap-back-fails", "");
       },
       1, "cannot restore the previous Tarnwell app\n", "1.0.1", "1.0.0", "<none>", {"swap 1.0.0", "start 1.0.1"}},
      {"started again after the swap",
       [](ScriptRig& r) {
         // An earlier run exchanged the bundles and was cut off.
         fs::rename(r.app, r.root / "x");
         fs::rename(r.staged, r.app);
         fs::rename(r.root / "x", r.staged);
         // The marker holds the inode of the old bundle, now in the staged folder. The installed
         // one differs, so the script skips the exchange and only restarts the job: no "swap"
         // event is expected.
         tw::write_file_atomic(r.mark, r.inode(r.staged) + "\n");
         tw::write_file_atomic(r.root / "health", "ok");
       },
       0, "<none>", "1.0.1", "<none>", "<none>", {"start 1.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRig r;
    // Starts the app before the case changes anything, so setup may move the folders of a running
    // app, as "installed app missing" does.
    r.start_launchd();
    c.setup(r);
    const auto got = r.run();
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.status, c.status) << got.out << got.err;
    EXPECT_EQ(r.read_or_none(r.report), c.report);
    EXPECT_EQ(ScriptRig::version(r.app), c.at_app);
    EXPECT_EQ(ScriptRig::version(r.staged), c.at_staged);
    EXPECT_EQ(ScriptRig::version(fs::path(r.app.string() + ".bad")), c.at_bad);
    // The start made by start_launchd is common to the cases, so their tables list only what the
    // script causes.
    std::vector<std::string> want{"start 1.0.0"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(r.event_lines(), want);
    EXPECT_TRUE(r.self_removed()) << "every way out removes the job";
    // A report is written to a .tmp name and then renamed, so no partial file may remain.
    EXPECT_FALSE(fs::exists(r.report.string() + ".tmp"));
  }
}

}  // namespace TW_UNIT_ID
