#pragma once
// Events: what the daemon sends to clients without being asked, inside an
// event frame. One JSON object tagged by "type" (always the first key), then
// the kind's keys in declaration order. Events are only written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/jobs.hpp"
#include "tw-protocol/src/system.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_protocol::rpc {

// A payload record already written as compact JSON text by its own writer
// (the update state and the shared-session state, whose records live with
// their subsystems). Spliced into the event unchanged.
struct JsonText {
  std::string text;
};
void read_json(json::Reader& r, JsonText& v);
void write_json(json::Writer& w, const JsonText& v);

namespace event {
struct AwayChanged { std::string device_id; away::AwayStatus status; };
struct Hello { system::ServerInfo info; };
struct AgentUpsert { agent::AgentSummary agent; };
struct AgentRemoved { std::string agent_id; };
struct Timeline { std::string agent_id; std::vector<timeline::TimelineItem> items; };
struct TextDelta {
  std::string agent_id;
  std::string item_id;
  std::uint64_t seq = 0;
  std::uint32_t offset = 0;  // bytes of the item's text before `delta`
  std::string delta;
};
struct JobUpsert { jobs::Job job; };
struct JobRemoved { std::string job_id; };
struct JobRunUpsert { jobs::JobRun run; };
struct DevicesChanged { std::vector<system::DeviceInfo> devices; };
struct PairingChanged { std::optional<system::PendingDevice> pending; };  // null when none
struct UpdateChanged { JsonText update; };
struct ShareChanged { std::optional<JsonText> share; };  // null when no shared session
}  // namespace event

struct Event {
  using Kind = std::variant<event::AwayChanged, event::Hello, event::AgentUpsert, event::AgentRemoved,
                            event::Timeline, event::TextDelta, event::JobUpsert, event::JobRemoved,
                            event::JobRunUpsert, event::DevicesChanged, event::PairingChanged,
                            event::UpdateChanged, event::ShareChanged>;
  Kind kind;

  // The "type" tag of this event ("timeline", "text_delta", ...).
  std::string_view type() const;
  // The agent an event is published with (timeline and text_delta), if any.
  std::optional<std::string_view> agent_id() const;
};
void read_json(json::Reader& r, Event& v);
void write_json(json::Writer& w, const Event& v);

// The compact text of an event, and of the event frame that carries it.
std::string write_event(const Event& e);
std::string event_frame(const Event& e);

}  // namespace tw_protocol::rpc
