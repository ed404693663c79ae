#pragma once
// The daemon's use of the C library's allocator (glibc malloc).
//
// The allocator keeps what a burst freed (a fan-out to many panels, a long
// turn, a screen stream) inside its arenas for reuse, and by default gives
// every thread that allocates an arena of its own: a daemon of a dozen
// threads kept megabytes it no longer used, spread over as many arenas.
// `tune_allocator` caps the arenas once, before the runtime's threads
// start; `keep_released` then hands free pages back to the system every
// `kReleasePeriod` while the allocator holds at least `kReleaseThreshold`
// free, so memory returns to its resting level within that period of a
// burst ending. Neither changes what the daemon does, only what it keeps.
#include <chrono>
#include <cstddef>

#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::memory {

inline constexpr int kArenas = 2;
inline constexpr std::size_t kReleaseThreshold = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kReleasePeriod{15};

// Caps the allocator's arenas at kArenas, unless the environment already
// chose (MALLOC_ARENA_MAX or GLIBC_TUNABLES). Call before starting threads.
void tune_allocator();

// Bytes the allocator holds free in its arenas (freed, not yet returned).
std::size_t free_bytes();

// Returns the allocator's free pages to the system when it holds at least
// `threshold` free; true when it did. Walks every arena under its lock, so
// it runs off the hot paths (a few milliseconds after a large burst).
bool release_free(std::size_t threshold = kReleaseThreshold);

// Calls `release_free` every `period`, on the blocking pool, until cancelled
// or the runtime stops.
tw::Task<void> keep_released(std::chrono::nanoseconds period = kReleasePeriod);

}  // namespace tarnwell::memory
