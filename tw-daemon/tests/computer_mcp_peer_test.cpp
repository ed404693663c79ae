// `tarnwell mcp` driven by the MCP SDK's stdio client (npm
// @modelcontextprotocol/sdk, tests/peers/mcp-client.mjs) against a real
// `tarnwell serve` in a temporary home: the handshake, the tool lists, ping
// and tool errors, with the SDK's trimmed environment (no display).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarnwell::testing::quote;

const fs::path kSource = TW_SOURCE_DIR;
const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

struct Daemon {
  pid_t pid = -1;
  ~Daemon() {
    if (pid > 0) tarnwell::testing::stop_serve(pid);
  }
};

// Runs the SDK client with `plan`; its report.
json run_client(const fs::path& dir, const json& plan) {
  const fs::path file = dir / "plan.json";
  tw::write_file_atomic(file, plan.dump(), 0600);
  const std::string out = tw_agent_test::run_command("node " + quote((kSource / "tests/peers/mcp-client.mjs").string()) +
                                                     " " + quote(file.string()) + " 2>&1");
  try {
    // The report is the last line; anything before it is the client's complaint.
    const auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
    return json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  } catch (...) {
    ADD_FAILURE() << out;
    return json::object();
  }
}

TEST(ComputerMcpPeer, SdkClientAgainstTarnwellMcp) {
  if (!fs::exists(kSource / "tests/peers/node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  tw::TempDir dir("tw-mcp-peer");
  const fs::path data = dir / "data", home = dir / "home";
  fs::create_directories(home);
  tw::ensure_private_dir(data);
  const unsigned short port = tarnwell::testing::free_port();
  tw::write_file_atomic(data / "config.toml", "listen = \"127.0.0.1:" + std::to_string(port) + "\"\n", 0600);
  Daemon daemon;
  daemon.pid = tarnwell::testing::spawn_serve(kExe, home, data);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(tarnwell::testing::accepts(port, std::chrono::seconds(60))) << "the daemon did not start listening";

  const std::vector<std::string> args = {"mcp", "--control-socket", (data / "control.sock").string()};
  json plan = {{"command", kExe},
               {"args", args},
               {"env", {{"TARNWELL_APPROVAL_HANDLE", "not-issued"}}},
               {"steps",
                {{{"ping", true}},
                 {{"call", "apps"}},
                 {{"call", "find"}, {"arguments", json::object()}}}}};
  json full = run_client(dir.path(), plan);
  ASSERT_FALSE(full.contains("error")) << full.dump();
  EXPECT_EQ(full["server"], (json{{"name", "tarnwell-computer"}, {"version", "1.0.0"}}));
  EXPECT_EQ(full["instructions"].get<std::string>().size(), 1028u);
  ASSERT_EQ(full["tools"].size(), 10u);
  EXPECT_EQ(full["tools"][2]["name"], "find");
  EXPECT_EQ(full["tools"][2]["inputSchema"]["required"], json::array({"text"}));
  EXPECT_EQ(full["tools"][2]["annotations"], (json{{"readOnlyHint", true}, {"title", "Find on screen"}}));
  ASSERT_EQ(full["steps"].size(), 3u);
  EXPECT_EQ(full["steps"][0]["ping"], json::object());
  // Started with the SDK's trimmed environment there is no display: every
  // call is a tool error, and the next call tries again.
  for (int i : {1, 2}) {
    EXPECT_EQ(full["steps"][i]["isError"], true) << full["steps"][i];
    EXPECT_EQ(full["steps"][i]["content"][0]["type"], "text");
    EXPECT_TRUE(full["steps"][i]["content"][0]["text"].get<std::string>().starts_with("no X display"))
        << full["steps"][i];
  }
  EXPECT_EQ(full["stderr"], "");

  plan["args"].push_back("--read-only");
  plan["steps"] = {{{"call", "click"}, {"arguments", {{"ref", "e1"}}}}};
  json read_only = run_client(dir.path(), plan);
  ASSERT_FALSE(read_only.contains("error")) << read_only.dump();
  std::vector<std::string> names;
  for (const json& t : read_only["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"apps", "snapshot", "find", "read", "screenshot"}));
  EXPECT_EQ(read_only["steps"][0]["isError"], true);
  EXPECT_EQ(read_only["steps"][0]["content"][0]["text"],
            "This chat is read-only: the computer tools can look but not act. Ask the person to switch the chat to a "
            "mode that allows changes.");
}

}  // namespace

}  // namespace TW_UNIT_ID
