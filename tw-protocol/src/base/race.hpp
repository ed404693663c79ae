#pragma once
// Races between tasks: a time limit around one task (`within`) and the first
// of two tasks (`first_of`); and a task awaited on a strand of its own
// (`on_strand`), which races only its caller's cancellation. Each race, its branches and its timer run on a
// strand of their own: Asio's parallel group registers its cancellation
// handler only after it has started both branches, and cancellation slots
// are not thread-safe, so on the multi-threaded io_context a race awaited
// directly could lose a later cancellation of its caller. The loser is
// cancelled and waited for before the race returns, so nothing it borrowed
// outlives the call. Build further races on these, not on a bare
// `make_parallel_group`.
#include <chrono>

#include "tw-protocol/src/base/runtime.hpp"

namespace tw {

// Runs `op` under a time limit measured on tw::Timer. True when `op`
// finished, false when the limit passed first (then `op` was cancelled and
// has unwound). An exception from `op` propagates.
Task<bool> within(std::chrono::nanoseconds limit, Task<void> op);

// Runs `a` and `b` together and returns the index (0 or 1) of the one that
// finished first, whether it returned or threw; the other is cancelled and
// waited for. The two are started in random order, so when both are ready
// at once neither side always wins. An exception from the winner propagates.
Task<int> first_of(Task<void> a, Task<void> b);

// Runs `task` on a strand of its own (made from the caller's executor) and
// waits for it. A cancellation of the caller is passed on, emitted on that
// strand and only while `task` still runs, so it can neither race the
// task's own cancellation handlers nor reach one that has gone. An
// exception from `task` propagates.
Task<void> on_strand(Task<void> task);

// Sleeps `d` on tw::Timer (virtual under tw::VirtualClock); cancellable.
Task<void> sleep(std::chrono::nanoseconds d);

}  // namespace tw
