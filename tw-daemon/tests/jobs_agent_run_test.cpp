// The agent job body against the agent manager with a scripted driver and a
// virtual clock: the agent it creates (title, lowered mode, job id, request
// id), the prompt's message id and source, each way a turn can end, the
// time limit, cancelling, an agent that fails before any turn, a lagging hub
// receiver, and the hub events of an agent run in order.
#include <gtest/gtest.h>

#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace TW_UNIT_ID {

namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace ev = tw_protocol::rpc::event;
namespace tl = tw_protocol::timeline;
using namespace std::chrono_literals;
using namespace tarnwell::agents::testing;
using tarnwell::jobs::Jobs;
using tw_agent::ProviderEvent;
using tw_protocol::agent::AccessMode;

// Fixture for firing agent jobs. A test stores a job with job(), starts it with fire(), and may
// feed the scripted program through report(). The run's body goes on after Jobs::fire returns, so
// results are read back from the store once the status has left running.
class AgentJobs : public ::testing::Test {
 protected:
  // Builds a manual job with Full access and a real temporary folder, then returns it as read back
  // from the store. `edit` sees the defaults and may change the spec or the action.
  rj::Job job(std::function<void(rj::JobSpec&, rj::ActionAgent&)> edit = {}) {
    rj::JobSpec spec;
    spec.name = "Morning review";
    spec.schedule = rj::ScheduleManual{};
    rj::ActionAgent a;
    a.spec.cwd = r.dir.path().string();
    a.spec.mode = AccessMode::Full;
    a.prompt = "tidy up";
    if (edit) edit(spec, a);
    // The action is copied into the spec after `edit` has run. Earlier, changes to `a` would be
    // lost, and whatever `edit` puts in spec.action itself is overwritten here.
    spec.action = a;
    const std::string id = tw::uuid_v7();
    r.ctx->store.upsert_job(id, spec, 1, std::nullopt);
    return *r.ctx->store.job(id);
  }
  // Prompts handed to a program so far.
  size_t sends() {
    // Counts log entries beginning with "send:", since the text after the prefix varies; each
    // comparison adds 0 or 1.
    size_t n = 0;
    for (const auto& c : r.fakes->log->all()) n += c.starts_with("send:");
    return n;
  }
  // Sends events as the agent program would.
  Task<void> report(std::vector<ProviderEvent> events) {
    // The events are taken by value, so the coroutine owns them while it is suspended and callers
    // can pass temporaries. Call it only after a program has started, because it sends through
    // r.fakes->last.
    for (auto& e : events) {
      auto op = r.fakes->last->events.send(std::move(e));
      co_await std::move(op);
    }
  }
  // Fires the job, runs `drive` once the prompt has reached the program, and
  // returns the run as stored once it has ended.
  rj::JobRun fire(const rj::Job& j, std::function<Task<void>(const rj::JobRun&)> drive = {},
                  std::chrono::nanoseconds step = 5ms) {
    std::function<Task<rj::JobRun>()> f = [&]() -> Task<rj::JobRun> {
      // Counted before firing, so that sends from earlier runs in the same test are not taken for
      // this run's prompt, and a prompt sent at once is not missed.
      const size_t before = sends();
      const rj::JobRun run = jobs->fire(j, rj::RunTrigger::manual);
      // Without `drive` there is no wait for a prompt. A run that fails before sending one would
      // otherwise keep the loop below going for ever.
      if (drive) {
        while (sends() == before) {
          auto nap = tw::sleep(1ms);
          co_await std::move(nap);
        }
        auto op = drive(run);
        co_await std::move(op);
      }
      for (;;) {
        // Each test fires a given job once, so the one row asked for is this run. at(0) throws if
        // the row is not there.
        const rj::JobRun now = r.ctx->store.list_runs(j.id, 1).at(0);
        if (now.status != rj::RunStatus::running) co_return now;
        auto nap = tw::sleep(5ms);
        co_await std::move(nap);
      }
    };
    // The lambda captures locals by reference, which holds because r.run hands back its result
    // before fire() returns. The step matters for long limits: 60 s is 12,000 steps of 5 ms but
    // 240 steps of 250 ms.
    return r.run(f, step);
  }
  // Looks for the exact entry "interrupt" in the whole log, so it tells that an interrupt happened
  // during the test, not which run it belonged to.
  bool interrupted() {
    const auto calls = r.fakes->log->all();
    return std::find(calls.begin(), calls.end(), "interrupt") != calls.end();
  }

  Rig r;
  // Declared after the rig because it is built from r.ctx; members are destroyed in reverse, so it
  // also goes first.
  std::shared_ptr<Jobs> jobs = Jobs::create(r.ctx);
};

// Uses the same key "k" as text_done(), so the delta and its end refer to one piece of text.
ProviderEvent text(std::string t) { return ProviderEvent::TextDelta{"k", std::move(t), false}; }
ProviderEvent text_done() { return ProviderEvent::TextDone{"k", std::nullopt, false}; }
ProviderEvent turn_end(tl::TurnOutcome outcome, std::optional<std::string> error = std::nullopt) {
  tl::TurnSummary s;
  s.outcome = outcome;
  s.error = std::move(error);
  return ProviderEvent::TurnEnded{s};
}

}  // namespace

TEST_F(AgentJobs, ACompletedTurnSucceedsWithTheLastReplyAndTheAgentStaysListed) {
  // The fake answers the prompt by itself, so fire() needs no `drive` here. The reply "Hi" comes
  // from the script.
  r.fakes->script.answer_in_send = true;
  // A title of spaces counts as no title, so the agent takes the job's name, "Morning review".
  const rj::Job j = job([](rj::JobSpec&, rj::ActionAgent& a) { a.spec.title = "   "; });
  // Subscribed before firing, or the first "run running" event would be missed.
  auto rx = r.ctx->hub.subscribe();
  const rj::JobRun run = fire(j);
  EXPECT_EQ(run.status, rj::RunStatus::succeeded);
  EXPECT_EQ(run.output, std::optional<std::string>("Hi"));
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.exit_code, std::nullopt);
  ASSERT_TRUE(run.agent_id.has_value());
  const auto agent = r.manager->get(*run.agent_id);
  EXPECT_EQ(agent.job_id, std::optional<std::string>(j.id));
  EXPECT_EQ(agent.title, "Morning review");
  EXPECT_EQ(agent.mode, AccessMode::Full);
  const auto prompt = r.ctx->store.item(agent.id, run.id + "-prompt");
  ASSERT_TRUE(prompt.has_value());
  const auto* message = prompt->kind.get_if<tl::ItemKind::UserMessage>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text, "tidy up");
  EXPECT_EQ(message->source, std::optional<std::string>("job:" + j.id));

  // The run's events: running; running with the agent, the job; the end, the job.
  std::vector<std::string> seen;
  for (const auto& e : drain(rx)) {
    if (const auto* up = std::get_if<ev::JobRunUpsert>(&e.kind))
      seen.push_back("run " + std::string(rj::to_string(up->run.status)) + (up->run.agent_id ? " agent" : ""));
    else if (const auto* job_up = std::get_if<ev::JobUpsert>(&e.kind))
      seen.push_back("job " + std::string(rj::to_string(job_up->job.last_run->status)));
  }
  // The first event has no agent because the run is announced before the agent is created; the
  // second follows once the run has its id. The job is announced as well because it carries its
  // last run.
  EXPECT_EQ(seen, (std::vector<std::string>{"run running", "run running agent", "job running",
                                            "run succeeded agent", "job succeeded"}));

  // The creation's request id is the run id: repeating it finds this agent.
  std::function<Task<tw_protocol::agent::AgentSummary>()> again = [&]() {
    return r.manager->create(std::get<rj::ActionAgent>(j.spec.action).spec, {}, std::nullopt, j.id, run.id);
  };
  EXPECT_EQ(r.run(again).id, agent.id);
}

// The ceiling can lower a saved mode but not raise it: Full under Ask gives Ask, while ReadOnly
// under Auto stays ReadOnly. No ceiling leaves the saved mode alone.
TEST_F(AgentJobs, TheAccessCeilingLowersTheAgentsMode) {
  r.fakes->script.answer_in_send = true;
  struct Case {
    std::optional<AccessMode> ceiling;
    AccessMode saved, want;
  } cases[] = {
      {AccessMode::Ask, AccessMode::Full, AccessMode::Ask},
      {AccessMode::Full, AccessMode::Full, AccessMode::Full},
      {std::nullopt, AccessMode::Full, AccessMode::Full},
      {AccessMode::Auto, AccessMode::ReadOnly, AccessMode::ReadOnly},
  };
  for (const auto& c : cases) {
    // The job service already exists when the ceiling changes, so the cases also need the value to
    // be read anew for each run.
    r.ctx->config.routine_max_mode = c.ceiling;
    const rj::Job j = job([&](rj::JobSpec&, rj::ActionAgent& a) {
      a.spec.mode = c.saved;
      a.spec.title = "own title";
    });
    const rj::JobRun run = fire(j);
    ASSERT_TRUE(run.agent_id.has_value());
    const auto agent = r.manager->get(*run.agent_id);
    EXPECT_EQ(agent.mode, c.want) << c.saved.name();
    EXPECT_EQ(agent.title, "own title");
  }
}

// An error text on a completed turn is dropped. A failed turn without one gets a stock text, and a
// failed turn keeps the reply sent before it. An interrupted turn makes the run canceled, not
// failed.
TEST_F(AgentJobs, EachTurnEndingGivesItsOutcome) {
  struct Case {
    std::vector<ProviderEvent> events;
    rj::RunStatus status;
    std::optional<std::string> error, output;
  } cases[] = {
      {{ProviderEvent::TurnStarted{}, text("answer"), text_done(), turn_end(tl::TurnOutcome::Completed, "ignored")},
       rj::RunStatus::succeeded, std::nullopt, std::string("answer")},
      {{ProviderEvent::TurnStarted{}, turn_end(tl::TurnOutcome::Failed)},
       rj::RunStatus::failed, std::string("the agent turn failed"), std::nullopt},
      {{ProviderEvent::TurnStarted{}, text("so far"), text_done(), turn_end(tl::TurnOutcome::Failed, "quota gone")},
       rj::RunStatus::failed, std::string("quota gone"), std::string("so far")},
      {{ProviderEvent::TurnStarted{}, turn_end(tl::TurnOutcome::Interrupted)},
       rj::RunStatus::canceled, std::string("interrupted"), std::nullopt},
  };
  for (auto& c : cases) {
    const rj::JobRun run = fire(job(), [&](const rj::JobRun&) { return report(c.events); });
    EXPECT_EQ(run.status, c.status) << c.error.value_or("");
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST_F(AgentJobs, TheTimeLimitInterruptsAndKeepsTheReplySoFar) {
  const rj::Job j = job([](rj::JobSpec& s, rj::ActionAgent&) { s.timeout_secs = 60; });
  // The script sends no turn end, so the time limit is what finishes this run.
  const rj::JobRun run = fire(
      j, [&](const rj::JobRun&) { return report({ProviderEvent::TurnStarted{}, text("half way"), text_done()}); },
      250ms);
  EXPECT_EQ(run.status, rj::RunStatus::failed);
  EXPECT_EQ(run.error, std::optional<std::string>("timed out after 60s"));
  EXPECT_EQ(run.output, std::optional<std::string>("half way"));
  // Times are in milliseconds, so 60'000 is the 60 s limit. The check is a lower bound because the
  // clock moves in steps and may pass the limit.
  EXPECT_GE(*run.finished_at - run.started_at, 60'000);
  EXPECT_TRUE(interrupted());
}

TEST_F(AgentJobs, ACancelInterruptsTheAgentAndKeepsNoOutput) {
  const rj::Job j = job();
  const rj::JobRun run = fire(j, [&](const rj::JobRun& run) -> Task<void> {
    auto op = report({ProviderEvent::TurnStarted{}, text("working"), text_done()});
    co_await std::move(op);
    // Cancelled after the text has been delivered, so the missing output below comes from the
    // cancel and not from an empty reply. A timeout, by contrast, keeps the text.
    jobs->cancel(run.id);
  });
  EXPECT_EQ(run.status, rj::RunStatus::canceled);
  EXPECT_EQ(run.error, std::optional<std::string>("cancelled"));
  EXPECT_EQ(run.output, std::nullopt);
  EXPECT_TRUE(interrupted());
}

TEST_F(AgentJobs, AnAgentThatFailsBeforeAnyTurnEndsTheRunWithItsError) {
  r.fakes->script.start_error = "cannot log in";
  // No `drive` is passed, since the program fails to start and no prompt arrives to wait for.
  const rj::JobRun run = fire(job());
  EXPECT_EQ(run.status, rj::RunStatus::failed);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_NE(run.error->find("cannot log in"), std::string::npos) << *run.error;
}

TEST_F(AgentJobs, ACreationFailureEndsTheRunWithoutAnAgent) {
  const std::string missing = (r.dir / "gone").string();
  const rj::Job j = job();
  rj::Job moved = j;
  // The stored job keeps its valid folder and just the fired copy points to the missing one. Both
  // have the same id, so the run is still found under j.id.
  std::get<rj::ActionAgent>(moved.spec.action).spec.cwd = missing;
  std::function<Task<rj::JobRun>()> f = [&]() -> Task<rj::JobRun> {
    rj::JobRun run = jobs->fire(moved, rj::RunTrigger::manual);
    for (;;) {
      const rj::JobRun now = r.ctx->store.list_runs(j.id, 1).at(0);
      if (now.status != rj::RunStatus::running) co_return now;
      auto nap = tw::sleep(5ms);
      co_await std::move(nap);
    }
  };
  const rj::JobRun run = r.run(f);
  EXPECT_EQ(run.status, rj::RunStatus::failed);
  EXPECT_EQ(run.error, std::optional<std::string>("folder does not exist: " + missing));
  EXPECT_EQ(run.agent_id, std::nullopt);
}

TEST_F(AgentJobs, AReceiverThatFellBehindReadsTheSummary) {
  const rj::Job j = job();
  // The agent's id is read from the stored run, because the `run` passed in was returned by
  // Jobs::fire and may predate the agent.
  const rj::JobRun run = fire(j, [&](const rj::JobRun& run) -> Task<void> {
    // The turn's end reaches the store while the run's receiver loses every
    // event that would have told it.
    const std::string agent_id = *r.ctx->store.list_runs(j.id, 1).at(0).agent_id;
    (void)run;
    auto card = r.manager->get(agent_id);
    card.status = AgentStatus::Idle;
    card.usage.turns = 1;
    r.ctx->store.update_agent(card);
    // A stored turn summary with default values stands for the finished turn. With the card idle
    // and one turn counted, the run can learn its result from the store alone.
    tl::TimelineItem ended{"end-1", agent_id, 1000, 1000, std::nullopt, 1, 1, tl::TurnSummary{}, std::nullopt};
    r.ctx->store.upsert_item(ended);
    // Ten more events than the hub's capacity overflow the run's receiver. The loop does not
    // suspend, so a receiver served on the same thread cannot empty its queue in between. The
    // events concern an unrelated job id and tell the run nothing.
    for (size_t i = 0; i < tarnwell::hub::kCapacity + 10; ++i)
      r.ctx->hub.global(tw_protocol::rpc::Event{ev::JobRemoved{"noise"}});
    co_return;
  });
  EXPECT_EQ(run.status, rj::RunStatus::succeeded);
  EXPECT_EQ(run.error, std::nullopt);
}

}  // namespace TW_UNIT_ID
