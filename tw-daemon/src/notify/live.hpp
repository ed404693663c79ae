#pragma once
// What the notifier remembers of the live activities it keeps on the
// phones: per activity (an agent id, or "computer" for the computer-wide
// one) what it last sent, to which phones and when, and a little about the
// last turn of each agent.
//
// These records live in the notifier's `State` and are read and written only
// under its `state` lock, in short in-memory steps; nothing of them is
// stored, so a restart begins empty.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_live.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::notify::live {

using Instant = tw::SteadyClock::time_point;
using tw_protocol::timeline::TurnOutcome;

// One live activity. Created empty by the first user that needs it and never
// removed.
struct AgentLive {
  std::optional<double> started;  // Unix seconds at which the current activity began
  // The content state last dispatched, before per-phone sealing: its sealed
  // part and its plain part. None makes the next dispatch send even an
  // unchanged state.
  std::optional<std::pair<tw_protocol::push::LiveSealed, tw_protocol::json::Value>> last;
  Instant last_at{};                      // when `last` was recorded
  std::optional<Instant> turn_ended_at;   // when the agent's last turn ended
  std::set<std::string> start_sent;       // devices sent a "start" during this activity
  std::map<std::string, std::pair<std::string, Instant>> delivered;  // device -> (update token, when)
  std::map<std::string, Instant> registered;  // device -> when it last registered or confirmed
  bool pending = false;    // a deferred re-dispatch is scheduled
  bool continues = false;  // the last finished turn continues
  std::optional<TurnOutcome> outcome;  // of the last finished turn
};

// The last finished turn of an interactive agent (one without a job).
struct LastTurn {
  std::optional<std::uint64_t> duration_ms;
  std::string agent_id;
  std::uint64_t files = 0;
  TurnOutcome outcome = TurnOutcome::Completed;
};

// The computer-wide activity's own bookkeeping.
struct ComputerLive {
  std::optional<LastTurn> last_turn;
  std::optional<std::string> focus;  // the agent to feature first
};

struct LiveState {
  std::map<std::string, AgentLive> agents;  // by activity key
  ComputerLive computer;
};

}  // namespace tarnwell::notify::live
