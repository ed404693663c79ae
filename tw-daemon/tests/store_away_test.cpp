// Away periods, their counters and summaries, task claims, the outbox and
// the timeline reader of the away summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::AwayOutboxEntry;
using tarnwell::store::Store;
using tarnwell::store::testing::CaptureLog;
namespace sql = tarnwell::store::sql;
namespace aw = tw_protocol::away;
namespace tl = tw_protocol::timeline;

// A period lasts an hour, 3,600,000 ms, from its start. The start time also tells one period of a
// device from the next in the calls below.
aw::AwayState state(int64_t started_at, aw::AwayMode mode = aw::AwayMode::Meeting) {
  aw::AwayState s;
  s.mode = mode;
  s.started_at = started_at;
  s.until = started_at + 3'600'000;
  s.safe_steps = true;
  s.source = aw::AwaySource::App;
  return s;
}

// The counts are fixed and do not come from the steps counted in the session. An empty ended_at is
// allowed, and OutboxExpiry uses it to reach the fallback expiry.
aw::AwaySummary summary(const aw::AwayState& s, std::optional<int64_t> ended_at, const std::string& sentence = "done") {
  aw::AwaySummary out;
  out.session = s;
  out.ended_at = ended_at;
  out.auto_allowed = aw::AwayCounts{2, 1};
  out.sentence = sentence;
  return out;
}

// The clock starts at 1,000,000 ms, small enough to check sums by eye: a day later is 87,400,000.
class Away : public ::testing::Test {
 protected:
  tw::VirtualClock clock{1'000'000};
  Store store = Store::open(":memory:");

  void exec(const std::string& text) const {
    store.with([&](sql::Connection& c) { c.exec(text.c_str()); });
  }
  int64_t count(const std::string& text) const {
    return store.with([&](sql::Connection& c) { return c.query_int64(text); });
  }
  // Inserts the row directly, so any status word can be set without going through the agent calls.
  void agent(const std::string& id, const char* status, bool archived = false) const {
    // One more than the rows so far, so each later agent counts as updated more recently and lists
    // come out in reverse order of insertion.
    const int64_t updated = count("SELECT COUNT(*) FROM agents") + 1;
    store.with([&](sql::Connection& c) {
      c.prepare(
           "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, archived_at) "
           "VALUES (?1, 'claude', 'T', '/w', 'ask', ?2, 1, ?3, ?4)")
          .bind_all(id, status, updated,
                    archived ? std::optional<int64_t>(9) : std::nullopt)
          .run();
    });
  }
  // Gives "device@start" in the order of the outbox, so one comparison covers order, device and
  // period.
  std::vector<std::string> pending_devices() const {
    std::vector<std::string> out;
    for (const auto& e : store.pending_away()) out.push_back(e.device_id + "@" + std::to_string(e.started_at));
    return out;
  }
};

// Without a session row, counting is ignored and ending returns false, and neither creates a row.
// Claiming a task still works, so claims do not depend on a period.
TEST_F(Away, NeverAwayDevice) {
  EXPECT_EQ(store.away("d"), std::nullopt);
  store.count_away_step("d", 5, true, true);
  EXPECT_FALSE(store.end_away("d", 5, summary(state(5), 10)));
  EXPECT_TRUE(store.claim_away_done("d", "task"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM away_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM away_outbox"), 0);
}

TEST_F(Away, ActiveAgentsAreThoseAtWork) {
  agent("starting", "starting");
  agent("idle", "idle");
  agent("running", "running");
  agent("waiting", "needs_input");
  agent("error", "error");
  agent("closed", "closed");
  agent("archived", "running", true);
  // The active list is worked out here and stored with the period. Starting, running and
  // needs_input count as work; the archived agent is left out although it is running.
  store.set_away("d", state(100));
  auto s = store.away("d");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, state(100));
  // The agent list is newest updated first.
  EXPECT_EQ(s->active, (std::vector<std::string>{"waiting", "running", "starting"}));
  EXPECT_EQ(s->ended_at, std::nullopt);
  EXPECT_EQ(s->summary, std::nullopt);
}

TEST_F(Away, StepsCountOnlyInTheRunningPeriod) {
  store.set_away("d", state(100));
  struct Case { const char* name; int64_t started_at; bool edit, test; uint32_t edits, tests; };
  // The totals run on from case to case: after one edit and one test, "both" raises 1 and 1 to 2
  // and 2. The last case names start 99 while the period began at 100, so nothing moves.
  const Case cases[] = {
      {"edit", 100, true, false, 1, 0},
      {"test", 100, false, true, 1, 1},
      {"both", 100, true, true, 2, 2},
      {"neither", 100, false, false, 2, 2},
      {"an earlier period", 99, true, true, 2, 2},
  };
  for (const Case& c : cases) {
    store.count_away_step("d", c.started_at, c.edit, c.test);
    auto s = store.away("d");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->edits, c.edits) << c.name;
    EXPECT_EQ(s->tests, c.tests) << c.name;
  }
  ASSERT_TRUE(store.end_away("d", 100, summary(state(100), 500)));
  store.count_away_step("d", 100, true, true);
  EXPECT_EQ(store.away("d")->edits, 2u) << "an ended period counts nothing";
}

TEST_F(Away, EndingQueuesTheSummaryOnce) {
  store.set_away("d", state(100));
  const aw::AwaySummary sum = summary(state(100), 1'000'000);
  // The start has to match as well as the device, so a late end for an earlier period cannot close
  // the current one.
  EXPECT_FALSE(store.end_away("d", 99, sum)) << "another period's start";
  EXPECT_TRUE(store.end_away("d", 100, sum));
  EXPECT_FALSE(store.end_away("d", 100, sum)) << "already ended";
  auto s = store.away("d");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ended_at, std::optional<int64_t>(1'000'000));
  EXPECT_EQ(s->summary, std::optional<aw::AwaySummary>(sum));
  EXPECT_EQ(count("SELECT COUNT(*) FROM away_outbox"), 1);
  // The summary's end time plus a day: 1,000,000 + 86,400,000.
  EXPECT_EQ(count("SELECT expires_at FROM away_outbox"), 87'400'000);

  auto pending = store.pending_away();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].device_id, "d");
  EXPECT_EQ(pending[0].started_at, 100);
  EXPECT_EQ(pending[0].summary, sum);
}

TEST_F(Away, OutboxExpiry) {
  struct Case { int64_t now; bool listed; };
  // The expiry is exclusive: the summary is listed one millisecond before it and gone at that very
  // time.
  const Case cases[] = {{87'399'999, true}, {87'400'000, false}};
  store.set_away("d", state(100));
  ASSERT_TRUE(store.end_away("d", 100, summary(state(100), 1'000'000)));
  for (const Case& c : cases) {
    // The clock moves by the difference to the wanted time: first 86,399,999 ms, then 1 ms.
    clock.advance(std::chrono::milliseconds(c.now - tw::now_ms()));
    EXPECT_EQ(store.pending_away().size(), c.listed ? 1u : 0u) << c.now;
  }
  // Without an end time in the summary the period expires a day from now.
  clock.advance(std::chrono::milliseconds(1));
  store.set_away("e", state(200));
  ASSERT_TRUE(store.end_away("e", 200, summary(state(200), std::nullopt)));
  // With the clock at 87,400,001 this is 173,800,001.
  EXPECT_EQ(count("SELECT expires_at FROM away_outbox WHERE device_id = 'e'"), tw::now_ms() + 86'400'000);
  // An end time at the edge of the clock does not wrap into the past.
  store.set_away("f", state(300));
  ASSERT_TRUE(store.end_away("f", 300, summary(state(300), INT64_MAX - 5)));
  // Adding a day to INT64_MAX - 5 would overflow, so the sum stops at the largest value. A
  // wrapped, negative expiry would drop the summary at once.
  EXPECT_EQ(count("SELECT expires_at FROM away_outbox WHERE device_id = 'f'"), INT64_MAX);
}

// The period ends like any other and keeps its summary on the session row; only the outbox entry
// is left out.
TEST_F(Away, ShortBreaksAreNeverQueued) {
  store.set_away("d", state(100, aw::AwayMode::ShortBreak));
  EXPECT_TRUE(store.end_away("d", 100, summary(state(100, aw::AwayMode::ShortBreak), 500)));
  auto s = store.away("d");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ended_at, std::optional<int64_t>(500));
  EXPECT_TRUE(s->summary);
  EXPECT_EQ(count("SELECT COUNT(*) FROM away_outbox"), 0);
}

TEST_F(Away, NewPeriodResetsTheRowAndClaimsButNotTheOutbox) {
  agent("a1", "running");
  store.set_away("d", state(100));
  store.count_away_step("d", 100, true, true);
  EXPECT_TRUE(store.claim_away_done("d", "t1"));
  // The first claim of a task wins and later ones return false, so a finished task is taken once
  // per device and period.
  EXPECT_FALSE(store.claim_away_done("d", "t1"));
  EXPECT_TRUE(store.claim_away_done("other", "t1")) << "claims are per device";
  ASSERT_TRUE(store.end_away("d", 100, summary(state(100), 500)));
  // Nobody is at work when the next period starts, so a list left over from the first one would
  // show.
  exec("UPDATE agents SET status = 'idle'");

  store.set_away("d", state(900));
  auto s = store.away("d");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state.started_at, 900);
  EXPECT_EQ(s->ended_at, std::nullopt);
  EXPECT_EQ(s->summary, std::nullopt);
  EXPECT_EQ(s->edits, 0u);
  EXPECT_EQ(s->tests, 0u);
  EXPECT_TRUE(s->active.empty());
  EXPECT_TRUE(store.claim_away_done("d", "t1")) << "claims start over";
  // The new period of "d" clears the claims of "d" alone.
  EXPECT_FALSE(store.claim_away_done("other", "t1"));
  EXPECT_EQ(pending_devices(), (std::vector<std::string>{"d@100"})) << "the earlier summary still waits";
}

TEST_F(Away, PendingOrderAckAndUnreadableRows) {
  // The starts follow neither the device names nor the order of insertion, so b, c, a can only
  // come from sorting by start time.
  const int64_t starts[] = {300, 100, 200};
  const char* devices[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    store.set_away(devices[i], state(starts[i]));
    // The end lies ahead of the clock, so no entry expires during the test.
    ASSERT_TRUE(store.end_away(devices[i], starts[i], summary(state(starts[i]), 2'000'000)));
  }
  EXPECT_EQ(pending_devices(), (std::vector<std::string>{"b@100", "c@200", "a@300"}));

  // Cuts the JSON short in the middle entry, so there is a readable one before and after it.
  exec("UPDATE away_outbox SET summary_json = '{\"sentence\":' WHERE device_id = 'c'");
  CaptureLog log;
  EXPECT_EQ(pending_devices(), (std::vector<std::string>{"b@100", "a@300"})) << "a bad row holds back no other";
  EXPECT_TRUE(log.contains("away summary of device c"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM away_outbox"), 3) << "the bad row stays until it expires";

  store.ack_away("b", 100);
  // Acknowledging a period that has no entry does nothing and raises no error.
  store.ack_away("b", 999);
  EXPECT_EQ(pending_devices(), (std::vector<std::string>{"a@300"}));
}

// Unlike the outbox, which skips a bad row and logs it, reading a session throws as soon as one
// stored part cannot be decoded.
TEST_F(Away, StoredDamageFailsTheRead) {
  store.set_away("d", state(100));
  struct Case { const char* name; const char* update; };
  // 4294967296 is 2^32, one more than the 32-bit counters hold; cut down to 32 bits it would read
  // as 0.
  const Case cases[] = {
      {"state", "UPDATE away_sessions SET state_json = '{\"mode\":\"nap\"}'"},
      {"active list", "UPDATE away_sessions SET active_json = '[1]'"},
      {"summary", "UPDATE away_sessions SET summary_json = 'null x'"},
      {"negative count", "UPDATE away_sessions SET edits = -1"},
      {"count above 32 bits", "UPDATE away_sessions SET tests = 4294967296"},
  };
  for (const Case& c : cases) {
    // Starting a period rewrites the row, so the damage of the previous case is gone and only the
    // current one can cause the throw.
    store.set_away("d", state(100));
    exec(c.update);
    EXPECT_THROW(store.away("d"), tw::Error) << c.name;
  }
}

TEST_F(Away, ItemsInPositionOrderAndStrict) {
  EXPECT_TRUE(store.away_items("a").empty());
  // Inserted out of order, so the result shows sorting by position and not by insertion.
  for (int i : {3, 1, 2}) {
    tl::TimelineItem item;
    item.id = "i" + std::to_string(i);
    item.agent_id = "a";
    item.seq = item.pos = static_cast<uint64_t>(i);
    item.kind = tl::ItemKind::UserMessage{"hi", 0};
    store.upsert_item(item);
  }
  std::string order;
  for (const auto& item : store.away_items("a")) order += item.id + ",";
  EXPECT_EQ(order, "i1,i2,i3,");
  exec("UPDATE timeline_items SET item_json = '{' WHERE id = 'i2'");
  // One unreadable item fails the whole read; the good items around it are not returned on their
  // own.
  EXPECT_THROW(store.away_items("a"), tw::Error);
}

}  // namespace

}  // namespace TW_UNIT_ID
