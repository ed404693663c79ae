#pragma once
// The pure parts of permission handling: matching the question texts of an
// answer to the questions the agent asked, the computer-use consent key and
// the checks of a consent request. (The notice of a trusted command is worded
// by notify::texts.)
// The stateful side (pending requests, automatic approval, answers and
// consents) is the actor's, in permissions.cpp.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::agents {

// At most this many consent requests wait per agent, and this many callers
// per consent request.
inline constexpr size_t kMaxPendingConsents = 16;
inline constexpr size_t kMaxConsentWaiters = 16;
// A consent request closes unanswered this long after it was raised: the
// caller's 75 s bound less a 2 s margin, so the answer still reaches it.
inline constexpr std::chrono::seconds kConsentLife{73};

namespace answers {

using tw_protocol::timeline::AnswerPair;
using tw_protocol::timeline::Question;

// The text of the question that `text` names, when it is not already one of
// the question texts exactly: equal after collapsing white space, else the
// first question starting with the part before a closing "…", else the only
// question.
std::optional<std::string> resolve(const std::vector<Question>& questions, std::string_view text);

// The pairs in order, each question text replaced by the one it names.
std::vector<AnswerPair> canonical(const std::vector<Question>& questions, std::vector<AnswerPair> pairs);

}  // namespace answers

// "computer_consent:" + agent id + ":" + hex SHA-256 of the lower-cased identity.
std::string consent_key(std::string_view agent_id, std::string_view identity);

// Throws "invalid application identity" unless both texts are at most 256
// bytes, not blank and free of control characters (below U+0020, U+007F to
// U+009F).
void validate_consent(std::string_view identity, std::string_view name);

}  // namespace tarnwell::agents
