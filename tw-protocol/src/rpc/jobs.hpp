#pragma once
// Params records of the seven job methods. The job definition and the
// schedule they carry are read by the scheduled-jobs records' own rules, so a
// malformed spec or schedule is refused as invalid params before any work.
#include <cstdint>
#include <optional>
#include <string>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tw_protocol::rpc::jobs {

#define TW_JOBS_RECORD(Type)                            \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

struct ListJobs {};
struct SaveJob {
  std::optional<std::string> id;  // none: create a new job
  JobSpec spec;
};
struct DeleteJob { std::string id; };
struct RunJobNow { std::string id; };
struct CancelJobRun { std::string run_id; };
struct ListJobRuns {
  std::optional<std::string> job_id;
  std::optional<std::uint32_t> limit;  // none: 50; capped at 500
  std::uint32_t effective_limit() const;
};
struct PreviewSchedule {
  Schedule schedule;
};

TW_JOBS_RECORD(ListJobs);
TW_JOBS_RECORD(SaveJob);
TW_JOBS_RECORD(DeleteJob);
TW_JOBS_RECORD(RunJobNow);
TW_JOBS_RECORD(CancelJobRun);
TW_JOBS_RECORD(ListJobRuns);
TW_JOBS_RECORD(PreviewSchedule);

#undef TW_JOBS_RECORD

}  // namespace tw_protocol::rpc::jobs
