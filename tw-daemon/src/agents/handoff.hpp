#pragma once
// The hand-off text: what a provider taking over an agent is told about the
// conversation so far. Pure functions over timeline items; lengths of the
// budget count bytes, `clip` counts characters (Unicode scalar values).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::agents::handoff {

// The whole prompt stays within this many bytes besides the header.
inline constexpr size_t kPromptBudget = 60'000;
inline constexpr size_t kHeadCap = 8'000;
inline constexpr size_t kClipChars = 4'000;

// The trimmed text; above 4,000 characters its first and last 2,000 joined
// by " […] ".
std::string clip(std::string_view text);

// One line for an item, or none for items that tell the new provider nothing
// (reasoning, to-do lists, turn ends, notices, answered requests).
std::optional<std::string> line(const tw_protocol::timeline::TimelineItem& item);

// The header naming both providers and the folder, the conversation's lines
// (the oldest and newest when they do not fit, with a marker counting the
// lines left out) and the latest non-empty to-do list.
std::string prompt(const std::vector<tw_protocol::timeline::TimelineItem>& items, std::string_view from,
                   std::string_view to, std::string_view cwd);

}  // namespace tarnwell::agents::handoff
