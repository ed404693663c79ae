#pragma once
// The detail block of a notification (`NotificationDetail`): the agent's
// folder, what it did last, the first changed files of a turn with their
// line counts, the duration, tokens and cost; and the writing of a whole
// notification within the byte budget of an encrypted push.
//
// `context` and `turn` never fail. `encode` drops optional parts of the
// content, in a fixed order, until its JSON fits; the content keeps every
// removal, and when nothing more can go it throws tw::Error
// "notification content exceeds the encrypted APNs budget".
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::notify::detail {

// Bytes of JSON a sealed notification may carry.
inline constexpr std::size_t kPayloadBudget = 2300;
// Changed files a detail keeps.
inline constexpr std::size_t kFilesKept = 5;

// The detail of an agent: its folder, and as the last action the first
// sentence of its last assistant message, else its current activity's target.
tw_protocol::push::NotificationDetail context(const tw_protocol::agent::AgentSummary& agent,
                                              const std::optional<std::string>& last_assistant);

// Completes `detail` from a finished turn: its first 5 files, the file
// counters, duration, cost and tokens (input + output, saturating, only when
// both are known). Returns the number of all the turn's changed files.
std::pair<std::size_t, tw_protocol::push::NotificationDetail> turn(const tw_protocol::timeline::TurnSummary& summary,
                                                                   tw_protocol::push::NotificationDetail detail);

// The compact JSON of `content`, at most 2300 bytes. While it is longer,
// removes the first still present of: the detail's last action, its last
// file (one per pass), its command, its folder, the whole detail, the
// question with its options.
std::string encode(tw_protocol::push::NotificationContent& content);

}  // namespace tarnwell::notify::detail
