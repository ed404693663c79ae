/*
 * Joins the transcripts that two command-line agents keep under the home folder with the agents in
 * the store, either as a merged listing or by turning one transcript into an agent. Both entry
 * points first take a snapshot of the stored agents and match it on `session_ref`, the one link
 * between a transcript and a card. Listing can write as well: a changed title may be saved and its
 * card published. Importing does all its reading and checking before the first write, then stores
 * the card, its items and an audit entry, and publishes last.
 */
#include "tw-daemon/src/sessions.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tw-agent/src/transcript.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::sessions {

namespace fs = std::filesystem;
namespace transcript = tw_agent::transcript;
using tw_protocol::timeline::TimelineItem;

namespace {

fs::path home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path("/");
}

void publish_card(const Hub& hub, const AgentSummary& card) {
  tw_protocol::rpc::Event event{tw_protocol::rpc::event::AgentUpsert{card}};
  hub.global(std::move(event));
}

// The pointer aims into `agents`, so that vector must outlive it; the first match wins, and null
// means no agent holds the session.
const AgentSummary* holder(const std::vector<AgentSummary>& agents, std::string_view session_id) {
  for (const auto& a : agents)
    if (a.session_ref && *a.session_ref == session_id) return &a;
  return nullptr;
}

// The first line of a text (without a "\r" before its end), at most
// `kPreviewChars` characters.
std::string preview_of(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t i = 0;
  // Steps by whole code points, so the cut never lands inside a multi-byte character.
  for (size_t n = 0; n < kPreviewChars && i < line.size(); ++n) tw::next_code_point(line, i);
  return tw::lossy_utf8(line.substr(0, i));
}

}  // namespace

std::vector<SessionInfo> list(const store::Store& store, const Hub& hub, const std::optional<std::string>& folder) {
  const auto agents = store.list_agents(true);
  const fs::path h = home();
  std::optional<std::string> where;
  // A folder that cannot be resolved, such as a deleted one, is still used as a filter in the form
  // given.
  if (folder) {
    try {
      where = paths::canonical(*folder);
    } catch (const std::exception&) {
      where = *folder;
    }
  }
  std::vector<std::pair<transcript::SessionMeta, Provider>> found;
  // Each reader is asked for the full limit because the newest sessions may all be from one
  // program: 100 and 100 give 200, cut to 100 after sorting.
  for (auto& m : transcript::claude_list(h, where, kListLimit)) found.emplace_back(std::move(m), Provider::claude());
  for (auto& m : transcript::codex_list(h, where, kListLimit)) found.emplace_back(std::move(m), Provider::codex());
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first.modified_ms > b.first.modified_ms; });
  if (found.size() > kListLimit) found.resize(kListLimit);

  std::vector<SessionInfo> out;
  for (const auto& [meta, provider] : found) {
    const AgentSummary* held = holder(agents, meta.id);
    // The store has the last word on a rename; the card is read again because `agents` still has
    // the old title.
    if (held && held->title != meta.title && store.follow_session_title(held->id, meta.title)) {
      if (auto card = store.agent(held->id)) publish_card(hub, card->first);
    }
    out.push_back(SessionInfo{meta.id, provider, meta.cwd, meta.title, meta.modified_ms,
                              held ? std::optional<std::string>(held->id) : std::nullopt});
  }
  return out;
}

AgentSummary import(const store::Store& store, const Hub& hub, std::string_view session_id, AccessMode mode,
                    const std::optional<Provider>& provider) {
  const auto agents = store.list_agents(true);
  if (const AgentSummary* held = holder(agents, session_id)) return *held;
  const fs::path h = home();

  transcript::Transcript t;
  Provider used = Provider::claude();
  if (provider && provider->kind() == Provider::Codex) {
    t = transcript::codex_read(h, session_id);
    used = Provider::codex();
  } else if (provider && provider->kind() == Provider::Claude) {
    t = transcript::claude_read(h, session_id);
  } else {
    // If both readers fail, the first one's error is reported and the second's is dropped.
    try {
      t = transcript::claude_read(h, session_id);
    } catch (const tw::Error& claude_error) {
      try {
        t = transcript::codex_read(h, session_id);
        used = Provider::codex();
      } catch (const std::exception&) {
        throw claude_error;
      }
    }
  }

  // With `ec` a failed check counts as a missing folder instead of throwing a filesystem error.
  std::error_code ec;
  if (!fs::is_directory(t.meta.cwd, ec)) throw tw::errorf("folder no longer exists: {}", t.meta.cwd);

  AgentSummary card;
  card.id = tw::uuid_v7();
  card.provider = used;
  card.title = t.meta.title;
  card.cwd = t.meta.cwd;
  card.mode = mode;
  card.status = tw_protocol::agent::AgentStatus::Closed;
  card.session_ref = std::string(session_id);
  if (t.last_reply) card.preview = preview_of(*t.last_reply);
  card.usage.turns = std::max<uint32_t>(1, t.user_messages);
  // Items carry their own times; an empty transcript falls back to its modification time.
  card.created_at = t.items.empty() ? t.meta.modified_ms : t.items.front().first;
  card.updated_at = t.items.empty() ? t.meta.modified_ms : t.items.back().first;
  store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);

  // Numbering starts at 1, so the third item is "import-3" with `seq` and `pos` 3.
  uint64_t n = 0;
  for (auto& [at, kind] : t.items) {
    ++n;
    TimelineItem item;
    item.id = "import-" + std::to_string(n);
    item.agent_id = card.id;
    item.seq = item.pos = n;
    item.created_at = item.updated_at = at;
    item.kind = std::move(kind);
    store.upsert_item(item);
  }
  store.audit("user", "agent.import",
              card.id + " " + std::string(used.id()) + " session " + std::string(session_id));
  // Published after the items are stored, so a client reacting to the card can already page the
  // whole conversation.
  publish_card(hub, card);
  return card;
}

}  // namespace tarnwell::sessions
