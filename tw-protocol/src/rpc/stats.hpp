#pragma once
// The "today" statistics: totals of the turns recorded on one local day.
#include <cstdint>
#include <string>

namespace tw_protocol::rpc {

struct DailyStats {
  std::string day;  // local date, "%Y-%m-%d"
  uint32_t turns = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0;
  bool operator==(const DailyStats&) const = default;
};

}  // namespace tw_protocol::rpc
