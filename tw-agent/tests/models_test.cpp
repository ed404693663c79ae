/*
 * Checks how model lists are read from provider JSON, how a chosen model and effort are checked
 * against such a list, and how a probe behaves against a running agent program. The parsing tests
 * feed literal JSON straight to the parsers. The probe tests write a shell script that stands in
 * for the agent, run the probe on it, then compare both the outcome and the arguments and input
 * lines the script saved in its folder. Those saved files exist only once the script has run, so
 * they are read after the probe returns. The last test runs an installed Codex instead and accepts
 * two outcomes.
 */
#include "tw-agent/src/models.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace {

using namespace tw_agent;
using namespace tw_agent_test;
using tw::Task;
using tw_protocol::json::Value;

TEST(Models, ClaudeEntries) {
  // One entry for each kind of bad data. In the opus entry the efforts 1 and null drop out,
  // leaving "high" and "low" in order. In the sonnet entry the numeric displayName gives way to
  // the value, and the efforts, a string instead of an array, count as none.
  auto v = Value::parse(R"([
    {"value": "default"},
    {"value": "opus", "displayName": "Opus", "supportedEffortLevels": [1, "high", null, "low"]},
    {"displayName": "no value"},
    {"value": 7},
    "not an object",
    {"value": "sonnet", "displayName": 3, "supportedEffortLevels": "high"}
  ])");
  std::vector<ModelInfo> want = {
      {"default", "default", {}, std::nullopt, true},
      {"opus", "Opus", {"high", "low"}, std::nullopt, false},
      {"sonnet", "sonnet", {}, std::nullopt, false},
  };
  EXPECT_EQ(claude_model_entries(v), want);
  // A top-level value that is not an array gives an empty list, not an exception.
  EXPECT_TRUE(claude_model_entries(Value::object()).empty());
}

TEST(Models, CodexList) {
  // "model" wins over "id", which serves only when "model" is absent, as for mini. The string
  // "yes" does not count as true for isDefault, and hidden entries are dropped.
  auto v = Value::parse(R"({"data": [
    {"model": "gpt-5", "id": "ignored", "displayName": "GPT-5", "isDefault": true,
     "supportedReasoningEfforts": [{"reasoningEffort": "low"}, "x", {"other": 1}, {"reasoningEffort": "high"}],
     "defaultReasoningEffort": "low"},
    {"id": "mini", "isDefault": "yes"},
    {"model": "secret", "hidden": true},
    {"displayName": "no id"},
    4
  ]})");
  std::vector<ModelInfo> want = {
      {"gpt-5", "GPT-5", {"low", "high"}, "low", true},
      {"mini", "mini", {}, std::nullopt, false},
  };
  EXPECT_EQ(codex_model_list(v), want);
  EXPECT_TRUE(codex_model_list(Value::parse(R"({"data": {}})")).empty());
  EXPECT_TRUE(codex_model_list(Value::array()).empty());
}

TEST(Models, ValidateSelectionUsesDefaultEfforts) {
  // The default effort counts as supported even when the list lacks it: gpt-5 lists only "low" yet
  // takes "medium", and mini lists nothing yet takes "high".
  std::vector<ModelInfo> models = {{"gpt-5", "GPT-5", {"low"}, "medium", true}, {"mini", "mini", {}, "high", false}};
  EXPECT_NO_THROW(validate_selection(models, std::string("gpt-5"), std::string("medium")));
  // With no model named, the effort is checked against the entry flagged as default, gpt-5. So
  // "low" passes, while "high", which only mini has, throws.
  EXPECT_NO_THROW(validate_selection(models, std::nullopt, std::string("low")));
  EXPECT_THROW(validate_selection(models, std::nullopt, std::string("high")), tw::Error);
  EXPECT_NO_THROW(validate_selection(models, std::string("mini"), std::string("high")));
  EXPECT_THROW(validate_selection(models, std::string("mini"), std::string("low")), tw::Error);
}

// A fake agent program: a shell script that records its arguments and the
// lines it is given next to itself.
struct FakeProgram {
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from dir.
  tw::TempDir dir;
  fs::path path;
  explicit FakeProgram(const std::string& body) : path(dir / "agent") {
    // The arguments are saved, one per line, before the body runs, so they can be read even when
    // the body exits at once. Mode 0755 lets the script be executed directly.
    tw::write_file_atomic(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" + body + "\n",
                          0755);
  }
  std::string args() const { return tw::read_file(dir / "args"); }
  fs::path file(const char* name) const { return dir / name; }
};

struct ProbeOutcome {
  std::vector<ModelInfo> models;
  std::string error;
};

// Runs one probe to its end in a harness of its own. A tw::Error becomes text in the outcome, with
// models left empty; other exceptions are not caught here.
ProbeOutcome probe(const Provider& p, const fs::path& program, const EnvMap& env = {{"PATH", "/usr/bin:/bin"}},
                   std::chrono::nanoseconds step = 20ms) {
  Harness h;
  return h.run<ProbeOutcome>([&]() -> Task<ProbeOutcome> {
    ProbeOutcome o;
    try {
      o.models = co_await probe_models(p, program, "/", env);
    } catch (const tw::Error& e) {
      o.error = e.message();
    }
    co_return o;
  }, step);
}

TEST(Probe, OtherProvidersStartNothing) {
  // The program path does not exist, so an attempt to start it would show up as an error; the
  // empty error shows that none was made.
  auto o = probe(*Provider::parse("gemini"), "/nonexistent");
  EXPECT_TRUE(o.models.empty());
  EXPECT_EQ(o.error, "");
}

TEST(Probe, Claude) {
  struct Case {
    std::string reply;  // what the fake prints after reading the request
    std::vector<ModelInfo> want;
    std::string error;
  };
  // The first reply is preceded by plain text, an object of another type and an array, all of
  // which the probe has to pass over. The trailing "sleep 100" keeps the program alive, so the
  // outcome comes from what it printed and not from its exit.
  std::vector<Case> cases = {
      {"echo 'starting up'; echo '{\"type\":\"system\"}'; echo '[1]'; "
       "echo '{\"type\":\"control_response\",\"response\":{\"response\":{\"models\":[{\"value\":\"default\"}]}}}'; "
       "sleep 100",
       {{"default", "default", {}, std::nullopt, true}},
       ""},
      {"echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\"}}'; sleep 100", {}, ""},
      {"echo 'no login' >&2; echo 'really' >&2; exit 1", {}, "Claude Code exited during the probe: no login\nreally"},
      {"exit 0", {}, "Claude Code exited during the probe: "},
      {"sleep 100", {}, "model probe timed out"},
      {"printf 'bad \\377\\n'; sleep 100", {}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeProgram fake("read line; printf '%s\\n' \"$line\" > '" + std::string(fs::path("/dev/null")) + "'; " +
                     "printf '%s' \"$line\" > \"$(dirname \"$0\")/input\"; " + c.reply);
    auto o = probe(Provider::claude(), fake.path, {{"PATH", "/usr/bin:/bin"}}, 100ms);
    EXPECT_EQ(o.models, c.want);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(fake.args(),
              "-p\n--output-format\nstream-json\n--input-format\nstream-json\n--verbose\n--permission-prompt-tool\n"
              "stdio\n--no-session-persistence\n");
    // The keys are expected in alphabetical order, as the comparison is on the exact text.
    EXPECT_EQ(tw::read_file(fake.file("input")),
              R"({"request":{"hooks":null,"subtype":"initialize"},"request_id":"probe","type":"control_request"})");
  }
}

TEST(Probe, Codex) {
  // Before the real answer to request 1 come a message with a method, one with the id as a string
  // and one with a fractional id. The answer itself is an error, yet the probe is expected to
  // carry on and send its next two lines, which the script blocks on.
  const std::string handshake =
      "read l1; printf '%s\\n' \"$l1\" > \"$(dirname \"$0\")/input\"; "
      "echo '{\"id\":1,\"method\":\"item/x\"}'; echo '{\"id\":\"1\",\"result\":{}}'; echo '{\"id\":1.5}'; "
      "echo '{\"id\":1,\"error\":{\"code\":1}}'; "
      "read l2; read l3; printf '%s\\n%s\\n' \"$l2\" \"$l3\" >> \"$(dirname \"$0\")/input\"; ";
  struct Case {
    std::string reply;
    std::vector<ModelInfo> want;
    std::string error;
  };
  // The line with id 2 and a method must not be taken for the answer: having no result, it would
  // end as "model/list failed: null", like the bare id further down.
  std::vector<Case> cases = {
      {handshake + "echo '{\"id\":2,\"method\":\"x\"}'; echo '{\"id\":2,\"result\":{\"data\":[{\"id\":\"m\"}]}}'; "
                   "sleep 100",
       {{"m", "m", {}, std::nullopt, false}},
       ""},
      {handshake + "echo '{\"id\":2,\"result\":{}}'; sleep 100", {}, ""},
      {handshake + "echo '{\"id\":2,\"error\":{\"message\":\"no\",\"code\":-1}}'; sleep 100", {},
       R"(model/list failed: {"code":-1,"message":"no"})"},
      {handshake + "echo '{\"id\":2}'; sleep 100", {}, "model/list failed: null"},
      {handshake + "echo gone >&2", {}, "Codex exited during the probe: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeProgram fake(c.reply);
    auto o = probe(Provider::codex(), fake.path);
    EXPECT_EQ(o.models, c.want);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(fake.args(), "app-server\n");
    EXPECT_EQ(tw::read_file(fake.file("input")),
              R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tarnwell","title":"tarnwell","version":"1.0.0"}}})"
              "\n"
              R"({"method":"initialized","params":{}})"
              "\n"
              R"({"id":2,"method":"model/list","params":{}})"
              "\n");
  }
}

// The real Codex from npm answers the handshake offline.
TEST(Probe, RealCodexCompletesItsHandshake) {
  fs::path codex = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  // Codex refuses a home under the system temporary folder.
  fs::path home = fs::path(TW_BINARY_DIR) / ("codex-probe-home-" + std::to_string(::getpid()));
  // The process id in the folder name keeps simultaneous runs of this test apart.
  fs::create_directories(home);
  EnvMap env = {{"HOME", home.string()}, {"CODEX_HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto o = probe(Provider::codex(), codex, env, 0ns);
  fs::remove_all(home);
  // Either a model list or a refusal of model/list itself proves that the handshake was completed.
  // A timeout or an early exit gives a different message and fails the prefix check.
  if (o.error.empty()) {
    for (const auto& m : o.models) EXPECT_FALSE(m.id.empty());
  } else {
    EXPECT_EQ(o.error.rfind("model/list failed: ", 0), 0u) << o.error;
  }
}

}  // namespace
