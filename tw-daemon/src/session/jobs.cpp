// The job methods: the list, the run history, saving, deleting, running a
// job at once, cancelling a run, and the preview of a schedule's next fire
// times. Each is a thin call into the store or the job service
// (jobs/jobs.hpp) on the request's own task; the service validates, stores,
// audits what it owns and publishes the job and run events.
#include <optional>
#include <utility>
#include <vector>

#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/jobs/schedule.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

// How many fire times a preview answers.
constexpr size_t kPreviewCount = 5;

// The job service of the application state, failing with "scheduled jobs
// are not available" when it has none.
jobs::Jobs& job_service(const Ctx& c) {
  auto* service = dynamic_cast<jobs::Jobs*>(c.app->jobs.get());
  if (!service) throw tw::Error("scheduled jobs are not available");
  return *service;
}

// The params of a job method: as `decode_params`, but a key given twice in
// one object is refused ("duplicate field `id`") rather than read as its
// last value.
template <class P>
P decode_job_params(const json::RawText& params) {
  try {
    return json::read_text<P>(params.text.empty() ? std::string_view("null") : std::string_view(params.text),
                              json::Options{json::Duplicates::Refuse});
  } catch (const json::ReadError& e) {
    throw rpc::RpcFailure(rpc::invalid_params(e.bare()));
  }
}

}  // namespace

// ---- listing, runs, cancelling a run ----

tw::Task<std::string> jobs_list(Ctx& c, const json::RawText& raw) {
  decode_job_params<rpc::jobs::ListJobs>(raw);
  std::vector<rpc::jobs::Job> shown;
  for (auto& job : c.store().list_jobs())
    if (shows_job(job, *c.caps)) shown.push_back(std::move(job));
  co_return result(shown);
}

tw::Task<std::string> jobs_runs(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::ListJobRuns>(raw);
  co_return result(c.store().list_runs(p.job_id, p.effective_limit()));
}

tw::Task<std::string> jobs_cancel_run(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::CancelJobRun>(raw);
  const store::Store& db = c.store();
  // The signal leaves the table under its lock; it fires after that.
  job_service(c).cancel(p.run_id);
  db.audit("user", "job.cancel", p.run_id);
  co_return empty();
}

// ---- changing jobs and starting runs ----

tw::Task<std::string> jobs_save(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::SaveJob>(raw);
  co_return result(job_service(c).save(std::move(p.id), std::move(p.spec)));
}

tw::Task<std::string> jobs_delete(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::DeleteJob>(raw);
  job_service(c).delete_job(p.id);
  co_return empty();
}

// Reads the job first, audits, then fires: a start refused while an update
// installs still leaves its audit row. Disabled jobs start too (the enabled
// flag governs only the scheduler).
tw::Task<std::string> jobs_run_now(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::RunJobNow>(raw);
  jobs::Jobs& service = job_service(c);
  const store::Store& db = c.store();
  const std::optional<rpc::jobs::Job> job = db.job(p.id);
  if (!job) throw tw::Error("no job " + p.id);
  db.audit("user", "job.run_now", p.id);
  co_return result(service.fire(*job, rpc::jobs::RunTrigger::manual));
}

tw::Task<std::string> jobs_preview_schedule(Ctx&, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::PreviewSchedule>(raw);
  co_return result(jobs::preview(p.schedule, kPreviewCount));
}

}  // namespace tarnwell::session
