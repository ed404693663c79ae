/*
 * Tests the store's device rows through pairing, roles, approval keys, revocation and admission,
 * and the separate list of pending pairings. The tests act through Store calls, then check both
 * what the store reports and the raw columns, because a revoked row stays in the table while the
 * lookups hide it. Pairing is the central step: it creates or rewrites a row, and the result
 * depends on whether that row is revoked and whether it requires stream proof. Role, key and
 * admission calls need an existing unrevoked row; touch_device() also works on revoked ones. A
 * virtual clock set by at() makes each stored time predictable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::DeviceRole;
using tarnwell::store::PendingDevice;
using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;

constexpr int64_t kStart = 1'760'000'000'000;

// One devices row as stored, with the role still a word, so the tests see what the store's own
// decoding would hide. The optionals keep a NULL column apart from a zero.
struct Raw {
  std::string role;
  std::optional<std::string> key;
  std::optional<int64_t> weak;
  // flags is the sum of the four push columns, so 4 means that all are set and 0 that none is.
  int64_t proof = 0, flags = 0, counter = 0;
  std::optional<int64_t> revoked_at;
  int64_t paired_at = 0;
  std::optional<int64_t> last_seen_at;
  std::string name;
};

class DevicesTest : public ::testing::Test {
 protected:
  tw::VirtualClock clock{kStart};
  Store store = Store::open(":memory:");
  // Sets an absolute time, so it can also go back, as the admission test does between its cases.
  void at(int64_t ms) { clock.set_wall_ms(ms); }

  // The parameter has the same name as the sql namespace alias. That works because only namespaces
  // and types are looked up before "::".
  void exec(const std::string& sql) const {
    store.with([&](sql::Connection& c) { c.exec(sql.c_str()); });
  }
  // Finds revoked rows too, which list_devices() and device_access() leave out.
  Raw raw(const std::string& id) const {
    return store.with([&](sql::Connection& c) {
      auto st = c.prepare(
          "SELECT role, approval_key, approval_key_weak, proof_required, "
          "collapse_hmac + live_sealed + command_len + seal_v2, push_counter, revoked_at, paired_at, "
          "last_seen_at, name FROM devices WHERE id = ?1");
      st.bind_all(id);
      EXPECT_TRUE(st.step()) << id;
      // Filled by position: the SELECT list, the column numbers here and the member order of Raw
      // have to change together.
      return Raw{st.text(0), st.opt_text(1), st.opt_int64(2), st.int64(3), st.int64(4), st.int64(5),
                 st.opt_int64(6), st.int64(7), st.opt_int64(8), st.text(9)};
    });
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> ids;
    for (auto& d : store.list_devices()) ids.push_back(d.id);
    return ids;
  }
};

TEST_F(DevicesTest, ListsUnrevokedNewestPairingFirst) {
  store.record_device_pairing("a", "Phone A", "ios", false);
  at(kStart + 10);
  store.record_device_pairing("b", "Phone B", "android", false);
  at(kStart + 20);
  store.record_device_pairing("c", "Phone C", "ios", false);
  EXPECT_EQ(listed(), (std::vector<std::string>{"c", "b", "a"}));
  // The last entry is the oldest pairing, "a".
  auto d = store.list_devices().back();
  EXPECT_EQ(d.name, "Phone A");
  EXPECT_EQ(d.platform, "ios");
  EXPECT_EQ(d.paired_at, kStart);
  // Pairing counts as being seen, so both times start out equal.
  EXPECT_EQ(d.last_seen_at, std::optional<int64_t>(kStart));
  EXPECT_EQ(d.role, DeviceRole::Full);
  // Empty rather than false, since no key has been stored whose strength could be known.
  EXPECT_FALSE(d.approval_key_weak);

  EXPECT_TRUE(store.revoke_device("b"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(store.revoke_device("a"));
  EXPECT_TRUE(store.revoke_device("c"));
  EXPECT_TRUE(store.list_devices().empty());
}

// An unknown word such as "admin" reads as View and not as an error, both in the list and in the
// access lookup.
TEST_F(DevicesTest, StoredRoleWordsAreReadLeniently) {
  struct Case { const char* stored; DeviceRole want; };
  const Case cases[] = {{"full", DeviceRole::Full}, {"approve", DeviceRole::Approve},
                        {"view", DeviceRole::View}, {"admin", DeviceRole::View}, {"", DeviceRole::View}};
  for (const auto& c : cases) {
    // Pairing the same id again is allowed while it is unrevoked, so one row serves all cases; the
    // update then replaces its role.
    store.record_device_pairing("d", "Phone", "ios", false);
    store.with([&](sql::Connection& conn) {
      auto st = conn.prepare("UPDATE devices SET role = ?1 WHERE id = 'd'");
      st.bind_all(std::string(c.stored));
      st.run();
    });
    EXPECT_EQ(store.list_devices().at(0).role, c.want) << c.stored;
    EXPECT_EQ(store.device_access("d")->role, c.want) << c.stored;
  }
  for (auto r : {DeviceRole::Full, DeviceRole::Approve, DeviceRole::View})
    EXPECT_EQ(tarnwell::store::parse_device_role(tarnwell::store::device_role_name(r)), r);
}

TEST_F(DevicesTest, RepairingAnUnrevokedDeviceKeepsRoleAndKeyAndCounter) {
  store.record_device_pairing("d", "Old", "ios", false);
  ASSERT_TRUE(store.set_device_role("d", DeviceRole::View));
  // The empty second argument says that no key is expected to be stored yet.
  ASSERT_TRUE(store.set_device_approval_key("d", std::nullopt, "KEY1", true));
  // Sets all four flags, so the sum of 0 afterwards proves that each was reset, and gives the
  // counter a value that a fresh row would not have.
  exec("UPDATE devices SET collapse_hmac = 1, live_sealed = 1, command_len = 1, seal_v2 = 1, push_counter = 41");
  at(kStart + 500);
  store.record_device_pairing("d", "New", "android", false);
  auto r = raw("d");
  EXPECT_EQ(r.role, "view");
  EXPECT_EQ(r.key, std::optional<std::string>("KEY1"));
  EXPECT_EQ(r.weak, std::optional<int64_t>(1));
  EXPECT_EQ(r.flags, 0) << "push flags reset";
  EXPECT_EQ(r.counter, 41) << "counter kept";
  EXPECT_EQ(r.paired_at, kStart + 500);
  EXPECT_EQ(r.last_seen_at, std::optional<int64_t>(kStart + 500));
  EXPECT_EQ(r.name, "New");
  EXPECT_EQ(store.device_access("d")->platform, "android");
}

// The opposite of pairing an unrevoked device again: role, key, key strength, revocation time and
// proof requirement all go back to those of a new device.
TEST_F(DevicesTest, RepairingAfterRevocationStartsOverAsFull) {
  store.record_device_pairing("d", "Phone", "ios", true);
  ASSERT_TRUE(store.set_device_role("d", DeviceRole::Approve));
  ASSERT_TRUE(store.set_device_approval_key("d", std::nullopt, "KEY1", false));
  ASSERT_TRUE(store.revoke_device("d"));
  store.record_device_pairing("d", "Phone", "ios", false);
  auto r = raw("d");
  EXPECT_EQ(r.role, "full");
  EXPECT_FALSE(r.key);
  EXPECT_FALSE(r.weak);
  EXPECT_FALSE(r.revoked_at);
  EXPECT_EQ(r.proof, 0) << "a pairing after revocation may drop the proof";
  EXPECT_EQ(listed(), std::vector<std::string>{"d"});
}

TEST_F(DevicesTest, PairingWithoutProofCannotTakeOverAProvedDevice) {
  struct Case { bool stored_proof; bool revoked; bool new_proof; bool ok; int64_t proof_after; };
  // Only one combination is refused: a stored proof requirement, no revocation, and a new pairing
  // without proof. Wherever the pairing succeeds, the stored flag afterwards equals that of the
  // new pairing; the refusal leaves it at 1.
  const Case cases[] = {
      {false, false, false, true, 0}, {false, false, true, true, 1}, {true, false, false, false, 1},
      {true, false, true, true, 1},   {true, true, false, true, 0},   {false, true, true, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "d" + std::to_string(n++);
    store.record_device_pairing(id, "Before", "ios", c.stored_proof);
    if (c.revoked) {
      ASSERT_TRUE(store.revoke_device(id));
    }
    Raw before = raw(id);
    // n has already been raised, so this is later than the first pairing, and a rewritten
    // paired_at would differ from the one in before.
    at(kStart + 1000 * n);
    if (c.ok) {
      EXPECT_NO_THROW(store.record_device_pairing(id, "After", "ios", c.new_proof)) << id;
    } else {
      // A try block instead of EXPECT_THROW, because the message is compared as well.
      try {
        store.record_device_pairing(id, "After", "ios", c.new_proof);
        ADD_FAILURE() << id << " paired";
      } catch (const tw::Error& e) {
        EXPECT_STREQ(e.what(), "paired device requires stream proof");
      }
      EXPECT_EQ(raw(id).name, before.name) << "row untouched";
      EXPECT_EQ(raw(id).paired_at, before.paired_at);
    }
    EXPECT_EQ(raw(id).proof, c.proof_after) << id;
  }
}

TEST_F(DevicesTest, AdmissionOnlyRaisesTheProofRequirement) {
  struct Case { bool stored_proof; bool revoked; bool proved; bool admitted; int64_t proof_after; };
  // A proved admission raises the flag from 0 to 1, and an unproved one leaves a 0 as it is.
  // Without proof a device that requires it is turned away, and a revoked device is turned away
  // even with proof.
  const Case cases[] = {
      {false, false, false, true, 0}, {false, false, true, true, 1}, {true, false, false, false, 1},
      {true, false, true, true, 1},   {false, true, true, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "d" + std::to_string(n++);
    // Back to the start for each case, so a refused admission can be recognised by a last-seen
    // time still at kStart.
    at(kStart);
    store.record_device_pairing(id, "Before", "ios", c.stored_proof);
    if (c.revoked) store.revoke_device(id);
    at(kStart + 777);
    EXPECT_EQ(store.admit_proved_device(id, "After", c.proved), c.admitted) << id;
    auto r = raw(id);
    EXPECT_EQ(r.proof, c.proof_after) << id;
    // A refusal writes nothing: name and last-seen time stay as the pairing left them.
    EXPECT_EQ(r.name, c.admitted ? "After" : "Before") << id;
    EXPECT_EQ(r.last_seen_at, std::optional<int64_t>(c.admitted ? kStart + 777 : kStart)) << id;
  }
  EXPECT_FALSE(store.admit_proved_device("unknown", "x", true));
}

TEST_F(DevicesTest, ApprovalKeyIsCompareAndSet) {
  store.record_device_pairing("d", "Phone", "ios", false);
  struct Case { std::optional<std::string> expected; const char* key; bool ok; const char* stored_after; };
  // The cases build on each other in one row. A key is replaced only if the caller names the one
  // now stored, and an empty expectation matches only an empty column. So K1 goes in once, the two
  // tries with a wrong expectation leave it, and naming K1 lets K2 in.
  const Case cases[] = {
      {std::string("K0"), "K1", false, nullptr},  // nothing stored yet
      {std::nullopt, "K1", true, "K1"},
      {std::nullopt, "K2", false, "K1"},          // a key exists now
      {std::string("other"), "K2", false, "K1"},
      {std::string("K1"), "K2", true, "K2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.set_device_approval_key("d", c.expected, c.key, false), c.ok) << c.key;
    auto stored = store.device_access("d")->approval_key;
    EXPECT_EQ(stored, c.stored_after ? std::optional<std::string>(c.stored_after) : std::nullopt);
  }
  EXPECT_EQ(store.list_devices().at(0).approval_key_weak, std::optional<bool>(false));
  EXPECT_FALSE(store.set_device_approval_key("unknown", std::nullopt, "K", true));
  ASSERT_TRUE(store.revoke_device("d"));
  // K2 is the stored key, so the comparison would succeed; the revocation alone makes this fail.
  EXPECT_FALSE(store.set_device_approval_key("d", std::string("K2"), "K3", true));
}

TEST_F(DevicesTest, RevokedRowsAreIgnoredExceptByTouch) {
  store.record_device_pairing("d", "Phone", "ios", false);
  at(kStart + 10);
  EXPECT_TRUE(store.revoke_device("d"));
  at(kStart + 20);
  EXPECT_FALSE(store.revoke_device("d")) << "second revocation";
  // The repeated call came at kStart + 20, so an overwritten time would show.
  EXPECT_EQ(raw("d").revoked_at, std::optional<int64_t>(kStart + 10)) << "first revocation time stays";
  EXPECT_FALSE(store.set_device_role("d", DeviceRole::View));
  EXPECT_EQ(raw("d").role, "full");
  EXPECT_FALSE(store.paired_device_key("d"));
  EXPECT_FALSE(store.device_access("d"));
  EXPECT_FALSE(store.admit_proved_device("d", "x", true));

  at(kStart + 30);
  // Updates the name and the last-seen time but does not lift the revocation, so the device stays
  // out of the list.
  store.touch_device("d", "Renamed");
  auto r = raw("d");
  EXPECT_EQ(r.name, "Renamed");
  EXPECT_EQ(r.last_seen_at, std::optional<int64_t>(kStart + 30));
  EXPECT_EQ(r.revoked_at, std::optional<int64_t>(kStart + 10));
  EXPECT_TRUE(store.list_devices().empty());

  EXPECT_FALSE(store.revoke_device("unknown"));
  EXPECT_FALSE(store.set_device_role("unknown", DeviceRole::Full));
  // Touching an unknown id changes no row and is not an error, while the calls above report it by
  // returning false.
  EXPECT_NO_THROW(store.touch_device("unknown", "x"));
}

TEST_F(DevicesTest, KeyAndAccessOfAPairedDevice) {
  store.record_device_pairing("d", "Phone", "ios", true);
  // The pair is the device id and its proof requirement, true here because the pairing was
  // recorded with proof.
  EXPECT_EQ(store.paired_device_key("d"), (std::optional<std::pair<std::string, bool>>({"d", true})));
  ASSERT_TRUE(store.set_device_role("d", DeviceRole::Approve));
  auto a = store.device_access("d");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->role, DeviceRole::Approve);
  EXPECT_FALSE(a->approval_key);
  EXPECT_EQ(a->paired_at, kStart);
  EXPECT_EQ(a->platform, "ios");
  EXPECT_FALSE(store.paired_device_key("unknown"));
}

TEST_F(DevicesTest, PendingPairingsAreRecordedRemovedAndCleared) {
  auto count = [&] {
    return store.with([](sql::Connection& c) { return c.query_int64("SELECT count(*) FROM pending_devices"); });
  };
  PendingDevice p{"req-1", "dev", "Phone", "ios", std::string("1234"), kStart + 60000};
  store.record_pending_device(p);
  EXPECT_THROW(store.record_pending_device(p), tw::Error) << "same request id twice";
  // Only the request id has to be unique: the same device may have two pending requests, and the
  // number may be absent.
  p.id = "req-2";
  p.number = std::nullopt;
  store.record_pending_device(p);
  EXPECT_EQ(count(), 2);
  store.remove_pending_device("req-1");
  // Removing a request that is already gone is harmless and leaves req-2 in place.
  store.remove_pending_device("req-1");
  EXPECT_EQ(count(), 1);
  store.clear_pending_devices();
  EXPECT_EQ(count(), 0);
}

}  // namespace

}  // namespace TW_UNIT_ID
