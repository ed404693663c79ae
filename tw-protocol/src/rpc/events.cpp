/*
 * Turns daemon events into the JSON text sent to clients. Each kind's record table names its keys,
 * kEvent ties those tables to their "type" tags, and write_event or event_frame writes the active
 * variant member through them. type() reads a parallel list, kTypes, by variant index, so a new
 * kind needs an entry in Event::Kind, kEvent and kTypes alike.
 */
#include "tw-protocol/src/rpc/events.hpp"

#include "tw-protocol/src/rpc/frames.hpp"

namespace tw_protocol::rpc {

namespace json = tw_protocol::json;
using json::nullable;
using json::required;

// The value is parsed and dumped again, so the kept text is the JSON code's own rendering, not
// necessarily the sender's bytes.
void read_json(json::Reader& r, JsonText& v) { v.text = json::dump(r.take_value()); }

// The text must already be one complete JSON value; a default-constructed, empty JsonText would
// leave its key without a value.
void write_json(json::Writer& w, const JsonText& v) { w.raw(v.text); }

namespace event {
namespace {
const json::Record<AwayChanged> kAwayChanged{"AwayChanged", {
    required<&AwayChanged::device_id>("device_id"),
    required<&AwayChanged::status>("status"),
}};
const json::Record<Hello> kHello{"Hello", {required<&Hello::info>("info")}};
const json::Record<AgentUpsert> kAgentUpsert{"AgentUpsert", {required<&AgentUpsert::agent>("agent")}};
const json::Record<AgentRemoved> kAgentRemoved{"AgentRemoved", {required<&AgentRemoved::agent_id>("agent_id")}};
const json::Record<Timeline> kTimeline{"Timeline", {
    required<&Timeline::agent_id>("agent_id"),
    required<&Timeline::items>("items"),
}};
// offset counts bytes, not characters: after a text of "é", two bytes in UTF-8, the next delta has
// offset 2.
const json::Record<TextDelta> kTextDelta{"TextDelta", {
    required<&TextDelta::agent_id>("agent_id"),
    required<&TextDelta::item_id>("item_id"),
    required<&TextDelta::seq>("seq"),
    required<&TextDelta::offset>("offset"),
    required<&TextDelta::delta>("delta"),
}};
const json::Record<JobUpsert> kJobUpsert{"JobUpsert", {required<&JobUpsert::job>("job")}};
const json::Record<JobRemoved> kJobRemoved{"JobRemoved", {required<&JobRemoved::job_id>("job_id")}};
const json::Record<JobRunUpsert> kJobRunUpsert{"JobRunUpsert", {required<&JobRunUpsert::run>("run")}};
const json::Record<DevicesChanged> kDevicesChanged{"DevicesChanged", {
    required<&DevicesChanged::devices>("devices")}};
const json::Record<PairingChanged> kPairingChanged{"PairingChanged", {
    nullable<&PairingChanged::pending>("pending")}};
const json::Record<UpdateChanged> kUpdateChanged{"UpdateChanged", {required<&UpdateChanged::update>("update")}};
const json::Record<ShareChanged> kShareChanged{"ShareChanged", {nullable<&ShareChanged::share>("share")}};
}  // namespace
}  // namespace event

namespace {
const json::Union<Event::Kind> kEvent{"Event", "type", {
    {"away_changed", &event::kAwayChanged},
    {"hello", &event::kHello},
    {"agent_upsert", &event::kAgentUpsert},
    {"agent_removed", &event::kAgentRemoved},
    {"timeline", &event::kTimeline},
    {"text_delta", &event::kTextDelta},
    {"job_upsert", &event::kJobUpsert},
    {"job_removed", &event::kJobRemoved},
    {"job_run_upsert", &event::kJobRunUpsert},
    {"devices_changed", &event::kDevicesChanged},
    {"pairing_changed", &event::kPairingChanged},
    {"update_changed", &event::kUpdateChanged},
    {"share_changed", &event::kShareChanged},
}};

// Indexed by kind.index(), so the order must be that of Event::Kind: AgentUpsert is alternative 2
// and reads "agent_upsert".
constexpr std::string_view kTypes[] = {
    "away_changed", "hello", "agent_upsert", "agent_removed", "timeline", "text_delta", "job_upsert",
    "job_removed", "job_run_upsert", "devices_changed", "pairing_changed", "update_changed", "share_changed"};
// Catches a missing name, but not two names in swapped places.
static_assert(std::size(kTypes) == std::variant_size_v<Event::Kind>);
}  // namespace

TW_JSON_UNION(Event, kind, kEvent)

std::string_view Event::type() const { return kTypes[kind.index()]; }

// AgentUpsert and AgentRemoved give none, although they too concern an agent. The view points into
// this event's own string, so it must not outlive the event.
std::optional<std::string_view> Event::agent_id() const {
  if (auto* t = std::get_if<event::Timeline>(&kind)) return t->agent_id;
  if (auto* d = std::get_if<event::TextDelta>(&kind)) return d->agent_id;
  return std::nullopt;
}

std::string write_event(const Event& e) { return json::write_text(e); }

std::string event_frame(const Event& e) {
  std::string out = R"({"kind":"event","event":)";
  json::append_text(out, e);
  out.push_back('}');
  return out;
}

}  // namespace tw_protocol::rpc
