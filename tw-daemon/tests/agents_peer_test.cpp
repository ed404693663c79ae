// An actor driving the real Claude Code (tests/peers) against a loopback
// stand-in of its model service.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw_test_paths.hpp"

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace std::chrono_literals;
using actor::Actor;
using actor::Command;
using actor::Unit;
using tw::Task;
using tw_protocol::agent::AgentStatus;
namespace fs = std::filesystem;

fs::path real_claude() { return fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/claude"; }

struct NoSettings : providers::SettingsStore {
  std::optional<std::string> setting(std::string_view) override { return std::nullopt; }
  void set_setting(std::string_view, std::string_view) override {}
};

// Processes whose working folder is `dir` (the agent program and its children).
std::vector<int> processes_in(const fs::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "cwd", ec2) == dir) out.push_back(std::stoi(name));
  }
  return out;
}

struct EndCase {
  const char* label;
  bool by_close;  // else the idle stop
};

TEST(ActorPeer, RealClaudeStartsAndLeavesNoProcess) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  for (const EndCase c : {EndCase{"close", true}, EndCase{"idle stop", false}}) {
    tw_agent_test::Harness h;
    tw::TempDir dir("tw-actor-peer");
    const fs::path work = dir / "work";
    const fs::path home = dir / "home";
    fs::create_directories(work);
    fs::create_directories(home);
    tw_agent_test::ModelService service;
    service.answer = [](const std::string&, const std::string&) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
    boost::asio::ip::tcp::acceptor acceptor(
        h.rt.executor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const int port = acceptor.local_endpoint().port();
    tw::spawn(h.rt.executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");

    providers::ProvidersConfig pcfg;
    pcfg.claude.binary = real_claude().string();
    pcfg.claude.env = {{"IS_SANDBOX", "1"},  // the test runs as root; the product never sets this
                       {"DISABLE_TELEMETRY", "1"},
                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                       {"ANTHROPIC_API_KEY", "test-key"},
                       {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port)}};
    providers::Seams seams;
    const tw_agent::EnvMap env{{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    seams.login_env = [env]() -> Task<tw_agent::EnvMap> { co_return env; };
    seams.signature = [](std::string_view, const fs::path&) { return false; };
    seams.probe = [](const tw_agent::Provider&, const fs::path&, const fs::path&,
                     const tw_agent::EnvMap&) -> Task<std::vector<tw_agent::ModelInfo>> {
      co_return std::vector<tw_agent::ModelInfo>{};
    };
    auto settings = std::make_shared<NoSettings>();
    std::function<Task<std::shared_ptr<providers::Providers>>()> init = [&]() {
      return providers::Providers::init(pcfg, settings, std::move(seams));
    };
    auto reg = h.run(init, 0ns);
    config::Config cfg;
    cfg.idle_agent_minutes = 0;
    auto ctx = std::make_shared<Ctx>(store::Store::open((dir / "tarnwell.db").string()), Hub(), cfg, reg,
                                     h.rt.executor());

    tw_protocol::agent::AgentSummary card;
    card.id = tw::uuid_v7();
    card.cwd = work.string();
    card.mode = tw_agent::AccessMode::Ask;
    card.status = AgentStatus::Closed;
    ctx->store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);

    auto a = Actor::load(ctx, card.id);
    std::function<Task<int>()> start = [&]() -> Task<int> {
      co_await a->ensure_driver();
      co_return 0;
    };
    try {
      h.run(start, 0ns);  // real time: the program takes its own time to start
    } catch (const tw::Error& e) {
      FAIL() << c.label << ": " << e.report();
    }
    EXPECT_FALSE(processes_in(work).empty()) << c.label;
    auto [tx, rx] = tw::sync::channel<Command>(64);
    bool ended = false;
    tw::spawn(h.rt.executor(), [](std::shared_ptr<Actor> a, actor::CommandReceiver rx, bool& ended) -> Task<void> {
      { auto op = Actor::run(std::move(a), std::move(rx)); co_await std::move(op); }
      ended = true;
    }(a, std::move(rx), ended), "actor");

    // The session the program announced reaches the stored card.
    std::function<Task<bool>()> session = [&]() -> Task<bool> {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 20000; ++i) {
        if (ctx->store.agent(card.id)->first.session_ref) co_return true;
        t.expires_after(10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return false;
    };
    EXPECT_TRUE(h.run(session, 10ms)) << c.label;

    std::function<Task<int>()> end = [&]() -> Task<int> {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      if (c.by_close) {
        auto [reply, reply_rx] = tw::sync::oneshot<actor::Result<Unit>>();
        { auto op = tx.send(Command(actor::cmd::Close{std::move(reply)})); co_await std::move(op); }
        co_await reply_rx.recv();
      } else {
        auto [reply, reply_rx] = tw::sync::oneshot<actor::Result<Unit>>();
        { auto op = tx.send(Command(actor::cmd::Update{[](auto& s) { s.status = AgentStatus::Idle; }, std::move(reply)})); co_await std::move(op); }
        co_await reply_rx.recv();
      }
      while (!ended) {
        t.expires_after(1s);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return 0;
    };
    h.run(end, c.by_close ? std::chrono::nanoseconds(5ms) : std::chrono::nanoseconds(5s));
    EXPECT_TRUE(ended) << c.label;
    EXPECT_TRUE(processes_in(work).empty()) << c.label;
    EXPECT_EQ(ctx->store.agent(card.id)->first.status, AgentStatus::Closed) << c.label;
    acceptor.close();
    { auto drop = std::move(tx); }
  }
}

}  // namespace
