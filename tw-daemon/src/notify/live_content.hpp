#pragma once
// The content state of a live activity, built per phone: `live_state` makes
// an agent's content from its summary (a plain JSON part the phone reads as
// it is, and a `LiveSealed` part), `seal_request_text` and `set_command` put
// a pending request into the sealed part, `agent_title` names an agent line
// of the computer-wide activity, and `sealed_state` turns the two parts into
// the object sent to one phone, its sealed part encrypted with the phone's
// content key.
//
// All are pure functions of their arguments (and the clock, where a start
// time is missing); none fails. Only `sealed_state` does input or output: it
// draws a random nonce, and a failing random source stops the process.
// Every length counts characters (Unicode scalar values).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tw-daemon/src/notify/live.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/push_live.hpp"

namespace tarnwell::notify::live {

using tw_protocol::push::LiveSealed;

// Limits of the texts of a content state.
inline constexpr std::size_t kTitleMax = 80;
inline constexpr std::size_t kComputerMax = 40;
inline constexpr std::size_t kTargetMax = 80;
inline constexpr std::size_t kCommandMax = 160;
inline constexpr std::size_t kLineTitleMax = 24;

// An activity's content before it is sealed for a phone. `plain` is a JSON
// object (keys in ascending byte order, as every value tree holds them).
struct LiveContent {
  tw_protocol::json::Value plain = tw_protocol::json::Value::object();
  LiveSealed sealed;
};

// `text` with its white-space runs collapsed to single spaces (none at the
// ends); when that is longer than `max` characters, its first `max` - 1
// characters followed by "…". Cuts inside words; "" for `max` 0.
std::string clip(std::string_view text, std::size_t max);

// The phase of an activity whose agent waits: "permission" for a tool,
// "plan" or "question".
std::string_view attention_phase(tw_protocol::timeline::PermissionKind kind);

// The provider word of a content state: "claude", "codex" or "acp:{id}".
std::string provider_word(const tw_protocol::agent::Provider& provider);

// The content of an agent's activity from its summary and bookkeeping
// (`started` and `outcome` are read), the computer's host name, and whether
// the activity is ending.
LiveContent live_state(const tw_protocol::agent::AgentSummary& agent, const AgentLive& record, std::string_view host,
                       bool ending);

// Sets "command" (the text clipped to 160), "command_len" and, when the
// length is known and clipping changed the text, "command_changed".
void set_command(LiveSealed& sealed, std::string_view text, std::optional<std::uint64_t> command_len);

// Puts the request `notification` announces into the sealed part: the
// agent's own pending request when the notification is about it (same
// request id and digest), else the notification's body as the command.
void seal_request_text(LiveSealed& sealed, const tw_protocol::agent::AgentSummary& agent,
                       const tw_protocol::push::NotificationContent& notification);

// The title of an agent line: its name from `names` (by agent id), else its
// short name, else the name made from its folder and creation time; clipped
// to 24.
std::string agent_title(const tw_protocol::agent::AgentSummary& agent, const std::map<std::string, std::string>& names);

// The content state for one phone: the plain members, and "sealed" holding
// `sealed` (completed from the plain "request", "phase" and "agent")
// encrypted with the phone's content key under a fresh nonce, standard
// base64. Phones without the `command_len` feature get no command length;
// phones with `live_sealed` get "request" and "agent" only inside "sealed".
// A content key that is not 32 bytes of base64 leaves "sealed" out.
tw_protocol::json::Value sealed_state(const tw_protocol::json::Value& plain, LiveSealed sealed,
                                      const store::PushTarget& phone);

}  // namespace tarnwell::notify::live
