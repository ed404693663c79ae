// Agent rows: short names, renames, titles and deletion.
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::store {

// Writes one name to both title and short_name and sets the lock. That combination is what the two
// other writers test: name_agent refuses a locked row, and follow_session_title leaves the title
// alone while it still equals a locked short name.
void Store::rename_agent(std::string_view id, std::string_view name) const {
  with([&](sql::Connection& c) {
    c.prepare("UPDATE agents SET title = ?2, short_name = ?2, short_name_locked = 1 WHERE id = ?1")
        .bind_all(id, name)
        .run();
  });
}

// Returns true only if the title really changed; an equal title, an unknown id or a name set by
// rename_agent all give false.
bool Store::follow_session_title(std::string_view id, std::string_view title) const {
  return with([&](sql::Connection& c) {
    c.prepare(
         "UPDATE agents SET title = ?2 WHERE id = ?1 AND title != ?2\n"
         "AND NOT (short_name_locked = 1 AND short_name = title)")
        .bind_all(id, title)
        .run();
    return c.changes() > 0;
  });
}

void Store::delete_agent(std::string_view id) const {
  // The settings table is keyed by text, not by agent id, so the key is built here: agent "a1"
  // owns "work_baseline:a1".
  const std::string baseline_key = "work_baseline:" + std::string(id);
  with([&](sql::Connection& c) {
    c.prepare("DELETE FROM pending_decisions WHERE agent_id = ?1").bind_all(id).run();
    c.prepare("DELETE FROM timeline_items WHERE agent_id = ?1").bind_all(id).run();
    c.prepare("DELETE FROM agent_queue WHERE agent_id = ?1").bind_all(id).run();
    c.prepare("DELETE FROM settings WHERE key = ?1").bind_all(baseline_key).run();
    c.prepare("DELETE FROM agents WHERE id = ?1").bind_all(id).run();
  });
}

bool Store::name_agent(std::string_view id, std::string_view name, std::string_view folder, bool force) const {
  // One hold of the lock from the read to the write: no other caller can
  // take the same name in between.
  return with([&](sql::Connection& c) {
    auto cur = c.prepare("SELECT short_name, short_name_locked FROM agents WHERE id = ?1");
    cur.bind_all(id);
    // An unknown agent is an error, whereas a return of false means the agent keeps the name it
    // has.
    if (!cur.step()) throw tw::Error("query returned no rows");
    const std::optional<std::string> current = cur.opt_text(0);
    const bool locked = cur.int64(1) != 0;
    cur.reset();
    if (locked) return false;
    // force replaces an existing short name but never a locked one, which the line above has
    // already turned away.
    if (current && !force) return false;

    std::vector<std::string> taken;
    // Names of archived agents are free for reuse. The agent's own row is left out, so a forced
    // call can settle on the name it already has.
    auto others =
        c.prepare("SELECT short_name FROM agents WHERE id != ?1 AND archived_at IS NULL AND short_name IS NOT NULL");
    others.bind_all(id);
    while (others.step()) taken.push_back(others.text(0));

    const std::string chosen = names::unique(name, folder, taken);
    c.prepare("UPDATE agents SET short_name = ?2 WHERE id = ?1").bind_all(id, chosen).run();
    return true;
  });
}

}  // namespace tarnwell::store
