// Away mode: each phone's current or last away period with its counters and
// summary, the task notifications already sent in the period, and the
// outbox of summaries still to be delivered.
#include <limits>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::store {

namespace json = tw_protocol::json;
namespace aw = tw_protocol::away;
namespace tl = tw_protocol::timeline;

namespace {

// How long a finished period's summary waits for delivery.
constexpr int64_t kOutboxKeepMs = 86'400'000;

// b must not be negative, or the subtraction in the test would itself overflow. A sum past the
// int64 maximum is clamped to it instead of wrapping to a negative time.
int64_t saturating_add(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// Checks the range before narrowing: without it a stored -1 would turn into 4294967295. The name
// only serves the error text.
uint32_t counter(int64_t v, const char* name) {
  if (v < 0 || v > std::numeric_limits<uint32_t>::max())
    throw tw::errorf("away session holds an out-of-range {} count: {}", name, v);
  return static_cast<uint32_t>(v);
}

}  // namespace

// Copies the raw columns out inside with() and decodes them afterwards, so JSON parsing does not
// run in the database callback. No row gives nullopt, while unreadable JSON or a count out of
// range throws.
std::optional<::tarnwell::away::Session> Store::away(std::string_view device_id) const {
  struct Raw {
    std::string state;
    std::optional<int64_t> ended_at;
    int64_t edits = 0;
    int64_t tests = 0;
    std::optional<std::string> summary;
    std::string active;
  };
  std::optional<Raw> raw = with([&](sql::Connection& c) -> std::optional<Raw> {
    auto st = c.prepare(
        "SELECT state_json, ended_at, edits, tests, summary_json, active_json FROM away_sessions "
        "WHERE device_id = ?1");
    st.bind_all(device_id);
    if (!st.step()) return std::nullopt;
    return Raw{st.text(0), st.opt_int64(1), st.int64(2), st.int64(3), st.opt_text(4), st.text(5)};
  });
  if (!raw) return std::nullopt;
  ::tarnwell::away::Session s;
  s.state = json::read_text<aw::AwayState>(raw->state);
  s.ended_at = raw->ended_at;
  s.edits = counter(raw->edits, "edits");
  s.tests = counter(raw->tests, "tests");
  if (raw->summary) s.summary = json::read_text<aw::AwaySummary>(*raw->summary);
  s.active = json::read_text<std::vector<std::string>>(raw->active);
  return s;
}

// Starts a new period for the phone, replacing whatever period its row held. The list of busy
// agents is a snapshot taken before the write, so an agent that starts later is not in it.
void Store::set_away(std::string_view device_id, const aw::AwayState& state) const {
  const std::string state_json = json::write_text(state);
  std::vector<std::string> active;
  for (const auto& a : list_agents(false)) {
    using S = tw_protocol::agent::AgentStatus;
    // An agent that waits for input counts as active too, since its work is not finished.
    if (a.status == S::Starting || a.status == S::Running || a.status == S::NeedsInput) active.push_back(a.id);
  }
  const std::string active_json = json::write_text(active);
  with([&](sql::Connection& c) {
    // The reset of the row and the removal of old claims commit together. Otherwise a new period
    // could keep claims of the last one, and claim_away_done would refuse tasks that have not been
    // announced in it.
    sql::Transaction tx(c);
    // Each phone has one row that is reused. On conflict the counters go back to 0, the old
    // summary is cleared and ended_at becomes NULL, which is what marks the period as open for
    // count_away_step and end_away.
    auto up = c.prepare(
        "INSERT INTO away_sessions(device_id, state_json, active_json) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(device_id) DO UPDATE SET state_json = excluded.state_json, ended_at = NULL, "
        "edits = 0, tests = 0, summary_json = NULL, active_json = excluded.active_json");
    up.bind_all(device_id, state_json, active_json);
    up.run();
    auto claims = c.prepare("DELETE FROM away_done WHERE device_id = ?1");
    claims.bind_all(device_id);
    claims.run();
    tx.commit();
  });
}

// Adds to the counters only while the period that began at started_at is still open, so a late
// step from an earlier period is not counted in the current one. The flags are used as numbers:
// edit true and test false adds 1 and 0. When nothing matches, the call has no effect.
void Store::count_away_step(std::string_view device_id, int64_t started_at, bool edit, bool test) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "UPDATE away_sessions SET edits = edits + ?2, tests = tests + ?3 "
        "WHERE device_id = ?1 AND ended_at IS NULL AND json_extract(state_json, '$.started_at') = ?4");
    st.bind_all(device_id, edit, test, started_at);
    st.run();
  });
}

// Closes the period that began at started_at and queues its summary in one transaction, so a
// summary cannot be queued for a period that was not closed. The result tells the caller whether
// this call was the one that closed it.
bool Store::end_away(std::string_view device_id, int64_t started_at, const aw::AwaySummary& summary) const {
  const std::string text = json::write_text(summary);
  const int64_t now = now_ms();
  return with([&](sql::Connection& c) {
    sql::Transaction tx(c);
    auto end = c.prepare(
        "UPDATE away_sessions SET ended_at = ?2, summary_json = ?3 "
        "WHERE device_id = ?1 AND ended_at IS NULL AND json_extract(state_json, '$.started_at') = ?4");
    end.bind_all(device_id, summary.ended_at, text, started_at);
    end.run();
    // No open period matched: it was already ended, replaced by a newer one, or never existed.
    // Returning here keeps the summary out of the outbox.
    if (c.changes() == 0) {
      tx.commit();
      return false;
    }
    // Counts from the end time in the summary, or from the current time if it has none. An end at
    // 1,000,000 expires at 87,400,000.
    const int64_t expires_at = saturating_add(summary.ended_at.value_or(now), kOutboxKeepMs);
    // The SELECT yields the phone's single row or nothing, so a short break is closed but never
    // queued. Its summary can still be read through away(). OR IGNORE keeps an entry that is
    // already queued.
    auto queue = c.prepare(
        "INSERT OR IGNORE INTO away_outbox(device_id, started_at, summary_json, expires_at) "
        "SELECT device_id, ?2, ?3, ?4 FROM away_sessions "
        "WHERE device_id = ?1 AND json_extract(state_json, '$.mode') != 'short_break'");
    queue.bind_all(device_id, started_at, text, expires_at);
    queue.run();
    tx.commit();
    return true;
  });
}

// Returns the waiting summaries, oldest period first. Reading does not remove them: an entry comes
// back on each call until ack_away deletes it or it expires.
std::vector<AwayOutboxEntry> Store::pending_away() const {
  struct Raw {
    std::string device_id;
    int64_t started_at;
    std::string summary;
  };
  const int64_t now = now_ms();
  std::vector<Raw> rows = with([&](sql::Connection& c) {
    // Expired entries go before the read, so they are not handed out. An entry whose expires_at
    // equals now is already expired.
    auto drop = c.prepare("DELETE FROM away_outbox WHERE expires_at <= ?1");
    drop.bind_all(now);
    drop.run();
    auto st = c.prepare("SELECT device_id, started_at, summary_json FROM away_outbox ORDER BY started_at");
    std::vector<Raw> out;
    while (st.step()) out.push_back(Raw{st.text(0), st.int64(1), st.text(2)});
    return out;
  });
  std::vector<AwayOutboxEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // One unreadable summary must not hold back every other phone's: it is
    // left in the outbox (it expires like any other) and skipped.
    try {
      aw::AwaySummary summary = json::read_text<aw::AwaySummary>(r.summary);
      // The device id is moved only once the summary has been decoded, because the warning below
      // still needs it when decoding fails.
      out.push_back(AwayOutboxEntry{std::move(r.device_id), r.started_at, std::move(summary)});
    } catch (const std::exception& e) {
      tw::log::warn(kLog, "away summary of device {} (started {}) is unreadable; skipped: {}", r.device_id,
                    r.started_at, e.what());
    }
  }
  return out;
}

// Both the phone and the start time must match, so confirming one period leaves the phone's other
// queued summaries in place. A repeated confirmation does nothing.
void Store::ack_away(std::string_view device_id, int64_t started_at) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare("DELETE FROM away_outbox WHERE device_id = ?1 AND started_at = ?2");
    st.bind_all(device_id, started_at);
    st.run();
  });
}

// The insert is both the test and the claim, so two callers cannot both win the same task. The
// first call for a phone and task returns true and a repeat returns false, until set_away clears
// the phone's claims.
bool Store::claim_away_done(std::string_view device_id, std::string_view task_id) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("INSERT OR IGNORE INTO away_done(device_id, task_id) VALUES (?1, ?2)");
    st.bind_all(device_id, task_id);
    st.run();
    return c.changes() > 0;
  });
}

namespace {

// The agent's items that `sql` selects (its ?1 is the agent), decoded; any
// unreadable row fails the call.
std::vector<tl::TimelineItem> items_where(const Store& store, const char* sql, std::string_view agent_id) {
  // Only the text is collected inside with(); decoding follows once the callback has returned.
  std::vector<std::string> texts = store.with([&](sql::Connection& c) {
    auto st = c.prepare(sql);
    st.bind_all(agent_id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
  std::vector<tl::TimelineItem> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(json::read_text<tl::TimelineItem>(t));
  return out;
}

}  // namespace

std::vector<tl::TimelineItem> Store::away_items(std::string_view agent_id) const {
  return items_where(*this, "SELECT item_json FROM timeline_items WHERE agent_id = ?1 ORDER BY pos", agent_id);
}

// Matches the raw JSON text, so it relies on items being written without a space after the colon.
// The same words inside a message do not match, because their quotes are stored escaped. A "by"
// field at any depth of the item does match.
std::vector<tl::TimelineItem> Store::away_resolved(std::string_view agent_id) const {
  return items_where(*this,
                     "SELECT item_json FROM timeline_items WHERE agent_id = ?1 "
                     "AND instr(item_json, '\"by\":\"away\"') > 0 ORDER BY pos",
                     agent_id);
}

}  // namespace tarnwell::store
