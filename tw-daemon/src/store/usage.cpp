// Daily usage totals: one row per local calendar day.
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::store {

std::string local_day_key(int64_t unix_ms) {
  // Floor division: a time just before the epoch belongs to 1969-12-31.
  int64_t secs = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) throw tw::errorf("cannot read the local date of {}", unix_ms);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

tw_protocol::rpc::DailyStats Store::daily_usage(std::string_view day) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT turns, input_tokens, output_tokens, cost_usd FROM usage_daily WHERE day = ?1");
    st.bind_all(day);
    tw_protocol::rpc::DailyStats out;
    out.day = std::string(day);
    if (!st.step()) return out;
    const int64_t turns = st.int64(0);
    const int64_t in = st.int64(1);
    const int64_t outp = st.int64(2);
    // The sums only grow from non-negative counts; a negative or oversized
    // stored value is damage, reported rather than wrapped.
    if (turns < 0 || turns > std::numeric_limits<uint32_t>::max() || in < 0 || outp < 0)
      throw tw::errorf("usage row of {} holds out-of-range totals", day);
    out.turns = static_cast<uint32_t>(turns);
    out.input_tokens = static_cast<uint64_t>(in);
    out.output_tokens = static_cast<uint64_t>(outp);
    out.cost_usd = st.real(3);
    return out;
  });
}

}  // namespace tarnwell::store
