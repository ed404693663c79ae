// The endpoint's lasting key across starts (Keychain item, database copy,
// markers, forced key-store statuses), and what bind reads and clears.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "platform/src/keychain.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/tests/keystore_fixture.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace TW_UNIT_ID {

namespace {

namespace ks = tarnwell::keystore;
namespace kc = tw::platform::keychain;
namespace p2p = tarnwell::p2p;
using keystore_fixture::secret_of;

// Counted in the captured log to tell whether a start announced the move. The count has to match
// the logged text, so rewording that line must be done here too.
const char kMoved[] = "the P2P identity now lives only in the login Keychain";
const char kItem[] = "p2p.secret_key";

// The key settings as bind would see them, backed by a plain map. keychain() answers with
// map.flag, so each case decides whether the store may use the Keychain at all.
struct Settings : p2p::KeySettings {
  keystore_fixture::MapSettings map;
  std::optional<std::string> get_setting(std::string_view key) override { return map.get_setting(key); }
  void set_setting(std::string_view key, std::string_view value) override { map.set_setting(key, value); }
  void erase_setting(std::string_view key) override {
    // Erasing obeys the same switch as the failing-write case, so a locked database cannot be got
    // round by deleting the copy.
    if (map.fail_writes) throw tw::Error("database is locked");
    map.values.erase(std::string(key));
  }
  bool keychain() const override { return map.flag; }
};

std::string hex_of(const ks::Secret& s) { return tw::hex(s.data(), s.size()); }
// Gives the public key of a raw seed by way of the proof functions. The tests compare public keys,
// so two seeds count as the same identity when these match.
tw_p2p::PublicKey public_of(const ks::Secret& s) {
  tw_p2p::proof::SecretKey k;
  std::copy(s.begin(), s.end(), k.begin());
  return tw_p2p::proof::public_key(k);
}

class P2pKey : public keystore_fixture::Sandbox {
 protected:
  P2pKey() : Sandbox("p2p-key") {}
  Settings settings_;
};

TEST_F(P2pKey, AcrossStarts) {
  // Two different seeds: K goes into the Keychain item and D into the database copy where the two
  // must differ, so the resulting public key shows which source won.
  const ks::Secret K = secret_of(0xA1), D = secret_of(0xB2);
  struct Case {
    const char* what;
    // When false, an existing item must be ignored: the case with item K and copy D expects D.
    bool allowed;                        // the store may use the Keychain
    std::optional<ks::Secret> item;      // the Keychain item before the start
    std::optional<int> status;           // a forced key-store status
    std::optional<ks::Secret> copy;      // the database copy before the start
    // The version that wrote the item. Against the running "1.0.0", an equal value keeps the copy,
    // while "0.9.0" leads to the copy being erased and "0.9.0" recorded as moved.
    std::optional<std::string> written;  // markers before the start
    std::optional<std::string> moved;
    // expected
    std::optional<ks::Secret> key;  // none: a fresh one
    bool copy_after;                // the database copy exists afterwards (holding the key)
    std::optional<std::string> written_after;
    std::optional<std::string> moved_after;
    // True in just one case, the start that performs the move. The start after a move expects no
    // second announcement.
    bool logged_moved;
  };
  const Case cases[] = {
      {"first start, empty database: new key in the Keychain and the database", true, {}, {}, {}, {}, {}, {}, true,
       "1.0.0", {}, false},
      {"same version with the item: nothing changes", true, K, {}, K, "1.0.0", {}, K, true, "1.0.0", {}, false},
      {"item written by an older version: moved, the copy erased", true, K, {}, K, "0.9.0", {}, K, false, "0.9.0",
       "0.9.0", true},
      {"moved before: the Keychain alone", true, K, {}, {}, "0.9.0", "0.9.0", K, false, "0.9.0", "0.9.0", false},
      {"a copy that differs from the item is replaced", true, K, {}, D, "1.0.0", {}, K, true, "1.0.0", {}, false},
      {"no Keychain for this build: the copy", false, K, {}, D, {}, {}, D, true, {}, {}, false},
      {"Keychain refuses (auth failed): the copy stays, no marker", true, {}, kc::status_auth_failed, D, {}, {}, D,
       true, {}, {}, false},
      {"no item yet, a copy: stored in the Keychain", true, {}, {}, D, {}, {}, D, true, "1.0.0", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one sandbox, so the items, the forced status and the settings of the
    // previous case are cleared before this one is set up.
    std::filesystem::remove_all(dir_ / "kc");
    kc::force_status_for_testing(std::nullopt);
    settings_.map.values.clear();
    settings_.map.flag = c.allowed;
    // The item is stored before any status is forced, so the setup itself does not run into the
    // refusal meant for the load.
    if (c.item) ks::platform::set(kItem, *c.item);
    if (c.copy) settings_.map.values[kItem] = hex_of(*c.copy);
    if (c.written) settings_.map.values["keychain.written:p2p.secret_key"] = *c.written;
    if (c.moved) settings_.map.values["keychain.moved:p2p.secret_key"] = *c.moved;
    if (c.status) kc::force_status_for_testing(*c.status);
    // The log keeps growing over the whole table, so each case looks at the difference and not at
    // the total.
    const int moved_before = log_.count(kMoved);

    const tw_p2p::SecretKey key = p2p::load_or_create_key(settings_, "1.0.0");
    // The forced status covers the load alone. It is lifted here because the checks below read the
    // key store themselves.
    kc::force_status_for_testing(std::nullopt);

    std::optional<std::string> copy = settings_.get_setting(kItem);
    // A fresh key cannot be known beforehand. It is checked through its traces instead: the copy
    // must decode to the returned key, and the Keychain item must hold the same seed.
    if (c.key) {
      EXPECT_EQ(key.public_key(), public_of(*c.key));
    } else {
      ASSERT_TRUE(copy);
      EXPECT_EQ(key.public_key(), public_of(*ks::decode_seed(*copy)));
      EXPECT_EQ(ks::platform::get(kItem), ks::decode_seed(*copy));
    }
    EXPECT_EQ(copy.has_value(), c.copy_after);
    if (copy) {
      // A 32-byte seed is written as 64 lowercase hex digits.
      EXPECT_EQ(copy->size(), 64u);
      EXPECT_EQ(copy->find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(key.public_key(), public_of(*ks::decode_seed(*copy)));
    }
    EXPECT_EQ(settings_.get_setting("keychain.written:p2p.secret_key"), c.written_after);
    EXPECT_EQ(settings_.get_setting("keychain.moved:p2p.secret_key"), c.moved_after);
    EXPECT_EQ(log_.count(kMoved) - moved_before, c.logged_moved ? 1 : 0);

    // The next start gives the same key and changes nothing.
    const auto before = settings_.map.values;
    // The second start runs under the same refusal as the first, so a key kept only in the
    // database is shown to be stable too.
    if (c.status) kc::force_status_for_testing(*c.status);
    const tw_p2p::SecretKey again = p2p::load_or_create_key(settings_, "1.0.0");
    kc::force_status_for_testing(std::nullopt);
    EXPECT_EQ(again.public_key(), key.public_key());
    // Comparing the whole map also catches a marker or copy that was added, dropped or rewritten
    // with another value.
    EXPECT_EQ(settings_.map.values, before);
  }
}

// Each case must end in a tw::Error with the exact text. Replacing an unreadable or unreachable
// key with a fresh one would silently give the computer a new identity.
TEST_F(P2pKey, Failures) {
  struct Case {
    const char* what;
    bool allowed;
    std::map<std::string, std::string, std::less<>> values;
    bool fail_writes;
    std::string message;
  };
  // The first copy has 63 digits, one short of 64. The second has the right length, 63 + 1, but
  // ends in "g". In the last case the settings are empty, so a new key would have to be stored,
  // and the write error must come out instead of an unsaved key.
  const Case cases[] = {
      {"a corrupted copy", true, {{kItem, std::string(63, 'a')}}, false, "stored P2P key is corrupted"},
      {"not hexadecimal", false, {{kItem, std::string(63, 'a') + "g"}}, false, "stored P2P key is corrupted"},
      {"moved, and this build has no Keychain",
       false,
       {{"keychain.moved:p2p.secret_key", "0.9.0"}},
       false,
       "this computer's p2p.secret_key key is in the login Keychain, which this build cannot read; start the signed "
       "Tarnwell app"},
      {"a settings write fails", false, {}, true, "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.map.values = c.values;
    settings_.map.flag = c.allowed;
    settings_.map.fail_writes = c.fail_writes;
    try {
      p2p::load_or_create_key(settings_, "1.0.0");
      // Reached when the load returns. It only records a failure and throws nothing, so the
      // handler below does not swallow it.
      ADD_FAILURE() << "loaded";
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(settings_.map.values, c.values);  // nothing lost
  }
}

// Bind: pending pairings go, the address lookup switch is exactly "true",
// the key is kept, a binding failure is named.
TEST(P2pBind, ClearsPendingReadsTheSwitchAndKeepsTheId) {
  ::setenv("TW_RELAY_URL", "pr", 1);
  tw_agent_test::Harness h;
  tw_p2p::Fabric fabric;
  auto store = tarnwell::store::Store::open(":memory:");
  tarnwell::store::PendingDevice pending;
  pending.id = "p1";
  pending.device_id = "dev";
  pending.name = "n";
  pending.platform = "ios";
  pending.expires_at = tw::now_ms() + 120000;
  // Two minutes ahead, so the row is still valid when bind runs and its removal cannot be put down
  // to expiry.
  store.record_pending_device(pending);
  struct Case {
    std::optional<std::string> value;
    bool lookup;
  };
  // The case without a value comes first because the store is shared: later cases overwrite the
  // setting and nothing removes it again.
  const Case cases[] = {{std::nullopt, false}, {"True", false}, {"true", true}, {"yes", false}};
  std::string first_id;
  for (const Case& c : cases) {
    if (c.value) store.set_setting(p2p::kAddressLookupSetting, *c.value);
    std::optional<bool> seen;
    std::vector<std::string> labels;
    // The callback stands between bind and the fabric, so it can record the configuration bind
    // built before passing it on unchanged.
    auto link = p2p::P2p::bind(h.rt.executor(), store, "Mac", [&](tw_p2p::EndpointConfig cfg) {
      seen = cfg.address_lookup;
      labels = cfg.labels;
      return fabric.bind(std::move(cfg));
    });
    EXPECT_EQ(seen, std::optional<bool>(c.lookup)) << c.value.value_or("<none>");
    EXPECT_EQ(labels, std::vector<std::string>{"tarnwell/1"});
    // The first round sets the reference and the later ones compare with it. All bind on the same
    // store, so the id holds only if the key was saved there.
    if (first_id.empty()) first_id = link->endpoint_id();
    EXPECT_EQ(link->endpoint_id(), first_id);
    h.run<bool>([&]() -> tw::Task<bool> {
      co_await link->shutdown();
      co_return true;
    });
  }
  const int pending_rows = store.with([](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM pending_devices");
    st.step();
    return static_cast<int>(st.int64(0));
  });
  EXPECT_EQ(pending_rows, 0);
  // The binder's own error must not surface bare: the message names the endpoint, and "port in
  // use" is kept among the causes.
  try {
    p2p::P2p::bind(h.rt.executor(), store, "Mac",
                   [](tw_p2p::EndpointConfig) -> std::shared_ptr<tw_p2p::Endpoint> { throw tw::Error("port in use"); });
    ADD_FAILURE() << "bound";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "cannot start the P2P endpoint");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"port in use"});
  }
  ::unsetenv("TW_RELAY_URL");
}

}  // namespace

}  // namespace TW_UNIT_ID
