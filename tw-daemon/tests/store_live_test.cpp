// Live-activity tokens and the reconciliation of a phone's running activities.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::LiveStart;
using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the store's live-activity calls against an in-memory database whose timestamps come from a
// virtual clock. A phone has a start token in live_start and one token for each running agent in
// live_activity, and live_starts() joins the two into a token and a count. Tests write through the
// store's own methods, then read the rows back with SQL in activities_of. seed() sets up phone p
// with two activities and phone q with one, so a test can change p and see whether q moved.
class LiveActivities : public ::testing::Test {
 protected:
  // Must be alive before any store write, because updated_at is taken from it: one second after
  // this start is 1'760'000'001'000.
  tw::VirtualClock clock{1'760'000'000'000};
  Store store = Store::open(":memory:");

  // (agent, token) of the phone's activities, sorted.
  Pairs activities_of(const std::string& device) const {
    // with() passes the lambda's result on, so the rows are copied into the vector before the
    // statement goes away.
    return store.with([&](sql::Connection& c) {
      auto st = c.prepare("SELECT agent_id, token FROM live_activity WHERE device_id = ?1 ORDER BY agent_id");
      st.bind_all(device);
      Pairs out;
      while (st.step()) out.emplace_back(st.text(0), st.text(1));
      return out;
    });
  }
  // p holds agents A and C, q holds A under a different token, so a delete that matched on the
  // agent alone would show up on q.
  void seed() const {
    store.set_live_start("p", "start-p");
    store.set_live_activity("p", "A", "tok-a");
    store.set_live_activity("p", "C", "tok-c");
    store.set_live_start("q", "start-q");
    store.set_live_activity("q", "A", "tok-qa");
  }
};

TEST_F(LiveActivities, TokensAreReplacedNotAdded) {
  store.set_live_start("p", "s1");
  store.set_live_activity("p", "A", "t1");
  clock.advance(std::chrono::seconds(1));
  store.set_live_start("p", "s2");
  store.set_live_activity("p", "A", "t2");
  EXPECT_EQ(activities_of("p"), (Pairs{{"A", "t2"}}));
  // The second member is the activity count. It is 1 after two calls, since the second write for
  // the pair (p, A) replaced the first.
  EXPECT_EQ(store.live_starts(), (std::map<std::string, LiveStart>{{"p", {"s2", 1}}}));
  store.with([&](sql::Connection& c) {
    EXPECT_EQ(c.query_int64("SELECT updated_at FROM live_start"), 1'760'000'001'000);
    EXPECT_EQ(c.query_int64("SELECT updated_at FROM live_activity"), 1'760'000'001'000);
  });
}

TEST_F(LiveActivities, StartsCountActivitiesAndNeedAStartToken) {
  store.set_live_start("p", "start-p");
  store.set_live_start("q", "start-q");
  store.set_live_activity("q", "A", "t");
  store.set_live_activity("q", "B", "t");
  store.set_live_activity("r", "A", "t");  // activities without a start token
  // r is absent although it has an activity, while p is listed with a count of 0: the start token
  // decides who appears.
  EXPECT_EQ(store.live_starts(), (std::map<std::string, LiveStart>{{"p", {"start-p", 0}}, {"q", {"start-q", 2}}}));
}

TEST_F(LiveActivities, ActivitiesOfAnAgentAndDeletes) {
  seed();
  Pairs a = store.live_activities("A");
  // Sorted here so the comparison does not depend on the order in which rows come back.
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (Pairs{{"p", "tok-a"}, {"q", "tok-qa"}}));
  EXPECT_TRUE(store.live_activities("none").empty());
  store.delete_live_activity("p", "A");
  // Deleting a pair that does not exist is no error and leaves C in place.
  store.delete_live_activity("p", "missing");
  EXPECT_EQ(activities_of("p"), (Pairs{{"C", "tok-c"}}));
  store.delete_live_device("p");
  store.delete_live_device("never");
  EXPECT_TRUE(activities_of("p").empty());
  EXPECT_EQ(store.live_starts(), (std::map<std::string, LiveStart>{{"q", {"start-q", 1}}}));
}

TEST_F(LiveActivities, SyncReconcilesOnePhone) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    // An absent list means the phone said nothing about its activities; an empty list means none
    // are running and removes them all.
    List running;
    Pairs after;
    bool start_kept;
    std::optional<std::string> setting;
  };
  const Case cases[] = {
      {"switched off with a list", false, List{{"A"}}, {}, false, "false"},
      {"switched off without a list", false, std::nullopt, {}, false, "false"},
      {"switched on, empty list", true, List{std::vector<std::string>{}}, {}, true, "true"},
      {"list keeps named agents, adds none", std::nullopt, List{{"A", "B"}}, {{"A", "tok-a"}}, true, std::nullopt},
      {"ids compare exactly", true, List{{"a", "C "}}, {}, true, "true"},
      {"nothing given changes nothing", std::nullopt, std::nullopt, {{"A", "tok-a"}, {"C", "tok-c"}}, true,
       std::nullopt},
      {"switched on without a list", true, std::nullopt, {{"A", "tok-a"}, {"C", "tok-c"}}, true, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears settings too: the case expecting no setting follows one that stored "true" for the
    // same phone.
    store.with([](sql::Connection& conn) {
      conn.exec("DELETE FROM live_activity; DELETE FROM live_start; DELETE FROM settings;");
    });
    seed();
    // Switching off wins over the list: A is named as running in the first case and is still
    // removed.
    store.sync_live_device("p", c.enabled, c.running);
    EXPECT_EQ(activities_of("p"), c.after);
    EXPECT_EQ(store.live_starts().count("p") == 1, c.start_kept);
    EXPECT_EQ(store.setting("live.enabled:p"), c.setting);
    EXPECT_EQ(activities_of("q"), (Pairs{{"A", "tok-qa"}})) << "another phone is untouched";
  }
}

TEST_F(LiveActivities, SyncIsAllOrNothing) {
  seed();
  // A trigger makes the deletion of the start token fail after the setting
  // and the activity deletions already ran inside the transaction.
  store.with([](sql::Connection& c) {
    // RAISE(ABORT) undoes only the failing statement. Earlier deletions come back only if the
    // caller's transaction is rolled back, which is what the checks below rely on.
    c.exec("CREATE TRIGGER no_start_delete BEFORE DELETE ON live_start BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  EXPECT_THROW(store.sync_live_device("p", false, std::nullopt), tw::Error);
  EXPECT_EQ(store.setting("live.enabled:p"), std::nullopt);
  EXPECT_EQ(activities_of("p"), (Pairs{{"A", "tok-a"}, {"C", "tok-c"}}));
  // Outside a transaction the activities go first and stay gone.
  EXPECT_THROW(store.delete_live_device("p"), tw::Error);
  EXPECT_TRUE(activities_of("p").empty());
  EXPECT_EQ(store.live_starts().count("p"), 1u);
}

}  // namespace

}  // namespace TW_UNIT_ID
