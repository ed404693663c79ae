// The setup page's status and actions over stand-in seams, scripted children,
// recording tools, a real store and a virtual clock; the capture probe under
// a private Xvfb.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/src/screen_probe.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/src/setup/setup.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
using namespace tarnwell;
using setup::Action;
using setup::Grants;
using tw_protocol::agent::Provider;
using tw_protocol::agent::ProviderInfo;
using tarnwell::testing::error_of;

// The members stand in the order accessibility, screen recording, full disk access.
constexpr Grants kNone{false, false, false};
constexpr Grants kAll{true, true, true};

// Mode 0700 makes the file executable, so that the code under test can start it like any program.
void script(const fs::path& p, const std::string& body) { tw::write_file_atomic(p, "#!/bin/sh\n" + body, 0700); }

// A tool stand-in that records its arguments, one per line, and exits with `status`.
void recorder(const fs::path& p, int status = 0) {
  // The log lies beside the script and is appended to, so several runs add up in one file. "open
  // -R /Applications/X.app" leaves "-R" and the path on two lines. Writing the script again with
  // another status keeps the earlier log.
  script(p, "printf '%s\\n' \"$@\" >> \"$0.log\"\nexit " + std::to_string(status) + "\n");
}
// A log that does not exist reads as empty, so "" in a check means that the tool was not run.
std::string recorded(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p.string() + ".log", ec) ? tw_agent_test::read_text(p.string() + ".log") : "";
}

// State behind the seams of a Setup. The seams capture this object by pointer and read its fields
// at call time, so a test can change a field after building the Setup and see the effect on the
// next call. A Rig must therefore outlive its Setup and stay at the same address.
struct Rig {
  tw::TempDir dir{"setup"};
  Grants here = kNone;
  // What the child process reports; empty stands for a child that gave no usable answer.
  std::optional<Grants> fresh;
  int children = 0;
  int probes = 0;
  bool capture_result = true;
  bool screen_request = true;
  // Value of XPC_SERVICE_NAME; empty means the daemon was not started by launchd.
  std::optional<std::string> xpc;
  std::optional<fs::path> bundle;
  // Jobs handed to the detach seam. They are kept, not run, so a test can check the state before a
  // job and then call it on its own thread.
  std::vector<std::function<void()>> detached;
  // Declared after the folder that holds its file, so it is closed before the folder goes away.
  store::Store store = store::Store::open((dir / "t.db").string());

  Rig() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
    for (auto name : {"launchctl", "open", "osascript"}) recorder(dir / "bin" / name);
  }
  fs::path tool(const char* name) const { return dir / "bin" / name; }

  setup::Seams seams() {
    setup::Seams s;
    s.grants_here = [this] { return here; };
    s.fresh_grants = [this] {
      ++children;
      return fresh;
    };
    s.capture_works = [this] {
      ++probes;
      return capture_result;
    };
    s.automation = [] { return std::optional<bool>(); };
    s.request_screen_capture = [this] { return screen_request; };
    // Variables other than XPC_SERVICE_NAME read as unset, which keeps an API key in the tester's
    // own environment from changing the sign-in results.
    s.env = [this](const char* name) -> std::optional<std::string> {
      return std::string(name) == "XPC_SERVICE_NAME" ? xpc : std::nullopt;
    };
    s.home = dir / "home";
    s.app_bundle = [this] { return bundle; };
    s.tools.launchctl_abs = tool("launchctl").string();
    s.tools.open = tool("open").string();
    s.tools.osascript = tool("osascript").string();
    s.detach = [this](std::function<void()> job) { detached.push_back(std::move(job)); };
    // This number comes back in the launchctl target, "gui/501/com.tarnwell.daemon".
    s.uid = 501;
    return s;
  }
  setup::Inputs inputs() {
    setup::Inputs in;
    in.store = store;
    return in;
  }
  // Runs raw SQL, to bring about table states directly, such as a running job or a dropped table.
  void exec(const std::string& sql) {
    store.with([&](store::sql::Connection& c) { c.exec(sql.c_str()); });
  }
};

// ---------------------------------------------------------------- the fresh-grants child

TEST(SetupChild, ReadsGrantsOnlyFromACleanExit) {
  tw::TempDir dir("child");
  struct Case {
    const char* name;
    std::string body;
    std::optional<Grants> want;
  };
  // The first script exits with 9 unless its first argument is "permissions", so that row also
  // proves how the child is called; its indented output shows that leading spaces are accepted.
  // The later rows each break one condition: the content, a member, the exit status, the encoding,
  // or an end by signal.
  const Case cases[] = {
      {"grants", "[ \"$1\" = permissions ] || exit 9\n"
                 "echo '  {\"accessibility\":true,\"screen_recording\":false,\"full_disk_access\":true}'\n",
       Grants{true, false, true}},
      {"junk", "echo 'not grants'\n", std::nullopt},
      {"partial record", "echo '{\"accessibility\":true}'\n", std::nullopt},
      {"exit 1", "echo '{\"accessibility\":true,\"screen_recording\":true,\"full_disk_access\":true}'\nexit 1\n",
       std::nullopt},
      {"invalid utf-8", "printf '{\"accessibility\":true,\"screen_recording\":true,\"full_disk_access\":true}\\377'\n",
       std::nullopt},
      {"killed", "kill -9 $$\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path exe = dir / "exe";
    script(exe, c.body);
    auto got = setup::child_grants(exe);
    // An ASSERT, because the lines below read both optionals and need them filled together.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->accessibility, c.want->accessibility);
      EXPECT_EQ(got->screen_recording, c.want->screen_recording);
      EXPECT_EQ(got->full_disk_access, c.want->full_disk_access);
    }
  }
  // A program that cannot be started gives an empty result, not an exception.
  EXPECT_FALSE(setup::child_grants(dir / "missing"));
}

TEST(SetupChild, HangingChildIsKilledAfterThreeSecondsAndTheDaemonsGrantsAreUsed) {
  tw::TempDir dir("child");
  fs::path exe = dir / "exe";
  // Writes its own process id, then waits on a background sleep. The sleep would outlive a kill
  // aimed at the shell alone, so it shows whether the whole process group is hit.
  script(exe, "echo \"$$\" > \"$0.pid\"\nsleep 60 &\nwait\n");
  tw::VirtualClock clock;
  const auto start = tw::SteadyClock::now();

  Rig rig;
  rig.here = Grants{false, true, false};
  setup::Seams seams = rig.seams();
  // Puts the real child runner in place of the rig's answer, so that the time limit is tested
  // through status().
  seams.fresh_grants = [exe] { return setup::child_grants(exe); };
  setup::Setup s(seams);
  rig.xpc = "com.tarnwell.daemon";
  auto st = s.status(rig.inputs());

  const auto waited = tw::SteadyClock::now() - start;
  // The limit is three seconds; the extra 100 ms leaves room for how finely the wait is divided.
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_LT(waited, std::chrono::milliseconds(3100));
  // These are the values of rig.here. Without a child's answer there is nothing to compare them
  // with, so no restart is called for even though the daemon is managed.
  EXPECT_FALSE(st.accessibility);
  EXPECT_TRUE(st.screen_recording);
  EXPECT_FALSE(st.restart_needed);
  EXPECT_FALSE(st.restarting);
  // The child's process group is gone: its sleeping grandchild was killed with it.
  // A child killed before its first line (a slow, loaded machine) leaves the
  // file empty or absent and started no grandchild.
  std::error_code ec;
  const std::string pid_text =
      fs::exists(exe.string() + ".pid", ec) ? tw_agent_test::read_text(exe.string() + ".pid") : std::string();
  // std::stoi throws on text without digits, so an empty file must be sorted out first.
  if (pid_text.find_first_of("0123456789") != std::string::npos) {
    const int pid = std::stoi(pid_text);
    // Killed processes may take a moment to vanish, so this polls in real time, 500 times 10 ms or
    // about five seconds at most.
    for (int i = 0; i < 500 && !tw_agent_test::group_gone(static_cast<uint32_t>(pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(tw_agent_test::group_gone(static_cast<uint32_t>(pid)));
  }
}

// ---------------------------------------------------------------- caches

TEST(SetupCaches, OneChildPerOneAndAHalfSecondsNoneWhenAllGrantsAreHeld) {
  tw::VirtualClock clock;
  Rig rig;
  rig.fresh = kNone;
  setup::Setup s(rig.seams());
  s.status(rig.inputs());
  EXPECT_EQ(rig.children, 1);
  // The cached answer holds below 1500 ms: at 1499 it is reused, and one millisecond later a
  // second child starts.
  clock.advance(std::chrono::milliseconds(1499));
  s.status(rig.inputs());
  EXPECT_EQ(rig.children, 1);
  clock.advance(std::chrono::milliseconds(1));
  s.status(rig.inputs());
  EXPECT_EQ(rig.children, 2);
  // An unavailable answer is not cached.
  rig.fresh.reset();
  clock.advance(std::chrono::milliseconds(1500));
  // Two calls at the same instant each start a child, taking the count from 2 to 4, because a
  // failed child leaves nothing to reuse.
  s.status(rig.inputs());
  s.status(rig.inputs());
  EXPECT_EQ(rig.children, 4);

  // With all grants held by the daemon itself, a child could add nothing, so none is started, not
  // even ten seconds later when an earlier answer would have expired.
  rig.here = kAll;
  s.status(rig.inputs());
  clock.advance(std::chrono::seconds(10));
  auto st = s.status(rig.inputs());
  EXPECT_EQ(rig.children, 4);
  EXPECT_FALSE(st.restart_needed);
}

TEST(SetupCaches, OneProbePerFifteenSecondsOnlyWithTheDaemonsOwnGrant) {
  tw::VirtualClock clock;
  Rig rig;
  rig.fresh = kAll;  // the child sees Screen Recording, the daemon does not
  setup::Setup s(rig.seams());
  auto st = s.status(rig.inputs());
  EXPECT_TRUE(st.screen_recording);
  // Unknown, not false: the probe runs in the daemon, so without the daemon's own grant it is not
  // tried at all.
  EXPECT_EQ(st.screen_capture_works, std::nullopt);
  EXPECT_EQ(rig.probes, 0);

  rig.here = Grants{false, true, false};
  st = s.status(rig.inputs());
  EXPECT_EQ(st.screen_capture_works, std::optional<bool>(true));
  EXPECT_EQ(rig.probes, 1);
  // The seam's answer changes at once, but the status keeps the cached true through 14'999 ms and
  // shows false only at 15'000.
  rig.capture_result = false;
  clock.advance(std::chrono::milliseconds(14'999));
  st = s.status(rig.inputs());
  EXPECT_EQ(st.screen_capture_works, std::optional<bool>(true));
  EXPECT_EQ(rig.probes, 1);
  clock.advance(std::chrono::milliseconds(1));
  st = s.status(rig.inputs());
  EXPECT_EQ(st.screen_capture_works, std::optional<bool>(false));
  EXPECT_EQ(rig.probes, 2);
  // The screen-recording request empties the cache.
  s.act(Action::request_screen_recording);
  s.status(rig.inputs());
  EXPECT_EQ(rig.probes, 3);
}

TEST(SetupCaches, ConcurrentRequestsWaitForOneProbe) {
  Rig rig;
  rig.here = kAll;
  // Atomic because the seam could be entered from several threads at once if the waiting did not
  // work.
  std::atomic<int> probes{0};
  setup::Seams seams = rig.seams();
  seams.capture_works = [&] {
    ++probes;
    // A real pause that keeps the first probe running while the other threads arrive. With all
    // grants held no child is started, so the rig's plain counters are not touched by the threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  };
  setup::Setup s(seams);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s.status(setup::Inputs{}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(probes.load(), 1);
}

// ---------------------------------------------------------------- restart decision

TEST(SetupRestart, DecisionTable) {
  // One row per reason for or against an automatic restart. It takes a mismatch between daemon and
  // child, a managed daemon, no restart within the last ten minutes and nothing busy. "tried"
  // reports a recent restart, also when the daemon runs from a terminal.
  struct Case {
    const char* name;
    bool managed;
    std::optional<std::string> last;  // "grant_restart_at"; "recent" and "old" relative to now
    std::string busy_sql;
    bool restarting, tried;
  };
  // The busy rows insert just enough for one reason each. An archived agent still counts while it
  // runs, an idle one counts through its queue or a background task without an end time, and live
  // data that cannot be parsed counts as busy, so a failed check holds the restart back.
  const Case cases[] = {
      {"managed, nothing busy", true, std::nullopt, "", true, false},
      {"from a terminal", false, std::nullopt, "", false, false},
      {"restarted a minute ago", true, "recent", "", false, true},
      {"recent, from a terminal", false, "recent", "", false, true},
      {"restarted ten minutes ago", true, "old", "", true, false},
      {"setting not a number", true, "soon", "", true, false},
      {"a job run running", true, std::nullopt,
       "INSERT INTO job_runs(id, job_id, trigger, status, started_at) VALUES ('r', 'j', 'manual', 'running', 1)", false,
       false},
      {"an archived agent running", true, std::nullopt,
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, archived_at) "
       "VALUES ('a', 'claude', 't', '/', 'ask', 'running', 1, 1, 5)",
       false, false},
      {"an agent waiting for input", true, std::nullopt,
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at) "
       "VALUES ('a', 'claude', 't', '/', 'ask', 'needs_input', 1, 1)",
       false, false},
      {"queued messages", true, std::nullopt,
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at) "
       "VALUES ('a', 'claude', 't', '/', 'ask', 'idle', 1, 1);"
       "INSERT INTO agent_queue(agent_id, id, text, created_at) VALUES ('a', 'q', 'hi', 1)",
       false, false},
      {"an open background task", true, std::nullopt,
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, live_json) "
       "VALUES ('a', 'claude', 't', '/', 'ask', 'idle', 1, 1, "
       "'{\"background\":[{\"id\":\"b\",\"kind\":\"shell\",\"description\":\"d\",\"started_at\":1}]}')",
       false, false},
      {"only ended background tasks", true, std::nullopt,
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, live_json) "
       "VALUES ('a', 'claude', 't', '/', 'closed', 'idle', 1, 1, "
       "'{\"background\":[{\"id\":\"b\",\"kind\":\"shell\",\"description\":\"d\",\"started_at\":1,\"ended_at\":2}]}')",
       true, false},
      {"busy check fails", true, std::nullopt,
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, live_json) "
       "VALUES ('a', 'claude', 't', '/', 'ask', 'idle', 1, 1, 'not json')",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed start makes tw::now_ms() repeatable, so the stored setting can be compared with the
    // exact number.
    tw::VirtualClock clock(1'800'000'000'000);
    Rig rig;
    // The daemon lacks accessibility while the child has it. That difference is what makes a
    // restart needed in each row.
    rig.here = Grants{false, true, true};
    rig.fresh = kAll;
    if (c.managed) rig.xpc = "com.tarnwell.daemon";
    const int64_t now = tw::now_ms();
    if (c.last) {
      // "old" is exactly 600'000 ms back and a restart is allowed, so the ten-minute limit
      // excludes its end point. A word such as "soon" is stored as it stands and treated like no
      // setting.
      std::string v = *c.last == "recent" ? std::to_string(now - 60'000)
                      : *c.last == "old"  ? std::to_string(now - 600'000)
                                          : *c.last;
      rig.store.set_setting("grant_restart_at", v);
    }
    if (!c.busy_sql.empty()) rig.exec(c.busy_sql);
    // Kept so that the refused rows can show that the setting was left alone, whether it was
    // absent, recent or not.
    const auto before = rig.store.setting("grant_restart_at");
    setup::Setup s(rig.seams());
    auto st = s.status(rig.inputs());
    EXPECT_TRUE(st.restart_needed);
    EXPECT_TRUE(st.accessibility);
    EXPECT_EQ(st.managed, c.managed);
    EXPECT_EQ(st.restarting, c.restarting);
    EXPECT_EQ(st.restart_tried, c.tried);
    // An ASSERT, since detached[0] is called further down.
    ASSERT_EQ(rig.detached.size(), c.restarting ? 1u : 0u);
    if (!c.restarting) {
      EXPECT_EQ(rig.store.setting("grant_restart_at"), before);
      continue;
    }
    // The setting is written before the thread sleeps; kickstart follows 1.5 s later.
    EXPECT_EQ(rig.store.setting("grant_restart_at"), std::optional<std::string>(std::to_string(now)));
    // The job is queued but has not run, so launchctl has not been called yet.
    EXPECT_EQ(recorded(rig.tool("launchctl")), "");
    const auto start = tw::SteadyClock::now();
    // Runs the job here. Its sleep moves the virtual clock, which is why the elapsed time can be
    // compared for equality.
    rig.detached[0]();
    EXPECT_EQ(tw::SteadyClock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(recorded(rig.tool("launchctl")), "kickstart\n-k\ngui/501/com.tarnwell.daemon\n");
    // The mismatch persists: the next status within 10 minutes starts nothing.
    clock.advance(std::chrono::minutes(5));
    // The five minutes outlast the child's cached answer, so the mismatch is found anew; the
    // setting written by the first status is what stops a second job.
    auto again = s.status(rig.inputs());
    EXPECT_FALSE(again.restarting);
    EXPECT_TRUE(again.restart_tried);
    EXPECT_EQ(rig.detached.size(), 1u);
  }
}

TEST(SetupRestart, ThreadThatCannotStartFailsTheStatus) {
  Rig rig;
  rig.here = Grants{false, true, true};
  rig.fresh = kAll;
  rig.xpc = "com.tarnwell.daemon";
  auto seams = rig.seams();
  // Fails the way std::thread does when the system has no threads left. The conditions above lead
  // to a restart, so status() reaches this seam and must let the exception through to its caller.
  seams.detach = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  setup::Setup s(seams);
  EXPECT_THROW(s.status(rig.inputs()), std::system_error);
}

// ---------------------------------------------------------------- providers and the rest of the record

TEST(SetupProviders, SignedInByEnvironmentAndFiles) {
  struct Case {
    const char* name;
    Provider provider;
    tw_agent::EnvMap env;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<bool> want;
  };
  // An agent without a known sign-in check gives an empty result, whatever keys are set, which is
  // different from false.
  const Provider acp = *Provider::parse("gemini");
  // The rows show the rules: variable names match in any letter case, a value of only blanks
  // counts as unset, one provider's key does not count for the other, and a config file that is
  // broken or has a null account means not signed in, not an error.
  const Case cases[] = {
      {"claude, nothing", Provider::claude(), {}, {}, false},
      {"claude, key of spaces", Provider::claude(), {{"ANTHROPIC_API_KEY", "  \t "}}, {}, false},
      {"claude, lower-case name", Provider::claude(), {{"anthropic_api_key", "sk-1"}}, {}, true},
      {"claude, oauth token", Provider::claude(), {{"Claude_Code_OAuth_Token", "t"}}, {}, true},
      {"claude, blank key but a token", Provider::claude(),
       {{"ANTHROPIC_API_KEY", " "}, {"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, {}, true},
      {"claude, credentials file", Provider::claude(), {}, {{".claude/.credentials.json", "{}"}}, true},
      {"claude, oauth account", Provider::claude(), {}, {{".claude.json", R"({"oauthAccount":{"x":1}})"}}, true},
      {"claude, oauth account null", Provider::claude(), {}, {{".claude.json", R"({"oauthAccount":null})"}}, false},
      {"claude, config not JSON", Provider::claude(), {}, {{".claude.json", "{"}}, false},
      {"claude, config an array", Provider::claude(), {}, {{".claude.json", "[1]"}}, false},
      {"codex, nothing", Provider::codex(), {}, {}, false},
      {"codex, key", Provider::codex(), {{"openai_api_key", "k"}}, {}, true},
      {"codex, blank key", Provider::codex(), {{"OPENAI_API_KEY", ""}}, {}, false},
      {"codex, auth file", Provider::codex(), {}, {{".codex/auth.json", "{}"}}, true},
      {"codex, claude's key", Provider::codex(), {{"ANTHROPIC_API_KEY", "k"}}, {}, false},
      {"acp agent", acp, {{"ANTHROPIC_API_KEY", "k"}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so that a credentials file from one row cannot sign in the next.
    tw::TempDir home("home");
    for (const auto& [path, text] : c.files) {
      fs::create_directories((home / path).parent_path());
      tw_agent_test::put(home / path, text);
    }
    EXPECT_EQ(setup::signed_in(c.provider, c.env, home.path()), c.want);
  }
}

// The name is built from i.provider, not from p, because p has been moved from by then.
ProviderInfo info(Provider p, bool installed, std::optional<std::string> version = std::nullopt) {
  ProviderInfo i;
  i.provider = std::move(p);
  i.name = std::string(i.provider.id()) + " name";
  i.installed = installed;
  i.version = std::move(version);
  return i;
}

TEST(SetupStatusRecord, ProvidersReadinessAndMembersInOrder) {
  Rig rig;
  rig.here = kAll;
  rig.capture_result = true;
  // The sign-in file is there on purpose: Codex is reported as not installed below, and its
  // sign-in must then stay unknown.
  fs::create_directories(rig.dir / "home" / ".codex");
  tw_agent_test::put(rig.dir / "home" / ".codex" / "auth.json", "{}");
  setup::Setup s(rig.seams());
  auto in = rig.inputs();
  in.providers = {info(Provider::claude(), true, "2.1.3"), info(Provider::codex(), false),
                  info(*Provider::parse("gemini"), true)};
  // Only white space, which must come out as null and not as an empty address.
  in.ios_invite_url = " \t\n";
  in.update.status = "available";
  in.update.latest = "9.9.9";
  rig.exec("INSERT INTO devices(id, name, platform, paired_at) VALUES ('d1', 'phone', 'ios', 1)");

  auto st = s.status(in);
  ASSERT_EQ(st.providers.size(), 3u);
  EXPECT_EQ(st.providers[0].provider, "claude");
  EXPECT_EQ(st.providers[0].signed_in, std::optional<bool>(false));
  EXPECT_EQ(st.providers[1].provider, "codex");
  EXPECT_FALSE(st.providers[1].installed);
  EXPECT_EQ(st.providers[1].signed_in, std::nullopt);  // not installed: whatever files exist
  EXPECT_EQ(st.providers[2].provider, "gemini");
  EXPECT_EQ(st.providers[2].signed_in, std::nullopt);
  EXPECT_TRUE(st.ready);  // through the ACP agent
  EXPECT_EQ(st.ios_invite_url, std::nullopt);
  EXPECT_EQ(st.paired_devices, 1);

  // Checks the written text and not just the fields, so the order of members and the explicit
  // nulls are pinned. A position of 0 means that the text begins with this part.
  const std::string text = tw_protocol::json::write_text(st);
  EXPECT_EQ(text.find(R"({"accessibility":true,"screen_recording":true,"screen_capture_works":true,)"
                      R"("full_disk_access":true,"automation":null,"providers":[{"provider":"claude",)"
                      R"("name":"claude name","installed":true,"version":"2.1.3","signed_in":false},)"),
            0u)
      << text;
  EXPECT_NE(text.find(R"("ios_invite_url":null,"paired_devices":1,"ready":true,"managed":false,"app_path":null,)"
                      R"("platform":"macos","git":null,"update":{"current":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("status":"available","latest":"9.9.9")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("restart_needed":false,"restarting":false,"restart_tried":false})")) << text;

  // Without any agent program ready: not ready; a trimmed invite address.
  in.providers = {info(Provider::claude(), true)};
  // Claude is now the one provider, installed but not signed in, so nothing makes the record
  // ready. The blanks around the address must be trimmed.
  in.ios_invite_url = "  https://example.test/invite ";
  rig.bundle = "/Applications/X.app";
  st = s.status(in);
  EXPECT_FALSE(st.ready);
  EXPECT_EQ(st.ios_invite_url, std::optional<std::string>("https://example.test/invite"));
  EXPECT_EQ(st.app_path, std::optional<std::string>("/Applications/X.app"));
}

TEST(SetupStatusRecord, DevicesThatCannotBeReadCountZero) {
  Rig rig;
  rig.here = kAll;
  // Makes the query on this table fail. The status must still be answered, with a count of zero in
  // place of an exception.
  rig.exec("DROP TABLE devices");
  setup::Setup s(rig.seams());
  EXPECT_EQ(s.status(rig.inputs()).paired_devices, 0);
}

// ---------------------------------------------------------------- actions

TEST(SetupActions, PanesOpenByUrl) {
  struct Case {
    Action action;
    const char* anchor;
  };
  const Case cases[] = {
      {Action::open_accessibility, "Privacy_Accessibility"},
      {Action::open_screen_recording, "Privacy_ScreenCapture"},
      {Action::open_full_disk_access, "Privacy_AllFiles"},
      {Action::open_automation, "Privacy_Automation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    // A new rig for each pane gives an empty log, so the comparison also shows that open ran just
    // once.
    Rig rig;
    setup::Setup s(rig.seams());
    EXPECT_EQ(error_of([&] { s.act(c.action); }), "no error");
    EXPECT_EQ(recorded(rig.tool("open")),
              std::string("x-apple.systempreferences:com.apple.preference.security?") + c.anchor + "\n");
  }
  // Two different failures follow: a tool that runs but exits with 1 gives the fixed message,
  // while one that cannot be started gives its path and the system's error.
  Rig rig;
  recorder(rig.tool("open"), 1);
  setup::Setup failing(rig.seams());
  EXPECT_EQ(error_of([&] { failing.act(Action::open_automation); }), "cannot open System Settings");
  auto seams = rig.seams();
  seams.tools.open = (rig.dir / "missing-open").string();
  setup::Setup missing(seams);
  EXPECT_EQ(error_of([&] { missing.act(Action::open_accessibility); }),
            "cannot run " + seams.tools.open + ": No such file or directory (os error 2)");
}

TEST(SetupActions, ScreenRecordingRequest) {
  // The clock is not advanced in this test, so the 15 seconds do not run out and each new probe
  // must come from the request emptying the cache.
  tw::VirtualClock clock;
  Rig rig;
  rig.here = kAll;
  setup::Setup s(rig.seams());
  s.status(rig.inputs());
  ASSERT_EQ(rig.probes, 1);
  // Access held: no pane, and the next status probes again.
  EXPECT_EQ(error_of([&] { s.act(Action::request_screen_recording); }), "no error");
  EXPECT_EQ(recorded(rig.tool("open")), "");
  s.status(rig.inputs());
  EXPECT_EQ(rig.probes, 2);
  // Not held: the pane opens.
  rig.screen_request = false;
  EXPECT_EQ(error_of([&] { s.act(Action::request_screen_recording); }), "no error");
  EXPECT_EQ(recorded(rig.tool("open")), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\n");
  s.status(rig.inputs());
  EXPECT_EQ(rig.probes, 3);
  // The pane cannot open: its error, and the cached result stays.
  recorder(rig.tool("open"), 1);
  // The error leaves before the cache is emptied, so the next status reuses the third probe's
  // result and the count stays at 3.
  EXPECT_EQ(error_of([&] { s.act(Action::request_screen_recording); }), "cannot open System Settings");
  s.status(rig.inputs());
  EXPECT_EQ(rig.probes, 3);
}

TEST(SetupActions, RevealRestartAutomationAndPrompts) {
  tw::VirtualClock clock;
  Rig rig;
  setup::Setup s(rig.seams());
  EXPECT_EQ(error_of([&] { s.act(Action::reveal_app); }), "Tarnwell is not running from an app bundle");
  rig.bundle = "/Applications/X.app";
  recorder(rig.tool("open"), 3);  // its exit status does not matter
  EXPECT_EQ(error_of([&] { s.act(Action::reveal_app); }), "no error");
  EXPECT_EQ(recorded(rig.tool("open")), "-R\n/Applications/X.app\n");

  EXPECT_EQ(error_of([&] { s.act(Action::restart); }), "Tarnwell is not running as a LaunchAgent");
  // A label that merely begins with the daemon's own is refused: the whole name has to match.
  rig.xpc = "com.tarnwell.daemon.other";
  EXPECT_EQ(error_of([&] { s.act(Action::restart); }), "Tarnwell is not running as a LaunchAgent");
  EXPECT_TRUE(rig.detached.empty());
  rig.xpc = "com.tarnwell.daemon";
  // This fresh setting and the running job below would each hold back the automatic restart; a
  // restart asked for through the action goes ahead in spite of both.
  rig.store.set_setting("grant_restart_at", std::to_string(tw::now_ms()));  // no limit for the owner's restart
  rig.exec("INSERT INTO job_runs(id, job_id, trigger, status, started_at) VALUES ('r', 'j', 'manual', 'running', 1)");
  EXPECT_EQ(error_of([&] { s.act(Action::restart); }), "no error");
  ASSERT_EQ(rig.detached.size(), 1u);
  EXPECT_EQ(recorded(rig.tool("launchctl")), "");
  auto start = tw::SteadyClock::now();
  rig.detached[0]();
  // Shorter than the 1500 ms of the automatic restart, with the same launchctl command after it.
  EXPECT_EQ(tw::SteadyClock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(recorded(rig.tool("launchctl")), "kickstart\n-k\ngui/501/com.tarnwell.daemon\n");

  // The automation prompt runs detached and is not waited for.
  EXPECT_EQ(error_of([&] { s.act(Action::request_automation); }), "no error");
  ASSERT_EQ(rig.detached.size(), 2u);
  // Still empty, because act() returned with the job only queued; calling the job is what starts
  // osascript.
  EXPECT_EQ(recorded(rig.tool("osascript")), "");
  rig.detached[1]();
  EXPECT_EQ(recorded(rig.tool("osascript")),
            "-e\ntell application \"System Events\" to get name of first process\n");

  EXPECT_EQ(error_of([&] { s.act(Action::request_accessibility); }), "no error");
  // The accessibility request queues no job: the count is still the two from restart and
  // automation.
  EXPECT_EQ(rig.detached.size(), 2u);
}

// ---------------------------------------------------------------- under Xvfb

using tarnwell::testing::Xvfb;

// The status over the real system seams, with an empty home folder and no child.
setup::SetupStatus system_status() {
  // Declared first and so removed last, after the Setup that reads it. The lambda takes a copy of
  // the path and does not refer to the folder object.
  tw::TempDir home("home");
  auto seams = setup::system_seams();
  seams.grants_here = [home = home.path()] { return tw::platform::read_grants(*tw::platform::system_grants(home)); };
  // No answer from a child, so the status shows the grants read in this process.
  seams.fresh_grants = [] { return std::optional<Grants>(); };
  setup::Setup s(seams);
  return s.status(setup::Inputs{});
}

TEST(SetupDisplay, GrantsAndCaptureUnderXvfbAndWithoutADisplay) {
  {
    // The inner block limits the missing DISPLAY to these checks, before the X server is started.
    tarnwell::testing::ScopedEnv none("DISPLAY", std::nullopt);
    EXPECT_FALSE(tw::platform::capture_works());
    auto st = system_status();
    EXPECT_FALSE(st.accessibility);
    EXPECT_FALSE(st.screen_recording);
    // The direct probe above says false, but the status says unknown, since without the screen
    // grant it does not probe.
    EXPECT_EQ(st.screen_capture_works, std::nullopt);
    EXPECT_EQ(st.automation, std::nullopt);
  }
  Xvfb x;
  // The part without a display has already run by now, so a skip here loses only the checks that
  // need a server.
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
  // Declared after the server, so the variable's scope ends before the server object is destroyed.
  tarnwell::testing::ScopedEnv display("DISPLAY", x.display());
  auto st = system_status();
  EXPECT_TRUE(st.accessibility);
  EXPECT_TRUE(st.screen_recording);
  // Stays false because full disk access does not depend on the display, and the home folder used
  // here is empty.
  EXPECT_FALSE(st.full_disk_access);
  EXPECT_EQ(st.screen_capture_works, std::optional<bool>(true));
}

}  // namespace

}  // namespace TW_UNIT_ID
