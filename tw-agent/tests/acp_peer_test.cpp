// The ACP driver against a real agent: a small Node program built on the
// Agent Client Protocol SDK from npm (tests/peers/acp-test-agent.mjs) runs as
// the child. Its SDK checks every line the driver writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tw-agent/src/acp.hpp"
#include "tw-agent/tests/acp_events.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw_test_paths.hpp"

namespace {

using namespace tw_agent;
using namespace tw_agent::acp;
using namespace std::chrono_literals;
using tw_agent_test::describe;
using tw_agent_test::until;
using tw_protocol::timeline::DecisionAllow;
using tw_protocol::timeline::DecisionDeny;

// Walks PATH from left to right and gives the first "node" this process may execute, or none.
std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  // The fallback applies only when PATH is unset. A PATH that is set but empty skips the loop and
  // gives none.
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    // Without a colon `colon` is npos, so the rest is taken whole as the last entry. For "/a:/b"
    // the first pass tries "/a" and leaves "/b", and the second tries "/b" and leaves the loop. An
    // empty entry gives the relative path "node", looked up in the current folder.
    fs::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / "node").c_str(), X_OK) == 0) return dir / "node";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Gives each test its own temporary folder and the start options for running the Node agent in it.
// Where the npm packages or Node itself are absent, the tests are skipped instead of failing.
class AcpPeer : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here at once and the test body does not run. Both skip checks come
  // before the folder is made, so a skipped test leaves `dir` empty.
  void SetUp() override {
    fs::path peers = fs::path(TW_SOURCE_DIR) / "tests/peers";
    if (!fs::exists(peers / "node_modules/@agentclientprotocol/sdk/package.json"))
      GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
    auto n = find_node();
    if (!n) GTEST_SKIP() << "node not found";
    node = *n;
    script = peers / "acp-test-agent.mjs";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tw-acp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when `dir` is still empty and there is
    // nothing to remove.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // The defaults that tests start from; a test changes its own copy before passing it to the
  // driver.
  StartOptions options() const {
    StartOptions o;
    o.provider = *Provider::parse("testagent");
    o.agent_id = "agent-1";
    o.program = node;
    o.args = {script.string()};
    o.cwd = dir;
    // The temporary folder is both the working folder and HOME, which keeps the owner's own
    // settings out of the run. Node is started by its full path, so it need not lie on this
    // shorter PATH.
    o.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.string()}};
    return o;
  }

  // The requests the agent logged to its standard error.
  static std::vector<std::string> received(const AcpDriver& d) {
    // Keeps the lines that start with "got " and drops that prefix, so "got initialize {...}"
    // becomes "initialize {...}". A last line without a newline is still looked at.
    std::vector<std::string> out;
    std::string tail = d.process->stderr_tail();
    size_t pos = 0;
    while (pos < tail.size()) {
      size_t nl = tail.find('\n', pos);
      std::string line = tail.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.starts_with("got ")) out.push_back(line.substr(4));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }

  // Virtual time moves this much per idle millisecond: slowly, so a busy
  // machine running the Node agent does not reach the driver's limits.
  static constexpr auto kStep = 1ms;
  // For the test that waits out the cancel grace period.
  static constexpr auto kCoarseStep = 20ms;

  tw_agent_test::Harness h;
  fs::path node, script, dir;
};

// Takes one session through start, a refused file read, a streamed turn, a turn with a permission
// request and the exit. Each stage adds one list to `steps`, and the tables are checked after the
// run.
TEST_F(AcpPeer, StartStreamPermissionAndExit) {
  // The channel lives outside the coroutine: the driver gets the sender, and the test reads the
  // receiver.
  auto channel = make_event_channel(h.rt.executor());
  StartOptions o = options();
  o.model = "fast";
  o.effort = "high";
  o.instructions = "Be brief.";
  o.mcp_servers = {{"computer", "/opt/tarnwell/tarnwell", {"mcp"}, {}}};
  std::vector<std::vector<std::string>> steps;
  std::vector<std::string> requests;
  h.run<int>([&]() -> tw::Task<int> {
    AcpDriver d = co_await AcpDriver::start(o, channel.sender);
    // The models event precedes the session event, so waiting for "session" collects both.
    steps.push_back(co_await until(channel.receiver, "session"));

    // A first prompt carries the start instructions; this one exercises the
    // refusal of file-system requests.
    TurnInput fs_turn{"fs", {}};
    co_await d.send(fs_turn);
    steps.push_back(co_await until(channel.receiver, "turn_ended"));

    TurnInput hello{"hello", {}};
    co_await d.send(hello);
    std::optional<std::string> second;
    try {
      // No events are awaited between the two sends, so the first prompt is still running and this
      // one has to throw. The next list holds a single "turn_started", which shows that the
      // refused prompt began no turn.
      co_await d.send(hello);
    } catch (const tw::Error& e) {
      second = e.message();
    }
    steps.push_back({second.value_or("second send accepted")});
    steps.push_back(co_await until(channel.receiver, "turn_ended"));

    d.set_mode(AccessMode::Ask);
    TurnInput tool{"tool", {}};
    co_await d.send(tool);
    // The wait stops at the request because the turn goes on only once it is answered; the rest of
    // the turn is collected after the answer.
    auto asked = co_await until(channel.receiver, "permission");
    steps.push_back(asked);
    // The agent numbers its own requests from 0; its file read took 0.
    co_await d.respond(request_prefix("acp", "agent-1") + "1", DecisionAllow{true});
    // An answer uses the request up, so a second one with the same id throws. This text stays in
    // the table only if it does not.
    std::string again = "answered twice";
    try {
      co_await d.respond(request_prefix("acp", "agent-1") + "1", DecisionAllow{true});
    } catch (const tw::Error& e) {
      again = e.message();
    }
    steps.push_back({again});
    steps.push_back(co_await until(channel.receiver, "turn_ended"));

    std::string steer = "steered";
    try {
      co_await d.steer(hello);
    } catch (const tw::Error& e) {
      steer = e.message();
    }
    steps.push_back({steer});

    // Copied out here because the driver is local to this coroutine and is gone by the time the
    // requests are checked.
    requests = received(d);
    co_await d.shutdown();
    steps.push_back(co_await until(channel.receiver, "exited"));
    co_return 0;
  }, kStep);

  // Request ids are this prefix plus the agent's own number, so the tables below build them the
  // same way as the calls to `respond`.
  const std::string prefix = request_prefix("acp", "agent-1");
  // In the text keys the first number rises with each turn and the second with each text. The
  // second does not start over with a new turn: after "2:3:m1" comes "3:4:".
  std::vector<std::vector<std::string>> want = {
      {"models smart* fast tiny", "session s-1 fast"},
      {"turn_started", "delta 1:1: refused -32601 tarnwell does not offer fs/read_text_file", "done 1:1:",
       "turn_ended completed err=- in=- out=- cost=-"},
      {"a turn is already running"},
      {"turn_started", "delta/r 2:2: thinking", "done/r 2:2:", "delta 2:3:m1 Hel", "delta 2:3:m1 lo",
       R"(todos [{"text":"say hello","status":"completed"},{"text":"wave","status":"pending"}])", "done 2:3:m1",
       "turn_ended completed err=- in=1200 out=300 cost=-"},
      {"turn_started",
       R"(tool_started t1 execute {"type":"shell","command":"git status","cwd":null,"output":null,"exit_code":null})",
       "permission " + prefix + "1 commandExecution git status"},
      {"permission request is no longer pending"},
      {R"(tool_finished t1 completed out=On branch main err=- {"type":"shell","command":"git status","cwd":null,"output":"On branch main","exit_code":0})",
       "delta 3:4: chose always", "done 3:4:", "turn_ended completed err=- in=- out=- cost=0.00"},
      {"ACP agents take one prompt at a time"},
      {"exited -"},  // stopped by the driver itself, not an unexpected end
  };
  // The sizes must match before the loop, which indexes both lists by the same `i`. ASSERT macros
  // leave through a plain `return`, which a coroutine does not allow, so these checks stand
  // outside the lambda.
  ASSERT_EQ(steps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(steps[i], want[i]) << "step " << i;

  // What the agent received, as its SDK parsed it.
  ASSERT_GE(requests.size(), 5u);
  // Only the first five requests are compared; those of the later turns may follow them.
  EXPECT_EQ(requests[0],
            R"(initialize {"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false,"auth":{"terminal":false}},"clientInfo":{"name":"tarnwell","title":"Tarnwell","version":"1.0.0"}})");
  EXPECT_EQ(requests[1],
            R"(session/new {"cwd":")" + dir.string() +
                R"(","mcpServers":[{"name":"computer","command":"/opt/tarnwell/tarnwell","args":["mcp"],"env":[]}]})");
  // The model is not part of session/new but is set by a request of its own, followed by the
  // effort. The session event already names "fast", while the star in the models line stays on
  // "smart".
  EXPECT_EQ(requests[2], R"(session/set_config_option {"value":"fast","sessionId":"s-1","configId":"model"})");
  EXPECT_EQ(requests[3], R"(session/set_config_option {"value":"high","sessionId":"s-1","configId":"effort"})");
  // The start instructions go in front of the first prompt with a blank line between: "Be brief."
  // and "fs" become one text block. In this raw string each \n is a backslash and an n, as in the
  // JSON text.
  EXPECT_EQ(requests[4], R"(session/prompt {"sessionId":"s-1","prompt":[{"text":"Be brief.\n\nfs","type":"text"}]})");
}

// Interrupts a turn while its permission request is open. The request must be resolved before the
// turn ends, and the agent must learn that it was cancelled.
TEST_F(AcpPeer, CancelAnswersPendingPermissionsAndEndsInterrupted) {
  auto channel = make_event_channel(h.rt.executor());
  std::vector<std::vector<std::string>> steps;
  h.run<int>([&]() -> tw::Task<int> {
    AcpDriver d = co_await AcpDriver::start(options(), channel.sender);
    steps.push_back(co_await until(channel.receiver, "session"));
    d.set_mode(AccessMode::Auto);  // a delete still asks under auto
    TurnInput wait{"wait", {}};
    co_await d.send(wait);
    steps.push_back(co_await until(channel.receiver, "permission"));
    // The test never answers the request, so the "resolved" line can only come from the interrupt.
    co_await d.interrupt();
    steps.push_back(co_await until(channel.receiver, "turn_ended"));
    co_await d.shutdown();
    co_await until(channel.receiver, "exited");
    // Read after the exit event, when the agent has nothing more to log. If the expected line is
    // absent, the whole tail goes into the table, so the failure shows what the agent did write.
    std::string tail = d.process->stderr_tail();
    steps.push_back({tail.find("permission outcome cancelled") != std::string::npos ? "agent saw cancelled" : tail});
    co_return 0;
  }, kStep);
  const std::string prefix = request_prefix("acp", "agent-1");
  std::vector<std::vector<std::string>> want = {
      {"models smart* fast tiny", "session s-1 smart"},
      {"turn_started", "permission " + prefix + "0 delete Delete the build folder"},
      {"resolved " + prefix + "0", "turn_ended interrupted err=- in=- out=- cost=-"},
      {"agent saw cancelled"},
  };
  EXPECT_EQ(steps, want);
}

// Refuses a tool call and asks for the turn to be stopped in the same answer. The agent still
// reports the failed tool and some text, and the turn must then end as interrupted, not completed.
TEST_F(AcpPeer, DenyWithInterruptCancelsTheTurn) {
  auto channel = make_event_channel(h.rt.executor());
  std::vector<std::vector<std::string>> steps;
  h.run<int>([&]() -> tw::Task<int> {
    AcpDriver d = co_await AcpDriver::start(options(), channel.sender);
    co_await until(channel.receiver, "session");
    TurnInput tool{"tool", {}};
    co_await d.send(tool);
    co_await until(channel.receiver, "permission");
    // The number is 0 here because no file read came before this request, unlike in the first
    // test. The `true` asks for the interrupt, and no message goes with the refusal.
    co_await d.respond(request_prefix("acp", "agent-1") + "0", DecisionDeny{std::nullopt, true});
    steps.push_back(co_await until(channel.receiver, "turn_ended"));
    co_await d.shutdown();
    co_return 0;
  }, kStep);
  // There is no "resolved" line: a request answered through `respond` gives none, while one closed
  // by an interrupt does.
  std::vector<std::vector<std::string>> want = {{
      R"(tool_finished t1 failed out=On branch main err=On branch main {"type":"shell","command":"git status","cwd":null,"output":"On branch main","exit_code":1})",
      "delta 1:1: chose no",
      "done 1:1:",
      "turn_ended interrupted err=- in=- out=- cost=-",
  }};
  EXPECT_EQ(steps, want);
}

// The agent does not react to the cancel, so the driver has to end the turn by itself once its
// grace period is over, and then be ready for another prompt.
TEST_F(AcpPeer, AgentIgnoringCancelStillEndsTheTurn) {
  auto channel = make_event_channel(h.rt.executor());
  std::vector<std::vector<std::string>> steps;
  h.run<int>([&]() -> tw::Task<int> {
    AcpDriver d = co_await AcpDriver::start(options(), channel.sender);
    co_await until(channel.receiver, "session");
    TurnInput stuck{"ignore-cancel", {}};
    co_await d.send(stuck);
    co_await until(channel.receiver, "turn_started");
    // Sent only after "turn_started" was seen, so there is a turn to interrupt.
    co_await d.interrupt();
    // This wait runs on virtual time. At 20 ms per idle millisecond the full minute allowed by
    // `until` passes in about 3 seconds, against 60 at the fine step.
    steps.push_back(co_await until(channel.receiver, "turn_ended"));
    // The next prompt is accepted.
    TurnInput next{"echo", {}};
    co_await d.send(next);
    steps.push_back(co_await until(channel.receiver, "turn_ended"));
    co_await d.shutdown();
    co_return 0;
  }, kCoarseStep);
  // The key "2:1:" shows the second turn with its first text, since the interrupted turn produced
  // none. Anything late from that turn would appear here as an extra line.
  std::vector<std::vector<std::string>> want = {
      {"turn_ended interrupted err=- in=- out=- cost=-"},
      {"turn_started", R"(delta 2:1: [{"text":"echo","type":"text"}])", "done 2:1:",
       "turn_ended completed err=- in=- out=- cost=-"},
  };
  EXPECT_EQ(steps, want);
}

// The program exits while a prompt is open. Everything up to "exited" is collected, so a second
// "turn_ended" would make the list too long and fail the size check.
TEST_F(AcpPeer, ExitMidTurnEndsTheTurnOnce) {
  auto channel = make_event_channel(h.rt.executor());
  std::vector<std::string> events;
  h.run<int>([&]() -> tw::Task<int> {
    AcpDriver d = co_await AcpDriver::start(options(), channel.sender);
    co_await until(channel.receiver, "session");
    TurnInput crash{"crash", {}};
    co_await d.send(crash);
    events = co_await until(channel.receiver, "exited");
    std::string after = "sent";
    try {
      TurnInput again{"echo", {}};
      co_await d.send(again);
    } catch (const tw::Error& e) {
      // Only the fact of the refusal is recorded; the wording of the error is not part of this
      // test.
      after = "refused";
    }
    events.push_back(after);
    co_return 0;
  }, kStep);
  std::vector<std::string> want = {
      "turn_started", "delta 1:1: about to crash", "done 1:1:",
      "turn_ended failed err=exit code 3: boom in=- out=- cost=-", "exited exit code 3: boom", "refused",
  };
  // The agent's own log lines come before "boom" on its standard error.
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Lines that quote the standard error are compared in pieces, because other log lines may
    // stand between the exit code and "boom". For the turn's end the pieces are "turn_ended failed
    // err=", "exit code 3: " and "boom"; the token counts and cost after them are not compared.
    if (want[i].find("boom") != std::string::npos) {
      EXPECT_TRUE(events[i].starts_with(want[i].substr(0, want[i].find("exit code 3"))) &&
                  events[i].find("exit code 3: ") != std::string::npos && events[i].find("boom") != std::string::npos)
          << events[i];
    } else {
      EXPECT_EQ(events[i], want[i]);
    }
  }
}

// Resuming a known session keeps its id, and the text the agent replays must not show up as new
// events. An unknown one gives a warning and falls back to a new session, "s-1".
TEST_F(AcpPeer, ResumeByLoadDropsTheReplay) {
  struct Case {
    std::string resume;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"old-1", {"models smart* fast tiny", "session old-1 smart"}},
      {"gone",
       {"notice resume_failed warning Could not resume the previous session: session/load: Resource not found: gone",
        "models smart* fast tiny", "session s-1 smart"}},
  };
  for (const auto& c : cases) {
    // A new channel for each case keeps events left over from one out of the list of the next.
    auto channel = make_event_channel(h.rt.executor());
    StartOptions o = options();
    o.resume = c.resume;
    std::vector<std::string> events;
    h.run<int>([&]() -> tw::Task<int> {
      AcpDriver d = co_await AcpDriver::start(o, channel.sender);
      events = co_await until(channel.receiver, "session");
      // The replayed text never became an open text.
      bool leaked = false;
      {
        // The shared state is read under its mutex. The inner block releases the lock before the
        // co_await below, since a lock held across a suspension could block the driver's own work
        // during shutdown.
        std::lock_guard lk(d.shared->state_mu);
        leaked = d.shared->state.open_text.has_value();
      }
      if (leaked) events.push_back("replay leaked");
      co_await d.shutdown();
      co_return 0;
    }, kStep);
    EXPECT_EQ(events, c.events) << c.resume;
  }
}

// Each case spoils the default options in one way, and `start` must throw the expected message.
TEST_F(AcpPeer, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(StartOptions&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"bad model", [](StartOptions& o) { o.model = "-x"; }, "invalid provider model"},
      {"program exits at once",
       [](StartOptions& o) {
         // The shell writes a line to standard error and exits with code 2 without ever answering
         // the handshake.
         o.program = "/bin/sh";
         o.args = {"-c", "echo nope >&2; exit 2"};
       },
       "the agent did not answer the ACP handshake"},
  };
  for (const auto& c : cases) {
    auto channel = make_event_channel(h.rt.executor());
    StartOptions o = options();
    c.change(o);
    std::string got = "started";
    // Copied because the error object is gone once the catch block ends.
    std::vector<std::string> causes;
    h.run<int>([&]() -> tw::Task<int> {
      try {
        // If the start succeeds, the driver is dropped at once and `got` keeps "started", which
        // fails the comparison below.
        co_await AcpDriver::start(o, channel.sender);
      } catch (const tw::Error& e) {
        got = e.message();
        causes = e.causes();
      }
      co_return 0;
    }, kStep);
    EXPECT_EQ(got, c.error) << c.name;
    if (c.name == "program exits at once") {
      // The program may be gone before or after the handshake was written.
      ASSERT_EQ(causes.size(), 1u);
      // Only the start of the cause is fixed: it names the request that failed, and the text after
      // it depends on which step noticed the exit first.
      EXPECT_TRUE(causes[0].starts_with("initialize: ")) << causes[0];
    }
  }
}

}  // namespace
