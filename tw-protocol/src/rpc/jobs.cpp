/*
 * Binds the params records of the job methods to their JSON keys and settles the default row
 * limit. Each table pairs a struct's members with key names, and the macros below turn the tables
 * into the read and write functions declared in the header.
 */
#include "tw-protocol/src/rpc/jobs.hpp"

#include <algorithm>

namespace tw_protocol::rpc::jobs {

namespace json = tw_protocol::json;
using json::nullable;
using json::required;

namespace {
const json::Record<ListJobs> kListJobs{"ListJobs", {}};
const json::Record<SaveJob> kSaveJob{"SaveJob", {
    nullable<&SaveJob::id>("id"),
    required<&SaveJob::spec>("spec"),
}};
const json::Record<DeleteJob> kDeleteJob{"DeleteJob", {required<&DeleteJob::id>("id")}};
const json::Record<RunJobNow> kRunJobNow{"RunJobNow", {required<&RunJobNow::id>("id")}};
// Takes the id of a run, not of a job, hence the different key.
const json::Record<CancelJobRun> kCancelJobRun{"CancelJobRun", {required<&CancelJobRun::run_id>("run_id")}};
// limit is kept as the client sent it; effective_limit turns unset into 50 and 900 into 500, and
// leaves 0 as 0.
const json::Record<ListJobRuns> kListJobRuns{"ListJobRuns", {
    nullable<&ListJobRuns::job_id>("job_id"),
    json::defaulted_optional<&ListJobRuns::limit>("limit"),
}};
const json::Record<PreviewSchedule> kPreviewSchedule{"PreviewSchedule", {
    required<&PreviewSchedule::schedule>("schedule")}};
}  // namespace

TW_JSON_RECORD(ListJobs, kListJobs)
TW_JSON_RECORD(SaveJob, kSaveJob)
TW_JSON_RECORD(DeleteJob, kDeleteJob)
TW_JSON_RECORD(RunJobNow, kRunJobNow)
TW_JSON_RECORD(CancelJobRun, kCancelJobRun)
TW_JSON_RECORD(ListJobRuns, kListJobRuns)
TW_JSON_RECORD(PreviewSchedule, kPreviewSchedule)

std::uint32_t ListJobRuns::effective_limit() const { return limit ? std::min<std::uint32_t>(*limit, 500) : 50; }

}  // namespace tw_protocol::rpc::jobs
