// ACP driver: the pure rules (wire lines, failures, configuration options,
// tool details, stop reasons, permission choices) and the update handler's
// event sequences, as tables; the read loop against a scripted agent.
#include "tw-agent/src/acp.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "tw-agent/src/tools.hpp"
#include "tw-agent/tests/acp_events.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace {

using namespace tw_agent;
using namespace tw_agent::acp;
using tw_agent_test::describe;
using tw_protocol::timeline::DecisionAllow;
using tw_protocol::timeline::DecisionAnswer;
using tw_protocol::timeline::DecisionDeny;

// Table rows keep their inputs as JSON text, the form in which an agent would send them, and this
// turns each into the parsed value the functions under test take.
Value J(std::string_view text) { return Value::parse(text); }

// Keys match byte for byte. "Gemini" differs in case and "gemini " has a trailing space, and both
// must give a null entry, just as the empty key does.
TEST(AcpCatalog, LooksUpExactKeys) {
  struct Case {
    std::string_view key;
    // No value means that the lookup is expected to return null, and the argument count of such a
    // row is not looked at.
    std::optional<std::string_view> program;
    size_t args;
  };
  const Case cases[] = {
      {"gemini", "gemini", 1}, {"Gemini", std::nullopt, 0}, {"gemini ", std::nullopt, 0},
      {"droid", "droid", 3},   {"cursor", "cursor-agent", 1}, {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto* e = catalog(c.key);
    // Presence is compared first and ends the test on a mismatch, so the lines below can
    // dereference both the entry and the expected program.
    ASSERT_EQ(e != nullptr, c.program.has_value()) << c.key;
    if (!e) continue;
    EXPECT_EQ(e->program, *c.program);
    EXPECT_EQ(e->args.size(), c.args);
  }
  // The total is pinned, so adding or removing a catalog entry has to be matched by a change here.
  EXPECT_EQ(catalog_entries().size(), 11u);
}

// Whole lines are compared as strings, which works because keys are written in alphabetical order
// at every level. Here "mcpServers" comes before "cwd" in the input, yet "cwd" is written first.
TEST(AcpWire, LinesHaveSortedKeys) {
  EXPECT_EQ(request_line(3, "session/new", J(R"({"mcpServers":[],"cwd":"/w"})")),
            R"({"id":3,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  EXPECT_EQ(notification_line("session/cancel", J(R"({"sessionId":"s"})")),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  // The id of an answer is the agent's own, so it is passed as a JSON value and goes back with its
  // type kept: 7 stays a number here, and "abc" stays a string in the refusal below.
  EXPECT_EQ(answer_line(J("7"), J(R"({"outcome":{"outcome":"cancelled"}})")),
            R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  // -32601 is the JSON-RPC code for a method that is not found. The refusal names the method, so
  // the agent's side can tell which request was turned down.
  EXPECT_EQ(refusal_line(J(R"("abc")"), "fs/read_text_file"),
            R"({"error":{"code":-32601,"message":"tarnwell does not offer fs/read_text_file"},"id":"abc","jsonrpc":"2.0"})");
  // File access and the terminal are declared as absent, which agrees with the refusal of
  // "fs/read_text_file" above. Offering one of them would mean changing both expectations.
  EXPECT_EQ(tw_protocol::json::dump(initialize_params()),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("clientInfo":{"name":"tarnwell","title":"Tarnwell","version":"1.0.0"},"protocolVersion":1})");
}

TEST(AcpWire, McpServerList) {
  // Arguments keep their order, and a server without arguments or environment still gets empty
  // arrays for "args" and "env"; the members are not left out.
  std::vector<McpServer> servers = {{"computer", "/opt/tw/tarnwell", {"mcp", "--read-only"}, {}}, {"b", "/x", {}, {}}};
  EXPECT_EQ(tw_protocol::json::dump(mcp_servers(servers)),
            R"([{"args":["mcp","--read-only"],"command":"/opt/tw/tarnwell","env":[],"name":"computer"},)"
            R"({"args":[],"command":"/x","env":[],"name":"b"}])");
  // The fifth initializer is the environment. It is sent as a list of objects with "name" and
  // "value", not as one object keyed by variable name.
  EXPECT_EQ(tw_protocol::json::dump(mcp_servers({{"c", "/x", {}, {}, {{"TOKEN", "s"}}}})),
            R"([{"args":[],"command":"/x","env":[{"name":"TOKEN","value":"s"}],"name":"c"}])");
  // The byte 0xff cannot occur in valid UTF-8, and JSON text has to be Unicode. The list is
  // therefore refused with an error the user can read, before a line is built from it.
  std::vector<McpServer> bad = {{"x", std::string("/tmp/\xff"), {}, {}}};
  try {
    mcp_servers(bad);
    FAIL() << "a path that is not UTF-8 was sent";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
}

// An error answer may have any shape, so reading it must not fail. The code is taken if it is an
// integer and is 0 otherwise, as for "x" and 1.5. The message is taken if it is there, and
// otherwise the whole error is shown as JSON, so {"code":-32000} becomes its own message and a
// plain string keeps its quotes.
TEST(AcpFailures, ErrorMembersAndExplanations) {
  struct Case {
    std::string_view error;
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"code":-32602,"message":"bad"})", -32602, "bad"},
      {R"({"code":-32000})", -32000, R"({"code":-32000})"},
      {R"({"code":"x","message":"m"})", 0, "m"},
      {R"({"code":1.5,"message":"m"})", 0, "m"},
      {R"("plain")", 0, R"("plain")"},
  };
  for (const auto& c : cases) {
    RpcFailure f = failure_of(J(c.error));
    EXPECT_EQ(f.code, c.code) << c.error;
    EXPECT_EQ(f.message(), c.message) << c.error;
  }

  // The sign-in hint is chosen in two ways: by the code -32000, whatever the message says
  // ("anything"), or by words in the message when the code says nothing. Code 0 with "OAuth token
  // expired" or "AUTHENTICATION" gets the hint too, so letter case does not matter. The -32603 row
  // has neither and passes through unchanged.
  struct Explain {
    int64_t code;
    std::string message;
    std::string expected;
  };
  // The hint ends in a space because the original message follows it in parentheses. The agent's
  // own words stay visible even when the hint applies.
  const std::string hint = "Gemini CLI needs you to sign in: run it once in a terminal on this computer, then try again ";
  const Explain explains[] = {
      {-32000, "session/new: Unauthorized", hint + "(session/new: Unauthorized)"},
      {0, "session/new: OAuth token expired", hint + "(session/new: OAuth token expired)"},
      {-32000, "anything", hint + "(anything)"},
      {-32603, "session/new: internal error", "session/new: internal error"},
      {0, "AUTHENTICATION", hint + "(AUTHENTICATION)"},
  };
  for (const auto& e : explains) EXPECT_EQ(explain_text("Gemini CLI", RpcFailure(e.code, e.message)), e.expected);
}

// The title is preferred to the name, but the name is used just when the title is absent. A title
// that is present with another type, 5 or null, leaves the agent without a name even though "n"
// was given.
TEST(AcpConfig, HandshakeAnswer) {
  struct Case {
    std::string_view answer;
    std::optional<std::string> name;
    // Image and load support need the JSON value true, so "yes" and 1 count as no. Resume is
    // declared by an object: an empty one means yes, null means no.
    bool images, resume, load;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, false, false, false},
      {R"({"agentInfo":{"name":"n","title":"T"}})", "T", false, false, false},
      {R"({"agentInfo":{"name":"n"}})", "n", false, false, false},
      {R"({"agentInfo":{"name":"n","title":5}})", std::nullopt, false, false, false},
      {R"({"agentInfo":{"name":"n","title":null}})", std::nullopt, false, false, false},
      {R"({"agentCapabilities":{"promptCapabilities":{"image":true},"loadSession":true,"sessionCapabilities":{"resume":{}}}})",
       std::nullopt, true, true, true},
      {R"({"agentCapabilities":{"promptCapabilities":{"image":"yes"},"loadSession":1,"sessionCapabilities":{"resume":null}}})",
       std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    Handshake hs = read_handshake(J(c.answer));
    EXPECT_EQ(hs.agent_name, c.name) << c.answer;
    EXPECT_EQ(hs.images, c.images) << c.answer;
    EXPECT_EQ(hs.can_resume, c.resume) << c.answer;
    EXPECT_EQ(hs.can_load, c.load) << c.answer;
  }
}

TEST(AcpConfig, OptionsBecomeModels) {
  // One answer holds the awkward shapes together: an option of another category, a group of nested
  // choices beside a plain one, entries without a usable value ("no value", 7 and the number 3),
  // and a second model option, "m2", which must lose to the first.
  Value answer = J(R"({"sessionId":"s","configOptions":[
    {"id":"mode","category":"mode","currentValue":"ask","options":[{"value":"ask"}]},
    {"id":"m","category":"model","currentValue":"fast","options":[
      {"group":"g","options":[{"value":"smart","name":"Smart"},{"value":"fast"},{"name":"no value"}]},
      {"value":"tiny","name":"Tiny"}, 7, {"value":3}]},
    {"id":"m2","category":"model","currentValue":"other","options":[{"value":"other"}]},
    {"id":"e","category":"thought_level","currentValue":"high","options":[{"value":"low"},{"value":"high","name":"High"}]}]})");
  ConfigOptions c = read_config_options(answer);
  EXPECT_EQ(c.model_option, "m");
  EXPECT_EQ(c.effort_option, "e");
  EXPECT_EQ(c.current_model, "fast");
  // The group is flattened and order is kept. A choice without a name shows its value, hence
  // "fast" twice. The effort choices belong to the session, not to a model, so each model carries
  // the same list and the same current effort, "high". The last member is true for "fast", the
  // option's current value.
  std::vector<ModelInfo> want = {
      {"smart", "Smart", {"low", "high"}, "high", false},
      {"fast", "fast", {"low", "high"}, "high", true},
      {"tiny", "Tiny", {"low", "high"}, "high", false},
  };
  EXPECT_EQ(c.models, want);

  struct Case {
    std::string_view answer;
    size_t models;
    std::optional<std::string> model_option, effort_option, current;
  };
  // Options that cannot be used are passed over without an error. An effort option alone is
  // remembered but yields no models, since efforts are listed on models. With the id 5, which is
  // not a string, the model "a" is still listed, but there is no option id through which it could
  // be set.
  const Case cases[] = {
      {R"({})", 0, std::nullopt, std::nullopt, std::nullopt},
      {R"({"configOptions":{"id":"m"}})", 0, std::nullopt, std::nullopt, std::nullopt},
      {R"({"configOptions":[{"id":"e","category":"thought_level","options":[{"value":"x"}]}]})", 0, std::nullopt, "e",
       std::nullopt},
      {R"({"configOptions":[{"id":5,"category":"model","currentValue":1,"options":[{"value":"a"}]}]})", 1, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    ConfigOptions got = read_config_options(J(k.answer));
    EXPECT_EQ(got.models.size(), k.models) << k.answer;
    EXPECT_EQ(got.model_option, k.model_option) << k.answer;
    EXPECT_EQ(got.effort_option, k.effort_option) << k.answer;
    EXPECT_EQ(got.current_model, k.current) << k.answer;
  }
}

TEST(AcpToolDetails, DetailForEachKind) {
  using D = ToolDetail;
  struct Case {
    std::string_view kind;
    std::string_view call;
    ToolDetail want;
  };
  // Each kind looks through its sources in a fixed order and skips values of the wrong type. A
  // read tries the locations, then "path", "file_path" and "abs_path" in the raw input, then the
  // title: with "path":3 and "file_path":"/c" the result is "/c". An edit whose old text is null
  // is a new file and becomes a Write; with old text it becomes an Edit with a diff. A command
  // array is joined by spaces without its non-strings, so ["a",1,"b"] gives "a b".
  const Case cases[] = {
      {"read", R"({"title":"Read","locations":[{"path":"/a"}],"rawInput":{"path":"/b"}})", D::Read{"/a"}},
      {"read", R"({"title":"Read","rawInput":{"path":3,"file_path":"/c"}})", D::Read{"/c"}},
      {"read", R"({"title":"Read","rawInput":{"abs_path":"/d"}})", D::Read{"/d"}},
      {"read", R"({"title":"Read it"})", D::Read{"Read it"}},
      {"edit", R"({"title":"Edit","content":[{"type":"diff","path":"/n","oldText":null,"newText":"hi\n"}]})",
       D::Write{"/n", "hi\n"}},
      {"edit", R"({"title":"Edit","content":[{"type":"diff","path":"/e","oldText":"a\n","newText":"b\n"}]})",
       D::Edit{"/e", unified_diff("/e", "a\n", "b\n")}},
      {"edit", R"({"title":"Edit f","rawInput":{"filePath":"/f"}})", D::Edit{"/f", std::nullopt}},
      {"edit", R"({"title":"Edit f","content":[{"type":"diff","path":1}]})", D::Edit{"Edit f", std::nullopt}},
      {"fetch", R"({"title":"Fetch","rawInput":{"url":"https://x"}})", D::Fetch{"https://x"}},
      {"fetch", R"({"title":"Fetch"})", D::Fetch{"Fetch"}},
      {"search", R"({"title":"S","rawInput":{"pattern":"foo"},"name":"grep"})", D::Search{"foo", "grep"}},
      {"search", R"({"title":"S","rawInput":{"query":"q","pattern":"p"}})", D::Search{"q", "search"}},
      {"execute", R"({"title":"Run","rawInput":{"command":["git","status"],"cwd":"/w"}})",
       D::Shell{"git status", std::nullopt, "/w", std::nullopt, std::nullopt}},
      {"execute", R"({"title":"Run","rawInput":{"cmd":"ls -l"}})", D::Shell{"ls -l", {}, {}, {}, {}}},
      {"execute", R"({"title":"Run","rawInput":{"command":["a",1,"b"]}})", D::Shell{"a b", {}, {}, {}, {}}},
      {"execute", R"({"title":"Run","rawInput":{"command":5}})", D::Shell{"Run", {}, {}, {}, {}}},
      {"think", R"({"title":"Thinking"})", D::Other{"Thinking", std::nullopt}},
      {"other", R"({"rawInput":{"b":1,"a":2}})", D::Other{"{\n  \"a\": 2,\n  \"b\": 1\n}", std::nullopt}},
      {"other", R"({"title":""})", D::Other{std::nullopt, std::nullopt}},
  };
  // The request is printed with the kind because several rows share a kind and differ just in
  // their payload.
  for (const auto& c : cases) {
    EXPECT_EQ(detail_for(c.kind, J(c.call)), c.want) << c.kind << " " << c.call;
  }
}

// Updates to a tool call carry what changed, so merging has to keep stored values that an update
// does not mention.
TEST(AcpToolDetails, MergeAndOutput) {
  using D = ToolDetail;
  struct Merge {
    ToolDetail stored;
    std::string_view update;
    ToolDetail want;
  };
  // The working directory is set here so that the rows below can show it surviving updates that
  // leave it out.
  const D::Shell shell{"ls", std::nullopt, "/w", std::nullopt, std::nullopt};
  // The exit code is stored as a signed 32-bit number, so 4294967295, which is 2^32 - 1, becomes
  // -1. An "exitCode" that is a string is skipped in favour of "exit_code". A diff replaces even a
  // shell detail, as it says more exactly what was done. A new title changes an Other detail but
  // leaves the path of a Read alone.
  const Merge merges[] = {
      {shell, R"({"rawInput":{"command":"ls -a"},"rawOutput":{"exitCode":2}})", D::Shell{"ls -a", {}, "/w", {}, 2}},
      {shell, R"({"rawOutput":{"exit_code":4294967295}})", D::Shell{"ls", {}, "/w", {}, -1}},
      {shell, R"({"rawOutput":{"exitCode":"1","exit_code":7}})", D::Shell{"ls", {}, "/w", {}, 7}},
      {shell, R"({"content":[{"type":"diff","path":"/p","newText":"x"}]})", D::Write{"/p", "x"}},
      {D::Other{"old", std::nullopt}, R"({"title":"new"})", D::Other{"new", std::nullopt}},
      {D::Other{"old", std::nullopt}, R"({"title":3})", D::Other{"old", std::nullopt}},
      {D::Read{"/r"}, R"({"title":"t"})", D::Read{"/r"}},
  };
  for (const auto& m : merges) EXPECT_EQ(merge_detail(m.stored, J(m.update)), m.want) << m.update;

  struct Output {
    std::string_view update;
    std::optional<std::string> want;
  };
  // Content blocks come first: text, links and embedded resources are joined by line breaks, and
  // diffs are left out because the detail shows them. Content of nothing but white space counts as
  // none, and the raw output is used. There, "output" goes before "stdout", and other shapes are
  // printed as indented JSON. Null means no output, the same as a missing member.
  const Output outputs[] = {
      {R"({"content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff"},
           {"type":"content","content":{"type":"resource_link","uri":"file:///x"}}]})",
       "a\nfile:///x"},
      {R"({"content":[{"type":"content","content":{"type":"text","text":" \n"}}],"rawOutput":"raw"})", "raw"},
      {R"({"rawOutput":{"output":"o","stdout":"s"}})", "o"},
      {R"({"rawOutput":{"stdout":"s"}})", "s"},
      {R"({"rawOutput":{"code":1}})", "{\n  \"code\": 1\n}"},
      {R"({"rawOutput":[1]})", "[\n  1\n]"},
      {R"({"rawOutput":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"content":[{"type":"content","content":{"type":"resource","resource":{"text":"r"}}}]})", "r"},
  };
  for (const auto& o : outputs) EXPECT_EQ(tool_output(J(o.update)), o.want) << o.update;

  // The text must be longer than kToolTextLimit for the cut to happen, so a limit raised above
  // 70,000 needs a longer string here. It is plain ASCII, where each byte is a whole character and
  // the cut can fall exactly on the limit.
  std::string big(70'000, 'x');
  Value update = {{"rawOutput", big}};
  auto cut = tool_output(update);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kToolTextLimit);
}

// ---- Update sequences -------------------------------------------------------------

struct UpdateCase {
  std::string name;
  std::vector<std::string_view> updates;  // "session/update" payloads, in order
  std::vector<std::string> events;
  // A text stays open until something closes it. Rows that want to see the last "done" set this;
  // the others end with the text still open.
  bool close_at_end = false;
};

// Runs one row through a fresh Shared and returns its events as text. The payloads are handled one
// after another, each awaited before the next, so the list shows the order in which the handler
// emitted them.
std::vector<std::string> run_updates(const UpdateCase& c, std::optional<double>* cost = nullptr) {
  tw_agent_test::Harness h;
  auto channel = make_event_channel(h.rt.executor());
  State st;
  // The turn is the first number in the text keys, which is why the expected keys begin with "1:".
  st.turn = 1;
  auto sh = std::make_shared<Shared>(channel.sender, "acp-00000000-", std::move(st));
  h.run<int>([&]() -> tw::Task<int> {
    for (auto u : c.updates) {
      // The payload is wrapped in a complete message so that it takes the same way as a line from
      // an agent, through the dispatch on "method", and not straight into the update handler.
      Value msg = {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", J(u)}}}};
      co_await sh->handle(std::move(msg));
    }
    if (c.close_at_end) co_await sh->close_text();
    co_return 0;
  });
  // Nothing receives while the updates are handled. The events wait in the channel and are drained
  // here until it is empty.
  std::vector<std::string> out;
  while (auto ev = channel.receiver.try_receive()) out.push_back(describe(*ev));
  // The cost is kept in the state and not sent as an event. It is read through the shared object
  // because the local state was moved into it.
  if (cost) *cost = sh->state.cost;
  return out;
}

// A text key is made of the turn, a running number within the turn, and the message id if there is
// one. Receivers join deltas by key, so the number must go up whenever a new text begins, and the
// "done" of the old text must come before the first delta of the new one.
TEST(AcpUpdates, TextKeysAndTextDoneOrder) {
  const std::string_view m1a = R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})";
  const std::string_view m1b = R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"b"}})";
  const std::string_view m2 = R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"c"}})";
  const std::string_view msg = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})";
  const std::string_view thought = R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})";
  const std::string_view image = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA"}})";
  const std::string_view tool = R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","title":"/f"})";
  // In the first row m1a and m1b share the key 1:1:m1; m2 has another id, so 1:1:m1 is closed and
  // 1:2:m2 opened. A change from thought to message does the same without ids. A chunk with no id
  // cannot show that a new message began, so "x" is added to the open m1. An image chunk has no
  // text and opens nothing, which leaves the number at 1 for the next chunk.
  const UpdateCase cases[] = {
      {"message ids",
       {m1a, m1b, m2},
       {"delta 1:1:m1 a", "delta 1:1:m1 b", "done 1:1:m1", "delta 1:2:m2 c"}},
      {"thought then message",
       {thought, msg, msg},
       {"delta/r 1:1: t", "done/r 1:1:", "delta 1:2: x", "delta 1:2: x", "done 1:2:"},
       true},
      {"chunk without id continues an id'd text", {m1a, msg}, {"delta 1:1:m1 a", "delta 1:1:m1 x"}},
      {"chunk without text is ignored", {image, msg}, {"delta 1:1: x"}},
      {"tool call closes the text",
       {msg, tool, msg},
       {"delta 1:1: x", "done 1:1:", R"(tool_started t1 read {"type":"read","path":"/f"})", "delta 1:2: x"}},
      {"replies and other notices produce nothing",
       {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}})",
        R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", R"({"sessionUpdate":7})", "{}"},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_updates(c), c.events) << c.name;
}

TEST(AcpUpdates, ToolCallsPlansCostAndNotices) {
  // A call that arrives already completed gives both a start and a finish, and the start still
  // shows no output. Between the two, updates are stored silently: title "y" appears first in the
  // finish of t2. A failure always has an error text, here either the output or the word "failed".
  // After its finish, t4 is forgotten, so a second completion gives no second event.
  const UpdateCase cases[] = {
      {"completed at once",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","status":"completed",
            "rawInput":{"command":"ls"},"rawOutput":{"stdout":"a b"}})"},
       {R"(tool_started t1 execute {"type":"shell","command":"ls","cwd":null,"output":null,"exit_code":null})",
        R"(tool_finished t1 completed out=a b err=- {"type":"shell","command":"ls","cwd":null,"output":"a b","exit_code":null})"}},
      {"failed without output",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"other","title":"x","name":"custom"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"in_progress","title":"y"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed"})"},
       {R"(tool_started t2 custom {"type":"other","input":"x","output":null})",
        R"(tool_finished t2 failed out=- err=failed {"type":"other","input":"y","output":null})"}},
      {"failed with output",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t3","kind":"read","title":"/r"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t3","status":"failed","rawOutput":"no such file"})"},
       {R"(tool_started t3 read {"type":"read","path":"/r"})",
        R"(tool_finished t3 failed out=no such file err=no such file {"type":"read","path":"/r"})"}},
      {"unknown and finished tool calls are ignored",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"nope","status":"completed"})",
        R"({"sessionUpdate":"tool_call","kind":"read"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t4","kind":"fetch","title":"u","status":"completed"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t4","status":"completed"})"},
       {R"(tool_started t4 fetch {"type":"fetch","url":"u"})",
        R"(tool_finished t4 completed out=- err=- {"type":"fetch","url":"u"})"}},
      {"plans",
       {R"({"sessionUpdate":"plan"})",
        R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"in_progress"},{"status":"completed"},{"content":"c","status":"odd"}]})"},
       {"todos []",
        R"(todos [{"text":"a","status":"in_progress"},{"text":"","status":"completed"},{"text":"c","status":"pending"}])"}},
      {"notices",
       {R"({"sessionUpdate":"notice","severity":"error","title":"Quota","description":"low"})",
        R"({"sessionUpdate":"notice","description":"just this"})", R"({"sessionUpdate":"notice","severity":"warning"})",
        R"({"sessionUpdate":"notice","title":"T","severity":"info"})"},
       {"notice agent_notice warning Quota: low", "notice agent_notice info just this", "notice agent_notice info T"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_updates(c), c.events) << c.name;

  // The expected value is the cost left in the state after all updates of the row, not after the
  // first.
  struct Cost {
    std::vector<std::string_view> updates;
    std::optional<double> want;
  };
  // Reports in a currency other than USD, or without a cost, leave the last known figure of 0.5
  // alone. A USD report whose amount is not a number clears it, so that the cost becomes unknown
  // and not a figure that is out of date.
  const Cost costs[] = {
      {{R"({"sessionUpdate":"usage_update","cost":{"amount":0.5,"currency":"USD"}})"}, 0.5},
      {{R"({"sessionUpdate":"usage_update","cost":{"amount":0.5,"currency":"USD"}})",
        R"({"sessionUpdate":"usage_update","cost":{"amount":9,"currency":"EUR"}})",
        R"({"sessionUpdate":"usage_update","used":5})"},
       0.5},
      {{R"({"sessionUpdate":"usage_update","cost":{"amount":0.5,"currency":"USD"}})",
        R"({"sessionUpdate":"usage_update","cost":{"amount":"x","currency":"USD"}})"},
       std::nullopt},
  };
  for (const auto& c : costs) {
    std::optional<double> got;
    run_updates(UpdateCase{"cost", c.updates, {}}, &got);
    EXPECT_EQ(got, c.want);
  }
}

// While a session is loaded, the agent may send its old messages again, and these must not appear
// a second time.
TEST(AcpUpdates, ReplayIsDropped) {
  tw_agent_test::Harness h;
  auto channel = make_event_channel(h.rt.executor());
  State st;
  st.replaying = true;
  auto sh = std::make_shared<Shared>(channel.sender, "p-", std::move(st));
  h.run<int>([&]() -> tw::Task<int> {
    co_await sh->on_update(J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}})"));
    co_await sh->on_update(J(R"({"sessionUpdate":"plan","entries":[]})"));
    co_return 0;
  });
  // Dropping the events is not enough. If a replayed chunk left a text open in the state, the
  // first live chunk without an id would continue it under the old key.
  EXPECT_FALSE(channel.receiver.try_receive());
  EXPECT_FALSE(sh->state.open_text);
}

TEST(AcpUpdates, AnswersReachTheirWaiters) {
  tw_agent_test::Harness h;
  auto channel = make_event_channel(h.rt.executor());
  auto sh = std::make_shared<Shared>(channel.sender, "p-", State{});
  // All rows use id 1 on the same Shared, so they also check that one answer leaves nothing behind
  // for the next.
  struct Case {
    std::string_view answer;
    bool failed;
    std::string text;  // the result as JSON, or the failure message
  };
  // An answer counts as a failure when its error is present and not null, so "error":null beside a
  // result is a success. With neither member the result is null, and the waiter is still released.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", false, R"({"a":1})"},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"b":2}})", false, R"({"b":2})"},
      {R"({"jsonrpc":"2.0","id":1})", false, "null"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":5}})", true, R"({"code":5})"},
  };
  for (const auto& c : cases) {
    // The waiter has to be registered before the answer is handled, since an answer that finds no
    // waiter is dropped and would leave the receive below waiting.
    auto w = sh->register_waiter(h.rt.executor(), 1);
    std::optional<RpcResult> got;
    h.run<int>([&]() -> tw::Task<int> {
      // None of these three ids may match: 2 has no waiter, -1 is out of range, and "1" is a
      // string and not the number. A false match would hand the waiter their empty object in place
      // of the row's own result.
      co_await sh->handle(J(R"({"jsonrpc":"2.0","id":2,"result":{}})"));  // no waiter: dropped
      co_await sh->handle(J(R"({"jsonrpc":"2.0","id":-1,"result":{}})"));
      co_await sh->handle(J(R"({"jsonrpc":"2.0","id":"1","result":{}})"));
      co_await sh->handle(J(c.answer));
      got = co_await receive(w);
      co_return 0;
    });
    ASSERT_TRUE(got) << c.answer;
    if (c.failed) {
      ASSERT_TRUE(std::holds_alternative<RpcFailure>(*got)) << c.answer;
      EXPECT_EQ(std::get<RpcFailure>(*got).message(), c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<Value>(*got)) << c.answer;
      EXPECT_EQ(std::get<Value>(*got).dump(), c.text);
    }
    // The answer takes its waiter out of the table, which keeps it from growing over a long
    // session.
    EXPECT_TRUE(sh->pending.empty());
  }
}

// ---- Turns and permissions -----------------------------------------------------------

TEST(AcpTurns, StopReasonsAndCost) {
  struct Case {
    std::string_view reason;
    bool interrupted;
    TurnOutcome outcome;
    std::optional<std::string> error, notice;
  };
  // The reason is weighed against whether the user interrupted. A refusal is a failure even then,
  // and "cancelled" is an interruption even if the flag is not set. The two limits add a notice
  // but do not make the turn fail. An unknown or empty reason counts as a normal end, so a new
  // agent's wording does not break turns.
  const Case cases[] = {
      {"end_turn", false, TurnOutcome::Completed, std::nullopt, std::nullopt},
      {"", false, TurnOutcome::Completed, std::nullopt, std::nullopt},
      {"end_turn", true, TurnOutcome::Interrupted, std::nullopt, std::nullopt},
      {"refusal", true, TurnOutcome::Failed, "The agent refused to continue", std::nullopt},
      {"cancelled", false, TurnOutcome::Interrupted, std::nullopt, std::nullopt},
      {"max_tokens", false, TurnOutcome::Completed, std::nullopt, "The agent stopped early (max_tokens)"},
      {"max_turn_requests", true, TurnOutcome::Interrupted, std::nullopt, "The agent stopped early (max_turn_requests)"},
      {"something_new", false, TurnOutcome::Completed, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    StopResult r = stop_result(c.reason, c.interrupted);
    EXPECT_EQ(r.outcome, c.outcome) << c.reason;
    EXPECT_EQ(r.error, c.error) << c.reason;
    EXPECT_EQ(r.notice, c.notice) << c.reason;
  }

  // The agent reports a running total, so a turn costs the total after it less the total before
  // it: 0.62 - 0.50 = 0.12. The comparison has a tolerance because these decimals have no exact
  // binary form.
  EXPECT_NEAR(turn_cost(0.62, 0.50).value(), 0.12, 1e-9);
  EXPECT_EQ(turn_cost(0.40, 0.50), 0.0);  // a lower report never gives a negative cost
  // If either total is unknown, so is the cost. Without the earlier total, the whole 0.5 would
  // otherwise be charged to this one turn.
  EXPECT_EQ(turn_cost(std::nullopt, 0.5), std::nullopt);
  EXPECT_EQ(turn_cost(0.5, std::nullopt), std::nullopt);
}

// The text goes first and the images follow in the order they were attached. The flag is the image
// support read from the handshake; without it the images are left out and the prompt is still
// sent.
TEST(AcpTurns, PromptBlocks) {
  std::vector<ImageAttachment> images = {{"image/png", "AAA"}, {"image/jpeg", "BBB"}};
  EXPECT_EQ(prompt_blocks("hi", images, true).dump(),
            R"([{"text":"hi","type":"text"},{"data":"AAA","mimeType":"image/png","type":"image"},)"
            R"({"data":"BBB","mimeType":"image/jpeg","type":"image"}])");
  EXPECT_EQ(prompt_blocks("hi", images, false).dump(), R"([{"text":"hi","type":"text"}])");
}

TEST(AcpPermissions, AutomaticDecisionsByMode) {
  // a = allow, d = deny, ? = the owner decides; columns read_only, ask, auto, full, out of range.
  struct Case {
    std::string_view kind;
    std::string_view row;
  };
  // Kinds that just look are allowed in every mode. An edit is denied under read_only and allowed
  // from auto on, while moving and deleting still need the owner under auto. A command is not
  // denied under read_only but asked about, since it may well only read. An empty kind is treated
  // like "other", and full allows everything listed.
  const Case cases[] = {
      {"read", "aaaaa"},   {"search", "aaaaa"}, {"think", "aaaaa"}, {"fetch", "aaaaa"},  {"edit", "d?aa?"},
      {"move", "d??a?"},   {"delete", "d??a?"}, {"execute", "???a?"}, {"other", "???a?"}, {"switch_mode", "???a?"},
      {"", "???a?"},
  };
  // 9 stands for a mode that does not exist. Its column equals that of ask in every row, so an
  // unknown mode never allows more than ask does.
  const uint8_t modes[] = {0, 1, 2, 3, 9};
  for (const auto& c : cases) {
    for (size_t i = 0; i < 5; ++i) {
      auto d = auto_decision(modes[i], c.kind);
      char got = '?';
      if (d && d->get_if<DecisionAllow>()) {
        // An automatic decision holds for this one request. If it were remembered, the agent could
        // be given its "always" option and stop asking, and a later switch to a stricter mode
        // would come too late.
        EXPECT_FALSE(d->get_if<DecisionAllow>()->remember);
        got = 'a';
      } else if (d && d->get_if<DecisionDeny>()) {
        // An automatic denial turns down the one tool call and lets the turn go on.
        EXPECT_FALSE(d->get_if<DecisionDeny>()->interrupt);
        EXPECT_FALSE(d->get_if<DecisionDeny>()->message);
        got = 'd';
      }
      EXPECT_EQ(got, c.row[i]) << c.kind << " mode " << int(modes[i]);
    }
  }
  EXPECT_TRUE(auto_decision(AccessMode(AccessMode::Full), "execute"));
}

TEST(AcpPermissions, ChooseFallsBackInOrder) {
  using Opts = std::vector<std::pair<std::string, std::string>>;
  // The second "allow_once" is there to show that the first option of a kind is taken.
  const Opts all = {{"o1", "allow_once"}, {"a1", "allow_always"}, {"r1", "reject_once"}, {"r2", "reject_always"},
                    {"o2", "allow_once"}};
  struct Case {
    Opts options;
    PermissionDecision decision;
    std::string want;
  };
  // An allowance tries its own kind first and then the other: remember picks "a1" over "o1", but
  // takes "allow_once" if that is all there is. A denial tries "reject_once", then
  // "reject_always". It never falls back to an allowing option; with just "allow_once" on offer,
  // the outcome is "cancelled", as it is with no options at all.
  const Case cases[] = {
      {all, DecisionAllow{false}, R"({"optionId":"o1","outcome":"selected"})"},
      {all, DecisionAllow{true}, R"({"optionId":"a1","outcome":"selected"})"},
      {{{"o", "allow_once"}}, DecisionAllow{true}, R"({"optionId":"o","outcome":"selected"})"},
      {{{"a", "allow_always"}}, DecisionAllow{false}, R"({"optionId":"a","outcome":"selected"})"},
      {all, DecisionAnswer{}, R"({"optionId":"o1","outcome":"selected"})"},
      {all, DecisionDeny{std::nullopt, true}, R"({"optionId":"r1","outcome":"selected"})"},
      {{{"r", "reject_always"}, {"o", "allow_once"}}, DecisionDeny{}, R"({"optionId":"r","outcome":"selected"})"},
      {{{"o", "allow_once"}}, DecisionDeny{}, R"({"outcome":"cancelled"})"},
      {{}, DecisionAllow{}, R"({"outcome":"cancelled"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.options, c.decision).dump(), c.want) << c.want;

  // Options keep the agent's order, which the choice depends on. An entry without a string id is
  // left out, because it could not be named in the answer.
  EXPECT_EQ(read_options(J(R"([{"optionId":"a","kind":"allow_once","name":"A"},{"optionId":1,"kind":"x"},
                                {"kind":"reject_once"},{"optionId":"b","kind":"reject_once"}])")),
            (Opts{{"a", "allow_once"}, {"b", "reject_once"}}));
  EXPECT_TRUE(read_options(J("null")).empty());
}

// The id shown to the owner is the prefix followed by the agent's request id. A string id is added
// without its JSON quotes, so "p-1" gives acp-1-p-1.
TEST(AcpPermissions, RequestIds) {
  struct Case {
    std::string_view id;
    std::string want;
  };
  const Case cases[] = {{"7", "acp-1-7"}, {R"("p-1")", "acp-1-p-1"}, {"0", "acp-1-0"}};
  for (const auto& c : cases) EXPECT_EQ(permission_request_id("acp-1-", J(c.id)), c.want);
}

}  // namespace

namespace {

// The permission handler against a program that echoes what it is sent
// (`cat`), so the answers the driver writes can be read back.
TEST(AcpPermissions, HandlerAnswersOrAsks) {
  struct Case {
    std::string name;
    uint8_t mode;
    std::string_view request;  // the agent's whole request
    std::string written;       // the line the driver wrote, or "-"
    std::string event;         // the event it emitted, or "-"
  };
  // Each request offers the same three options, so the rows differ by mode and tool call alone.
  // "never" is there to show that a denial prefers the single rejection.
  const std::string_view opts = R"([{"optionId":"ok","kind":"allow_once"},{"optionId":"no","kind":"reject_once"},
                                    {"optionId":"never","kind":"reject_always"}])";
  // Braces are doubled where they are part of the JSON, because fmt reads single ones as places
  // for arguments.
  auto req = [&](std::string_view id, std::string_view call) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission",
                           "params":{{"sessionId":"s","toolCall":{},"options":{}}}}})",
                       id, call, opts);
  };
  const std::string read_call = R"({"toolCallId":"r1","kind":"read","locations":[{"path":"/etc/x"}]})";
  const std::string edit_call = R"({"toolCallId":"e1","kind":"edit","title":"Edit","rawInput":{"path":"/w/f"}})";
  const std::string exec_call = R"({"toolCallId":"x1","kind":"execute","title":"Run","rawInput":{"command":"make"}})";
  // No kind is given here. It has to come from the stored call "k1", while the command is taken
  // from the request.
  const std::string known_call = R"({"toolCallId":"k1","rawInput":{"command":"make -j2"}})";
  // Neither the request nor the state knows a kind for this call, so it must end up as "other",
  // with the title as its detail.
  const std::string bare_call = R"({"toolCallId":"o1","title":"Switch mode"})";
  const std::string req_read = req("7", read_call), req_edit = req("8", edit_call), req_exec = req(R"("p-1")", exec_call),
                    req_known = req("9", known_call), req_bare = req("10", bare_call);
  // In each row exactly one of the two happens: the driver answers the agent by itself, or it
  // emits an event and leaves the agent waiting.
  const Case cases[] = {
      {"read under read_only", 0, req_read, R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})", "-"},
      {"edit under read_only", 0, req_edit, R"({"id":8,"jsonrpc":"2.0","result":{"outcome":{"optionId":"no","outcome":"selected"}}})", "-"},
      {"edit under ask", 1, req_edit, "-", "permission acp-1-8 edit /w/f"},
      {"execute with a string id", 1, req_exec, "-", "permission acp-1-p-1 commandExecution make"},
      {"known tool call keeps its kind", 2, req_known, "-", "permission acp-1-9 commandExecution make -j2"},
      {"unknown kind", 2, req_bare, "-", "permission acp-1-10 other Switch mode"},
      {"anything under full", 3, req_exec, R"({"id":"p-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})", "-"},
  };
  for (const auto& c : cases) {
    tw_agent_test::Harness h;
    auto channel = make_event_channel(h.rt.executor());
    State st;
    st.mode = c.mode;
    // This call is already running as "execute". Without it the "k1" request would have no kind
    // and would be reported as "other".
    st.tools["k1"] = OpenTool{"execute", ToolDetail::Shell{"make", {}, {}, {}, {}}};
    auto sh = std::make_shared<Shared>(channel.sender, "acp-1-", std::move(st));
    auto spawned = ChildProc::spawn(h.rt.executor(), "/bin/cat", {}, "/", {});
    // The handler writes its answers to this process, so it must be set before the request is
    // handled.
    sh->proc = spawned.proc;
    std::string written = "-";
    h.run<int>([&]() -> tw::Task<int> {
      co_await sh->handle(J(c.request));
      // In the rows where the owner is asked, nothing else is written, and the read below would
      // wait forever. This marker comes back after any answer, so reading the marker first means
      // that the handler wrote nothing.
      co_await sh->proc->write_line("end");
      auto line = co_await spawned.out.next();
      if (line && *line != "end") written = *line;
      co_await sh->proc->kill();
      co_return 0;
    });
    std::string event = "-";
    if (auto ev = channel.receiver.try_receive()) event = describe(*ev);
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(event, c.event) << c.name;
    // A question has to stay in the table with all its options, since the owner's later decision
    // is turned into one of them. A request that was answered at once must leave no entry.
    if (c.event != "-") {
      ASSERT_EQ(sh->permissions.size(), 1u) << c.name;
      const auto& [id, entry] = *sh->permissions.begin();
      EXPECT_EQ(entry.options.size(), 3u);
      // "permission " has 11 characters, so for "permission acp-1-8 edit /w/f" this compares the 7
      // characters "acp-1-8" with the key of the table.
      EXPECT_EQ(id, c.event.substr(11, id.size()));
    } else {
      EXPECT_TRUE(sh->permissions.empty()) << c.name;
    }
  }
}

}  // namespace

namespace {

// Reply lines of `respond` and `interrupt`, read back through `cat`.
TEST(AcpPermissions, ReplyLines) {
  using Opts = std::vector<std::pair<std::string, std::string>>;
  // There is no "reject_always" here, and "always" is the option that a remembered allowance must
  // find.
  const Opts opts = {{"once", "allow_once"}, {"always", "allow_always"}, {"no", "reject_once"}};
  struct Case {
    std::string name;
    bool turn_running;
    PermissionDecision decision;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // The start shared by all answers to request 7. It stops before the value of the inner outcome,
  // so each row adds that value and the closing braces.
  const std::string r7 = R"({"id":7,"jsonrpc":"2.0","result":{"outcome":)";
  const std::string cancel = R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})";
  const std::string other = R"({"id":"x","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})";
  // The text of a denial, "no" in the third row, does not reach the agent, as the answer carries
  // an option id and nothing more. Interrupting matters only while a turn is running. Then the
  // answer goes first, the cancel notification second, and every other open question is answered
  // as cancelled and reported as resolved, here p-x. Without a turn p-x stays open.
  const Case cases[] = {
      {"allow", false, DecisionAllow{false}, {r7 + R"({"optionId":"once","outcome":"selected"}}})"}, {}},
      {"allow and remember", false, DecisionAllow{true}, {r7 + R"({"optionId":"always","outcome":"selected"}}})"}, {}},
      {"deny", true, DecisionDeny{"no", false}, {r7 + R"({"optionId":"no","outcome":"selected"}}})"}, {}},
      {"deny and interrupt, no turn", false, DecisionDeny{std::nullopt, true},
       {r7 + R"({"optionId":"no","outcome":"selected"}}})"}, {}},
      {"deny and interrupt during a turn", true, DecisionDeny{std::nullopt, true},
       {r7 + R"({"optionId":"no","outcome":"selected"}}})", cancel, other}, {"resolved p-x"}},
  };
  for (const auto& c : cases) {
    tw_agent_test::Harness h;
    auto channel = make_event_channel(h.rt.executor());
    State st;
    st.session_id = "s-1";
    st.turn_running = c.turn_running;
    auto sh = std::make_shared<Shared>(channel.sender, "p-", std::move(st));
    // The key is what the owner's side uses, and the entry keeps the agent's own id for the
    // answer. One is a number and one a string, so the lines also show that the type is kept.
    sh->permissions["p-7"] = PendingPermission{7, opts};
    sh->permissions["p-x"] = PendingPermission{"x", opts};
    auto spawned = ChildProc::spawn(h.rt.executor(), "/bin/cat", {}, "/", {});
    sh->proc = spawned.proc;
    AcpDriver d{spawned.proc, sh};
    std::vector<std::string> lines;
    h.run<int>([&]() -> tw::Task<int> {
      co_await d.respond("p-7", c.decision);
      // The marker is written after the decision has been carried out in full, so all lines of the
      // reply come back before it and the loop below knows where to stop.
      co_await d.process->write_line("end");
      while (auto line = co_await spawned.out.next()) {
        if (*line == "end") break;
        lines.push_back(*line);
      }
      co_await d.shutdown();
      co_return 0;
    });
    std::vector<std::string> events;
    while (auto ev = channel.receiver.try_receive()) events.push_back(describe(*ev));
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    // The entry goes whatever was decided, so the same request cannot be answered twice.
    EXPECT_FALSE(sh->permissions.count("p-7")) << c.name;
  }
}

}  // namespace

namespace {

// One model change through the driver front; its result ("full" or the
// error) is stored before "end" is written, which tells the test that the
// change has finished.
tw::Task<void> change_model(Driver d, std::shared_ptr<ChildProc> proc, std::optional<std::string> model,
                            std::optional<std::string> effort, std::shared_ptr<std::string> result) {
  // A refusal is turned into text here and must not leave the function. Otherwise the marker below
  // would not be written, and the test's read loop would wait for a line that does not come.
  try {
    *result = co_await d.set_model(std::move(model), std::move(effort)) ? "full" : "restart";
  } catch (const tw::Error& e) {
    *result = e.message();
  }
  co_await proc->write_line("end");
}

// The model change through the driver front against `cat`: the test reads
// each request back and answers it as the agent would, refusing the value
// "refused".
TEST(AcpModels, FrontSetModel) {
  struct Case {
    std::string name;
    std::optional<std::string> model_option, effort_option;
    std::optional<std::string> model, effort;
    std::string want;                // "full" or the error
    std::vector<std::string> lines;  // what the agent was sent
  };
  // Builds the expected line in the driver's sorted key order. The session id is fixed to the one
  // put into the state below.
  auto set = [](int id, const char* option, const char* value) {
    return fmt::format(
        R"({{"id":{},"jsonrpc":"2.0","method":"session/set_config_option","params":{{"configId":"{}","sessionId":"s-1","value":"{}"}}}})",
        id, option, value);
  };
  // Ids count the requests really sent, so the effort has id 2 after a model and id 1 alone. Both
  // values are checked before the first is sent: with "hi\tgh" as effort, even the valid model
  // "fast" is held back, so a bad pair changes nothing. A missing model option is an error, but a
  // missing effort option is let pass, as effort is treated as a wish and the model as a
  // requirement.
  const Case cases[] = {
      {"model and effort", "m", "e", "fast", "high", "full", {set(1, "m", "fast"), set(2, "e", "high")}},
      {"the model alone", "m", "e", "fast", std::nullopt, "full", {set(1, "m", "fast")}},
      {"the effort alone", "m", "e", std::nullopt, "high", "full", {set(1, "e", "high")}},
      {"nothing to change", "m", "e", std::nullopt, std::nullopt, "full", {}},
      {"a refused model is the error and the effort is not tried", "m", "e", "refused", "high",
       "session/set_config_option: no such value", {set(1, "m", "refused")}},
      {"a refused effort is only logged", "m", "e", "fast", "refused", "full",
       {set(1, "m", "fast"), set(2, "e", "refused")}},
      {"no model option", std::nullopt, "e", "fast", "high", "the agent has no such option", {}},
      {"no effort option", "m", std::nullopt, std::nullopt, "high", "full", {}},
      {"an unsafe model is refused before anything is sent", "m", "e", "-fast", "high", "invalid provider model", {}},
      {"an unsafe effort is refused before the model is sent", "m", "e", "fast", "hi\tgh", "invalid reasoning effort",
       {}},
  };
  for (const auto& c : cases) {
    tw_agent_test::Harness h;
    auto channel = make_event_channel(h.rt.executor());
    State st;
    st.session_id = "s-1";
    st.model_option = c.model_option;
    st.effort_option = c.effort_option;
    auto sh = std::make_shared<Shared>(channel.sender, "p-", std::move(st));
    auto spawned = ChildProc::spawn(h.rt.executor(), "/bin/cat", {}, "/", {});
    sh->proc = spawned.proc;
    Driver front(Driver::Variant(std::make_shared<AcpDriver>(AcpDriver{spawned.proc, sh})));
    // The result is shared with the spawned coroutine, which fills it in while this one is
    // reading.
    auto result = std::make_shared<std::string>();
    std::vector<std::string> lines;
    h.run<int>([&]() -> tw::Task<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The change has to run beside this coroutine. It waits for answers that the loop below
      // provides, so awaiting it here would leave both waiting for each other.
      tw::spawn(ex, change_model(front, spawned.proc, c.model, c.effort, result), "model change");
      while (auto line = co_await spawned.out.next()) {
        if (*line == "end") break;
        lines.push_back(*line);
        Value request = J(*line);
        // The id is copied from the request because the waiter is found by it.
        Value answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", Value::object()}};
        // An answer holds either a result or an error, so the result is removed first. The driver
        // puts the method before this message, which gives "session/set_config_option: no such
        // value" in the table.
        if (request["params"]["value"] == "refused") {
          answer.erase("result");
          answer["error"] = {{"code", -32602}, {"message", "no such value"}};
        }
        // Handing the answer over directly stands in for the driver's read loop, which is not
        // running here since `cat` just repeats what was sent.
        co_await sh->handle(std::move(answer));
      }
      co_await front.shutdown();
      co_return 0;
    }, std::chrono::milliseconds(0));
    EXPECT_EQ(*result, c.want) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    // Refused requests must release their waiters too, and rows that send nothing must not have
    // registered one.
    EXPECT_TRUE(sh->pending.empty()) << c.name;
    EXPECT_FALSE(channel.receiver.try_receive()) << c.name;
  }
}

}  // namespace

namespace {

// A scripted agent: it answers the handshake and the new session, then
// answers the first prompt with the lines in the file named by its argument
// and reads on, its standard output still open, until it is stopped.
constexpr std::string_view kScriptedAgent = R"(read -r line
echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}}'
read -r line
echo '{"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}'
read -r line
cat "$1"
while read -r line; do :; done
)";

// The text is put into the JSON as it is, so callers must pass text that needs no escaping, with
// no quotes, backslashes or control characters.
std::string chunk_line(std::string_view text) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"s-1","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"{}"}}}}}}}})",
      text);
}

// A line the reader refuses or cannot use is passed over, and the update the
// agent writes right after it still arrives, whatever the refused line's size.
TEST(AcpReadLoop, LineAfterARefusedOrLongLineArrives) {
  struct Case {
    std::string name;
    std::string line;                 // written before the update "after"
    std::vector<std::string> events;  // between turn_started and "after"
  };
  // The brackets are balanced, so the line is well formed and its depth alone is what sets it
  // apart. A parser that recursed once per level could run out of stack on it.
  const std::string deep = R"({"jsonrpc":"2.0","method":"session/update","params":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // Longer than the reader's 256 KiB buffer, so it spans several reads.
  const std::string long_text(300000, 'a');
  const Case cases[] = {
      {"nested 100,000 levels deep (200 KB)", deep, {}},
      {"a valid line longer than the read buffer", chunk_line(long_text), {"delta 1:1: " + long_text}},
      {"not JSON", R"({"jsonrpc":"2.0","method":)", {}},
      {"a JSON value that is not a message", "[1,2]", {}},
      // Read past without being kept: what the reader holds stays within its limit.
      {"a line one byte over the line limit", chunk_line(std::string(kMaxLineBytes, 'b')), {}},
  };
  for (const auto& c : cases) {
    // The peak is kept outside the driver and lasts from row to row, so without the reset a row
    // would be judged by the largest line of an earlier one.
    reset_line_bytes_peak();
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/tw-acp-read-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    tw_agent_test::put(dir / "agent.sh", kScriptedAgent);
    // The turn is three lines: the one under test, the update that must survive it, and the answer
    // that ends the turn. That answer has id 3 because the handshake used 1 and the new session 2,
    // as in the script. Another request sent at start-up would shift these numbers.
    tw_agent_test::put(dir / "turn.jsonl",
                       c.line + "\n" + chunk_line("after") + "\n" +
                           R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})" + "\n");
    StartOptions o;
    o.provider = *Provider::parse("testagent");
    o.agent_id = "agent-1";
    o.program = "/bin/sh";
    // The shell takes the first argument as its script, and the second becomes "$1" there, the
    // file that is printed as the turn.
    o.args = {(dir / "agent.sh").string(), (dir / "turn.jsonl").string()};
    o.cwd = dir;
    // The script finds `cat` through this path.
    o.env = {{"PATH", "/usr/bin:/bin"}};
    tw_agent_test::Harness h;
    auto channel = make_event_channel(h.rt.executor());
    std::vector<std::string> got;
    h.run<int>([&]() -> tw::Task<int> {
      AcpDriver d = co_await AcpDriver::start(o, channel.sender);
      // Start-up events are read away up to the session, so that what is collected below begins
      // with the turn.
      co_await tw_agent_test::until(channel.receiver, "session");
      TurnInput in{"go", {}};
      co_await d.send(in);
      got = co_await tw_agent_test::until(channel.receiver, "turn_ended");
      // The agent does not end by itself after the turn, as it goes on reading its input, so it
      // has to be stopped here.
      co_await d.shutdown();
      co_return 0;
    }, std::chrono::milliseconds(1));
    std::vector<std::string> want = {"turn_started"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    // "after" has no message id, so it joins a text that is already open. Its key is therefore 1:1
    // in every row: after the long valid line it continues that text, and after a line that was
    // passed over it opens the first one.
    want.insert(want.end(), {"delta 1:1: after", "done 1:1:", "turn_ended completed err=- in=- out=- cost=-"});
    EXPECT_EQ(got, want) << c.name;
    // This holds for the line above the limit as well: the reader has to discard it while it is
    // still arriving and may not collect it first and measure it afterwards.
    EXPECT_LE(line_bytes_peak(), kMaxLineBytes) << c.name;
    fs::remove_all(dir);
  }
}

}  // namespace
