// Job runs: starting one (`start_run`), the run task that carries it out and
// ends it, storing and announcing each state (`record`), and cancelling
// (see jobs.hpp).
#include <algorithm>
#include <variant>

#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/rpc/events.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::jobs {
namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace event = tw_protocol::rpc::event;

}  // namespace

// Decides the run's first state, stores it and hands the rest to `run_task`. The job's slot in
// `active_runs` is claimed before the first write, so two simultaneous calls for one job cannot
// both start it.
rj::JobRun Jobs::start_run(const rj::Job& job, rj::RunTrigger trigger) {
  // Held only until this returns: a run in progress does not keep an update
  // from installing, it only counts as busy through the store.
  tw::sync::RwLock::ReadGuard drain = ctx_->work_drain.try_read();
  if (!drain.owns()) throw tw::Error("update installation is draining work");

  rj::JobRun run;
  run.id = tw::uuid_v7();
  run.job_id = job.id;
  run.trigger = trigger;
  run.started_at = wall_now();

  const bool shell = std::holds_alternative<rj::ActionShell>(job.spec.action);
  const std::optional<tw_protocol::agent::AccessMode>& ceiling = ctx_->config.routine_max_mode;
  // An unset ceiling means no restriction. Agent jobs are not refused here.
  const bool refused = shell && ceiling && *ceiling != tw_protocol::agent::AccessMode::Full;

  auto [cancel_tx, cancel_rx] = tw::sync::oneshot<bool>();
  std::optional<service::ActiveRuns::Signal> signal;
  if (!refused) signal.emplace(std::move(cancel_tx));
  // A refused run asks as well, without a signal, so that a shell job whose previous run is still
  // going is recorded as skipped rather than failed.
  const bool admitted = active_runs().admit(run.id, job.id, std::move(signal));
  if (!admitted || refused) {
    run.status = admitted ? rj::RunStatus::failed : rj::RunStatus::skipped;
    run.error = admitted ? "shell routines require full access" : "the previous run was still in progress";
    // The body never ran, so the run has zero length.
    run.finished_at = run.started_at;
    record(run);
    return run;
  }

  // Written directly instead of through `record`, which swallows store errors: here the caller
  // must learn of the failure.
  try {
    ctx_->store.upsert_run(run);
  } catch (const std::exception&) {
    // Without this the job would count as busy with no task left to release it, and its later runs
    // would be skipped.
    active_runs().remove(run.id);
    throw tw::to_error(std::current_exception());
  }
  // Published before the task is spawned, so that listeners see the run start before any event the
  // task sends.
  ctx_->hub.global(tw_protocol::rpc::Event{event::JobRunUpsert{run}});
  // The task gets its own copies of run and job, so the record returned below keeps its first
  // state, and a later edit of the job does not affect this run.
  tw::spawn(ctx_->executor, run_task(shared_from_this(), run, job, std::move(cancel_rx)), "job run");
  return run;
}

tw::Task<void> Jobs::run_task(std::shared_ptr<Jobs> self, rj::JobRun run, rj::Job job, CancelRx cancel) {
  // A `timeout_secs` of 90 gives 90 s; without one the limit is 21,600 s, or six hours.
  const std::chrono::nanoseconds limit =
      job.spec.timeout_secs ? std::chrono::nanoseconds(std::chrono::seconds(*job.spec.timeout_secs)) : kDefaultLimit;
  RunOutcome outcome;
  try {
    auto op = self->execute(job, run, limit, cancel);
    outcome = co_await std::move(op);
  } catch (const std::exception&) {
    // A body reports its failures in the outcome; anything escaping it still
    // ends the run rather than leaving it "running".
    outcome = RunOutcome{rj::RunStatus::failed, std::nullopt, std::nullopt,
                         tw::to_error(std::current_exception()).chain()};
  }
  // `run` went to the body by reference, so what the body set on it, such as the agent id, is kept
  // while these fields complete it.
  run.status = outcome.status;
  run.exit_code = outcome.exit_code;
  run.error = std::move(outcome.error);
  run.output = outcome.output ? std::optional<std::string>(tw_protocol::timeline::truncate_text(*outcome.output,
                                                                                              kOutputLimit))
                              : std::nullopt;
  run.finished_at = wall_now();
  // Released before the final state is published, so that a client that reacts to the event by
  // starting the job again is not told that the previous run is still in progress.
  self->active_runs().remove(run.id);
  self->record(run);
  try {
    // After `record`, so this run is already stored as finished when the surplus is counted.
    self->ctx_->store.prune_runs(run.job_id, kRunsKept);
  } catch (const std::exception&) {
    // The surplus stays until a later run prunes again.
  }
}

tw::Task<RunOutcome> Jobs::execute(const rj::Job& job, rj::JobRun& run, std::chrono::nanoseconds limit,
                                   CancelRx& cancel) {
  if (body_) {
    auto op = body_(*this, job, run, limit, cancel);
    co_return co_await std::move(op);
  }
  if (const auto* shell = std::get_if<rj::ActionShell>(&job.spec.action)) {
    auto op = run_shell(shell->command, shell->cwd, limit, cancel);
    co_return co_await std::move(op);
  }
  auto op = run_agent(job, run, limit, cancel);
  co_return co_await std::move(op);
}

void Jobs::record(const rj::JobRun& run) {
  try {
    ctx_->store.upsert_run(run);
  } catch (const std::exception&) {
    tw::log::event(tw::log::Level::error, kLog, {tw::log::field("run", std::string_view(run.id))},
                   "cannot save job run: {}", tw::to_error(std::current_exception()).chain());
    return;
  }
  ctx_->hub.global(tw_protocol::rpc::Event{event::JobRunUpsert{run}});
  std::optional<rj::Job> job;
  try {
    job = ctx_->store.job(run.job_id);
  } catch (const std::exception&) {
    return;
  }
  // The job may have been deleted while the run was going; then only the run's event is sent.
  if (job) ctx_->hub.global(tw_protocol::rpc::Event{event::JobUpsert{std::move(*job)}});
}

void Jobs::cancel(std::string_view run_id) {
  // Taking the signal makes a second cancel fail. The run's record is not touched here: the body
  // ends on the signal and `run_task` stores the final state.
  std::optional<service::ActiveRuns::Signal> signal = active_runs().take(run_id);
  if (!signal) throw tw::Error("run is not active");
  signal->send(true);
}

}  // namespace tarnwell::jobs
