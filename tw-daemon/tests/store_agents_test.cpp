// Agent rows: mapping, lenient decoding, background-task filter, queues,
// create, update and deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::FirstMessage;
using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;
namespace ag = tw_protocol::agent;

// Wall time for the virtual clock. The ages of background tasks below are counted back from it.
constexpr int64_t kNow = 1'760'000'000'000;

// Builds an idle card whose texts derive from the id, so rows mixed up between agents show in a
// comparison. created_at is fixed at 50 and differs from the default updated_at of 100; the 50
// comes back as the queue time of a first message.
ag::AgentSummary summary(const std::string& id, int64_t updated_at = 100) {
  ag::AgentSummary a;
  a.id = id;
  a.provider = ag::Provider::codex();
  a.title = "Title " + id;
  a.cwd = "/w/" + id;
  a.model = "gpt";
  a.mode = ag::AccessMode::Auto;
  a.status = ag::AgentStatus::Idle;
  a.session_ref = "sess-" + id;
  a.created_at = 50;
  a.updated_at = updated_at;
  a.usage.input_tokens = 12;
  a.usage.turns = 1;
  return a;
}

// Each test gets an empty in-memory database and a fixed time. The clock is declared before the
// store, so it is already in place when the store opens and goes away after it.
class AgentRows : public ::testing::Test {
 protected:
  tw::VirtualClock clock{kNow};
  Store store = Store::open(":memory:");

  // Goes round the typed calls to plant values that they would not write.
  void raw(const std::string& sql_text) {
    store.with([&](sql::Connection& c) { c.exec(sql_text.c_str()); });
  }
  // value_sql is pasted in as an SQL expression, so a case can pass NULL, a blob or a CAST; plain
  // text has to bring its own quotes.
  void set_column(const std::string& id, const std::string& column, const std::string& value_sql) {
    raw("UPDATE agents SET " + column + " = " + value_sql + " WHERE id = '" + id + "'");
  }
  // Uses EXPECT because gtest's ASSERT needs a function returning void. A missing row is recorded
  // as a failure, and the empty card returned lets the test go on without dereferencing nothing.
  ag::AgentSummary read(const std::string& id) {
    auto a = store.agent(id);
    EXPECT_TRUE(a) << id;
    return a ? a->first : ag::AgentSummary{};
  }
};

TEST_F(AgentRows, InsertAndReadBack) {
  auto a = summary("a");
  a.short_name = "Short";
  a.archived_at = 77;
  // The instructions are stored with the agent but are not part of the card: they come back as the
  // second half of the pair from agent(). The request id is in neither and is found through its
  // own lookup.
  store.insert_agent_queued(a, std::string("be brief"), std::string("req-1"), std::nullopt);

  auto got = store.agent("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, a);
  EXPECT_EQ(got->second, std::optional<std::string>("be brief"));
  EXPECT_TRUE(got->first.queued.empty()) << "no first message, no queue row";

  auto by_req = store.agent_by_request_id("req-1");
  ASSERT_TRUE(by_req);
  EXPECT_EQ(by_req->id, "a");
  EXPECT_FALSE(store.agent_by_request_id("req-2"));
  EXPECT_FALSE(store.agent("ghost"));

  // The row starts with the empty live state and an unlocked name.
  store.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT live_json, short_name_locked FROM agents WHERE id = 'a'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "{}");
    EXPECT_EQ(st.int64(1), 0);
  });
}

TEST_F(AgentRows, InsertWithFirstMessageIsAllOrNothing) {
  FirstMessage first{"m1", "hello", {{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}}};
  store.insert_agent_queued(summary("a"), std::nullopt, std::string("req"), first);
  auto a = read("a");
  ASSERT_EQ(a.queued.size(), 1u);
  // The card's queue entry holds the number of images, here 2, while the images themselves come
  // from pending_messages().
  EXPECT_EQ(a.queued[0], (ag::QueuedMessage{"m1", "hello", 2, 50})) << "queued at the agent's created_at";
  auto pending = store.pending_messages("a");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].images, first.images);

  struct Case {
    const char* label;
    std::string id;
    std::optional<std::string> request;
  };
  // Each case clashes on one value and is fresh on the other: "a" is taken while "other" is new,
  // then "b" is new while "req" is taken. Either clash has to undo the whole insert.
  const std::vector<Case> cases = {
      {"same id", "a", std::string("other")},
      {"same client request id", "b", std::string("req")},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(store.insert_agent_queued(summary(c.id), std::nullopt, c.request, FirstMessage{"m9", "x", {}}),
                 tw::Error)
        << c.label;
  }
  EXPECT_FALSE(store.agent("b")) << "nothing left behind";
  // Still the one message m1, so the m9 of the failed "same id" insert was not added to the
  // existing agent's queue.
  EXPECT_EQ(store.queued("a").size(), 1u);
  EXPECT_TRUE(store.queued("b").empty());
}

// Values that are text but carry an unknown word or broken JSON fall back to a default instead of
// failing the row. Wrong storage classes are treated strictly, see WrongStorageClassFailsTheRow.
TEST_F(AgentRows, StoredTextsReadLeniently) {
  struct Case {
    const char* label;
    const char* column;
    const char* value_sql;
    std::function<void(const ag::AgentSummary&)> check;
  };
  // An unknown provider reads as claude, an unknown mode as Ask and an unknown status as Closed.
  // Provider words are case-sensitive: 'gemini' is kept, 'Gemini' is not. In the live state a
  // repeated key discards the progress even though both values agree, while an unknown key is
  // skipped and the known ones survive.
  const std::vector<Case> cases = {
      {"empty provider", "provider", "''", [](auto& a) { EXPECT_EQ(a.provider, ag::Provider::claude()); }},
      {"upper-case provider", "provider", "'Gemini'", [](auto& a) { EXPECT_EQ(a.provider, ag::Provider::claude()); }},
      {"acp provider", "provider", "'gemini'", [](auto& a) { EXPECT_EQ(a.provider.id(), "gemini"); }},
      {"unknown mode", "mode", "'yolo'", [](auto& a) { EXPECT_EQ(a.mode, ag::AccessMode::Ask); }},
      {"unknown status", "status", "'paused'", [](auto& a) { EXPECT_EQ(a.status, ag::AgentStatus::Closed); }},
      {"usage not JSON", "usage_json", "'nope'", [](auto& a) { EXPECT_EQ(a.usage, ag::UsageTotals{}); }},
      {"live state not JSON", "live_json", "'[1'",
       [](auto& a) {
         EXPECT_FALSE(a.attention);
         EXPECT_TRUE(a.background.empty());
       }},
      {"live state with a repeated key", "live_json", R"('{"progress":[1,2],"progress":[1,2]}')",
       [](auto& a) { EXPECT_FALSE(a.progress); }},
      {"live state with unknown keys", "live_json", R"('{"progress":[1,3],"later":{"x":1}}')",
       [](auto& a) { EXPECT_EQ(a.progress, (ag::Progress{1, 3})); }},
  };
  for (const auto& c : cases) {
    // A new database per case, because inserting "a" twice would throw. It is assigned to the
    // fixture's store so that set_column() and read() work on it.
    Store s = Store::open(":memory:");
    store = s;
    store.insert_agent_queued(summary("a"), std::nullopt, std::nullopt, std::nullopt);
    set_column("a", c.column, c.value_sql);
    c.check(read("a"));
    // The list decodes rows as well, so it is checked apart from the single read.
    auto listed = store.list_agents(false);
    ASSERT_EQ(listed.size(), 1u) << c.label << ": a bad value does not fail the list";
  }
}

TEST_F(AgentRows, WrongStorageClassFailsTheRow) {
  // The blob cases fail on their storage class, whatever their bytes. 'x' and 'soon' stay text in
  // a number column because SQLite cannot convert them, so reading them as integers fails.
  const std::vector<std::pair<const char*, const char*>> cases = {
      // A TEXT column turns numbers into text; a blob keeps its class.
      {"title", "NULL"},          {"title", "x'41'"},    {"created_at", "'x'"},
      {"archived_at", "'soon'"},  {"model", "x'41'"},    {"live_json", "x'7b7d'"},
      {"cwd", "CAST(x'ff' AS TEXT)"},  // not UTF-8
  };
  for (const auto& [column, value] : cases) {
    Store s = Store::open(":memory:");
    store = s;
    store.insert_agent_queued(summary("a"), std::nullopt, std::nullopt, std::nullopt);
    // Columns declared NOT NULL refuse NULL at write time; skip those.
    try {
      set_column("a", column, value);
    } catch (const tw::Error&) {
      continue;
    }
    // Here one bad row also fails the whole list, in contrast to the lenient cases above.
    EXPECT_THROW(store.agent("a"), tw::Error) << column << " = " << value;
    EXPECT_THROW(store.list_agents(true), tw::Error) << column << " = " << value;
  }
}

TEST_F(AgentRows, BackgroundTasksAreFiltered) {
  struct Case {
    const char* label;
    const char* status;
    // How long before kNow the task ended: negative for an end in the future, empty for a task
    // that has not ended.
    std::optional<int64_t> ended_ago;
    bool shown;
  };
  // The window is ten minutes and its end is exclusive: 599,999 ms is shown, 600,000 ms is not. An
  // ended task goes by its age alone, even under a closed agent. An unfinished one goes by the
  // agent's status, and the stored word decides: 'paused' reads as Closed on the card, yet its
  // task is shown, while a stored 'closed' hides it.
  const std::vector<Case> cases = {
      {"ended 599,999 ms ago", "idle", 599'999, true},
      {"ended 600,000 ms ago", "idle", 600'000, false},
      {"ended in the future", "idle", -5'000, true},
      {"unfinished, running agent", "running", std::nullopt, true},
      {"unfinished, error agent", "error", std::nullopt, false},
      {"unfinished, closed agent", "closed", std::nullopt, false},
      {"unfinished, unknown status", "paused", std::nullopt, true},
      {"ended recently, closed agent", "closed", 1'000, true},
  };
  for (const auto& c : cases) {
    Store s = Store::open(":memory:");
    store = s;
    auto a = summary("a");
    // Started 700,000 ms ago, longer than the window, so a task shown here cannot owe it to its
    // start time.
    ag::BackgroundTask t{"t1", "shell", "build", kNow - 700'000, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (c.ended_ago) t.ended_at = kNow - *c.ended_ago;
    // Ended just now, so it is shown in every case, whatever the status. It shows that the filter
    // drops single tasks and not the list.
    ag::BackgroundTask keep{"t0", "shell", "watch", kNow - 10, std::nullopt, std::nullopt, kNow, std::nullopt};
    a.background = {keep, t};
    store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
    // The insert leaves the live state empty, so the tasks reach the row only through this update.
    store.update_agent(a);
    // Written directly because 'paused' has no AgentStatus value.
    set_column("a", "status", std::string("'") + c.status + "'");
    auto got = read("a");
    ASSERT_GE(got.background.size(), 1u) << c.label;
    EXPECT_EQ(got.background[0].id, "t0") << c.label << ": order kept";
    EXPECT_EQ(got.background.size(), c.shown ? 2u : 1u) << c.label;
  }
}

// The three cards are updated at 10, 30 and 20, so neither insertion order nor id order can pass
// for the expected "new", "arch", "old".
TEST_F(AgentRows, ListOrdersArchivesAndQueues) {
  EXPECT_TRUE(store.list_agents(true).empty());
  store.insert_agent_queued(summary("old", 10), std::nullopt, std::nullopt, std::nullopt);
  store.insert_agent_queued(summary("new", 30), std::nullopt, std::nullopt, std::nullopt);
  auto archived = summary("arch", 20);
  archived.archived_at = 25;
  store.insert_agent_queued(archived, std::nullopt, std::nullopt, FirstMessage{"x", "hidden", {}});
  for (const char* id : {"m1", "m2", "m3"}) store.enqueue("old", {id, id, 0, 500}, {}, std::nullopt);
  // Enqueued last but with the earliest time, 400 against 500, so it has to come first. The other
  // three share one time and keep the order in which they were added.
  store.enqueue("old", {"m0", "m0", 0, 400}, {}, std::nullopt);

  auto live = store.list_agents(false);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, "new");
  EXPECT_EQ(live[1].id, "old");
  EXPECT_TRUE(live[0].queued.empty());
  std::vector<std::string> order;
  for (auto& m : live[1].queued) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"m0", "m1", "m2", "m3"})) << "oldest first, ties in insertion order";

  auto all = store.list_agents(true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].id, "arch");
  // Archiving hides the agent from the live list but keeps its queue.
  ASSERT_EQ(all[1].queued.size(), 1u);
}

// Changes nearly the whole card and expects the creation time, job id and short name to stay as
// inserted, along with the instructions and request id, which the card does not carry.
TEST_F(AgentRows, UpdateWritesTheCardOnly) {
  auto a = summary("a");
  a.job_id = "job-1";
  a.short_name = "Name";
  store.insert_agent_queued(a, std::string("instr"), std::string("req"), std::nullopt);

  auto b = a;
  b.title = "New title";
  b.provider = *ag::Provider::parse("gemini");
  b.status = ag::AgentStatus::Running;
  b.mode = ag::AccessMode::Full;
  b.updated_at = 999;
  b.created_at = 1;
  b.job_id = "job-2";
  b.short_name = "Other";
  b.usage.output_tokens = 5;
  b.activity = ag::Activity{"shell", "make"};
  b.progress = ag::Progress{2, 5};
  store.update_agent(b);

  auto got = store.agent("a");
  ASSERT_TRUE(got);
  // The expected card is the update with the three protected fields put back, so a newly added
  // card field is compared here without further work.
  auto want = b;
  want.created_at = a.created_at;
  want.job_id = a.job_id;
  want.short_name = a.short_name;
  EXPECT_EQ(got->first, want);
  EXPECT_EQ(got->second, std::optional<std::string>("instr"));
  EXPECT_TRUE(store.agent_by_request_id("req"));

  store.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT live_json FROM agents WHERE id = 'a'");
    ASSERT_TRUE(st.step());
    // Compares the exact text, which fixes the key order and shows that an empty attention is
    // written as null while an empty background is left out.
    EXPECT_EQ(st.text(0), R"({"attention":null,"activity":{"kind":"shell","target":"make"},"progress":[2,5]})")
        << "no background key without tasks";
  });

  store.update_agent(summary("ghost"));  // no row, no error
  EXPECT_FALSE(store.agent("ghost"));
}

}  // namespace

}  // namespace TW_UNIT_ID
