// Push registrations with their key-store mirror, push targets, languages,
// notification preferences and the name notifications show.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/src/keychain.hpp"
#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::keystore::Secret;
using tarnwell::store::DevicePush;
using tarnwell::store::PushTarget;
using tarnwell::store::Store;
using tw_protocol::language::Language;
using tw_protocol::notify::NotifyPrefs;
using tw_protocol::notify::QuietHours;
namespace sql = tarnwell::store::sql;
namespace kc = tarnwell::keystore::platform;

// Fills the whole secret with one repeated byte, so key(1), key(2) and key(9) are distinct keys
// and a test can tell which one came back.
Secret key(unsigned char fill) {
  Secret s;
  s.fill(fill);
  return s;
}

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
// buffer starts one byte too long and the last byte is dropped at the end. For 32 bytes that is 45
// down to 44; a NUL left in the string would break comparisons with stored keys.
std::string b64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::string b64(const Secret& s) { return b64(s.data(), s.size()); }

// The content key goes in as given: tests on the in-memory store pass plain words such as
// "key-plain" and get them back unchanged. A handle of std::nullopt makes a registration that
// push_targets leaves out.
DevicePush registration(const std::string& content_key, std::optional<std::string> handle = "h1") {
  DevicePush p;
  p.apns_token = "tok";
  p.env = "production";
  p.topic = "ai.example.app";
  p.phone_key = "pk";
  p.content_key = content_key;
  p.handle = std::move(handle);
  p.language = Language::English;
  return p;
}

// Members are constructed in declaration order, so the virtual clock is in place before the store
// opens and outlives it. Times the store writes can then be compared with exact numbers.
class PushRegistrations : public ::testing::Test {
 protected:
  tw::VirtualClock clock{1'760'000'000'000};
  Store store = Store::open(":memory:");

  void exec(const std::string& text) const {
    store.with([&](sql::Connection& c) { c.exec(text.c_str()); });
  }
  int64_t count(const char* sql) const {
    return store.with([&](sql::Connection& c) { return c.query_int64(sql); });
  }
  void pair(const std::string& id) const { store.record_device_pairing(id, "Phone " + id, "ios", false); }
};

// The cases share one store and one push_targets call, so the query has to separate targets from
// devices that are not. Preferences that do not parse, or have the wrong shape, do not cost a
// device its notifications: it stays a target with default preferences.
TEST_F(PushRegistrations, TargetsAreUnrevokedRegistrationsWithAHandle) {
  NotifyPrefs prefs;
  prefs.timezone = "Europe/Istanbul";
  prefs.quiet = QuietHours{1320, 420};
  prefs.categories = {{"turn_done", false}};
  struct Case {
    const char* id;
    bool registered;
    std::optional<std::string> handle;
    const char* prefs_json;  // nullptr: no preferences row
    bool revoked;
    bool target;
    NotifyPrefs want_prefs;
  };
  const Case cases[] = {
      {"plain", true, "h-plain", nullptr, false, true, {}},
      {"with prefs", true, "h-prefs",
       R"({"quiet":{"start_min":1320,"end_min":420},"timezone":"Europe/Istanbul","categories":{"turn_done":false}})",
       false, true, prefs},
      {"bad prefs", true, "h-bad", "{not json", false, true, {}},
      {"prefs of the wrong shape", true, "h-shape", R"({"timezone":5})", false, true, {}},
      {"handle cleared", true, std::nullopt, nullptr, false, false, {}},
      {"revoked", true, "h-revoked", nullptr, true, false, {}},
      {"never registered", false, std::nullopt, nullptr, false, false, {}},
  };
  for (const Case& c : cases) {
    pair(c.id);
    if (c.registered) store.save_push(c.id, registration("key-" + std::string(c.id), c.handle));
    // Written with plain SQL because set_notify_prefs takes a NotifyPrefs and could not store
    // malformed text such as "{not json".
    if (c.prefs_json)
      store.with([&](sql::Connection& conn) {
        conn.prepare("INSERT INTO device_notify(device_id, prefs_json, updated_at) VALUES (?1, ?2, 1)")
            .bind_all(c.id, c.prefs_json)
            .run();
      });
    // Revoked after the save, so the registration row and its handle are there and the revocation
    // alone keeps the device out of the targets.
    if (c.revoked) {
      ASSERT_TRUE(store.revoke_device(c.id));
    }
  }
  // The flags are, in order, collapse_hmac, live_sealed, command_len and seal_v2. The single false
  // in second place shows up below if live_sealed is swapped with another flag.
  ASSERT_TRUE(store.set_push_features("plain", true, false, true, true));
  // A second save for the same device changes the language but repeats the key and handle the loop
  // below expects. The preferences sit in device_notify, so they must survive this save.
  store.save_push("with prefs", [] {
    DevicePush p = registration("key-with prefs", "h-prefs");
    p.language = Language::Turkish;
    return p;
  }());

  std::vector<PushTarget> targets = store.push_targets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Looked up by device id because the test relies on no order among the targets. The ASSERT on
    // the next line also guards the dereferences further down.
    auto it = std::find_if(targets.begin(), targets.end(), [&](const PushTarget& t) { return t.device_id == c.id; });
    ASSERT_EQ(it != targets.end(), c.target);
    if (!c.target) continue;
    EXPECT_EQ(it->handle, *c.handle);
    EXPECT_EQ(it->content_key, "key-" + std::string(c.id));
    EXPECT_EQ(it->prefs, c.want_prefs);
  }
  auto plain = std::find_if(targets.begin(), targets.end(), [](auto& t) { return t.device_id == "plain"; });
  ASSERT_NE(plain, targets.end());
  EXPECT_TRUE(plain->collapse_hmac);
  EXPECT_FALSE(plain->live_sealed);
  EXPECT_TRUE(plain->command_len);
  EXPECT_TRUE(plain->seal_v2);
  EXPECT_EQ(plain->language, Language::English);
  auto tr = std::find_if(targets.begin(), targets.end(), [](auto& t) { return t.device_id == "with prefs"; });
  ASSERT_NE(tr, targets.end());
  EXPECT_EQ(tr->language, Language::Turkish);
  // This device announced no features, so version 2 sealing is off until set_push_features turns
  // it on.
  EXPECT_FALSE(tr->seal_v2);
}

// The second registration differs from the first in each field, so a column missed by the update
// would show in the comparison with what delete_push returns. Five seconds on the clock move
// updated_at from 1'760'000'000'000 to 1'760'000'005'000.
TEST_F(PushRegistrations, SaveReplacesEveryColumn) {
  pair("d");
  store.save_push("d", registration("k1"));
  clock.advance(std::chrono::seconds(5));
  DevicePush second{"tok2", "sandbox", "topic2", "pk2", "k2", std::nullopt, Language::Turkish};
  store.save_push("d", second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_push"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM device_push"), 1'760'000'005'000);
  // Both conditions must hold for the expression to give 1: the language is stored as its tag, and
  // a missing handle as NULL, not as empty text.
  EXPECT_EQ(count("SELECT language = 'tr' AND handle IS NULL FROM device_push"), 1);
  EXPECT_EQ(store.delete_push("d"), std::optional<DevicePush>(second));
  EXPECT_EQ(store.delete_push("d"), std::nullopt) << "the registration is gone";
}

// Revoking hides the device from push_targets but keeps its row. delete_push still finds it and
// returns the handle, which the caller would otherwise lose together with the row.
TEST_F(PushRegistrations, DeleteReturnsARevokedDevicesRegistration) {
  pair("d");
  store.save_push("d", registration("k1"));
  ASSERT_TRUE(store.revoke_device("d"));
  EXPECT_TRUE(store.push_targets().empty());
  auto got = store.delete_push("d");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->handle, std::optional<std::string>("h1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_push"), 0);
}

// Clearing the handle keeps the registration row and takes the device out of the targets; the next
// save with a handle brings it back, with "h2" in place of "h1". For an unknown device the call
// does nothing and does not throw.
TEST_F(PushRegistrations, ClearedHandleLeavesTheTargetsUntilTheNextSave) {
  pair("d");
  store.save_push("d", registration("k1"));
  ASSERT_EQ(store.push_targets().size(), 1u);
  store.clear_push_handle("d");
  EXPECT_TRUE(store.push_targets().empty());
  store.save_push("d", registration("k1", "h2"));
  ASSERT_EQ(store.push_targets().size(), 1u);
  EXPECT_EQ(store.push_targets()[0].handle, "h2");
  store.clear_push_handle("nobody");
}

// The tags are written by SQL, since save_push takes a Language and could not produce "tr-TR" or
// an empty tag. Case and region do not matter for Turkish, and the other tags here read as
// English. No answer at all is kept for a device without a registration or a failed read.
TEST_F(PushRegistrations, LanguageFromTheStoredTag) {
  struct Case { const char* tag; std::optional<Language> want; };
  const Case cases[] = {
      {"tr", Language::Turkish}, {"TR", Language::Turkish}, {"tr-TR", Language::Turkish},
      {"tR", Language::Turkish}, {"en", Language::English}, {"de", Language::English},
      {"", Language::English},   {"t", Language::English},
  };
  pair("d");
  store.save_push("d", registration("k"));
  for (const Case& c : cases) {
    store.with([&](sql::Connection& conn) {
      conn.prepare("UPDATE device_push SET language = ?1").bind_all(c.tag).run();
    });
    EXPECT_EQ(store.push_language("d"), c.want) << c.tag;
  }
  EXPECT_EQ(store.push_language("unregistered"), std::nullopt);
  exec("DROP TABLE device_push");
  EXPECT_EQ(store.push_language("d"), std::nullopt) << "a failed read answers none";
}

// The stored text is compared byte for byte: categories given as turn_done, disk come out as disk,
// turn_done. An empty zone stays empty in the JSON, and notify_timezone turns it into "UTC" on
// reading. The device is not paired here, so preferences do not depend on a device row.
TEST_F(PushRegistrations, PreferencesAreStoredAsCompactJsonInKeyOrder) {
  struct Case { const char* name; NotifyPrefs prefs; const char* json; const char* timezone; };
  NotifyPrefs full;
  full.quiet = QuietHours{60, 480};
  full.timezone = "Asia/Tokyo";
  full.categories = {{"turn_done", true}, {"disk", false}};
  NotifyPrefs no_zone;
  no_zone.categories = {{"update", true}};
  const Case cases[] = {
      {"defaults", {}, R"({"quiet":null,"timezone":"","categories":{}})", "UTC"},
      {"everything", full,
       R"({"quiet":{"start_min":60,"end_min":480},"timezone":"Asia/Tokyo","categories":{"disk":false,"turn_done":true}})",
       "Asia/Tokyo"},
      {"empty zone", no_zone, R"({"quiet":null,"timezone":"","categories":{"update":true}})", "UTC"},
  };
  EXPECT_EQ(store.notify_timezone("d"), "UTC") << "no preferences yet";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each save its own timestamp. Without the step, an updated_at left over from the
    // previous case would pass the check against now_ms.
    clock.advance(std::chrono::milliseconds(1));
    store.set_notify_prefs("d", c.prefs);
    store.with([&](sql::Connection& conn) {
      auto st = conn.prepare("SELECT prefs_json, updated_at FROM device_notify WHERE device_id = 'd'");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text(0), c.json);
      EXPECT_EQ(st.int64(1), tw::now_ms());
    });
    EXPECT_EQ(store.notify_timezone("d"), c.timezone);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_notify"), 1);
  // A zone of the wrong type makes notify_timezone throw, whereas push_targets falls back to
  // default preferences for such a row.
  exec("UPDATE device_notify SET prefs_json = '{\"timezone\":[]}'");
  EXPECT_THROW(store.notify_timezone("d"), tw::Error) << "stored preferences that do not read";
}

// Reading the name for a notification also sets short_name_locked, even when there is no name yet.
// The name_agent call with true as its last argument is then refused, so the name a notification
// showed does not change afterwards. An unknown agent gives no name.
TEST_F(PushRegistrations, NotificationNameLocksTheShortName) {
  struct Case { const char* id; std::optional<std::string> name; };
  const Case cases[] = {{"named", "Login Fix"}, {"unnamed", std::nullopt}};
  for (const Case& c : cases) {
    store.with([&](sql::Connection& conn) {
      conn.prepare(
              "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at, short_name) "
              "VALUES (?1, 'claude', 'T', '/w', 'ask', 'idle', 1, 1, ?2)")
          .bind_all(c.id, c.name)
          .run();
    });
    EXPECT_EQ(store.notification_name(c.id), c.name) << c.id;
    EXPECT_FALSE(store.name_agent(c.id, "Other Name", "/w", true)) << c.id << ": automatic naming leaves it alone";
    EXPECT_EQ(store.notification_name(c.id), c.name) << c.id;
  }
  EXPECT_EQ(count("SELECT SUM(short_name_locked) FROM agents"), 2);
  EXPECT_EQ(store.notification_name("unknown"), std::nullopt);
}

// With the login key store in use (the default database of a home folder
// whose key store is a private test folder).
class PushKeychain : public ::testing::Test {
 protected:
  // The order matters: the key-store root and HOME must point into the test folder before
  // Store::open, which compares the path with the default database under HOME to decide whether to
  // mirror keys. The ASSERT on keychain() stops the test if that decision went the other way.
  void SetUp() override {
    tw::platform::keychain::set_root_for_testing(dir_.path() / "keychain");
    kc::reset_reported_for_testing();
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (home) saved_home_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
    tw::ensure_private_dir(dir_.path() / ".tarnwell");
    store_ = Store::open((dir_.path() / ".tarnwell" / "tarnwell.db").string());
    ASSERT_TRUE(store_->keychain());
    store_->record_device_pairing("d", "Phone", "ios", false);
  }
  // Closes the store first, while HOME and the key-store root still point at the test folder, then
  // puts both back for the tests that follow.
  void TearDown() override {
    store_.reset();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    tw::platform::keychain::set_root_for_testing(std::nullopt);
  }
  // Changes the column behind save_push, so the mirror keeps its old value. There is no WHERE
  // because these tests hold a single registration.
  void set_column(const std::string& text) {
    store_->with([&](sql::Connection& c) {
      c.prepare("UPDATE device_push SET content_key = ?1").bind_all(text).run();
    });
  }

  tw::TempDir dir_;
  std::optional<std::string> saved_home_;
  std::optional<Store> store_;
};

// Follows one key through save_push, push_targets and delete_push. A column that decodes to 32
// bytes wins over the mirror and overwrites it; a damaged column is replaced by the mirror in what
// is handed out. With key(2) saved and the column set to "garbage!", both calls return
// b64(key(2)).
TEST_F(PushKeychain, MirrorFollowsTheStoredKey) {
  const std::string item = "push.content.d";
  // 31 bytes encode to 44 characters, just as 32 do, so the length of the text cannot give the
  // short key away; it has to be decoded.
  unsigned char short_key[31] = {};
  struct Case {
    const char* name;
    std::optional<Secret> item_before;
    std::string saved;         // content key given to save_push
    std::string column_after;  // then written straight into the column ("" keeps it)
    std::string handed_out;    // push_targets and delete_push
    std::optional<Secret> item_after;
  };
  const Case cases[] = {
      {"valid key is mirrored", std::nullopt, b64(key(1)), "", b64(key(1)), key(1)},
      {"31 bytes stay in the row only", std::nullopt, b64(short_key, 31), "", b64(short_key, 31), std::nullopt},
      {"damaged column: the mirror stands in", std::nullopt, b64(key(2)), "garbage!", b64(key(2)), key(2)},
      {"a different mirror is overwritten", key(9), b64(key(3)), "", b64(key(3)), key(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc::remove(item);
    if (c.item_before) kc::set(item, *c.item_before);
    store_->save_push("d", registration(c.saved));
    if (!c.column_after.empty()) set_column(c.column_after);
    // save_push has already replaced the key(9) set before it, so it is set again here. That
    // leaves push_targets to put key(3) back. The name is compared as a std::string because == on
    // two char pointers compares addresses.
    if (c.name == std::string("a different mirror is overwritten")) {
      kc::set(item, key(9));  // changed behind the store's back after the save
    }
    auto targets = store_->push_targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].content_key, c.handed_out);
    EXPECT_EQ(kc::get(item), c.item_after);
    auto deleted = store_->delete_push("d");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->content_key, c.handed_out);
    EXPECT_EQ(kc::get(item), std::nullopt) << "deleting the registration deletes the mirror";
  }
}

// A mirror can be left without its row. delete_push reports no registration but still removes the
// item, so no key stays behind for a device that has none.
TEST_F(PushKeychain, DeleteWithoutARegistrationStillDeletesTheMirror) {
  kc::set("push.content.d", key(4));
  EXPECT_EQ(store_->delete_push("d"), std::nullopt);
  EXPECT_EQ(kc::get("push.content.d"), std::nullopt);
}

}  // namespace

}  // namespace TW_UNIT_ID
