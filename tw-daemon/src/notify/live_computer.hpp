#pragma once
// The computer-wide live activity's content, and the collection of the
// requests due for their reminder.
//
// `computer_state` builds the content the phones that asked for it show for
// the whole computer: how many interactive agents run and how many wait for
// a decision, up to three agent lines, the featured agent (the one whose
// request waits, or the only one) and, at the end, how the last turn
// finished. `reminders_due` picks the announced requests that waited half an
// hour and marks them reminded. Both are pure functions of their arguments:
// no input or output, no locks (the caller holds the notifier's `state`
// lock for `reminders_due`), no failures.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw-daemon/src/notify/live.hpp"
#include "tw-daemon/src/notify/live_content.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-protocol/src/agent.hpp"

namespace tarnwell::notify::live {

// Agent lines of the computer activity, and the clip of a line's target.
inline constexpr std::size_t kComputerLines = 3;
inline constexpr std::size_t kLineTargetMax = 40;

// The computer activity's content. `active`: the interactive agents that
// are starting, running or waiting for input, most recently updated first;
// `starts`: their activities' start times by agent id (Unix seconds);
// `computer`: its last turn and its focus (the stored focus, or the one
// asked for); `last_agent`: the agent of that last turn, when it can be
// read; `started`: when the computer activity began (Unix seconds);
// `names`: notification names by agent id; `host`: this computer's name;
// `focus`: the agent asked to be featured, if any.
LiveContent computer_state(const std::vector<tw_protocol::agent::AgentSummary>& active,
                           const std::map<std::string, double>& starts, const ComputerLive& computer,
                           const std::optional<tw_protocol::agent::AgentSummary>& last_agent, double started,
                           const std::map<std::string, std::string>& names, std::string_view host, bool ending,
                           const std::optional<std::string>& focus);

// The phase word of a last turn's outcome: "done", "failed" or "stopped".
std::string_view turn_phase(TurnOutcome outcome);

}  // namespace tarnwell::notify::live

namespace tarnwell::notify {

// Requests announced at least 1,800 whole seconds before `now` and not yet
// reminded, each with a copy of its entry; each is marked reminded in
// `announced` as it is collected. In request-id order.
std::vector<std::pair<std::string, Announced>> reminders_due(std::map<std::string, Announced>& announced, Instant now);

// How the reminder of `request_id` is delivered: under the request's own
// collapse key, with sound, time-sensitive, within 2,100 s, and under the
// switch of its category (a question's, or a permission's for tools and
// plans).
DeliveryOptions reminder_options(const std::string& request_id, bool question);

// The reminder's subtitle in `lang`.
std::string_view reminder_subtitle(Language lang);

}  // namespace tarnwell::notify
