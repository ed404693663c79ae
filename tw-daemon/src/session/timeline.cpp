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

// The page's result text, exactly `result(page)` of the decoded, localised
// page (`TimelinePage` written with sorted keys: agent_id, has_newer,
// has_older, items, max_seq), written row by row: each stored row is decoded,
// localised and written before the next, so no list of decoded items is
// held, and the text is reserved once from the rows' sizes (with room for
// the response frame's head, which the request task puts in front).
std::string page_text(const Ctx& c, const agents::AgentManager::PageRows& page) {
  const bool english = c.caps->english();
  size_t estimate = rpc::kResponseHeadRoom + 128 + page.agent_id.size();
  for (const auto& r : page.rows) estimate += r.json.size() + 16;
  std::string out;
  out.reserve(estimate);
  json::Writer w(out, json::Writer::Order::Sorted);
  w.begin_object();
  w.plain_key("agent_id");
  w.string(page.agent_id);
  w.plain_key("has_newer");
  w.boolean(page.has_newer);
  w.plain_key("has_older");
  w.boolean(page.has_older);
  w.plain_key("items");
  w.begin_array();
  for (const auto& r : page.rows) {
    auto item = store::Store::decode_item(r.json, r.pos);
    if (!item) continue;
    Caps::localize_item(*item, english);
    write_json(w, *item);
  }
  w.end_array();
  w.plain_key("max_seq");
  w.number(page.max_seq);
  w.end_object();
  return out;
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
  co_return page_text(c, manager.page_rows(p.agent_id, std::nullopt, stored_number(p.after_seq), limit));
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
  co_return page_text(c, c.agents().page_rows(p.agent_id, stored_number(p.before_pos), stored_number(p.after_seq), limit));
}

}  // namespace tarnwell::session
