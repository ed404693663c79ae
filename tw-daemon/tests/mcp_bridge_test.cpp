/*
 * Runs the MCP bridge on pipes and checks what it answers to each line written to its input. A
 * line is parsed, a message with an id is first put to the allow callback, and what passes goes to
 * the handler, whose result comes back as one line of JSON. Tests send lines, read answers with
 * line(), and finally take result(), which is empty after a normal end of input and otherwise
 * holds the error text, and rest(), the output left unread.
 */
#include "tw-daemon/src/mcp_bridge.hpp"
#include "tw-daemon/tests/bridge_pipes.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace TW_UNIT_ID {

namespace bridge = tarnwell::mcp_bridge;
using json = nlohmann::json;

namespace {

using Bridge = tarnwell::testing::BridgeOnPipes;

// The counter is held by pointer and must outlive the bridge. It is atomic so that it can be
// raised on one thread and read on another.
bridge::Allows allow_only(std::string method, std::atomic<int>* asked = nullptr) {
  return [method, asked](std::string_view m) {
    if (asked) ++*asked;
    return m == method;
  };
}

// Answers notifications too, which makes it visible that a line reached the handler at all.
std::optional<json> echo(bridge::Slot&, const json& m) { return json{{"echo", m}}; }

TEST(McpBridge, BlankInputGivesNothing) {
  Bridge b(allow_only("ping"), echo);
  // Blank lines, including one with just a tab and a carriage return, give neither an answer nor a
  // parse error.
  b.send("\n   \n\t\r\n\n");
  b.close_input();
  EXPECT_EQ(b.result(), "");
  EXPECT_EQ(b.rest(), "");
}

TEST(McpBridge, AnswersByKindOfLine) {
  std::atomic<int> asked{0};
  Bridge b(allow_only("tools/list", &asked), echo);
  struct Case {
    std::string line, answer;
    int asks;  // questions to the daemon this line costs
  };
  // The presence of an id decides whether the daemon is asked: a null id still costs one question,
  // and so does a method that is not a string. Messages without an id, arrays and bare numbers go
  // to the handler unasked.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"agent.list"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})", 1},
      {R"({"id":"seven","method":"secrets"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":"seven","jsonrpc":"2.0"})", 1},
      {R"({"id":1.5,"method":3})", R"({"error":{"code":-32601,"message":"method not found"},"id":1.5,"jsonrpc":"2.0"})",
       1},
      {R"({"id":null})", R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})", 1},
      {R"({"id":2,"method":"tools/list"})", R"({"echo":{"id":2,"method":"tools/list"}})", 1},
      {R"({"method":"notifications/initialized"})", R"({"echo":{"method":"notifications/initialized"}})", 0},
      {"[1,2]", R"({"echo":[1,2]})", 0},
      {"  42\r", R"({"echo":42})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The counter runs on over the whole table, so each row compares the difference. Reading the
    // answer first makes sure that the question has already been counted.
    int before = asked;
    b.send(c.line + "\n");
    EXPECT_EQ(b.line(), c.answer);
    EXPECT_EQ(asked - before, c.asks);
  }
  b.send("{\n");
  EXPECT_EQ(b.line(),
            R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  // A parse error has no id to quote, so the answer carries null, and the bridge goes on serving:
  // the second bad line still gets its own answer.
  for (std::string bad : {R"({"id":1,)", "nul"}) {
    SCOPED_TRACE(bad);
    b.send(bad + "\n");
    json a = json::parse(b.line());
    EXPECT_EQ(a["id"], nullptr);
    EXPECT_EQ(a["jsonrpc"], "2.0");
    EXPECT_EQ(a["error"]["code"], -32700);
    EXPECT_EQ(a["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u);
  }
  b.close_input();
  EXPECT_EQ(b.result(), "");
}

TEST(McpBridge, ALineThatIsNotUtf8EndsTheBridge) {
  Bridge b(allow_only("ping"), echo);
  b.send(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(b.line(), R"({"echo":{"id":1,"method":"ping"}})");
  // The first line holds a byte that is not valid UTF-8. Unlike bad JSON this ends the bridge, so
  // the good request sent along with it stays unanswered.
  b.send("{\"a\":\"\xff\"}\n" R"({"id":2,"method":"ping"})" "\n");
  EXPECT_EQ(b.result(), "cannot read standard input");
  EXPECT_EQ(b.rest(), "");
}

TEST(McpBridge, DaemonErrorsEndTheBridge) {
  // An exception from the allow callback is not turned into an answer; its message becomes the
  // bridge's result.
  Bridge b([](std::string_view) -> bool { throw tw::Error("unexpected end of file"); }, echo);
  b.send(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(b.result(), "unexpected end of file");
  EXPECT_EQ(b.rest(), "");
}

TEST(McpBridge, IdleReleasesTheFacadeAndKeepsServing) {
  tw::VirtualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int releases = 0;
  bridge::Options options;
  // The callback refers to the mutex, the condition variable and the counter, which are declared
  // before the bridge and so outlive it.
  options.on_idle_release = [&] {
    std::lock_guard l(mu);
    ++releases;
    cv.notify_all();
  };
  // The handler says whether it found a facade, then makes one.
  auto handler = [](bridge::Slot& slot, const json& m) -> std::optional<json> {
    json a = {{"id", m["id"]}, {"had_facade", slot.facade != nullptr}};
    slot.facade = std::make_shared<int>(1);
    return a;
  };
  Bridge b(allow_only("tools/call"), handler, options);
  b.send(R"({"id":1,"method":"tools/call"})" "\n");
  EXPECT_EQ(b.line(), R"({"had_facade":false,"id":1})");
  b.send(R"({"id":2,"method":"tools/call"})" "\n");
  EXPECT_EQ(b.line(), R"({"had_facade":true,"id":2})");
  // At 179 s the facade is still there, and request 3 starts the idle time anew. Without that
  // restart the first 5 s step below would already release it.
  clock.advance(std::chrono::seconds(179));
  b.send(R"({"id":3,"method":"tools/call"})" "\n");
  EXPECT_EQ(b.line(), R"({"had_facade":true,"id":3})");
  // Step through virtual time until the bridge lets the facade go: never
  // before 180 s have passed since its last answer.
  std::chrono::seconds idle{0};
  for (;;) {
    std::unique_lock l(mu);
    if (releases >= 1) break;
    // Unlocked before the clock moves, because the release callback takes the same mutex. The
    // short real wait afterwards gives the bridge time to react to the new virtual time.
    l.unlock();
    clock.advance(std::chrono::seconds(5));
    idle += std::chrono::seconds(5);
    l.lock();
    cv.wait_for(l, std::chrono::milliseconds(5), [&] { return releases >= 1; });
  }
  EXPECT_GE(idle, std::chrono::seconds(180));
  b.send(R"({"id":4,"method":"tools/call"})" "\n");
  EXPECT_EQ(b.line(), R"({"had_facade":false,"id":4})");
  b.close_input();
  EXPECT_EQ(b.result(), "");
}

}  // namespace

}  // namespace TW_UNIT_ID
