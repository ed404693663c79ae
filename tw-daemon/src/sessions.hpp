#pragma once
// Past Claude Code and Codex sessions: listing them ("sessions.list") and
// turning one into an agent of its own ("sessions.import") whose timeline
// shows the old conversation and whose next start resumes that provider
// session (through the card's `session_ref`).
//
// Both run on the calling session's task, synchronously: the transcript
// readers read files and every store call is one statement or one short
// sequence. Neither starts an actor nor takes the agent manager's locks.
// Cards that change are published as global `agent_upsert` events.
//
// The owner's home folder is $HOME ("/" when unset). Errors come out as
// tw::Error: the store's own, the transcript reader's, and
// "folder no longer exists: {cwd}".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/rpc/results.hpp"

namespace tarnwell::sessions {

using tw_protocol::agent::AccessMode;
using tw_protocol::agent::AgentSummary;
using tw_protocol::agent::Provider;
using tw_protocol::rpc::SessionInfo;

// Sessions listed at most (and asked of each reader).
inline constexpr size_t kListLimit = 100;
// Characters of the last reply kept as an imported card's preview.
inline constexpr size_t kPreviewChars = 140;

// The newest 100 past sessions of both programs (of `folder`, of every
// folder without one), newest first and Claude Code first among equal
// times, each with the agent that holds it. An agent holding a session
// whose title changed takes the new title unless the user named it.
std::vector<SessionInfo> list(const store::Store& store, const Hub& hub, const std::optional<std::string>& folder);

// The card of a new, closed agent holding the session (or of the agent that
// already holds it, unchanged). Without a provider, Claude Code is tried
// first, then Codex. The imported timeline items are "import-1", ... in
// transcript order.
AgentSummary import(const store::Store& store, const Hub& hub, std::string_view session_id, AccessMode mode,
                    const std::optional<Provider>& provider);

}  // namespace tarnwell::sessions
