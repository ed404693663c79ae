// One agent job end to end: the real Claude Code (tests/peers) answering a
// job's prompt through a loopback stand-in of its model service.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/tests/peer_context.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace rj = tw_protocol::rpc::jobs;
using namespace std::chrono_literals;
using namespace tarnwell::agents::peer;

}  // namespace

// Needs the real program and is skipped without it. The job is fired by hand, its run is followed
// through the store until it ends, and then the agent it made is looked up from both the manager
// and the store.
TEST(JobAgentPeer, RealClaudeAnswersAJobsPrompt) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  tw_agent_test::Harness h;
  tw::TempDir dir("tw-job-peer");
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  fs::create_directories(work);
  fs::create_directories(home);

  // Every message request of this conversation is answered "ok".
  tw_agent_test::ModelService service;
  service.answer = [](const std::string& request_line, const std::string& body) {
    return tw_agent_test::messages::make_the_file(request_line, body, "true", {}, {});
  };
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  // The acceptor has to exist first, because Claude is told the port that the system gave it.
  auto ctx = real_context(h, claude_against(acceptor.local_endpoint().port()), home, dir / "tarnwell.db");
  auto manager = std::make_shared<tarnwell::agents::AgentManager>(ctx);
  // The manager is built from the context and then handed back to it; this comes before the jobs
  // are made and fired, since an agent job has its agent run by the manager.
  ctx->set_manager(manager);
  auto jobs = tarnwell::jobs::Jobs::create(ctx);

  rj::JobSpec spec;
  spec.name = "Tidy check";
  // No time triggers this job, so the fire call below gives its one run.
  spec.schedule = rj::ScheduleManual{};
  rj::ActionAgent action;
  action.spec.cwd = work.string();
  action.spec.mode = tw_protocol::agent::AccessMode::Full;
  action.prompt = "is the folder tidy?";
  spec.action = action;
  spec.timeout_secs = 300;
  const std::string job_id = tw::uuid_v7();
  ctx->store.upsert_job(job_id, spec, 1, std::nullopt);
  // Read back from the store, so the job fired is the one as saved.
  const rj::Job job = *ctx->store.job(job_id);

  // Virtual time that follows real time while the system waits, so the
  // program runs within its usual limits.
  std::function<tw::Task<rj::JobRun>()> run = [&]() -> tw::Task<rj::JobRun> {
    // Returns while the run is still going. Its row has to be in the store by the first look
    // below, as at(0) throws on an empty list.
    jobs->fire(job, rj::RunTrigger::manual);
    for (;;) {
      const rj::JobRun now = ctx->store.list_runs(job_id, 1).at(0);
      // Any other status ends the wait, failure included, so that a failed run reaches the checks
      // with its error text.
      if (now.status != rj::RunStatus::running) co_return now;
      // Suspending between looks lets the job and the model service go on in the meantime.
      auto nap = tw::sleep(10ms);
      co_await std::move(nap);
    }
  };
  const rj::JobRun ended = h.run(run, 1ms);
  EXPECT_EQ(ended.status, rj::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_EQ(ended.output, std::optional<std::string>("ok"));
  ASSERT_TRUE(ended.agent_id.has_value());
  EXPECT_EQ(manager->get(*ended.agent_id).job_id, std::optional<std::string>(job_id));
  // The link to the job must be in the stored agent too, not just in the one the manager holds.
  bool listed = false;
  for (const auto& a : ctx->store.list_agents(false))
    listed |= a.id == *ended.agent_id && a.job_id == std::optional<std::string>(job_id);
  EXPECT_TRUE(listed);

  // Agents are shut down while the loopback service still listens; the acceptor is closed after
  // that. The 0 just gives the task a result to return.
  std::function<tw::Task<int>()> stop = [&]() -> tw::Task<int> {
    auto op = manager->shutdown_all();
    co_await std::move(op);
    co_return 0;
  };
  h.run(stop, 1ms);
  acceptor.close();
}

}  // namespace TW_UNIT_ID
