#pragma once
// Away-mode records: the state of one phone's away session, its counters,
// the end-of-session summary, the status reply and the params of the four
// away methods.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/timeline.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::away {

#define TW_AWAY_RECORD(Type)                            \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

enum class AwayMode : std::uint8_t { ShortBreak, Meeting, Sleep };
enum class AwaySource : std::uint8_t { App, Focus };
void read_json(json::Reader& r, AwayMode& v);
void write_json(json::Writer& w, AwayMode v);
void read_json(json::Reader& r, AwaySource& v);
void write_json(json::Writer& w, AwaySource v);

struct AwayState {
  AwayMode mode = AwayMode::ShortBreak;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> until;  // written as null
  bool safe_steps = false;
  AwaySource source = AwaySource::App;
  bool operator==(const AwayState&) const = default;
};
struct AwayCounts {
  std::uint32_t edits = 0;
  std::uint32_t tests = 0;
  bool operator==(const AwayCounts&) const = default;
};
struct AwayTask {
  std::optional<std::string> digest;  // left out
  std::string task_id;
  std::optional<std::string> agent_id;  // written as null
  std::optional<std::string> job_id;    // left out
  std::string short_name;
  std::int64_t time = 0;
  std::string sentence;
  std::int64_t duration_ms = 0;
  std::uint32_t files_changed = 0;
  std::optional<std::string> request_id;                // written as null
  std::optional<timeline::PermissionKind> request_kind;    // written as null
  bool operator==(const AwayTask&) const = default;
};
struct AwaySummary {
  std::optional<AwayState> session;     // written as null
  std::optional<std::int64_t> ended_at;  // written as null
  std::vector<AwayTask> waiting;
  std::vector<AwayTask> done;
  std::vector<AwayTask> stopped;
  AwayCounts auto_allowed;
  std::string sentence;
  bool operator==(const AwaySummary&) const = default;
};
struct AwayStatus {
  std::optional<AwayState> state;  // null when the phone is not away
  AwayCounts auto_allowed;
  std::uint32_t waiting = 0;
  std::uint32_t done = 0;
  std::uint32_t stopped = 0;
};

struct SetAway {
  AwayMode mode = AwayMode::ShortBreak;
  std::optional<std::int64_t> until;
  bool safe_steps = false;
  AwaySource source = AwaySource::App;
};
struct EndAway {};
struct GetAway {};
struct GetAwaySummary {};

TW_AWAY_RECORD(AwayState);
TW_AWAY_RECORD(AwayCounts);
TW_AWAY_RECORD(AwayTask);
TW_AWAY_RECORD(AwaySummary);
TW_AWAY_RECORD(AwayStatus);
TW_AWAY_RECORD(SetAway);
TW_AWAY_RECORD(EndAway);
TW_AWAY_RECORD(GetAway);
TW_AWAY_RECORD(GetAwaySummary);

#undef TW_AWAY_RECORD

}  // namespace tw_protocol::away
