/*
 * Checks the Codex driver from both ends: the events it emits and the JSON lines it writes to the
 * program it runs. A test writes a scenario file, Session::start launches this same binary with
 * the scenario named in its environment, and a static initializer turns that child into the
 * scripted program before gtest begins. Events come back through a channel, are rendered as text
 * by show() and collected in Session::events, while the child's log, read by Session::extra(),
 * shows what the driver wrote. The scenario must be on disk before the start, and the driver and
 * channel must be gone before their harness. The first tests call the pure helpers directly, and
 * the last one runs the installed Codex against a local model service.
 */
#include "tw-agent/src/codex.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw_test_paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

// ---------------------------------------------------------------------------
// A scripted stand-in for the Codex app server. The test program runs itself
// as the stand-in when TW_FAKE_CODEX_SCENARIO names a scenario file, one step
// per line:
//   > {json}   read one line; it must equal the JSON ("*" matches any value)
//   < {json}   write the line
//   ! text     write the text as it is
//   e text     write the text to standard error
//   L N        write a text delta notification N bytes long (as one line)
//   ? name     wait until the file `name` appears beside the scenario
//   x N        exit with status N
// Every line read is logged to "<scenario>.log", then "DONE" once the
// scenario has run out; lines read after that are logged too.

namespace {

using tw_protocol::json::Value;

// Compares recursively and strictly: objects and arrays must have the same size, so an unexpected
// extra member is a mismatch, while member order is free because members are looked up by key. For
// example {"cwd":"*"} matches {"cwd":"/w"} but neither {} nor {"cwd":"/w","x":1}: the wildcard
// stands for a value of whatever type, not for an absent member.
bool matches(const Value& want, const Value& got) {
  if (want.is_string() && want.get<std::string>() == "*") return true;
  if (want.is_object()) {
    if (!got.is_object() || got.size() != want.size()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      auto g = got.find(it.key());
      if (g == got.end() || !matches(it.value(), *g)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (!matches(want[i], got[i])) return false;
    return true;
  }
  return want == got;
}

// Returns false at end of input or on a read error. getline allocates the buffer even when it
// fails, so both paths free it. One trailing newline is removed, and a last line without a newline
// is still delivered.
bool read_line(std::string& out) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, stdin);
  if (n < 0) {
    std::free(buf);
    return false;
  }
  out.assign(buf, static_cast<size_t>(n));
  std::free(buf);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return true;
}

// The flush after each line matters twice. Standard output is a pipe here and would otherwise hold
// the line back while the driver waits for it, and the process leaves through _Exit, which does
// not write out buffered data. It also lets a test read the log while the program is still
// running.
void put(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Plays the scenario from top to bottom and returns the exit status: 9 when the log cannot be
// opened, 4 when input ends before an expected line, 3 on a mismatch, N for an "x N" step, and 0
// once the scenario is done and the driver has closed the input. In the cases 3 and 4 the log's
// last line tells what was expected.
int run_fake(const std::string& scenario) {
  std::ifstream in(scenario);
  FILE* log = std::fopen((scenario + ".log").c_str(), "w");
  if (!log) return 9;
  std::string dir = scenario.substr(0, scenario.rfind('/'));
  {
    // This code runs before main, so no argv is at hand and the arguments are read from the proc
    // file system.
    std::ifstream cmd("/proc/self/cmdline");
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::string args;
    // The file holds the arguments separated by NUL bytes. Everything up to the first NUL is the
    // program name and is skipped; later NULs become spaces. "exe\0app-server\0-c\0" is logged as
    // "args: app-server -c".
    size_t first = all.find('\0');
    for (size_t i = first == std::string::npos ? all.size() : first + 1; i < all.size(); ++i)
      args += all[i] == '\0' ? ' ' : all[i];
    while (!args.empty() && args.back() == ' ') args.pop_back();
    put(log, "args: " + args);
  }
  std::vector<std::string> steps;
  // Lines shorter than two characters are dropped, so the operator at index 0 and the argument
  // from index 2 can be taken below without a length check.
  for (std::string step; std::getline(in, step);)
    if (step.size() >= 2) steps.push_back(step);
  // "DONE" marks the point after which nothing more is expected, so that
  // everything the driver writes later shows up after it.
  size_t last_expect = 0;
  // Ends up one past the index of the last ">" step. With the steps > < > < it is 3, so "DONE" is
  // logged just before the fourth step runs. A scenario without a ">" step leaves it at 0 and logs
  // "DONE" first.
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i][0] == '>') last_expect = i + 1;
  bool done = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The mark is written before the step is carried out, because that step may itself make the
    // driver write something, and such a line has to land after the mark.
    if (!done && i >= last_expect) {
      put(log, "DONE");
      done = true;
    }
    char op = steps[i][0];
    std::string arg = steps[i].substr(2);
    if (op == '>') {
      std::string got;
      if (!read_line(got)) {
        put(log, "EOF while expecting " + arg);
        return 4;
      }
      put(log, "< " + got);
      // Parsing without exceptions yields a discarded value for input that is not JSON. It is no
      // object, so it fails the comparison with an expected object and ends as a logged mismatch
      // instead of an uncaught exception.
      Value g = Value::parse(got, nullptr, false);
      if (!matches(Value::parse(arg), g)) {
        put(log, "MISMATCH expected " + arg);
        return 3;
      }
    } else if (op == '<' || op == '!') {
      // A "<" step goes through the parser, so a typing error in a scenario stops the program.
      // Text that is deliberately not JSON, or too deep to parse, needs "!".
      put(stdout, op == '<' ? Value::parse(arg).dump() : arg);
    } else if (op == 'e') {
      put(stderr, arg);
    } else if (op == 'L') {
      const std::string head = R"({"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1","delta":")";
      const std::string tail = R"("}})";
      // The filler is cut to N minus the tail, so head, filler and tail together make exactly N
      // bytes, with the newline on top. N must be at least as large as head and tail together, or
      // the head itself would be cut off.
      const size_t n = std::stoull(arg);
      std::string line = head;
      line.resize(n - tail.size(), 'x');
      put(stdout, line + tail);
    } else if (op == '?') {
      // Polls every 2 ms for at most 5000 rounds, about 10 seconds of real time, and then goes on
      // even if the file has not appeared, so a test that forgets to call go() does not hang here.
      for (int n = 0; n < 5000 && ::access((dir + "/" + arg).c_str(), F_OK) != 0; ++n) ::usleep(2000);
    } else if (op == 'x') {
      // Leaves at once, without reading what the driver may still have written. This is how a
      // scenario lets the program die in the middle of a turn.
      return std::atoi(arg.c_str());
    }
  }
  if (!done) put(log, "DONE");
  // Reading on until the input is closed keeps the program alive until the driver shuts it down,
  // and records lines nobody expected for Session::extra().
  std::string got;
  while (read_line(got)) put(log, "< " + got);
  return 0;
}

// Runs during static initialization, so a child started with the variable set never reaches
// gtest's main. Since it ends there with _Exit, run_fake must not use namespace-level objects
// defined further down, such as kPrefix: they are not constructed yet in the child.
const int kFakeRan = [] {
  if (const char* s = std::getenv("TW_FAKE_CODEX_SCENARIO")) std::_Exit(run_fake(s));
  return 0;
}();

// ---------------------------------------------------------------------------

using namespace tw_agent;
using namespace tw_agent::codex;
using namespace tw_agent_test;
using tw::Task;
using PE = ProviderEvent;
namespace json = tw_protocol::json;
using tw_protocol::timeline::Answers;
using tw_protocol::timeline::DecisionAllow;
using tw_protocol::timeline::DecisionAnswer;
using tw_protocol::timeline::DecisionDeny;

// Built from the same provider and agent id as Session::options(). If the two differ, show() no
// longer shortens request ids and respond() is called with ids the driver does not know.
const std::string kPrefix = request_prefix("codex", "agent-1");

// Merges a set of lambdas into one visitor. A lambda for an exact type wins over the generic one,
// so the generic lambda in show() catches just the alternatives that have none of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A missing value is shown as "-", which keeps it apart from an empty text, and in the overload
// below from the number 0: "cached=0" and "cached=-" are different results.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
std::string opt(const std::optional<uint64_t>& s) { return s ? std::to_string(*s) : "-"; }

// One line per event; the request-id prefix is shown as "P".
std::string show(const ProviderEvent& ev) {
  // Alternatives without a lambda of their own become "other", so an event nobody expected still
  // appears in the compared list instead of vanishing.
  std::string s = std::visit(
      Overloaded{
          [](const PE::SessionStarted& e) { return "session " + e.session_ref + " " + opt(e.model); },
          [](const PE::Models& e) {
            std::string s = "models";
            for (const auto& m : e.models) s += " " + m.id;
            return s;
          },
          [](const PE::TurnStarted&) { return std::string("turn_started"); },
          [](const PE::TextDelta& e) {
            return std::string(e.reasoning ? "reasoning_delta " : "text_delta ") + e.key + " " + e.delta;
          },
          [](const PE::TextDone& e) {
            return std::string(e.reasoning ? "reasoning_done " : "text_done ") + e.key + " " + opt(e.text);
          },
          [](const PE::ToolStarted& e) {
            return "tool_started " + e.call.call_id + " " + e.call.name + " " + json::write_text(e.call.detail);
          },
          [](const PE::ToolOutput& e) { return "tool_output " + e.call_id + " " + e.delta; },
          [](const PE::ToolFinished& e) {
            return "tool_finished " + e.call_id + " " + std::string(to_string(e.status)) + " " + opt(e.error) + " " +
                   (e.detail ? json::write_text(*e.detail) : "-");
          },
          [](const PE::Todos& e) { return "todos " + json::write_text(e.items); },
          [](const PE::Permission& e) { return "permission " + json::write_text(e.item); },
          [](const PE::PermissionResolved& e) { return "resolved " + e.request_id; },
          [](const PE::TurnEnded& e) {
            const auto& t = e.summary;
            return "turn_ended " + std::string(to_string(t.outcome)) + " dur=" + opt(t.duration_ms) +
                   " in=" + opt(t.input_tokens) + " out=" + opt(t.output_tokens) +
                   " cached=" + opt(t.cache_read_tokens) + " error=" + opt(t.error);
          },
          [](const PE::Notice& e) {
            return "notice " + e.code + " " + std::string(to_string(e.level)) + " " + e.text;
          },
          [](const PE::Error& e) { return "error " + e.text; },
          [](const PE::Exited& e) { return "exited " + opt(e.description); },
          [](const auto&) { return std::string("other"); },
      },
      ev.value);
  // Request ids also sit inside the JSON of permission events, so the replacement works on the
  // finished text and repeats until no prefix is left.
  for (size_t at; (at = s.find(kPrefix)) != std::string::npos;) s.replace(at, kPrefix.size(), "P");
  return s;
}

// The link names the running binary whatever the working directory is, which matters because the
// child gets another one.
fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// Requests are numbered from 1 in the order they are sent, while "initialized" is a notification
// and takes no number. Of the two models in the answer the second is hidden, which is why the
// tests expect "models m1".
const char* kHello =
    R"(> {"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tarnwell","title":"tarnwell","version":"1.0.0"}}}
< {"id":1,"result":{"userAgent":"fake"}}
> {"method":"initialized","params":{}}
> {"id":2,"method":"model/list","params":{}}
< {"id":2,"result":{"data":[{"id":"m1"},{"model":"m2","hidden":true}]}}
)";

// The handshake and a new thread "th1" in the mode ask; the next request id is 4.
std::string hello() {
  // "untrusted" with "workspace-write" is what the default options produce, so a test that sets
  // another mode has to write its own thread request. The model in the answer is what shows up in
  // "session th1 m1".
  return std::string(kHello) +
         R"(> {"id":3,"method":"thread/start","params":{"approvalPolicy":"untrusted","cwd":"*","sandbox":"workspace-write"}}
< {"id":3,"result":{"thread":{"id":"th1"},"model":"m1"}}
)";
}

// What a test sees of one run of the driver against a scenario.
struct Session {
  // Holds the scenario, its log and the files that "?" steps wait for, and serves as the program's
  // working directory. Being declared first, it is destroyed after the driver.
  tw::TempDir dir{"codex-test"};
  // Empty until a start succeeds, and still empty after a failed one. Test bodies reach it through
  // started() for that reason.
  std::optional<CodexDriver> driver;
  // Filled before the driver is started, so events sent during a failed start can still be
  // received.
  std::optional<EventReceiver> rx;
  // Everything next() has received, in order, including "(closed)" if the channel ended. Tests
  // compare this whole list, so an unexpected event makes them fail.
  std::vector<std::string> events;
  // Set by run() for the time the body runs, so that a body can change the clock step. It stays
  // null in tests that create their own harness.
  Harness* harness = nullptr;

  // The driver and its event channel live on a harness's runtime: they go before it does.
  // The running driver; a body that goes on after a failed start fails here
  // instead of using an empty driver.
  CodexDriver& started() {
    // Not a tw::Error, so error_of() lets it through and the body ends instead of comparing its
    // text with an expected driver error.
    if (!driver) throw std::runtime_error("the driver did not start");
    return *driver;
  }
  // Has to run while the harness still exists. Where the harness is declared after the session it
  // would be destroyed first, leaving the driver and the channel on a runtime that is gone.
  void drop() {
    rx.reset();
    driver.reset();
  }

  fs::path scenario() const { return dir / "scenario"; }
  // Lets a "? name" step of the scenario continue. Only the file's existence counts, and the name
  // must be spelled as in the scenario.
  void go(const char* name) const { tw::write_file_atomic(dir / name, ""); }
  // The lines the stand-in read, after its argument line.
  std::vector<std::string> log() const {
    // The file is read anew on each call and may be read while the program still runs. The first
    // entry is the "args:" line; lines from the driver carry a leading "< ", which callers strip
    // with substr(2).
    std::vector<std::string> out;
    std::istringstream in(tw::read_file(dir / "scenario.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // What was written to the stand-in after its scenario ran out.
  std::vector<std::string> extra() const {
    auto l = log();
    auto done = std::find(l.begin(), l.end(), "DONE");
    // A scenario that stopped early, by a mismatch for example, gives this one text. Comparing the
    // result with an empty list therefore checks two things: the script was played past its last
    // expected line, and nothing further was written.
    if (done == l.end()) return {"(scenario did not finish)"};
    return {done + 1, l.end()};
  }

  // The program is this test binary, and the variable in its environment is what turns the child
  // into the scripted program. The access mode is left at its default, which hello() relies on.
  StartOptions options() const {
    StartOptions o;
    o.provider = Provider::codex();
    o.agent_id = "agent-1";
    o.program = self_exe();
    o.cwd = dir.path();
    o.env = {{"TW_FAKE_CODEX_SCENARIO", scenario().string()}};
    return o;
  }

  // Needs a previous call of start(), which creates the receiver. A closed channel is recorded as
  // "(closed)", so waiting loops can end on it.
  Task<std::string> next() {
    auto ev = co_await rx->receive();
    std::string s = ev ? show(*ev) : "(closed)";
    events.push_back(s);
    co_return s;
  }
  // Receives events until one starts with `prefix`.
  Task<void> until(std::string prefix) {
    // The matching event is consumed and recorded like those before it. The bound stops an endless
    // stream of other events, and a closed channel ends the wait as well; neither is reported
    // here, so the caller's comparison of events has to show it.
    for (int i = 0; i < 500; ++i) {
      std::string s = co_await next();
      if (s.rfind(prefix, 0) == 0 || s == "(closed)") co_return;
    }
  }
  // Starts the driver; on failure the error's report.
  Task<std::string> start(StartOptions o) {
    // Returns an empty string on success. The channel is made on the executor of the running
    // coroutine, so driver and receiver work on the harness's runtime.
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = make_event_channel(ex);
    rx.emplace(std::move(ch.receiver));
    std::string error;
    try {
      driver.emplace(co_await CodexDriver::start(std::move(o), ch.sender));
    } catch (const tw::Error& e) {
      // The report carries the "Error: " prefix and the chain of causes, unlike message(), which
      // error_of() returns. Expected texts differ accordingly.
      error = e.report();
    }
    co_return error;
  }
  // Stops the program and collects everything up to its exit.
  Task<void> finish() {
    // After a failed start there is no driver to stop, but the program's exit is still reported,
    // so the wait is done in both cases.
    if (driver) co_await driver->shutdown();
    co_await until("exited");
  }
};

using Body = Task<void> (*)(Session&);

// Runs `body` against the scenario text in a fresh session.
void run(Session& s, const std::string& scenario, Body body, std::chrono::nanoseconds step = 5ms) {
  // The program opens the scenario as soon as it is launched, so the file has to be complete
  // before the body calls start().
  tw::write_file_atomic(s.scenario(), scenario);
  Harness h;
  s.harness = &h;
  h.run<int>([&]() -> Task<int> {
    co_await body(s);
    co_return 0;
  }, step);
  // The harness goes out of scope at the closing brace, so this is the last moment to release what
  // lives on it. The events and the log stay in the session for the checks that follow.
  s.drop();
  s.harness = nullptr;
}

// Turns a failure into a text that can be compared, with "ok" for success. Other exception types
// pass through. The callable is taken by value so that it lives in this coroutine's frame while
// the awaited task runs.
template <class F>
Task<std::string> error_of(F f) {
  std::string out = "ok";
  try {
    co_await f();
  } catch (const tw::Error& e) {
    out = e.message();
  }
  co_return out;
}

// Points the system temporary folder of this process at a folder of its own.
struct ScopedTmpdir {
  // Created before the variable is changed, so it lies in the previous temporary folder. It is
  // destroyed after the destructor's body has restored the variable.
  tw::TempDir dir{"codex-tmp"};
  // Stays empty when the variable was not set, so the destructor can tell "restore this value"
  // from "remove it again". The environment belongs to the whole process: declare the object
  // before the first call that looks for the image folder.
  std::optional<std::string> saved;
  ScopedTmpdir() {
    if (const char* old = std::getenv("TMPDIR")) saved = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

// ---------------------------------------------------------------------------
// Pure pieces

TEST(Codex, SandboxPolicyAndMcpOverrides) {
  // Ask and Auto use the same kind of sandbox and differ only in network access. These are the
  // policy objects sent with a turn; the start of a thread names the sandbox with plain words such
  // as "workspace-write".
  EXPECT_EQ(json::dump(sandbox_policy(AccessMode::ReadOnly)), R"({"type":"readOnly"})");
  EXPECT_EQ(json::dump(sandbox_policy(AccessMode::Ask)), R"({"type":"workspaceWrite"})");
  EXPECT_EQ(json::dump(sandbox_policy(AccessMode::Auto)), R"({"networkAccess":true,"type":"workspaceWrite"})");
  EXPECT_EQ(json::dump(sandbox_policy(AccessMode::Full)), R"({"type":"dangerFullAccess"})");
  // Values are quoted as strings, so spaces and quotation marks survive. The invalid byte FF in
  // the second command is replaced by U+FFFD, which is EF BF BD in UTF-8, and a server without
  // arguments still gets an empty list, so both servers yield two "-c" pairs.
  std::vector<McpServer> servers = {{"one", "/bin/x y", {"--a", "b\"c"}, {}}, {"two", "/t\xFF", {}, {}}};
  std::vector<std::string> want = {"-c", R"(mcp_servers.one.command="/bin/x y")",
                                   "-c", R"(mcp_servers.one.args=["--a","b\"c"])",
                                   "-c", "mcp_servers.two.command=\"/t\xEF\xBF\xBD\"",
                                   "-c", "mcp_servers.two.args=[]"};
  EXPECT_EQ(mcp_overrides(servers), want);
  EXPECT_TRUE(mcp_overrides({}).empty());
  // Variables are named, never given their values, on the command line.
  EXPECT_EQ(mcp_overrides({{"computer", "/t", {}, {}, {{"TOKEN", "s3cret"}, {"DISPLAY", ":1"}}}})[5],
            R"(mcp_servers.computer.env_vars=["DISPLAY","TOKEN"])");
}

// Each result is flattened to "detail status error", or "none" when codex_tool has nothing to show
// for the item.
TEST(Codex, ToolDetails) {
  struct Case {
    const char* item;
    const char* want;  // detail JSON, status, error; or "none"
  };
  // An exit code is kept only if it is a whole number that fits 32 bits, so 1.5 and 99999999999
  // become null. A missing status counts as completed and "declined" as canceled. A file change
  // takes its first entry and needs a path there; an empty diff becomes null. An MCP error makes
  // the call failed even where its status says completed, and an image in its result is shown as
  // "[image]".
  std::vector<Case> cases = {
      {R"({"type":"commandExecution","command":"ls","cwd":"/w","aggregatedOutput":"a\n","exitCode":2,"status":"failed"})",
       R"({"type":"shell","command":"ls","cwd":"/w","output":"a\n","exit_code":2} failed -)"},
      {R"({"type":"commandExecution","exitCode":1.5,"status":"declined"})",
       R"({"type":"shell","command":"","cwd":null,"output":null,"exit_code":null} canceled -)"},
      {R"({"type":"commandExecution","exitCode":99999999999})",
       R"({"type":"shell","command":"","cwd":null,"output":null,"exit_code":null} completed -)"},
      {R"({"type":"fileChange","changes":[{"path":"a.txt","diff":"@@ x"},{"path":"b"}]})",
       R"({"type":"edit","path":"a.txt","diff":"@@ x"} completed -)"},
      {R"({"type":"fileChange","changes":[{"path":"a.txt","diff":""}]})",
       R"({"type":"edit","path":"a.txt","diff":null} completed -)"},
      {R"({"type":"fileChange","changes":[]})", "none"},
      {R"({"type":"fileChange","changes":[{"diff":"x"}]})", "none"},
      {R"({"type":"mcpToolCall","server":"s","tool":"t","arguments":{"a":1},"result":{"content":[{"type":"text","text":"hi"},{"type":"image"}]},"status":"completed"})",
       "{\"type\":\"mcp\",\"server\":\"s\",\"tool\":\"t\",\"input\":\"{\\n  \\\"a\\\": 1\\n}\",\"output\":\"hi\\n[image]\"} completed -"},
      {R"({"type":"mcpToolCall","error":{"message":"boom"},"status":"completed"})",
       R"({"type":"mcp","server":"","tool":"","input":null,"output":null} failed boom)"},
      {R"({"type":"webSearch","query":"q"})", R"({"type":"search","query":"q","tool":"web"} completed -)"},
      {R"({"type":"plan","text":"do"})", R"({"type":"plan","text":"do"} completed -)"},
      {R"({"type":"collabAgentToolCall","agentPath":"p"})", R"({"type":"sub_agent","description":"p","result":null} completed -)"},
      {R"({"type":"subAgentActivity","prompt":"go","agentPath":"p"})",
       R"({"type":"sub_agent","description":"go","result":null} completed -)"},
      {R"({"type":"dynamicToolCall","arguments":null})", R"({"type":"other","input":null,"output":null} completed -)"},
      {R"({"type":"sleep"})", "{\"type\":\"other\",\"input\":\"{\\n  \\\"type\\\": \\\"sleep\\\"\\n}\",\"output\":null} completed -"},
      {R"({"type":"agentMessage"})", "none"},
      {R"({"type":7})", "none"},
      {R"([1])", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto got = codex_tool(Value::parse(c.item));
    std::string text = "none";
    if (got) {
      auto& [detail, status, error] = *got;
      text = json::write_text(detail) + " " + std::string(to_string(status)) + " " + opt(error);
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(Codex, QuestionAnswers) {
  struct Case {
    std::string answer;
    std::vector<std::string> labels;
    std::vector<std::string> want;
  };
  // An answer is split at commas only if all the pieces are offered labels: "Red, Green" stays
  // whole because Green is not offered, and "Red, " because its last piece is empty. A label that
  // equals the whole text wins over splitting. The pieces keep the order of the answer, not that
  // of the labels.
  std::vector<Case> cases = {
      {"Red", {"Red", "Blue"}, {"Red"}},
      {"Red, Blue", {"Red", "Blue"}, {"Red", "Blue"}},
      {"Red, Green", {"Red", "Blue"}, {"Red, Green"}},
      {"Red, Blue", {"Red", "Blue", "Red, Blue"}, {"Red, Blue"}},  // a label with a comma is sent unchanged
      {"Dark red, Red", {"Red", "Dark red"}, {"Dark red", "Red"}},
      {"Red, ", {"Red"}, {"Red, "}},
      {"Green", {}, {"Green"}},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_selected_answers(c.answer, c.labels), c.want) << c.answer;

  // Covers options with an empty or missing label, a question without options, one nobody answers,
  // and one without an id, which cannot be addressed in the reply.
  Value params = Value::parse(R"({"questions":[
    {"id":"q1","question":"Colour?","options":[{"label":"Red"},{"label":"Blue"},{"label":""},{"x":1}]},
    {"id":"q2","question":"Name?"},
    {"id":"q3","question":"Skipped?"},
    {"question":"No id?"},
    {"id":"q4","question":"Many?","options":[{"label":"A"},{"label":"B"}]}
  ]})");
  DecisionAnswer answer;
  // "Colour?" has one pair, so "Red, Blue" is split into two labels. "Many?" has two pairs, and
  // then each text is taken as it is: "A, B" stays one answer beside "C", although A and B are
  // both offered. "No id?" is answered but left out of the result, and the unanswered q3 gets no
  // entry.
  answer.answers.pairs = {{"Colour?", "Red, Blue"}, {"Name?", "Ann"}, {"No id?", "x"}, {"Many?", "A, B"}, {"Many?", "C"}};
  EXPECT_EQ(json::dump(user_input_answers(answer, params)),
            R"({"answers":{"q1":{"answers":["Red","Blue"]},"q2":{"answers":["Ann"]},"q4":{"answers":["A, B","C"]}}})");
  // Allowing without answering is valid and produces an empty set of answers, not an error.
  EXPECT_EQ(json::dump(user_input_answers(DecisionAllow{}, params)), R"({"answers":{}})");

  // Display is more lenient than answering: all five questions are kept, the one without an id
  // too, and an option without a label gets an empty one.
  auto qs = parse_questions(params);
  ASSERT_EQ(qs.size(), 5u);
  EXPECT_EQ(json::write_text(qs[0]),
            R"({"question":"Colour?","header":null,"options":[{"label":"Red","description":null},{"label":"Blue","description":null},{"label":"","description":null},{"label":"","description":null}],"multi_select":false})");
  EXPECT_TRUE(parse_questions(Value::object()).empty());
}

TEST(Codex, AnswerResults) {
  DecisionAnswer answer;
  answer.answers.pairs = {{"Q?", "yes"}};
  // The flag on an allow decision makes it last: it selects "acceptForSession" or the scope
  // "session" in the table below. On a deny decision the flag chooses "cancel" over "decline".
  const PermissionDecision allow = DecisionAllow{false}, remember = DecisionAllow{true};
  const PermissionDecision deny = DecisionDeny{"why", false}, cancel = DecisionDeny{std::nullopt, true};
  const PermissionDecision answered = answer;
  struct Case {
    const char* method;
    const char* params;
    // A pointer, so that the table can share the decisions declared above; they have to outlive
    // it.
    const PermissionDecision* decision;
    const char* want;  // the result, or the error
  };
  const char* cmd = "item/commandExecution/requestApproval";
  const char* file = "item/fileChange/requestApproval";
  const char* perms = "item/permissions/requestApproval";
  const char* input = "item/tool/requestUserInput";
  // Command and file requests translate the decision into one word, and an answer counts as accept
  // there. A permission request echoes the permissions it asked for with a scope when allowed; a
  // denial or an answer grants an empty object. For questions an allow gives no answers.
  // Parameters of null are treated like an empty object, and a method outside these four raises an
  // error.
  std::vector<Case> cases = {
      {cmd, "{}", &allow, R"({"decision":"accept"})"},
      {cmd, "{}", &remember, R"({"decision":"acceptForSession"})"},
      {cmd, "{}", &deny, R"({"decision":"decline"})"},
      {cmd, "{}", &cancel, R"({"decision":"cancel"})"},
      {cmd, "{}", &answered, R"({"decision":"accept"})"},
      {file, "{}", &remember, R"({"decision":"acceptForSession"})"},
      {file, "{}", &cancel, R"({"decision":"cancel"})"},
      {perms, R"({"permissions":{"fs":["/a"]}})", &allow, R"({"permissions":{"fs":["/a"]},"scope":"turn"})"},
      {perms, "{}", &remember, R"({"permissions":{},"scope":"session"})"},
      {perms, "null", &remember, R"({"permissions":{},"scope":"session"})"},
      {perms, R"({"permissions":{"fs":["/a"]}})", &deny, R"({"permissions":{}})"},
      {perms, R"({"permissions":{"fs":["/a"]}})", &answered, R"({"permissions":{}})"},
      {input, R"({"questions":[{"id":"q","question":"Q?"}]})", &answered, R"({"answers":{"q":{"answers":["yes"]}}})"},
      {input, R"({"questions":[{"id":"q","question":"Q?"}]})", &allow, R"({"answers":{}})"},
      {"item/other", "{}", &allow, "cannot answer item/other"},
  };
  for (const auto& c : cases) {
    PendingApproval entry{Value(7), c.method, Value::parse(c.params)};
    std::string got;
    try {
      got = json::dump(answer_result(entry, *c.decision));
    } catch (const tw::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.method << " " << c.decision->tag();
  }
}

TEST(Codex, ImageFilesArePrivate) {
  ScopedTmpdir tmp;
  ImageAttachment png{"image/png", "aGVsbG8="};
  std::string path = write_temp_image(png);
  EXPECT_EQ(fs::path(path).parent_path(), image_folder());
  EXPECT_EQ(fs::path(path).extension(), ".png");
  EXPECT_EQ(tw::read_file(path), "hello");
  // The modes are compared exactly: the image is readable and writable by its owner alone, and the
  // folder is closed to everyone else.
  EXPECT_EQ(tw::file_mode(path), 0600u);
  EXPECT_EQ(tw::file_mode(image_folder()), 0700u);
  fs::remove(path);
  // A type that is not in the driver's list, here "x", falls back to ".png". Empty data is
  // accepted and gives an empty file, so these cases look at the name alone.
  for (auto [type, ext] : {std::pair{"image/jpeg", ".jpg"}, {"image/gif", ".gif"}, {"image/webp", ".webp"}, {"x", ".png"}}) {
    std::string p = write_temp_image(ImageAttachment{type, ""});
    EXPECT_EQ(fs::path(p).extension(), ext);
    fs::remove(p);
  }
  // The decoder is strict: missing padding, a blank inside, characters outside the alphabet and
  // data after the padding are all refused.
  for (const char* bad : {"aGVsbG8", "a GVsbG8=", "@@@@", "aGVsbG8=x"}) {
    try {
      write_temp_image(ImageAttachment{"image/png", bad});
      // Reached when no exception was thrown. It records the failure and lets the loop go on to
      // the next input.
      ADD_FAILURE() << bad;
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "image is not valid base64") << bad;
    }
  }
}

TEST(Codex, ImageFolderThatIsALinkIsRefused) {
  ScopedTmpdir tmp;
  // The target is a real folder that this process may write to, so the link itself is the one
  // thing that can cause the refusal.
  fs::create_directory(tmp.dir / "elsewhere");
  fs::create_directory_symlink(tmp.dir / "elsewhere", image_folder());
  std::string error;
  try {
    write_temp_image(ImageAttachment{"image/png", ""});
  } catch (const tw::Error& e) {
    error = e.message();
  }
  EXPECT_EQ(error.rfind("cannot open ", 0), 0u) << error;
  // Proves that the refusal came before anything was created through the link.
  EXPECT_TRUE(fs::is_empty(tmp.dir / "elsewhere"));
  // An own folder that was left open to others is closed before use.
  fs::remove(image_folder());
  fs::create_directory(image_folder());
  // The mode given at creation depends on the process's umask, so it is set explicitly to have a
  // folder that is certainly open to others.
  fs::permissions(image_folder(), fs::perms(0755));
  std::string path = write_temp_image(ImageAttachment{"image/png", ""});
  EXPECT_EQ(tw::file_mode(image_folder()), 0700u);
  EXPECT_TRUE(fs::exists(path));
}

// ---------------------------------------------------------------------------
// Start

TEST(CodexDriver, StartVariants) {
  // One row per way a start can go. An empty error means success, and the events run up to the
  // program's exit, so a row shows what was reported before a failure too.
  struct Case {
    const char* name;
    // May be null, which leaves the default options; the loop tests it before calling.
    std::function<void(StartOptions&)> options;
    std::string scenario;
    std::string error;
    std::vector<std::string> events;
  };
  const std::string hello_only = kHello;
  const std::string resume =
      R"(> {"id":3,"method":"thread/resume","params":{"approvalPolicy":"never","cwd":"*","excludeTurns":true,"sandbox":"danger-full-access","threadId":"old"}}
)";
  // The same request as above with the next free id but one: the first resume was 3 and the
  // unarchive request took 4.
  const std::string resume4 =
      R"(> {"id":5,"method":"thread/resume","params":{"approvalPolicy":"never","cwd":"*","excludeTurns":true,"sandbox":"danger-full-access","threadId":"old"}}
)";
  const std::string unarchive = R"(> {"id":4,"method":"thread/unarchive","params":{"threadId":"old"}}
)";
  // Full access is what puts "never" and "danger-full-access" into the resume requests above, and
  // into the new thread that replaces one that cannot be resumed.
  auto resumed = [](StartOptions& o) {
    o.resume = "old";
    o.mode = AccessMode::Full;
  };
  // A refused resume is followed by unarchive (id 4) and, if that works, a second resume (id 5).
  // When either fails, a warning notice goes out and a new thread is started, with id 5 or 6
  // depending on how far it got. The notice quotes the latest resume error, as raw JSON if it has
  // no message. A refused or malformed model list does not stop the start, whereas a failed
  // handshake or a thread without a text id does, and the program is then killed.
  std::vector<Case> cases = {
      {"new thread with model, effort and instructions",
       [](StartOptions& o) {
         o.model = "m1";
         o.effort = "high";
         o.instructions = "be brief";
         o.mode = AccessMode::Auto;
       },
       hello_only +
           R"(> {"id":3,"method":"thread/start","params":{"approvalPolicy":"on-request","cwd":"*","developerInstructions":"be brief","model":"m1","sandbox":"workspace-write"}}
< {"id":3,"result":{"thread":{"id":"th1"}}}
)",
       "",
       {"models m1", "session th1 -", "exited -"}},
      {"resume", resumed, hello_only + resume + R"(< {"id":3,"result":{"thread":{"id":"old"},"model":"m9"}}
)",
       "",
       {"models m1", "session old m9", "exited -"}},
      {"resume, unarchive, resume", resumed,
       hello_only + resume + R"(< {"id":3,"error":{"code":1,"message":"thread is archived"}}
)" + unarchive + R"(< {"id":4,"result":{}}
)" + resume4 + R"(< {"id":5,"result":{"thread":{"id":"old"}}}
)",
       "",
       {"models m1", "session old -", "exited -"}},
      {"resume fails twice: a new thread", resumed,
       hello_only + resume + R"(< {"id":3,"error":{"message":"no such thread"}}
)" + unarchive + R"(< {"id":4,"error":{"message":"unknown"}}
> {"id":5,"method":"thread/start","params":{"approvalPolicy":"never","cwd":"*","sandbox":"danger-full-access"}}
< {"id":5,"result":{"thread":{"id":"th2"}}}
)",
       "",
       {"models m1", "notice resume_failed warning Could not resume the previous Codex thread: thread/resume: no such thread",
        "session th2 -", "exited -"}},
      {"second resume fails", resumed,
       hello_only + resume + R"(< {"id":3,"error":{"message":"a"}}
)" + unarchive + R"(< {"id":4,"result":{}}
)" + resume4 + R"(< {"id":5,"error":{"code":9}}
> {"id":6,"method":"thread/start","params":{"approvalPolicy":"never","cwd":"*","sandbox":"danger-full-access"}}
< {"id":6,"result":{"thread":{"id":"th2"}}}
)",
       "",
       {"models m1", "notice resume_failed warning Could not resume the previous Codex thread: thread/resume: {\"code\":9}",
        "session th2 -", "exited -"}},
      {"initialize refused", nullptr,
       R"(> {"id":1,"method":"initialize","params":"*"}
< {"id":1,"error":{"message":"too old"}}
)",
       "Error: Codex app-server did not initialize\n\nCaused by:\n    initialize: too old\n",
       {"exited killed by signal"}},
      {"model list fails, the start goes on", nullptr,
       R"(> {"id":1,"method":"initialize","params":"*"}
< {"id":1,"result":{}}
> {"method":"initialized","params":{}}
> {"id":2,"method":"model/list","params":{}}
< {"id":2,"error":null,"result":{"data":"no"}}
> {"id":3,"method":"thread/start","params":"*"}
< {"id":3,"result":{"thread":{"id":"th1"}}}
)",
       "",
       {"models", "session th1 -", "exited -"}},
      {"model list refused, the start goes on", nullptr,
       R"(> {"id":1,"method":"initialize","params":"*"}
< {"id":1,"result":{}}
> {"method":"initialized","params":{}}
> {"id":2,"method":"model/list","params":{}}
< {"id":2,"error":{"message":"no"}}
> {"id":3,"method":"thread/start","params":"*"}
< {"id":3,"result":{"thread":{"id":"th1"}}}
)",
       "",
       {"session th1 -", "exited -"}},
      {"thread without id", nullptr, hello_only + R"(> {"id":3,"method":"thread/start","params":"*"}
< {"id":3,"result":{"thread":{"id":5}}}
)",
       "Error: thread response has no id\n", {"models m1", "exited killed by signal"}},
      {"thread refused", nullptr, hello_only + R"(> {"id":3,"method":"thread/start","params":"*"}
< {"id":3,"error":{"message":"no"}}
)",
       "Error: thread/start: no\n", {"models m1", "exited killed by signal"}},
      {"program exits during the handshake", nullptr,
       R"(> {"id":1,"method":"initialize","params":"*"}
e not logged in
x 2
)",
       "Error: Codex app-server did not initialize\n\nCaused by:\n    initialize: provider process exited\n",
       {"exited exit code 2: not logged in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    StartOptions o = s.options();
    if (c.options) c.options(o);
    tw::write_file_atomic(s.scenario(), c.scenario);
    Harness h;
    // The session is finished after a failed start as well, because the exit event belongs to the
    // expected list in both cases.
    std::string error = h.run<std::string>([&]() -> Task<std::string> {
      std::string e = co_await s.start(o);
      co_await s.finish();
      co_return e;
    });
    s.drop();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.extra(), std::vector<std::string>{});
    // Without MCP servers the command line holds the subcommand and no "-c" options.
    EXPECT_EQ(s.log().front(), "args: app-server");
  }
}

TEST(CodexDriver, McpServersAndBadModelNeverStart) {
  Session s;
  StartOptions o = s.options();
  o.mcp_servers = {{"tw", "/bin/tw", {"mcp"}, {}}};
  tw::write_file_atomic(s.scenario(), hello());
  Harness h;
  h.run<int>([&]() -> Task<int> {
    {
      auto got_ = co_await s.start(o);
      EXPECT_EQ(got_, "");
    }
    co_await s.finish();
    StartOptions bad = s.options();
    bad.model = "-x";
    // Local to the coroutine, so it is destroyed while the harness still exists and needs no
    // drop(). It has no scenario file: the expected error comes from checking the model name, not
    // from talking to a program.
    Session other;
    {
      auto got_ = co_await other.start(bad);
      EXPECT_EQ(got_, "Error: invalid provider model\n");
    }
    co_return 0;
  });
  s.drop();
  // The log joins the arguments with spaces, so this is the text as the program received it, with
  // no quoting for a shell added.
  EXPECT_EQ(s.log().front(), R"(args: app-server -c mcp_servers.tw.command="/bin/tw" -c mcp_servers.tw.args=["mcp"])");
}

// ---------------------------------------------------------------------------
// Notifications

TEST(CodexDriver, NotificationsBecomeEvents) {
  struct Case {
    const char* name;
    std::string lines;  // what the stand-in reports during a turn started by the driver
    // Leaves out the events all rows share; the loop adds models and session in front and the turn
    // end and the exit behind.
    std::vector<std::string> events;
  };
  // Text keys are "turn:item". A delta without text yields no event, and a finished item without
  // text is reported with none. The first reasoning delta of a new summary part is preceded by a
  // blank line, as the finished text joins its parts the same way. A tool that completes without
  // having been started gets both events. A file change becomes one tool per path, named
  // "id:file:path", and an entry with an empty path is skipped. A plan step without a usable
  // status counts as pending.
  std::vector<Case> cases = {
      {"texts and reasoning",
       R"(< {"method":"turn/started","params":{"turn":{"id":"t1"}}}
< {"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1","delta":"Hel"}}
< {"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1"}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"agentMessage","id":"i1","text":"Hello"}}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"agentMessage","id":"i2"}}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"a","summaryIndex":0}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"b","summaryIndex":0}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"c","summaryIndex":1}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"d","summaryIndex":1}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"reasoning","id":"r","summary":["a b","c d",3]}}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"reasoning","id":"r2","summary":[]}}}
< {"method":"item/started","params":{"turnId":"t1","item":{"type":"userMessage","id":"u"}}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"contextCompaction","id":"c"}}}
< {"method":"some/other","params":{}}
)",
       {"turn_started", "text_delta t1:i1 Hel", "text_done t1:i1 Hello", "text_done t1:i2 -", "reasoning_delta t1:r a",
        "reasoning_delta t1:r b", "reasoning_delta t1:r \n\nc", "reasoning_delta t1:r d", "reasoning_done t1:r a b\n\nc d",
        "reasoning_done t1:r2 -", "notice compacted info Conversation context was compacted"}},
      {"tools",
       R"(< {"method":"item/started","params":{"turnId":"t1","item":{"type":"commandExecution","id":"c1","command":"ls","status":"inProgress"}}}
< {"method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":"a\n"}}
< {"method":"item/commandExecution/outputDelta","params":{"itemId":"c1"}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"commandExecution","id":"c1","command":"ls","aggregatedOutput":"a\n","exitCode":0,"status":"completed"}}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"webSearch","id":"w1","query":"q","status":"declined"}}}
< {"method":"item/started","params":{"turnId":"t1","item":{"type":"mystery","id":"m"}}}
< {"method":"item/started","params":{"turnId":"t1"}}
)",
       {R"(tool_started c1 commandExecution {"type":"shell","command":"ls","cwd":null,"output":null,"exit_code":null})",
        "tool_output c1 a\n",
        R"(tool_finished c1 completed - {"type":"shell","command":"ls","cwd":null,"output":"a\n","exit_code":0})",
        R"(tool_started w1 webSearch {"type":"search","query":"q","tool":"web"})",
        R"(tool_finished w1 canceled - {"type":"search","query":"q","tool":"web"})"}},
      {"a file change touching two files",
       R"(< {"method":"item/started","params":{"turnId":"t1","item":{"type":"fileChange","id":"f","status":"inProgress","changes":[{"path":"a","diff":"-a"},{"path":""},{"path":"b","diff":"-b"}]}}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"fileChange","id":"f","status":"failed","changes":[{"path":"a","diff":"-a"},{"path":"b","diff":"-b"}]}}}
)",
       {R"(tool_started f:file:a fileChange {"type":"edit","path":"a","diff":"-a"})",
        R"(tool_started f:file:b fileChange {"type":"edit","path":"b","diff":"-b"})",
        R"(tool_finished f:file:a failed - {"type":"edit","path":"a","diff":"-a"})",
        R"(tool_finished f:file:b failed - {"type":"edit","path":"b","diff":"-b"})"}},
      {"delta members in any order, repeated or of other types",
       R"(< {"params":{"turnId":"t1","itemId":"i1","delta":"params first"},"method":"item/agentMessage/delta"}
< {"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1","delta":"x","delta":"last delta"}}
< {"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1","delta":5}}
< {"method":"item/agentMessage/delta","params":{"turnId":7,"itemId":"i1","delta":"turn id of another type"}}
< {"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1","delta":"dropped"},"method":"some/other"}
< {"method":"some/other","params":{"turnId":"t1","itemId":"i1","delta":"last method"},"method":"item/agentMessage/delta"}
< {"method":"item/agentMessage/delta","params":{"delta":"dropped"},"params":"not an object"}
< {"method":"item/agentMessage/delta","params":{"turnId":"t1","itemId":"i1","delta":"unread members","x":{"y":[1,2,{"z":null}]}}}
< {"method":"item/commandExecution/outputDelta","params":{"itemId":5,"delta":"item id of another type"}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"a","summaryIndex":1.0}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"b","summaryIndex":1}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","summaryIndex":2}}
< {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r","delta":"c","summaryIndex":2}}
)",
       {"text_delta t1:i1 params first", "text_delta t1:i1 last delta", "text_delta :i1 turn id of another type",
        "text_delta t1:i1 last method", "text_delta t1:i1 unread members", "reasoning_delta t1:r a",
        "reasoning_delta t1:r \n\nb", "reasoning_delta t1:r c"}},
      {"command items in any order, repeated or of other types",
       R"(< {"method":"item/started","params":{"item":{"id":"c2","command":"x","command":"pwd","status":"inProgress","cwd":5,"commandActions":[{"type":"read","cmd":"cat a"}],"type":"commandExecution"},"turnId":"t1"}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"commandExecution","id":"c2","command":"pwd","aggregatedOutput":"/w\n","exitCode":-1,"status":"failed"}}}
< {"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c3","exitCode":4294967296,"status":"declined"}}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"agentMessage","type":"commandExecution","id":"c4","exitCode":1.0,"cwd":"/w","aggregatedOutput":7}}}
< {"method":"item/started","params":{"turnId":"t1","item":"c5"}}
< {"method":"item/completed","params":{"turnId":"t1","item":{"type":"commandExecution","id":"c5"},"item":{"type":"webSearch","id":"w5","query":"q"}}}
< {"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c6","exitCode":2147483647}}}
< {"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c7","exitCode":-2147483649}}}
)",
       {R"(tool_started c2 commandExecution {"type":"shell","command":"pwd","cwd":null,"output":null,"exit_code":null})",
        R"(tool_finished c2 failed - {"type":"shell","command":"pwd","cwd":null,"output":"/w\n","exit_code":-1})",
        R"(tool_started c3 commandExecution {"type":"shell","command":"","cwd":null,"output":null,"exit_code":null})",
        R"(tool_finished c3 canceled - {"type":"shell","command":"","cwd":null,"output":null,"exit_code":null})",
        R"(tool_started c4 commandExecution {"type":"shell","command":"","cwd":"/w","output":null,"exit_code":null})",
        R"(tool_finished c4 completed - {"type":"shell","command":"","cwd":"/w","output":null,"exit_code":null})",
        R"(tool_started w5 webSearch {"type":"search","query":"q","tool":"web"})",
        R"(tool_finished w5 completed - {"type":"search","query":"q","tool":"web"})",
        R"(tool_started c6 commandExecution {"type":"shell","command":"","cwd":null,"output":null,"exit_code":2147483647})",
        R"(tool_finished c6 completed - {"type":"shell","command":"","cwd":null,"output":null,"exit_code":2147483647})",
        R"(tool_started c7 commandExecution {"type":"shell","command":"","cwd":null,"output":null,"exit_code":null})",
        R"(tool_finished c7 completed - {"type":"shell","command":"","cwd":null,"output":null,"exit_code":null})"}},
      {"plan and errors",
       R"(< {"method":"turn/plan/updated","params":{"plan":[{"step":"one","status":"inProgress"},{"step":"two","status":"completed"},{"status":"pending"},5]}}
< {"method":"turn/plan/updated","params":{}}
< {"method":"error","params":{"error":{"message":"slow down"},"willRetry":true}}
< {"method":"error","params":{"error":{"message":"broken"},"willRetry":false}}
< {"method":"error"}
)",
       {R"(todos [{"text":"one","status":"in_progress"},{"text":"two","status":"completed"},{"text":"","status":"pending"},{"text":"","status":"pending"}])",
        "todos []", "notice api_retry warning slow down", "error broken", "error Codex error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The rows run inside one turn: the driver sends turn/start with id 4, the row's lines follow
    // the answer, and the closing turn/completed is what the body waits for.
    std::string scenario = hello() + R"(> {"id":4,"method":"turn/start","params":"*"}
< {"id":4,"result":{"turn":{"id":"t1"}}}
)" + c.lines + R"(< {"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}}
)";
    // The lambda captures nothing, because run() takes a plain function pointer. The row's data
    // therefore goes in through the scenario and is compared after the run.
    run(s, scenario, [](Session& s) -> Task<void> {
      {
        auto got_ = co_await s.start(s.options());
        EXPECT_EQ(got_, "");
      }
      TurnInput in{"hi", {}};
      co_await s.started().send(in);
      co_await s.until("turn_ended");
      co_await s.finish();
    });
    // There is no "turn_started" in this frame: the answer to turn/start does not cause that
    // event, only a turn/started notification does, and the first row alone sends one.
    std::vector<std::string> want = {"models m1", "session th1 m1"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    want.push_back("turn_ended completed dur=- in=- out=- cached=- error=-");
    want.push_back("exited -");
    EXPECT_EQ(s.events, want);
    EXPECT_EQ(s.extra(), std::vector<std::string>{});
  }
}

TEST(CodexDriver, TurnEndsAndTokenCounts) {
  struct Case {
    const char* name;
    bool resume;
    std::string lines;
    std::vector<std::string> ends;
  };
  // Opens the second turn from the program's side, without another send by the driver. This way
  // two turns can be counted with a single request.
  const std::string started = R"(< {"method":"turn/started","params":{"turn":{"id":"t1"}}}
)";
  // The totals are running sums for the whole thread, not values of one turn. Braces are doubled
  // because the text is a format string.
  auto usage = [](int in, int cached, int out) {
    return fmt::format(
        R"(< {{"method":"thread/tokenUsage/updated","params":{{"tokenUsage":{{"total":{{"inputTokens":{},"cachedInputTokens":{},"outputTokens":{}}}}}}}}}
)",
        in, cached, out);
  };
  // Second turn of the first row: input grows from 400 to 1000 and cached input from 100 to 600,
  // so 500 are cached, 600 - 500 = 100 are plain input, and output is 80 - 50 = 30. Where cached
  // exceeds input, as in 20 of 10, the input is left unknown instead of negative. A resumed thread
  // has earlier usage of unknown size, so its first total just sets the base, and the second turn
  // counts 700 - 500 = 200. An unknown status counts as completed, and its error is dropped.
  std::vector<Case> cases = {
      {"counts are differences of totals; cached input is reported apart", false,
       usage(400, 100, 50) + R"(< {"method":"turn/completed","params":{"turn":{"status":"completed","durationMs":1200}}}
)" + started + usage(1000, 600, 80) +
           R"(< {"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"quota"}}}}
)",
       {"turn_ended completed dur=1200 in=300 out=50 cached=100 error=-",
        "turn_ended failed dur=- in=100 out=30 cached=500 error=quota"}},
      {"no usage, no counts; unknown status", false,
       R"(< {"method":"turn/completed","params":{"turn":{"status":"weird","durationMs":-1,"error":{"message":"x"}}}}
)",
       {"turn_ended completed dur=- in=- out=- cached=- error=-"}},
      {"cached above input leaves input unknown", false,
       usage(10, 20, 5) + R"(< {"method":"turn/completed","params":{"turn":{"status":"interrupted"}}}
)",
       {"turn_ended interrupted dur=- in=- out=5 cached=20 error=-"}},
      {"a resumed thread counts from the second turn", true,
       usage(500, 0, 10) + R"(< {"method":"turn/completed","params":{"turn":{}}}
)" + started + usage(700, 0, 15) + R"(< {"method":"turn/completed","params":{"turn":{}}}
)",
       {"turn_ended completed dur=- in=- out=- cached=- error=-",
        "turn_ended completed dur=- in=200 out=5 cached=0 error=-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    std::string thread = c.resume ? R"(> {"id":3,"method":"thread/resume","params":"*"}
< {"id":3,"result":{"thread":{"id":"th1"}}}
)"
                                  : R"(> {"id":3,"method":"thread/start","params":"*"}
< {"id":3,"result":{"thread":{"id":"th1"}}}
)";
    std::string scenario = std::string(kHello) + thread + R"(> {"id":4,"method":"turn/start","params":"*"}
< {"id":4,"result":{"turn":{"id":"t1"}}}
)" + c.lines;
    StartOptions o = s.options();
    if (c.resume) o.resume = "th1";
    const size_t turns = c.ends.size();
    tw::write_file_atomic(s.scenario(), scenario);
    Harness h;
    h.run<int>([&]() -> Task<int> {
      {
        auto got_ = co_await s.start(o);
        EXPECT_EQ(got_, "");
      }
      TurnInput in{"hi", {}};
      co_await s.started().send(in);
      // Waits once per expected end, so the program is not shut down before the last turn has been
      // counted.
      for (size_t i = 0; i < turns; ++i) co_await s.until("turn_ended");
      co_await s.finish();
      co_return 0;
    });
    s.drop();
    std::vector<std::string> ends;
    // Start-up and exit events are checked elsewhere, so just the turn ends are compared here.
    for (const auto& e : s.events)
      if (e.rfind("turn_ended", 0) == 0) ends.push_back(e);
    EXPECT_EQ(ends, c.ends);
  }
}

// ---------------------------------------------------------------------------
// Approvals and questions

Task<void> approvals_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  TurnInput in{"hi", {}};
  co_await s.started().send(in);
  // Everything up to the request the app server withdrew has been handled.
  co_await s.until("resolved");
  // A request id is the prefix followed by the id the app server used, whether that was a number
  // or a text: 10 gives "P10" and "abc" gives "Pabc" in the event list.
  const std::string p = kPrefix;
  const PermissionDecision allow = DecisionAllow{false}, remember = DecisionAllow{true};
  const PermissionDecision deny = DecisionDeny{std::nullopt, false}, cancel = DecisionDeny{"no", true};
  DecisionAnswer answer_value;
  answer_value.answers.pairs = {{"Colour?", "Red, Blue"}};
  const PermissionDecision answer = answer_value;
  {
    // An unknown id is refused and writes nothing. A stray line would meet the next expected
    // answer in the scenario and count as a mismatch.
    auto got_ = co_await error_of([&]() { return s.started().respond(p + "nope", allow); });
    EXPECT_EQ(got_, "approval request is no longer pending");
  }
  // The scenario reads the answers in exactly this order. Only the pairing of id and result is the
  // driver's work; a changed order here needs the same change there.
  co_await s.started().respond(p + "10", allow);
  co_await s.started().respond(p + "11", remember);
  co_await s.started().respond(p + "12", deny);
  co_await s.started().respond(p + "13", cancel);
  co_await s.started().respond(p + "abc", answer);
  co_await s.started().respond(p + "15", allow);
  co_await s.started().respond(p + "16", deny);
  co_await s.started().respond(p + "17", answer);
  {
    // The first answer removed the request from the pending ones, so a second answer to the same
    // id is refused instead of being sent twice.
    auto got_ = co_await error_of([&]() { return s.started().respond(p + "10", allow); });
    EXPECT_EQ(got_, "approval request is no longer pending");
  }
  // Until now the program has held back request 21 and the end of the turn, so the checks above
  // ran while the turn was still open.
  s.go("answered");
  co_await s.until("turn_ended");
  co_await s.finish();
}

TEST(CodexDriver, ApprovalsAndAnswers) {
  Session s;
  // Requests 18 and 19 are answered by the driver itself, before a decision is made on the others:
  // the elicitation is declined, and the unknown method gets the JSON-RPC error for a method that
  // does not exist. Request 20 is withdrawn by the app server, and the withdrawal of 99, which was
  // never asked, passes silently. Request 21 is still open when the turn completes.
  std::string scenario = hello() + R"(> {"id":4,"method":"turn/start","params":"*"}
< {"id":4,"result":{"turn":{"id":"t1"}}}
< {"method":"item/started","params":{"turnId":"t1","item":{"type":"fileChange","id":"f","changes":[{"path":"src/a.rs","diff":"+x"}]}}}
< {"id":10,"method":"item/commandExecution/requestApproval","params":{"command":"rm -rf x","cwd":"/w","itemId":"c"}}
< {"id":11,"method":"item/commandExecution/requestApproval","params":{}}
< {"id":12,"method":"item/fileChange/requestApproval","params":{"itemId":"f"}}
< {"id":13,"method":"item/fileChange/requestApproval","params":{"itemId":"unknown","grantRoot":"/w"}}
< {"id":"abc","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q","question":"Colour?","header":"H","options":[{"label":"Red","description":"warm"},{"label":"Blue"}]}]}}
< {"id":15,"method":"item/permissions/requestApproval","params":{"reason":"needs net","permissions":{"network":true}}}
< {"id":16,"method":"item/permissions/requestApproval","params":{}}
< {"id":17,"method":"item/commandExecution/requestApproval","params":{"command":"x"}}
< {"id":18,"method":"mcpServer/elicitation/request","params":{}}
> {"id":18,"result":{"_meta":null,"action":"decline","content":null}}
< {"id":19,"method":"item/unknown","params":{}}
> {"error":{"code":-32601,"message":"tarnwell does not handle item/unknown"},"id":19}
< {"id":20,"method":"item/commandExecution/requestApproval","params":{"command":"later"}}
< {"method":"serverRequest/resolved","params":{"requestId":20}}
< {"method":"serverRequest/resolved","params":{"requestId":99}}
> {"id":10,"result":{"decision":"accept"}}
> {"id":11,"result":{"decision":"acceptForSession"}}
> {"id":12,"result":{"decision":"decline"}}
> {"id":13,"result":{"decision":"cancel"}}
> {"id":"abc","result":{"answers":{"q":{"answers":["Red","Blue"]}}}}
> {"id":15,"result":{"permissions":{"network":true},"scope":"turn"}}
> {"id":16,"result":{"permissions":{}}}
> {"id":17,"result":{"decision":"accept"}}
? answered
< {"id":21,"method":"item/commandExecution/requestApproval","params":{"command":"dropped"}}
< {"method":"turn/completed","params":{"turn":{"status":"completed"}}}
)";
  run(s, scenario, approvals_body);
  // P12 shows the path and diff remembered from the file change item "f", while P13 names an item
  // never seen and has just the requested folder as its title. Requests answered through respond()
  // give no "resolved" event; the withdrawn P20 and P21, closed by the turn's end, do. P21 is
  // resolved before the turn is reported as ended.
  std::vector<std::string> want = {
      "models m1",
      "session th1 m1",
      R"(tool_started f:file:src/a.rs fileChange {"type":"edit","path":"src/a.rs","diff":"+x"})",
      R"(permission {"request_id":"P10","kind":"tool","tool_name":"commandExecution","title":"rm -rf x","detail":{"type":"shell","command":"rm -rf x","cwd":"/w","output":null,"exit_code":null},"questions":[],"input":{"command":"rm -rf x","cwd":"/w","itemId":"c"},"resolution":null})",
      R"(permission {"request_id":"P11","kind":"tool","tool_name":"commandExecution","title":"","detail":{"type":"shell","command":"","cwd":null,"output":null,"exit_code":null},"questions":[],"input":{},"resolution":null})",
      R"(permission {"request_id":"P12","kind":"tool","tool_name":"fileChange","title":"src/a.rs","detail":{"type":"edit","path":"src/a.rs","diff":"+x"},"questions":[],"input":{"_file_changes":[{"diff":"+x","path":"src/a.rs"}],"itemId":"f"},"resolution":null})",
      R"(permission {"request_id":"P13","kind":"tool","tool_name":"fileChange","title":"/w","detail":null,"questions":[],"input":{"grantRoot":"/w","itemId":"unknown"},"resolution":null})",
      R"(permission {"request_id":"Pabc","kind":"question","tool_name":"requestUserInput","title":"Colour?","detail":null,"questions":[{"question":"Colour?","header":"H","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":null}],"multi_select":false}],"input":{"questions":[{"header":"H","id":"q","options":[{"description":"warm","label":"Red"},{"label":"Blue"}],"question":"Colour?"}]},"resolution":null})",
      "permission {\"request_id\":\"P15\",\"kind\":\"tool\",\"tool_name\":\"permissions\",\"title\":\"needs net\",\"detail\":{\"type\":\"other\",\"input\":\"{\\n  \\\"network\\\": true\\n}\",\"output\":null},\"questions\":[],\"input\":{\"permissions\":{\"network\":true},\"reason\":\"needs net\"},\"resolution\":null}",
      R"(permission {"request_id":"P16","kind":"tool","tool_name":"permissions","title":"extra permissions","detail":{"type":"other","input":null,"output":null},"questions":[],"input":{},"resolution":null})",
      R"(permission {"request_id":"P17","kind":"tool","tool_name":"commandExecution","title":"x","detail":{"type":"shell","command":"x","cwd":null,"output":null,"exit_code":null},"questions":[],"input":{"command":"x"},"resolution":null})",
      "notice mcp_elicitation_declined warning An MCP server asked for input; declined (not supported yet)",
      R"(permission {"request_id":"P20","kind":"tool","tool_name":"commandExecution","title":"later","detail":{"type":"shell","command":"later","cwd":null,"output":null,"exit_code":null},"questions":[],"input":{"command":"later"},"resolution":null})",
      "resolved P20",
      R"(permission {"request_id":"P21","kind":"tool","tool_name":"commandExecution","title":"dropped","detail":{"type":"shell","command":"dropped","cwd":null,"output":null,"exit_code":null},"questions":[],"input":{"command":"dropped"},"resolution":null})",
      "resolved P21",
      "turn_ended completed dur=- in=- out=- cached=- error=-",
      "exited -",
  };
  EXPECT_EQ(s.events, want);
  EXPECT_EQ(s.extra(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Turns

Task<void> turns_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  TurnInput in{"steer me", {}};
  {
    // Steering needs a running turn; before the first send it fails without writing anything.
    auto got_ = co_await error_of([&]() { return s.started().steer(in); });
    EXPECT_EQ(got_, "no turn is running");
  }
  // Neither setter writes a line. Their values appear in the next turn/start of the scenario:
  // model "m2", effort "low", approval policy "never" and the full-access sandbox.
  s.started().set_model("m2", "low");
  s.started().set_mode(AccessMode::Full);
  TurnInput first{"hello", {}};
  co_await s.started().send(first);
  {
    // The program answered turn/start without a turn id, so a turn is running but cannot be
    // addressed yet. A steer request has to name the turn it expects, hence the separate error.
    auto got_ = co_await error_of([&]() { return s.started().steer(in); });
    EXPECT_EQ(got_, "the turn has no id yet");
  }
  // Lets the program send turn/started with the id "t9", which the following steer then carries.
  s.go("sent");
  co_await s.until("turn_started");
  co_await s.started().steer(in);
  co_await s.until("turn_ended");
  // An interrupt with no turn running writes nothing.
  co_await s.started().interrupt();
  co_await s.finish();
}

TEST(CodexDriver, SendAndSteer) {
  Session s;
  // The empty "turn" object in the first answer is intended: it keeps the id unknown until the
  // notification arrives, which opens the time span for the second refused steer.
  std::string scenario = hello() +
                         R"(> {"id":4,"method":"turn/start","params":{"approvalPolicy":"never","cwd":"*","effort":"low","input":[{"text":"hello","text_elements":[],"type":"text"}],"model":"m2","sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"th1"}}
< {"id":4,"result":{"turn":{}}}
? sent
< {"method":"turn/started","params":{"turn":{"id":"t9"}}}
> {"id":5,"method":"turn/steer","params":{"expectedTurnId":"t9","input":[{"text":"steer me","text_elements":[],"type":"text"}],"threadId":"th1"}}
< {"id":5,"result":{}}
< {"method":"turn/completed","params":{"turn":{"status":"completed"}}}
)";
  run(s, scenario, turns_body);
  EXPECT_EQ(s.events, (std::vector<std::string>{"models m1", "session th1 m1", "turn_started",
                                                "turn_ended completed dur=- in=- out=- cached=- error=-", "exited -"}));
  EXPECT_EQ(s.extra(), std::vector<std::string>{});
}

// The model change through the driver front writes nothing; the next
// "turn/start" carries the model and effort, and a refused selection leaves
// the previous one in place.
TEST(CodexDriver, FrontSetModelAppliesFromTheNextTurn) {
  struct Change {
    std::optional<std::string> model, effort;
    // "full" stands for a set_model call that returned true; false would be shown as "restart".
    std::string want;  // "full" or the error
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    // Spliced in front of "approvalPolicy", so a text that is not empty has to end with a comma.
    // An empty text means that neither member may be sent, because the comparison rejects extra
    // members.
    std::string selection;  // the model and effort members of "turn/start", JSON text
  };
  const std::vector<Case> cases = {
      {"model and effort", {{"m2", "low", "full"}}, R"("model":"m2","effort":"low",)"},
      {"the model alone", {{"m2", std::nullopt, "full"}}, R"("model":"m2",)"},
      {"absent values clear both", {{"m2", "low", "full"}, {std::nullopt, std::nullopt, "full"}}, ""},
      {"an unsafe model changes nothing",
       {{"m2", "low", "full"}, {"-m", "high", "invalid provider model"}}, R"("model":"m2","effort":"low",)"},
      {"an unsafe effort changes nothing",
       {{"m2", "low", "full"}, {"m3", "\x7f", "invalid reasoning effort"}}, R"("model":"m2","effort":"low",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Session s;
    tw::write_file_atomic(
        s.scenario(),
        hello() + R"(> {"id":4,"method":"turn/start","params":{)" + c.selection +
            R"("approvalPolicy":"untrusted","cwd":"*","input":[{"text":"go","text_elements":[],"type":"text"}],"sandboxPolicy":"*","threadId":"th1"}}
< {"id":4,"result":{"turn":{"id":"t1"}}}
)");
    std::vector<std::string> got;
    std::string sent = "not sent";
    h.run<int>([&]() -> Task<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ch = make_event_channel(ex);
      StartOptions o = s.options();
      // Goes through the general front, which is given the provider in the options, instead of
      // CodexDriver directly. The test therefore makes its own channel and uses the session just
      // for its folder, options and log.
      Driver d = co_await Driver::start(std::move(o), ch.sender);
      for (const auto& change : c.changes) {
        std::string result;
        try {
          result = co_await d.set_model(change.model, change.effort) ? "full" : "restart";
        } catch (const tw::Error& e) {
          result = e.message();
        }
        got.push_back(result);
      }
      TurnInput in{"go", {}};
      // A failed send is recorded instead of thrown, so the shutdown below still runs and the
      // program does not stay behind.
      try {
        co_await d.send(std::move(in));
        sent = "ok";
      } catch (const tw::Error& e) {
        sent = e.message();
      }
      co_await d.shutdown();
      // Waiting for the exit ensures that the program has written its log to the end before
      // extra() reads it.
      while (auto ev = co_await ch.receiver.receive())
        if (ev->get_if<PE::Exited>()) break;
      co_return 0;
    });
    std::vector<std::string> want;
    for (const auto& change : c.changes) want.push_back(change.want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(sent, "ok");
    EXPECT_EQ(s.extra(), std::vector<std::string>{});
  }
}

Task<void> late_answer_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  TurnInput in{"hello", {}};
  // Time runs fast only while the request waits out its limit: a slow start
  // of the stand-in must not look like a silent program.
  s.harness->set_step(200ms);
  {
    // The program reads the request and then waits for the file "late", so no answer comes and the
    // 120 second limit is what ends the send.
    auto got_ = co_await error_of([&]() { return s.started().send(in); });
    EXPECT_EQ(got_, "turn/start: no answer within 120s");
  }
  s.harness->set_step(5ms);
  {
    // The failed send must not leave a half-started turn behind; a steer now finds none.
    auto got_ = co_await error_of([&]() { return s.started().steer(in); });
    EXPECT_EQ(got_, "no turn is running");
  }
  // Releases the overdue answer to request 4 and the stray lines, ahead of the answer to the next
  // request.
  s.go("late");
  co_await s.started().send(in);
  // Shows which answer was believed: the scenario expects the turn id "t2" from request 5, not
  // "late" from the expired request 4. The answer has neither a result nor an error and still
  // counts as success.
  co_await s.started().steer(in);
  co_await s.finish();
}

// A request without an answer fails after 120 s; its late answer, answers to
// unknown or non-numeric ids and lines that are not JSON are passed over.
TEST(CodexDriver, RequestsTimeOutAndStrayLinesArePassedOver) {
  Session s;
  // A notification nested 100,000 levels deep (a 200 KB line) is refused by
  // the nesting limit instead of taking the whole process down.
  const std::string deep = R"({"method":"item/started","params":{"item":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  // Lines marked "!" go out unparsed, which the broken text, the blank line and the deeply nested
  // one need. The answer with the text id "5" has the digits of the next request and must not be
  // taken for its answer.
  std::string scenario = hello() + R"(> {"id":4,"method":"turn/start","params":"*"}
? late
< {"id":4,"result":{"turn":{"id":"late"}}}
< {"id":"5","result":{"turn":{"id":"string id"}}}
< {"id":77,"result":{}}
< {"id":-5,"result":{}}
! this is not JSON
!  
! )" + deep + R"(
< [1,2]
> {"id":5,"method":"turn/start","params":"*"}
< {"id":5,"error":null,"result":{"turn":{"id":"t2"}}}
> {"id":6,"method":"turn/steer","params":{"expectedTurnId":"t2","input":"*","threadId":"th1"}}
< {"id":6}
)";
  run(s, scenario, late_answer_body);
  // The send that timed out leaves no turn end in the list. The one entry belongs to the second
  // turn, which is still running when the program is shut down.
  EXPECT_EQ(s.events, (std::vector<std::string>{"models m1", "session th1 m1",
                                                "turn_ended failed dur=- in=- out=- cached=- error=Codex exited mid-turn",
                                                "exited -"}));
  EXPECT_EQ(s.extra(), std::vector<std::string>{});
}

// Waits on a timer of the same executor as the caller, so it makes progress while the test body is
// suspended. The path is taken by value because the task runs on after the statement that spawned
// it.
Task<void> create_later(fs::path file) {
  auto ex = co_await boost::asio::this_coro::executor;
  tw::Timer t(ex);
  t.expires_after(300ms);
  co_await t.async_wait(boost::asio::use_awaitable);
  tw::write_file_atomic(file, "");
}

Task<void> interrupt_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  TurnInput first{"hello", {}};
  co_await s.started().send(first);
  // The turn id arrives only while the interrupt waits for it.
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned, not awaited: the file has to appear while the interrupt below is already waiting. The
  // program then reports the turn id.
  tw::spawn(ex, create_later(s.dir / "waiting"), "go");
  auto t0 = tw::SteadyClock::now();
  co_await s.started().interrupt();
  // The id cannot have been known before the file existed, so an interrupt that returned sooner
  // would not have waited for it.
  EXPECT_GE(tw::SteadyClock::now() - t0, 300ms);
  co_await s.until("turn_ended");
  // A turn whose id never comes: the interrupt gives up before the caller's 5 s.
  co_await s.started().send(first);
  t0 = tw::SteadyClock::now();
  {
    // The second answer gives the turn id as the number 5. That is not accepted as an id, so the
    // wait runs out with a message that asks the user to try again.
    auto got_ = co_await error_of([&]() { return s.started().interrupt(); });
    EXPECT_EQ(got_, "Codex has not reported the turn id yet; try again");
  }
  auto waited = tw::SteadyClock::now() - t0;
  // The lower bound shows that the full wait was used, the upper one that the driver's own message
  // comes before a caller with a 5 second limit gives up.
  EXPECT_GE(waited, kInterruptWait);
  EXPECT_LT(waited, 5s);
  co_await s.finish();
}

TEST(CodexDriver, InterruptWaitsForTheTurnId) {
  Session s;
  // The interrupt request carries the id that arrived during the wait. There is no second
  // turn/interrupt line: an interrupt that gives up must write nothing.
  std::string scenario = hello() + R"(> {"id":4,"method":"turn/start","params":"*"}
< {"id":4,"result":{}}
? waiting
< {"method":"turn/started","params":{"turn":{"id":"t1"}}}
> {"id":5,"method":"turn/interrupt","params":{"threadId":"th1","turnId":"t1"}}
< {"id":5,"result":{}}
< {"method":"turn/completed","params":{"turn":{"status":"completed"}}}
> {"id":6,"method":"turn/start","params":"*"}
< {"id":6,"result":{"turn":{"id":5}}}
)";
  run(s, scenario, interrupt_body);
  // The program reports the first turn as completed, but because an interrupt was sent for it the
  // driver shows it as interrupted. The second turn is still open at shutdown and ends as failed.
  EXPECT_EQ(s.events, (std::vector<std::string>{"models m1", "session th1 m1", "turn_started",
                                                "turn_ended interrupted dur=- in=- out=- cached=- error=-",
                                                "turn_ended failed dur=- in=- out=- cached=- error=Codex exited mid-turn", "exited -"}));
  EXPECT_EQ(s.extra(), std::vector<std::string>{});
}

Task<void> images_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  // The first image is valid and the second is not. The send fails as a whole, and the file
  // written for the first one must not stay behind, which the test checks at its end by looking
  // for an empty folder.
  TurnInput bad{"look", {ImageAttachment{"image/png", "aGVsbG8="}, ImageAttachment{"image/png", "%%%"}}};
  {
    auto got_ = co_await error_of([&]() { return s.started().send(bad); });
    EXPECT_EQ(got_, "image is not valid base64");
  }
  co_await s.started().interrupt();  // nothing runs: nothing is written
  TurnInput good{"look", {ImageAttachment{"image/jpeg", "aGVsbG8="}}};
  // Its request has id 4 in the scenario, so the refused send before it used up no request number.
  co_await s.started().send(good);
  // The stand-in was given the path of a private copy of the image.
  auto log = s.log();
  // The program logs a line before it answers it, so the request is in the log once send() has
  // returned. The search starts from the end to find the latest one.
  auto line = std::find_if(log.rbegin(), log.rend(), [](const std::string& l) { return l.find("turn/start") != std::string::npos; });
  EXPECT_NE(line, log.rend());
  // An ASSERT macro would contain a plain return, which a coroutine does not allow, so the check
  // above is followed by an explicit co_return.
  if (line == log.rend()) co_return;
  Value start = Value::parse(line->substr(2));
  // Entry 0 of the input is the text and the images come after it.
  std::string path = start["params"]["input"][1]["path"].get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), image_folder());
  EXPECT_EQ(fs::path(path).extension(), ".jpg");
  EXPECT_EQ(tw::read_file(path), "hello");
  EXPECT_EQ(tw::file_mode(path), 0600u);
  // The program holds back the end of the turn until here, so the file can be examined while it
  // has to exist.
  s.go("seen");
  co_await s.until("turn_ended");
  EXPECT_FALSE(fs::exists(path)) << "removed when the turn ends";
  co_await s.finish();
}

TEST(CodexDriver, ImagesLiveAsLongAsTheirTurn) {
  Session s;
  // Declared after the session, so the session's own folder lies outside and the image folder can
  // be checked for being empty.
  ScopedTmpdir tmp;
  std::string scenario = hello() +
                         R"(> {"id":4,"method":"turn/start","params":{"approvalPolicy":"untrusted","cwd":"*","input":[{"text":"look","text_elements":[],"type":"text"},{"path":"*","type":"localImage"}],"sandboxPolicy":{"type":"workspaceWrite"},"threadId":"th1"}}
< {"id":4,"result":{"turn":{"id":"t1"}}}
? seen
< {"method":"turn/completed","params":{"turn":{"status":"completed"}}}
)";
  run(s, scenario, images_body);
  EXPECT_EQ(s.extra(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(image_folder())) << "no image file is left behind";
}

Task<void> exit_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  TurnInput in{"go", {}};
  co_await s.started().send(in);
  // Two waits for two requests: both approvals must be pending before the program dies, since the
  // test looks at how they are cleared.
  co_await s.until("permission");
  co_await s.until("permission");
  {
    // The program reads this request and exits without answering it. The waiting caller is
    // released with an error at once instead of sitting out the time limit.
    auto got_ = co_await error_of([&]() { return s.started().steer(in); });
    EXPECT_EQ(got_, "turn/steer: provider process exited");
  }
  co_await s.until("exited");
  {
    // Sending to a program that is gone must fail; which message is given is left open.
    auto got_ = co_await error_of([&]() { return s.started().send(in); });
    EXPECT_NE(got_, "ok");
  }
}

Task<void> start_finish_body(Session& s) {
  {
    auto got_ = co_await s.start(s.options());
    EXPECT_EQ(got_, "");
  }
  co_await s.finish();
}

// One 50 MB line (a text delta) from the program in the middle of the
// handshake: read past without being kept, and the answer after it arrives.
TEST(CodexDriver, OverlongLineIsReadPastWithinTheLineLimit) {
  Session s;
  std::string scenario = hello();
  const std::string answer = R"(< {"id":1,"result":{"userAgent":"fake"}})";
  // The long line goes in front of the answer to initialize, while the driver waits for it. The
  // text must be spelled exactly as in kHello: if it is not found, insert throws.
  scenario.insert(scenario.find(answer), "L 50000000\n");
  // The peak belongs to the whole process, so values from earlier tests are cleared before the
  // run.
  reset_line_bytes_peak();
  run(s, scenario, start_finish_body);
  EXPECT_EQ(s.events, (std::vector<std::string>{"models m1", "session th1 m1", "exited -"}));
  EXPECT_LE(line_bytes_peak(), kMaxLineBytes);
}

TEST(CodexDriver, ExitMidTurnResolvesThenEndsThenExits) {
  Session s;
  std::string scenario = hello() + R"(> {"id":4,"method":"turn/start","params":"*"}
< {"id":4,"result":{"turn":{"id":"t1"}}}
< {"id":7,"method":"item/commandExecution/requestApproval","params":{"command":"a"}}
< {"id":8,"method":"item/commandExecution/requestApproval","params":{"command":"b"}}
> {"id":5,"method":"turn/steer","params":"*"}
e it broke
x 3
)";
  run(s, scenario, exit_body);
  // Guards the iterator arithmetic below, which needs at least four events.
  ASSERT_GE(s.events.size(), 7u);
  std::vector<std::string> tail(s.events.end() - 4, s.events.end());
  // The order is the point: open approvals are resolved first, then the turn ends as failed, and
  // the exit comes last. Exit status and standard error text appear in both of the last two
  // events.
  EXPECT_EQ(tail, (std::vector<std::string>{"resolved P7", "resolved P8",
                                            "turn_ended failed dur=- in=- out=- cached=- error=exit code 3: it broke",
                                            "exited exit code 3: it broke"}));
}

// ---------------------------------------------------------------------------
// The real Codex from npm, offline, against a loopback stand-in of its model
// service that answers every request with one short streamed reply.

namespace asio = boost::asio;
using asio::ip::tcp;

// Builds a complete HTTP answer with a body of server-sent events. The name on the "event:" line
// is taken from the JSON so the two cannot differ, and the blank line after the data ends an
// event. The usage in the last event, 100 input tokens of which 40 are cached, leads to the
// expected in=60 and cached=40.
std::string sse_reply() {
  const char* events[] = {
      R"({"type":"response.created","response":{"id":"resp_1"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})",
      R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":"Hi there"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hi there"}]}})",
      R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":40},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":107}}})",
  };
  std::string body;
  for (const char* e : events) {
    Value v = Value::parse(e);
    body += "event: " + v["type"].get<std::string>() + "\ndata: " + e + "\n\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const char* kPixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

TEST(RealCodex, HandshakeInterruptAndOneTurn) {
  fs::path codex = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  ScopedTmpdir tmp;
  // Codex refuses a home under the system temporary folder.
  struct Home {
    // The process id in the name keeps test processes that run side by side apart, and a leftover
    // folder of the same name is cleared first. The destructor removes the folder also when an
    // assertion leaves the test early.
    fs::path path = fs::path(TW_BINARY_DIR) / ("codex-driver-home-" + std::to_string(::getpid()));
    Home() {
      fs::remove_all(path);
      fs::create_directories(path / "work");
    }
    ~Home() { fs::remove_all(path); }
  } home_dir;
  const fs::path& home = home_dir.path;
  ModelService service;
  // Any POST gets the streamed reply and everything else an empty 404, so the answer does not
  // depend on the path; the path is checked at the end.
  service.answer = [](const std::string& request_line, const std::string&) {
    return request_line.rfind("POST ", 0) == 0 ? sse_reply() : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  };
  Harness h;
  // Port 0 lets the system pick a free port. It is known once the acceptor exists, so the
  // configuration file can only be written after this line.
  tcp::acceptor acceptor(h.rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  tw::write_file_atomic(home / "config.toml", tw_agent_test::codex_config(port));
  // The task holds pointers to the acceptor and the service, so both have to stay alive while it
  // runs.
  tw::spawn(h.rt.executor(), serve_model(&acceptor, &service), "model service");

  StartOptions o;
  o.provider = Provider::codex();
  o.agent_id = "agent-1";
  o.program = codex;
  o.cwd = home / "work";
  // Both home variables point to the folder made above, so the program uses the configuration
  // written there and not that of the user who runs the tests.
  o.env = {{"HOME", home.string()}, {"CODEX_HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"TW_STANDIN_KEY", "stand-in"}};
  // Declared after the harness and therefore destroyed before it, so no drop() is needed here.
  Session s;
  std::string image_path_seen;
  h.run<int>([&]() -> Task<int> {
    {
      auto got_ = co_await s.start(o);
      EXPECT_EQ(got_, "");
    }
    if (!s.driver) co_return 0;
    // No turn runs: the interrupt sends nothing.
    const uint64_t next = s.started().shared()->next_id.load();
    co_await s.started().interrupt();
    // The counter of request ids has not moved, which shows that no request was made. With the
    // real program there is no log to look at.
    EXPECT_EQ(s.started().shared()->next_id.load(), next);
    TurnInput in{"hello", {ImageAttachment{"image/png", kPixel}}};
    co_await s.started().send(in);
    {
      // The lock is confined to a block without a co_await, so it is not held while the coroutine
      // is suspended. The path is copied now because the list and the file are gone once the turn
      // has ended.
      std::lock_guard lk(s.started().shared()->state_mu);
      if (!s.started().shared()->state.images.empty()) image_path_seen = s.started().shared()->state.images.front();
    }
    co_await s.until("turn_ended");
    co_await s.finish();
    co_return 0;
  }, 1ms);
  acceptor.close();

  ASSERT_GE(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].rfind("models ", 0), 0u) << s.events[0];
  EXPECT_EQ(s.events[1].rfind("session ", 0), 0u) << s.events[1];
  std::vector<std::string> turn;
  for (const auto& e : s.events) {
    std::string shown = e;
    // The turn id differs from run to run. The part between the last space before the key and the
    // colon is replaced, so "text_delta 0a1b:msg_1 Hi there" becomes "text_delta T:msg_1 Hi
    // there".
    if (auto colon = shown.find(":msg_1"); colon != std::string::npos) {  // the key starts with the turn id
      size_t space = shown.rfind(' ', colon);
      shown.replace(space + 1, colon - space - 1, "T");
    }
    // Cuts out the duration, which varies: "turn_ended completed dur=812 in=60 out=7" becomes
    // "turn_ended completed in=60 out=7".
    if (shown.rfind("turn_ended", 0) == 0) shown = shown.substr(0, shown.find(" dur=")) + shown.substr(shown.find(" in="));
    if (shown.rfind("exited", 0) == 0) shown = "exited";
    // Model and session lines depend on the installed program and were checked above. Everything
    // else is kept, so an unexpected notice or error makes the comparison fail.
    if (shown.rfind("models", 0) != 0 && shown.rfind("session", 0) != 0) turn.push_back(shown);
  }
  EXPECT_EQ(turn, (std::vector<std::string>{"turn_started", "text_delta T:msg_1 Hi there", "text_done T:msg_1 Hi there",
                                           "turn_ended completed in=60 out=7 cached=40 error=-", "exited"}));
  {
    std::lock_guard lk(service.mu);
    // One turn must cause exactly one request, and it has to carry both the text and the image.
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].rfind("POST /v1/responses ", 0), 0u);
    EXPECT_NE(service.requests[0].find("hello"), std::string::npos);
    EXPECT_NE(service.requests[0].find("input_image"), std::string::npos);
  }
  // Gives the next check its meaning: an empty path does not exist either, so without a path that
  // was really seen the removal would appear to be proven.
  EXPECT_FALSE(image_path_seen.empty());
  EXPECT_FALSE(fs::exists(image_path_seen)) << "the image is removed when the turn ends";
}

}  // namespace
