// Timeline rows: writing, paging both ways and the two searches, on the
// stored JSON text.
#include <limits>

#include <algorithm>

#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::store {

namespace {

// The caller's query must select item_json first and pos second, since the columns are read by
// index. A statement with no rows gives an empty vector.
std::vector<ItemRow> collect(sql::Statement& st) {
  std::vector<ItemRow> out;
  while (st.step()) out.push_back({st.text(0), st.int64(1)});
  return out;
}

// One row more than asked tells whether more exist; 64-bit so that the
// largest limit does not wrap.
int64_t fetch_limit(uint32_t limit) { return static_cast<int64_t>(limit) + 1; }

// Expects rows fetched with fetch_limit, so that a surplus row can sit at the end. With limit 20,
// 21 rows set has_more and are cut to 20, while 20 or fewer pass unchanged.
RowPage page(std::vector<ItemRow> rows, uint32_t limit) {
  RowPage p;
  p.has_more = rows.size() > limit;
  if (p.has_more) rows.resize(limit);
  p.rows = std::move(rows);
  return p;
}

}  // namespace

// On a conflict seq and item_json are replaced but pos is kept: an item first written at pos 7
// stays at 7 after an update. A raised seq lets item_rows_after deliver it again, while its place
// in item_rows_before does not move.
void Store::upsert_item_json(std::string_view agent_id, std::string_view id, int64_t seq, int64_t pos,
                             std::string_view json) const {
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)\n"
         "ON CONFLICT(agent_id, id) DO UPDATE SET seq = excluded.seq, item_json = excluded.item_json")
        .bind_all(agent_id, id, seq, pos, json)
        .run();
  });
}

std::optional<ItemRow> Store::item_row(std::string_view agent_id, std::string_view id) const {
  return with([&](sql::Connection& c) -> std::optional<ItemRow> {
    auto st = c.prepare("SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND id = ?2");
    st.bind_all(agent_id, id);
    if (!st.step()) return std::nullopt;
    return ItemRow{st.text(0), st.int64(1)};
  });
}

RowPage Store::item_rows_after(std::string_view agent_id, int64_t after, uint32_t limit) const {
  auto rows = with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3");
    st.bind_all(agent_id, after, fetch_limit(limit));
    return collect(st);
  });
  return page(std::move(rows), limit);
}

RowPage Store::item_rows_before(std::string_view agent_id, std::optional<int64_t> before, uint32_t limit) const {
  auto rows = with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND pos < ?2 ORDER BY pos DESC LIMIT ?3");
    // Without a cursor the largest int64 stands in, so one query serves both the newest page and
    // the older ones.
    st.bind_all(agent_id, before.value_or(std::numeric_limits<int64_t>::max()), fetch_limit(limit));
    return collect(st);
  });
  RowPage p = page(std::move(rows), limit);
  // Descending order makes LIMIT keep the rows nearest the cursor. With before 10 and limit 2,
  // positions 9, 8 and 7 are fetched, page drops 7, and the reversal returns 8, 9. Reversing
  // before the cut would drop 9 instead.
  std::reverse(p.rows.begin(), p.rows.end());
  return p;
}

std::vector<ItemRow> Store::item_rows_of_kind(std::string_view agent_id, std::string_view kind,
                                              uint32_t limit) const {
  // The tag exactly as the compact writer puts it.
  std::string needle = "\"type\":\"";
  needle.append(kind);
  // The closing quote makes the match exact, so a kind of "tool" does not find "tool_call".
  needle.push_back('"');
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND instr(item_json, ?2) > 0 "
        "ORDER BY seq DESC LIMIT ?3");
    st.bind_all(agent_id, needle, static_cast<int64_t>(limit));
    return collect(st);
  });
}

// Matches the stored JSON text, escapes included. The query sets no order, so callers cannot rely
// on which 50 matches come back.
std::vector<ItemRow> Store::item_rows_containing(std::string_view agent_id, std::string_view text) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND instr(item_json, ?2) > 0 LIMIT 50");
    st.bind_all(agent_id, text);
    return collect(st);
  });
}

int64_t Store::max_seq(std::string_view agent_id) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT COALESCE(MAX(seq), 0) FROM timeline_items WHERE agent_id = ?1");
    st.bind_all(agent_id);
    // An aggregate without GROUP BY yields one row even for an agent with no items, where COALESCE
    // turns the null into 0.
    st.step();
    return st.int64(0);
  });
}

}  // namespace tarnwell::store
