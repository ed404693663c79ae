#pragma once
// Time. Records and tables carry i64 milliseconds since the Unix epoch
// (`now_ms`). Timeouts and intervals run on `tw::Timer`, an Asio timer over
// `SteadyClock`. Both clocks can be switched to virtual time by a test
// (`VirtualClock`), so every deadline can be exercised without sleeping.
#include <chrono>
#include <cstdint>

namespace tw {

// Monotonic clock; real steady time unless a VirtualClock is active.
struct SteadyClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<SteadyClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Wait traits for Asio: under virtual time the reactor wakes at least every
// millisecond so that timers notice a clock that was moved forward.
struct ClockWaitTraits {
  static SteadyClock::duration to_wait_duration(const SteadyClock::duration& d);
  static SteadyClock::duration to_wait_duration(const SteadyClock::time_point& t);
};

// Milliseconds since the Unix epoch (wall clock; virtual under VirtualClock).
int64_t now_ms() noexcept;
// Microseconds since the Unix epoch, for log stamps.
int64_t now_us() noexcept;

// Blocks the calling thread for `d`; under a VirtualClock it moves virtual
// time forward by `d` instead, so blocking wait loops run instantly in tests.
void sleep_for(std::chrono::nanoseconds d);

// Test control of time. While one exists, SteadyClock starts at the real
// steady time of its creation and moves only by `advance`; `now_ms` starts at
// `wall_start_ms` and moves with it. Only one may exist at a time.
class VirtualClock {
 public:
  explicit VirtualClock(int64_t wall_start_ms = 1'700'000'000'000);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void advance(std::chrono::nanoseconds d);
  void set_wall_ms(int64_t ms);
  static bool active() noexcept;
};

}  // namespace tw
