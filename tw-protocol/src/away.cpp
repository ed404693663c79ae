/*
 * Maps the away-mode enums and structs to and from JSON, one constant table per type. A record's
 * table pairs each key with a member and picks its helper: nullable writes an empty optional as
 * null, omitted leaves the key out, required serves the plain members. The macro lines at the end
 * tie each table to its type.
 */
#include "tw-protocol/src/away.hpp"

namespace tw_protocol::away {

namespace json = tw_protocol::json;
using json::nullable;
using json::omitted;
using json::required;

namespace {
// The names carry no enumerator, so their order must match AwayMode: ShortBreak, Meeting, Sleep.
const json::Enum<AwayMode> kAwayMode{"AwayMode", {"short_break", "meeting", "sleep"}};
const json::Enum<AwaySource> kAwaySource{"AwaySource", {"app", "focus"}};

const json::Record<AwayState> kAwayState{"AwayState", {
    required<&AwayState::mode>("mode"),
    required<&AwayState::started_at>("started_at"),
    nullable<&AwayState::until>("until"),
    required<&AwayState::safe_steps>("safe_steps"),
    required<&AwayState::source>("source"),
}};
const json::Record<AwayCounts> kAwayCounts{"AwayCounts", {
    required<&AwayCounts::edits>("edits"),
    required<&AwayCounts::tests>("tests"),
}};
// A task with neither agent_id nor job_id is written with "agent_id": null and no job_id key at
// all.
const json::Record<AwayTask> kAwayTask{"AwayTask", {
    omitted<&AwayTask::digest>("digest"),
    required<&AwayTask::task_id>("task_id"),
    nullable<&AwayTask::agent_id>("agent_id"),
    omitted<&AwayTask::job_id>("job_id"),
    required<&AwayTask::short_name>("short_name"),
    required<&AwayTask::time>("time"),
    required<&AwayTask::sentence>("sentence"),
    required<&AwayTask::duration_ms>("duration_ms"),
    required<&AwayTask::files_changed>("files_changed"),
    nullable<&AwayTask::request_id>("request_id"),
    nullable<&AwayTask::request_kind>("request_kind"),
}};
const json::Record<AwaySummary> kAwaySummary{"AwaySummary", {
    nullable<&AwaySummary::session>("session"),
    nullable<&AwaySummary::ended_at>("ended_at"),
    required<&AwaySummary::waiting>("waiting"),
    required<&AwaySummary::done>("done"),
    required<&AwaySummary::stopped>("stopped"),
    required<&AwaySummary::auto_allowed>("auto_allowed"),
    required<&AwaySummary::sentence>("sentence"),
}};
// Here waiting, done and stopped are plain numbers, while AwaySummary holds lists of tasks under
// the same keys.
const json::Record<AwayStatus> kAwayStatus{"AwayStatus", {
    nullable<&AwayStatus::state>("state"),
    required<&AwayStatus::auto_allowed>("auto_allowed"),
    required<&AwayStatus::waiting>("waiting"),
    required<&AwayStatus::done>("done"),
    required<&AwayStatus::stopped>("stopped"),
}};
// Holds the fields of AwayState except started_at, which the request does not carry.
const json::Record<SetAway> kSetAway{"SetAway", {
    required<&SetAway::mode>("mode"),
    nullable<&SetAway::until>("until"),
    required<&SetAway::safe_steps>("safe_steps"),
    required<&SetAway::source>("source"),
}};
const json::Record<EndAway> kEndAway{"EndAway", {}};
const json::Record<GetAway> kGetAway{"GetAway", {}};
const json::Record<GetAwaySummary> kGetAwaySummary{"GetAwaySummary", {}};
}  // namespace

// These stand outside the unnamed namespace because the header declares the matching functions in
// tw_protocol::away.
TW_JSON_ENUM(AwayMode, kAwayMode)
TW_JSON_ENUM(AwaySource, kAwaySource)
TW_JSON_RECORD(AwayState, kAwayState)
TW_JSON_RECORD(AwayCounts, kAwayCounts)
TW_JSON_RECORD(AwayTask, kAwayTask)
TW_JSON_RECORD(AwaySummary, kAwaySummary)
TW_JSON_RECORD(AwayStatus, kAwayStatus)
TW_JSON_RECORD(SetAway, kSetAway)
TW_JSON_RECORD(EndAway, kEndAway)
TW_JSON_RECORD(GetAway, kGetAway)
TW_JSON_RECORD(GetAwaySummary, kGetAwaySummary)

}  // namespace tw_protocol::away
