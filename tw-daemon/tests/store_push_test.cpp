/*
 * Checks the per-device push counter and the feature flags that go with it. The fixture pairs a
 * device, turns on version 2 sealing and inserts a registration; the tests then call
 * next_push_counter with the handle and content key they believe are current. A number is handed
 * out when both match the row and the device is unrevoked and seals version 2; otherwise the
 * answer is empty and the counter stays put. The order counts: features are refused for a device
 * that is not yet paired.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;

constexpr int64_t kMax = 9223372036854775807LL;

class PushTest : public ::testing::Test {
 protected:
  tw::VirtualClock clock{1'760'000'000'000};
  Store store = Store::open(":memory:");

  void exec(const std::string& text) const {
    store.with([&](sql::Connection& c) { c.exec(text.c_str()); });
  }
  // A paired device taking version 2 payloads, registered with handle "h"
  // and content key "k".
  void ready(const std::string& id) const {
    // Pairing comes first because set_push_features returns false for an unknown device. The row
    // is inserted by SQL with fixed values, so the tests know the handle and key to pass.
    store.record_device_pairing(id, "Phone", "ios", false);
    ASSERT_TRUE(store.set_push_features(id, false, false, false, true));
    store.with([&](sql::Connection& c) {
      auto st = c.prepare(
          "INSERT INTO device_push (device_id, apns_token, env, topic, phone_key, content_key, handle, updated_at) "
          "VALUES (?1, 't', 'prod', 'topic', 'pk', 'k', 'h', 0)");
      st.bind_all(id);
      st.run();
    });
  }
};

TEST_F(PushTest, CounterCountsOnlyForTheCurrentRegistration) {
  ready("d");
  EXPECT_EQ(store.next_push_counter("d", "h", "k"), std::optional<int64_t>(1));
  EXPECT_EQ(store.next_push_counter("d", "h", "k"), std::optional<int64_t>(2));
  EXPECT_EQ(store.next_push_counter("d", "h", "k"), std::optional<int64_t>(3));

  struct Case { const char* name; const char* setup; const char* handle; const char* key; };
  // Each row breaks one condition and leaves the others valid, so a refusal can be put down to
  // that condition.
  const Case refused[] = {
      {"other handle", "", "h2", "k"},
      {"other content key", "", "h", "k2"},
      {"unknown device", "", "h", "k"},
      {"handle cleared", "UPDATE device_push SET handle = NULL", "h", "k"},
      {"no version 2", "UPDATE devices SET seal_v2 = 0", "h", "k"},
      {"revoked", "UPDATE devices SET revoked_at = 1", "h", "k"},
      {"counter at the maximum", "UPDATE devices SET push_counter = 9223372036854775807", "h", "k"},
  };
  for (const auto& c : refused) {
    exec("DELETE FROM devices; DELETE FROM device_push;");
    ready("d");
    // A starting value of 5 makes a reset to 0 as visible as an increment. Setup for the maximum
    // case runs afterwards and overwrites it.
    exec("UPDATE devices SET push_counter = 5");
    if (*c.setup) exec(c.setup);
    const int64_t before = store.with([](sql::Connection& conn) {
      return conn.query_int64("SELECT push_counter FROM devices WHERE id = 'd'");
    });
    const char* id = std::string(c.name) == "unknown device" ? "x" : "d";
    EXPECT_FALSE(store.next_push_counter(id, c.handle, c.key)) << c.name;
    EXPECT_EQ(store.with([](sql::Connection& conn) {
      return conn.query_int64("SELECT push_counter FROM devices WHERE id = 'd'");
    }), before) << c.name;
  }

  exec("DELETE FROM devices; DELETE FROM device_push;");
  ready("d");
  // One below the maximum: the next call returns kMax, and the one after that is refused, so the
  // value does not wrap to a negative number.
  exec("UPDATE devices SET push_counter = 9223372036854775806");
  EXPECT_EQ(store.next_push_counter("d", "h", "k"), std::optional<int64_t>(kMax)) << "the last value";
  EXPECT_FALSE(store.next_push_counter("d", "h", "k"));
}

// Re-pairing drops version 2 but keeps the registration and the counter. With the same content key
// still in use, starting again at 1 would repeat a number; the next value is 2.
TEST_F(PushTest, RepairingKeepsTheCounter) {
  ready("d");
  ASSERT_TRUE(store.next_push_counter("d", "h", "k"));
  store.record_device_pairing("d", "Phone", "ios", false);
  EXPECT_FALSE(store.device_seals_v2("d")) << "re-pairing drops version 2";
  ASSERT_TRUE(store.set_push_features("d", true, true, true, true));
  EXPECT_EQ(store.next_push_counter("d", "h", "k"), std::optional<int64_t>(2));
}

// Each thread appends to its own vector, so the store is the one thing they share. 16 times 50
// calls must give 1 to 800 after sorting: a duplicate or a gap would mean that reading and raising
// the counter are not one step.
TEST_F(PushTest, SixteenThreadsGetDistinctConsecutiveValues) {
  ready("d");
  constexpr int kThreads = 16, kEach = 50;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (auto v = store.next_push_counter("d", "h", "k")) got[t].push_back(*v);
    });
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], int64_t(i + 1));
}

TEST_F(PushTest, FeaturesFollowTheAnnouncementAndVersion2OnlyRises) {
  store.record_device_pairing("d", "Phone", "ios", false);
  struct Case { bool ch, ls, cl, v2; bool result; int64_t flags; };
  // Flags pack collapse_hmac, live_sealed and command_len as 4, 2 and 1, so true, false, true is
  // 0b101. From the third case on version 2 is announced as false, yet the result stays true,
  // while the other three flags follow each announcement.
  const Case cases[] = {
      {true, false, true, false, false, 0b101}, {false, true, false, true, true, 0b010},
      {true, true, true, false, true, 0b111},   {false, false, false, false, true, 0b000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.set_push_features("d", c.ch, c.ls, c.cl, c.v2), c.result);
    EXPECT_EQ(store.device_seals_v2("d"), c.result);
    EXPECT_EQ(store.with([](sql::Connection& conn) {
      return conn.query_int64("SELECT collapse_hmac * 4 + live_sealed * 2 + command_len FROM devices");
    }), c.flags);
  }
  ASSERT_TRUE(store.revoke_device("d"));
  EXPECT_FALSE(store.set_push_features("d", false, false, false, true));
  EXPECT_FALSE(store.device_seals_v2("d"));
  EXPECT_EQ(store.with([](sql::Connection& conn) {
    return conn.query_int64("SELECT collapse_hmac + live_sealed + command_len FROM devices");
  }), 0) << "a revoked device is left alone";
  EXPECT_FALSE(store.set_push_features("unknown", true, true, true, true));
}

}  // namespace

}  // namespace TW_UNIT_ID
