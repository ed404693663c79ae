#pragma once
// The away summary: what happened to the agents' tasks while a phone was
// away, built from the agents' timelines and the scheduled-job runs, and the
// status a phone reads of its away session.
//
// A task is one stretch of consecutive items of an agent's timeline; a new
// stretch begins with a message the owner sends at least a minute after a
// finished turn, as long as no request of that agent was left unanswered.
// Each stretch is filed as waiting for a decision, done or stopped, or not
// at all while it is still under way; each finished job run is a task of its
// own. The lists are newest first.
//
// Stored texts are Turkish; `localize_summary` turns them into English for
// an English-speaking reader. `summary` and `status` read the store and throw
// its tw::Error (no partial summary is answered); `append`, `file_count` and
// `localize_summary` are pure and never fail.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::away {

using tw_protocol::away::AwayStatus;
using tw_protocol::away::AwaySummary;

// How long an agent must be quiet after its turn before the task counts as
// finished, and how late a new message must come to begin a new task.
inline constexpr std::int64_t kQuietMs = 60'000;

// The device's summary at `now` (ms since the epoch): the stored one once
// its session ended; the empty summary (sentence "") when it never was away.
AwaySummary summary(const store::Store& store, std::string_view device_id, std::int64_t now);

// Files one stretch of `agent`'s items as a task of `out` (or nothing).
// `start`: the session's start; `closed`: a later stretch of the same agent
// has begun; `was_active`: the agent was at work when the session started.
void append(AwaySummary& out, const tw_protocol::agent::AgentSummary& agent,
            std::span<const tw_protocol::timeline::TimelineItem> items, std::int64_t start, std::int64_t now,
            bool closed, bool was_active);

// The number of distinct paths edited or written by completed tool calls.
std::uint32_t file_count(std::span<const tw_protocol::timeline::TimelineItem> items);

// The summary with its sentences in English when `english`, else unchanged.
AwaySummary localize_summary(bool english, AwaySummary summary);

// The device's status: its running session's state (none once it ended),
// the counters of automatic approvals and the sizes of the summary's lists.
AwayStatus status(const store::Store& store, std::string_view device_id);

}  // namespace tarnwell::away
