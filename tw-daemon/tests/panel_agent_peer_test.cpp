// A whole agent turn as the panel drives it: a real `tarnwell serve` whose
// Claude Code (the real program from tests/peers) talks to a loopback
// stand-in of its model service hosted here, and a Node client with npm `ws`
// (tests/peers/panel-agent.mjs) that signs in, opens /ws, creates an agent,
// follows its timeline, sends a message and allows the Bash call it asks for.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "tw-agent/tests/model_service.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tarnwell::testing::claude_daemon_config;
using tarnwell::testing::free_port;
using tarnwell::testing::quote;

const fs::path kSource = TW_SOURCE_DIR;
const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

// The model service streams a text and a Bash call, then a closing text.
std::string answer(const std::string& request_line, const std::string& body) {
  return tw_agent_test::messages::make_the_file(request_line, body, "touch made.txt",
                                                {"I will ", "make the file ", "now."},
                                                {"Made ", "it, ", "all done."});
}

// The daemon under test, stopped with SIGTERM at the end.
struct Daemon {
  pid_t pid = -1;
  ~Daemon() {
    if (pid > 0) tarnwell::testing::stop_serve(pid);
  }
};

TEST(PanelAgentPeer, RealClaudeTurnOverThePanelWebSocket) {
  const fs::path claude = kSource / "tests/peers/node_modules/.bin/claude";
  if (!fs::exists(claude) || !fs::exists(kSource / "tests/peers/node_modules/ws/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";

  tw::TempDir dir("tw-panel-agent");
  const fs::path data = dir / "data", home = dir / "home", work = dir / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  tw::ensure_private_dir(data);

  tw_agent_test::ModelService service;
  service.answer = answer;
  tarnwell::testing::RunningRuntime rt;
  tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  tw::spawn(rt.executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");
  const auto model_port = acceptor.local_endpoint().port();

  const unsigned short port = free_port();
  tw::write_file_atomic(data / "config.toml", claude_daemon_config(port, claude, model_port), 0600);

  const std::string env = "env HOME=" + quote(home.string()) + " TARNWELL_HOME=" + quote(data.string()) + " ";
  const std::string password = "a long enough password";
  tw_agent_test::run_command("printf '%s\\n' " + quote(password) + " | " + env + quote(kExe) +
                             " set-password --stdin >/dev/null 2>&1");

  // The daemon, ready once its port answers.
  Daemon daemon;
  daemon.pid = tarnwell::testing::spawn_serve(kExe, home, data);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(tarnwell::testing::accepts(port, std::chrono::seconds(60))) << "the daemon did not start listening";

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string out = tw_agent_test::run_command("node " + quote((kSource / "tests/peers/panel-agent.mjs").string()) +
                                                     " " + quote(base) + " " + quote(password) + " " +
                                                     quote(work.string()) + " 2>&1");
  std::promise<void> closed;
  asio::post(rt.executor(), [&] {
    acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
  // The client's report is its last line; anything before it is its complaint.
  nlohmann::json seen;
  const auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  try {
    seen = nlohmann::json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  } catch (...) {
    FAIL() << out;
  }

  EXPECT_EQ(seen["protocol"], 1);
  EXPECT_EQ(seen["providers"][0], (nlohmann::json{{"provider", "claude"}, {"installed", true}})) << seen["providers"];
  EXPECT_EQ(seen["subscribed_items"], 0);
  EXPECT_EQ(seen["queued"], false);
  EXPECT_EQ(seen["asked"], (nlohmann::json{{"title", "touch made.txt"}, {"tool_name", "Bash"}, {"has_digest", true}}));
  EXPECT_EQ(seen["responded"], nlohmann::json::object());
  EXPECT_GT(seen["deltas"].get<int>(), 0);

  // The stored timeline: the message, the streamed texts as rebuilt from
  // their deltas, the call, the answered request and the turn's end.
  std::vector<std::string> kinds;
  std::vector<std::string> texts;
  for (const auto& it : seen["items"]) {
    const auto& k = it["kind"];
    const std::string type = k["type"];
    kinds.push_back(type);
    if (type == "user_message") {
      EXPECT_EQ(k["text"], "make the file");
    }
    if (type == "assistant_message") {
      texts.push_back(k["text"]);
      ASSERT_TRUE(seen["rebuilt"].contains(it["id"].get<std::string>())) << it;
      EXPECT_EQ(seen["rebuilt"][it["id"].get<std::string>()], k["text"]);
    }
    if (type == "tool_call") {
      EXPECT_EQ(k["name"], "Bash");
      EXPECT_EQ(k["status"], "completed");
    }
    if (type == "permission") {
      EXPECT_EQ(k["resolution"]["by"], "user") << k;
      EXPECT_EQ(k["resolution"]["decision"]["decision"], "allow") << k;
    }
    if (type == "turn_ended") {
      EXPECT_EQ(k["outcome"], "completed");
    }
  }
  for (const char* kind : {"user_message", "assistant_message", "tool_call", "permission", "turn_ended"})
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), std::string(kind) == "assistant_message" ? 2 : 1)
        << kind << " in " << nlohmann::json(kinds);
  EXPECT_EQ(kinds.back(), "turn_ended");
  EXPECT_EQ(texts, (std::vector<std::string>{"I will make the file now.", "Made it, all done."}));
  EXPECT_TRUE(fs::exists(work / "made.txt"));
}

}  // namespace

}  // namespace TW_UNIT_ID
