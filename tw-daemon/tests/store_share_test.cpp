// The share peer book, share logs, shared-session identities and the chat
// texts of a shared session.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::ShareLogRow;
using tarnwell::store::SharePeerRow;
using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;
namespace tl = tw_protocol::timeline;

// Runs the store's sharing calls against a database held in memory, covering peer entries, log
// lines, saved session states and chat texts. Tests write through the store's own methods where
// they can, and drop to raw SQL inside store.with to plant rows or damage single values before
// reading back through the methods. Each test gets a new fixture and so an empty store, which
// means no test depends on rows or order from another. Most checks compare whole rows or ordered
// lists, so a changed field or sort order fails as well as a missing row.
const std::string K(64, 'a');

class SharePeers : public ::testing::Test {
 protected:
  Store store = Store::open(":memory:");
};

// Each operation applied to an entry in each of its four states.
TEST_F(SharePeers, TransitionTable) {
  // The values index both want[] and state_names, so the order here, in every table row and in the
  // names must stay the same.
  enum State { None, Known, Remembered, Blocked };
  // When exists is false the last two flags are never checked, because the loop moves on once no
  // row is found.
  struct Want {
    bool result;
    bool exists;
    bool remembered;
    bool blocked;
  };
  struct Op {
    const char* name;
    std::function<bool(const Store&)> run;
    Want want[4];  // by starting state
  };
  // Drops whatever the call returns and reports true, so the result column says nothing about
  // "met" and "block"; only the row left behind is tested for them.
  auto unit = [](auto f) { return [f](const Store& s) { f(s); return true; }; };
  // Only "met" and "block" create an entry; the others return false on a missing one. A block is
  // sticky: remembering or forgetting a blocked entry returns false and leaves it blocked, and
  // only "unblock" lifts it. Blocking a remembered entry clears the remembered flag, so unblocking
  // later gives a plain known entry.
  const std::vector<Op> ops = {
      {"met", unit([](const Store& s) { s.share_peer_met(K, "Desk", 50); }),
       {{true, true, false, false}, {true, true, false, false}, {true, true, true, false}, {true, true, false, true}}},
      {"block", unit([](const Store& s) { s.share_peer_block(K, 50); }),
       {{true, true, false, true}, {true, true, false, true}, {true, true, false, true}, {true, true, false, true}}},
      {"unblock", [](const Store& s) { return s.share_peer_unblock(K); },
       {{false, false, false, false}, {true, true, false, false}, {true, true, true, false}, {true, true, false, false}}},
      {"remember", [](const Store& s) { return s.share_peer_remember(K, true); },
       {{false, false, false, false}, {true, true, true, false}, {true, true, true, false}, {false, true, false, true}}},
      {"stop remembering", [](const Store& s) { return s.share_peer_remember(K, false); },
       {{false, false, false, false}, {true, true, false, false}, {true, true, false, false}, {true, true, false, true}}},
      {"forget", [](const Store& s) { return s.share_peer_forget(K); },
       {{false, false, false, false}, {true, false, false, false}, {true, false, false, false}, {false, true, false, true}}},
      {"opened", [](const Store& s) { return s.share_peer_opened(K, 70); },
       {{false, false, false, false}, {true, true, false, false}, {true, true, true, false}, {true, true, false, true}}},
      {"rename", [](const Store& s) { return s.share_peer_rename(K, "Mine"); },
       {{false, false, false, false}, {true, true, false, false}, {true, true, true, false}, {true, true, false, true}}},
  };
  const char* state_names[] = {"no row", "known", "remembered", "blocked"};
  for (const Op& op : ops) {
    for (int from = None; from <= Blocked; ++from) {
      SCOPED_TRACE(std::string(op.name) + " on " + state_names[from]);
      // One store serves all 32 combinations, so the table is emptied to keep the previous
      // operation's row from leaking into the next starting state.
      store.with([](sql::Connection& c) { c.exec("DELETE FROM share_peers"); });
      // Remembered and blocked entries both start from a met one, since remembering needs an
      // existing row.
      if (from != None) store.share_peer_met(K, "Laptop", 10);
      if (from == Remembered) {
        ASSERT_TRUE(store.share_peer_remember(K, true));
      }
      if (from == Blocked) store.share_peer_block(K, 20);
      const Want& w = op.want[from];
      EXPECT_EQ(op.run(store), w.result);
      auto row = store.share_peer(K);
      // Has to be an ASSERT: the flag checks below read through row, and a mismatch here would
      // make them meaningless.
      ASSERT_EQ(row.has_value(), w.exists);
      if (!row) continue;
      EXPECT_EQ(row->remembered, w.remembered);
      EXPECT_EQ(row->blocked, w.blocked);
      // Holds for the expectations too: a table entry that set both flags would fail here even if
      // the store agreed with it.
      EXPECT_FALSE(row->remembered && row->blocked);
    }
  }
}

TEST_F(SharePeers, MeetingKeepsWhatTheUserSet) {
  store.share_peer_met(K, "A", 100);
  ASSERT_TRUE(store.share_peer_rename(K, "Office"));
  ASSERT_TRUE(store.share_peer_opened(K, 200));
  ASSERT_TRUE(store.share_peer_opened(K, 300));
  store.share_peer_met(K, "B", 400);
  // The second meeting replaces "A" with "B" but leaves the nickname, the first-seen time of 100
  // and the session data alone. The two opens at 200 and 300 give a latest session of 300 and a
  // count of 2.
  EXPECT_EQ(store.share_peer(K), (SharePeerRow{K, "Office", "B", 100, 300, 2, false, false}));

  const std::string never_met(64, 'b');
  store.share_peer_block(never_met, 500);
  // Blocking a key that was never met creates its row, with both names empty, the block time as
  // first seen and no session.
  EXPECT_EQ(store.share_peer(never_met), (SharePeerRow{never_met, "", "", 500, std::nullopt, 0, false, true}));
  store.share_peer_block(never_met, 600);
  EXPECT_EQ(store.share_peer(never_met)->first_seen, 500) << "blocking again keeps the row as it was";
}

TEST_F(SharePeers, ListingOrder) {
  struct Entry { char key; int64_t first_seen; std::optional<int64_t> last_session; };
  // Expected order: 6 and 3 were both opened at 7, and 6 leads because it was first seen later (4
  // against 2); 1 follows with session 5. Of those never opened, 2 and 5 share first seen 9 and
  // fall back to key order, then 4 with 3.
  const Entry entries[] = {{'1', 1, 5}, {'2', 9, std::nullopt}, {'3', 2, 7}, {'4', 3, std::nullopt},
                           {'6', 4, 7}, {'5', 9, std::nullopt}};
  for (const Entry& e : entries) {
    const std::string key(64, e.key);
    store.share_peer_met(key, "x", e.first_seen);
    if (e.last_session) {
      ASSERT_TRUE(store.share_peer_opened(key, *e.last_session));
    }
  }
  std::string order;
  // Each key is one character repeated, so its first character identifies the row.
  for (const auto& row : store.share_peers()) order += row.key[0];
  EXPECT_EQ(order, "631254") << "opened by latest session, then never opened newest first, ties by key";
}

TEST_F(SharePeers, RowsReadStrictly) {
  store.share_peer_met(K, "x", 1);
  // A blob stays a blob whatever the column's declared type, so the reader meets a value that
  // isn't text.
  store.with([](sql::Connection& c) { c.exec("UPDATE share_peers SET nickname = X'00'"); });
  EXPECT_THROW(store.share_peer(K), tw::Error) << "a value of the wrong kind";
  // The nickname is made valid again so that the next failure can only come from the count, and
  // this time through the listing call.
  store.with([](sql::Connection& c) { c.exec("UPDATE share_peers SET nickname = '', sessions = 'many'"); });
  EXPECT_THROW(store.share_peers(), tw::Error);
  // 4294967296 is one more than 32 unsigned bits hold; cutting it down would give 0, so the read
  // must clamp instead.
  store.with([](sql::Connection& c) { c.exec("UPDATE share_peers SET sessions = 4294967296"); });
  EXPECT_EQ(store.share_peer(K)->sessions, 4294967295u) << "held at the largest count";
}

class ShareLog : public ::testing::Test {
 protected:
  Store store = Store::open(":memory:");

  // Lines 1..n of session "s", every third by the guest about the guest,
  // events cycling through join, ask, allow.
  void lines(int n, const std::string& session = "s") const {
    static const char* events[] = {"join", "ask", "allow"};
    store.with([&](sql::Connection& c) {
      sql::Transaction tx(c);
      int host = 0, guest = 0;
      for (int i = 1; i <= n; ++i) {
        const bool g = i % 3 == 0;
        const int64_t oseq = g ? ++guest : ++host;
        // ?4 fills both origin and side, so in these rows the two always agree.
        c.prepare(
             "INSERT INTO share_log(session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?4, ?6, 'd', 'p', 'h', 's')")
            .bind_all(session, int64_t{i}, int64_t{1000 + i}, g ? "guest" : "host", oseq, events[i % 3])
            .run();
      }
      tx.commit();
    });
  }
  // Keeps the order of the rows, so comparing the result checks sorting as well as content.
  static std::vector<int64_t> seqs(const std::vector<ShareLogRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
  }
};

TEST_F(ShareLog, PageQuery) {
  lines(20);
  // Reuses sequence numbers 1 to 5 in a second session, so a query that ignored the session would
  // return extra rows.
  lines(5, "other");
  using Events = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::optional<std::string> side;
    Events events;
    std::optional<int64_t> before;
    uint32_t limit;
    std::vector<int64_t> want;
  };
  // The bound is exclusive and pages run newest first. No events filter means every event, while
  // an empty list matches none. In "two events", lines below 8 that are ask or allow are 7, 5, 4,
  // 2, 1, and the limit of 4 drops the last.
  const Case cases[] = {
      {"below 10", std::nullopt, std::nullopt, 10, 3, {9, 8, 7}},
      {"newest", std::nullopt, std::nullopt, std::nullopt, 3, {20, 19, 18}},
      {"limit 0", std::nullopt, std::nullopt, std::nullopt, 0, {}},
      {"empty events list", std::nullopt, Events{std::vector<std::string>{}}, std::nullopt, 50, {}},
      {"guest side", "guest", std::nullopt, std::nullopt, 50, {18, 15, 12, 9, 6, 3}},
      {"one event", std::nullopt, Events{{"join"}}, 10, 50, {9, 6, 3}},
      {"two events", std::nullopt, Events{{"ask", "allow"}}, 8, 4, {7, 5, 4, 2}},
      {"all filters", "host", Events{{"ask"}}, 15, 50, {13, 10, 7, 4, 1}},
      {"quotes are data", std::nullopt, Events{{"join') OR 1=1 --", "\"ask\""}}, std::nullopt, 50, {}},
      {"largest limit", std::nullopt, std::nullopt, 3, 4294967295u, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = store.share_log_page("s", c.side, c.events, c.before, c.limit);
    EXPECT_EQ(seqs(rows), c.want);
    for (const auto& r : rows) EXPECT_EQ(r.session_id, "s");
  }
}

TEST_F(ShareLog, ReadersAndLines) {
  lines(4);
  auto all = store.share_log("s");
  EXPECT_EQ(seqs(all), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(all[2], (ShareLogRow{"s", 3, 1003, "guest", 1, "guest", "join", "d", "p", "h", "s"}));
  EXPECT_TRUE(store.share_log("none").empty());
  EXPECT_EQ(store.share_log_line("s", "host", 3), std::optional<ShareLogRow>(all[3]));
  EXPECT_EQ(store.share_log_line("s", "guest", 2), std::nullopt) << "a number the writer never used";
  EXPECT_EQ(store.share_log_line("other", "host", 1), std::nullopt);
  store.with([](sql::Connection& c) { c.exec("UPDATE share_log SET sig = X'01' WHERE seq = 2"); });
  EXPECT_THROW(store.share_log("s"), tw::Error) << "a value of the wrong kind fails the read";
}

TEST_F(ShareLog, SharedSessions) {
  EXPECT_TRUE(store.load_share_sessions().empty());
  EXPECT_EQ(store.share_session_state("x"), std::nullopt);
  store.with([](sql::Connection& c) {
    c.exec(
        "INSERT INTO share_session(id, state, updated_at) VALUES ('b', '{\"side\":\"host\"}', 5), "
        "('a', '{\"side\":\"guest\"}', 5), ('c', '{}', 9)");
  });
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Latest update first, then by id: c at 9 leads, and a precedes b at 5 although b was inserted
  // first.
  EXPECT_EQ(store.load_share_sessions(), (Pairs{{"c", "{}"}, {"a", "{\"side\":\"guest\"}"}, {"b", "{\"side\":\"host\"}"}}));
  EXPECT_EQ(store.share_session_state("b"), std::optional<std::string>("{\"side\":\"host\"}"));
}

class SharedChat : public ::testing::Test {
 protected:
  Store store = Store::open(":memory:");

  // Leaves seq and pos unset, because appending assigns them and writes them back into the
  // caller's item.
  static tl::TimelineItem text(const std::string& id) {
    tl::TimelineItem item;
    item.id = id;
    item.agent_id = "chat";
    item.created_at = item.updated_at = 7;
    item.kind = tl::ItemKind::UserMessage{"hello " + id, 0};
    return item;
  }
  int64_t count(const char* sql) const {
    return store.with([&](sql::Connection& c) { return c.query_int64(sql); });
  }
};

TEST_F(SharedChat, AppendNumbersAndSkipsRepeats) {
  tl::TimelineItem first = text("m1");
  EXPECT_TRUE(store.append_shared_text(first));
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.pos, 1u);
  auto stored = store.item("chat", "m1");
  ASSERT_TRUE(stored);
  // Compares against the item after the append, so the stored copy must carry the assigned numbers
  // too.
  EXPECT_EQ(*stored, first);

  tl::TimelineItem again = text("m1");
  EXPECT_FALSE(store.append_shared_text(again));
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_items"), 1);
  EXPECT_EQ(store.item("chat", "m1"), first) << "the stored item is unchanged";

  // The same id under another agent isn't a repeat: an item is identified by agent and id
  // together.
  tl::TimelineItem other_agent = text("m1");
  other_agent.agent_id = "chat2";
  EXPECT_TRUE(store.append_shared_text(other_agent));
  EXPECT_EQ(other_agent.seq, 1u) << "numbers are per agent";
}

TEST_F(SharedChat, KeepsTheNewest1024) {
  struct Case { int appended; int64_t rows; int64_t lowest; };
  // The counts are running totals, since done carries over between cases. After 1030 appends the
  // oldest six are gone, so the lowest position is 1030 - 1024 + 1 = 7.
  const Case cases[] = {{1023, 1023, 1}, {1024, 1024, 1}, {1025, 1024, 2}, {1030, 1024, 7}};
  int done = 0;
  for (const Case& c : cases) {
    for (; done < c.appended; ++done) {
      tl::TimelineItem item = text("m" + std::to_string(done + 1));
      ASSERT_TRUE(store.append_shared_text(item));
      // Positions keep counting up after trimming starts; freed ones aren't reused.
      ASSERT_EQ(item.pos, uint64_t(done + 1));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_items WHERE agent_id = 'chat'"), c.rows) << c.appended;
    EXPECT_EQ(count("SELECT MIN(pos) FROM timeline_items WHERE agent_id = 'chat'"), c.lowest) << c.appended;
  }
  tl::TimelineItem repeat = text("m1030");
  EXPECT_FALSE(store.append_shared_text(repeat));
  EXPECT_EQ(count("SELECT MIN(pos) FROM timeline_items WHERE agent_id = 'chat'"), 7) << "a repeat trims nothing";
}

TEST_F(SharedChat, NoPositionLeftFails) {
  // Plants an item whose seq is the largest signed 64-bit value, so no next number exists. The
  // append must throw and leave just this row.
  store.with([](sql::Connection& c) {
    c.exec(
        "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) "
        "VALUES ('chat', 'top', 9223372036854775807, 1, '{}')");
  });
  tl::TimelineItem item = text("m1");
  EXPECT_THROW(store.append_shared_text(item), tw::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_items"), 1);
}

}  // namespace

}  // namespace TW_UNIT_ID
