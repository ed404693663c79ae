// The agent job body: a new agent for the run, the prompt sent to it, and
// the wait for its turn raced against the time limit and the cancel signal,
// on the run task (see jobs.hpp).
#include <variant>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::jobs {
namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace tl = tw_protocol::timeline;
using tw_protocol::agent::AgentStatus;
using tw_protocol::agent::AgentSummary;

// Timeline items searched for the newest turn's outcome.
constexpr uint32_t kTurnWindow = 20;

RunOutcome failed(std::string error, std::optional<std::string> output = std::nullopt) {
  return RunOutcome{rj::RunStatus::failed, std::nullopt, std::move(output), std::move(error)};
}

// Whether a summary of the run's agent ends the wait; marks the agent seen
// active on any status but closed. A freshly started agent is idle before
// its first turn ends, so idle counts only once a turn has finished; closed
// counts only after the agent was seen at work; needs_input never does.
bool judge(const AgentSummary& s, bool& seen_active) {
  if (s.status == AgentStatus::Idle && s.usage.turns != 0) return true;
  if (s.status == AgentStatus::Error) return true;
  if (s.status == AgentStatus::Closed) return seen_active;
  seen_active = true;
  return false;
}

// Returns once the agent's turn has ended by the hub's account (or the hub
// has closed, or the agent cannot be read after events were lost).
tw::Task<void> turn_ended(hub::Receiver& rx, agents::AgentManager& manager, const std::string& agent_id) {
  bool seen_active = false;
  for (;;) {
    auto op = rx.recv();
    hub::Received r = co_await std::move(op);
    if (r.is_closed()) co_return;
    if (r.is_lagged()) {
      AgentSummary s;
      try {
        s = manager.get(agent_id);
      } catch (const std::exception&) {
        co_return;
      }
      if (s.status != AgentStatus::Closed || s.usage.turns != 0) seen_active = true;
      if (judge(s, seen_active)) co_return;
      continue;
    }
    const auto* up = std::get_if<tw_protocol::rpc::event::AgentUpsert>(&r.event->event.kind);
    if (!up || up->agent.id != agent_id) continue;
    if (judge(up->agent, seen_active)) co_return;
  }
}


// The turn wait against the cancel signal: 0 when the turn ended first, 1 for the cancel.
tw::Task<void> turn_or_cancel(hub::Receiver& rx, agents::AgentManager& manager, const std::string& agent_id,
                              CancelRx& cancel, int& winner) {
  auto op = tw::first_of(turn_ended(rx, manager, agent_id), cancelled(cancel));
  winner = co_await std::move(op);
}

}  // namespace

std::optional<Jobs::LastTurn> Jobs::last_turn(const std::string& agent_id) const {
  store::ItemPage page;
  try {
    page = ctx_->store.items_before(agent_id, std::nullopt, kTurnWindow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (auto it = page.items.rbegin(); it != page.items.rend(); ++it)
    if (const auto* turn = it->kind.get_if<tl::ItemKind::TurnEnded>()) return LastTurn{turn->outcome, turn->error};
  return std::nullopt;
}

tw::Task<RunOutcome> Jobs::run_agent(const rj::Job& job, rj::JobRun& run, std::chrono::nanoseconds limit,
                                     CancelRx& cancel) {
  const auto& action = std::get<rj::ActionAgent>(job.spec.action);
  std::shared_ptr<agents::AgentManager> manager = ctx_->manager();
  if (!manager) co_return failed("agents are not available");
  // Subscribed before the agent exists, so none of its changes is missed.
  hub::Receiver rx = ctx_->hub.subscribe();

  tw_protocol::agent::AgentSpec spec = action.spec;
  if (ctx_->config.routine_max_mode) spec.mode = spec.mode.capped(*ctx_->config.routine_max_mode);
  if (!spec.title || tw::is_blank(*spec.title)) spec.title = job.spec.name;

  std::optional<std::string> error;
  std::string agent_id;
  try {
    auto op = manager->create(spec, {}, std::nullopt, job.id, run.id);
    AgentSummary created = co_await std::move(op);
    agent_id = created.id;
  } catch (const std::exception&) {
    error = tw::to_error(std::current_exception()).chain();
  }
  if (error) co_return failed(*error);
  run.agent_id = agent_id;
  record(run);

  try {
    auto op = manager->send(agent_id, action.prompt, {}, run.id + "-prompt", "job:" + job.id);
    co_await std::move(op);
  } catch (const std::exception&) {
    error = tw::to_error(std::current_exception()).chain();
  }
  if (error) co_return failed(*error);

  // The limit counts from the hand-over of the prompt.
  int winner = -1;
  auto raced = tw::within(limit, turn_or_cancel(rx, *manager, agent_id, cancel, winner));
  const bool finished = co_await std::move(raced);
  const auto last_reply = [&]() -> std::optional<std::string> {
    try {
      return ctx_->store.last_assistant_text(agent_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (!finished || winner != 0) {
    try {
      auto op = manager->interrupt(agent_id);
      co_await std::move(op);
    } catch (const std::exception&) {
      // The run ends all the same; the interrupted turn is not awaited.
    }
    if (!finished) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      co_return failed("timed out after " + std::to_string(secs) + "s", last_reply());
    }
    co_return RunOutcome{rj::RunStatus::canceled, std::nullopt, std::nullopt, "cancelled"};
  }

  std::optional<std::string> output = last_reply();
  if (std::optional<LastTurn> turn = last_turn(agent_id)) {
    switch (turn->outcome) {
      case tl::TurnOutcome::Completed:
        co_return RunOutcome{rj::RunStatus::succeeded, std::nullopt, std::move(output), std::nullopt};
      case tl::TurnOutcome::Failed:
        co_return failed(turn->error.value_or("the agent turn failed"), std::move(output));
      case tl::TurnOutcome::Interrupted:
        co_return RunOutcome{rj::RunStatus::canceled, std::nullopt, std::move(output), "interrupted"};
    }
  }
  std::optional<std::string> last_error;
  try {
    last_error = manager->get(agent_id).last_error;
  } catch (const std::exception&) {
  }
  co_return failed(last_error.value_or("the agent stopped without finishing"), std::move(output));
}

}  // namespace tarnwell::jobs
