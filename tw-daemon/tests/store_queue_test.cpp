// The message queue and pending decisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;
namespace ag = tw_protocol::agent;
namespace tl = tw_protocol::timeline;

// Messages are written as {id, text, image count, time}. ids() reduces a result to its ids, so a
// failed order check prints something short.
class Queue : public ::testing::Test {
 protected:
  Store store = Store::open(":memory:");
  std::vector<std::string> ids(const std::vector<ag::QueuedMessage>& ms) {
    std::vector<std::string> out;
    for (auto& m : ms) out.push_back(m.id);
    return out;
  }
  int64_t count(const char* sql_text) {
    return store.with([&](sql::Connection& c) { return c.query_int64(sql_text); });
  }
};

// "late" goes in first with time 300 and comes out last; c, a, b share time 200 and keep their
// insertion order, which is not alphabetical. all_queued applies the same order across agents, so
// the other agent's message at 250 lands between b and late.
TEST_F(Queue, OrderIsTimeThenInsertion) {
  store.enqueue("a", {"late", "x", 0, 300}, {}, std::nullopt);
  for (const char* id : {"c", "a", "b"}) store.enqueue("a", {id, id, 0, 200}, {}, std::nullopt);
  store.enqueue("other", {"o", "o", 0, 250}, {}, std::nullopt);

  const std::vector<std::string> want = {"c", "a", "b", "late"};
  EXPECT_EQ(ids(store.queued("a")), want);
  std::vector<std::string> pending;
  for (auto& p : store.pending_messages("a")) pending.push_back(p.message.id);
  EXPECT_EQ(pending, want);
  std::vector<std::string> all;
  for (auto& [agent, m] : store.all_queued()) all.push_back(agent + "/" + m.id);
  EXPECT_EQ(all, (std::vector<std::string>{"a/c", "a/a", "a/b", "other/o", "a/late"}));
}

// A second enqueue with the same agent and id is ignored as a whole: text, count, time, images and
// source stay those of the first. Sending a message again therefore neither changes nor moves it.
TEST_F(Queue, DuplicateEnqueueKeepsTheFirstMessage) {
  store.enqueue("a", {"m", "first", 1, 10}, {{"image/png", "AA"}}, std::string("job:7"));
  store.enqueue("a", {"m", "second", 0, 5}, {}, std::nullopt);
  auto p = store.pending_messages("a");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].message, (ag::QueuedMessage{"m", "first", 1, 10}));
  EXPECT_EQ(p[0].images, (std::vector<ag::ImageAttachment>{{"image/png", "AA"}}));
  EXPECT_EQ(p[0].source, std::optional<std::string>("job:7"));
}

TEST_F(Queue, ImagesAndCountsAsStored) {
  store.enqueue("a", {"none", "t", 0, 1}, {}, std::nullopt);
  store.enqueue("a", {"bad", "t", 3, 2}, {}, std::nullopt);
  store.enqueue("a", {"stated", "t", 5, 3}, {{"image/png", "AA"}}, std::nullopt);
  // Images that do not decode are read as an empty list and the message is still returned, with
  // its stored count of 3. Count and list may therefore disagree, as they also do for "stated"
  // with 5 and 1.
  store.with([](sql::Connection& c) { c.exec("UPDATE agent_queue SET images_json = '[{' WHERE id = 'bad'"); });
  auto p = store.pending_messages("a");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(p[0].images.empty());
  EXPECT_FALSE(p[0].source);
  EXPECT_TRUE(p[1].images.empty()) << "undecodable images read as none";
  EXPECT_EQ(p[1].message.image_count, 3u);
  EXPECT_EQ(p[2].message.image_count, 5u) << "the count is stored as given";
  EXPECT_EQ(p[2].images.size(), 1u);

  // A negative count cannot be held in the unsigned field. Unlike damaged images it makes the
  // whole read throw, so one such row blocks the other messages of the agent and the list across
  // agents.
  store.with([](sql::Connection& c) { c.exec("UPDATE agent_queue SET image_count = -1 WHERE id = 'none'"); });
  EXPECT_THROW(store.queued("a"), tw::Error);
  EXPECT_THROW(store.all_queued(), tw::Error);
  EXPECT_THROW(store.pending_messages("a"), tw::Error);
}

// Delivered messages leave the queue, and unknown ids in the list are skipped. unqueue answers
// true just when it removed a row of that agent, so a false tells the caller that the message has
// gone or belongs elsewhere. An empty delivery list changes nothing.
TEST_F(Queue, UnqueueAndDelivery) {
  for (const char* id : {"m1", "m2", "m3"}) store.enqueue("a", {id, id, 0, 1}, {}, std::nullopt);
  store.mark_delivered("a", {"m1", "unknown"});
  EXPECT_EQ(ids(store.queued("a")), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_FALSE(store.unqueue("a", "m1")) << "already delivered";
  EXPECT_FALSE(store.unqueue("b", "m2")) << "another agent's id";
  EXPECT_TRUE(store.unqueue("a", "m2"));
  store.mark_delivered("a", {});
  EXPECT_EQ(ids(store.queued("a")), (std::vector<std::string>{"m3"}));
}

TEST_F(Queue, DeliveryIsAllOrNothing) {
  for (const char* id : {"m1", "m2"}) store.enqueue("a", {id, id, 0, 1}, {}, std::nullopt);
  // A trigger that refuses deleting m2 makes the second delete fail.
  store.with([](sql::Connection& c) {
    c.exec("CREATE TEMP TRIGGER keep_m2 BEFORE DELETE ON agent_queue WHEN old.id = 'm2' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  // RAISE(ABORT) undoes just the statement it stops. That m1 is still queued afterwards shows that
  // both deletes run in one transaction, rolled back when the second fails.
  EXPECT_THROW(store.mark_delivered("a", {"m1", "m2"}), tw::Error);
  EXPECT_EQ(ids(store.queued("a")), (std::vector<std::string>{"m1", "m2"}));
}

// Decisions are keyed by agent and request. The second one for r1 replaces the allow with the
// deny, so three calls leave two rows. Clearing a request that has no decision is not an error.
TEST_F(Queue, PendingDecisions) {
  tl::PermissionDecision allow{tl::PermissionDecision::Allow{true}};
  tl::PermissionDecision deny{tl::PermissionDecision::Deny{std::string("no"), false}};
  store.pend_decision("a", "r1", allow);
  store.pend_decision("a", "r1", deny);
  store.pend_decision("a", "r2", allow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_decisions"), 2);
  store.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT decision_json FROM pending_decisions WHERE agent_id = 'a' AND request_id = 'r1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(tl::read_decision(tw_protocol::json::parse(st.text(0))).tag(), "deny") << "the second decision stays";
  });
  store.clear_decision("a", "r1");
  store.clear_decision("a", "nothing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_decisions"), 1);
}

}  // namespace

}  // namespace TW_UNIT_ID
