/*
 * Checks the store's trust rules and its record of approved commands, both keyed by a folder and a
 * command text. The fixture opens an in-memory database under a virtual clock. Store calls take no
 * time argument, so a test moves the clock first and then calls the store, which stamps the row
 * with that time. Rules are added, touched, listed and removed; approvals are recorded, then read
 * back either as an exact pair or as a ranked count. Order matters in the approval tests, since
 * recording a new approval is what makes old ones drop out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::FrequentApproval;
using tarnwell::store::Store;

// Milliseconds, the unit of the clock. The 64-bit type matters below: 30 * kDay is 2,592,000,000,
// which overflows a 32-bit int.
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
constexpr int64_t kStart = 1'760'000'000'000;

class TrustTest : public ::testing::Test {
 protected:
  // Declared before the store, so the time is already fixed when the database opens and the clock
  // outlives the store.
  tw::VirtualClock clock{kStart};
  Store store = Store::open(":memory:");
  void at(int64_t ms) { clock.set_wall_ms(ms); }
};

TEST_F(TrustTest, AddReturnsTheStoredRuleOfThePair) {
  auto first = store.add_trust_rule(std::string("/w/app"), "npm test", "manual");
  EXPECT_TRUE(tw::is_uuid_text(first.id));
  // In the 8-4-4-4-12 text form, index 14 (8 + 1 + 4 + 1) is the first digit of the third group,
  // which holds the UUID version.
  EXPECT_EQ(first.id[14], '7') << "time-ordered id";
  EXPECT_EQ(first.cwd, std::optional<std::string>("/w/app"));
  EXPECT_EQ(first.created_at, kStart);
  EXPECT_EQ(first.uses, 0u);
  EXPECT_FALSE(first.last_used_at);

  // Both the time and the source differ from the first call, so an overwrite of the stored rule
  // would show in the comparison below.
  at(kStart + 5000);
  auto again = store.add_trust_rule(std::string("/w/app"), "npm test", "remember");
  EXPECT_EQ(again, first) << "the first rule keeps its id, source and time";
  EXPECT_EQ(store.trust_rules().size(), 1u);
}

TEST_F(TrustTest, GlobalAndFolderRulesAreSeparate) {
  auto global = store.add_trust_rule(std::nullopt, "cargo build", "phone");
  // One millisecond apart, so that the newest-first order below is decided by the creation time
  // and not by a tie.
  at(kStart + 1);
  auto local = store.add_trust_rule(std::string("/w"), "cargo build", "manual");
  EXPECT_FALSE(global.cwd);
  EXPECT_NE(global.id, local.id);
  // An empty folder text is the global rule too.
  EXPECT_EQ(store.add_trust_rule(std::string(""), "cargo build", "manual").id, global.id);

  auto rules = store.trust_rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, local.id) << "newest first";
  EXPECT_EQ(rules[1].id, global.id);
  EXPECT_FALSE(rules[1].cwd);
}

TEST_F(TrustTest, TouchCountsUsesAndRemoveReportsDeletion) {
  auto r = store.add_trust_rule(std::nullopt, "ls", "manual");
  at(kStart + 10);
  store.touch_trust_rule(r.id);
  at(kStart + 20);
  store.touch_trust_rule(r.id);
  // An unknown id must neither throw nor create a rule; the size check below would see an extra
  // row.
  store.touch_trust_rule("no-such-rule");
  auto rules = store.trust_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].uses, 2u);
  EXPECT_EQ(rules[0].last_used_at, std::optional<int64_t>(kStart + 20));

  EXPECT_FALSE(store.remove_trust_rule("no-such-rule"));
  EXPECT_TRUE(store.remove_trust_rule(r.id));
  EXPECT_FALSE(store.remove_trust_rule(r.id));
  EXPECT_TRUE(store.trust_rules().empty());
}

TEST_F(TrustTest, ApprovalsArePrunedAfterEightDays) {
  struct Case {
    const char* label;
    int64_t age_ms;  // age of the old approval when the new one is recorded
    bool kept;
  };
  const std::vector<Case> cases = {
      {"one day", kDay, true},
      {"exactly eight days", 8 * kDay, true},
      {"eight days and one millisecond", 8 * kDay + 1, false},
      {"a month", 30 * kDay, false},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, because approvals left by an earlier case would be pruned or
    // found by the next one.
    Store s = Store::open(":memory:");
    at(kStart);
    s.record_approval("/w", "make");
    at(kStart + c.age_ms);
    // The second approval uses another folder. The same pair would be renewed by it, and the old
    // row's fate could not be seen.
    s.record_approval("/other", "make");
    EXPECT_EQ(s.approved_command("/w", "make"), c.kept) << c.label;
    EXPECT_TRUE(s.approved_command("/other", "make")) << c.label;
  }
}

TEST_F(TrustTest, ApprovedCommandMatchesTheExactPair) {
  store.record_approval("/w/a", "npm test");
  EXPECT_TRUE(store.approved_command("/w/a", "npm test"));
  EXPECT_FALSE(store.approved_command("/w/b", "npm test"));
  EXPECT_FALSE(store.approved_command("/w/a", "npm test --watch"));
  EXPECT_FALSE(store.approved_command("/w/a", "NPM TEST"));
}

TEST_F(TrustTest, FrequentApprovalsCountsRanksAndHonoursDismissals) {
  // The lower bound of the window passed to the query. Approvals at kStart - 1 fall just outside
  // it.
  const int64_t week_ago = kStart;
  // Pair A: 3 approvals, last at +30. Pair B: 3 approvals, last at +60.
  // Pair C: 2 approvals (under the minimum). Pair D: 4 approvals.
  auto approve = [&](int64_t t, const char* cwd, const char* cmd) {
    at(t);
    store.record_approval(cwd, cmd);
  };
  approve(kStart - 1, "/a", "old");  // before the window
  approve(kStart - 1, "/a", "old");
  // One approval inside the window leaves this pair at 1, under the minimum of 3. If the window
  // were ignored it would count 3 and be listed.
  approve(kStart + 1, "/a", "old");
  for (int i = 0; i < 3; ++i) approve(kStart + 10 + 10 * i, "/a", "A");
  for (int i = 0; i < 3; ++i) approve(kStart + 40 + 10 * i, "/b", "B");
  for (int i = 0; i < 2; ++i) approve(kStart + 70 + 10 * i, "/c", "C");
  // The clock steps back here, to +5 through +8, so D has the oldest approvals of the four
  // lettered pairs and can come first by its count alone.
  for (int i = 0; i < 4; ++i) approve(kStart + 5 + i, "/d", "D");

  auto got = store.frequent_approvals(week_ago, 3);
  const std::vector<FrequentApproval> want = {{"/d", "D", 4}, {"/b", "B", 3}, {"/a", "A", 3}};
  EXPECT_EQ(got, want) << "count first, then the latest approval first; window and minimum applied";

  store.dismiss_trust("/b", "B");
  // Without the dismissal B would now have 4 approvals and a later one than D, and would lead the
  // list.
  approve(kStart + 200, "/b", "B");
  got = store.frequent_approvals(week_ago, 3);
  const std::vector<FrequentApproval> after = {{"/d", "D", 4}, {"/a", "A", 3}};
  EXPECT_EQ(got, after) << "a dismissed pair stays hidden after further approvals";
  store.dismiss_trust("/b", "B");  // dismissing again is fine

  // Five pairs lie in the window: old, A, B, C and D. B is dismissed, which a minimum of 0 does
  // not undo, so 4 remain.
  EXPECT_EQ(store.frequent_approvals(week_ago, 0).size(), 4u) << "minimum 0 lists every pair in the window";
  // A dismissed pair can still become a rule.
  EXPECT_EQ(store.add_trust_rule(std::string("/b"), "B", "manual").command, "B");
}

}  // namespace

}  // namespace TW_UNIT_ID
