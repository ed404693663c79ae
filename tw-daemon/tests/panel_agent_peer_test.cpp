// A whole agent turn as the panel drives it: a real `tarnwell serve` whose
// Claude Code (the real program from tests/peers) talks to a loopback
// stand-in of its model service hosted here, and a Node client with npm `ws`
// (panel_agent_client.mjs) that signs in, opens /ws, creates an agent,
// follows its timeline, sends a message and allows the Bash call it asks for.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw-agent/tests/model_service.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const fs::path kSource = TW_SOURCE_DIR;
const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The model service streams a text and a Bash call, then a closing text.
std::string answer(const std::string& request_line, const std::string& body) {
  return tw_agent_test::messages::make_the_file(request_line, body, "touch made.txt",
                                                {"I will ", "make the file ", "now."},
                                                {"Made ", "it, ", "all done."});
}

// A free loopback port (the kernel's choice, released for the daemon).
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

fs::path node_program() {
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (::access((fs::path(d) / "node").c_str(), X_OK) == 0) return fs::path(d) / "node";
  return {};
}

// The daemon under test, stopped with SIGTERM at the end.
struct Daemon {
  pid_t pid = -1;
  ~Daemon() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

TEST(PanelAgentPeer, RealClaudeTurnOverThePanelWebSocket) {
  const fs::path claude = kSource / "tests/peers/node_modules/.bin/claude";
  const fs::path node = node_program();
  if (!fs::exists(claude) || !fs::exists(kSource / "tests/peers/node_modules/ws/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  if (node.empty()) GTEST_SKIP() << "node not found";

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
  const std::string config = "listen = \"127.0.0.1:" + std::to_string(port) +
                             "\"\n"
                             "short_names_model = false\n"
                             "\n[providers.claude]\nbinary = \"" + claude.string() +
                             "\"\n\n[providers.claude.env]\n"
                             "IS_SANDBOX = \"1\"\n"  // the test runs as root; the product never sets it
                             "DISABLE_TELEMETRY = \"1\"\n"
                             "DISABLE_AUTOUPDATER = \"1\"\n"
                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = \"1\"\n"
                             "ANTHROPIC_API_KEY = \"test-key\"\n"
                             "ANTHROPIC_BASE_URL = \"http://127.0.0.1:" + std::to_string(model_port) + "\"\n";
  tw::write_file_atomic(data / "config.toml", config, 0600);

  const std::string env = "env HOME=" + quote(home.string()) + " TARNWELL_HOME=" + quote(data.string()) + " ";
  const std::string password = "a long enough password";
  tw_agent_test::run_command("printf '%s\\n' " + quote(password) + " | " + env + quote(kExe) +
                             " set-password --stdin >/dev/null 2>&1");

  // The daemon, ready once its port answers.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("HOME=") && !kv.starts_with("TARNWELL_HOME=")) env_text.push_back(kv);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("TARNWELL_HOME=" + data.string());
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{kExe, "serve"};
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  Daemon daemon;
  ASSERT_EQ(posix_spawn(&daemon.pid, kExe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  bool listening = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !listening && std::chrono::steady_clock::now() < until;) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    listening = !ec;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listening) << "the daemon did not start listening";

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string out = tw_agent_test::run_command(quote(node.string()) + " " +
                                                     quote((kSource / "tw-daemon/tests/panel_agent_client.mjs").string()) +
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
