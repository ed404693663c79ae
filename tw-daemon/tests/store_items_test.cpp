// Timeline items as records, turn ends, daily usage and the start-up clean-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;
namespace ag = tw_protocol::agent;
namespace tl = tw_protocol::timeline;

// With a UTC+3 zone this is one minute before local midnight, which the daily usage test steps
// across.
constexpr int64_t kNow = 1'772'744'340'000;  // 2026-03-05T20:59:00Z

// Gives seq and pos the same value and sets both timestamps to 1000 + seq. A row that the store
// later rewrites stands out, because its seq moves on and its updated_at becomes kNow.
tl::TimelineItem make(const std::string& agent, const std::string& id, int64_t seq, tl::ItemKind kind,
                      std::optional<std::string> turn = std::string("t1")) {
  tl::TimelineItem it;
  it.id = id;
  it.agent_id = agent;
  it.seq = static_cast<decltype(it.seq)>(seq);
  it.pos = static_cast<decltype(it.pos)>(seq);
  it.turn_id = std::move(turn);
  it.created_at = 1000 + seq;
  it.updated_at = 1000 + seq;
  it.kind = std::move(kind);
  return it;
}
tl::ItemKind user(const std::string& text) { return tl::ItemKind::UserMessage{text, 0, std::nullopt}; }
tl::ItemKind assistant(const std::string& text, bool streaming = false) {
  return tl::ItemKind::AssistantMessage{text, streaming};
}
tl::ItemKind turn_end() {
  tl::TurnSummary s;
  s.outcome = tl::TurnOutcome::Completed;
  return s;
}

std::vector<std::string> ids(const std::vector<tl::TimelineItem>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(i.id);
  return out;
}

// The clock is declared ahead of the store, so it is in place before the store opens and outlives
// it: members are built in order and destroyed in reverse.
class Items : public ::testing::Test {
 protected:
  tw::VirtualClock clock{kNow};
  Store store = Store::open(":memory:");
  void put(const tl::TimelineItem& it) { store.upsert_item(it); }
  // Stores the JSON text as given instead of encoding an item, which is how tests create rows that
  // do not decode. The one seq argument serves as both seq and pos.
  void put_raw(const std::string& agent, const std::string& id, int64_t seq, const std::string& json) {
    store.upsert_item_json(agent, id, seq, seq, json);
  }
};

TEST_F(Items, RoundTripAndFirstPositionWins) {
  EXPECT_FALSE(store.item("a", "x"));
  EXPECT_FALSE(store.last_assistant_text("a"));
  auto it = make("a", "x", 1, user("hi"));
  put(it);
  EXPECT_EQ(store.item("a", "x"), it);

  auto again = it;
  again.seq = 5;
  // The second write asks for pos 5, but the row keeps 1, while seq, updated_at and kind take
  // their new values. An edited item thus stays where it first appeared, whether it is read singly
  // or through a page.
  again.pos = 5;
  again.updated_at = 9;
  again.kind = user("edited");
  put(again);
  auto got = store.item("a", "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pos, 1u) << "pos from the column";
  EXPECT_EQ(got->seq, 5u);
  EXPECT_EQ(got->updated_at, 9);
  EXPECT_EQ(got->kind, user("edited"));
  EXPECT_EQ(store.items_before("a", std::nullopt, 10).items.at(0).pos, 1u);
  EXPECT_EQ(store.items_after("a", 0, 10).items.at(0).pos, 1u);
}

TEST_F(Items, UndecodableRowsAreLeftOutButCounted) {
  for (int i = 1; i <= 10; ++i) {
    if (i == 4) put_raw("a", "bad", i, "{not json");
    else put(make("a", "i" + std::to_string(i), i, user("m")));
  }
  auto all = store.items_after("a", 0, 10);
  EXPECT_EQ(all.items.size(), 9u);
  EXPECT_FALSE(all.has_more);
  // The limit counts rows before decoding. Nine rows are read, one of them is the bad row at 4, so
  // eight items come back, and has_more is true because row 10 is left.
  auto nine = store.items_after("a", 0, 9);
  EXPECT_EQ(nine.items.size(), 8u);
  EXPECT_TRUE(nine.has_more);
  EXPECT_FALSE(store.item("a", "bad"));
  // The one row just below position 5 is the bad row at 4, so nothing decodes, yet rows 1 to 3
  // remain. A caller that pages must stop on has_more and not on an empty page.
  auto back = store.items_before("a", 5, 1);
  EXPECT_TRUE(back.items.empty()) << "a page can be empty";
  EXPECT_TRUE(back.has_more);
}

TEST_F(Items, KindsAndContainment) {
  put(make("a", "u1", 1, user("one")));
  put(make("a", "u2", 2, user("two \"quoted\"")));
  tl::ToolCall call;
  call.call_id = "c1";
  call.name = "Bash";
  call.detail = tl::ToolDetail::Shell{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  put(make("a", "t1", 3, call));
  put(make("a", "u3", 4, user("three")));

  // The limit applies per kind and the result follows the order of the requested kinds. User
  // messages give their newest two, u3 at 4 and u2 at 2, and then the tool call t1 at 3 follows,
  // although it is newer than u2.
  EXPECT_EQ(ids(store.items_of_kinds("a", {"user_message", "tool_call"}, 2)),
            (std::vector<std::string>{"u3", "u2", "t1"}));
  EXPECT_TRUE(store.items_of_kinds("a", {}, 5).empty());
  EXPECT_EQ(ids(store.items_of_kinds("a", {"shell"}, 5)), (std::vector<std::string>{"t1"})) << "nested tags match";

  // The search runs over the stored JSON text, where a quote inside a string is preceded by a
  // backslash. The plain needle fails because a backslash stands before the closing quote; the
  // second needle carries the escapes and matches. Callers have to escape their text the way JSON
  // does.
  EXPECT_TRUE(store.items_containing("a", "\"quoted\"").empty());
  EXPECT_EQ(ids(store.items_containing("a", "\\\"quoted\\\"")), (std::vector<std::string>{"u2"}));
}

TEST_F(Items, LastAssistantText) {
  put(make("a", "m1", 1, assistant("  older answer \n")));
  put(make("a", "m2", 2, user("question")));
  // U+3000 is the ideographic space, so blankness is not judged by ASCII alone. The lookup passes
  // over m3 and the user message m2 and arrives at m1.
  put(make("a", "m3", 3, assistant(" \n\u3000")));  // only white space
  EXPECT_EQ(store.last_assistant_text("a"), std::optional<std::string>("  older answer \n")) << "untrimmed";

  // Pushed out of the newest 50 items: nothing, even though it exists.
  for (int i = 0; i < 50; ++i) put(make("a", "u" + std::to_string(i), 10 + i, user("x")));
  EXPECT_FALSE(store.last_assistant_text("a"));
}

// ---- Turn ends and usage ----

class ScopedTz {
 public:
  // Changes the time zone of the whole process until the object is destroyed. The tzset call makes
  // the C library take up the new TZ value.
  explicit ScopedTz(const char* tz) {
    // Copies the old value, since the pointer from getenv may stop being valid once setenv runs.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // An unset TZ is not the same as an empty one, so the variable is removed again if it was
    // absent before.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

ag::AgentSummary agent_card(const std::string& id, ag::AgentStatus status = ag::AgentStatus::Running) {
  ag::AgentSummary a;
  a.id = id;
  a.title = "T";
  a.cwd = "/w";
  a.status = status;
  // Derived from the id, so a test can check later that an agent kept its own session reference.
  a.session_ref = "s-" + id;
  a.created_at = 1;
  a.updated_at = 1;
  return a;
}

tl::TurnSummary turn(std::optional<uint64_t> in, std::optional<uint64_t> out, std::optional<double> cost) {
  tl::TurnSummary s;
  s.input_tokens = in;
  s.output_tokens = out;
  s.cost_usd = cost;
  return s;
}

TEST_F(Items, FinishTurnAddsToTheLocalDay) {
  // POSIX zone strings count hours west of Greenwich, so the minus sign puts this zone three hours
  // ahead of UTC.
  ScopedTz tz("XST-3");  // kNow is 23:59 local
  store.insert_agent_queued(agent_card("a"), std::nullopt, std::nullopt, std::nullopt);
  auto card = agent_card("a", ag::AgentStatus::Idle);
  card.updated_at = 77;
  auto s1 = turn(100, 10, 0.01);
  store.finish_turn(card, make("a", "e1", 1, s1), s1);
  // Missing counts add nothing, but the turn itself still counts: input is 100 + 50 = 150, output
  // stays 10, cost stays 0.01 and turns becomes 2.
  auto s2 = turn(50, std::nullopt, std::nullopt);
  store.finish_turn(card, make("a", "e2", 2, s2), s2);
  auto day = store.daily_usage("2026-03-05");
  EXPECT_EQ(day.turns, 2u);
  EXPECT_EQ(day.input_tokens, 150u);
  EXPECT_EQ(day.output_tokens, 10u);
  EXPECT_DOUBLE_EQ(day.cost_usd, 0.01);
  EXPECT_EQ(store.agent("a")->first.status, ag::AgentStatus::Idle);
  EXPECT_EQ(store.agent("a")->first.updated_at, 77);

  // The usage day follows the clock at the time of the call. The item's created_at is only 1003 ms
  // after the epoch and plays no part, so moving the clock two minutes is enough to start a new
  // day.
  clock.set_wall_ms(kNow + 2 * 60'000);  // 00:01 local
  store.finish_turn(card, make("a", "e3", 3, s2), s2);
  EXPECT_EQ(store.daily_usage("2026-03-06").turns, 1u);
  EXPECT_EQ(store.daily_usage("2026-03-05").turns, 2u);
}

TEST_F(Items, FinishTurnIsAllOrNothing) {
  ScopedTz tz("UTC0");
  store.insert_agent_queued(agent_card("a"), std::nullopt, std::nullopt, std::nullopt);
  auto s = turn(10, 1, 0.5);
  store.finish_turn(agent_card("a"), make("a", "e1", 1, s), s);
  // Snapshots taken after one good turn. The failing calls below must leave both equal, which
  // shows that the card, the item and the usage are written together or not at all.
  const auto before_day = store.daily_usage("2026-03-05");
  const auto before_agent = store.agent("a")->first;

  // Differs from the stored card in status and last_error, so a card update that survived a failed
  // call would show up in the comparison.
  auto changed = agent_card("a", ag::AgentStatus::Error);
  changed.last_error = "boom";
  struct Case {
    const char* label;
    tl::TimelineItem item;
    tl::TurnSummary summary;
  };
  // The first case reuses the id e1, which finish_turn refuses although upsert_item accepts a
  // repeated id. The other two exceed the signed 64-bit range of an SQLite integer: 1 << 63 is one
  // more than the largest value it can hold.
  const std::vector<Case> cases = {
      {"repeated item id", make("a", "e1", 2, s), s},
      {"input count beyond 64-bit signed", make("a", "e9", 2, s), turn(uint64_t{1} << 63, 1, 0.0)},
      {"output count beyond 64-bit signed", make("a", "e9", 2, s), turn(1, ~uint64_t{0}, 0.0)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(store.finish_turn(changed, c.item, c.summary), tw::Error) << c.label;
    EXPECT_EQ(store.daily_usage("2026-03-05"), before_day) << c.label;
    EXPECT_EQ(store.agent("a")->first, before_agent) << c.label;
    EXPECT_FALSE(store.item("a", "e9")) << c.label;
  }
  // The loop has already shown that this call throws; this part pins the message text.
  try {
    store.finish_turn(changed, make("a", "e9", 2, s), turn(uint64_t{1} << 63, 1, 0.0));
  } catch (const tw::Error& e) {
    EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
  }
}

// ---- Closing open turns ----

TEST_F(Items, EndOpenTurnClosesEachKind) {
  put(make("a", "u0", 1, user("earlier")));
  // This turn end marks where the open turn begins. The items after it belong to t2 and t3, and
  // both are closed by one call under a single appended end.
  put(make("a", "e0", 2, turn_end()));
  put(make("a", "u1", 3, user("go"), std::string("t2")));
  put(make("a", "r1", 4, tl::ItemKind::Reasoning{"thinking", true}, std::string("t2")));
  put(make("a", "m_done", 5, assistant("done part"), std::string("t2")));
  tl::ToolCall running;
  running.call_id = "c1";
  running.name = "Bash";
  running.status = tl::ToolStatus::Running;
  put(make("a", "tool", 6, running, std::string("t2")));
  tl::ToolCall finished = running;
  finished.status = tl::ToolStatus::Failed;
  put(make("a", "tool_done", 7, finished, std::string("t2")));
  put(make("a", "todo", 8,
           tl::ItemKind::Todo{{{"a", tl::TodoStatus::InProgress}, {"b", tl::TodoStatus::Completed},
                               {"c", tl::TodoStatus::InProgress}}},
           std::string("t2")));
  tl::PermissionItem perm;
  perm.request_id = "req";
  perm.tool_name = "Bash";
  perm.title = "Run";
  put(make("a", "perm", 9, perm, std::string("t2")));
  put(make("a", "m1", 10, assistant("partial", true), std::string("t3")));

  // The highest stored seq is 10, so numbering continues at 11. Items that need closing are
  // rewritten from newest to oldest, each taking the next number, and the turn end is appended
  // last.
  store.end_open_turn("a");

  // Newest first: m1 (11), perm (12), todo (13), tool (14), r1 (15); end 16.
  auto m1 = store.item("a", "m1");
  EXPECT_FALSE(m1->kind.get_if<tl::ItemKind::AssistantMessage>()->streaming);
  EXPECT_EQ(m1->seq, 11u);
  EXPECT_EQ(m1->updated_at, kNow);
  // The position is kept while seq moves on, so the order of the timeline does not change although
  // the item counts as newly changed.
  EXPECT_EQ(m1->pos, 10u);
  // Held in a local because get_if gives a pointer into the item, which would dangle if it pointed
  // into a temporary that died at the end of the statement.
  const auto perm_item = store.item("a", "perm");
  ASSERT_TRUE(perm_item);
  auto p = perm_item->kind.get_if<tl::PermissionItem>();
  ASSERT_TRUE(p && p->resolution);
  EXPECT_EQ(p->resolution->by, "restart");
  EXPECT_EQ(p->resolution->resolved_at, kNow);
  auto deny = p->resolution->decision.get_if<tl::PermissionDecision::Deny>();
  ASSERT_TRUE(deny);
  // A permission request still unanswered is resolved as a denial that also interrupts, with no
  // message, and marked as decided by the restart.
  EXPECT_TRUE(deny->interrupt);
  EXPECT_FALSE(deny->message);
  EXPECT_EQ(store.item("a", "perm")->seq, 12u);
  const auto todo_item = store.item("a", "todo");
  ASSERT_TRUE(todo_item);
  auto todo = todo_item->kind.get_if<tl::ItemKind::Todo>();
  ASSERT_TRUE(todo);
  // Work in progress falls back to Pending and not to a canceled state; the completed entry
  // between the two is left as it was.
  EXPECT_EQ(todo->items[0].status, tl::TodoStatus::Pending);
  EXPECT_EQ(todo->items[1].status, tl::TodoStatus::Completed);
  EXPECT_EQ(todo->items[2].status, tl::TodoStatus::Pending);
  EXPECT_EQ(store.item("a", "tool")->kind.get_if<tl::ToolCall>()->status, tl::ToolStatus::Canceled);
  EXPECT_EQ(store.item("a", "tool")->seq, 14u);
  EXPECT_EQ(store.item("a", "tool_done")->seq, 7u) << "closed items are not rewritten";
  EXPECT_EQ(store.item("a", "m_done")->seq, 5u);
  EXPECT_EQ(store.item("a", "r1")->seq, 15u);
  EXPECT_EQ(store.item("a", "u1")->seq, 3u);

  auto last = store.items_before("a", std::nullopt, 1).items;
  ASSERT_EQ(last.size(), 1u);
  const auto& end = last[0];
  EXPECT_EQ(end.id.rfind("turn-", 0), 0u);
  EXPECT_EQ(end.seq, 16u);
  // The end takes its new seq as its position too, so pos jumps from 10 to 16. Gaps in pos are
  // therefore normal, and readers should rely on its order alone.
  EXPECT_EQ(end.pos, 16u);
  EXPECT_EQ(end.turn_id, std::optional<std::string>("t3")) << "the newest collected item's turn";
  EXPECT_EQ(end.created_at, kNow);
  auto* summary = end.kind.get_if<tl::TurnSummary>();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->outcome, tl::TurnOutcome::Interrupted);
  EXPECT_FALSE(summary->continues);
  EXPECT_FALSE(summary->input_tokens);
  // The key is built from kNow because this test does not fix a time zone. An end appended here
  // does not reach the daily totals, unlike one written by finish_turn.
  EXPECT_EQ(store.daily_usage(tarnwell::store::local_day_key(kNow)).turns, 0u) << "not counted";
}

TEST_F(Items, EndOpenTurnWritesNothingWithoutAnOpenTurn) {
  // Two ways to have no open turn: a timeline without items, whose max_seq is 0, and one whose
  // newest item is a turn end. Calling again on a closed timeline therefore adds no second end.
  store.end_open_turn("empty");
  EXPECT_EQ(store.max_seq("empty"), 0);
  put(make("a", "u", 1, user("x")));
  put(make("a", "e", 2, turn_end()));
  store.end_open_turn("a");
  EXPECT_EQ(store.max_seq("a"), 2);
}

TEST_F(Items, EndOpenTurnWithOnlyClosedItemsStillAppendsTheEnd) {
  put(make("a", "e", 1, turn_end()));
  put(make("a", "u", 2, user("x")));
  put(make("a", "m", 3, assistant("streaming", true)));
  store.end_open_turn("a");
  // A user message has nothing to close and keeps seq 2. The streaming message moves from 3 to 4,
  // and the appended end takes 5.
  EXPECT_EQ(store.item("a", "u")->seq, 2u);
  EXPECT_EQ(store.item("a", "m")->seq, 4u);
  auto last = store.items_before("a", std::nullopt, 1).items.at(0);
  EXPECT_EQ(last.seq, 5u);
  EXPECT_EQ(last.pos, 5u);
}

TEST_F(Items, EndOpenTurnPagesThroughLongTimelines) {
  // 1,200 items, no turn end: every third assistant message still streams.
  for (int i = 1; i <= 1200; ++i) put(make("a", "m" + std::to_string(i), i, assistant("x", i % 3 == 0)));
  store.end_open_turn("a");
  // m3 is the oldest streaming item and so the last to be reached; the walk has to go back through
  // the whole timeline when no turn end stops it.
  EXPECT_FALSE(store.item("a", "m3")->kind.get_if<tl::ItemKind::AssistantMessage>()->streaming) << "oldest page";
  EXPECT_FALSE(store.item("a", "m1200")->kind.get_if<tl::ItemKind::AssistantMessage>()->streaming);
  // 1200 / 3 = 400 messages are rewritten with new numbers and one end is added, which gives 1601.
  EXPECT_EQ(store.max_seq("a"), 1200 + 400 + 1);
}

TEST_F(Items, EndOpenTurnSeesPastUndecodablePages) {
  // An old turn end, an open item, then 600 rows that no longer decode.
  put(make("a", "e", 1, turn_end()));
  put(make("a", "open", 2, assistant("x", true)));
  // These rows fill whole pages that decode to nothing. The walk must take that neither as the end
  // of the timeline nor as a turn end, or the open item at 2 would keep streaming.
  for (int i = 3; i < 603; ++i) put_raw("a", "junk" + std::to_string(i), i, "{broken");
  store.end_open_turn("a");
  EXPECT_FALSE(store.item("a", "open")->kind.get_if<tl::ItemKind::AssistantMessage>()->streaming);
  // The junk rows reach seq 602 and are left alone, so the open item gets 603 and the end 604.
  EXPECT_EQ(store.max_seq("a"), 604);
}

TEST_F(Items, CloseLiveAgents) {
  tarnwell::store::testing::CaptureLog log;
  struct Agent {
    const char* id;
    const char* status;
    bool open_turn;
  };
  // Covers live and finished states, with and without an open turn. "idle" has an open item that
  // must stay untouched, and "ended" is live by status although its timeline already finishes with
  // a turn end.
  const std::vector<Agent> agents = {
      {"starting", "starting", false}, {"running", "running", true},   {"waiting", "needs_input", true},
      {"idle", "idle", true},          {"closed", "closed", false},     {"error", "error", false},
      {"ended", "running", false},
  };
  for (const auto& a : agents) {
    auto card = agent_card(a.id);
    card.activity = ag::Activity{"shell", "make"};
    store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
    store.update_agent(card);
    // The status is written last and directly, so neither the insert nor the update before it can
    // replace the value from the table.
    store.with([&](sql::Connection& c) {
      c.prepare("UPDATE agents SET status = ?2 WHERE id = ?1").bind_all(a.id, a.status).run();
    });
    if (a.open_turn) put(make(a.id, "m", 1, assistant("x", true)));
    else if (std::string(a.id) == "ended") put(make(a.id, "e", 1, turn_end()));
    // Agents that are already closed or in error get a decision too, since the clean-up must empty
    // the whole table and not just the rows of live agents.
    store.pend_decision(a.id, "r", tl::PermissionDecision::Allow{false});
  }
  // A timeline that fails to close: a trigger refuses its writes.
  store.insert_agent_queued(agent_card("stuck"), std::nullopt, std::nullopt, std::nullopt);
  put(make("stuck", "m", 1, assistant("x", true)));
  store.with([](sql::Connection& c) {
    // A temporary trigger exists only on the connection that created it, so it must be made
    // through the store's own. RAISE(ABORT) makes the update fail with the text that the log check
    // looks for. The item was inserted beforehand, and the trigger fires on updates alone.
    c.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON timeline_items WHEN old.agent_id = 'stuck' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });

  // The count is of agents whose status was live, not of timelines closed. Idle is counted
  // although its timeline is skipped, and stuck is counted although closing its turn failed, so
  // one failure does not hold up the rest.
  EXPECT_EQ(store.close_live_agents(), 6u) << "starting, running, waiting, idle, ended, stuck";
  EXPECT_TRUE(log.contains("cannot close the interrupted turn: refused"));

  for (const auto& a : agents) {
    auto got = store.agent(a.id)->first;
    const bool was_error = std::string(a.status) == "error";
    EXPECT_EQ(got.status, was_error ? ag::AgentStatus::Error : ag::AgentStatus::Closed) << a.id;
    EXPECT_FALSE(got.activity) << a.id << ": live state cleared";
    EXPECT_EQ(got.session_ref, "s-" + std::string(a.id)) << a.id << ": stays resumable";
  }
  // The message goes from seq 1 to 2 and the end takes 3.
  EXPECT_EQ(store.max_seq("running"), 3) << "closed message and appended end";
  EXPECT_EQ(store.max_seq("waiting"), 3);
  EXPECT_EQ(store.max_seq("idle"), 1) << "idle agents are not visited";
  EXPECT_EQ(store.max_seq("ended"), 1) << "newest item is a turn end";
  // A live agent without items has no turn to close, so no end is appended.
  EXPECT_EQ(store.max_seq("starting"), 0);
  EXPECT_EQ(store.with([](sql::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM pending_decisions"); }),
            0);

  // A second start finds nothing live but still clears decisions.
  store.pend_decision("closed", "r2", tl::PermissionDecision::Allow{false});
  EXPECT_EQ(store.close_live_agents(), 0u);
  EXPECT_EQ(store.with([](sql::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM pending_decisions"); }),
            0);
}

}  // namespace

}  // namespace TW_UNIT_ID
