/*
 * Checks how a secret is chosen among the Keychain item, a fallback copy and a newly generated
 * value. Most of the weight is on resolve, which records its progress in two settings per secret,
 * "keychain.written:<name>" and "keychain.moved:<name>", each holding a version. The tests seed
 * item, fallback and markers, call resolve, then read all of them back. Other tests cover the raw
 * item calls, seed decoding and the rule for which database may use the Keychain, and the last one
 * joins resolve to a real store.
 */
#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/store/secrets.hpp"
#include "tw-daemon/tests/keystore_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/src/keychain.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace TW_UNIT_ID {

namespace ks = tarnwell::keystore;
namespace kc = tw::platform::keychain;
namespace fs = std::filesystem;

namespace {

using keystore_fixture::MapSettings;
using keystore_fixture::secret_of;

class KeystoreTest : public keystore_fixture::Sandbox {
 protected:
  KeystoreTest() : Sandbox("ks") {}
  // Writes past ks::platform::set, whose argument is a fixed-size secret, so that items of a wrong
  // length can be planted. A failed ASSERT here leaves this helper but not the calling test.
  void put_raw(std::string_view name, std::string data) { ASSERT_EQ(kc::store(ks::service, name, data), kc::status_ok); }
  std::string raw(std::string_view name) { return kc::find(ks::service, name).data; }
};

TEST_F(KeystoreTest, PlatformItemsRoundTripAndWrongLengthsAreUnreadable) {
  EXPECT_EQ(ks::platform::get("p2p.secret_key"), std::nullopt);
  ks::platform::set("p2p.secret_key", secret_of(7));
  EXPECT_EQ(ks::platform::get("p2p.secret_key"), secret_of(7));
  ks::platform::remove("p2p.secret_key");
  EXPECT_EQ(ks::platform::get("p2p.secret_key"), std::nullopt);
  ks::platform::remove("p2p.secret_key");  // missing: no failure
  EXPECT_TRUE(log_.unavailable().empty());

  // One byte either side of the 32 a secret holds: both must read as absent, neither cut nor
  // padded.
  for (size_t n : {31u, 33u}) {
    SCOPED_TRACE(n);
    put_raw("short", std::string(n, 'x'));
    EXPECT_EQ(ks::platform::get("short"), std::nullopt);
  }
  auto reports = log_.unavailable();
  ASSERT_EQ(reports.size(), 1u);  // once per process, however many failures
  EXPECT_EQ(reports[0].target, "tarnwell::keystore::platform");
  // The stored item was found, so this status stands for the wrong length and not for a failed
  // lookup.
  EXPECT_EQ(reports[0].fields, (tw::log::Fields{{"status", "-26275"}}));
}

TEST_F(KeystoreTest, UnavailableStoreIsReportedOnceAndNeverFails) {
  // All three calls below meet this status; set and remove swallow it, get turns it into nullopt,
  // and together they log one line.
  kc::force_status_for_testing(kc::status_interaction_not_allowed);
  ks::platform::set("a", secret_of(1));
  EXPECT_EQ(ks::platform::get("a"), std::nullopt);
  ks::platform::remove("a");
  auto reports = log_.unavailable();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fields, (tw::log::Fields{{"status", "-25308"}}));
}

TEST_F(KeystoreTest, ResolveCases) {
  // Three different fill bytes show where a result came from: K from the item, F from the
  // fallback, G from the generator.
  const auto K = secret_of(0xAA), F = secret_of(0xBB), G = secret_of(0xCC);
  enum class Item { none, K, short31, long33, unavailable };
  struct Case {
    const char* what;
    bool flag;
    Item item;
    std::optional<ks::Secret> fallback;
    std::optional<std::string> written, moved;
    // expected
    ks::Secret secret;
    // True means the caller no longer needs its fallback copy, because the item has been read by a
    // version other than the one that wrote it.
    bool keychain_only;
    std::optional<std::string> written_after, moved_after;
    Item item_after;  // K means "holds the returned secret"
  };
  // The move depends on three things at once. With written "0.9.0", running version "1.0.0" and a
  // fallback equal to the item, moved becomes "0.9.0" and keychain_only is true. With the same
  // versions but fallback F against item K, K is still returned, yet no marker changes and
  // keychain_only stays false. A written marker equal to the running version proves nothing about
  // other builds, so that case moves nothing either.
  const Case cases[] = {
      {"first signed run keeps the fallback and writes it", true, Item::none, F, {}, {}, F, false, "1.0.0", {}, Item::K},
      {"no copy anywhere: a new secret is made and written", true, Item::none, {}, {}, {}, G, false, "1.0.0", {}, Item::K},
      {"item present, no marker: written marker set", true, Item::K, {}, {}, {}, K, false, "1.0.0", {}, Item::K},
      {"item present, same version: nothing written", true, Item::K, K, "1.0.0", {}, K, false, "1.0.0", {}, Item::K},
      {"item read by another version: moved", true, Item::K, K, "0.9.0", {}, K, true, "0.9.0", "0.9.0", Item::K},
      {"already moved: keychain only", true, Item::K, {}, "1.0.0", "0.9.0", K, true, "1.0.0", "0.9.0", Item::K},
      {"no marker but moved: written set, still keychain only", true, Item::K, {}, {}, "0.9.0", K, true, "1.0.0", "0.9.0",
       Item::K},
      {"fallback differs from item: item wins, no marker change", true, Item::K, F, "0.9.0", {}, K, false, "0.9.0", {},
       Item::K},
      {"item of 31 bytes: replaced by the fallback", true, Item::short31, F, {}, {}, F, false, "1.0.0", {}, Item::K},
      {"item of 33 bytes, no fallback: a new secret", true, Item::long33, {}, {}, {}, G, false, "1.0.0", {}, Item::K},
      {"store unavailable: fallback, no marker", true, Item::unavailable, F, {}, {}, F, false, {}, {}, Item::none},
      {"flag off: fallback used, no keychain call", false, Item::K, F, {}, {}, F, false, {}, {}, Item::K},
      {"flag off, nothing at all: new secret, no marker", false, Item::none, {}, {}, {}, G, false, {}, {}, Item::none},
      {"flag off, moved but fallback kept: fallback", false, Item::none, F, "1.0.0", "0.9.0", F, false, "1.0.0", "0.9.0",
       Item::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share one fixture, so the items, the forced status and the reported flag left by the
    // previous case are cleared before seeding.
    fs::remove_all(dir_.path() / "kc");
    kc::force_status_for_testing(std::nullopt);
    ks::platform::reset_reported_for_testing();
    MapSettings settings;
    settings.flag = c.flag;
    if (c.written) settings.values["keychain.written:n"] = *c.written;
    if (c.moved) settings.values["keychain.moved:n"] = *c.moved;
    if (c.item == Item::K) ks::platform::set("n", K);
    if (c.item == Item::short31) put_raw("n", std::string(31, 'x'));
    if (c.item == Item::long33) put_raw("n", std::string(33, 'x'));
    // Forced after the seeding steps, since the status would make those fail as well.
    if (c.item == Item::unavailable) kc::force_status_for_testing(kc::status_auth_failed);
    int generated = 0;
    auto r = ks::resolve(settings, "n", c.fallback, "1.0.0", [&] {
      ++generated;
      return G;
    });
    EXPECT_EQ(r.secret, c.secret);
    EXPECT_EQ(r.keychain_only, c.keychain_only);
    // The generator must run once when G is expected and not at all otherwise; a needless call
    // would mean a secret was made and dropped.
    EXPECT_EQ(generated, c.secret == G ? 1 : 0);
    EXPECT_EQ(settings.get_setting("keychain.written:n"), c.written_after);
    EXPECT_EQ(settings.get_setting("keychain.moved:n"), c.moved_after);
    // The forced status has to go before the item is read back, or get would return nullopt
    // whatever the folder holds and the "none" expectation would pass without testing anything.
    kc::force_status_for_testing(std::nullopt);
    // A seeded K must still be K afterwards, even in the flag-off case where resolve returned F;
    // that shows the item was not overwritten. In the other cases the item must equal what resolve
    // returned.
    if (c.item_after == Item::K)
      EXPECT_EQ(ks::platform::get("n"), c.item == Item::K ? K : r.secret);
    else
      EXPECT_EQ(ks::platform::get("n"), std::nullopt);
  }
}

TEST_F(KeystoreTest, ResolveRefusesToInventAMovedSecret) {
  // The moved marker says the secret lives in the Keychain, and here there is neither an item nor
  // a fallback. Generating a replacement would silently change the identity of this computer, so
  // resolve must throw with the flag off and also with it on.
  for (bool flag : {false, true}) {
    MapSettings settings;
    settings.flag = flag;
    settings.values["keychain.moved:p2p.secret_key"] = "0.9.0";
    try {
      ks::resolve(settings, "p2p.secret_key", std::nullopt, "1.0.0", [] { return ks::Secret{}; });
      ADD_FAILURE() << "resolved";
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(),
                "this computer's p2p.secret_key key is in the login Keychain, which this build cannot read; start the "
                "signed Tarnwell app");
    }
  }
}

TEST_F(KeystoreTest, ResolvePassesMarkerWriteFailuresOn) {
  MapSettings settings;
  // The item itself can be stored; it is the written marker that fails, and the exception must
  // reach the caller instead of being swallowed like a Keychain status.
  settings.fail_writes = true;
  EXPECT_THROW(ks::resolve(settings, "n", secret_of(1), "1.0.0", [] { return ks::Secret{}; }), tw::Error);
}

TEST_F(KeystoreTest, ReadBackMismatchWritesNoMarker) {
  // The store accepts nothing: the read-back fails, so the written marker stays absent.
  kc::force_status_for_testing(kc::status_io);
  MapSettings settings;
  auto r = ks::resolve(settings, "n", secret_of(3), "1.0.0", [] { return ks::Secret{}; });
  // The fallback remains the source of truth: the caller gets its secret back and must keep that
  // copy, as keychain_only is false.
  EXPECT_EQ(r.secret, secret_of(3));
  EXPECT_FALSE(r.keychain_only);
  EXPECT_TRUE(settings.values.empty());
}

TEST(DecodeSeed, Cases) {
  // 64 hex digits give 32 bytes. The first half has lower-case letters and the second upper-case
  // ones, so both spellings are decoded.
  const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string text;
    bool ok;
  };
  // Surrounding white space is accepted, while 63 or 65 digits are not. The "\xc3\xa9" entry is
  // again 64 bytes long, so a length check alone would let it through.
  const Case cases[] = {
      {hex64, true},
      {"  " + hex64 + "\n", true},
      {"\t" + hex64 + "\r\n", true},
      {hex64.substr(1), false},
      {hex64 + "0", false},
      {hex64.substr(0, 63) + "g", false},
      {hex64.substr(0, 62) + "\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ks::decode_seed(c.text);
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      // Digits 0-1 are "00", digits 30-31 "ff" and digits 62-63 "FF", which pins the byte order at
      // the start, the middle and the end.
      EXPECT_EQ((*s)[0], 0x00);
      EXPECT_EQ((*s)[15], 0xff);
      EXPECT_EQ((*s)[31], 0xff);
    }
  }
}

TEST(DefaultDatabase, Cases) {
  tw::TempDir home("home");
  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may not survive the setenv below.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  tw::ensure_private_dir(home / ".tarnwell");
  fs::create_symlink(home / ".tarnwell", home / "link");
  tw::ensure_private_dir(home / "other");
  struct Case {
    fs::path path;
    bool is_default;
  };
  // The folder is compared after links and ".." are resolved, so three spellings of the same place
  // match. Both the folder and the file name have to be right, and a folder that does not exist is
  // simply not the default.
  const Case cases[] = {
      {home / ".tarnwell" / "tarnwell.db", true},
      {home / "link" / "tarnwell.db", true},
      {home / ".tarnwell" / ".." / ".tarnwell" / "tarnwell.db", true},
      {home / "other" / "tarnwell.db", false},
      {home / ".tarnwell" / "other.db", false},
      {home / "missing" / "tarnwell.db", false},
      {"tarnwell.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ks::is_default_database(c.path), c.is_default);
    // Eligibility is narrower than or equal to being the default database, so a path that fails
    // the first test must fail the second.
    if (!c.is_default) {
      EXPECT_FALSE(ks::platform::eligible(c.path));
    }
  }
  EXPECT_TRUE(ks::platform::eligible(home / ".tarnwell" / "tarnwell.db"));
  // An unset HOME is unset again and not left as an empty string.
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace

namespace {

TEST_F(KeystoreTest, ResolveKeepsItsMarkersInTheStore) {
  tw::TempDir home("home");
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  tw::ensure_private_dir(home / ".tarnwell");
  {
    // The default database may use the Keychain; the secret goes there and the written marker into the settings.
    auto store = tarnwell::store::Store::open((home / ".tarnwell" / "tarnwell.db").string());
    ASSERT_TRUE(store.keychain());
    // No fallback and no item, so the generator supplies the secret. The store itself is passed as
    // the settings.
    auto r = ks::resolve(store, "push.sender", std::nullopt, "1.0.0", [] { return secret_of(9); });
    EXPECT_EQ(r.secret, secret_of(9));
    EXPECT_FALSE(r.keychain_only);
    EXPECT_EQ(store.setting("keychain.written:push.sender"), "1.0.0");
    EXPECT_EQ(ks::platform::get("push.sender"), secret_of(9));
    // A build of another version reads it: moved, and the fallback copy may go.
    auto later = ks::resolve(store, "push.sender", secret_of(9), "1.1.0", [] { return secret_of(1); });
    // The generator here would give a 1-filled secret, so a 9-filled result shows that the stored
    // item was used.
    EXPECT_EQ(later.secret, secret_of(9));
    EXPECT_TRUE(later.keychain_only);
    // The marker holds the version that wrote the item, "1.0.0", and not the "1.1.0" that read it.
    EXPECT_EQ(store.setting("keychain.moved:push.sender"), "1.0.0");
  }
  {
    // Any other database keeps away from the Keychain.
    auto store = tarnwell::store::Store::open((home / "elsewhere.db").string());
    EXPECT_FALSE(store.keychain());
    // The item from the block above is still in the Keychain folder and holds 9s. Getting 4s shows
    // that this store never looked there.
    auto r = ks::resolve(store, "push.sender", std::nullopt, "1.0.0", [] { return secret_of(4); });
    EXPECT_EQ(r.secret, secret_of(4));
    EXPECT_EQ(store.setting("keychain.written:push.sender"), std::nullopt);
  }
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace

}  // namespace TW_UNIT_ID
