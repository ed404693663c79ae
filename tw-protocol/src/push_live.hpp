#pragma once
// Records of live-activity content: `LiveSealed`, the part of a live
// activity's content state that travels sealed with the phone's content key,
// and `LiveLine`, one agent line of the computer-wide activity.
//
// The daemon only writes them (it never reads them back): compact JSON,
// members in the order declared below, every optional member left out when
// absent (never null), an empty `agents` list left out too, so a record with
// nothing set is "{}". `f64` values keep a fractional part ("1750000000.0").
// Writing cannot fail. Equality is member by member; a `started` that is
// not a number never equals anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::push {

// One agent line of the computer-wide activity.
struct LiveLine {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> provider;  // "claude", "codex" or "acp:{id}"
  std::optional<std::string> kind;
  std::optional<std::string> target;
  std::optional<double> started;  // Unix seconds
  std::optional<bool> waiting;    // the agent waits for the owner
  bool operator==(const LiveLine&) const = default;
};

// The sealed part of a live activity's content state.
struct LiveSealed {
  std::optional<bool> command_changed;      // only ever true: "command" is not the whole command
  std::optional<std::uint64_t> command_len;  // characters of the whole command
  std::optional<std::string> digest;         // names the exact pending request
  std::optional<away::AwayMode> away_mode;
  std::optional<std::string> away_label;
  std::optional<std::string> waiting_line;
  std::optional<std::string> title;
  std::optional<std::string> computer;
  std::optional<std::string> kind;
  std::optional<std::string> target;
  std::optional<std::string> command;
  std::optional<std::string> provider;
  std::vector<LiveLine> agents;  // computer-wide activity only
  std::optional<std::string> summary;
  std::optional<std::string> request;
  std::optional<std::string> agent;
  std::optional<std::string> phase;
  bool operator==(const LiveSealed&) const = default;
};

// The readers exist for tests and tools; the daemon only writes.
void read_json(json::Reader& r, LiveLine& v);
void write_json(json::Writer& w, const LiveLine& v);
void read_json(json::Reader& r, LiveSealed& v);
void write_json(json::Writer& w, const LiveSealed& v);

}  // namespace tw_protocol::push
