/*
 * Checks the Claude driver on three levels: the texts and argument lists it builds are compared
 * exactly, a scripted shell program plays the peer for handshakes, requests and whole turns, and
 * the real program is used where it is installed. Rig joins the parts: a test writes the script's
 * answers, starts a driver as a coroutine on Rig's runtime thread, and blocks on futures from the
 * test thread. Results come back three ways: the future, the event channel, and the files the
 * script leaves in Rig's directory. The handshake uses request id tw-1, so scripted answers to
 * later requests count from tw-2.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "tw-agent/src/claude.hpp"
#include "tw-agent/tests/fake_claude.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw_test_paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tw_agent {
namespace {

using namespace std::chrono_literals;
using tw::Task;
namespace asio = boost::asio;

// ---- pure builders ------------------------------------------------------------

TEST(ClaudeUserLine, ExactLines) {
  struct Case {
    const char* name;
    TurnInput input;
    const char* want;
  };
  // The comparison is byte for byte, so the expected texts carry object keys in alphabetical
  // order. Images become blocks ahead of the text block, their data is passed on without being
  // checked as base64, and an empty text still gives a block.
  const std::vector<Case> cases = {
      {"text only", {"hi", {}},
       R"({"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"},
      {"empty text keeps its block", {"", {}},
       R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"},
      {"images first, in order", {"look", {{"image/png", "AAA="}, {"image/jpeg", "not base64 at all"}}},
       R"({"message":{"content":[{"source":{"data":"AAA=","media_type":"image/png","type":"base64"},"type":"image"},)"
       R"({"source":{"data":"not base64 at all","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
       R"({"text":"look","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"},
      {"escapes keep one line", {"a \"q\"\nb\\", {}},
       R"({"message":{"content":[{"text":"a \"q\"\nb\\","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = user_line(c.input);
    EXPECT_EQ(line, c.want);
    // The program reads one JSON value per line, so a raw line break would split a message in two.
    // The escapes case has a real line break in its input, which must come out as a backslash and
    // an n.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// The kind of result decides the shape of an answer: a string becomes subtype "error" with the
// text under "error", a Value becomes subtype "success" with the value nested under a second
// "response". The request id sits inside the outer "response", not beside "type" as it does in a
// request.
TEST(ClaudeControlLines, ExactLines) {
  EXPECT_EQ(control_request_line("tw-1", Value{{"subtype", "initialize"}, {"hooks", nullptr}}),
            R"({"request":{"hooks":null,"subtype":"initialize"},"request_id":"tw-1","type":"control_request"})");
  EXPECT_EQ(control_response_line("req-7", std::string("no")),
            R"({"response":{"error":"no","request_id":"req-7","subtype":"error"},"type":"control_response"})");
  EXPECT_EQ(control_response_line("req-8", Value{{"behavior", "allow"}, {"updatedInput", Value::object()}}),
            R"({"response":{"request_id":"req-8","response":{"behavior":"allow","updatedInput":{}},"subtype":"success"},"type":"control_response"})");
  // An empty object is written out as a value and not dropped, so the reader can tell it from an
  // answer that has no value.
  EXPECT_EQ(control_response_line("r", Value::object()),
            R"({"response":{"request_id":"r","response":{},"subtype":"success"},"type":"control_response"})");
}

// The arguments common to the command lines compared below. The list ends with the flag
// --permission-mode and no value, so what a test appends must begin with the mode's own word, such
// as "plan".
const std::vector<std::string> kFixed = {"-p",
                                         "--output-format", "stream-json",
                                         "--input-format", "stream-json",
                                         "--verbose",
                                         "--permission-prompt-tool", "stdio",
                                         "--include-partial-messages",
                                         "--setting-sources", "user,project,local",
                                         "--allow-dangerously-skip-permissions",
                                         "--permission-mode"};

// Takes the first list by value, so appending changes a copy and kFixed stays as it is for the
// next comparison.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The four modes map to the program's words: Auto to acceptEdits, Full to bypassPermissions,
// ReadOnly to plan, Ask to default. Optional settings follow in a fixed order, and the session
// choice comes last, a place other tests rely on when they read the id back.
TEST(ClaudeArgs, MinimalAndFull) {
  StartOptions minimal;
  minimal.mode = AccessMode::Auto;
  // These extra arguments are missing from the expected list: claude_args does not pass
  // StartOptions::args on.
  minimal.args = {"--extra", "never"};
  EXPECT_EQ(claude_args(minimal, "SID"), concat(kFixed, {"acceptEdits", "--session-id", "SID"}));

  StartOptions full;
  full.mode = AccessMode::Full;
  full.model = "opus";
  full.effort = "high";
  full.instructions = "be brief";
  full.mcp_servers = {McpServer{"computer", "/opt/tw/computer", {"--stdio"}, {"screenshot", "click"}}};
  full.no_questions = true;
  // Resuming replaces --session-id, so the id "SID" given to claude_args below appears nowhere in
  // the result.
  full.resume = "0b0c";
  full.args = {"--extra"};
  EXPECT_EQ(claude_args(full, "SID"),
            concat(kFixed, {"bypassPermissions", "--model", "opus", "--effort", "high", "--append-system-prompt",
                            "be brief", "--mcp-config",
                            R"({"mcpServers":{"computer":{"args":["--stdio"],"command":"/opt/tw/computer","type":"stdio"}}})",
                            "--allowedTools", "mcp__computer__screenshot,mcp__computer__click", "--disallowedTools",
                            "AskUserQuestion", "--resume", "0b0c"}));

  StartOptions empty_instructions;
  empty_instructions.mode = AccessMode::ReadOnly;
  // Set but empty differs from unset: the flag is still passed, with an empty argument after it,
  // while the minimal case above has no such flag at all.
  empty_instructions.instructions = "";
  EXPECT_EQ(claude_args(empty_instructions, "S"),
            concat(kFixed, {"plan", "--append-system-prompt", "", "--session-id", "S"}));
  StartOptions ask;
  ask.mode = AccessMode::Ask;
  EXPECT_EQ(claude_args(ask, "S"), concat(kFixed, {"default", "--session-id", "S"}));
}

// Server definitions become one JSON argument, and tools from the listed servers are joined into
// one --allowedTools value. Names are keyed by server, so of two servers called "a" the expected
// JSON keeps only /bin/a2.
TEST(ClaudeArgs, McpArgs) {
  EXPECT_TRUE(mcp_args({}).empty());
  // Servers that name no tools give only the configuration; a later server of the same name stands.
  EXPECT_EQ(mcp_args({McpServer{"a", "/bin/a", {}, {}}, McpServer{"b", "/bin/b", {"x"}, {}},
                      McpServer{"a", "/bin/a2", {}, {}}}),
            (std::vector<std::string>{
                "--mcp-config",
                R"({"mcpServers":{"a":{"args":[],"command":"/bin/a2","type":"stdio"},"b":{"args":["x"],"command":"/bin/b","type":"stdio"}}})"}));
  // Index 3 is the tool list: 0 is --mcp-config, 1 the JSON, 2 --allowedTools. A tool is written
  // as mcp__server__tool, so t2 of server u becomes mcp__u__t2.
  EXPECT_EQ(mcp_args({McpServer{"s", "/x", {}, {"t1"}}, McpServer{"u", "/y", {}, {"t2", "t3"}}})[3],
            "mcp__s__t1,mcp__u__t2,mcp__u__t3");
  // A command that cannot be written as JSON text is refused with a clear error.
  EXPECT_THROW(mcp_args({McpServer{"bad", std::string("/tmp/\xff"), {}, {}}}), tw::Error);

  // A server's environment never goes on the command line: it is written to
  // a private file whose path is passed instead.
  const std::vector<McpServer> secret = {McpServer{"computer", "/bin/t", {"mcp"}, {"apps"}, {{"TOKEN", "s3cret"}}}};
  // The inline form leaves the "env" key out altogether, so not even the variable's name shows
  // there.
  EXPECT_EQ(mcp_args(secret)[1], R"({"mcpServers":{"computer":{"args":["mcp"],"command":"/bin/t","type":"stdio"}}})");
  // With no environment to hide there is no private file, and the result tests as false; callers
  // must check it before using the path.
  EXPECT_FALSE(private_mcp_config({McpServer{"a", "/bin/a", {}, {}}}));
  auto dir = private_mcp_config(secret);
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "mcp.json";
  // The directory is open to its owner only (0700) and the file is readable and writable by its
  // owner only (0600), so other accounts can neither list nor read the configuration.
  EXPECT_EQ(tw::file_mode(dir->path()), 0700u);
  EXPECT_EQ(tw::file_mode(file), 0600u);
  // The file holds the complete configuration, environment included, in the same shape as the
  // inline JSON, so its path can stand in that argument's place.
  EXPECT_EQ(tw::read_file(file),
            R"({"mcpServers":{"computer":{"args":["mcp"],"command":"/bin/t","env":{"TOKEN":"s3cret"},"type":"stdio"}}})");
  StartOptions o;
  o.mcp_servers = secret;
  // With a file path as third argument, claude_args passes the path where the inline JSON would
  // go. The loop below then looks for the secret in each argument, not just in the configuration
  // one.
  const auto args = claude_args(o, "S", file);
  EXPECT_NE(std::find(args.begin(), args.end(), file.string()), args.end());
  for (const auto& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
}

// ---- the scripted stand-in for Claude Code (fake_claude.hpp) --------------------------------

using tw_agent_test::group_gone;
using tw_agent_test::kInitOk;
using tw_agent_test::lines_of;
using tw_agent_test::ok;
using tw_agent_test::read_text;
using tw_agent_test::say;
using tw_agent_test::say_all;
using tw_agent_test::shell;

// A runtime on its own thread, by default under a virtual clock that moves
// only when a test says so.
struct Rig {
  // Empty means real time. The two advance functions dereference it without a check, so they may
  // be called only on a Rig built with virtual time. As the first member it is destroyed last,
  // after the runtime.
  std::optional<tw::VirtualClock> vclock;
  tw::Runtime rt{2, 2};
  // Keeps the I/O context's run loop from returning while it has nothing to do, as it does between
  // a Rig's construction and its first task.
  asio::executor_work_guard<asio::io_context::executor_type> guard{rt.io().get_executor()};
  std::thread runner;
  // The meeting place of test and script: the program is installed here as "claude", and the tests
  // read back "in" (lines received), "args" (its arguments) and "pid" from here.
  tw::TempDir dir{"tw-claude"};

  explicit Rig(bool virtual_time = true) {
    // The clock must exist before the thread starts, so that nothing on the runtime runs ahead of
    // it.
    if (virtual_time) vclock.emplace();
    runner = std::thread([this] { rt.run(); });
  }
  // The order matters: dropping the guard lets the loop run out of work, stop ends it, and only
  // then can join return. Destroying a thread that is still joinable would terminate the test
  // program.
  ~Rig() {
    guard.reset();
    rt.stop();
    runner.join();
  }

  // Starts a task on the runtime thread and returns at once. An exception that leaves the task is
  // stored in the future and thrown again by get, which is how tests see a driver's errors.
  template <class T>
  std::future<T> go(Task<T> t) {
    return asio::co_spawn(rt.executor(), std::move(t), asio::use_future);
  }
  template <class T>
  T get(std::future<T>& f) {
    // A safety net against a hung test, not a deadline under test.
    if (f.wait_for(60s) != std::future_status::ready) {
      // Recording the failure alone would let control reach f.get(), which blocks without limit.
      // Aborting ends the whole test program instead.
      ADD_FAILURE() << "no result";
      std::abort();
    }
    return f.get();
  }

  fs::path install(const std::string& arms) {
    fs::path p = dir / "claude";
    tw_agent_test::install_fake_claude(p, arms);
    return p;
  }
  // The common starting point: Ask mode, a bare PATH as environment, and no model, effort or
  // resume. It also writes the script to disk, so the returned program path is good only while
  // this Rig's directory exists.
  StartOptions options(const std::string& arms) {
    StartOptions o;
    o.provider = Provider::claude();
    o.program = install(arms);
    o.cwd = dir.path();
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.mode = AccessMode::Ask;
    return o;
  }
  // Reads the file anew on each call, so the count may grow from one call to the next while the
  // program is still reading. Wait with wait_lines before relying on a number.
  std::vector<std::string> input_lines() { return lines_of(read_text(dir / "in")); }
  // Moves virtual time a second at a time until `f` is ready; returns how far.
  // The first second moves only after 200 ms of real time, so that work still
  // under way when the call begins (arming a limit, say) settles first.
  // From `slow_from` on, each virtual second gets up to 200 ms of real time,
  // so on a loaded machine the hand-over of an expired limit is not counted
  // as further virtual seconds.
  template <class T>
  std::chrono::seconds advance_until_ready(std::future<T>& f, std::chrono::seconds slow_from = 600s) {
    std::chrono::seconds moved{0};
    // A task that needs no clock movement returns zero here, which a test with a lower bound on
    // the time then reports.
    if (f.wait_for(200ms) == std::future_status::ready) return moved;
    // With a 90 s limit and slow_from at 85 s, the first 85 rounds wait 2 ms each and the later
    // ones up to 200 ms, so the count stops close to 90. At 600 virtual seconds the loop gives up,
    // and the future may still not be ready.
    while (f.wait_for(moved < slow_from ? 2ms : 200ms) != std::future_status::ready && moved < 600s) {
      vclock->advance(1s);
      moved += 1s;
    }
    return moved;
  }
  // Like advance_until_ready, but gives the system up to 200 ms of real time
  // after each virtual second, so work started by one deadline settles
  // before the next deadline is reached.
  template <class T>
  std::chrono::seconds advance_slowly_until_ready(std::future<T>& f) {
    std::chrono::seconds moved{0};
    // The wait comes before the first step too, so work already under way gets its 200 ms before
    // the clock moves at all. A 20 s deadline costs about 20 such waits of real time.
    while (f.wait_for(200ms) != std::future_status::ready && moved < 600s) {
      vclock->advance(1s);
      moved += 1s;
    }
    return moved;
  }
  // Checks that the program received `line` as its one line after the
  // `seen` ones, or nothing new when `line` is absent, and counts it.
  void expect_next_line(size_t& seen, const std::optional<std::string>& line) {
    // Does not wait, so the line must already have been recorded when this is called. A failed
    // ASSERT_EQ returns from this function only; the calling test goes on, with the count already
    // raised.
    auto in = input_lines();
    if (line) ++seen;
    ASSERT_EQ(in.size(), seen);
    if (line) EXPECT_EQ(in.back(), *line);
  }
  // Waits (in real time) until the program has received `n` lines.
  void wait_lines(size_t n) {
    // Gives up silently after 60,000 rounds of at least 1 ms, so what follows has to check the
    // result. Waiting for a line also shows that the program has started and is reading.
    for (int i = 0; i < 60'000 && input_lines().size() < n; ++i) std::this_thread::sleep_for(1ms);
  }
};

// Flattens an error and its causes into one text, outermost first, such as "Claude Code did not
// finish initializing <- Claude Code did not answer within 90s". Only tw::Error is caught; another
// exception passes through and fails the test. When nothing is thrown, the text "no error" makes
// the comparison fail legibly.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tw::Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes()) out += " <- " + c;
    return out;
  }
  return "no error";
}


std::string describe(const ProviderEvent& ev) {
  if (auto* e = ev.get_if<ProviderEvent::SessionStarted>())
    return "SessionStarted(" + e->session_ref + "," + e->model.value_or("-") + ")";
  if (auto* e = ev.get_if<ProviderEvent::Models>()) {
    std::string ids;
    for (const auto& m : e->models) ids += (ids.empty() ? "" : ",") + m.id;
    return "Models(" + ids + ")";
  }
  if (auto* e = ev.get_if<ProviderEvent::PermissionResolved>()) return "PermissionResolved(" + e->request_id + ")";
  if (auto* e = ev.get_if<ProviderEvent::TurnEnded>()) {
    const auto& s = e->summary;
    // A turn closed because the program ended should carry only an outcome and an error. Usage,
    // cost, duration or files would add ",extra" and so break the exact comparison.
    bool bare = !s.duration_ms && !s.input_tokens && !s.output_tokens && !s.cost_usd && s.files.empty();
    return std::string("TurnEnded(") + (s.outcome == TurnOutcome::Failed ? "failed" : "other") + "," +
           s.error.value_or("-") + (bare ? "" : ",extra") + ")";
  }
  if (auto* e = ev.get_if<ProviderEvent::Exited>()) return "Exited(" + e->description.value_or("-") + ")";
  return "other";
}

// The events queued so far.
std::vector<std::string> drain(EventReceiver& rx) {
  // Never blocks: it takes what is queued at this moment. That suits events sent before an awaited
  // call returns; for later ones use a function that waits.
  std::vector<std::string> out;
  while (auto ev = rx.try_receive()) out.push_back(describe(*ev));
  return out;
}

// Waits (real time, bounded) until the events include "Exited(...)".
std::vector<std::string> drain_until_exit(EventReceiver& rx) {
  std::vector<std::string> out;
  for (int i = 0; i < 60'000; ++i) {
    auto more = drain(rx);
    out.insert(out.end(), more.begin(), more.end());
    // Only the last event is looked at, so Exited must close the sequence. If something followed
    // it in the same batch, the loop would run to its limit and return the surplus event too,
    // where an exact comparison shows it.
    if (!out.empty() && out.back().rfind("Exited(", 0) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

// The wrappers take their arguments by value because a coroutine's parameters are kept in its
// frame. The task may outlive the statement that started it, so a reference to a test's temporary
// could dangle.
Task<ClaudeDriver> start_driver(StartOptions o, EventSender tx) { co_return co_await ClaudeDriver::start(std::move(o), tx); }
Task<Value> control(ClaudeDriver d, Value request) { co_return co_await d.control(std::move(request)); }
// Holding the shared pointer as a parameter keeps the process object alive until the awaited kill
// has finished.
Task<int> stop(std::shared_ptr<ChildProc> p) {
  co_await p->kill();
  co_return 0;
}

// The line the driver must write first. Its id tw-1 is fixed, which lets scripts carry ready-made
// answers to it.
const std::string kInitLine =
    R"({"request":{"hooks":null,"subtype":"initialize"},"request_id":"tw-1","type":"control_request"})";

TEST(ClaudeStart, HandshakeAndAnnouncements) {
  struct Case {
    const char* name;
    std::string arms;
    std::optional<std::string> resume;
    std::optional<std::string> model;
    std::vector<std::string> want;  // "<SID>" stands for the new session id
  };
  // In the first case four entries give two ids: the entry without "value" and the bare 7 are
  // dropped, and the number 3 among the effort levels does not cost "opus" its place. An empty
  // array still announces an empty list, while an object in its place announces none.
  const std::vector<Case> cases = {
      {"models come before the session",
       ok("\"subtype\":\"initialize\"",
          R"({"models":[{"value":"default","displayName":"Default"},{"value":"opus","supportedEffortLevels":["low","high",3]},{"displayName":"no value"},7]})"),
       std::nullopt, "opus", {"Models(default,opus)", "SessionStarted(<SID>,opus)"}},
      {"an empty model list is still announced", ok("\"subtype\":\"initialize\"", R"({"models":[]})"), std::nullopt,
       std::nullopt, {"Models()", "SessionStarted(<SID>,-)"}},
      {"no models array, no Models event", ok("\"subtype\":\"initialize\"", R"({"models":{}})"), std::nullopt,
       std::nullopt, {"SessionStarted(<SID>,-)"}},
      {"a resumed session is announced by its id", kInitOk, "resumed-id", std::nullopt,
       {"SessionStarted(resumed-id,-)"}},
      {"lines that are not JSON and blank lines cause nothing", "", std::nullopt, std::nullopt, {}},
      {"a 50 MB line is read past without being kept, and the answer after it arrives",
       shell("\"subtype\":\"initialize\"",
             "head -c 50000000 /dev/zero | tr '\\0' x; echo; printf '%s\\n' "
             "'{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"tw-1\"}}'"),
       std::nullopt, std::nullopt, {"SessionStarted(<SID>,-)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak is kept outside the driver and carries over from case to case, so it is cleared
    // before this case's reader starts.
    reset_line_bytes_peak();
    Rig r;
    auto [tx, rx] = make_event_channel(r.rt.executor());
    std::string arms = c.arms;
    // An empty want marks the noise case. Its script is put together here and its expected event
    // further down, because the table holds neither.
    if (c.want.empty()) {
      // Noise first, then the real answer.
      arms = shell("\"subtype\":\"initialize\"",
                   "printf '%s\\n' 'not json' '' '   ' '{\"type\":\"keep_alive\"}'; printf '%s\\n' "
                   "'{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"tw-1\"}}'");
    }
    StartOptions o = r.options(arms);
    o.resume = c.resume;
    o.model = c.model;
    auto f = r.go(start_driver(o, tx));
    ClaudeDriver d = r.get(f);
    // There is no waiting here on purpose: the announcements must be queued by the time start
    // returns.
    auto events = drain(rx);
    ASSERT_EQ(r.input_lines().size(), 1u);
    EXPECT_EQ(r.input_lines()[0], kInitLine);
    auto args = lines_of(read_text(r.dir / "args"));
    ASSERT_GE(args.size(), 2u);
    // The session id is the last argument in both forms, and the script records one argument per
    // line.
    std::string sid = args.back();
    if (c.resume) {
      EXPECT_EQ(args[args.size() - 2], "--resume");
      EXPECT_EQ(sid, *c.resume);
    } else {
      EXPECT_EQ(args[args.size() - 2], "--session-id");
      EXPECT_TRUE(tw::is_uuid_text(sid)) << sid;
      // In the text of a UUID the version digit is at index 14 (8+1+4+1) and the variant digit at
      // index 19, five further on. Version 4 is the random kind, and its variant digit is one of
      // 8, 9, a or b.
      EXPECT_EQ(sid[14], '4');
      EXPECT_NE(std::string("89ab").find(sid[19]), std::string::npos);
      // Compares the id with a lower-cased copy of itself, so a single capital letter fails the
      // test.
      EXPECT_EQ(sid, [&] { std::string l = sid; for (auto& ch : l) ch = char(std::tolower(ch)); return l; }());
    }
    std::vector<std::string> want;
    for (auto w : c.want) {
      auto at = w.find("<SID>");
      if (at != std::string::npos) w.replace(at, 5, sid);
      want.push_back(w);
    }
    if (c.want.empty()) want = {"SessionStarted(" + sid + ",-)"};
    EXPECT_EQ(events, want);
    {
      // The runtime thread shares this state, so the test takes the driver's own mutex to read it.
      // The cost record must already name this session; a resumed one has no total, as its earlier
      // cost is not known here.
      std::lock_guard lock(d.shared->state_mu);
      ASSERT_TRUE(d.shared->state.cost);
      EXPECT_EQ(d.shared->state.cost->session_ref, sid);
      EXPECT_EQ(d.shared->state.cost->total.has_value(), !c.resume);  // a new session starts at zero
    }
    // The line of 50,000,000 bytes is the case that puts this to the test: the reader must skip it
    // without ever holding more than kMaxLineBytes.
    EXPECT_LE(line_bytes_peak(), kMaxLineBytes);
    // The process is killed while the runtime still runs, since kill is itself a coroutine on it.
    // Rig's destructor stops the runtime and could not do this afterwards.
    auto k = r.go(stop(d.process));
    r.get(k);
  }
}

TEST(ClaudeControl, AnswersAndRejections) {
  struct Case {
    const char* name;
    std::string arm;  // answers the request {"subtype":"probe"}
    std::string want;  // the value's compact text, or the error
  };
  // This prefix leaves the outer object open, so texts joined to it end with one brace more than
  // they seem to need.
  const std::string rsp = "{\"type\":\"control_response\",\"response\":";
  // In the case with five answers, the id 2 is a number and not a text, tw-9 belongs to nobody and
  // the third line has no response at all. The fourth answers tw-2 with 1, and the error after it
  // finds no waiter left.
  const std::vector<Case> cases = {
      {"success with a value", ok("\"subtype\":\"probe\"", R"({"x":[1]})"), R"({"x":[1]})"},
      {"success without a value gives null",
       say("\"subtype\":\"probe\"", rsp + R"({"subtype":"success","request_id":"tw-2"}})"), "null"},
      {"error with a text", say("\"subtype\":\"probe\"", rsp + R"({"subtype":"error","request_id":"tw-2","error":"nope"}})"),
       "Claude Code rejected the request: nope"},
      {"error without a text", say("\"subtype\":\"probe\"", rsp + R"({"subtype":"error","request_id":"tw-2"}})"),
       "Claude Code rejected the request: unknown error"},
      {"another subtype counts as an error",
       say("\"subtype\":\"probe\"", rsp + R"({"subtype":"odd","request_id":"tw-2","response":{}}})"),
       "Claude Code rejected the request: unknown error"},
      {"numeric ids and unknown ids change nothing; the first answer counts",
       say_all("\"subtype\":\"probe\"",
               {rsp + R"({"subtype":"error","request_id":2,"error":"a"}})",
                rsp + R"({"subtype":"error","request_id":"tw-9","error":"b"}})", R"({"type":"control_response"})",
                rsp + R"({"subtype":"success","request_id":"tw-2","response":1}})",
                rsp + R"({"subtype":"error","request_id":"tw-2","error":"late"}})"}),
       "1"},
      {"the program exits while the request waits", shell("\"subtype\":\"probe\"", "exit 0"),
       "Claude Code rejected the request: provider process exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto [tx, rx] = make_event_channel(r.rt.executor());
    auto f = r.go(start_driver(r.options(kInitOk + c.arm), tx));
    ClaudeDriver d = r.get(f);
    auto q = r.go(control(d, Value{{"subtype", "probe"}}));
    std::string got;
    try {
      // Values and errors end up in one string, so a single column of the table covers both. A
      // missing value dumps as "null".
      got = r.get(q).dump();
    } catch (const tw::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.input_lines().at(1), R"({"request":{"subtype":"probe"},"request_id":"tw-2","type":"control_request"})");
    {
      std::lock_guard lock(d.shared->control_mu);
      // Whether a request ended by an answer, a rejection or the program's exit, its waiter must
      // be gone, or the table would grow with each request.
      EXPECT_TRUE(d.shared->control_waiters.empty());
    }
    auto k = r.go(stop(d.process));
    r.get(k);
  }
}

TEST(ClaudeControl, ConcurrentRequestsGetDistinctIds) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  // The quotes close the script's quoted text around $id, so the shell puts in the id of the
  // request it is answering. Each caller thereby gets its own request's id back as the value.
  auto f = r.go(start_driver(r.options(kInitOk + ok("\"subtype\":\"probe\"", "\"'\"$id\"'\"")), tx));
  ClaudeDriver d = r.get(f);
  std::vector<std::future<Value>> qs;
  for (int i = 0; i < 8; ++i) qs.push_back(r.go(control(d, Value{{"subtype", "probe"}})));
  std::set<std::string> ids;
  for (auto& q : qs) ids.insert(r.get(q).get<std::string>());
  EXPECT_EQ(ids.size(), 8u);
  // The eight requests use tw-2 to tw-9. A set orders texts, not numbers, so with a ninth request
  // tw-10 would sort first and this check would need another form.
  EXPECT_EQ(*ids.begin(), "tw-2");
  auto k = r.go(stop(d.process));
  r.get(k);
}

TEST(ClaudeControl, NoAnswerWithinNinetySeconds) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  // The probe is answered only when a later "late" request arrives.
  auto f = r.go(start_driver(
      r.options(kInitOk + shell("\"subtype\":\"late\"",
                                "printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\","
                                "\"request_id\":\"tw-2\",\"response\":\"stale\"}}'; printf '%s\\n' "
                                "'{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\","
                                "\"request_id\":\"'\"$id\"'\",\"response\":\"fresh\"}}'")),
      tx));
  ClaudeDriver d = r.get(f);
  auto q = r.go(control(d, Value{{"subtype", "probe"}}));
  // Two lines are the handshake and the probe. Moving the clock before the probe was written could
  // count seconds that its limit never saw.
  r.wait_lines(2);
  // Slow steps from 85 s on keep the count honest near the limit: the result must lie between 90
  // and 95, and fast steps could run past that before the test thread sees the error.
  auto moved = r.advance_until_ready(q, 85s);
  EXPECT_GE(moved, 90s);
  EXPECT_LE(moved, 95s);
  EXPECT_EQ(error_of([&] { r.get(q); }), "Claude Code did not answer within 90s");
  {
    std::lock_guard lock(d.shared->control_mu);
    EXPECT_TRUE(d.shared->control_waiters.empty());
  }
  // The late answer for tw-2 finds no waiter; the next request gets its own.
  auto q2 = r.go(control(d, Value{{"subtype", "late"}}));
  // If the stale answer for tw-2 were matched to whichever request waits now, this would read
  // "stale". The script sends it first, so a mix-up would show.
  EXPECT_EQ(r.get(q2), "fresh");
  auto k = r.go(stop(d.process));
  r.get(k);
}

// A failed handshake must leave nothing running. Each case checks the error with its cause, then
// that the output ended with Exited, and last that the script's process group is gone.
TEST(ClaudeStart, InitializeFailuresKillTheProgram) {
  struct Case {
    const char* name;
    std::string arms;
    bool advance;  // move the clock past the control limit
    std::string want;
  };
  const std::vector<Case> cases = {
      {"never answered", "", true,
       "Claude Code did not finish initializing <- Claude Code did not answer within 90s"},
      {"rejected",
       say("\"subtype\":\"initialize\"",
           R"({"type":"control_response","response":{"subtype":"error","request_id":"tw-1","error":"bad hooks"}})"),
       false, "Claude Code did not finish initializing <- Claude Code rejected the request: bad hooks"},
      {"the program ends first", shell("\"subtype\":\"initialize\"", "exit 4"), false,
       "Claude Code did not finish initializing <- Claude Code rejected the request: provider process exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto [tx, rx] = make_event_channel(r.rt.executor());
    auto f = r.go(start_driver(r.options(c.arms), tx));
    // The initialize line shows that the program runs and has recorded its pid, and that the
    // request is out before the clock moves.
    r.wait_lines(1);
    if (c.advance) {
      auto moved = r.advance_until_ready(f);
      EXPECT_GE(moved, 90s);
    }
    EXPECT_EQ(error_of([&] { r.get(f); }), c.want);
    // The process was killed (or had ended): its output ends and Exited follows.
    auto events = drain_until_exit(rx);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind("Exited(", 0), 0u);
    EXPECT_TRUE(group_gone(static_cast<uint32_t>(std::stoul(read_text(r.dir / "pid")))));
  }
}

TEST(ClaudeStart, RefusesUnsafeSelectionsBeforeStarting) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  StartOptions o = r.options(kInitOk);
  // A model that begins with a dash could be taken for a flag on the command line, so it is
  // refused before a process exists.
  o.model = "--dangerous";
  auto f = r.go(start_driver(o, tx));
  EXPECT_EQ(error_of([&] { r.get(f); }), "invalid provider model");
  // The script writes its arguments when it runs, so the missing file shows that no program was
  // started.
  EXPECT_FALSE(fs::exists(r.dir / "args"));
  o.model.reset();
  // Unset is allowed and means no choice; an empty text is a bad choice and is refused.
  o.effort = "";
  auto g = r.go(start_driver(o, tx));
  EXPECT_EQ(error_of([&] { r.get(g); }), "invalid reasoning effort");
  EXPECT_FALSE(fs::exists(r.dir / "args"));
  // A program that cannot be started fails the start with the spawn's error.
  o.effort.reset();
  o.program = r.dir / "missing" / "claude";
  auto h = r.go(start_driver(o, tx));
  // Only the beginning is compared, because the rest is the system's own wording of the reason.
  EXPECT_EQ(error_of([&] { r.get(h); }).rfind("failed to start " + o.program.string(), 0), 0u);
  // The three attempts share one channel, so this covers them together: a start that never had a
  // process sends no events, not even Exited.
  EXPECT_FALSE(rx.try_receive());
}

// When output ends, the driver settles what is open from the inside out: pending permissions, then
// the turn, then Exited. The turn and the requests are planted directly in the shared state, so
// each combination can be tried without scripting a turn.
TEST(ClaudeStart, EndOfOutputSequence) {
  struct Case {
    const char* name;
    bool turn_open;
    std::vector<std::string> pending;
    std::string exit_commands;
    std::vector<std::string> want;
  };
  // A clean exit has no description, so the turn's error falls back to "Claude Code exited
  // mid-turn" and Exited shows "-". Exit code 3 with "boom" on standard error gives "exit code 3:
  // boom" to both events.
  const std::vector<Case> cases = {
      {"mid-turn with two pending requests, clean exit", true, {"p1", "p2"}, "exit 0",
       {"PermissionResolved(p1)", "PermissionResolved(p2)", "TurnEnded(failed,Claude Code exited mid-turn)",
        "Exited(-)"}},
      {"mid-turn, failing exit", true, {}, "echo boom >&2; exit 3",
       {"TurnEnded(failed,exit code 3: boom)", "Exited(exit code 3: boom)"}},
      {"no turn, no requests", false, {}, "exit 0", {"Exited(-)"}},
      {"pending request without a turn", false, {"p9"}, "exit 0", {"PermissionResolved(p9)", "Exited(-)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto [tx, rx] = make_event_channel(r.rt.executor());
    auto f = r.go(start_driver(r.options(kInitOk + shell("\"subtype\":\"quit\"", c.exit_commands)), tx));
    ClaudeDriver d = r.get(f);
    // Discards the announcements of the start, so the later comparison holds only the end
    // sequence.
    drain(rx);
    {
      std::lock_guard lock(d.shared->state_mu);
      d.shared->state.turn_open = c.turn_open;
    }
    {
      std::lock_guard lock(d.shared->permissions_mu);
      for (const auto& id : c.pending) d.shared->pending_permissions[id] = PendingPermission{};
    }
    // The "quit" request is the trigger: the script exits instead of answering, so the request
    // itself fails as well.
    auto q = r.go(control(d, Value{{"subtype", "quit"}}));
    EXPECT_EQ(error_of([&] { r.get(q); }), "Claude Code rejected the request: provider process exited");
    EXPECT_EQ(drain_until_exit(rx), c.want);
    std::lock_guard lock(d.shared->state_mu);
    EXPECT_FALSE(d.shared->state.turn_open);
  }
}

// A mode counts as changed only once the program has accepted it. Full is accepted as tw-2,
// ReadOnly is refused as tw-3, and the stored mode must still be Full. The arm for "plan" stands
// before the general one because the refused request matches both patterns.
TEST(ClaudeControl, SetMode) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  auto f = r.go(start_driver(
      r.options(kInitOk + say("\"mode\":\"plan\"", R"({"type":"control_response","response":{"subtype":"error","request_id":"tw-3","error":"no plan"}})") +
                ok("set_permission_mode", "{}")),
      tx));
  ClaudeDriver d = r.get(f);
  auto set = [&](AccessMode m) {
    // The lambda captures nothing and takes its values as parameters. Captures would live in the
    // lambda object, which is gone at the end of this statement, while parameters are copied into
    // the coroutine's frame.
    auto q = r.go([](ClaudeDriver d, AccessMode m) -> Task<int> {
      co_await d.set_mode(m);
      co_return 0;
    }(d, m));
    r.get(q);
  };
  set(AccessMode::Full);
  EXPECT_EQ(r.input_lines().at(1),
            R"({"request":{"mode":"bypassPermissions","subtype":"set_permission_mode"},"request_id":"tw-2","type":"control_request"})");
  EXPECT_EQ(error_of([&] { set(AccessMode::ReadOnly); }), "Claude Code rejected the request: no plan");
  {
    std::lock_guard lock(d.shared->state_mu);
    EXPECT_EQ(d.shared->state.mode, AccessMode::Full);
  }
  auto k = r.go(stop(d.process));
  r.get(k);
}

TEST(ClaudeControl, SetModel) {
  struct Step {
    std::optional<std::string> model, effort;
    // True when the wanted selection is now fully in force, false when the effort differs from the
    // one the program was started with.
    bool want;
    std::optional<std::string> line;  // the request written, if any
  };
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  StartOptions o = r.options(kInitOk + ok("set_model", "{}"));
  o.model = "sonnet";
  o.effort = "low";
  auto f = r.go(start_driver(o, tx));
  ClaudeDriver d = r.get(f);
  // The start is sonnet with low. The first step keeps the model and writes nothing, but "high" is
  // not "low", so it returns false. The next two change only the model and return true. The last
  // drops the effort, which again differs from "low".
  const std::vector<Step> steps = {
      {"sonnet", "high", false, std::nullopt},
      {"opus", "low", true,
       R"({"request":{"model":"opus","subtype":"set_model"},"request_id":"tw-2","type":"control_request"})"},
      {std::nullopt, "low", true,
       R"({"request":{"model":null,"subtype":"set_model"},"request_id":"tw-3","type":"control_request"})"},
      {std::nullopt, std::nullopt, false, std::nullopt},
  };
  // Starts at one for the initialize line, which the program has already received.
  size_t lines = 1;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    auto q = r.go([](ClaudeDriver d, std::optional<std::string> m, std::optional<std::string> e) -> Task<bool> {
      co_return co_await d.set_model(m, e);
    }(d, s.model, s.effort));
    EXPECT_EQ(r.get(q), s.want);
    r.expect_next_line(lines, s.line);
    // The lock lasts until the end of this round and must not reach into the next, where the
    // driver needs the same mutex to change the model.
    std::lock_guard lock(d.shared->state_mu);
    EXPECT_EQ(d.shared->state.model, s.model);
    EXPECT_EQ(d.shared->state.effort, "low");  // an effort only reaches the program at its next start
  }
  auto bad = r.go([](ClaudeDriver d) -> Task<bool> { co_return co_await d.set_model("-x", std::nullopt); }(d));
  EXPECT_EQ(error_of([&] { r.get(bad); }), "invalid provider model");
  auto k = r.go(stop(d.process));
  r.get(k);
}

// These answers go straight to the process and get no reply, so the write finishing does not mean
// the program has read them. That is why the test waits for three lines: the handshake and the two
// answers.
TEST(ClaudeControl, WriteControlResponse) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  auto f = r.go(start_driver(r.options(kInitOk), tx));
  ClaudeDriver d = r.get(f);
  auto q = r.go([](std::shared_ptr<ChildProc> p) -> Task<int> {
    ControlResult no = std::string("no");
    co_await write_control_response(*p, "req-7", std::move(no));
    ControlResult empty = Value::object();
    co_await write_control_response(*p, "req-8", std::move(empty));
    co_return 0;
  }(d.process));
  r.get(q);
  r.wait_lines(3);
  auto in = r.input_lines();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[1], R"({"response":{"error":"no","request_id":"req-7","subtype":"error"},"type":"control_response"})");
  EXPECT_EQ(in[2], R"({"response":{"request_id":"req-8","response":{},"subtype":"success"},"type":"control_response"})");
  auto k = r.go(stop(d.process));
  r.get(k);
}

// The caller's deadline cancels a start that is still waiting for its handshake. Cancelling must
// kill the program just as a failed handshake does, though no error is ever returned to the
// caller.
TEST(ClaudeStart, AbandonedStartKillsTheProgram) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  auto f = r.go([](StartOptions o, EventSender tx) -> Task<bool> {
    co_return co_await within(20s, [](StartOptions o, EventSender tx) -> Task<void> {
      co_await ClaudeDriver::start(std::move(o), std::move(tx));
    }(std::move(o), std::move(tx)));
  }(r.options(""), tx));
  // Makes sure a program is there to be killed. A deadline that expired before the spawn would
  // show nothing about the clean-up.
  r.wait_lines(1);
  // Slow steps let the kill finish before the handshake's own 90 s limit comes near. A result from
  // 20 to below 90 s shows that the outer deadline ended the start, not the inner one.
  auto moved = r.advance_slowly_until_ready(f);
  EXPECT_GE(moved, 20s);
  EXPECT_LT(moved, 90s);
  EXPECT_FALSE(r.get(f));
  auto events = drain_until_exit(rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Exited(killed by signal)");
  EXPECT_TRUE(group_gone(static_cast<uint32_t>(std::stoul(read_text(r.dir / "pid")))));
}

// ---- the real Claude Code, installed by scripts/install-peers ---------------------------

fs::path real_claude() { return fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/claude"; }

// Sets the optional selections together, so the argument list built from it holds their flags as
// well. Program, directory and environment are left to the caller.
StartOptions full_options() {
  StartOptions o;
  o.provider = Provider::claude();
  o.mode = AccessMode::Full;
  o.model = "sonnet";
  o.effort = "high";
  o.instructions = "Answer briefly.";
  o.mcp_servers = {McpServer{"computer", "/bin/true", {"--stdio"}, {"screenshot", "click"}}};
  o.no_questions = true;
  return o;
}

// Keeps the real program to itself: its home is a temporary directory, so no personal settings are
// read, and its service address is on this machine with a placeholder key.
std::map<std::string, std::string> peer_env(const fs::path& home) {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", home.string()},
          {"IS_SANDBOX", "1"},  // the test runs as root; the product never sets this
          {"DISABLE_TELEMETRY", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"ANTHROPIC_API_KEY", "test-key"},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}};
}

// Compares the driver's flags with the installed program's help text, so a flag that was renamed
// or removed there is noticed without starting a session.
TEST(ClaudePeer, EveryFlagIsKnown) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  tw::TempDir home("tw-claude-home");
  // Clears the inherited environment, so only the variables added below reach the program. Values
  // are wrapped in single quotes and must not contain one themselves.
  std::string cmd = "env -i";
  for (const auto& [k, v] : peer_env(home.path())) cmd += " " + k + "='" + v + "'";
  cmd += " '" + real_claude().string() + "' --help 2>&1";
  std::string help;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) help.append(buf, n);
    pclose(p);
  }
  // If the program could not be run, the text is empty or an error message. Stopping here reports
  // that once instead of calling each flag unknown.
  ASSERT_NE(help.find("Usage:"), std::string::npos) << help;
  // Looks for the flag as a whole word. A search for "--model" that lands inside "--model-x" is
  // turned down because a dash follows, and the search moves on to the next occurrence. The end of
  // the text counts as a space.
  auto known = [&](const std::string& flag) {
    for (size_t at = help.find(flag); at != std::string::npos; at = help.find(flag, at + 1)) {
      bool start = at == 0 || help[at - 1] == ' ' || help[at - 1] == ',';
      char next = at + flag.size() < help.size() ? help[at + flag.size()] : ' ';
      // "--permission-prompt-tool" is named only in the text of "--permission-prompts".
      if (start && (next == ' ' || next == ',' || next == '\n' || next == '=' || next == ')')) return true;
    }
    return false;
  };
  StartOptions o = full_options();
  auto fresh = claude_args(o, "x");
  o.resume = "5f0c2a4e-1b7d-4c3e-9a8b-2d6f1e0c7b3a";
  auto resumed = claude_args(o, "x");
  // --session-id and --resume exclude each other, so one list cannot hold both; joining the two
  // lists gets both checked.
  fresh.insert(fresh.end(), resumed.begin(), resumed.end());
  for (const auto& a : fresh) {
    // Only texts that begin with a dash are flags. Their values, such as "sonnet" or the JSON, are
    // passed over.
    if (a.size() > 1 && a[0] == '-') {
      EXPECT_TRUE(known(a)) << a;
    }
  }
}

TEST(ClaudePeer, StartCompletesTheHandshake) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  Rig r(false);  // real time: the program takes its own time to start
  auto [tx, rx] = make_event_channel(r.rt.executor());
  StartOptions o = full_options();
  o.program = real_claude();
  o.cwd = r.dir.path();
  fs::create_directories(r.dir / "home");
  o.env = peer_env(r.dir / "home");
  auto f = r.go(start_driver(o, tx));
  // Declared outside the try block so that it outlives it. On an error FAIL leaves the test at
  // once, so the empty driver is never used.
  ClaudeDriver d;
  try {
    d = r.get(f);
  } catch (const tw::Error& e) {
    FAIL() << e.report();
  }
  auto events = drain(rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().rfind("SessionStarted(", 0), 0u);
  // The model list is announced only if the program sends one, so one event or two are both right,
  // with the session last.
  if (events.size() == 2) {
    EXPECT_EQ(events[0].rfind("Models(", 0), 0u);
  }
  auto k = r.go(stop(d.process));
  r.get(k);
  EXPECT_EQ(drain_until_exit(rx).back().rfind("Exited(", 0), 0u);
}


// ---- whole turns through the driver front -----------------------------------------

// The events of a turn as short texts.
std::string brief(const ProviderEvent& ev) {
  // Unlike describe, this keeps texts and keys but drops the model and the usage figures, so
  // whole-turn tests compare order and content only.
  if (ev.get_if<ProviderEvent::TurnStarted>()) return "TurnStarted";
  if (auto* e = ev.get_if<ProviderEvent::SessionStarted>()) return "SessionStarted(" + e->session_ref + ")";
  if (auto* e = ev.get_if<ProviderEvent::TextDelta>()) return "TextDelta(" + e->key + "," + e->delta + ")";
  if (auto* e = ev.get_if<ProviderEvent::TextDone>()) return "TextDone(" + e->key + "," + e->text.value_or("-") + ")";
  if (auto* e = ev.get_if<ProviderEvent::ToolStarted>()) return "ToolStarted(" + e->call.call_id + ")";
  if (auto* e = ev.get_if<ProviderEvent::ToolFinished>()) return "ToolFinished(" + e->call_id + "," + e->output.value_or("-") + ")";
  if (auto* e = ev.get_if<ProviderEvent::Permission>()) return "Permission(" + e->item.request_id + ")";
  if (auto* e = ev.get_if<ProviderEvent::PermissionResolved>()) return "PermissionResolved(" + e->request_id + ")";
  if (auto* e = ev.get_if<ProviderEvent::ModeChanged>()) return "ModeChanged(" + std::string(e->mode.name()) + ")";
  if (ev.get_if<ProviderEvent::CostBaseline>()) return "CostBaseline";
  if (auto* e = ev.get_if<ProviderEvent::TurnEnded>())
    return "TurnEnded(" + std::string(tw_protocol::timeline::to_string(e->summary.outcome)) + "," +
           e->summary.error.value_or("-") + ")";
  if (auto* e = ev.get_if<ProviderEvent::Exited>()) return "Exited(" + e->description.value_or("-") + ")";
  return "other";
}

// Waits (real time, bounded) until the events include `last` (or, for a
// `last` ending in "(", an event starting with it); returns them all.
std::vector<std::string> events_until(EventReceiver& rx, const std::string& last, std::vector<std::string> out = {}) {
  // Looks through the whole list, including events handed in by the caller, so a text that is
  // already there ends the wait after one round. A caller that continues an earlier list must wait
  // for something new.
  auto seen = [&] {
    if (!last.empty() && last.back() == '(')
      return std::any_of(out.begin(), out.end(), [&](const std::string& e) { return e.rfind(last, 0) == 0; });
    return std::find(out.begin(), out.end(), last) != out.end();
  };
  // The queue is emptied before the check, so events already waiting behind the awaited one are
  // returned too. After 20,000 rounds the list comes back as it is, and the caller's comparison
  // reports what is missing.
  for (int i = 0; i < 20'000; ++i) {
    while (auto ev = rx.try_receive()) out.push_back(brief(*ev));
    if (seen()) break;
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

Task<Driver> start_front(StartOptions o, EventSender tx) { co_return co_await Driver::start(std::move(o), tx); }
// The front's calls take the Driver by value. The copies refer to the same running program, so the
// test's own handle sees what a task has changed.
Task<int> front_send(Driver d, std::string text) {
  TurnInput in;
  in.text = std::move(text);
  co_await d.send(std::move(in));
  co_return 0;
}
Task<int> front_steer(Driver d, std::string text) {
  TurnInput in;
  in.text = std::move(text);
  co_await d.steer(std::move(in));
  co_return 0;
}
Task<int> front_interrupt(Driver d) {
  co_await d.interrupt();
  co_return 0;
}
Task<int> front_respond(Driver d, std::string id, PermissionDecision decision) {
  co_await d.respond(std::move(id), std::move(decision));
  co_return 0;
}
Task<int> front_shutdown(Driver d) {
  co_await d.shutdown();
  co_return 0;
}
Task<bool> front_set_model(Driver d, std::optional<std::string> model, std::optional<std::string> effort) {
  co_return co_await d.set_model(std::move(model), std::move(effort));
}

// Matches the lines that carry a user message, whatever their text, so a steered message sets it
// off as well.
const std::string kUserArm = "\"type\":\"user\"";

// Follows one turn from end to end: the message makes the script stream text, start a tool and ask
// permission; the answer to that releases the tool's result, the closing text and the turn's
// result.
TEST(ClaudeTurn, SendToolPermissionRespondResult) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  const std::string arms =
      kInitOk +
      say_all("\"behavior\":\"allow\"",
              {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}})",
               R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Found a.txt"}]}})",
               R"({"type":"result","subtype":"success","uuid":"r1","usage":{"input_tokens":3}})"}) +
      say_all(kUserArm,
              {R"({"type":"system","subtype":"init","session_id":"s1"})",
               R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
               R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Look"}}})",
               R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Look"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
               R"({"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})"});
  auto f = r.go(start_front(r.options(arms), tx));
  Driver d = r.get(f);
  auto s = r.go(front_send(d, "list files"));
  r.get(s);
  // The request must have arrived before it can be answered, as respond looks it up among the
  // pending ones.
  auto before = events_until(rx, "Permission(perm-1)");
  auto a = r.go(front_respond(d, "perm-1", tw_protocol::timeline::DecisionAllow{false}));
  r.get(a);
  auto events = events_until(rx, "TurnEnded(completed,-)", before);
  // "SessionStarted(" is 15 characters long and the text of a UUID 36, so this cuts out the
  // generated id.
  const std::string sid = events.at(0).substr(15, 36);
  // The session is announced twice, first with the driver's own id and then with the program's
  // "s1". TurnStarted follows the program's init line, not the send. "Look" arrives as a delta and
  // again in the full message, yet under one key, m1:0, made of message id and block index.
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStarted(" + sid + ")", "SessionStarted(s1)", "TurnStarted",
                                              "TextDelta(m1:0,Look)", "TextDone(m1:0,Look)", "ToolStarted(t1)",
                                              "Permission(perm-1)", "ToolFinished(t1,a.txt)", "TextDone(m2:0,Found a.txt)",
                                              "CostBaseline", "TurnEnded(completed,-)"}));
  auto lines = r.input_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], user_line(TurnInput{"list files", {}}));
  // Allowing sends the tool's original input back as updatedInput, so the driver has to keep it
  // with the pending request.
  EXPECT_EQ(lines[2],
            R"({"response":{"request_id":"perm-1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})");
  // The answered request is gone: a second answer is refused and writes nothing.
  auto again = r.go(front_respond(d, "perm-1", tw_protocol::timeline::DecisionAllow{false}));
  EXPECT_EQ(error_of([&] { r.get(again); }), "permission request is no longer pending");
  EXPECT_EQ(r.input_lines().size(), 3u);
  auto k = r.go(front_shutdown(d));
  r.get(k);
  EXPECT_EQ(events_until(rx, "Exited(").back().rfind("Exited(", 0), 0u);
}

// An interrupt that comes after the message but before the program has announced the turn is held
// back and written once the announcement arrives. Without a turn it does nothing, and in neither
// case does the caller wait.
TEST(ClaudeTurn, InterruptBeforeTheAnnouncementIsSentRightAfterIt) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  const std::string arms =
      kInitOk + say("\"text\":\"go\"", R"({"type":"system","subtype":"init","session_id":"s1"})") +
      say("\"subtype\":\"interrupt\"", R"({"type":"result","subtype":"error_during_execution","is_error":true,"uuid":"r1"})");
  auto f = r.go(start_front(r.options(arms), tx));
  Driver d = r.get(f);
  // No turn: nothing is written.
  auto i0 = r.go(front_interrupt(d));
  r.get(i0);
  auto s = r.go(front_send(d, "hi"));
  r.get(s);
  auto i1 = r.go(front_interrupt(d));
  r.get(i1);
  r.wait_lines(2);
  EXPECT_EQ(r.input_lines().size(), 2u);  // initialize and the message only
  auto g = r.go(front_steer(d, "go"));
  r.get(g);
  auto events = events_until(rx, "TurnEnded(interrupted,-)");
  auto lines = r.input_lines();
  // The lines are initialize, "hi", "go" and the interrupt. Its id is tw-2, so the interrupt
  // without a turn used up no id.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"request":{"subtype":"interrupt"},"request_id":"tw-2","type":"control_request"})");
  // The steered message joins the open turn, so two messages give one TurnStarted.
  EXPECT_EQ(std::count(events.begin(), events.end(), "TurnStarted"), 1);
  auto k = r.go(front_shutdown(d));
  r.get(k);
}

TEST(ClaudeTurn, InterruptAfterTheAnnouncementWaitsForTheAnswer) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  const std::string arms =
      kInitOk + say(kUserArm, R"({"type":"system","subtype":"init","session_id":"s1"})") +
      shell("\"subtype\":\"interrupt\"",
            "printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"'\"$id\"'\"}}' "
            "'{\"type\":\"result\",\"subtype\":\"success\",\"uuid\":\"r1\"}'");
  auto f = r.go(start_front(r.options(arms), tx));
  Driver d = r.get(f);
  auto s = r.go(front_send(d, "hi"));
  r.get(s);
  // Once the turn is announced, the interrupt goes out at once instead of being held back.
  events_until(rx, "TurnStarted");
  auto i = r.go(front_interrupt(d));
  r.get(i);
  auto events = events_until(rx, "TurnEnded(interrupted,-)");
  EXPECT_EQ(events.back(), "TurnEnded(interrupted,-)");
  EXPECT_EQ(r.input_lines().back(), R"({"request":{"subtype":"interrupt"},"request_id":"tw-2","type":"control_request"})");
  auto k = r.go(front_shutdown(d));
  r.get(k);
}

// An interrupt that is never answered must not leave the turn hanging: after five seconds the
// program is killed, the caller gets an error, and the turn fails before Exited.
TEST(ClaudeTurn, UnansweredInterruptStopsTheProgramAfterFiveSeconds) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  const std::string arms = kInitOk + say(kUserArm, R"({"type":"system","subtype":"init","session_id":"s1"})");
  auto f = r.go(start_front(r.options(arms), tx));
  Driver d = r.get(f);
  auto s = r.go(front_send(d, "hi"));
  r.get(s);
  events_until(rx, "TurnStarted");
  auto i = r.go(front_interrupt(d));
  // The range from 5 to below 10 s lets the kill that follows the limit take a few steps, yet
  // stays far below the 90 s of ordinary requests.
  auto moved = r.advance_slowly_until_ready(i);
  EXPECT_GE(moved, 5s);
  EXPECT_LT(moved, 10s);
  EXPECT_EQ(error_of([&] { r.get(i); }), "provider stop timed out; process stopped");
  auto events = events_until(rx, "Exited(");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().rfind("Exited(", 0), 0u);
  EXPECT_EQ(events[events.size() - 2].rfind("TurnEnded(failed,", 0), 0u);
  EXPECT_TRUE(group_gone(static_cast<uint32_t>(std::stoul(read_text(r.dir / "pid")))));
}

TEST(ClaudeTurn, FailedSendClosesTheTurn) {
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  // After initializing, the program stops reading its input.
  auto f = r.go(start_front(r.options(shell("\"subtype\":\"initialize\"",
                                            "printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"tw-1\"}}'; sleep 1000")),
                            tx));
  Driver d = r.get(f);
  // 4 << 20 is 4 MiB. The script sleeps without reading, so the pipe fills and the write stays
  // blocked until its own limit ends it.
  auto s = r.go(front_send(d, std::string(4 << 20, 'x')));  // more than the pipe holds
  r.advance_slowly_until_ready(s);
  EXPECT_EQ(error_of([&] { r.get(s); }), "provider input write timed out; process stopped");
  const auto& claude = std::get<Driver::Claude>(d.value());
  {
    std::lock_guard lock(claude->shared->state_mu);
    // The send had opened the turn, so its failure must close it again; otherwise the driver would
    // count as busy with a turn that never ran.
    EXPECT_FALSE(claude->shared->state.turn_open);
  }
  // The program is gone; its reader reports the end last.
  EXPECT_EQ(events_until(rx, "Exited(").back().rfind("Exited(", 0), 0u);
}

TEST(ClaudeTurn, ApprovedPlanLeavesPlanMode) {
  struct Case {
    const char* name;
    AccessMode mode;
    PermissionDecision decision;
    std::vector<std::string> tail;  // events after the permission
  };
  // Only an approval in read-only mode changes the mode, to Auto, and announces it. Approval in
  // ask mode and a denial leave the mode alone and send no event.
  const std::vector<Case> cases = {
      {"approved in read-only mode", AccessMode::ReadOnly, tw_protocol::timeline::DecisionAllow{false},
       {"ModeChanged(auto)"}},
      {"approved in ask mode", AccessMode::Ask, tw_protocol::timeline::DecisionAllow{true}, {}},
      {"denied", AccessMode::ReadOnly, tw_protocol::timeline::DecisionDeny{std::nullopt, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto [tx, rx] = make_event_channel(r.rt.executor());
    const std::string arms =
        kInitOk + ok("set_permission_mode", "{}") +
        say(kUserArm,
            R"({"type":"control_request","request_id":"plan-1","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":"p"}}})");
    StartOptions o = r.options(arms);
    o.mode = c.mode;
    auto f = r.go(start_front(o, tx));
    Driver d = r.get(f);
    auto s = r.go(front_send(d, "plan it"));
    r.get(s);
    events_until(rx, "Permission(plan-1)");
    auto a = r.go(front_respond(d, "plan-1", c.decision));
    r.get(a);
    std::vector<std::string> after;  // respond sends its event before it returns
    while (auto ev = rx.try_receive()) after.push_back(brief(*ev));
    EXPECT_EQ(after, c.tail);
    auto k = r.go(front_shutdown(d));
    r.get(k);
    // The state belongs to the driver handle and not to the process, so it can still be read after
    // the shutdown.
    const auto& claude = std::get<Driver::Claude>(d.value());
    std::lock_guard lock(claude->shared->state_mu);
    // Converting Auto gives both branches of the conditional the same type.
    EXPECT_EQ(claude->shared->state.mode, c.tail.empty() ? c.mode : AccessMode(AccessMode::Auto));
  }
}

// The model change through the driver front: a new model is a control
// request, a new effort alone writes nothing and asks for a restart, and
// refusals leave the driver's model as it was.
TEST(ClaudeTurn, SetModelThroughTheFront) {
  struct Step {
    const char* name;
    std::optional<std::string> model, effort;
    std::string want;                 // "full", "restart" or the error
    std::optional<std::string> line;  // the request written, if any
    std::optional<std::string> model_after;
  };
  // Each step builds on the one before. The refused "bad" uses up tw-3, so clearing the model is
  // tw-4, while the two selections with invalid texts are turned down before a request is made and
  // use no id. The last step repeats the selection in force and writes nothing.
  const std::vector<Step> steps = {
      {"a new effort only", "sonnet", "high", "restart", std::nullopt, "sonnet"},
      {"a new model", "opus", "low", "full",
       R"({"request":{"model":"opus","subtype":"set_model"},"request_id":"tw-2","type":"control_request"})", "opus"},
      {"a model the program refuses", "bad", "low", "Claude Code rejected the request: no such model",
       R"({"request":{"model":"bad","subtype":"set_model"},"request_id":"tw-3","type":"control_request"})", "opus"},
      {"an unsafe model", "-x", std::nullopt, "invalid provider model", std::nullopt, "opus"},
      {"an unsafe effort", "sonnet", "", "invalid reasoning effort", std::nullopt, "opus"},
      {"no model clears it", std::nullopt, "low", "full",
       R"({"request":{"model":null,"subtype":"set_model"},"request_id":"tw-4","type":"control_request"})", std::nullopt},
      {"the same selection again", std::nullopt, "low", "full", std::nullopt, std::nullopt},
  };
  Rig r;
  auto [tx, rx] = make_event_channel(r.rt.executor());
  const std::string arms =
      kInitOk +
      shell("\"model\":\"bad\"",
            "printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"'\"$id\"'\",\"error\":\"no such model\"}}'") +
      ok("set_model", "{}");
  StartOptions o = r.options(arms);
  o.model = "sonnet";
  o.effort = "low";
  auto f = r.go(start_front(o, tx));
  Driver d = r.get(f);
  // A reference into the driver's variant, so d must stay in place and unchanged in kind while it
  // is used.
  const auto& claude = std::get<Driver::Claude>(d.value());
  size_t lines = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto q = r.go(front_set_model(d, s.model, s.effort));
    std::string got;
    try {
      got = r.get(q) ? "full" : "restart";
    } catch (const tw::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, s.want);
    r.expect_next_line(lines, s.line);
    // Taken only after the answer is in and released at the end of the round, because the next
    // change needs this mutex on the runtime thread.
    std::lock_guard lock(claude->shared->state_mu);
    EXPECT_EQ(claude->shared->state.model, s.model_after);
    EXPECT_EQ(claude->shared->state.effort, "low");  // an effort reaches the program only at its next start
  }
  auto k = r.go(front_shutdown(d));
  r.get(k);
}

}  // namespace
}  // namespace tw_agent
