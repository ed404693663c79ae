// The job methods that change jobs or start runs: saving, deleting, running
// a job at once, and the preview of a schedule's next fire times. Each is a
// thin call into the job service (jobs/jobs.hpp) on the request's own task;
// the service validates, stores, audits what it owns and publishes the job
// and run events. Listing, the run history and cancelling sit with the other
// handlers (handlers.cpp).
#include <array>

#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/jobs/schedule.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using rpc::Method;

// How many fire times a preview answers.
constexpr size_t kPreviewCount = 5;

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

constexpr std::array<std::pair<Method, Handler>, 4> kJobs{{
    {Method::JobsSave, &jobs_save},
    {Method::JobsDelete, &jobs_delete},
    {Method::JobsRunNow, &jobs_run_now},
    {Method::JobsPreviewSchedule, &jobs_preview_schedule},
}};

}  // namespace

jobs::Jobs& job_service(const Ctx& c) {
  auto* service = dynamic_cast<jobs::Jobs*>(c.app->jobs.get());
  if (!service) throw tw::Error("scheduled jobs are not available");
  return *service;
}

Handler job_handler_of(Method m) {
  for (const auto& [method, h] : kJobs)
    if (method == m) return h;
  return nullptr;
}

}  // namespace tarnwell::session
