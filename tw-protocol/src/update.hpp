#pragma once
// The updater's public state and the outcome of the last installation, as
// clients see them. Both are written only: compact with keys in declaration
// order (HTTP bodies) or sorted (RPC results and the `update_changed` event).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/system.hpp"

namespace tw_protocol::update {

// The running version.
inline constexpr std::string_view kCurrentVersion = system::kDaemonVersion;
inline constexpr std::string_view kUpdatesOffMessage = "update checks are off (update_url is empty)";

struct UpdateOutcome {
  std::string result;  // "updated" or "rolled_back"
  std::string from;
  std::string to;
  std::int64_t at = 0;
};

struct UpdateInfo {
  std::string current{kCurrentVersion};
  bool enabled = false;
  // "idle", "manual", "up_to_date", "available", "waiting", "installing" or "error".
  std::string status = "idle";
  std::optional<std::string> latest;     // written as null when none
  std::optional<std::int64_t> checked_at;
  std::optional<std::string> message;
  std::optional<std::string> stage;      // left out when none
  std::optional<system::F32> progress;   // a fraction 0..1; left out when none
  bool requested = false;
  std::optional<UpdateOutcome> last;     // left out when none
  std::optional<std::uint64_t> size;     // left out when none
  std::vector<std::string> notes;        // left out when empty
  std::vector<std::string> notes_en;     // left out when empty
};

// The state an updater starts with: "manual" when `update_url` is empty
// after trimming, else "idle".
UpdateInfo initial_info(bool auto_update, std::string_view update_url);

void read_json(json::Reader& r, UpdateOutcome& v);
void write_json(json::Writer& w, const UpdateOutcome& v);
void read_json(json::Reader& r, UpdateInfo& v);
void write_json(json::Writer& w, const UpdateInfo& v);

}  // namespace tw_protocol::update
