// Row-level timeline storage: positions, paging bounds and the text searches.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::ItemRow;
using tarnwell::store::Store;

// Checks how timeline rows are written, paged and searched when the caller supplies the sequence
// number, position and JSON itself. A row's seq follows its latest write while its position stays
// where it was first put, and the tests tell the two apart by rewriting items. Forward paging runs
// by seq, backward paging by position, and the searches look at the stored JSON text. The helper
// here therefore writes JSON without spaces, as the kind search requires, and puts the seq into
// the text.
std::string row_json(const std::string& id, const std::string& kind, int64_t seq) {
  return fmt::format(R"({{"id":"{}","seq":{},"kind":{{"type":"{}","text":"t{}"}}}})", id, seq, kind, seq);
}

class TimelineRows : public ::testing::Test {
 protected:
  Store store = Store::open(":memory:");
  // Items i1..in with seq = pos = i.
  void fill(const std::string& agent, int n, const std::string& kind = "user_message") {
    for (int i = 1; i <= n; ++i) {
      const std::string id = "i" + std::to_string(i);
      store.upsert_item_json(agent, id, i, i, row_json(id, kind, i));
    }
  }
  // Returns positions in the order the rows came, so the expectations below test ordering too.
  static std::vector<int64_t> positions(const std::vector<ItemRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.pos);
    return out;
  }
};

TEST_F(TimelineRows, EmptyAgent) {
  // The other agent holds the very id, kind and text asked for below, so a lookup that ignored the
  // agent would find something.
  fill("other", 3);
  EXPECT_EQ(store.max_seq("a"), 0);
  EXPECT_FALSE(store.item_row("a", "i1"));
  auto after = store.item_rows_after("a", 0, 10);
  EXPECT_TRUE(after.rows.empty());
  EXPECT_FALSE(after.has_more);
  auto before = store.item_rows_before("a", std::nullopt, 10);
  EXPECT_TRUE(before.rows.empty());
  EXPECT_FALSE(before.has_more);
  EXPECT_TRUE(store.item_rows_of_kind("a", "user_message", 10).empty());
  EXPECT_TRUE(store.item_rows_containing("a", "t1").empty());
}

TEST_F(TimelineRows, RewriteKeepsTheFirstPosition) {
  store.upsert_item_json("a", "x", 1, 1, R"({"v":1})");
  // Offers position 99, which is ignored: the row keeps position 1 and takes only the new seq and
  // JSON.
  store.upsert_item_json("a", "x", 7, 99, R"({"v":2})");
  auto row = store.item_row("a", "x");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pos, 1);
  EXPECT_EQ(row->json, R"({"v":2})");
  EXPECT_EQ(store.max_seq("a"), 7);
  // The same item id under another agent is a different row.
  store.upsert_item_json("b", "x", 3, 3, R"({"v":3})");
  EXPECT_EQ(store.item_row("a", "x")->json, R"({"v":2})");
}

TEST_F(TimelineRows, PagingBothWays) {
  fill("a", 5);
  struct Case {
    const char* label;
    bool forward;
    // Exclusive in both directions. Forward cases must set it, because the loop dereferences it;
    // for backward ones, empty means start from the newest.
    std::optional<int64_t> bound;
    uint32_t limit;
    std::vector<int64_t> want;
    bool has_more;
  };
  // Backward pages pick the newest rows but list them oldest first: before 4 with limit 2 gives 2,
  // 3, and has_more is true because 1 is left. A limit of 0 still reports whether more rows exist.
  // The extreme values cover arithmetic at the edges, where a 32-bit limit plus one would wrap to
  // 0.
  const std::vector<Case> cases = {
      {"after 0, all fit", true, 0, 5, {1, 2, 3, 4, 5}, false},
      {"after 0, one more exists", true, 0, 4, {1, 2, 3, 4}, true},
      {"after 2", true, 2, 10, {3, 4, 5}, false},
      {"after max_seq", true, 5, 10, {}, false},
      {"limit 0 with newer rows", true, 0, 0, {}, true},
      {"limit 0 with nothing newer", true, 5, 0, {}, false},
      {"largest limit does not wrap", true, 0, std::numeric_limits<uint32_t>::max(), {1, 2, 3, 4, 5}, false},
      {"newest n of n+1", false, std::nullopt, 4, {2, 3, 4, 5}, true},
      {"newest n of n", false, std::nullopt, 5, {1, 2, 3, 4, 5}, false},
      {"before 4", false, 4, 2, {2, 3}, true},
      {"before 3, rest fit", false, 3, 2, {1, 2}, false},
      {"before 1", false, 1, 10, {}, false},
      {"before the smallest value", false, std::numeric_limits<int64_t>::min(), 10, {}, false},
      {"largest limit backwards", false, std::nullopt, std::numeric_limits<uint32_t>::max(), {1, 2, 3, 4, 5}, false},
  };
  for (const auto& c : cases) {
    auto p = c.forward ? store.item_rows_after("a", *c.bound, c.limit) : store.item_rows_before("a", c.bound, c.limit);
    EXPECT_EQ(positions(p.rows), c.want) << c.label;
    EXPECT_EQ(p.has_more, c.has_more) << c.label;
  }
}

TEST_F(TimelineRows, ForwardPagingFollowsChangeOrder) {
  fill("a", 3);
  // Rewrite i1: its seq moves past the others, its position stays.
  store.upsert_item_json("a", "i1", 4, 4, row_json("i1", "user_message", 4));
  // Past seq 2 come i3 with seq 3 and the rewritten i1 with seq 4, so positions read 3, 1. A
  // reader that pages by seq thus sees edits to old items.
  auto p = store.item_rows_after("a", 2, 10);
  EXPECT_EQ(positions(p.rows), (std::vector<int64_t>{3, 1}));
  auto b = store.item_rows_before("a", std::nullopt, 10);
  EXPECT_EQ(positions(b.rows), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(TimelineRows, KindSearchMatchesTheCompactTagOnly) {
  store.upsert_item_json("a", "u1", 1, 1, R"({"kind":{"type":"user_message"}})");
  store.upsert_item_json("a", "t1", 2, 2, R"({"kind":{"type":"tool_call","detail":{"type":"shell"}}})");
  store.upsert_item_json("a", "u2", 3, 3, R"({"kind":{"type":"user_message"}})");
  store.upsert_item_json("a", "u3", 4, 4, R"({"kind":{"type":"user_message"}})");
  store.upsert_item_json("a", "sp", 5, 5, R"({"kind":{"type": "user_message"}})");  // not compact
  // Begins with the wanted kind, so it is excluded only if the match includes the closing quote.
  store.upsert_item_json("a", "pf", 6, 6, R"({"kind":{"type":"user_message_extra"}})");

  EXPECT_EQ(positions(store.item_rows_of_kind("a", "user_message", 2)), (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(positions(store.item_rows_of_kind("a", "user_message", 10)), (std::vector<int64_t>{4, 3, 1}));
  // A nested record's tag counts too.
  EXPECT_EQ(positions(store.item_rows_of_kind("a", "shell", 10)), (std::vector<int64_t>{2}));
  EXPECT_TRUE(store.item_rows_of_kind("a", "user_message", 0).empty());
  // Most recently written first: rewriting u1 moves it to the front.
  store.upsert_item_json("a", "u1", 7, 7, R"({"kind":{"type":"user_message"}})");
  // u1 now has seq 7 but still position 1, so it comes ahead of u3 at position 4.
  EXPECT_EQ(positions(store.item_rows_of_kind("a", "user_message", 2)), (std::vector<int64_t>{1, 4}));
}

TEST_F(TimelineRows, TextSearchIsAPlainCappedSubstring) {
  // In the raw literal the backslashes are part of the JSON. The search runs over that stored
  // form, so a needle with quotes must be escaped the same way to match.
  store.upsert_item_json("a", "q", 1, 1, R"({"text":"say \"hi\" 100%_done"})");
  struct Case {
    const char* label;
    std::string needle;
    size_t want;
  };
  // As a LIKE pattern, "1%done" would match "100%_done", and "SAY" would match "say" because LIKE
  // ignores ASCII case; both must find nothing here.
  const std::vector<Case> cases = {
      {"raw quote does not match", "\"hi\"", 0},
      {"escaped quote matches", "\\\"hi\\\"", 1},
      {"percent and underscore are literal", "100%_done", 1},
      {"LIKE wildcards are not wildcards", "1%done", 0},
      {"no case folding", "SAY", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(store.item_rows_containing("a", c.needle).size(), c.want) << c.label;

  fill("b", 60);
  // All 60 rows match through their kind tag, not their text, so only the cap can bring the count
  // to 50.
  EXPECT_EQ(store.item_rows_containing("b", "user_message").size(), 50u) << "capped at 50";
}

}  // namespace

}  // namespace TW_UNIT_ID
