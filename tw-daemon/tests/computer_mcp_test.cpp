// The computer tools as an MCP server: the method answers, the tool list,
// the argument rules, lines through the bridge loop over the scripted
// desktop on a virtual clock, the consent client against a loopback
// listener, and the server entry handed to agent programs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "test_env.hpp"
#include "tw-daemon/tests/bridge_pipes.hpp"
#include "tw-daemon/src/computer/mcp.hpp"
#include "tw-daemon/src/computer/scripted.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::computer::TW_UNIT_ID {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tarnwell::testing::error_of;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The desktop behind the engine tests: one application with one window that holds a button and an
// editable field. Expected answers further down are built from it, such as "- Probe (pid 40)
// [frontmost]: \"Probe\"" for the apps tool, so a change to a name or pid here changes them too.
constexpr const char* kScript = R"({"focus": "name", "apps": [
  {"name": "Probe", "pid": 40, "windows": [
    {"id": "win", "role": "window", "label": "Probe", "frame": [0, 0, 400, 300], "children": [
      {"id": "button", "role": "button", "label": "Press me", "actions": ["AXPress"], "frame": [10, 10, 80, 20]},
      {"id": "name", "role": "textbox", "label": "Name", "value": "", "flags": ["editable"], "frame": [10, 40, 200, 20]}]}]}]})";

// A consent client that grants by default and keeps each request it was given.
class Grant final : public consent::Client {
 public:
  int check(const consent::Request& r) override {
    asked.push_back(r);
    return status;
  }
  int status = 204;
  std::vector<consent::Request> asked;
};

// Engines over the scripted desktop that count how many were made.
struct Engines {
  std::shared_ptr<Grant> grant = std::make_shared<Grant>();
  // Counts the engines that were really made. Tests use it to tell an engine that was kept from
  // one that was built again.
  int made = 0;
  std::optional<std::string> fail;  // the desktop cannot be made

  // The returned function captures this, so the Engines object has to outlive every slot and
  // server that may call it. The tests get that by declaring it first.
  mcp::MakeEngine maker() {
    return [this]() -> std::shared_ptr<mcp::Engine> {
      // Thrown before the count goes up, so a failed attempt is not counted as an engine.
      if (fail) throw tw::Error(*fail);
      ++made;
      Settings s;
      // The path need not exist, because the lock hook below replaces the real locking and returns
      // a plain non-null pointer as the held lock.
      s.lock_path = "/nonexistent/input.lock";
      s.consent = grant;
      s.host.identity = [](int32_t) -> std::optional<std::string> { return "org.example.probe"; };
      // Empty hooks for keys, scrolling and typing, so no test sends input to the machine it runs
      // on.
      s.host.key = [](std::string_view, const std::vector<std::string>&) {};
      s.host.scroll = [](int32_t, int32_t, double, double) {};
      s.host.type_text = [](std::string_view) {};
      s.host.lock = [](const std::filesystem::path&) { return std::make_shared<int>(0); };
      // Every engine gets its own desktop built from the script, so element refs are not shared
      // between engines.
      return std::make_shared<mcp::EngineOver<ScriptedDesktop>>(std::make_unique<ScriptedDesktop>(kScript),
                                                                std::move(s));
    };
  }
};

// Turns the absence of an answer into the JSON string "no answer". Dumped, it carries its quotes,
// which is why the table in Methods expects them.
json ask(const json& request, mcp_bridge::Slot& slot, const mcp::Env& env) {
  auto a = mcp::handle(request, slot, env);
  return a ? *a : json("no answer");
}

TEST(ComputerMcp, ToolListAndInstructions) {
  // Pins the length in bytes, so any edit to the text that changes its length has to be made on
  // purpose.
  EXPECT_EQ(mcp::kInstructions.size(), 1028u);
  const json tools = mcp::tools();
  ASSERT_EQ(tools.size(), 10u);
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"apps", "snapshot", "find", "click", "type", "press_key", "scroll", "open",
                                             "read", "screenshot"}));
  // Compared as dumped text. The JSON type keeps object keys sorted, so the order here is
  // alphabetical and not the order in which the tool was defined.
  EXPECT_EQ(tools[0].dump(),
            R"({"annotations":{"readOnlyHint":true,"title":"Open apps"},"description":"List open apps and their )"
            R"(window titles, frontmost first.","inputSchema":{"properties":{},"type":"object"},"name":"apps"})");
  EXPECT_EQ(tools[3]["inputSchema"].dump(),
            R"({"properties":{"double":{"type":"boolean"},"ref":{"description":"Element ref from a snapshot, like )"
            R"(e12","type":"string"},"right":{"description":"Open its context menu","type":"boolean"}},)"
            R"("required":["ref"],"type":"object"})");
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["direction"].dump(),
            R"({"enum":["down","up","left","right","into_view"],"type":"string"})");
  // The raw string needs the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["max_lines"].dump(),
            R"j({"description":"Lines to return (default 400)","type":"integer"})j");
  for (const json& t : tools) {
    SCOPED_TRACE(t["name"].get<std::string>());
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t["annotations"].size(), 2u);
    // The hint shown to clients has to agree with kReadingTools, the list that the server entry
    // also hands out, or a client would be told the wrong thing about a tool.
    const bool reading = std::find(mcp::kReadingTools.begin(), mcp::kReadingTools.end(), t["name"]) !=
                         mcp::kReadingTools.end();
    EXPECT_EQ(t["annotations"]["readOnlyHint"], reading);
  }
}

TEST(ComputerMcp, Methods) {
  tw::VirtualClock clock;  // the engine's pauses move virtual time
  Engines e;
  // One slot serves both environments, so an engine built under one would be there for the other
  // as well.
  mcp_bridge::Slot slot;
  mcp::Env env{false, e.maker()};
  mcp::Env read_only{true, e.maker()};
  struct Case {
    std::string request;
    std::string answer;  // the exact line, or a prefix ending in "…"
    bool read_only = false;
  };
  // A request without an id is a notification and gets no answer, while an id of null is still
  // answered. Methods match by case, so Ping is unknown. A wrong method is a protocol error with a
  // code, but a wrong tool or argument is a normal result marked isError.
  const Case cases[] = {
      {R"({"id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", R"("no answer")"},
      {"[1]", R"("no answer")"},
      {R"({"id":"x","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":"x","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"These tools…)"},
      {R"({"id":null,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":3})", R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Ping"})", R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"click","arguments":{"ref":"e1"}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"This chat is read-only: the computer tools can look )"
       R"(but not act. Ask the person to switch the chat to a mode that allows changes.","type":"text"}],"isError":true}})",
       true},
      {R"({"id":5,"method":"tools/call","params":{"name":"find"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"`text` is required","type":"text"}],"isError":true}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"no\"pe\n"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"no\\\"pe\\n\"","type":"text"}],"isError":true}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"apps"}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"- Probe (pid 40) [frontmost]: \"Probe\"\n","type":"text"}]}})"},
      {R"({"id":8,"method":"tools/call"})",
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"\"","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string got = ask(json::parse(c.request), slot, c.read_only ? read_only : env).dump();
    // The mark at the end is three bytes long in UTF-8. Both sides are cut to the expected length
    // less 3, which leaves a comparison of prefixes.
    if (c.answer.ends_with("…"))
      EXPECT_EQ(got.substr(0, c.answer.size() - 3), c.answer.substr(0, c.answer.size() - 3));
    else
      EXPECT_EQ(got, c.answer);
  }
  // Without a version in the request the server names its own default. A client that asks for
  // 2024-11-05 gets that version back.
  const json init = ask(json::parse(R"({"id":1,"method":"initialize"})"), slot, env);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"].dump(), R"({"name":"tarnwell-computer","version":"1.0.0"})");
  EXPECT_EQ(init["result"].size(), 4u);
  EXPECT_EQ(ask(json::parse(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"), slot, env)
                ["result"]["protocolVersion"],
            "2024-11-05");
  // A read-only chat sees half of the tools, the same five that carry the reading hint.
  EXPECT_EQ(ask(json::parse(R"({"id":1,"method":"tools/list"})"), slot, read_only)["result"]["tools"].size(), 5u);
  EXPECT_EQ(ask(json::parse(R"({"id":1,"method":"tools/list"})"), slot, env)["result"]["tools"].size(), 10u);
  EXPECT_EQ(e.made, 1);  // the read-only refusal built nothing; the engine stays for later calls
}

TEST(ComputerMcp, ADesktopThatCannotBeMadeIsAToolErrorAndTriedAgain) {
  tw::VirtualClock clock;
  Engines e;
  e.fail = "no X display (DISPLAY is not set)";
  mcp_bridge::Slot slot;
  mcp::Env env{false, e.maker()};
  const json call = json::parse(R"({"id":1,"method":"tools/call","params":{"name":"apps"}})");
  EXPECT_EQ(ask(call, slot, env)["result"].dump(),
            R"j({"content":[{"text":"no X display (DISPLAY is not set)","type":"text"}],"isError":true})j");
  // A failure must leave the slot empty. If something half made stayed there, the next call would
  // use it instead of trying again.
  EXPECT_FALSE(slot.facade);
  e.fail.reset();
  // The very same request succeeds once the cause is gone, with no restart in between.
  EXPECT_FALSE(ask(call, slot, env)["result"].contains("isError"));
  EXPECT_EQ(e.made, 1);
}

TEST(ComputerMcp, ArgumentRules) {
  // parse_call returns a variant, and std::get throws if the tool name led to another argument
  // type, so each helper also checks which type was chosen.
  auto snapshot = [](const char* args) { return std::get<SnapshotArgs>(mcp::parse_call("snapshot", json::parse(args))); };
  EXPECT_EQ(snapshot(R"({"max_lines":12})").max_lines, 12u);
  // A limit that is not a whole, non-negative number counts as not given and raises no error. 1e2
  // falls under this because JSON reads it as a floating point value. Arguments that are not an
  // object are treated like an empty one.
  for (const char* absent : {R"({"max_lines":12.5})", R"({"max_lines":-1})", R"({"max_lines":"50"})",
                             R"({"max_lines":1e2})", R"({"max_lines":null})", "[]", "7"})
    EXPECT_FALSE(snapshot(absent).max_lines) << absent;
  // For optional text an empty string means the same as leaving it out, and so does a value of
  // another type.
  EXPECT_FALSE(snapshot(R"({"app":""})").app);
  EXPECT_FALSE(snapshot(R"({"app":5})").app);
  EXPECT_EQ(snapshot(R"({"app":"Probe","window":"W","within":"e3"})").within, "e3");

  auto wait = [](const char* args) {
    return std::get<mcp::args::Find>(mcp::parse_call("find", json::parse(args))).wait.count();
  };
  // The wait is held between 0 and 30 seconds: 120 becomes 30 and -5 becomes 0, while 2.5 passes
  // unchanged. A number written as a string is ignored and leaves the default of 0.
  EXPECT_EQ(wait(R"({"text":"a","wait_seconds":120})"), 30.0);
  EXPECT_EQ(wait(R"({"text":"a","wait_seconds":-5})"), 0.0);
  EXPECT_EQ(wait(R"({"text":"a","wait_seconds":"10"})"), 0.0);
  EXPECT_EQ(wait(R"({"text":"a","wait_seconds":2.5})"), 2.5);
  EXPECT_EQ(wait(R"({"text":"a"})"), 0.0);

  auto kind = [](const char* args) {
    return std::get<mcp::args::Click>(mcp::parse_call("click", json::parse(args))).kind;
  };
  // Right wins over double when both are set, giving 2. Only real booleans count, so 1 and "yes"
  // leave a plain click, 0.
  EXPECT_EQ(kind(R"({"ref":"e1","right":true,"double":true})"), 2);
  EXPECT_EQ(kind(R"({"ref":"e1","double":true})"), 1);
  EXPECT_EQ(kind(R"({"ref":"e1","double":1,"right":"yes"})"), 0);

  // Typing an empty text is allowed, for instance to clear a field, whereas find rejects an empty
  // text in the table below.
  EXPECT_EQ(std::get<mcp::args::Type>(mcp::parse_call("type", json::parse(R"({"text":""})"))).text, "");
  EXPECT_EQ(std::get<mcp::args::PressKey>(mcp::parse_call("press_key", json::parse(R"({"key":"enter"})"))).keys,
            "enter");
  // keys is preferred, and key is used when keys is not there.
  EXPECT_EQ(
      std::get<mcp::args::PressKey>(mcp::parse_call("press_key", json::parse(R"({"keys":"cmd+l","key":"enter"})"))).keys,
      "cmd+l");
  auto open = [](const char* args) { return std::get<mcp::args::Open>(mcp::parse_call("open", json::parse(args))); };
  // The target is taken from the first of these that is not empty: target, url, then app. When app
  // fills that role it is the thing to open, so the app field itself stays unset, as the Safari
  // case shows. With a target present, app keeps its own meaning.
  EXPECT_EQ(open(R"({"target":"","url":"https://example.com/"})").target, "https://example.com/");
  const auto by_name = open(R"({"app":"Safari","front":true})");
  EXPECT_EQ(by_name.target, "Safari");
  EXPECT_FALSE(by_name.app);
  EXPECT_TRUE(by_name.front);
  EXPECT_EQ(open(R"({"target":"x","app":"Firefox"})").app, "Firefox");

  struct Missing {
    const char* tool;
    const char* args;
    const char* error;
  };
  // An empty string or a wrong type counts as missing for required text. The message for press_key
  // names keys even though key would be accepted too.
  const Missing missing[] = {
      {"find", "{}", "`text` is required"},
      {"find", R"({"text":""})", "`text` is required"},
      {"click", R"({"ref":7})", "`ref` is required"},
      {"type", R"({"text":null})", "`text` is required"},
      {"press_key", R"({"keys":""})", "`keys` is required"},
      {"scroll", "[]", "`direction` is required"},
      {"open", R"({"target":"","url":""})", "`target` is required: a URL or an app name"},
      {"Apps", "{}", "unknown tool \"Apps\""},
  };
  for (const Missing& m : missing)
    EXPECT_EQ(error_of([&] { mcp::parse_call(m.tool, json::parse(m.args)); }), m.error) << m.tool << m.args;
}

TEST(ComputerMcp, ToolResults) {
  // Three bytes fill one base64 group exactly and need no padding. Two bytes, as in the next case,
  // end in one equals sign.
  EXPECT_EQ(mcp::tool_result({mcp::Outcome::Kind::image, std::string("\xff\xd8\xff", 3)}).dump(),
            R"({"content":[{"data":"/9j/","mimeType":"image/jpeg","type":"image"}]})");
  EXPECT_EQ(mcp::tool_result({mcp::Outcome::Kind::image, "ab"}).dump(),
            R"({"content":[{"data":"YWI=","mimeType":"image/jpeg","type":"image"}]})");
  // The error and its causes are joined with colons from the outermost inwards, so the reader gets
  // the reason and not just the failed step.
  EXPECT_EQ(mcp::tool_result(mcp::Outcome::failure(tw::Error("cannot press e12", {"the element is gone", "why"})))
                .dump(),
            R"({"content":[{"text":"cannot press e12: the element is gone: why","type":"text"}],"isError":true})");
}

// ---- Lines through the bridge loop ------------------------------------------------

// The loop on two pipes with the computer tools behind it; the daemon
// allows the four served methods.
class Server : public tarnwell::testing::BridgeOnPipes {
 public:
  // The first function is the gate the loop asks about a method, and it counts the questions. The
  // second answers what the gate lets through, using a copy of env.
  explicit Server(mcp::Env env, mcp_bridge::Options options = {})
      : BridgeOnPipes(
            [this](std::string_view m) {
              ++asked;
              return m == "ping" || m == "initialize" || m == "tools/list" || m == "tools/call";
            },
            [env](mcp_bridge::Slot& s, const json& m) { return mcp::handle(m, s, env); }, options) {}
  // Sends one line and then blocks for one line, so it suits requests that get an answer. A
  // notification would leave it waiting.
  json answer(std::string_view request) {
    send(std::string(request) + "\n");
    return json::parse(line());
  }
  // Atomic because the loop's callback raises it while the test reads it.
  std::atomic<int> asked{0};
};

// Works for results and for tool errors, which both carry content. A protocol error has no result
// to read.
std::string text_of(const json& answer) { return answer["result"]["content"][0]["text"]; }

TEST(ComputerMcpLines, EdgeCases) {
  tw::VirtualClock clock;  // the engine's pauses move virtual time
  Engines e;
  Server s({false, e.maker()});
  struct Case {
    std::string line;
    std::string answer;  // "" for none
    int asks;
  };
  // Blank lines are dropped, including one that holds just a no-break space. A notification is
  // dropped without asking the gate. A refused method gets a shorter message than mcp::handle
  // gives, because the request never reaches it. Two objects on one line make the whole line a
  // parse error, so the first is not answered either.
  const Case cases[] = {
      {"", "", 0},
      {" \t ", "", 0},
      {"\xc2\xa0", "", 0},
      {R"({"method":"notifications/initialized","jsonrpc":"2.0"})", "", 0},
      {R"({"id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})", 1},
      {R"({"id":2,"method":"ping"} {"id":3,"method":"ping"})", "parse error", 0},
      {R"({"id":2,"method":"ping"}x)", "parse error", 0},
      {R"({"id":2,"method":"pi)", "parse error", 0},
      {R"({"id":4,"method":"ping"})", R"({"id":4,"jsonrpc":"2.0","result":{}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int before = s.asked;
    s.send(c.line + "\n");
    // Silence is not waited for. A line answered by mistake would still show, because the next
    // read would receive that answer in place of the expected one.
    if (c.answer.empty()) continue;
    const std::string got = s.line();
    if (c.answer == "parse error") {
      const json a = json::parse(got);
      // The id is null because a line that does not parse has no id to repeat.
      EXPECT_EQ(a["id"], nullptr);
      EXPECT_EQ(a["error"]["code"], -32700);
      EXPECT_TRUE(a["error"]["message"].get<std::string>().starts_with("parse error: ")) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    // Read after the answer has arrived, so the gate has already been asked about this line.
    EXPECT_EQ(s.asked - before, c.asks);
  }
  // The aliases and the engine behind the loop.
  EXPECT_EQ(text_of(s.answer(R"({"id":5,"method":"tools/call","params":{"name":"apps"}})")),
            "- Probe (pid 40) [frontmost]: \"Probe\"\n");
  const json pressed = s.answer(R"({"id":6,"method":"tools/call","params":{"name":"press_key","arguments":{"key":"enter"}}})");
  EXPECT_FALSE(pressed["result"].contains("isError")) << pressed;
  EXPECT_TRUE(text_of(pressed).starts_with("pressed enter.")) << pressed;
  const json opened = s.answer(
      R"({"id":7,"method":"tools/call","params":{"name":"open","arguments":{"target":"","url":"https://example.com/"}}})");
  EXPECT_TRUE(text_of(opened).starts_with("opened https://example.com/ behind")) << opened;
  // The end of input is how the loop is told to stop. The empty result means it ended without an
  // error, and the empty rest means it wrote nothing beyond the answers already read.
  s.close_input();
  EXPECT_EQ(s.result(), "");
  EXPECT_EQ(s.rest(), "");
  EXPECT_EQ(e.made, 1);
}

TEST(ComputerMcpLines, IdleDropsTheEngineAndItsRefs) {
  tw::VirtualClock clock;
  Engines e;
  std::mutex mu;
  std::condition_variable cv;
  int releases = 0;
  mcp_bridge::Options options;
  // Called by the loop and not by the test, so the counter is guarded by the mutex and the waiting
  // test is woken.
  options.on_idle_release = [&] {
    std::lock_guard l(mu);
    ++releases;
    cv.notify_all();
  };
  Server s({false, e.maker()}, options);
  const json found = s.answer(R"({"id":1,"method":"tools/call","params":{"name":"find","arguments":{"text":"Press"}}})");
  const std::string hit = text_of(found);
  const auto at = hit.find("[ref=");
  ASSERT_NE(at, std::string::npos) << found;
  // The ref lies between the 5 characters of "[ref=" and the closing bracket. With the tag at 10
  // and "[ref=e1]" there, the bracket is at 17, and 17 - 10 - 5 gives the 2 characters of e1.
  const std::string ref = hit.substr(at + 5, hit.find(']', at) - at - 5);
  // Shows that the ref works while its engine is alive, so the later refusal can be put down to
  // the idle release.
  EXPECT_TRUE(text_of(s.answer(R"({"id":2,"method":"tools/call","params":{"name":"click","arguments":{"ref":")" + ref +
                               R"("}}})"))
                  .starts_with("pressed button \"Press me\"."));
  // Time moves in steps until the loop lets the engine go (180 s after the last line).
  std::chrono::seconds idle{0};
  for (;;) {
    std::unique_lock l(mu);
    if (releases >= 1) break;
    // The lock is let go before the clock moves, because the release callback needs the same mutex
    // and would otherwise be held up.
    l.unlock();
    clock.advance(5s);
    idle += 5s;
    l.lock();
    // Up to 5 ms of real time per step lets the loop react to the new virtual time. If it is
    // slower, the clock moves further than needed, so only the lower bound of 180 s is checked.
    cv.wait_for(l, 5ms, [&] { return releases >= 1; });
  }
  EXPECT_GE(idle, 180s);
  // The first 18 bytes end just after the P of the window's title, since the middle dot takes two
  // bytes. This call also makes the second engine.
  EXPECT_EQ(text_of(s.answer(R"({"id":3,"method":"tools/call","params":{"name":"snapshot"}})")).substr(0, 18),
            "Probe · window \"P");
  // The new engine knows elements of its own, so an old ref has to be refused. Matching it to
  // whatever now has that number could click the wrong thing.
  const json expired =
      s.answer(R"({"id":4,"method":"tools/call","params":{"name":"click","arguments":{"ref":")" + ref + R"("}}})");
  EXPECT_EQ(text_of(expired), ref + " is from an earlier look that has expired; take a new snapshot");
  EXPECT_EQ(expired["result"]["isError"], true);
  EXPECT_EQ(e.made, 2);
  s.close_input();
  EXPECT_EQ(s.result(), "");
}

// ---- The consent client -------------------------------------------------------------

// One HTTP exchange on a loopback listener: what arrived and from where.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor;
  // Declared last, so it is destroyed first. The future of std::async waits for its thread when
  // destroyed, and the acceptor and io context that the thread uses are still there at that point.
  // It also means an exchange that never happens would block the destructor.
  std::future<std::pair<std::string, std::string>> got;  // (peer address, request)

  Listener(const char* address, std::string reply)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
    // Port 0 in the line above lets the system choose a free port. The socket is listening before
    // the thread starts, so a client may connect as soon as the constructor returns.
    got = std::async(std::launch::async, [this, reply] {
      tcp::socket s(io);
      acceptor.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      // read_until can take in more than the header, so everything received is kept, including any
      // part of the body.
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const auto cl = head.find("Content-Length: ");
      // 16 is the length of the header name with its colon and space. stoul stops at the line
      // break. No such header counts as an empty body.
      const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      const std::size_t header_end = head.find("\r\n\r\n") + 4;
      // Reads on until the announced body is complete. An early close ends the loop, and what did
      // arrive is returned for the test to judge.
      while (head.size() < header_end + length) {
        char c[512];
        boost::system::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(c), ec);
        if (ec) break;
        head.append(c, n);
      }
      // An empty reply writes nothing, and the socket then closes at the end of the thread. The
      // test of a daemon that does not answer uses this.
      asio::write(s, asio::buffer(reply));
      return std::make_pair(s.remote_endpoint().address().to_string(), head);
    });
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

TEST(ComputerConsentClient, ListenRules) {
  // These are refused by connect itself, before any check call. A bare host name or an address
  // without a port fails in the address parser, so localhost is rejected for its form and not for
  // being remote.
  EXPECT_EQ(error_of([] { consent::connect("192.168.1.5:7878", "h"); }),
            "computer tool approval requires a local daemon");
  EXPECT_EQ(error_of([] { consent::connect("[fe80::1]:7878", "h"); }), "computer tool approval requires a local daemon");
  EXPECT_EQ(error_of([] { consent::connect("localhost:7878", "h"); }),
            "invalid daemon listen address: invalid listen address localhost:7878: invalid socket address syntax");
  EXPECT_EQ(error_of([] { consent::connect("127.0.0.1", "h"); }),
            "invalid daemon listen address: invalid listen address 127.0.0.1: invalid socket address syntax");

  struct Case {
    std::string listen_host;  // the configuration's host
    const char* bound;        // where the daemon listens
    const char* peer;         // what the daemon sees
    std::string reply;
    int status;
  };
  const Case cases[] = {
      {"0.0.0.0", "127.0.0.1", "127.0.0.1", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", 403},
      {"[::]", "::1", "::1", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n", 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen_host);
    Listener l(c.bound, c.reply);
    auto client = consent::connect(c.listen_host + ":" + std::to_string(l.port()), "the-handle");
    // A refusal comes back as a status and not as an exception. Exceptions are for exchanges that
    // did not complete.
    EXPECT_EQ(client->check({"org.example.probe", "Probe", true}), c.status);
    // Waits for the listener's thread to finish, after which the whole request is available.
    auto [peer, request] = l.got.get();
    EXPECT_EQ(peer, c.peer);
    EXPECT_TRUE(request.starts_with("POST /internal/computer-consent HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer the-handle\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
    // The body is compared as text, so the order identity, name, control is fixed as well.
    EXPECT_TRUE(request.ends_with(R"({"identity":"org.example.probe","name":"Probe","control":true})")) << request;
  }
}

TEST(ComputerConsentClient, NoDaemonIsATransportError) {
  // Binding to port 0 and closing again gives a port that was free a moment ago, so the connection
  // is refused instead of reaching some other service.
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto client = consent::connect("127.0.0.1:" + std::to_string(port), "h");
  EXPECT_EQ(error_of([&] { client->check({"a", "b", false}); }),
            "cannot reach the daemon for approval: Connection refused");
  // A daemon that closes without answering.
  Listener l("127.0.0.1", "");
  auto quiet = consent::connect("127.0.0.1:" + std::to_string(l.port()), "h");
  // The connection succeeds here and the answer fails, so the message differs from the one for a
  // daemon that cannot be reached.
  EXPECT_EQ(error_of([&] { quiet->check({"a", "b", false}); }), "no answer to the approval request: end of stream");
}

// The 79 s limit on virtual time: an answer just inside it still counts; a
// daemon that stays silent gets the limit's error at 79 s, not before.
TEST(ComputerConsentClient, AnswerLimitOnVirtualTime) {
  struct Case {
    std::chrono::milliseconds wait;  // virtual time that passes once the request is in
    bool answers;                    // then the daemon answers 204, or stays silent
    std::string outcome;
  };
  // The two cases lie 1 ms apart on either side of the limit, which pins it from below and above.
  const Case cases[] = {
      {consent::kAnswerLimit - 1ms, true, "204"},
      {consent::kAnswerLimit, false, "no answer to the approval request: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    tw::VirtualClock clock;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = consent::connect("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "h");
    // check blocks until there is an answer or a timeout, so it runs on its own thread while this
    // one plays the daemon and moves the clock.
    auto outcome = std::async(std::launch::async, [&] {
      int status = 0;
      const std::string error = error_of([&] { status = client->check({"a", "b", true}); });
      // error_of returns "no error" when nothing was thrown. The status then takes its place, so
      // one string covers both outcomes.
      return error == "no error" ? std::to_string(status) : error;
    });
    // Once the request has arrived the client waits for the answer's head;
    // its limit started before it connected.
    tcp::socket s(io);
    acceptor.accept(s);
    asio::streambuf buf;
    // Waits for the end of the request's header before time is moved, so that the limit is tested
    // while the client waits for an answer and not while it is still sending.
    asio::read_until(s, buf, "\r\n\r\n");
    clock.advance(c.wait);
    if (c.answers) {
      // A limit shorter than the one promised would have ended the wait by now.
      EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout);
      asio::write(s, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
    }
    // Real time, as a bound for a client that does not notice the virtual limit.
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.outcome);
  }
}

TEST(ComputerConsent, RequestValidation) {
  struct Case {
    std::string identity, name;
    bool ok;
  };
  // Each text may have up to 256 bytes, counted in bytes and not characters: 255 letters and one
  // two-byte letter are 256 characters but 257 bytes, and fail. Control characters are refused,
  // including 0x7f and U+009F, which is two bytes in UTF-8. Text made up of spaces alone is
  // refused too, also with the wide space U+3000, while accented letters pass.
  const Case cases[] = {
      {std::string(256, 'a'), "n", true},
      {std::string(257, 'a'), "n", false},
      {"a", std::string(255, 'n') + "\xc3\xa9", false},  // 257 bytes
      {"org.example", "Ünïcödé", true},
      {"a\nb", "n", false},
      {"a", "\x7f", false},
      {"a", "n\xc2\x9f", false},
      {"", "n", false},
      {"a", " \t", false},
      {"a", "\xe3\x80\x80", false},  // ideographic space only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity + "|" + c.name);
    consent::Request r{c.identity, c.name, false};
    if (c.ok)
      EXPECT_NO_THROW(r.validate());
    else
      EXPECT_EQ(error_of([&] { r.validate(); }), "invalid application identity");
  }
}

// ---- The server entry -------------------------------------------------------------

TEST(ComputerAgentServers, Entry) {
  using tw_protocol::agent::AccessMode;
  const std::filesystem::path exe = "/opt/tw/tarnwell";
  // No entry is made when the feature is off, or when the path of the program to start is unknown.
  EXPECT_TRUE(servers_for(false, AccessMode::Full, "h", exe, std::nullopt).empty());
  EXPECT_TRUE(servers_for(true, AccessMode::Full, "h", std::nullopt, std::nullopt).empty());
  // The entry copies these variables from the environment, so both are fixed for the test: one
  // set, one removed.
  tarnwell::testing::ScopedEnv display("DISPLAY", ":42");
  tarnwell::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // The byte 0xff cannot occur in UTF-8. The argument has to be valid text, so it is expected to
  // arrive as the replacement character, the three bytes ef bf bd.
  auto ask = servers_for(true, AccessMode::Ask, "the-handle", exe, std::filesystem::path("/d/control\xff.sock"));
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0].name, "computer");
  EXPECT_EQ(ask[0].command, exe);
  EXPECT_EQ(ask[0].args, (std::vector<std::string>{"mcp", "--control-socket", "/d/control\xef\xbf\xbd.sock"}));
  // In Ask mode the entry lists the reading tools. The arguments hold no --read-only, so the
  // acting tools are still served.
  EXPECT_EQ(ask[0].tools, mcp::kReadingTools);
  EXPECT_EQ(ask[0].env.at("TARNWELL_APPROVAL_HANDLE"), "the-handle");
  EXPECT_EQ(ask[0].env.at("DISPLAY"), ":42");
  // A variable that is not set is left out and not passed on as an empty one.
  EXPECT_FALSE(ask[0].env.count("DBUS_SESSION_BUS_ADDRESS"));
  // The handle travels in the environment alone, because other users on a machine can often see a
  // process's arguments.
  for (const auto& a : ask[0].args) EXPECT_EQ(a.find("the-handle"), std::string::npos);
  auto read_only = servers_for(true, AccessMode::ReadOnly, "h", exe, std::nullopt);
  // Without a control socket its option is left out altogether, and the access mode adds the flag
  // that makes the server refuse to act.
  EXPECT_EQ(read_only[0].args, (std::vector<std::string>{"mcp", "--read-only"}));
}

}  // namespace
}  // namespace tarnwell::computer::TW_UNIT_ID
