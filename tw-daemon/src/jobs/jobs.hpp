#pragma once
// The job service (`Jobs`): saves and deletes jobs, fires them on their
// schedules through the scheduler loop, makes up runs missed while the
// daemon was down, and keeps the runs in progress (`active_runs`, run id ->
// cancel signal).
//
// Ownership: one `Jobs` per daemon, shared by the application state, the RPC
// handlers and the scheduler loop task, which holds it until `stop`. It
// keeps no copy of the job list: every job and run lives in the store, read
// afresh on every pass. Save, delete and fire may be called from any task,
// several at once; the store serialises each statement and `active_runs`
// has its own mutex. The loop is one task on the agent context's executor.
//
// Errors: `save` and `delete_job` throw tw::Error with the user's text
// (validation, "no job {id}", the store's error). Starting a run is the
// `Fire` seam's; a refusal is a tw::Error, which the loop and the catch-up
// drop (the job stays due and is tried again on the next pass). Background
// failures are logged under "tarnwell::jobs".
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
#include "tw-protocol/src/rpc/jobs.hpp"

namespace tarnwell::jobs {

class Jobs;

// Records a new run of the job and starts it: the run's record, or a
// tw::Error refusing it (nothing recorded then).
using Fire = std::function<tw_protocol::rpc::jobs::JobRun(Jobs&, const tw_protocol::rpc::jobs::Job&,
                                                          tw_protocol::rpc::jobs::RunTrigger)>;

// Until job runs are built: every fire is refused with "job runs are not
// available", so due jobs stay due.
Fire refusing_fire();

class Jobs : public service::Jobs, public std::enable_shared_from_this<Jobs> {
 public:
  // A job is missed at start-up when its fire time lies more than this
  // before the current time.
  static constexpr int64_t kCatchUpMs = 90'000;
  // The loop never sleeps longer.
  static constexpr std::chrono::milliseconds kLongestSleep{60'000};

  static std::shared_ptr<Jobs> create(std::shared_ptr<agents::Ctx> ctx, Fire fire = refusing_fire());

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
  // Starts a run of `job` through the `Fire` seam; throws its refusal.
  tw_protocol::rpc::jobs::JobRun fire(const tw_protocol::rpc::jobs::Job& job,
                                      tw_protocol::rpc::jobs::RunTrigger trigger);

  // Wakes the loop; one wake-up stays pending while it is busy.
  void wake() noexcept;
  // Ends the loop at its next wait (at shutdown); later wake-ups are dropped.
  void stop() noexcept;

  agents::Ctx& ctx() const { return *ctx_; }

 private:
  Jobs(std::shared_ptr<agents::Ctx> ctx, Fire fire);
  static tw::Task<void> scheduler(std::shared_ptr<Jobs> self);
  tw::Task<void> woken();
  // The next fire time of a job being fired, an error counting as none.
  std::optional<int64_t> next_after(const tw_protocol::rpc::jobs::Job& job, int64_t now);

  std::shared_ptr<agents::Ctx> ctx_;
  Fire fire_;
  std::atomic<bool> stopped_{false};
  tw::sync::Sender<std::monostate> wake_tx_;
  tw::sync::Receiver<std::monostate> wake_rx_;
};

}  // namespace tarnwell::jobs
