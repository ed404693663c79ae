// Settings, the audit and security logs, panel sessions and the push
// content-key mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

#include "platform/src/keychain.hpp"
#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

using namespace tarnwell::store;
using tarnwell::store::testing::CaptureLog;
using tarnwell::store::testing::open_raw;

namespace {

// A newline, the three UTF-8 bytes of the ellipsis and the 12 characters of " [truncated]" make 16
// bytes, which is why cut details keep at most 2048 - 16 = 2032 bytes of their own.
const std::string kMarker = "\n\xE2\x80\xA6 [truncated]";

int64_t count(const Store& s, const char* sql) {
  return s.with([&](sql::Connection& c) { return c.query_int64(sql); });
}

// A missing file counts as not holding the text. The search goes over the raw bytes, so it also
// finds values in pages SQLite no longer uses.
bool file_holds(const std::string& path, const std::string& needle) {
  if (!std::filesystem::exists(path)) return false;
  return tw::read_file(path).find(needle) != std::string::npos;
}

}  // namespace

// A second write replaces the first, and a deleted key reads like one that was not written. An
// empty value is different from a missing one: it comes back as "", not as nullopt.
TEST(StoreSettings, ReadWriteDelete) {
  Store s = Store::open(":memory:");
  EXPECT_EQ(s.setting("never.written"), std::nullopt);
  s.set_setting("share.enabled", "false");
  s.set_setting("share.enabled", "true");
  EXPECT_EQ(s.setting("share.enabled"), "true");
  s.set_setting("empty", "");
  EXPECT_EQ(s.setting("empty"), "");
  s.delete_setting("share.enabled");
  EXPECT_EQ(s.setting("share.enabled"), std::nullopt);
  EXPECT_NO_THROW(s.delete_setting("no.such.key"));
  // Keys and values are data, never SQL.
  s.set_setting("k'; DROP TABLE settings; --", "v'\"");
  EXPECT_EQ(s.setting("k'; DROP TABLE settings; --"), "v'\"");
}

// Reads run together: inside `reading` the store's operations join its hold
// of the lock (a nested `reading` too) and see one state of the file while
// another connection writes; afterwards, a throw included, no transaction is
// left open, so the next write commits where the other connection sees it.
TEST(StoreReading, ReadsTogetherAndLeaveNothingOpen) {
  tw::TempDir dir{"tw-store-reading"};
  const std::string path = (dir / "t.db").string();
  Store s = Store::open(path);
  // A second connection needs a database on disk, since a :memory: database belongs to the
  // connection that opened it.
  sql::Connection other = open_raw(path);
  s.set_setting("k", "1");
  // The first read fixes the state that the block sees. The other connection then commits '2', but
  // the second read, inside a nested reading, still gets "1". The new value appears once the outer
  // block has ended.
  const auto seen = s.reading([&] {
    std::optional<std::string> first = s.setting("k");
    other.exec("UPDATE settings SET value = '2' WHERE key = 'k'");
    std::optional<std::string> second = s.reading([&] { return s.setting("k"); });
    return std::make_pair(first, second);
  });
  EXPECT_EQ(seen.first, "1");
  EXPECT_EQ(seen.second, "1");
  EXPECT_EQ(s.setting("k"), "2");
  EXPECT_THROW(s.reading([&]() -> int {
    (void)s.setting("k");
    throw tw::Error("stopped");
  }),
               tw::Error);
  // Autocommit is on when no transaction is open, so this shows that the throw ended the read
  // transaction. Left open, it would also swallow the next write, which the other connection must
  // be able to see.
  s.with([](sql::Connection& c) { EXPECT_TRUE(c.autocommit()); });
  s.set_setting("k", "3");
  auto st = other.prepare("SELECT value FROM settings WHERE key = 'k'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "3");
}

// A plain delete can leave the old bytes in free pages and in the write-ahead log, so the test
// searches both files for the text. Erasing has to overwrite the value in the main file and empty
// the log, without touching the other setting.
TEST(StoreSettings, EraseLeavesNoTraceInTheFiles) {
  struct Case {
    const char* name;
    bool checkpoint_first;  // the value also sits in the main file
  } cases[] = {{"only in the log", false}, {"in the main file", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tw::TempDir dir;
    std::string path = (dir / "tarnwell.db").string();
    Store s = Store::open(path);
    const std::string secret = "SECRET-0123456789-abcdefghij-SECRET";
    s.set_setting("keychain.fallback", secret);
    s.set_setting("other", "stays");
    // The checkpoint copies the log into the main file and empties it, so in this case the value
    // has to be wiped from the database pages themselves.
    if (k.checkpoint_first) s.with([](sql::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE);"); });
    // Proves that the search can find the value before the erase; without it the later checks
    // could pass on a value that had not reached the disk as plain text.
    ASSERT_TRUE(file_holds(path, secret) || file_holds(path + "-wal", secret));

    s.erase_setting("keychain.fallback");
    EXPECT_EQ(s.setting("keychain.fallback"), std::nullopt);
    EXPECT_EQ(s.setting("other"), "stays");
    EXPECT_FALSE(file_holds(path, secret));
    EXPECT_FALSE(file_holds(path + "-wal", secret));
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    // Secure delete is switched off again for later writes.
    s.with([](sql::Connection& c) { EXPECT_EQ(c.query_int64("PRAGMA secure_delete"), 0); });
  }
}

// The log is emptied even when there is no row to erase, since it may still hold earlier copies of
// a value whose row is already gone.
TEST(StoreSettings, EraseOfMissingKeyStillTruncatesTheLog) {
  tw::TempDir dir;
  std::string path = (dir / "t.db").string();
  Store s = Store::open(path);
  s.set_setting("a", std::string(10'000, 'x'));
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_NO_THROW(s.erase_setting("missing"));
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

TEST(StoreAudit, DetailIsCutTo2048Bytes) {
  // The limit counts bytes, and the cut must not split a UTF-8 character. 2049 letters become 2032
  // plus the 16-byte marker, exactly 2048. With a two-byte character at bytes 2031 and 2032, the
  // cut moves back to 2031 and the result is 2047 bytes long.
  struct Case {
    const char* name;
    std::string detail;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"exactly 2048", std::string(2048, 'a'), std::string(2048, 'a')},
      {"2049 ascii", std::string(2049, 'a'), std::string(2032, 'a') + kMarker},
      {"5000 ascii", std::string(5000, 'b'), std::string(2032, 'b') + kMarker},
      // A two-byte character straddling byte 2032 moves the cut back by one.
      {"character at the cut", std::string(2031, 'c') + "\xC3\xA9" + std::string(100, 'c'),
       std::string(2031, 'c') + kMarker},
      // A three-byte character starting at 2030 ends at 2033: cut at 2030.
      {"euro at the cut", std::string(2030, 'd') + "\xE2\x82\xAC" + std::string(100, 'd'),
       std::string(2030, 'd') + kMarker},
  };
  Store s = Store::open(":memory:");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s.audit("user", "agent.create", k.detail);
    s.with([&](sql::Connection& c) {
      auto st = c.prepare("SELECT actor, action, detail FROM audit_log ORDER BY id DESC LIMIT 1");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text(0), "user");
      EXPECT_EQ(st.text(1), "agent.create");
      EXPECT_EQ(st.text(2), k.want);
      EXPECT_LE(st.text(2).size(), 2048u);
    });
  }
}

TEST(StoreAudit, KeepsTheNewest10000Rows) {
  Store s = Store::open(":memory:");
  s.with([](sql::Connection& c) {
    sql::Transaction tx(c);
    auto st = c.prepare("INSERT INTO audit_log(at, actor, action, detail) VALUES (1, 'user', 'x', '')");
    // Filling the table through one prepared statement in one transaction is quick and bypasses
    // the trim in audit(). The rows take ids 1 to 9'999, so the next audit reaches the limit
    // exactly.
    for (int i = 0; i < 9'999; ++i) {
      st.run();
      st.reset();
    }
    tx.commit();
  });
  s.audit("user", "a", "10000th");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM audit_log"), 10'000);
  EXPECT_EQ(count(s, "SELECT MIN(id) FROM audit_log"), 1);
  // Row 10'001 pushes out id 1. A further 100 rows end at id 10'101, and the oldest one kept is
  // 10'101 - 10'000 + 1 = 102.
  s.audit("user", "a", "10001st");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM audit_log"), 10'000);
  EXPECT_EQ(count(s, "SELECT MIN(id) FROM audit_log"), 2);
  EXPECT_EQ(count(s, "SELECT MAX(id) FROM audit_log"), 10'001);
  for (int i = 0; i < 100; ++i) s.audit("user", "a", "more");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM audit_log"), 10'000);
  EXPECT_EQ(count(s, "SELECT MIN(id) FROM audit_log"), 102);
  // A trim that fails keeps the new row; the next write trims again.
  s.with([](sql::Connection& c) {
    c.exec("CREATE TRIGGER refuse_trim BEFORE DELETE ON audit_log BEGIN SELECT RAISE(ABORT, 'no trim'); END;");
  });
  // With deletes refused, row 10'102 is kept and the table holds one row too many. After the
  // trigger is dropped, row 10'103 makes the trim remove ids 102 and 103 together, which leaves
  // 104 as the oldest.
  s.audit("user", "a", "kept");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM audit_log"), 10'001);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM audit_log WHERE detail = 'kept'"), 1);
  s.with([](sql::Connection& c) { c.exec("DROP TRIGGER refuse_trim;"); });
  s.audit("user", "a", "next");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM audit_log"), 10'000);
  EXPECT_EQ(count(s, "SELECT MIN(id) FROM audit_log"), 104);
}

// Both logs catch their own database errors and report them through the log, so an action that is
// being recorded does not fail because its record could not be written.
TEST(StoreAudit, WritesNeverThrowAndLogInstead) {
  Store s = Store::open(":memory:");
  CaptureLog log;
  s.with([](sql::Connection& c) { c.exec("DROP TABLE audit_log; DROP TABLE security_log;"); });
  EXPECT_NO_THROW(s.audit("user", "agent.create", "d"));
  EXPECT_NO_THROW(s.security_event("peer", "frame.refused"));
  EXPECT_TRUE(log.contains("tarnwell::store: audit log write failed: no such table: audit_log"));
  EXPECT_TRUE(log.contains("tarnwell::store: security log write failed: no such table: security_log"));
}

TEST(StoreSecurityLog, KeepsTheNewest1024Rows) {
  tw::TempDir dir;
  Store s = Store::open((dir / "t.db").string());
  // 1'500 events with room for 1'024 drop the first 476, so the oldest one left is e477.
  for (int i = 1; i <= 1'500; ++i) s.security_event("peer", "e" + std::to_string(i));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM security_log"), 1'024);
  s.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT action FROM security_log ORDER BY rowid ASC LIMIT 1");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "e477");
  });
}

// Here the insert and the trim stand or fall together, unlike in the audit log, where a failed
// trim keeps the new row.
TEST(StoreSecurityLog, FailedTrimLeavesTheTableAsItWas) {
  Store s = Store::open(":memory:");
  s.security_event("peer", "first");
  CaptureLog log;
  // A trigger that refuses deletes makes the trim fail after the insert.
  s.with([](sql::Connection& c) {
    c.exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON security_log BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "INSERT INTO security_log(rowid, at, actor, action) VALUES (5000, 1, 'p', 'far');");
  });
  // The row at rowid 5000 puts "first" more than 1'024 rowids behind the new one, so the trim
  // tries to delete it although the table holds just three rows. The trigger refuses, the insert
  // is undone as well, and the two earlier rows remain.
  s.security_event("peer", "second");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM security_log"), 2);
  EXPECT_TRUE(log.contains("security log write failed: refused"));
  s.with([](sql::Connection& c) { EXPECT_TRUE(c.autocommit()); });
}

// A session is valid while now is before its expiry, so a touch at exactly t0 + 1'000 is refused
// and changes neither column. A valid touch moves last_seen_at and takes the later of the stored
// and the requested expiry: asking for t0 + 500 keeps t0 + 1'000.
TEST(StoreSessions, TouchSlidesOnlyValidSessions) {
  const int64_t t0 = 1'700'000'000'000;
  struct Case {
    const char* name;
    int64_t now;          // when the touch happens
    int64_t new_expiry;   // what the panel asks for
    bool want;
    int64_t want_expiry;  // stored afterwards
    int64_t want_seen;
  } cases[] = {
      {"one ms before expiry", t0 + 999, t0 + 5'000, true, t0 + 5'000, t0 + 999},
      {"at expiry", t0 + 1'000, t0 + 5'000, false, t0 + 1'000, t0},
      {"after expiry", t0 + 2'000, t0 + 5'000, false, t0 + 1'000, t0},
      {"earlier expiry keeps the stored one", t0 + 10, t0 + 500, true, t0 + 1'000, t0 + 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tw::VirtualClock clock(t0);
    Store s = Store::open(":memory:");
    s.insert_session("hash", t0 + 1'000, std::string("Mozilla"), std::nullopt);
    clock.set_wall_ms(k.now);
    EXPECT_EQ(s.touch_session("hash", k.new_expiry), k.want);
    s.with([&](sql::Connection& c) {
      auto st = c.prepare(
          "SELECT created_at, last_seen_at, expires_at, user_agent, ip FROM auth_sessions WHERE token_hash = 'hash'");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.int64(0), t0);
      EXPECT_EQ(st.int64(1), k.want_seen);
      EXPECT_EQ(st.int64(2), k.want_expiry);
      EXPECT_EQ(st.opt_text(3), "Mozilla");
      EXPECT_EQ(st.opt_text(4), std::nullopt);
    });
  }
}

TEST(StoreSessions, UnknownTokenAndDeletes) {
  tw::VirtualClock clock(1'000'000);
  Store s = Store::open(":memory:");
  EXPECT_FALSE(s.touch_session("nobody", 2'000'000));
  s.insert_session("a", 2'000'000, std::nullopt, std::string("127.0.0.1"));
  s.insert_session("b", 2'000'000, std::nullopt, std::nullopt);
  // Token hashes are unique. A second insert throws and does not replace the session, so its
  // expiry cannot be changed this way.
  EXPECT_THROW(s.insert_session("a", 3'000'000, std::nullopt, std::nullopt), tw::Error);
  s.delete_session("a");
  EXPECT_FALSE(s.touch_session("a", 3'000'000));
  EXPECT_TRUE(s.touch_session("b", 3'000'000));
  s.delete_all_sessions();
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM auth_sessions"), 0);
}

// With the clock at 5'000 the session expiring at 5'000 goes too. That matches touch_session,
// which refuses a session at its expiry, so the purge removes none that could still be extended.
TEST(StoreSessions, PurgeRemovesSessionsExpiredAtOrBeforeNow) {
  tw::VirtualClock clock(5'000);
  Store s = Store::open(":memory:");
  s.insert_session("past", 4'999, std::nullopt, std::nullopt);
  s.insert_session("now", 5'000, std::nullopt, std::nullopt);
  s.insert_session("future", 5'001, std::nullopt, std::nullopt);
  s.purge_expired_sessions();
  s.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT token_hash FROM auth_sessions");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "future");
    EXPECT_FALSE(st.step());
  });
}

// The content-key mirror, on the private file store that stands in for the
// login Keychain.
class ContentKeys : public ::testing::Test {
 protected:
  // Points the key store at the test folder before a test touches an item, and TearDown takes that
  // away again, so keys written here stay out of the login Keychain.
  void SetUp() override {
    tw::platform::keychain::set_root_for_testing(dir_.path() / "keychain");
    tarnwell::keystore::platform::reset_reported_for_testing();
  }
  void TearDown() override { tw::platform::keychain::set_root_for_testing(std::nullopt); }

  static tarnwell::keystore::Secret key(unsigned char fill) {
    tarnwell::keystore::Secret s;
    s.fill(fill);
    return s;
  }
  // The encoded length for 32 bytes is 45 with the terminating NUL, and the conversion to
  // std::string stops at that NUL, so the result has 44 characters.
  static std::string b64(const tarnwell::keystore::Secret& s) {
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, s.data(), s.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
  }

  tw::TempDir dir_;
};

// Calls the static function directly, without a database. With the flag on, text that decodes to
// 32 bytes wins: it is returned in canonical form and written over a missing or different item.
// Other text gives way to the item, and comes back unchanged if there is none. With the flag off,
// neither text nor item is touched.
TEST_F(ContentKeys, Reconciliation) {
  using tarnwell::keystore::platform::get;
  using tarnwell::keystore::platform::set;
  const std::string name = "push.content.dev1";
  const std::string k1 = b64(key(1));
  struct Case {
    const char* name;
    bool keychain;
    std::optional<tarnwell::keystore::Secret> item;  // before
    std::string stored;
    std::string want;
    std::optional<tarnwell::keystore::Secret> item_after;
  } cases[] = {
      {"flag off: untouched", false, std::nullopt, k1, k1, std::nullopt},
      {"flag off: bad text untouched", false, key(2), "junk", "junk", key(2)},
      {"missing item is written", true, std::nullopt, k1, k1, key(1)},
      {"other item is replaced", true, key(2), k1, k1, key(1)},
      {"same item: canonical form", true, key(1), "  " + k1 + "\n", k1, key(1)},
      {"undecodable uses the item", true, key(2), "not base64!", b64(key(2)), key(2)},
      {"wrong length uses the item", true, key(2), "AAAA", b64(key(2)), key(2)},
      {"undecodable, no item", true, std::nullopt, "not base64!", "not base64!", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one item name, so what the previous one left is removed before this one sets
    // its own starting state.
    tarnwell::keystore::platform::remove(name);
    if (k.item) set(name, *k.item);
    EXPECT_EQ(Store::content_key_for(k.keychain, "dev1", k.stored), k.want);
    EXPECT_EQ(get(name), k.item_after);
  }
}

// The rows are inserted by SQL, which leaves the mirror alone, and the stores close at the end of
// each pass. The key must therefore appear through the second open, and just for the database at
// the default path under HOME.
TEST_F(ContentKeys, OpenMirrorsOnlyForTheDefaultDatabase) {
  const char* old_home = std::getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // old_home just tells whether HOME was set, and the copy is what gets restored.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  tw::ensure_private_dir(dir_.path() / ".tarnwell");
  std::string def = (dir_.path() / ".tarnwell" / "tarnwell.db").string();
  std::string other = (dir_.path() / "other.db").string();
  for (const std::string& path : {def, other}) {
    Store s = Store::open(path);
    s.with([&](sql::Connection& c) {
      c.prepare(
           "INSERT INTO device_push(device_id, apns_token, env, topic, phone_key, content_key, updated_at) "
           "VALUES (?1, 't', 'production', 'topic', 'pk', ?2, 1)")
          .bind_all(path == def ? "dev-default" : "dev-other", b64(key(7)))
          .run();
    });
  }
  Store d = Store::open(def);
  Store o = Store::open(other);
  EXPECT_TRUE(d.keychain());
  EXPECT_FALSE(o.keychain());
  EXPECT_EQ(tarnwell::keystore::platform::get("push.content.dev-default"), key(7));
  EXPECT_EQ(tarnwell::keystore::platform::get("push.content.dev-other"), std::nullopt);
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace TW_UNIT_ID
