#pragma once
// Result records of the RPC methods that answer with a small record of their
// own, and the interest profile. The daemon writes them as value trees in a
// response's "result"; their direct text form keeps declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/system.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_protocol::rpc {

#define TW_RPC_RECORD(Type)                             \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

struct SendOutcome { bool queued = false; };
struct SwitchOutcome { bool applied = false; };
struct TimelinePage {
  std::string agent_id;
  std::vector<timeline::TimelineItem> items;
  std::uint64_t max_seq = 0;
  bool has_older = false;
  bool has_newer = false;
};
struct TaskOutput {
  std::string text;
  bool truncated = false;
  bool ended = false;
};
struct SessionInfo {
  std::string id;
  agent::Provider provider;
  std::string cwd;
  std::string title;
  std::int64_t updated_at = 0;
  std::optional<std::string> agent_id;  // written as null when none
};
struct ScreenFrame {
  std::string jpeg_b64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t displays = 0;
  std::int64_t taken_at = 0;
};
struct Clipboard { std::optional<std::string> text; };
struct ClientFeaturesAck { bool seal_v2 = false; };  // the key only when true
struct ApprovalChallenge { std::string nonce; };
struct ApprovalStatus { std::optional<std::string> public_key; };

TW_RPC_RECORD(SendOutcome);
TW_RPC_RECORD(SwitchOutcome);
TW_RPC_RECORD(TimelinePage);
TW_RPC_RECORD(TaskOutput);
TW_RPC_RECORD(SessionInfo);
TW_RPC_RECORD(ScreenFrame);
TW_RPC_RECORD(Clipboard);
TW_RPC_RECORD(ClientFeaturesAck);
TW_RPC_RECORD(ApprovalChallenge);
TW_RPC_RECORD(ApprovalStatus);

// ---- interest profile (also kept as text in the setting "interests.profile") ----

struct InterestEvidence {
  std::string kind;  // "folders", "requests", "commands"
  std::uint32_t count = 0;
  bool operator==(const InterestEvidence&) const = default;
};
struct InterestScore {
  std::string id;  // "developer", "designer", "writer", "research", "business", "data"
  system::F32 score;
  std::vector<InterestEvidence> evidence;
  bool operator==(const InterestScore& o) const {
    return id == o.id && score.v == o.score.v && evidence == o.evidence;
  }
};
struct InterestProfile {
  std::vector<InterestScore> interests;
  std::uint32_t sessions = 0;
  std::int64_t computed_at = 0;
  bool operator==(const InterestProfile&) const = default;
};
TW_RPC_RECORD(InterestEvidence);
TW_RPC_RECORD(InterestScore);
TW_RPC_RECORD(InterestProfile);

inline constexpr std::string_view kInterestsSetting = "interests.profile";
inline constexpr std::int64_t kInterestsFreshMs = 3'600'000;

// The stored text form (strict: repeated keys and trailing characters fail).
std::string write_interest_profile(const InterestProfile& p);
InterestProfile read_interest_profile(std::string_view text);
// The stored profile when it reads and is less than an hour old at `now_ms`.
std::optional<InterestProfile> fresh_stored_profile(std::optional<std::string_view> stored, std::int64_t now_ms);

#undef TW_RPC_RECORD

}  // namespace tw_protocol::rpc
