// Usage limits: the two parsers at a fixed instant, the readers against
// scripted stand-ins of both programs on a virtual clock, the cache, and the
// real programs (not signed in) in a temporary home folder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tw-daemon/src/limits/limits.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnwell::limits::LimitWindow;
using tarnwell::limits::Limits;
using tarnwell::limits::Provider;
using tarnwell::limits::ProviderLimits;

constexpr int64_t kJune15 = 1'749'981'600'000;  // 2025-06-15 10:00 UTC (13:00 in Istanbul)

struct Win {
  std::string kind;
  std::optional<std::string> scope;
  double used;
  std::optional<int64_t> resets_at;
};

void expect_windows(const std::vector<LimitWindow>& got, const std::vector<Win>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << what << " #" << i;
    EXPECT_EQ(got[i].scope, want[i].scope) << what << " #" << i;
    EXPECT_EQ(got[i].used_percent, want[i].used) << what << " #" << i;
    EXPECT_EQ(got[i].resets_at, want[i].resets_at) << what << " #" << i;
  }
}

// ---- Claude Code's text ------------------------------------------------------------

TEST(LimitsParse, ClaudeUsageLines) {
  struct Case {
    std::string text;
    int64_t now;
    std::vector<Win> want;
  };
  const std::string dot = "\xC2\xB7";
  const std::vector<Case> cases = {
      // The three lines of a typical answer.
      {"Current session: 42% used " + dot + " resets 3:30pm (Europe/Istanbul)\r\n"
       "Current week (all models): 10% used " + dot + " resets Jan 5 at 9am (Europe/Istanbul)\n"
       "Current week (Opus): 7.5%",
       kJune15,
       {{"session", std::nullopt, 42, 1'749'990'600'000},
        {"week", std::nullopt, 10, 1'767'592'800'000},
        {"week", "Opus", 7.5, std::nullopt}}},
      // "Sept" reads as Sep; no zone means UTC.
      {"Current week: 3% " + dot + " resets Sept 20 at 9am", kJune15, {{"week", std::nullopt, 3, 1'758'358'800'000}}},
      // A date up to a day back stays in this year.
      {"Current week: 3% " + dot + " resets Jun 14 at 11am", kJune15, {{"week", std::nullopt, 3, 1'749'898'800'000}}},
      // "(ALL MODELS)" is no scope; an empty scope stays as text.
      {"Current week (ALL MODELS): 1%\nCurrent week (): 2%", kJune15,
       {{"week", std::nullopt, 1, std::nullopt}, {"week", "", 2, std::nullopt}}},
      // 12am is 00:00 (tomorrow here), 12pm is 12:00; 25:00 gives no time but keeps the window.
      {"Current session: 1% " + dot + " resets 12am\nCurrent session: 2% " + dot + " resets 12pm\n"
       "Current session: 3% " + dot + " resets 25:00",
       kJune15,
       {{"session", std::nullopt, 1, 1'750'032'000'000},
        {"session", std::nullopt, 2, 1'749'988'800'000},
        {"session", std::nullopt, 3, std::nullopt}}},
      // A clock time already past today is tomorrow's.
      {"Current session: 5% " + dot + " resets 9am", kJune15, {{"session", std::nullopt, 5, 1'750'064'400'000}}},
      // An unknown zone is UTC; "resets" needs its space; a bad reset keeps the window.
      {"Current session: 5% " + dot + " resets 9am (Mars/Olympus)\nCurrent session: 6% " + dot + " resetsnow\n"
       "Current session: 7% " + dot + " resets Foo 3 at 9am",
       kJune15,
       {{"session", std::nullopt, 5, 1'750'064'400'000},
        {"session", std::nullopt, 6, std::nullopt},
        {"session", std::nullopt, 7, std::nullopt}}},
      // Skipped: lower-case "current", another kind, no number, no colon.
      {"current session: 5%\nCurrent month: 5%\nCurrent session: lots% used\nCurrent session 5%", kJune15, {}},
      // New York's skipped hour gives no time; its repeated hour the earlier instant.
      {"Current week: 1% " + dot + " resets Mar 8 at 2:30am (America/New_York)", 1'772'884'800'000,
       {{"week", std::nullopt, 1, std::nullopt}}},
      {"Current week: 1% " + dot + " resets Nov 1 at 1:30am (America/New_York)", 1'793'448'000'000,
       {{"week", std::nullopt, 1, 1'793'511'000'000}}},
  };
  for (const auto& c : cases) expect_windows(tarnwell::limits::parse_claude_usage(c.text, c.now), c.want, c.text);
}

TEST(LimitsParse, ResetClockForms) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"3:30PM (Europe/Istanbul)", 1'749'990'600'000},
      {"+15:+30 (Europe/Istanbul)", 1'749'990'600'000},
      {"15: 30 (Europe/Istanbul)", std::nullopt},
      {"9:60am", std::nullopt},
      {"Feb 30 at 9am", std::nullopt},
      {"Ja 5 at 9am", std::nullopt},
      {"jan 5 at 9am", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwell::limits::parse_reset(c.text, kJune15), c.want) << c.text;
}

// ---- Codex's answer --------------------------------------------------------------

TEST(LimitsParse, CodexRateLimits) {
  struct Case {
    std::string result;
    std::vector<Win> want;
    std::optional<std::string> plan;
  };
  const std::vector<Case> cases = {
      {R"({"rateLimits":{"planType":"plus","primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":1700000000},
          "secondary":{"usedPercent":40.5,"windowDurationMins":10080}}})",
       {{"session", std::nullopt, 12, 1'700'000'000'000}, {"week", std::nullopt, 40.5, std::nullopt}},
       "plus"},
      // Exactly a day is a week; negative, fractional or missing durations are sessions.
      {R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":1440},
          "secondary":{"usedPercent":2,"windowDurationMins":-5000}}})",
       {{"week", std::nullopt, 1, std::nullopt}, {"session", std::nullopt, 2, std::nullopt}},
       std::nullopt},
      {R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":1440.5,"resetsAt":-5},
          "secondary":{"usedPercent":2,"resetsAt":1.5}}})",
       {{"session", std::nullopt, 1, -5000}, {"session", std::nullopt, 2, std::nullopt}},
       std::nullopt},
      // Nothing numeric: no windows, the plan still read.
      {R"({"rateLimits":{"planType":"pro","primary":{"usedPercent":"9"},"secondary":null}})", {}, "pro"},
      {R"({"rateLimits":{"planType":7}})", {}, std::nullopt},
      {"null", {}, std::nullopt},
      {"[1]", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [windows, plan] = tarnwell::limits::parse_codex_limits(json::parse(c.result));
    expect_windows(windows, c.want, c.result);
    EXPECT_EQ(plan, c.plan) << c.result;
  }
}

// ---- Stand-ins of both programs --------------------------------------------------

// The programs the readers find: scripts in a folder, or none.
class StandinPrograms : public tarnwell::limits::Programs {
 public:
  std::optional<fs::path> claude, codex;
  tw_agent::EnvMap env;
  std::optional<fs::path> binary(const Provider& p) const override {
    return p == Provider::claude() ? claude : codex;
  }
  tw_agent::EnvMap env_for(const Provider&) const override { return env; }
};

// Each stand-in notes its start in "runs" (one line: name, pid, working
// folder, the marker variable, then its arguments), then acts as
// $STANDIN_MODE says. Codex's keeps the three lines it was sent.
constexpr const char* kClaudeScript = R"(#!/bin/bash
echo "claude $$ $PWD $STANDIN_MARK $*" >> "$STANDIN_DIR/runs"
case "$STANDIN_MODE" in
  silent) exec sleep 1000 ;;
  notjson) echo "Loading..." ;;
  nousage) printf '%s\n' '{"type":"result","result":"  Please run /login  \nagain"}' ;;
  *) printf '%s\n' '{"type":"result","result":"Current session: 42% used \u00b7 resets 3pm\nCurrent week (Opus): 7.5%"}'; exit 3 ;;
esac
)";
constexpr const char* kCodexScript = R"(#!/bin/bash
echo "codex $$ $PWD $STANDIN_MARK $*" >> "$STANDIN_DIR/runs"
[ "$STANDIN_MODE" = silent ] && exec sleep 1000
IFS= read -r a; IFS= read -r b; IFS= read -r c
printf '%s\n%s\n%s\n' "$a" "$b" "$c" > "$STANDIN_DIR/codex-in"
[ "$STANDIN_MODE" = exit ] && exit 0
echo 'warming up'
echo '{"method":"account/updated","params":{}}'
echo '{"id":1,"result":{"userAgent":"x"}}'
echo '{"id":"2","result":{}}'
echo '{"id":2.0,"result":{}}'
case "$STANDIN_MODE" in
  errmsg) echo '{"id":2,"error":{"code":-1,"message":"not signed in"}}' ;;
  errnull) echo '{"id":2,"error":null}' ;;
  empty) echo '{"id":2,"result":{"rateLimits":{"planType":"plus"}}}' ;;
  *) echo '{"id":2,"result":{"rateLimits":{"planType":"plus","primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":1700000000}}}}' ;;
esac
exec sleep 1000
)";

struct Rig {
  tw::VirtualClock vclock{kJune15};
  tw::TempDir dir{"tw-limits"};
  std::shared_ptr<StandinPrograms> programs = std::make_shared<StandinPrograms>();
  tw::Runtime rt{2, 2};
  asio::executor_work_guard<asio::io_context::executor_type> guard{rt.io().get_executor()};
  std::thread runner;
  std::optional<Limits> limits;

  Rig() {
    put_script("claude", kClaudeScript);
    put_script("codex", kCodexScript);
    programs->claude = dir / "claude";
    programs->codex = dir / "codex";
    programs->env = {{"STANDIN_DIR", dir.path().string()}, {"STANDIN_MARK", "marked"}};
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    limits.emplace(programs);
    runner = std::thread([this] { rt.run(); });
  }
  ~Rig() {
    guard.reset();
    rt.stop();
    runner.join();
  }
  void put_script(const std::string& name, const char* text) {
    std::ofstream(dir / name) << text;
    ::chmod((dir / name).c_str(), 0755);
  }
  void mode(const std::string& m) { programs->env["STANDIN_MODE"] = m; }

  std::future<std::vector<ProviderLimits>> get(bool refresh) {
    return asio::co_spawn(rt.executor(), limits->get(refresh), asio::use_future);
  }
  // Waits for `f`, moving virtual time a second at a time after 200 ms of
  // real time without an answer; returns how far the clock moved.
  template <class T>
  std::chrono::seconds settle(std::future<T>& f) {
    std::chrono::seconds moved{0};
    while (f.wait_for(200ms) != std::future_status::ready && moved < 120s) {
      vclock.advance(1s);
      moved += 1s;
    }
    return moved;
  }
  // One request whose programs answer by themselves: virtual time stands
  // still, so the cache's age is exactly what the test moved it by.
  std::vector<ProviderLimits> run(bool refresh) {
    auto f = get(refresh);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();
    }
    return f.get();
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "runs");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // True when no process that a stand-in noted is still there.
  bool none_left() const {
    for (const auto& line : runs()) {
      const auto space = line.find(' ');
      const int pid = std::stoi(line.substr(space + 1));
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  }
};

TEST(LimitsStandins, ArgumentsFolderEnvironmentAndLines) {
  Rig r;
  auto list = r.run(false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].provider, Provider::claude());
  EXPECT_EQ(list[0].error, std::nullopt);
  EXPECT_EQ(list[0].plan, std::nullopt);
  ASSERT_EQ(list[0].windows.size(), 2u);  // the exit status 3 does not matter
  EXPECT_EQ(list[0].windows[0].used_percent, 42);
  EXPECT_EQ(list[0].windows[0].resets_at, kJune15 + 5 * 3'600'000);  // 15:00 UTC
  EXPECT_EQ(list[0].fetched_at, kJune15);
  EXPECT_EQ(list[1].provider, Provider::codex());
  EXPECT_EQ(list[1].error, std::nullopt);
  EXPECT_EQ(list[1].plan, "plus");
  ASSERT_EQ(list[1].windows.size(), 1u);
  EXPECT_EQ(list[1].windows[0].resets_at, 1'700'000'000'000);

  const auto runs = r.runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::string home = (r.dir / "home").string();
  for (const auto& line : runs) {
    const auto rest = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    if (line.starts_with("claude"))
      EXPECT_EQ(rest, home + " marked -p /usage --output-format json --no-session-persistence");
    else
      EXPECT_EQ(rest, home + " marked app-server");
  }
  EXPECT_EQ(tw::read_file(r.dir / "codex-in"),
            "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"tarnwell\",\"version\":\"1.0.0\"}}}\n"
            "{\"method\":\"initialized\"}\n"
            "{\"id\":2,\"method\":\"account/rateLimits/read\"}\n");
  EXPECT_TRUE(r.none_left());
}

TEST(LimitsStandins, FailureTexts) {
  struct Case {
    std::string mode;
    std::optional<std::string> claude_error;
    std::optional<std::string> codex_error;
    bool codex_windows;
    std::optional<std::string> plan;
    std::chrono::seconds moved_at_least{0};
  };
  const std::vector<Case> cases = {
      {"notjson", "no usage limits reported", std::nullopt, true, "plus"},
      {"nousage", "Please run /login", std::nullopt, true, "plus"},
      {"errmsg", std::nullopt, "not signed in", false, std::nullopt},
      {"errnull", std::nullopt, "rate limits unavailable", false, std::nullopt},
      {"empty", std::nullopt, "no usage limits reported", false, "plus"},
      {"exit", std::nullopt, "Codex closed without answering", false, std::nullopt},
      {"silent", "Claude Code did not answer", "Codex did not answer", false, std::nullopt, 30s},
  };
  for (const auto& c : cases) {
    Rig r;
    r.mode(c.mode);
    auto f = r.get(true);
    const auto moved = r.settle(f);
    auto list = f.get();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].error, c.claude_error) << c.mode;
    EXPECT_EQ(list[1].error, c.codex_error) << c.mode;
    EXPECT_EQ(!list[1].windows.empty(), c.codex_windows) << c.mode;
    EXPECT_EQ(list[1].plan, c.plan) << c.mode;
    EXPECT_GE(moved, c.moved_at_least) << c.mode;
    if (c.moved_at_least > 0s) {
      EXPECT_LT(moved, 40s) << c.mode;
    }
    EXPECT_TRUE(r.none_left()) << c.mode;
  }
}

TEST(LimitsStandins, NotInstalledOrNotRunnable) {
  Rig r;
  r.programs->claude.reset();
  r.programs->codex.reset();
  auto list = r.run(false);
  EXPECT_EQ(list[0].error, "Claude Code is not installed");
  EXPECT_EQ(list[1].error, "Codex is not installed");
  EXPECT_TRUE(r.runs().empty());

  // Present but not executable.
  ::chmod((r.dir / "claude").c_str(), 0644);
  ::chmod((r.dir / "codex").c_str(), 0644);
  r.programs->claude = r.dir / "claude";
  r.programs->codex = r.dir / "codex";
  list = r.run(true);
  EXPECT_EQ(list[0].error, "cannot run Claude Code: Permission denied (os error 13)");
  EXPECT_EQ(list[1].error, "Permission denied (os error 13)");
  EXPECT_TRUE(r.runs().empty());
}

TEST(LimitsStandins, CacheCountsRuns) {
  Rig r;
  auto claude_runs = [&] {
    size_t n = 0;
    for (const auto& l : r.runs()) n += l.starts_with("claude");
    return n;
  };
  auto first = r.run(false);
  EXPECT_EQ(claude_runs(), 1u);
  r.vclock.advance(10s);
  auto second = r.run(false);
  EXPECT_EQ(claude_runs(), 1u);
  EXPECT_EQ(second[0].fetched_at, first[0].fetched_at);
  auto third = r.run(true);  // refresh
  EXPECT_EQ(claude_runs(), 2u);
  r.vclock.advance(59s);
  r.run(false);
  EXPECT_EQ(claude_runs(), 2u);
  r.vclock.advance(1s);  // 60 s after the last read
  r.run(false);
  EXPECT_EQ(claude_runs(), 3u);
  // The clock gone back: served from the cache.
  r.vclock.set_wall_ms(kJune15 - 3'600'000);
  r.run(false);
  EXPECT_EQ(claude_runs(), 3u);
  // Two at once: one run, the second waits for the first and finds its list.
  r.vclock.set_wall_ms(kJune15 + 7'200'000);
  auto a = r.get(false);
  auto b = r.get(false);
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(a.get()[1].fetched_at, b.get()[1].fetched_at);
  EXPECT_EQ(claude_runs(), 4u);
  EXPECT_EQ(r.runs().size(), 8u);
  EXPECT_TRUE(r.none_left());
}

// ---- The real programs, not signed in --------------------------------------------

// Processes whose parent is this test.
size_t children() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    n += ppid == ::getpid();
  }
  return n;
}

TEST(LimitsRealPrograms, NotSignedIn) {
  const fs::path bin = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin";
  if (!fs::exists(bin / "claude") || !fs::exists(bin / "codex")) GTEST_SKIP() << "npm peers not installed";
  tw::Runtime rt{2, 2};
  asio::executor_work_guard<asio::io_context::executor_type> guard{rt.io().get_executor()};
  std::thread runner([&] { rt.run(); });
  {
    tw::TempDir home("tw-limits-home");
    // Codex refuses a home under the system temporary folder.
    const fs::path codex_home = fs::path(TW_BINARY_DIR) / ("codex-home-" + std::to_string(::getpid()));
    fs::create_directories(codex_home);
    ::setenv("HOME", home.path().c_str(), 1);
    auto programs = std::make_shared<StandinPrograms>();
    programs->claude = bin / "claude";
    programs->codex = bin / "codex";
    programs->env = {{"HOME", home.path().string()},
                     {"CODEX_HOME", codex_home.string()},
                     {"DISABLE_TELEMETRY", "1"},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                     {"ANTHROPIC_API_KEY", ""},
                     {"OPENAI_API_KEY", ""}};
    auto limits = std::make_shared<Limits>(programs);
    auto f = asio::co_spawn(rt.executor(), limits->get(true), asio::use_future);
    ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
    auto list = f.get();
    ASSERT_EQ(list.size(), 2u);
    // This Codex says so itself; what Claude Code prints in place of usage lines is its first line.
    EXPECT_EQ(list[1].error, "codex account authentication required to read rate limits");
    for (const auto& rec : list) {
      EXPECT_TRUE(rec.windows.empty());
      ASSERT_TRUE(rec.error.has_value());
      EXPECT_FALSE(rec.error->empty());
    }
    EXPECT_EQ(children(), 0u);
    std::error_code ec;
    fs::remove_all(codex_home, ec);
  }
  guard.reset();
  rt.stop();
  runner.join();
}

}  // namespace

}  // namespace TW_UNIT_ID
