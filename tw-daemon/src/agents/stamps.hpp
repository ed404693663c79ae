#pragma once
// The time stamps the agents' records carry.
#include <cstdint>

#include "tw-protocol/src/base/clock.hpp"

namespace tarnwell::agents {

// Milliseconds since the Unix epoch, 0 for a clock set before 1970: stamps
// are stored and sent, and never negative.
inline int64_t wall_ms() {
  const int64_t now = tw::now_ms();
  return now < 0 ? 0 : now;
}

}  // namespace tarnwell::agents
