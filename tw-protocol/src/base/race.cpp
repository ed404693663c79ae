#include "tw-protocol/src/base/race.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tw {

namespace {

// The race between `op` and the limit, run on its own strand (see the header).
Task<bool> race_limit(std::chrono::nanoseconds limit, Task<void> op) {
  // The first of the two to finish decides, whether it succeeded or threw;
  // the other is cancelled and waited for.
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex);
  timer.expires_after(limit);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  co_return false;
}

// Index of the first of `a`, `b` to finish; `a` is started first.
Task<int> race_two(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const int first = static_cast<int>(order[0]);
  std::exception_ptr err = first == 0 ? a_error : b_error;
  if (err) std::rethrow_exception(err);
  co_return first;
}

}  // namespace

Task<bool> within(std::chrono::nanoseconds limit, Task<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = race_limit(limit, std::move(op));
  bool finished = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return finished;
}

Task<int> first_of(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  const bool swap = random_below(2) == 1;
  if (!swap) {
    auto task = race_two(std::move(a), std::move(b));
    int first = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_return first;
  }
  auto task = race_two(std::move(b), std::move(a));
  int first = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return 1 - first;
}

Task<void> sleep(std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tw
