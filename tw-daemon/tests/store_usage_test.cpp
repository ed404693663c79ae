/*
 * Checks how an instant becomes the key of a local calendar day and how the stored totals of such
 * a day are read back. The key tests switch the process time zone through a scoped guard, so they
 * must not run beside other threads that use local time. The total tests write rows with plain SQL
 * and read them through the store.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tw-daemon/src/store/store.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;

// Sets the process time zone for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied, since the setenv below may invalidate the pointer getenv returned.
    // tzset then makes the C library take up the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // A variable that was unset before is unset again, as an unset TZ selects the system's default
    // zone.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(UsageDay, LocalDayKeys) {
  // 2026-03-05T20:59:00Z and 21:01Z are 23:59 and 00:01 three hours east.
  constexpr int64_t k2359 = 1'772'744'340'000;
  constexpr int64_t k0001 = k2359 + 2 * 60'000;
  struct Case {
    const char* label;
    const char* tz;
    int64_t at;
    const char* want;
  };
  // POSIX zone text counts hours west of UTC, so "XST-3" is three hours east. The -1 case needs
  // rounding down to whole seconds: cutting -1 / 1000 to 0 would give 1970-01-01 instead of the
  // day before.
  const std::vector<Case> cases = {
      {"23:59 local", "XST-3", k2359, "2026-03-05"},
      {"00:01 local is the next day", "XST-3", k0001, "2026-03-06"},
      {"same instants in UTC share a day", "UTC0", k0001, "2026-03-05"},
      {"epoch", "UTC0", 0, "1970-01-01"},
      {"just before the epoch", "UTC0", -1, "1969-12-31"},
      {"zero-padded month and day", "UTC0", 1'704'153'600'000, "2024-01-02"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(tarnwell::store::local_day_key(c.at), c.want) << c.label;
  }
}

TEST(UsageDay, MissingDayReadsAsZeros) {
  Store store = Store::open(":memory:");
  auto s = store.daily_usage("2026-01-01");
  EXPECT_EQ(s, (tw_protocol::rpc::DailyStats{"2026-01-01", 0, 0, 0, 0.0}));
}

TEST(UsageDay, StoredTotalsAreReadBack) {
  Store store = Store::open(":memory:");
  store.with([](sql::Connection& c) {
    // 9,000,000,000 does not fit in 32 bits, so a narrowing read would change it. The next row's
    // -1 would turn into a huge number if it were converted to an unsigned count.
    c.exec("INSERT INTO usage_daily(day, turns, input_tokens, output_tokens, cost_usd) "
           "VALUES ('2026-01-02', 3, 9000000000, 7, 1.25)");
    c.exec("INSERT INTO usage_daily(day, turns, input_tokens, output_tokens, cost_usd) "
           "VALUES ('2026-01-03', -1, 0, 0, 0)");
  });
  EXPECT_EQ(store.daily_usage("2026-01-02"), (tw_protocol::rpc::DailyStats{"2026-01-02", 3, 9'000'000'000, 7, 1.25}));
  EXPECT_THROW(store.daily_usage("2026-01-03"), tw::Error) << "a damaged row is an error, not a wrapped count";
}

}  // namespace

}  // namespace TW_UNIT_ID
