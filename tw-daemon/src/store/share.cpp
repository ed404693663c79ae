// Sharing: the book of computers met through sharing, the shared sessions'
// logs and identities, and the chat texts of a shared session.
#include <algorithm>
#include <limits>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::store {

namespace json = tw_protocol::json;
namespace tl = tw_protocol::timeline;

namespace {

// How many chat items a shared session keeps.
constexpr int64_t kSharedChatKeep = 1024;

}  // namespace

// Columns are read by position, so both SELECT lists over share_peers must keep this order. Only
// last_session may be NULL; the strict readers throw on a NULL in the other columns.
SharePeerRow share_peer_from_row(const sql::Statement& st) {
  SharePeerRow r;
  r.key = st.text(0);
  r.nickname = st.text(1);
  r.claimed_name = st.text(2);
  r.first_seen = st.int64(3);
  r.last_session = st.opt_int64(4);
  // The count only grows by one per opened session; a value outside 32 bits
  // is held at the nearest bound rather than wrapped.
  r.sessions = static_cast<uint32_t>(
      std::clamp<int64_t>(st.int64(5), 0, std::numeric_limits<uint32_t>::max()));
  r.remembered = st.int64(6) != 0;
  r.blocked = st.int64(7) != 0;
  return r;
}

// The five SELECTs over share_log list these eleven columns in this same order; a column added or
// moved in one has to change here and in the others. A NULL in any of them throws.
ShareLogRow share_log_from_row(const sql::Statement& st) {
  ShareLogRow r;
  r.session_id = st.text(0);
  r.seq = st.int64(1);
  r.at = st.int64(2);
  r.origin = st.text(3);
  r.origin_seq = st.int64(4);
  r.side = st.text(5);
  r.event = st.text(6);
  r.detail = st.text(7);
  r.prev = st.text(8);
  r.hash = st.text(9);
  r.sig = st.text(10);
  return r;
}

// ---- Share peers ----

std::optional<SharePeerRow> Store::share_peer(std::string_view key) const {
  return with([&](sql::Connection& c) -> std::optional<SharePeerRow> {
    auto st = c.prepare(
        "SELECT key, nickname, claimed_name, first_seen, last_session, sessions, remembered, blocked "
        "FROM share_peers WHERE key = ?1");
    st.bind_all(key);
    if (!st.step()) return std::nullopt;
    return share_peer_from_row(st);
  });
}

std::vector<SharePeerRow> Store::share_peers() const {
  return with([&](sql::Connection& c) {
    // `last_session IS NULL` is 0 for a peer that has had a session and 1 otherwise, so peers
    // never in a session come last. Among those, the newest first_seen leads, and key settles ties
    // so the order is stable.
    auto st = c.prepare(
        "SELECT key, nickname, claimed_name, first_seen, last_session, sessions, remembered, blocked "
        "FROM share_peers ORDER BY last_session IS NULL, last_session DESC, first_seen DESC, key");
    std::vector<SharePeerRow> out;
    while (st.step()) out.push_back(share_peer_from_row(st));
    return out;
  });
}

// The first meeting creates the row with no nickname, zero sessions and both flags off. A later
// meeting replaces only claimed_name, so the nickname, first_seen, the session count and a block
// all survive it.
void Store::share_peer_met(std::string_view key, std::string_view claimed_name, int64_t at) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO share_peers(key, nickname, claimed_name, first_seen, sessions, remembered, blocked) "
        "VALUES (?1, '', ?2, ?3, 0, 0, 0) "
        "ON CONFLICT(key) DO UPDATE SET claimed_name = excluded.claimed_name");
    st.bind_all(key, claimed_name, at);
    st.run();
  });
}

// Also works for a key with no row yet: it gets one with empty names, and `at` becomes its
// first_seen. On an existing row only the two flags change; clearing remembered here keeps a peer
// from being both blocked and remembered.
void Store::share_peer_block(std::string_view key, int64_t at) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO share_peers(key, nickname, claimed_name, first_seen, sessions, remembered, blocked) "
        "VALUES (?1, '', '', ?2, 0, 0, 1) "
        "ON CONFLICT(key) DO UPDATE SET blocked = 1, remembered = 0");
    st.bind_all(key, at);
    st.run();
  });
}

// Does not bring back the remembered flag that blocking cleared. SQLite counts matched rows even
// when the value stays the same, so the result is false only when the key has no row.
bool Store::share_peer_unblock(std::string_view key) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE share_peers SET blocked = 0 WHERE key = ?1");
    st.bind_all(key);
    st.run();
    return c.changes() > 0;
  });
}

bool Store::share_peer_remember(std::string_view key, bool remembered) const {
  return with([&](sql::Connection& c) {
    // The flag can always be cleared, but set only on a peer that is not blocked. With blocked = 1
    // and ?2 = 1 no row matches and the caller gets false, the same answer as for an unknown key.
    auto st = c.prepare("UPDATE share_peers SET remembered = ?2 WHERE key = ?1 AND (blocked = 0 OR ?2 = 0)");
    st.bind_all(key, remembered);
    st.run();
    return c.changes() > 0;
  });
}

// A blocked peer's row is kept, since deleting it would lose the block; it only stops being
// remembered. False therefore means either a blocked peer or an unknown key.
bool Store::share_peer_forget(std::string_view key) const {
  return with([&](sql::Connection& c) {
    sql::Transaction tx(c);
    auto del = c.prepare("DELETE FROM share_peers WHERE key = ?1 AND blocked = 0");
    del.bind_all(key);
    del.run();
    // Read before the UPDATE below, which would replace the connection's change count with its
    // own.
    const bool deleted = c.changes() > 0;
    if (!deleted) {
      auto keep = c.prepare("UPDATE share_peers SET remembered = 0 WHERE key = ?1");
      keep.bind_all(key);
      keep.run();
    }
    tx.commit();
    return deleted;
  });
}

// Counts a session only for a peer that already has a row, from share_peer_met or
// share_peer_block; it never inserts one, and returns false for an unknown key.
bool Store::share_peer_opened(std::string_view key, int64_t at) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE share_peers SET sessions = sessions + 1, last_session = ?2 WHERE key = ?1");
    st.bind_all(key, at);
    st.run();
    return c.changes() > 0;
  });
}

// The nickname has its own column, so the claimed name written at the next meeting does not
// overwrite it.
bool Store::share_peer_rename(std::string_view key, std::string_view nickname) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE share_peers SET nickname = ?2 WHERE key = ?1");
    st.bind_all(key, nickname);
    st.run();
    return c.changes() > 0;
  });
}

// ---- Share log and shared sessions ----

std::vector<ShareLogRow> Store::share_log(std::string_view session_id) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
        "FROM share_log WHERE session_id = ?1 ORDER BY seq");
    st.bind_all(session_id);
    std::vector<ShareLogRow> out;
    while (st.step()) out.push_back(share_log_from_row(st));
    return out;
  });
}

// Looks a line up by its number within one origin, not by its place in the whole session's log,
// which is seq.
std::optional<ShareLogRow> Store::share_log_line(std::string_view session_id, std::string_view origin,
                                                 int64_t origin_seq) const {
  return with([&](sql::Connection& c) -> std::optional<ShareLogRow> {
    auto st = c.prepare(
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
        "FROM share_log WHERE session_id = ?1 AND origin = ?2 AND origin_seq = ?3");
    st.bind_all(session_id, origin, origin_seq);
    if (!st.step()) return std::nullopt;
    return share_log_from_row(st);
  });
}

// Returns the newest rows first, and `before` is exclusive, so the last seq of one page is the
// `before` of the next. With seq 1 to 10 and a limit of 3, the first page is 10, 9, 8, and before
// = 8 gives 7, 6, 5.
std::vector<ShareLogRow> Store::share_log_page(std::string_view session_id, const std::optional<std::string>& side,
                                               const std::optional<std::vector<std::string>>& events,
                                               std::optional<int64_t> before, uint32_t limit) const {
  // The event names go in as one bound JSON array, never as SQL text.
  std::optional<std::string> event_list;
  // An absent list binds NULL and turns the filter off, while an empty list becomes an empty array
  // and matches no event at all.
  if (events) event_list = json::write_text(*events);
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig FROM share_log "
        "WHERE session_id = ?1 AND (?2 IS NULL OR seq < ?2) AND (?3 IS NULL OR side = ?3) "
        "AND (?4 IS NULL OR event IN (SELECT value FROM json_each(?4))) "
        "ORDER BY seq DESC LIMIT ?5");
    st.bind_all(session_id, before, side, event_list, static_cast<int64_t>(limit));
    std::vector<ShareLogRow> out;
    while (st.step()) out.push_back(share_log_from_row(st));
    return out;
  });
}

std::optional<ShareLogRow> Store::share_log_append(std::string_view session_id, std::string_view writer,
                                                   const ShareLogBuilder& build) const {
  return with([&](sql::Connection& c) -> std::optional<ShareLogRow> {
    // The builder runs inside the transaction, so the tail it sees is the
    // one its row follows; the destructor rolls back on any way out but the
    // commit.
    sql::Transaction tx(c, sql::Begin::immediate);
    // The builder gets two rows to continue from: the session's last one and the last one from
    // this writer. Both are unset for the first row of a session; only writer_last is unset when a
    // new writer joins an existing log.
    ShareLogTail tail;
    {
      auto st = c.prepare(
          "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
          "FROM share_log WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1");
      st.bind_all(session_id);
      if (st.step()) tail.last = share_log_from_row(st);
    }
    {
      auto st = c.prepare(
          "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
          "FROM share_log WHERE session_id = ?1 AND origin = ?2 ORDER BY origin_seq DESC LIMIT 1");
      st.bind_all(session_id, writer);
      if (st.step()) tail.writer_last = share_log_from_row(st);
    }
    // An empty result means the builder declined: nothing is inserted and the transaction ends
    // without a commit.
    std::optional<ShareLogRow> row = build(tail);
    if (!row) return std::nullopt;
    auto ins = c.prepare(
        "INSERT INTO share_log(session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // The row is stored just as the builder made it. This method works out no number or hash
    // itself, so seq, origin_seq and prev have to come from the tail given to the builder.
    ins.bind_all(row->session_id, row->seq, row->at, row->origin, row->origin_seq, row->side, row->event,
                 row->detail, row->prev, row->hash, row->sig);
    ins.run();
    tx.commit();
    return row;
  });
}

std::optional<std::string> Store::share_session_state(std::string_view session_id) const {
  return with([&](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT state FROM share_session WHERE id = ?1");
    st.bind_all(session_id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

std::vector<std::pair<std::string, std::string>> Store::load_share_sessions() const {
  return with([&](sql::Connection& c) {
    // The most recently updated session comes first; id orders sessions with equal times.
    auto st = c.prepare("SELECT id, state FROM share_session ORDER BY updated_at DESC, id");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
  });
}

// Gives the item the next position in its agent's timeline and stores it. The caller's item is
// changed in place, even when its id is already stored; then no row is added, the stored one stays
// as it was, and the result is false.
bool Store::append_shared_text(tl::TimelineItem& item) const {
  return with([&](sql::Connection& c) {
    sql::Transaction tx(c);
    // An agent with no items gives 0 here, so its first item lands at 1.
    int64_t top = 0;
    {
      auto st = c.prepare("SELECT COALESCE(MAX(seq), 0) FROM timeline_items WHERE agent_id = ?1");
      st.bind_all(item.agent_id);
      if (st.step()) top = st.int64(0);
    }
    // top + 1 would overflow a signed integer at the maximum, so this is refused before the
    // addition.
    if (top == std::numeric_limits<int64_t>::max())
      throw tw::errorf("the timeline of {} has no higher position", item.agent_id);
    const int64_t n = top + 1;
    item.seq = static_cast<uint64_t>(n);
    item.pos = static_cast<uint64_t>(n);
    // Serialized only after seq and pos are set, so the stored JSON agrees with the row's own
    // columns.
    const std::string text = json::write_text(item);
    auto ins = c.prepare(
        "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?3, ?4) "
        "ON CONFLICT(agent_id, id) DO NOTHING");
    ins.bind_all(item.agent_id, item.id, n, text);
    ins.run();
    const bool added = c.changes() > 0;
    // Keeps the newest 1024 positions. At n = 1024 nothing is trimmed; at n = 1025 the bound is 1,
    // so position 1 goes and 2 to 1025 remain. A duplicate skips this, since it added nothing.
    if (added && n > kSharedChatKeep) {
      auto trim = c.prepare("DELETE FROM timeline_items WHERE agent_id = ?1 AND pos <= ?2");
      trim.bind_all(item.agent_id, n - kSharedChatKeep);
      trim.run();
    }
    tx.commit();
    return added;
  });
}

}  // namespace tarnwell::store
