// The timeline methods: a subscription with its first page, the end of a
// subscription, and the pages before or after a point. An agent's pages come
// from the agent manager; a shared session's watch chat is paged the same
// way once the share manager knows it.
#include <algorithm>
#include <limits>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

// A wire position or sequence number as the store's signed form; one beyond
// every stored value stays beyond all of them.
std::optional<int64_t> stored_number(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
}

// Whether the id names a shared session's watch chat here: asked only when
// the daemon shares and the client shows shared sessions.
bool watch_chat(const Ctx& c, const std::string& id) {
  return c.app->share && c.caps->shared() && c.app->share->is_watch_chat(id);
}

std::string page_text(const Ctx& c, rpc::TimelinePage page) {
  c.caps->localize_items(page.items);
  return result(page);
}

}  // namespace

// The subscription is recorded before the page is read (and stays when the
// read fails), so no event falls between the page and the live stream.
tw::Task<std::string> timeline_subscribe(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SubscribeTimeline>(raw);
  const bool watched = watch_chat(c, p.agent_id);
  agents::AgentManager& manager = c.agents();
  if (!watched) manager.get(p.agent_id);
  c.subs->add(p.agent_id);
  const uint32_t limit = rpc::timeline_page_size(p.limit, watched);
  co_return page_text(c, manager.page(p.agent_id, std::nullopt, stored_number(p.after_seq), limit));
}

tw::Task<std::string> timeline_unsubscribe(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::UnsubscribeTimeline>(raw);
  c.subs->remove(p.agent_id);
  co_return empty();
}

// Only ids that begin with "share-" are tested; any other id is paged as it
// is (an id without items answers an empty page).
tw::Task<std::string> timeline_fetch(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::FetchTimeline>(raw);
  const bool shared_id = p.agent_id.starts_with("share-");
  if (shared_id && !watch_chat(c, p.agent_id)) throw tw::Error("unknown shared chat");
  const uint32_t limit = rpc::timeline_page_size(p.limit, shared_id);
  co_return page_text(c, c.agents().page(p.agent_id, stored_number(p.before_pos), stored_number(p.after_seq), limit));
}

}  // namespace tarnwell::session
