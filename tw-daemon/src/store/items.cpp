// Timeline items as records, and turn ends.
#include <limits>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::store {

namespace tl = tw_protocol::timeline;
namespace json = tw_protocol::json;

namespace {

// Rows that do not decode are left out, so the result can be shorter than the input but keeps its
// order.
std::vector<tl::TimelineItem> decode_rows(std::vector<ItemRow>& rows) {
  std::vector<tl::TimelineItem> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    if (auto item = Store::decode_item(r.json, r.pos)) out.push_back(std::move(*item));
  }
  return out;
}

// has_more describes the raw rows. A page can therefore hold fewer items than asked for, or none,
// while more rows still follow.
ItemPage decode_page(RowPage p) { return ItemPage{decode_rows(p.rows), p.has_more}; }

// Rows of one backward page while closing an open turn.
constexpr uint32_t kClosePage = 500;
// How many of the newest items hold the last assistant text.
constexpr uint32_t kLastTextWindow = 50;

}  // namespace


// Turns any decoding error into nullopt, so one bad row cannot fail a whole page.
std::optional<tl::TimelineItem> Store::decode_item(std::string_view text, int64_t pos) {
  try {
    tl::TimelineItem item = json::read_text<tl::TimelineItem>(text);
    // The row's position wins over the one inside the JSON: text that says 3 in a row at 7 gives
    // an item at 7.
    item.pos = static_cast<decltype(item.pos)>(pos);
    return item;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// seq and pos are passed beside the JSON as well, so both copies come from the same item.
void Store::upsert_item(const tl::TimelineItem& item) const {
  const std::string text = json::write_text(item);
  upsert_item_json(item.agent_id, item.id, static_cast<int64_t>(item.seq), static_cast<int64_t>(item.pos), text);
}

// A missing row and an unreadable one look the same to the caller.
std::optional<tl::TimelineItem> Store::item(std::string_view agent_id, std::string_view id) const {
  auto row = item_row(agent_id, id);
  if (!row) return std::nullopt;
  return decode_item(row->json, row->pos);
}

ItemPage Store::items_after(std::string_view agent_id, int64_t after, uint32_t limit) const {
  return decode_page(item_rows_after(agent_id, after, limit));
}

ItemPage Store::items_before(std::string_view agent_id, std::optional<int64_t> before, uint32_t limit) const {
  return decode_page(item_rows_before(agent_id, before, limit));
}

// The limit applies to each kind, not to the total: two kinds with a limit of 10 can give 20
// items. Results are grouped in the order of kinds and are not merged by position.
std::vector<tl::TimelineItem> Store::items_of_kinds(std::string_view agent_id, const std::vector<std::string>& kinds,
                                                    uint32_t limit) const {
  std::vector<tl::TimelineItem> out;
  for (const auto& kind : kinds) {
    auto rows = item_rows_of_kind(agent_id, kind, limit);
    for (auto& item : decode_rows(rows)) out.push_back(std::move(item));
  }
  return out;
}

std::vector<tl::TimelineItem> Store::items_containing(std::string_view agent_id, std::string_view text) const {
  auto rows = item_rows_containing(agent_id, text);
  return decode_rows(rows);
}

// Pages run from oldest to newest, so the walk goes backwards to meet the latest message first.
// Blank messages are passed over, and text older than the window is not found.
std::optional<std::string> Store::last_assistant_text(std::string_view agent_id) const {
  auto page = items_before(agent_id, std::nullopt, kLastTextWindow);
  for (auto it = page.items.rbegin(); it != page.items.rend(); ++it) {
    const auto* msg = it->kind.get_if<tl::ItemKind::AssistantMessage>();
    if (msg && !tw::is_blank(msg->text)) return msg->text;
  }
  return std::nullopt;
}

// ---- Turn ends ----

void Store::finish_turn(const tw_protocol::agent::AgentSummary& agent, const tl::TimelineItem& item,
                        const tl::TurnSummary& summary) const {
  (void)finish_turn(agent, CardOwns{true, true}, item, summary);
}

// Stores the turn-end item, the agent's card and the day's usage in one transaction, so a failure
// cannot leave a turn recorded but not counted. JSON and token counts are prepared beforehand, so
// a bad value throws before anything is written.
CardRow Store::finish_turn(const tw_protocol::agent::AgentSummary& agent, CardOwns owns, const tl::TimelineItem& item,
                           const tl::TurnSummary& summary) const {
  const std::string text = json::write_text(item);
  // A missing count is taken as 0. A value above the int64 maximum throws, as a plain cast would
  // store it as a negative number.
  auto to_i64 = [](const std::optional<uint64_t>& v) -> int64_t {
    const uint64_t n = v.value_or(0);
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw tw::Error("out of range integral type conversion attempted");
    return static_cast<int64_t>(n);
  };
  const int64_t input = to_i64(summary.input_tokens);
  const int64_t output = to_i64(summary.output_tokens);
  const double cost = summary.cost_usd.value_or(0.0);
  // Usage goes to the local day on which the turn is recorded, so a turn that runs past midnight
  // counts wholly for the later day.
  const std::string day = local_day_key(now_ms());
  return with([&](sql::Connection& c) {
    sql::Transaction tx(c, sql::Begin::deferred);
    c.prepare("INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(item.agent_id, item.id, static_cast<int64_t>(item.seq), static_cast<int64_t>(item.pos), text)
        .run();
    // Takes the open connection so that the card write joins this transaction.
    CardRow row = write_card_in(c, agent, owns);
    // The first turn of a day inserts the row; later ones add to it. A day with 3 turns and 100
    // input tokens becomes 4 and 140 after a turn with 40.
    c.prepare(
         "INSERT INTO usage_daily(day, turns, input_tokens, output_tokens, cost_usd) VALUES (?1, 1, ?2, ?3, ?4)\n"
         "ON CONFLICT(day) DO UPDATE SET turns = turns + 1, input_tokens = input_tokens + excluded.input_tokens,\n"
         "output_tokens = output_tokens + excluded.output_tokens, cost_usd = cost_usd + excluded.cost_usd")
        .bind_all(day, input, output, cost)
        .run();
    tx.commit();
    return row;
  });
}

namespace {

// Closes one item left open by an earlier run; false when it was not open.
bool close_item(tl::TimelineItem& item, int64_t now) {
  // get_if gives a pointer into the item, so the changes below edit the caller's copy; saving it
  // is left to the caller.
  auto& kind = item.kind;
  if (auto* m = kind.get_if<tl::ItemKind::AssistantMessage>()) {
    if (!m->streaming) return false;
    m->streaming = false;
    return true;
  }
  if (auto* r = kind.get_if<tl::ItemKind::Reasoning>()) {
    if (!r->streaming) return false;
    r->streaming = false;
    return true;
  }
  if (auto* t = kind.get_if<tl::ToolCall>()) {
    if (t->status != tl::ToolStatus::Running) return false;
    t->status = tl::ToolStatus::Canceled;
    return true;
  }
  if (auto* todo = kind.get_if<tl::ItemKind::Todo>()) {
    bool changed = false;
    for (auto& entry : todo->items) {
      if (entry.status == tl::TodoStatus::InProgress) {
        // A step that was under way goes back to Pending, as it was not completed. The list counts
        // as open only if at least one entry changed.
        entry.status = tl::TodoStatus::Pending;
        changed = true;
      }
    }
    return changed;
  }
  if (auto* p = kind.get_if<tl::PermissionItem>()) {
    if (p->resolution) return false;
    tl::PermissionDecision::Deny deny;
    deny.interrupt = true;
    // A request without an answer is denied with interrupt set; one that already has a resolution
    // is left as it was.
    p->resolution = tl::PermissionResolution{tl::PermissionDecision(deny), now, "restart"};
    return true;
  }
  return false;
}

}  // namespace

// Repairs a timeline whose last turn has no end. Running it again is harmless: the newest readable
// item is then the turn end written before, so nothing is collected and the call returns early.
void Store::end_open_turn(std::string_view agent_id) const {
  // 1. The items after the last turn end, newest first. Pages are bounded by
  // the oldest raw row, so rows that no longer decode neither stop the walk
  // nor hide an older turn end.
  std::vector<tl::TimelineItem> open;
  // Without a bound the first page starts at the newest row.
  std::optional<int64_t> bound;
  for (;;) {
    RowPage page = item_rows_before(agent_id, bound, kClosePage);
    bool turn_end = false;
    for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
      auto item = decode_item(it->json, it->pos);
      if (!item) continue;
      if (item->kind.get_if<tl::TurnSummary>()) {
        turn_end = true;
        break;
      }
      open.push_back(std::move(*item));
    }
    // The test for empty rows also protects the front() call below.
    if (turn_end || !page.has_more || page.rows.empty()) break;
    bound = page.rows.front().pos;
  }
  if (open.empty()) return;

  // 2. Close what is still open, each write one above the last.
  int64_t seq = max_seq(agent_id);
  const int64_t now = now_ms();
  for (auto& item : open) {
    if (!close_item(item, now)) continue;
    // Only seq and updated_at move; pos stays, so a closed item keeps its place in the timeline.
    // With a highest seq of 40 and two open items, they get 41 and 42 and the turn end gets 43.
    item.seq = static_cast<decltype(item.seq)>(++seq);
    item.updated_at = now;
    upsert_item(item);
  }

  // 3. Append the interrupted turn end, written last.
  tl::TimelineItem end;
  end.id = "turn-" + tw::uuid_v7();
  end.agent_id = std::string(agent_id);
  ++seq;
  end.seq = static_cast<decltype(end.seq)>(seq);
  end.pos = static_cast<decltype(end.pos)>(seq);
  // The list is newest first and not empty here, so the turn end takes the turn id of the latest
  // item.
  end.turn_id = open.front().turn_id;
  end.created_at = now;
  end.updated_at = now;
  tl::TurnSummary summary;
  summary.outcome = tl::TurnOutcome::Interrupted;
  summary.continues = false;
  end.kind = tl::ItemKind(std::move(summary));
  // These writes share no transaction, so the order matters. If the work stops earlier, there is
  // still no turn end, and the next call walks the same items and finishes the job.
  upsert_item(end);
}

}  // namespace tarnwell::store
