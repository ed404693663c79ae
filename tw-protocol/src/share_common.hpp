#pragma once
// The small shared-session records that other record families carry: the
// terms (`SessionRules`, `Capability`, `Level`, `Grants`), the point of view
// (`Where`), the side, the chosen length and the end reason of a session,
// the agent of one side (`ShareAgent`), a capability request
// (`ShareRequest`, `RequestState`) and the log filter. They live apart from
// share.hpp because the timeline's share mark and the share methods' params
// hold them, and share.hpp itself needs the timeline records.
//
// Every record is a plain value (owns its texts, copies whole). JSON forms
// are fields tables of the JSON engine (json/json.hpp), defined in
// share.cpp: compact text with keys in the order declared here, or a value
// tree; reading takes keys in any order, skips unknown keys, refuses a
// missing required key, a repeated key (text) and an unknown name with the
// engine's words ("unknown variant `x`, expected one of `a`, `b`, ...").
// Names are compared exactly: "Here", "HOST" and "eight-hours" are refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::share {

namespace json = ::tw_protocol::json;

// ---- Enumerations, in declaration order (the first is value 0) ----

// Seen from the computer that holds or wrote the record.
enum class Where : uint8_t { Here, There };
// Absolute: who made the invitation.
enum class ShareSide : uint8_t { Host, Guest };
// "hour", "eight_hours", "today".
enum class ShareDuration : uint8_t { Hour, EightHours, Today };
// Why a session ended: "ended", "expired", "invite_closed", "mismatch",
// "declined", "refused", "link_lost".
enum class ShareEnd : uint8_t { Ended, Expired, InviteClosed, Mismatch, Declined, Refused, LinkLost };
// The order is fixed: it is the key order of `Grants` and the byte order of
// the terms digest.
enum class Capability : uint8_t { Read, Edit, Command, Git, Delete, Network, Screen };
inline constexpr size_t kCapabilityCount = 7;
// The position is the level's byte value in the terms digest.
enum class Level : uint8_t { Off = 0, Ask = 1, Allow = 2 };
// "queued", "waiting", "suspended", "allowed", "denied", "expired",
// "withdrawn", "blocked".
enum class RequestState : uint8_t { Queued, Waiting, Suspended, Allowed, Denied, Expired, Withdrawn, Blocked };
// Which share-log lines a client asks for: "all", "there", "blocked". Read only.
enum class LogFilter : uint8_t { All, There, Blocked };

std::string_view to_string(Where v);
std::string_view to_string(ShareSide v);
std::string_view to_string(ShareDuration v);
std::string_view to_string(ShareEnd v);
std::string_view to_string(Capability v);
std::string_view to_string(Level v);
std::string_view to_string(RequestState v);
std::string_view to_string(LogFilter v);
// The value whose name equals `text` exactly, or none.
std::optional<ShareEnd> parse_share_end(std::string_view text);
std::optional<ShareDuration> parse_share_duration(std::string_view text);
std::optional<ShareSide> parse_share_side(std::string_view text);

// "here" <-> "there": a relayed record seen from the other computer.
constexpr Where reversed(Where w) { return w == Where::Here ? Where::There : Where::Here; }

#define TW_SHARE_ENUM_FNS(E)                  \
  void read_json(json::Reader& r, E& v);      \
  void write_json(json::Writer& w, E v);
TW_SHARE_ENUM_FNS(Where)
TW_SHARE_ENUM_FNS(ShareSide)
TW_SHARE_ENUM_FNS(ShareDuration)
TW_SHARE_ENUM_FNS(ShareEnd)
TW_SHARE_ENUM_FNS(Capability)
TW_SHARE_ENUM_FNS(Level)
TW_SHARE_ENUM_FNS(RequestState)
TW_SHARE_ENUM_FNS(LogFilter)
#undef TW_SHARE_ENUM_FNS

// ---- Terms ----

// The rules text of a session; every key required on reading.
struct SessionRules {
  uint32_t version = 0;
  std::string text;
  int64_t updated_at = 0;
  bool operator==(const SessionRules&) const = default;
};

// One level per capability, keys "read" ... "screen" in capability order.
// Reading needs all seven: a missing capability is never taken as "off".
struct Grants {
  Level read = Level::Off;
  Level edit = Level::Off;
  Level command = Level::Off;
  Level git = Level::Off;
  Level delete_ = Level::Off;  // key "delete"
  Level network = Level::Off;
  Level screen = Level::Off;

  Level at(Capability c) const;
  Level& at(Capability c);
  // One byte per capability in capability order, each the level's value.
  std::array<uint8_t, kCapabilityCount> bytes() const;
  // Every capability "off": the grant of a viewing session.
  bool all_off() const;
  bool operator==(const Grants&) const = default;
};

// ---- Agents and requests ----

// An agent as the other computer is told about it; both keys required.
struct ShareAgent {
  std::string provider;
  std::string name;
  bool operator==(const ShareAgent&) const = default;
};

// A request for a capability of the other computer. `description` and
// `deadline` read missing or null as absent and are written as null.
struct ShareRequest {
  std::string request_id;
  Capability capability = Capability::Read;
  std::string command;
  std::optional<std::string> description;
  RequestState state = RequestState::Queued;
  std::optional<int64_t> deadline;
  bool operator==(const ShareRequest&) const = default;
};

#define TW_SHARE_RECORD_FNS(T)                    \
  void read_json(json::Reader& r, T& v);          \
  void write_json(json::Writer& w, const T& v);
TW_SHARE_RECORD_FNS(SessionRules)
TW_SHARE_RECORD_FNS(Grants)
TW_SHARE_RECORD_FNS(ShareAgent)
TW_SHARE_RECORD_FNS(ShareRequest)
#undef TW_SHARE_RECORD_FNS

}  // namespace tw_protocol::share
