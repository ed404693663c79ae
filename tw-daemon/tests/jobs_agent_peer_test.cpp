// One agent job end to end: the real Claude Code (tests/peers) answering a
// job's prompt through a loopback stand-in of its model service.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw_test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace rj = tw_protocol::rpc::jobs;
using namespace std::chrono_literals;
using tw::Task;

struct NoSettings : tarnwell::providers::SettingsStore {
  std::optional<std::string> setting(std::string_view) override { return std::nullopt; }
  void set_setting(std::string_view, std::string_view) override {}
};

// Every message request gets the reply; token counts get a count; anything else 404.
std::string reply(const std::string& request_line, const std::string&) {
  if (request_line.find("count_tokens") != std::string::npos) {
    const std::string json = R"({"input_tokens":12})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json;
  }
  if (request_line.rfind("POST ", 0) != 0 || request_line.find("/v1/messages") == std::string::npos)
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  return tw_agent_test::messages::text("msg_job", {"All ", "tidy."});
}

}  // namespace

TEST(JobAgentPeer, RealClaudeAnswersAJobsPrompt) {
  const fs::path claude = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  tw_agent_test::Harness h;
  tw::TempDir dir("tw-job-peer");
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  fs::create_directories(work);
  fs::create_directories(home);

  tw_agent_test::ModelService service;
  service.answer = reply;
  boost::asio::ip::tcp::acceptor acceptor(h.rt.executor(),
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tw::spawn(h.rt.executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");

  tarnwell::providers::ProvidersConfig pcfg;
  pcfg.claude.binary = claude.string();
  pcfg.claude.env = {{"IS_SANDBOX", "1"},  // the test runs as root; the product never sets this
                     {"DISABLE_TELEMETRY", "1"},
                     {"DISABLE_AUTOUPDATER", "1"},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                     {"ANTHROPIC_API_KEY", "test-key"},
                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())}};
  tarnwell::providers::Seams seams;
  const tw_agent::EnvMap env{{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  seams.login_env = [env]() -> Task<tw_agent::EnvMap> { co_return env; };
  seams.signature = [](std::string_view, const fs::path&) { return false; };
  seams.probe = [](const tw_agent::Provider&, const fs::path&, const fs::path&,
                   const tw_agent::EnvMap&) -> Task<std::vector<tw_agent::ModelInfo>> {
    co_return std::vector<tw_agent::ModelInfo>{};
  };
  std::function<Task<std::shared_ptr<tarnwell::providers::Providers>>()> init = [&]() {
    return tarnwell::providers::Providers::init(pcfg, std::make_shared<NoSettings>(), std::move(seams));
  };
  auto reg = h.run(init);
  auto ctx = std::make_shared<tarnwell::agents::Ctx>(tarnwell::store::Store::open((dir / "tarnwell.db").string()),
                                                     tarnwell::Hub(), tarnwell::config::Config{}, reg, h.rt.executor());
  auto manager = std::make_shared<tarnwell::agents::AgentManager>(ctx);
  ctx->set_manager(manager);
  auto jobs = tarnwell::jobs::Jobs::create(ctx);

  rj::JobSpec spec;
  spec.name = "Tidy check";
  spec.schedule = rj::ScheduleManual{};
  rj::ActionAgent action;
  action.spec.cwd = work.string();
  action.spec.mode = tw_protocol::agent::AccessMode::Full;
  action.prompt = "is the folder tidy?";
  spec.action = action;
  spec.timeout_secs = 300;
  const std::string job_id = tw::uuid_v7();
  ctx->store.upsert_job(job_id, spec, 1, std::nullopt);
  const rj::Job job = *ctx->store.job(job_id);

  // Virtual time that follows real time while the system waits, so the
  // program runs within its usual limits.
  std::function<Task<rj::JobRun>()> run = [&]() -> Task<rj::JobRun> {
    jobs->fire(job, rj::RunTrigger::manual);
    for (;;) {
      const rj::JobRun now = ctx->store.list_runs(job_id, 1).at(0);
      if (now.status != rj::RunStatus::running) co_return now;
      auto nap = tw::sleep(10ms);
      co_await std::move(nap);
    }
  };
  const rj::JobRun ended = h.run(run, 1ms);
  EXPECT_EQ(ended.status, rj::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_EQ(ended.output, std::optional<std::string>("All tidy."));
  ASSERT_TRUE(ended.agent_id.has_value());
  EXPECT_EQ(manager->get(*ended.agent_id).job_id, std::optional<std::string>(job_id));
  bool listed = false;
  for (const auto& a : ctx->store.list_agents(false))
    listed |= a.id == *ended.agent_id && a.job_id == std::optional<std::string>(job_id);
  EXPECT_TRUE(listed);

  std::function<Task<int>()> stop = [&]() -> Task<int> {
    auto op = manager->shutdown_all();
    co_await std::move(op);
    co_return 0;
  };
  h.run(stop, 1ms);
  acceptor.close();
}
