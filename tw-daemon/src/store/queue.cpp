// The message queue of each agent and the pending permission decisions.
#include <limits>

#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::store {

namespace ag = tw_protocol::agent;
namespace json = tw_protocol::json;

namespace {

// id, text, image_count, created_at.
ag::QueuedMessage queued_from_row(const sql::Statement& st) {
  // Queries that use this must put these four columns first; all_queued and pending_messages add
  // their extra ones from position 4 on.
  ag::QueuedMessage m;
  m.id = st.text(0);
  m.text = st.text(1);
  const int64_t count = st.int64(2);
  // Checked before narrowing, because the cast would silently wrap: 4294967296 would become 0 and
  // -1 would become 4294967295. The exception passes through the query callback to the caller of
  // the listing.
  if (count < 0 || count > std::numeric_limits<uint32_t>::max())
    throw tw::errorf("out of range integral type conversion attempted");
  m.image_count = static_cast<uint32_t>(count);
  m.created_at = st.int64(3);
  return m;
}

}  // namespace

// Queuing the same message id twice for one agent is harmless: the first row stays as it was and
// the second insert is ignored without an error, so a retry cannot duplicate or change a message.
void Store::enqueue(std::string_view agent_id, const ag::QueuedMessage& message,
                    const std::vector<ag::ImageAttachment>& images, const std::optional<std::string>& source) const {
  const std::string images_json = json::write_text(images);
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT OR IGNORE INTO agent_queue(agent_id, id, text, images_json, image_count, source, created_at)\n"
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind_all(agent_id, message.id, message.text, images_json, message.image_count, source, message.created_at)
        .run();
  });
}

bool Store::unqueue(std::string_view agent_id, std::string_view message_id) const {
  return with([&](sql::Connection& c) {
    c.prepare("DELETE FROM agent_queue WHERE agent_id = ?1 AND id = ?2").bind_all(agent_id, message_id).run();
    // Tells the caller whether the message was still waiting; false means it was already
    // delivered, removed or not queued for this agent.
    return c.changes() > 0;
  });
}

// Messages created in the same millisecond are told apart by rowid, so two with created_at 1000
// come back in the order they were inserted.
std::vector<ag::QueuedMessage> Store::queued(std::string_view agent_id) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT id, text, image_count, created_at FROM agent_queue WHERE agent_id = ?1\n"
        "ORDER BY created_at, rowid");
    st.bind_all(agent_id);
    std::vector<ag::QueuedMessage> out;
    while (st.step()) out.push_back(queued_from_row(st));
    return out;
  });
}

// The order runs across all agents, but a caller that groups the pairs by agent still gets each
// agent's messages in queue order.
std::vector<std::pair<std::string, ag::QueuedMessage>> Store::all_queued() const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT id, text, image_count, created_at, agent_id FROM agent_queue ORDER BY created_at, rowid");
    std::vector<std::pair<std::string, ag::QueuedMessage>> out;
    while (st.step()) {
      auto m = queued_from_row(st);
      out.emplace_back(st.text(4), std::move(m));
    }
    return out;
  });
}

std::vector<PendingMessage> Store::pending_messages(std::string_view agent_id) const {
  // Carries a row out of the query with its images still as JSON, so the callback only copies
  // text.
  struct Raw {
    ag::QueuedMessage message;
    std::string images_json;
    std::optional<std::string> source;
  };
  auto rows = with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT id, text, image_count, created_at, images_json, source FROM agent_queue\n"
        "WHERE agent_id = ?1 ORDER BY created_at, rowid");
    st.bind_all(agent_id);
    std::vector<Raw> out;
    while (st.step()) out.push_back({queued_from_row(st), st.text(4), st.opt_text(5)});
    return out;
  });
  // The images are decoded after the lock is released.
  std::vector<PendingMessage> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    PendingMessage p{std::move(r.message), {}, std::move(r.source)};
    try {
      p.images = json::read_text<std::vector<ag::ImageAttachment>>(r.images_json);
    } catch (const std::exception&) {
      // Unreadable images do not hold the message back: it is returned with its text and an empty
      // image list, while image_count keeps the stored number.
      p.images.clear();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The deletions share one transaction, so either the whole batch leaves the queue or, on an error,
// none of it does. Ids that are no longer queued are simply passed over.
void Store::mark_delivered(std::string_view agent_id, const std::vector<std::string>& message_ids) const {
  with([&](sql::Connection& c) {
    sql::Transaction tx(c, sql::Begin::deferred);
    for (const auto& id : message_ids) {
      c.prepare("DELETE FROM agent_queue WHERE agent_id = ?1 AND id = ?2").bind_all(agent_id, id).run();
    }
    tx.commit();
  });
}

// One decision is kept for each agent and request; a later one for the same request replaces it.
// The decision is turned into text first, so a failure there leaves the stored one untouched.
void Store::pend_decision(std::string_view agent_id, std::string_view request_id,
                          const tw_protocol::timeline::PermissionDecision& decision) const {
  const std::string text = json::write_text(decision);
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO pending_decisions(agent_id, request_id, decision_json) VALUES (?1, ?2, ?3)\n"
         "ON CONFLICT(agent_id, request_id) DO UPDATE SET decision_json = excluded.decision_json")
        .bind_all(agent_id, request_id, text)
        .run();
  });
}

// Clearing a request that has no pending decision does nothing, so it can be repeated.
void Store::clear_decision(std::string_view agent_id, std::string_view request_id) const {
  with([&](sql::Connection& c) {
    c.prepare("DELETE FROM pending_decisions WHERE agent_id = ?1 AND request_id = ?2")
        .bind_all(agent_id, request_id)
        .run();
  });
}

}  // namespace tarnwell::store
