/*
 * Limits glibc's malloc arenas and returns free pages to the system in an endless timed loop; with
 * other C libraries the functions are stubs, so callers need no conditionals.
 */
#include "tw-daemon/src/memory.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tw-protocol/src/base/race.hpp"

namespace tarnwell::memory {

// Other C libraries keep no per-thread arenas and have no trim: there these
// do nothing.
#if defined(__GLIBC__)
void tune_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
  mallopt(M_ARENA_MAX, kArenas);
}

std::size_t free_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks + info.fsmblks;
}

bool release_free(std::size_t threshold) {
  if (free_bytes() < threshold) return false;
  // The argument 0 asks for no spare room at the heap's top.
  malloc_trim(0);
  return true;
}
#else
void tune_allocator() {}
std::size_t free_bytes() { return 0; }
bool release_free(std::size_t) { return false; }
#endif

tw::Task<void> keep_released(std::chrono::nanoseconds period) {
  for (;;) {
    co_await tw::sleep(period);
    // Trimming can take milliseconds, so it stays off the runtime's own threads.
    co_await tw::run_blocking([] { return release_free(); });
  }
}

}  // namespace tarnwell::memory
