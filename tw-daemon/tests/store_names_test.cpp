// Short names, renames, session titles and deletion of agent rows.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;

// Checks how agent rows get their short names and titles, and what goes when an agent is deleted.
// add() inserts an agent row directly with SQL, so a test can start from states such as locked
// without a name, and row() reads back the three columns that naming touches. The lock flag links
// the tests: a rename sets it, and automatic naming and title following consult it afterwards. One
// test names agents from several threads through a single shared store.
class AgentNames : public ::testing::Test {
 protected:
  Store store = Store::open(":memory:");

  // Only id, title, archived_at, short_name and the lock vary. An archived agent gets the
  // timestamp 5, any other gets NULL, which is how the two are told apart.
  void add(const std::string& id, std::optional<std::string> short_name = std::nullopt, bool archived = false,
           bool locked = false, const std::string& title = "Title") {
    store.with([&](sql::Connection& c) {
      c.prepare(
           "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, archived_at, "
           "short_name, short_name_locked) VALUES (?1, 'claude', ?2, '/w', 'ask', 'idle', 1, 1, ?3, ?4, ?5)")
          .bind_all(id, title, archived ? std::optional<int64_t>(5) : std::nullopt, short_name, locked)
          .run();
    });
  }
  struct Row {
    std::string title;
    std::optional<std::string> short_name;
    bool locked;
  };
  // Expects the row to exist, so call it only for ids that add() inserted.
  Row row(const std::string& id) {
    return store.with([&](sql::Connection& c) {
      auto st = c.prepare("SELECT title, short_name, short_name_locked FROM agents WHERE id = ?1");
      st.bind_all(id);
      EXPECT_TRUE(st.step());
      return Row{st.text(0), st.opt_text(1), st.int64(2) != 0};
    });
  }
};

TEST_F(AgentNames, NameAgentRules) {
  // `stored` is the expected return value of name_agent and `after` the name left in the row, so a
  // refusal must also leave the old name alone.
  struct Case {
    const char* label;
    std::optional<std::string> current;
    bool locked;
    bool force;
    bool stored;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"no name yet", std::nullopt, false, false, true, "Login Fix"},
      {"has a name, not forced", "Old", false, false, false, "Old"},
      {"has a name, forced", "Old", false, true, true, "Login Fix"},
      {"locked", "Mine", true, false, false, "Mine"},
      {"locked even when forced", "Mine", true, true, false, "Mine"},
      {"locked without a name", std::nullopt, true, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Store s = Store::open(":memory:");
    // add() and row() go through the member, so it is pointed at a new database for each case and
    // the id "a" can be used again.
    store = s;
    add("a", c.current, false, c.locked);
    EXPECT_EQ(store.name_agent("a", "Login Fix", "web", c.force), c.stored) << c.label;
    EXPECT_EQ(row("a").short_name, c.after) << c.label;
    EXPECT_EQ(row("a").locked, c.locked) << c.label << ": naming never locks";
  }
}

// Candidates are tried in order: the plain name, the name with the given suffix, then the name
// with a number. Three agents asking for "Login Fix" with "web" get one of each.
TEST_F(AgentNames, NamesStayDistinctAmongUnarchivedAgents) {
  // The archived agent already holds the wanted name, yet agent a must still get it without a
  // suffix.
  add("a"), add("b"), add("c"), add("old", "Login Fix", /*archived=*/true);
  EXPECT_TRUE(store.name_agent("a", "Login Fix", "web", false));
  EXPECT_TRUE(store.name_agent("b", "Login Fix", "web", false));
  EXPECT_TRUE(store.name_agent("c", "Login Fix", "web", false));
  EXPECT_EQ(row("a").short_name, "Login Fix") << "an archived agent's name does not block";
  EXPECT_EQ(row("b").short_name, "Login Fix · web");
  EXPECT_EQ(row("c").short_name, "Login Fix 2");
  // Forcing the same name again: the agent's own name does not count as taken.
  EXPECT_TRUE(store.name_agent("a", "Login Fix", "web", true));
  EXPECT_EQ(row("a").short_name, "Login Fix");
}

TEST_F(AgentNames, NameAgentFailsForAnUnknownAgent) {
  EXPECT_THROW(store.name_agent("ghost", "X", "web", false), tw::Error);
}

// Choosing a free name and writing it must be one step. If two threads could both look before
// either wrote, both would pick the same candidate.
TEST_F(AgentNames, ConcurrentNamingStaysUnique) {
  constexpr int kAgents = 32;
  for (int i = 0; i < kAgents; ++i) add("a" + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes indexes t, t+8, t+16 and t+24, so the 32 agents are split among 8 threads
      // with no agent named twice.
      for (int i = t; i < kAgents; i += 8) store.name_agent("a" + std::to_string(i), "Deploy fix", "api", false);
    });
  }
  // All threads must finish before the names are read, and a joinable thread may not be destroyed.
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (int i = 0; i < kAgents; ++i) {
    auto name = row("a" + std::to_string(i)).short_name;
    // Stops the test on a missing name, because the next line dereferences it.
    ASSERT_TRUE(name);
    EXPECT_TRUE(seen.insert(*name).second) << "duplicate " << *name;
  }
}

TEST_F(AgentNames, RenameLocksAndTitleFollowingRespectsIt) {
  add("a", std::nullopt, false, false, "First");
  // Returns true only when the title changed; the same title again, or an unknown agent, gives
  // false.
  EXPECT_TRUE(store.follow_session_title("a", "Session title"));
  EXPECT_FALSE(store.follow_session_title("a", "Session title")) << "unchanged title";
  EXPECT_FALSE(store.follow_session_title("ghost", "x"));

  // A rename writes the title and the short name together and sets the lock, so neither automatic
  // path below can replace them, not even name_agent with force.
  store.rename_agent("a", "My name");
  EXPECT_EQ(row("a").title, "My name");
  EXPECT_EQ(row("a").short_name, "My name");
  EXPECT_TRUE(row("a").locked);
  EXPECT_FALSE(store.follow_session_title("a", "Other title"));
  EXPECT_EQ(row("a").title, "My name");
  EXPECT_FALSE(store.name_agent("a", "Auto", "web", true));
  store.rename_agent("ghost", "x");  // no row, no error

  // A locked short name that differs from the title does not stop the title.
  add("b", "Short", false, true, "Long title");
  // For agent a the lock held the title because title and short name were equal. Here "Short" and
  // "Long title" differ, so the title still follows the session.
  EXPECT_TRUE(store.follow_session_title("b", "New title"));
}

TEST_F(AgentNames, DeleteRemovesTheAgentsRowsOnly) {
  add("a"), add("b");
  store.with([&](sql::Connection& c) {
    // Both agents get one row in each table, so a delete without a proper agent condition would
    // show as a 0 for b.
    for (const char* agent : {"a", "b"}) {
      c.prepare("INSERT INTO pending_decisions(agent_id, request_id, decision_json) VALUES (?1, 'r', '{}')")
          .bind_all(agent)
          .run();
      c.prepare("INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, 'i', 1, 1, '{}')")
          .bind_all(agent)
          .run();
      c.prepare("INSERT INTO agent_queue(agent_id, id, text, created_at) VALUES (?1, 'm', 't', 1)").bind_all(agent).run();
      c.prepare("INSERT INTO live_activity(device_id, agent_id, token, updated_at) VALUES ('d', ?1, 't', 1)")
          .bind_all(agent)
          .run();
    }
  });
  store.set_setting("work_baseline:a", "x");
  store.set_setting("work_baseline:b", "y");
  // Ends in the same id but has another prefix, so it must survive: only the work_baseline key
  // belongs to the agent.
  store.set_setting("other:a", "z");

  store.delete_agent("a");
  // An unknown id passes without an error.
  store.delete_agent("ghost");

  auto count = [&](const char* sql, const char* agent) {
    return store.with([&](sql::Connection& c) {
      auto st = c.prepare(sql);
      st.bind_all(agent);
      // COUNT(*) yields one row even when nothing matches, so the result can be read straight
      // after this step.
      st.step();
      return st.int64(0);
    });
  };
  for (const char* table_sql : {"SELECT COUNT(*) FROM agents WHERE id = ?1",
                                "SELECT COUNT(*) FROM pending_decisions WHERE agent_id = ?1",
                                "SELECT COUNT(*) FROM timeline_items WHERE agent_id = ?1",
                                "SELECT COUNT(*) FROM agent_queue WHERE agent_id = ?1"}) {
    EXPECT_EQ(count(table_sql, "a"), 0) << table_sql;
    EXPECT_EQ(count(table_sql, "b"), 1) << table_sql;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM live_activity WHERE agent_id = ?1", "a"), 1) << "live activities stay";
  EXPECT_FALSE(store.setting("work_baseline:a"));
  EXPECT_EQ(store.setting("work_baseline:b"), std::optional<std::string>("y"));
  EXPECT_EQ(store.setting("other:a"), std::optional<std::string>("z"));
}

}  // namespace

}  // namespace TW_UNIT_ID
