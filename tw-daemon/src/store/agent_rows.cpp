// Agent rows: mapping to and from AgentSummary, create, read, list, update,
// and the start-up close of agents left live.
#include <limits>
#include <unordered_map>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::store {

namespace ag = tw_protocol::agent;
namespace json = tw_protocol::json;

namespace {

// A finished background task stays on the card this long.
constexpr int64_t kFinishedTaskShownMs = 600'000;

// The 19 columns every reader of whole rows selects, in this order.
#define TW_AGENT_COLUMNS                                                                                   \
  "id, provider, title, cwd, model, effort, mode, status, session_ref, preview, last_error, job_id, "     \
  "usage_json, created_at, updated_at, archived_at, client_request_id, live_json, short_name"

// The card's live fields as the row's live_json.
std::string live_text(const ag::AgentSummary& a) {
  // The background list of a card read by `agent_from_row` is already filtered, so writing that
  // card back also removes the dropped tasks from the row.
  ag::LiveState live;
  live.attention = a.attention;
  live.activity = a.activity;
  live.progress = a.progress;
  live.background = a.background;
  return json::write_text(live);
}

// Strict UTF-8 check: the lead byte gives the length, each following byte adds six bits, and the
// finished code point is tested for range. E2 82 AC starts as 2, becomes 0x82, then 0x20AC, and
// passes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by length. It refuses overlong forms:
    // C0 80 decodes to 0 in two bytes, below 0x80. The surrogate range and values past 0x10FFFF
    // fail in the same test.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Throws on a bad byte instead of passing it on. The row mappers here don't catch that, so one bad
// text column fails the whole read, including a list of many agents.
std::string text_col(const sql::Statement& st, int col) {
  std::string s = st.text(col);
  if (!valid_utf8(s)) throw tw::errorf("invalid UTF-8 text at index: {}", col);
  return s;
}

std::optional<std::string> opt_text_col(const sql::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return text_col(st, col);
}

// A JSON column that can't be read costs only its own fields: the value falls back to a
// default-constructed T and the rest of the card survives.
template <class T>
T decode_or_default(const std::string& text) {
  try {
    return json::read_text<T>(text);
  } catch (const std::exception&) {
    return T{};
  }
}


// Maps one row of TW_AGENT_COLUMNS; `now` decides which background tasks
// are still shown.
ag::AgentSummary agent_from_row(const sql::Statement& st, int64_t now) {
  // Columns are read by position, so the numbers below must follow the order in TW_AGENT_COLUMNS.
  // A column added in the middle shifts each one after it, and also index 19 in `Store::agent`.
  ag::AgentSummary a;
  a.id = text_col(st, 0);
  a.provider = ag::Provider::parse(text_col(st, 1)).value_or(ag::Provider::claude());
  a.title = text_col(st, 2);
  a.cwd = text_col(st, 3);
  a.model = opt_text_col(st, 4);
  a.effort = opt_text_col(st, 5);
  a.mode = ag::AccessMode::parse(text_col(st, 6)).value_or(ag::AccessMode::Ask);
  // Kept apart from `a.status`, because the fallback to Closed must not look like a stored
  // "closed" when tasks are filtered below.
  const std::optional<ag::AgentStatus> status = ag::AgentStatus::parse(text_col(st, 7));
  a.status = status.value_or(ag::AgentStatus::Closed);
  a.session_ref = opt_text_col(st, 8);
  a.preview = opt_text_col(st, 9);
  a.last_error = opt_text_col(st, 10);
  a.job_id = opt_text_col(st, 11);
  // The text is fetched before `decode_or_default` is entered, so invalid UTF-8 still throws here;
  // only a JSON error gives empty totals.
  a.usage = decode_or_default<ag::UsageTotals>(text_col(st, 12));
  a.created_at = st.int64(13);
  a.updated_at = st.int64(14);
  a.archived_at = st.opt_int64(15);
  ag::LiveState live = decode_or_default<ag::LiveState>(text_col(st, 17));
  a.short_name = opt_text_col(st, 18);

  // An unfinished task of an agent that ended can never finish: drop it. A
  // status text that does not parse keeps it.
  const bool ended = status && (*status == ag::AgentStatus::Error || *status == ag::AgentStatus::Closed);
  for (auto& t : live.background) {
    // With an end at 1,000,000 the task shows while `now` is at most 1,599,999 and is gone at
    // 1,600,000. A task with an end time goes by its age alone, whatever the agent's status. The
    // saturating subtraction keeps extreme stored times from overflowing.
    const bool keep = t.ended_at ? saturating_sub(now, *t.ended_at) < kFinishedTaskShownMs : !ended;
    if (keep) a.background.push_back(std::move(t));
  }
  a.attention = std::move(live.attention);
  a.activity = std::move(live.activity);
  a.progress = live.progress;
  return a;
}

std::vector<ag::AgentSummary> agents_from(sql::Statement& st) {
  // Read once, so the rows of one list share the same cutoff for finished tasks.
  const int64_t now = now_ms();
  std::vector<ag::AgentSummary> out;
  while (st.step()) out.push_back(agent_from_row(st, now));
  return out;
}

}  // namespace

std::vector<ag::AgentSummary> Store::list_agents(bool include_archived) const {
  auto agents = with([&](sql::Connection& c) {
    auto st = include_archived
                  ? c.prepare("SELECT " TW_AGENT_COLUMNS " FROM agents ORDER BY updated_at DESC")
                  : c.prepare("SELECT " TW_AGENT_COLUMNS " FROM agents WHERE archived_at IS NULL ORDER BY updated_at DESC");
    return agents_from(st);
  });
  // One read of every queue, grouped in memory.
  std::unordered_map<std::string, std::vector<ag::QueuedMessage>> queues;
  // The queues are read after the agents, in a separate step, so a message queued in between can
  // already appear. Queues of agents not in the list, such as archived ones, are dropped with the
  // map.
  for (auto& [agent_id, message] : all_queued()) queues[agent_id].push_back(std::move(message));
  for (auto& a : agents) {
    auto it = queues.find(a.id);
    if (it != queues.end()) a.queued = std::move(it->second);
  }
  return agents;
}

std::optional<std::pair<ag::AgentSummary, std::optional<std::string>>> Store::agent(std::string_view id) const {
  auto found = with([&](sql::Connection& c) -> std::optional<std::pair<ag::AgentSummary, std::optional<std::string>>> {
    auto st = c.prepare("SELECT " TW_AGENT_COLUMNS ", instructions FROM agents WHERE id = ?1");
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    auto a = agent_from_row(st, now_ms());
    // `instructions` follows the 19 shared columns, numbered 0 to 18, and is returned beside the
    // card because the card has no place for it in this mapping.
    return std::make_pair(std::move(a), opt_text_col(st, 19));
  });
  if (found) found->first.queued = queued(id);
  return found;
}

// Rows whose client_request_id is NULL never match, since SQL equality with NULL is not true.
std::optional<ag::AgentSummary> Store::agent_by_request_id(std::string_view client_request_id) const {
  auto found = with([&](sql::Connection& c) -> std::optional<ag::AgentSummary> {
    auto st = c.prepare("SELECT " TW_AGENT_COLUMNS " FROM agents WHERE client_request_id = ?1");
    st.bind_all(client_request_id);
    if (!st.step()) return std::nullopt;
    return agent_from_row(st, now_ms());
  });
  if (found) found->queued = queued(found->id);
  return found;
}

// Stores the agent and its optional first message in one transaction, so no reader finds the agent
// without the message it was created with. The live fields of `a` are not among the inserted
// columns; only a later update writes them.
void Store::insert_agent_queued(const ag::AgentSummary& a, const std::optional<std::string>& instructions,
                                const std::optional<std::string>& client_request_id,
                                const std::optional<FirstMessage>& first_message) const {
  // JSON is written before the lock is taken.
  const std::string images = first_message ? json::write_text(first_message->images) : std::string("[]");
  const std::string usage = json::write_text(a.usage);
  const std::string provider(a.provider.id());
  with([&](sql::Connection& c) {
    sql::Transaction tx(c, sql::Begin::deferred);
    c.prepare(
         "INSERT INTO agents(id, provider, title, cwd, model, effort, mode, status, session_ref, preview,\n"
         "last_error, job_id, instructions, usage_json, client_request_id, created_at, updated_at, archived_at, "
         "short_name)\n"
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)")
        .bind_all(a.id, provider, a.title, a.cwd, a.model, a.effort, a.mode.name(), a.status.name(), a.session_ref,
                  a.preview, a.last_error, a.job_id, instructions, usage, client_request_id, a.created_at,
                  a.updated_at, a.archived_at, a.short_name)
        .run();
    // The message goes in after the agent row it refers to and takes the agent's creation time as
    // its own.
    if (first_message) {
      c.prepare(
           "INSERT INTO agent_queue(agent_id, id, text, images_json, image_count, created_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
          .bind_all(a.id, first_message->id, first_message->text, images,
                    static_cast<int64_t>(first_message->images.size()), a.created_at)
          .run();
    }
    tx.commit();
  });
}

void Store::update_agent(const ag::AgentSummary& summary) const {
  with([&](sql::Connection& c) { update_agent_in(c, summary); });
}

// Works on a connection the caller already holds, so it can join other statements in the same
// `with` call. It overwrites title and archived_at with the card's values, unlike `write_card_in`.
// The job, instructions, request id, creation time and short name are left as stored, and an
// unknown id changes nothing.
void Store::update_agent_in(sql::Connection& c, const ag::AgentSummary& a) {
  const std::string usage = json::write_text(a.usage);
  const std::string live_json = live_text(a);
  const std::string provider(a.provider.id());
  c.prepare(
       "UPDATE agents SET title = ?2, cwd = ?3, model = ?4, effort = ?5, mode = ?6, status = ?7,\n"
       "session_ref = ?8, preview = ?9, last_error = ?10, usage_json = ?11, updated_at = ?12, archived_at = ?13,\n"
       "live_json = ?14, provider = ?15\n"
       "WHERE id = ?1")
      .bind_all(a.id, a.title, a.cwd, a.model, a.effort, a.mode.name(), a.status.name(), a.session_ref, a.preview,
                a.last_error, usage, a.updated_at, a.archived_at, live_json, provider)
      .run();
}

CardRow Store::write_card(const ag::AgentSummary& card, CardOwns owns) const {
  return with([&](sql::Connection& c) { return write_card_in(c, card, owns); });
}

// Writes the card but leaves title and archived_at to the row unless `owns` claims them, then
// returns what the row now holds. If the card says "A", the row says "B" and `owns.title` is
// false, "B" stays and comes back, so the caller can correct its copy.
CardRow Store::write_card_in(sql::Connection& c, const ag::AgentSummary& a, CardOwns owns) {
  const std::string usage = json::write_text(a.usage);
  const std::string live_json = live_text(a);
  const std::string provider(a.provider.id());
  // One statement: a rename committed before it is kept, one after it finds
  // the card written.
  auto st = c.prepare(
      "UPDATE agents SET title = CASE WHEN ?16 THEN ?2 ELSE title END, cwd = ?3, model = ?4, effort = ?5,\n"
      "mode = ?6, status = ?7, session_ref = ?8, preview = ?9, last_error = ?10, usage_json = ?11,\n"
      "updated_at = ?12, archived_at = CASE WHEN ?17 THEN ?13 ELSE archived_at END, live_json = ?14,\n"
      "provider = ?15\n"
      "WHERE id = ?1 RETURNING title, archived_at, short_name");
  // The two ownership flags go in as 0 or 1 for ?16 and ?17, which the CASE expressions test.
  st.bind_all(a.id, a.title, a.cwd, a.model, a.effort, a.mode.name(), a.status.name(), a.session_ref, a.preview,
              a.last_error, usage, a.updated_at, a.archived_at, live_json, provider, int64_t{owns.title},
              int64_t{owns.archived_at});
  // No returned row means no agent has this id, and nothing was written.
  if (!st.step()) return std::nullopt;
  CardFields row{st.text(0), st.opt_int64(1), st.opt_text(2)};
  // The fields are taken before this loop, since stepping leaves the row. Running the statement to
  // its end completes it, so the update is not left open.
  while (st.step()) {
  }
  return row;
}

// Open turns are ended first, while the statuses still show which agents were busy; the bulk
// update then closes the agents. Idle agents are closed too, but are not asked for an open turn.
uint64_t Store::close_live_agents() const {
  const std::vector<std::string> open = with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT id FROM agents WHERE status IN ('starting', 'running', 'needs_input')");
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.text(0));
    return ids;
  });
  for (const auto& id : open) {
    // A failure is logged for its agent alone: the other turns are still ended, and this agent is
    // still closed below.
    try {
      end_open_turn(id);
    } catch (const std::exception& e) {
      tw::log::write(tw::log::Level::warn, kLog, std::string("cannot close the interrupted turn: ") + e.what(),
                     {{"agent", id}});
    }
  }
  return with([&](sql::Connection& c) {
    // Agents that had already ended lose leftover live fields here. They are not part of the
    // returned count.
    c.exec("UPDATE agents SET live_json = '{}' WHERE status IN ('closed', 'error')");
    c.exec("DELETE FROM pending_decisions");
    // This has to stay the last statement: `changes()` reports the rows of the latest one, and
    // that number is returned as the agents closed.
    c.exec(
        "UPDATE agents SET status = 'closed', live_json = '{}'\n"
        "WHERE status IN ('starting', 'idle', 'running', 'needs_input')");
    return static_cast<uint64_t>(c.changes());
  });
}

}  // namespace tarnwell::store
