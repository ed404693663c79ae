#pragma once
// The job service (`Jobs`): saves and deletes jobs, fires them on their
// schedules through the scheduler loop, makes up runs missed while the
// daemon was down, and carries out runs (runs.cpp: `fire`, the run task,
// `record`, `cancel`; shell.cpp: the shell body; agent_run.cpp: the agent
// body).
//
// Ownership: one `Jobs` per daemon, shared by the application state, the RPC
// handlers, the scheduler loop task and every run task, each of which holds
// it until it ends. It keeps no copy of the job list: every job and run
// lives in the store, read afresh on every pass. Save, delete, fire and
// cancel may be called from any task or thread, several at once; the store
// serialises each statement, and the runs in progress (`active_runs`, run
// id -> job id and cancel signal) sit behind one mutex held only for a
// lookup, an insertion or a removal. The loop and the run tasks run on the
// agent context's executor; nobody awaits a run task.
//
// Errors: `save` and `delete_job` throw tw::Error with the user's text
// (validation, "no job {id}", the store's error). `fire` throws only "update
// installation is draining work" or the store's error on a run's first
// write; the loop and the catch-up drop a refusal (the job stays due and is
// tried again on the next pass). A run's own failures end up in the run's
// record; background failures are logged under "tarnwell::jobs".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tw-daemon/src/agents/context.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/jobs.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::jobs {

class Jobs;

// Records a new run of the job and starts it: the run's record, or a
// tw::Error refusing it (nothing recorded then). Empty: `Jobs::start_run`.
using Fire = std::function<tw_protocol::rpc::jobs::JobRun(Jobs&, const tw_protocol::rpc::jobs::Job&,
                                                          tw_protocol::rpc::jobs::RunTrigger)>;

// What a run's body hands back to its run task.
struct RunOutcome {
  tw_protocol::rpc::jobs::RunStatus status = tw_protocol::rpc::jobs::RunStatus::failed;
  std::optional<int32_t> exit_code;   // shell runs that exited by themselves
  std::optional<std::string> output;  // before the stored run's 65,536-byte cut
  std::optional<std::string> error;
  bool operator==(const RunOutcome&) const = default;
};

// The receiving side of a run's cancel signal: resolves when the run is
// cancelled.
using CancelRx = tw::sync::ReplyReceiver<bool>;

// The job service's log target.
inline constexpr std::string_view kLog = "tarnwell::jobs";

// Ends when a run's cancel signal arrives or its sender goes away.
tw::Task<void> cancelled(CancelRx& cancel);

// A run's body: (the service, the job, the run task's run, which the body may
// change, the time limit, the cancel signal). Empty: the shell or agent body
// by the job's action.
using Body = std::function<tw::Task<RunOutcome>(Jobs&, const tw_protocol::rpc::jobs::Job&,
                                                tw_protocol::rpc::jobs::JobRun&, std::chrono::nanoseconds,
                                                CancelRx&)>;

class Jobs : public service::Jobs, public std::enable_shared_from_this<Jobs> {
 public:
  // A job is missed at start-up when its fire time lies more than this
  // before the current time.
  static constexpr int64_t kCatchUpMs = 90'000;
  // The loop never sleeps longer.
  static constexpr std::chrono::milliseconds kLongestSleep{60'000};

  // Runs kept per job (the newest by start time; running ones always).
  static constexpr uint32_t kRunsKept = 200;
  // Bytes of a finished run's output that are stored.
  static constexpr size_t kOutputLimit = 65'536;
  // The time limit of a job without `timeout_secs`.
  static constexpr std::chrono::seconds kDefaultLimit{21'600};

  // `fire` and `body` replace the real start of a run and the real bodies
  // (tests); empty ones leave them.
  static std::shared_ptr<Jobs> create(std::shared_ptr<agents::Ctx> ctx, Fire fire = {}, Body body = {});

  // Once, at start-up after the listener is bound: fails the runs a previous
  // process left "running", makes up missed runs, starts the scheduler
  // loop. Never throws; failures are logged.
  void start() override;
  // Start-up's catch-up: each enabled job overdue by more than 90 s moves
  // to its next fire time after now; with `missed` "run_once" it is fired
  // once first (trigger "catch_up"), and a refused fire leaves it as it was.
  void catch_up_missed();
  // One scheduler pass at the current wall-clock time: fires every due job
  // (trigger "schedule") and advances it; returns how long to sleep (0 to
  // 60 s) before the next pass.
  std::chrono::milliseconds pass();

  // Validates and stores a job (a new one without `id`), publishes
  // "job_upsert" and wakes the loop; returns the stored job.
  tw_protocol::rpc::jobs::Job save(std::optional<std::string> id, tw_protocol::rpc::jobs::JobSpec spec);
  // Removes a job and its runs (an unknown id is no error), publishes
  // "job_removed" and wakes the loop. A run in progress goes on.
  void delete_job(const std::string& id);
  // Starts a run of `job` (through the `Fire` seam when one was given);
  // throws its refusal.
  tw_protocol::rpc::jobs::JobRun fire(const tw_protocol::rpc::jobs::Job& job,
                                      tw_protocol::rpc::jobs::RunTrigger trigger);

  // ---- Runs (runs.cpp) ----

  // Starts a run without waiting for it and returns the run as first
  // recorded: "running", or "skipped" while another run of the job is in
  // progress, or "failed" for a shell job while `routine_max_mode` is below
  // full. Throws "update installation is draining work" while the work-drain
  // lock is held or wanted for writing (nothing stored), or the store's error
  // when the first write of a started run fails (nothing published).
  tw_protocol::rpc::jobs::JobRun start_run(const tw_protocol::rpc::jobs::Job& job,
                                           tw_protocol::rpc::jobs::RunTrigger trigger);
  // A run task's body: the `Body` seam, else the shell or the agent body.
  tw::Task<RunOutcome> execute(const tw_protocol::rpc::jobs::Job& job, tw_protocol::rpc::jobs::JobRun& run,
                               std::chrono::nanoseconds limit, CancelRx& cancel);
  // Stores the run and publishes "job_run_upsert", then "job_upsert" with the
  // job read back. Never throws: a failed write is logged and nothing is
  // published.
  void record(const tw_protocol::rpc::jobs::JobRun& run);
  // Fires the run's cancel signal; throws "run is not active" when the run is
  // not in progress or was cancelled before.
  void cancel(std::string_view run_id);

  // ---- Bodies (shell.cpp, agent_run.cpp) ----

  // Runs `command` in the owner's login shell with the captured login
  // environment (shell.cpp).
  tw::Task<RunOutcome> run_shell(std::string command, std::optional<std::string> cwd, std::chrono::nanoseconds limit,
                                 CancelRx& cancel);
  // Creates an agent for the run, sends it the prompt and waits for its turn
  // (agent_run.cpp). Sets the run's `agent_id` and records it once the
  // agent exists.
  tw::Task<RunOutcome> run_agent(const tw_protocol::rpc::jobs::Job& job, tw_protocol::rpc::jobs::JobRun& run,
                                 std::chrono::nanoseconds limit, CancelRx& cancel);
  struct LastTurn {
    tw_protocol::timeline::TurnOutcome outcome;
    std::optional<std::string> error;
  };
  // The outcome of the agent's newest turn among its newest 20 timeline
  // items; none when there is none or the store cannot be read.
  std::optional<LastTurn> last_turn(const std::string& agent_id) const;

  // Wakes the loop; one wake-up stays pending while it is busy.
  void wake() noexcept;
  // Ends the loop at its next wait (at shutdown); later wake-ups are dropped.
  void stop() noexcept;

  agents::Ctx& ctx() const { return *ctx_; }

 private:
  Jobs(std::shared_ptr<agents::Ctx> ctx, Fire fire, Body body);
  // The wall clock in ms since the epoch, never below 0.
  static int64_t wall_now();
  static tw::Task<void> run_task(std::shared_ptr<Jobs> self, tw_protocol::rpc::jobs::JobRun run,
                                 tw_protocol::rpc::jobs::Job job, CancelRx cancel);
  static tw::Task<void> scheduler(std::shared_ptr<Jobs> self);
  tw::Task<void> woken();
  // The next fire time of a job being fired, an error counting as none.
  std::optional<int64_t> next_after(const tw_protocol::rpc::jobs::Job& job, int64_t now);

  std::shared_ptr<agents::Ctx> ctx_;
  Fire fire_;
  Body body_;
  std::atomic<bool> stopped_{false};
  tw::sync::Sender<std::monostate> wake_tx_;
  tw::sync::Receiver<std::monostate> wake_rx_;
};

}  // namespace tarnwell::jobs
