// The computer tools end to end on a private desktop (Xvfb, openbox, a
// session bus with AT-SPI and the GTK probe window): a real `tarnwell serve`
// starts its agent's program, the scripted Claude Code stand-in, which keeps
// the computer entry it was handed and holds its turn open; the MCP SDK's
// stdio client (tests/peers/mcp-client.mjs) is then started from exactly
// that entry, the way the agent program would start it, and works the probe.
// In mode ask the owner answers the consent items over the panel's
// WebSocket (tests/peers/panel-call.mjs). Last, Claude Code itself, against
// a model service here, starts the tools from its entry and clicks the
// probe. Each test is its own process and gets a fresh desktop.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-agent/tests/fake_claude.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/desktop_env.hpp"
#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tarnwell::testing::quote;

const fs::path kSource = TW_SOURCE_DIR;
const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

// The agent program: answers the start handshake, copies the MCP
// configuration it was given into its working folder as mcp.json, and
// takes every message without ever ending the turn.
std::string stand_in() {
  const std::string copy =
      "f=\"$(sed -n '/^--mcp-config$/{n;p;}' \"$d/args\")\"; "
      "[ -n \"$f\" ] && cp \"$f\" ./mcp.json.part && mv ./mcp.json.part ./mcp.json; "
      "printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"'\"$id\"'\","
      "\"response\":{}}}'";
  return tw_agent_test::shell("\"subtype\":\"initialize\"", copy);
}

// The report of the last line of `out`, or a failure showing all of it.
json last_line(const std::string& out) {
  const auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  try {
    return json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  } catch (...) {
    ADD_FAILURE() << out;
    return json::object();
  }
}

// Whether `jpeg` decodes; its size.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  const int got = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                                      &sub, &space);
  std::vector<unsigned char> rgb(got == 0 ? static_cast<size_t>(w) * h * 3 : 0);
  const bool decoded = got == 0 && tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                                                 rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
  tjDestroy(tj);
  return decoded ? std::make_pair(w, h) : std::make_pair(0, 0);
}

class ComputerDesktopPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto tool = tarnwell::testing::Desktop::missing(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
    for (const char* peer : {"@modelcontextprotocol/sdk/package.json", "ws/package.json"})
      if (!fs::exists(kSource / "tests/peers/node_modules" / peer))
        GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
    if (tw_agent_test::run_command("command -v node").empty()) GTEST_SKIP() << "node is not installed";

    desktop_ = std::make_unique<tarnwell::testing::Desktop>();
    ASSERT_EQ(desktop_->failed(), "");
    data_ = dir_ / "data";
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    tw::ensure_private_dir(data_);
  }

  // Starts the daemon with `claude` as its Claude Code program, with the
  // `env` lines (TOML) as that program's environment, and signs in.
  void serve(const fs::path& claude, const std::string& env = "") {
    port_ = tarnwell::testing::free_port();
    tw::write_file_atomic(data_ / "config.toml",
                          "listen = \"127.0.0.1:" + std::to_string(port_) +
                              "\"\nshort_names_model = false\n\n[providers.claude]\nbinary = \"" + claude.string() +
                              "\"\n\n[providers.claude.env]\n" + env,
                          0600);
    const std::string password = "a long enough password";
    tw_agent_test::run_command("printf '%s\\n' " + quote(password) + " | env HOME=" + quote((dir_ / "home").string()) +
                               " TARNWELL_HOME=" + quote(data_.string()) + " " + quote(kExe) +
                               " set-password --stdin >/dev/null 2>&1");
    // The daemon inherits the desktop's DISPLAY and bus from this process.
    daemon_ = tarnwell::testing::spawn_serve(kExe, dir_ / "home", data_);
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(tarnwell::testing::accepts(port_, 60s)) << "the daemon did not start listening";
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    auto login = tarnwell::testing::curl("-X POST -H " + quote("Origin: " + base) +
                                         " -H 'Content-Type: application/json' --data " +
                                         quote(json{{"password", password}}.dump()) + " " + base + "/api/auth/login");
    ASSERT_EQ(login.status, 204) << login.body;
    cookie_ = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
  }

  // Starts the daemon on the scripted stand-in.
  void serve_stand_in() {
    const fs::path claude = dir_ / "bin" / "claude";
    tw_agent_test::install_fake_claude(claude, stand_in());
    serve(claude);
  }

  void TearDown() override {
    if (daemon_ > 0) tarnwell::testing::stop_serve(daemon_);
    desktop_.reset();
  }

  // One panel request; its result (a failure when it answered an error).
  json call(const std::string& method, const json& params) {
    const json request = {{"id", ++next_id_}, {"method", method}, {"params", params}};
    const json frame =
        last_line(tw_agent_test::run_command("node " + quote((kSource / "tests/peers/panel-call.mjs").string()) + " " +
                                             std::to_string(port_) + " " + quote(cookie_) + " " +
                                             quote(request.dump()) + " 2>&1"));
    EXPECT_TRUE(frame.contains("result")) << method << ": " << frame.dump();
    return frame.value("result", json());
  }

  // An agent in `mode` on the stand-in with a turn running; the computer
  // entry its program was handed.
  json agent_with_entry(const std::string& mode, std::string& agent_id) {
    const fs::path work = dir_ / ("work-" + mode);
    fs::create_directories(work);
    const json agent = call("agents.create", {{"spec", {{"provider", "claude"}, {"cwd", work.string()}, {"mode", mode}}},
                                              {"client_request_id", "create-" + mode}});
    agent_id = agent.value("id", "");
    call("agents.send", {{"agent_id", agent_id}, {"text", "use the probe"}, {"client_message_id", "m-" + mode}});
    for (int i = 0; i < 3000 && !fs::exists(work / "mcp.json"); ++i) std::this_thread::sleep_for(10ms);
    std::string text;
    try {
      text = tw::read_file(work / "mcp.json");
    } catch (const tw::Error& e) {
      ADD_FAILURE() << "the agent program got no MCP configuration: " << e.chain();
      return json::object();
    }
    const json config = json::parse(text);
    EXPECT_EQ(config["mcpServers"].size(), 1u) << text;
    return config["mcpServers"]["computer"];
  }

  // The SDK client started from `entry` with `steps`; its report.
  json run_client(const json& entry, const json& steps, const std::string& name) {
    const json plan = {{"command", entry["command"]}, {"args", entry["args"]}, {"env", entry["env"]}, {"steps", steps}};
    const fs::path file = dir_ / (name + ".json");
    tw::write_file_atomic(file, plan.dump(), 0600);
    return last_line(tw_agent_test::run_command("node " + quote((kSource / "tests/peers/mcp-client.mjs").string()) +
                                                " " + quote(file.string()) + " 2>&1"));
  }

  std::string probe_app() const { return std::to_string(desktop_->probe().pid()); }

  std::unique_ptr<tarnwell::testing::Desktop> desktop_;
  tw::TempDir dir_{"tw-desktop-peer"};
  fs::path data_;
  unsigned short port_ = 0;
  std::string cookie_;
  pid_t daemon_ = -1;
  int next_id_ = 0;
};

std::string text_of(const json& step) {
  const json& item = step["content"][0];
  return item.value("type", "") == "text" ? item.value("text", "") : "";
}

TEST_F(ComputerDesktopPeer, FullModeWorksTheProbe) {
  ASSERT_NO_FATAL_FAILURE(serve_stand_in());
  std::string agent;
  const json entry = agent_with_entry("full", agent);
  ASSERT_TRUE(entry.is_object()) << entry;
  // The entry: this executable, its socket, the handle only in the environment.
  EXPECT_EQ(entry["command"], kExe);
  EXPECT_EQ(entry["args"], (json{"mcp", "--control-socket", (data_ / "control.sock").string()}));
  EXPECT_EQ(entry["env"]["TARNWELL_APPROVAL_HANDLE"].get<std::string>().size(), 43u);
  EXPECT_EQ(entry["env"]["DISPLAY"], std::getenv("DISPLAY"));
  EXPECT_EQ(entry["env"]["DBUS_SESSION_BUS_ADDRESS"], std::getenv("DBUS_SESSION_BUS_ADDRESS"));

  const std::string app = probe_app();
  const json steps = json::array({
      {{"call", "apps"}},
      {{"call", "snapshot"}, {"arguments", {{"app", app}}}},
      {{"call", "click"}, {"arguments", {{"ref", "{ref:\"Go\"}"}}}},
      {{"call", "snapshot"}, {"arguments", {{"app", app}}}},
      {{"call", "type"}, {"arguments", {{"ref", "{ref:\"Your name\"}"}, {"text", "Ada"}}}},
      {{"call", "snapshot"}, {"arguments", {{"app", app}}}},
      {{"call", "type"}, {"arguments", {{"ref", "{ref:\"Notes\"}"}, {"text", "typed by keys"}}}},
      {{"call", "find"}, {"arguments", {{"app", app}, {"text", "typed by keys"}, {"wait_seconds", 10}}}},
      {{"call", "read"}, {"arguments", {{"ref", "{ref:\"Notes\"}"}}}},
      {{"call", "find"}, {"arguments", {{"app", app}, {"text", "Ada"}, {"role", "textbox"}}}},
      {{"call", "screenshot"}, {"arguments", {{"app", app}}}},
  });
  const json report = run_client(entry, steps, "full");
  ASSERT_FALSE(report.contains("error")) << report.dump();
  ASSERT_EQ(report["steps"].size(), steps.size()) << report.dump();
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_FALSE(report["steps"][i].value("isError", false)) << steps[i] << " → " << report["steps"][i];
  const json& s = report["steps"];
  EXPECT_NE(text_of(s[0]).find("\"Probe\""), std::string::npos) << s[0];
  EXPECT_NE(text_of(s[1]).find("button \"Go\" [ref="), std::string::npos) << s[1];
  EXPECT_TRUE(text_of(s[2]).starts_with("pressed button \"Go\"")) << s[2];
  EXPECT_EQ(desktop_->probe().line(), "clicked");
  EXPECT_NE(text_of(s[7]).find("[ref="), std::string::npos) << s[7];
  EXPECT_NE(text_of(s[8]).find("typed by keys"), std::string::npos) << s[8];
  EXPECT_NE(text_of(s[8]).find("second line"), std::string::npos) << s[8];
  EXPECT_NE(text_of(s[9]).find("Ada"), std::string::npos) << s[9];
  const json& shot = s[10]["content"][0];
  EXPECT_EQ(shot["type"], "image");
  EXPECT_EQ(shot["mimeType"], "image/jpeg");
  const auto [w, h] = jpeg_size(tarnwell::testing::from_b64(shot.value("data", "")));
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  EXPECT_EQ(report["stderr"], "");
}

// Mode ask: looking asks once (remembered), each click asks; the owner
// allows the look, denies the first click and allows the second.
TEST_F(ComputerDesktopPeer, AskModeClicksWaitForTheOwner) {
  ASSERT_NO_FATAL_FAILURE(serve_stand_in());
  std::string agent;
  const json entry = agent_with_entry("ask", agent);
  ASSERT_TRUE(entry.is_object()) << entry;
  EXPECT_EQ(entry["args"].back(), (data_ / "control.sock").string());

  const std::string app = probe_app();
  const json steps = json::array({
      {{"call", "snapshot"}, {"arguments", {{"app", app}}}},
      {{"call", "click"}, {"arguments", {{"ref", "{ref:\"Go\"}"}}}},
      {{"call", "snapshot"}, {"arguments", {{"app", app}}}},
      {{"call", "click"}, {"arguments", {{"ref", "{ref:\"Go\"}"}}}},
  });
  auto client = std::async(std::launch::async, [&] { return run_client(entry, steps, "ask"); });

  // The owner's answers, in the order the items come.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"computer_view", "allow"}, {"computer_control", "deny"}, {"computer_control", "allow"}};
  std::vector<std::string> asked;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (asked.size() < answers.size() && std::chrono::steady_clock::now() < until &&
         client.wait_for(0s) != std::future_status::ready) {
    const json page = call("timeline.fetch", {{"agent_id", agent}});
    bool answered = false;
    for (const json& item : page.value("items", json::array())) {
      const json& k = item["kind"];
      if (k.value("type", "") != "permission" || !k.value("resolution", json()).is_null() ||
          !k.value("request_id", "").starts_with("desktop-"))
        continue;
      const auto& [tool, decision] = answers[asked.size()];
      asked.push_back(k.value("tool_name", ""));
      EXPECT_EQ(asked.back(), tool) << k;
      EXPECT_EQ(k["input"], (json{{"app", k.value("title", "")}})) << k;
      json params = {{"agent_id", agent}, {"request_id", k["request_id"]}, {"decision", {{"decision", decision}}}};
      if (k.contains("digest")) params["digest"] = k["digest"];
      call("agents.respond", params);
      answered = true;
      break;
    }
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(client.wait_for(120s), std::future_status::ready);
  const json report = client.get();
  EXPECT_EQ(asked, (std::vector<std::string>{"computer_view", "computer_control", "computer_control"}));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  ASSERT_EQ(report["steps"].size(), steps.size()) << report.dump();
  const json& s = report["steps"];
  EXPECT_FALSE(s[0].value("isError", false)) << s[0];
  EXPECT_NE(text_of(s[0]).find("button \"Go\" [ref="), std::string::npos) << s[0];
  EXPECT_TRUE(s[1].value("isError", false)) << s[1];
  EXPECT_FALSE(s[2].value("isError", false)) << s[2];
  EXPECT_FALSE(s[3].value("isError", false)) << s[3];
  EXPECT_TRUE(text_of(s[3]).starts_with("pressed button \"Go\"")) << s[3];
  // The allowed click reached the probe.
  EXPECT_EQ(desktop_->probe().line(), "clicked");

  // The items as the timeline keeps them: answered by the owner.
  std::vector<std::string> decisions;
  for (const json& item : call("timeline.fetch", {{"agent_id", agent}}).value("items", json::array())) {
    const json& k = item["kind"];
    if (k.value("type", "") == "permission" && k.value("request_id", "").starts_with("desktop-")) {
      EXPECT_EQ(k["resolution"]["by"], "user") << k;
      decisions.push_back(k["resolution"]["decision"].value("decision", ""));
    }
  }
  EXPECT_EQ(decisions, (std::vector<std::string>{"allow", "deny", "allow"}));
}

// ---- Real Claude Code ---------------------------------------------------------------

// A streamed answer that calls `name` with `input`.
std::string tool_call(const std::string& id, const std::string& name, const json& input) {
  using namespace tw_agent_test::messages;
  return sse({start_of("msg_" + id),
              json{{"type", "content_block_start"},
                   {"index", 0},
                   {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}
                  .dump(),
              json{{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}
                  .dump(),
              R"({"type":"content_block_stop","index":0})", end_of("tool_use"), R"({"type":"message_stop"})"});
}

// The model service's side of the conversation: look at the probe, click
// the ref of its "Go" button found in that look, then say it is done.
// Requests without the computer tools (Claude Code's own side requests)
// get a plain "ok".
std::string click_the_probe(const std::string& request_line, const std::string& body, const std::string& app) {
  using namespace tw_agent_test::messages;
  if (request_line.find("count_tokens") != std::string::npos) {
    const std::string counted = R"({"input_tokens":12})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(counted.size()) + "\r\n\r\n" + counted;
  }
  if (request_line.rfind("POST ", 0) != 0 || request_line.find("/v1/messages") == std::string::npos)
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  if (body.find("mcp__computer__click") == std::string::npos || body.find("use the probe") == std::string::npos)
    return text("msg_aux", {"ok"});
  size_t results = 0;
  for (size_t at = body.find("\"tool_use_id\""); at != std::string::npos; at = body.find("\"tool_use_id\"", at + 1))
    ++results;
  if (results == 0) return tool_call("toolu_look", "mcp__computer__snapshot", {{"app", app}});
  if (results == 1) {
    // The outline arrives as JSON text: button \"Go\" [ref=e7]
    const std::string mark = R"(button \"Go\" [ref=)";
    const auto at = body.find(mark);
    if (at == std::string::npos) return text("msg_done", {"no Go button"});
    const auto from = at + mark.size();
    return tool_call("toolu_click", "mcp__computer__click", {{"ref", body.substr(from, body.find(']', from) - from)}});
  }
  return text("msg_done", {"Pressed it."});
}

// Claude Code itself, offline against a model service here, is handed the
// computer entry, starts the tools from it and clicks the probe's button.
TEST_F(ComputerDesktopPeer, RealClaudeClicksTheProbe) {
  const fs::path claude = kSource / "tests/peers/node_modules/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  tw_agent_test::ModelService service;
  const std::string app = probe_app();
  service.answer = [&](const std::string& line, const std::string& body) { return click_the_probe(line, body, app); };
  tarnwell::testing::RunningRuntime rt;
  boost::asio::ip::tcp::acceptor acceptor(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  tw::spawn(rt.executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");
  const auto model_port = acceptor.local_endpoint().port();
  struct Close {
    tarnwell::testing::RunningRuntime& rt;
    boost::asio::ip::tcp::acceptor& a;
    ~Close() {
      std::promise<void> closed;
      boost::asio::post(rt.executor(), [&] {
        a.close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
  } close{rt, acceptor};
  ASSERT_NO_FATAL_FAILURE(serve(claude,
                                "IS_SANDBOX = \"1\"\n"  // the test runs as root; the product never sets it
                                "DISABLE_TELEMETRY = \"1\"\n"
                                "DISABLE_AUTOUPDATER = \"1\"\n"
                                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = \"1\"\n"
                                "ANTHROPIC_API_KEY = \"test-key\"\n"
                                "ANTHROPIC_BASE_URL = \"http://127.0.0.1:" +
                                    std::to_string(model_port) + "\"\n"));

  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  const json agent = call("agents.create", {{"spec", {{"provider", "claude"}, {"cwd", work.string()}, {"mode", "full"}}},
                                            {"client_request_id", "create"}});
  const std::string id = agent.value("id", "");
  call("agents.send", {{"agent_id", id}, {"text", "use the probe"}, {"client_message_id", "m1"}});
  // The button press reaches the probe; then the turn ends.
  EXPECT_EQ(desktop_->probe().line(), "clicked");
  json items;
  for (int i = 0; i < 600; ++i) {
    items = call("timeline.fetch", {{"agent_id", id}}).value("items", json::array());
    if (!items.empty() && items.back()["kind"].value("type", "") == "turn_ended") break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::string> calls;
  for (const json& item : items) {
    const json& k = item["kind"];
    if (k.value("type", "") == "tool_call") {
      calls.push_back(k.value("name", ""));
      EXPECT_EQ(k["status"], "completed") << k;
    }
    if (k.value("type", "") == "turn_ended") {
      EXPECT_EQ(k["outcome"], "completed") << k;
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"mcp__computer__snapshot", "mcp__computer__click"})) << items.dump();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()["kind"].value("type", ""), "turn_ended") << items.dump();
  // The click's result went back to the model.
  std::lock_guard lk(service.mu);
  EXPECT_TRUE(std::any_of(service.requests.begin(), service.requests.end(),
                          [](const std::string& r) { return r.find("pressed button") != std::string::npos; }));
}

}  // namespace

}  // namespace TW_UNIT_ID
