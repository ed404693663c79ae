/*
 * Serves steady and wall time either from the system clocks or from two nanosecond counters,
 * chosen on each call by one process-wide flag. VirtualClock fills the counters and then raises
 * the flag; advance and sleep_for move both counters together. Timers reach this through
 * ClockWaitTraits, which shortens their waits while the flag is up.
 */
#include "tw-protocol/src/base/clock.hpp"

#include <atomic>
#include <cassert>
#include <thread>

namespace tw {
namespace {
std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_steady_ns{0};
std::atomic<int64_t> g_wall_ns{0};
}  // namespace

SteadyClock::time_point SteadyClock::now() noexcept {
  if (g_virtual.load(std::memory_order_acquire))
    return time_point(duration(g_steady_ns.load(std::memory_order_acquire)));
  return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

SteadyClock::duration ClockWaitTraits::to_wait_duration(const SteadyClock::duration& d) {
  // Under virtual time a wait of 5 s becomes 1 ms, while 0.4 ms or an already passed (negative)
  // wait stays as it is.
  if (g_virtual.load(std::memory_order_acquire) && d > std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  return d;
}

SteadyClock::duration ClockWaitTraits::to_wait_duration(const SteadyClock::time_point& t) {
  return to_wait_duration(t - SteadyClock::now());
}

int64_t now_ms() noexcept { return now_us() / 1000; }

int64_t now_us() noexcept {
  // The counter holds nanoseconds: 1,700,000,000,000,000,000 gives 1,700,000,000,000,000 us here
  // and 1,700,000,000,000 in now_ms.
  if (g_virtual.load(std::memory_order_acquire)) return g_wall_ns.load(std::memory_order_acquire) / 1000;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_for(std::chrono::nanoseconds d) {
  if (g_virtual.load(std::memory_order_acquire)) {
    g_steady_ns.fetch_add(d.count(), std::memory_order_acq_rel);
    g_wall_ns.fetch_add(d.count(), std::memory_order_acq_rel);
    return;
  }
  std::this_thread::sleep_for(d);
}

VirtualClock::VirtualClock(int64_t wall_start_ms) {
  g_steady_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  g_wall_ns.store(wall_start_ms * 1'000'000);
  // Raised after both counters are set, so a thread that sees the flag also sees their starting
  // values.
  [[maybe_unused]] bool was = g_virtual.exchange(true, std::memory_order_acq_rel);
  assert(!was && "only one VirtualClock at a time");
}

VirtualClock::~VirtualClock() { g_virtual.store(false, std::memory_order_release); }

void VirtualClock::advance(std::chrono::nanoseconds d) {
  g_steady_ns.fetch_add(d.count(), std::memory_order_acq_rel);
  g_wall_ns.fetch_add(d.count(), std::memory_order_acq_rel);
}

// Moves wall time alone; steady time, and so timer deadlines, stay put.
void VirtualClock::set_wall_ms(int64_t ms) { g_wall_ns.store(ms * 1'000'000, std::memory_order_release); }

bool VirtualClock::active() noexcept { return g_virtual.load(std::memory_order_acquire); }

}  // namespace tw
