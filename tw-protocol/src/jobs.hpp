#pragma once
// Records of scheduled jobs: a job's definition (`JobSpec`), the stored job
// (`Job`) and one run of it (`JobRun`). One JSON form serves the wire and
// storage: written as compact text with keys in declaration order; optional
// fields without a value are written as null, never omitted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/agent.hpp"

namespace tw_protocol::json {
class Reader;
class Writer;
}  // namespace tw_protocol::json

namespace tw_protocol::rpc::jobs {

enum class MissedRunPolicy : uint8_t { skip, run_once };
enum class NotifyPolicy : uint8_t { never, on_failure, always };
enum class RunTrigger : uint8_t { manual, schedule, catch_up };
enum class RunStatus : uint8_t { running, succeeded, failed, canceled, skipped };

std::string_view to_string(MissedRunPolicy v);
std::string_view to_string(NotifyPolicy v);
std::string_view to_string(RunTrigger v);
std::string_view to_string(RunStatus v);
// The status whose text equals `text` exactly; none for any other text.
std::optional<RunStatus> parse_run_status(std::string_view text);

struct ScheduleManual {
  bool operator==(const ScheduleManual&) const = default;
};
struct ScheduleCron {
  std::string expr;
  std::string timezone;
  bool operator==(const ScheduleCron&) const = default;
};
struct ScheduleOnce {
  int64_t at = 0;
  bool operator==(const ScheduleOnce&) const = default;
};
using Schedule = std::variant<ScheduleManual, ScheduleCron, ScheduleOnce>;

struct ActionAgent {
  tw_protocol::agent::AgentSpec spec;
  std::string prompt;
  bool operator==(const ActionAgent&) const = default;
};
struct ActionShell {
  std::string command;
  std::optional<std::string> cwd;
  bool operator==(const ActionShell&) const = default;
};
using JobAction = std::variant<ActionAgent, ActionShell>;

struct JobSpec {
  std::string name;
  bool enabled = true;
  Schedule schedule;
  JobAction action;
  std::optional<uint64_t> timeout_secs;
  MissedRunPolicy missed = MissedRunPolicy::skip;
  NotifyPolicy notify = NotifyPolicy::on_failure;
  bool priority = false;
  bool operator==(const JobSpec&) const = default;
};

struct JobRun {
  std::string id;
  std::string job_id;
  RunTrigger trigger = RunTrigger::manual;
  RunStatus status = RunStatus::running;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  std::optional<std::string> agent_id;
  std::optional<int32_t> exit_code;
  std::optional<std::string> output;
  std::optional<std::string> error;
  bool operator==(const JobRun&) const = default;
};

struct Job {
  std::string id;
  JobSpec spec;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> next_run_at;
  std::optional<JobRun> last_run;
  bool operator==(const Job&) const = default;
};

// JSON forms for the record engine (tw-protocol/src/json/json.hpp).
void read_json(json::Reader& r, MissedRunPolicy& v);
void write_json(json::Writer& w, MissedRunPolicy v);
void read_json(json::Reader& r, NotifyPolicy& v);
void write_json(json::Writer& w, NotifyPolicy v);
void read_json(json::Reader& r, RunTrigger& v);
void write_json(json::Writer& w, RunTrigger v);
void read_json(json::Reader& r, RunStatus& v);
void write_json(json::Writer& w, RunStatus v);
void read_json(json::Reader& r, Schedule& v);
void write_json(json::Writer& w, const Schedule& v);
void read_json(json::Reader& r, JobAction& v);
void write_json(json::Writer& w, const JobAction& v);
// An object, or an array of the fields in order (the last three may be left off).
void read_json(json::Reader& r, JobSpec& v);
void write_json(json::Writer& w, const JobSpec& v);
void read_json(json::Reader& r, JobRun& v);
void write_json(json::Writer& w, const JobRun& v);
void read_json(json::Reader& r, Job& v);
void write_json(json::Writer& w, const Job& v);

// Compact JSON text, keys in declaration order.
std::string to_json_text(const JobSpec& spec);
std::string to_json_text(const JobRun& run);
std::string to_json_text(const Job& job);
// Reads a spec from stored JSON text (a repeated key is refused); throws a
// tw::Error naming what is wrong.
JobSpec spec_from_json_text(std::string_view text);
// Reads a spec from an already-parsed value (object or array form).
JobSpec spec_from_json(const nlohmann::json& value);

}  // namespace tw_protocol::rpc::jobs
