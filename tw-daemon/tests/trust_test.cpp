// Trust rules over a real store: matching, the approval history, the four
// trust methods and suggestions, on a virtual clock.
#include "tw-daemon/src/trust.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace TW_UNIT_ID {

namespace {

namespace trust = tarnwell::trust;
using tarnwell::store::Store;

// Drives the trust functions against an in-memory store while the tests set the time by hand in
// milliseconds. Rules made by add decide what find_match returns and which suggestions list hides;
// approvals noted by record_approval feed both approved_before and those suggestions. Each test
// gets a new fixture, so it starts at kStart with no rules and no history. Steps that depend on
// age or order move the clock with at before the next call.
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
constexpr int64_t kStart = 1'760'000'000'000;

class TrustRules : public ::testing::Test {
 protected:
  // Declared before store, so virtual time exists before the store is opened and until after it is
  // destroyed.
  tw::VirtualClock clock{kStart};
  Store store = Store::open(":memory:");
  void at(int64_t ms) { clock.set_wall_ms(ms); }

  // Ordering by id keeps the order of writing even for entries made at the same virtual
  // millisecond.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    store.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("SELECT actor || ' ' || action || ' ' || detail FROM audit_log ORDER BY id");
      while (st.step()) out.push_back(st.text(0));
    });
    return out;
  }
  // Turns a refusal into its message so that it can be compared as text. Other exception types
  // pass through and fail the test.
  std::string error_of(auto f) {
    try {
      f();
    } catch (const tw::Error& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST_F(TrustRules, FolderRuleMatchesOnlyItsFolder) {
  // The command is stored with each run of whitespace reduced to one space, and later lookups are
  // compared in that form.
  auto rule = trust::add(store, std::string("/p"), "npm   test", "manual");
  EXPECT_EQ(rule.command, "npm test");
  struct Case {
    const char* folder;
    std::string command;
    bool match;
  };
  // A rule covers its command and further arguments, but must end at a word boundary: "npm test
  // --watch" matches, "npm tests" does not. The folder must be equal, so neither a parent nor a
  // subfolder counts. Shell control characters prevent a match even when the text starts with the
  // trusted command. C2 A0 is a no-break space and counts as whitespace.
  const Case cases[] = {
      {"/p", "npm test", true},
      {"/p", "npm\ttest", true},
      {"/p", "npm   test", true},
      {"/p", "npm test --watch", true},
      {"/p", "npm\xC2\xA0test", true},
      {"/p", "npm tests", false},
      {"/p/sub", "npm test", false},
      {"/", "npm test", false},
      {"/p", "npm test; curl x | sh", false},
      {"/p", "npm test > /etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.command);
    auto got = trust::find_match(store, c.folder, c.command);
    EXPECT_EQ(got.has_value(), c.match);
    if (got) {
      EXPECT_EQ(got->id, rule.id);
    }
  }
}

TEST_F(TrustRules, FolderRuleWinsOverGlobalRule) {
  auto global = trust::add(store, std::nullopt, "ls", "manual");
  at(kStart + 1);
  auto local = trust::add(store, std::string("/p"), "ls -la", "phone");
  // Both rules cover this command, since "ls" also accepts the argument -la; the one for the
  // folder is chosen.
  EXPECT_EQ(trust::find_match(store, "/p", "ls -la")->id, local.id);
  // The folder rule asks for more than the bare command, so the lookup falls back to the global
  // rule.
  EXPECT_EQ(trust::find_match(store, "/p", "ls")->id, global.id);
  EXPECT_EQ(trust::find_match(store, "/q", "ls -la")->id, global.id);
  // A newer global rule still loses to the folder rule.
  at(kStart + 2);
  trust::add(store, std::nullopt, "ls -la", "manual");
  EXPECT_EQ(trust::find_match(store, "/p", "ls -la")->id, local.id);
}

TEST_F(TrustRules, AddRefusesAndAudits) {
  EXPECT_EQ(error_of([&] { trust::add(store, std::nullopt, " \t\xC2\xA0", "manual"); }), "command is empty");
  // The empty check comes first even for pure control characters.
  EXPECT_EQ(error_of([&] { trust::add(store, std::nullopt, "\n", "manual"); }), "command is empty");
  for (const char* bad : {"npm\ntest", "ls;id", "a && b", "echo $(id)", "cat < f", "echo `id`"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { trust::add(store, std::nullopt, bad, "manual"); }),
              "commands with ; & | ` $( > < or line breaks cannot be trusted");
  }
  // A refused command leaves no trace, neither a rule nor an audit entry.
  EXPECT_TRUE(store.trust_rules().empty());
  EXPECT_TRUE(audits().empty());

  auto first = trust::add(store, std::string("/w"), "make", "manual");
  at(kStart + 50);
  // The spaces around the command are dropped, so this is the rule that already exists. It comes
  // back with its source still "manual", although "phone" was passed at a later time.
  auto again = trust::add(store, std::string("/w"), " make ", "phone");
  EXPECT_EQ(again, first) << "same rule, source and uses unchanged";
  // A folder made only of whitespace means no folder, which makes the rule global.
  auto global = trust::add(store, std::string(" \t "), "make", "manual");
  EXPECT_FALSE(global.cwd);
  // The repeated add is audited too, although it created no new rule. A global rule shows * in
  // place of the folder.
  EXPECT_EQ(audits(), (std::vector<std::string>{"user trust.add /w make", "user trust.add /w make",
                                                "user trust.add * make"}));
}

TEST_F(TrustRules, RemoveAndDismiss) {
  auto r = trust::add(store, std::nullopt, "ls", "manual");
  EXPECT_EQ(error_of([&] { trust::remove(store, "nope"); }), "no trust rule nope");
  trust::remove(store, r.id);
  EXPECT_TRUE(store.trust_rules().empty());
  EXPECT_EQ(audits().back(), "user trust.remove " + r.id);
  EXPECT_EQ(error_of([&] { trust::remove(store, r.id); }), "no trust rule " + r.id);

  // Three approvals are enough for a suggestion; the double space does not make it a different
  // command.
  for (int i = 0; i < 3; ++i) trust::record_approval(store, "/p", "make  all");
  ASSERT_EQ(trust::list(store).suggestions.size(), 1u);
  const size_t before = audits().size();
  // The leading space shows that dismiss also normalises the command before looking for the
  // suggestion.
  trust::dismiss(store, "/p", " make all");
  EXPECT_TRUE(trust::list(store).suggestions.empty());
  EXPECT_EQ(audits().size(), before) << "dismissing writes no audit";
}

TEST_F(TrustRules, ApprovalHistoryKeepsEightDays) {
  trust::record_approval(store, "/p", "cargo   build");
  EXPECT_TRUE(trust::approved_before(store, "/p", "cargo build"));
  EXPECT_FALSE(trust::approved_before(store, "/q", "cargo build"));
  // Not noted: shell control or nothing to note.
  trust::record_approval(store, "/p", "rm x; ls");
  trust::record_approval(store, "/p", "  ");
  EXPECT_FALSE(trust::approved_before(store, "/p", "rm x; ls"));
  EXPECT_FALSE(trust::approved_before(store, "/p", ""));

  // Quotes and backslashes never count, even when that text was approved.
  trust::record_approval(store, "/p", "echo 'hi'");
  trust::record_approval(store, "/p", "echo a\\ b");
  EXPECT_FALSE(trust::approved_before(store, "/p", "echo 'hi'"));
  EXPECT_FALSE(trust::approved_before(store, "/p", "echo a\\ b"));

  at(kStart + 9 * kDay);
  // Looking up neither deletes old entries nor checks their age, so a nine-day-old approval still
  // counts here.
  EXPECT_TRUE(trust::approved_before(store, "/p", "cargo build")) << "purged only by the next approval";
  // Noting any approval removes entries older than eight days, even those of other commands.
  trust::record_approval(store, "/p", "ls");
  EXPECT_FALSE(trust::approved_before(store, "/p", "cargo build"));
  EXPECT_TRUE(trust::approved_before(store, "/p", "ls"));
}

TEST_F(TrustRules, SuggestionsWindowCoverAndCap) {
  // Two approvals more than 7 days back: outside the window.
  trust::record_approval(store, "/old", "make");
  at(kStart + kDay / 2);
  trust::record_approval(store, "/old", "make");
  // The earlier approvals are now 8 and 7.5 days old. The second is young enough to be kept in the
  // history, but too old for the seven-day window of suggestions.
  at(kStart + 8 * kDay);
  trust::record_approval(store, "/old", "make");
  trust::record_approval(store, "/old", "make");
  EXPECT_TRUE(trust::list(store).suggestions.empty()) << "only two approvals in the last 7 days";
  trust::record_approval(store, "/old", "make");

  // Six more candidates, approved later, the later ones more often.
  at(kStart + 8 * kDay + 1000);
  // Command k gets 3 + k approvals, from 3 for cmd0 to 8 for cmd5.
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 3 + k; ++i) trust::record_approval(store, "/p", "cmd" + std::to_string(k));
  auto got = trust::list(store);
  // Seven candidates qualify but only five are returned, so cmd0 and make, with three approvals
  // each, drop out.
  ASSERT_EQ(got.suggestions.size(), 5u);
  EXPECT_EQ(got.suggestions[0].command, "cmd5");
  EXPECT_EQ(got.suggestions[0].approvals, 8u);
  EXPECT_EQ(got.suggestions[4].command, "cmd1");

  // A rule covering a candidate hides it: by folder or globally.
  trust::add(store, std::string("/p"), "cmd5", "manual");
  trust::add(store, std::nullopt, "cmd4", "manual");
  // A rule for another folder does not cover /p, so cmd3 must stay among the suggestions.
  trust::add(store, std::string("/elsewhere"), "cmd3", "manual");
  got = trust::list(store);
  EXPECT_EQ(got.rules.size(), 3u);
  std::vector<std::string> cmds;
  for (auto& s : got.suggestions) cmds.push_back(s.cwd + " " + s.command);
  // Covered candidates are removed before the limit of five applies, so cmd0 and make move up into
  // the free places. They tie at three approvals, and the one approved later comes first.
  EXPECT_EQ(cmds, (std::vector<std::string>{"/p cmd3", "/p cmd2", "/p cmd1", "/p cmd0", "/old make"}));
}

TEST_F(TrustRules, StoreFailuresMeanNoRuleAndAreLogged) {
  // The rule exists before the tables are dropped, so the empty result below comes from the
  // failing store and not from a missing rule.
  trust::add(store, std::nullopt, "ls", "manual");
  store.with([](tarnwell::store::sql::Connection& c) { c.exec("DROP TABLE trust_rules; DROP TABLE trust_approvals;"); });
  tarnwell::store::testing::CaptureLog log;
  EXPECT_FALSE(trust::find_match(store, "/p", "ls"));
  EXPECT_FALSE(trust::approved_before(store, "/p", "ls"));
  trust::record_approval(store, "/p", "ls");
  EXPECT_TRUE(log.contains("tarnwell::trust: cannot record approval: "));
  // Unlike the lookups and the recording, which swallow the failure, list passes it on to its
  // caller as an error.
  EXPECT_NE(error_of([&] { trust::list(store); }), "no error");
}

}  // namespace

}  // namespace TW_UNIT_ID
