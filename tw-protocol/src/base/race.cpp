#include "tw-protocol/src/base/race.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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

// The bridge between a caller's cancellation and a race on its strand.
// Asio's co_spawn with use_awaitable hands the strand a raw pointer to a
// signal that dies with the finished operation, so a cancellation arriving
// just as the race finishes (an outer race cancelling this one while it
// completes) would emit into freed memory. Here the signal is shared by
// both sides and emitted on the strand only while the race still runs.
struct Bridge {
  asio::cancellation_signal signal;
  bool done = false;  // touched on the strand only
};

template <class T>
Task<T> await_on(asio::strand<asio::any_io_executor> strand, Task<T> task) {
  auto bridge = std::make_shared<Bridge>();
  auto init = [bridge, strand](auto handler, Task<T> task) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([bridge, strand](asio::cancellation_type type) {
        asio::dispatch(strand, [bridge, type] {
          if (!bridge->done) bridge->signal.emit(type);
        });
      });
    }
    auto caller = asio::get_associated_executor(handler);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       bridge->signal.slot(),
                       [bridge, caller, handler = std::move(handler)](std::exception_ptr e, T value) mutable {
                         bridge->done = true;
                         asio::post(caller, [handler = std::move(handler), e, value]() mutable {
                           std::move(handler)(e, value);
                         });
                       }));
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(init), asio::use_awaitable, std::move(task));
  // An exception_ptr first in the signature is rethrown by the await.
  T value = co_await std::move(op);
  co_return value;
}

}  // namespace

Task<bool> within(std::chrono::nanoseconds limit, Task<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = race_limit(limit, std::move(op));
  auto raced = await_on(std::move(strand), std::move(task));
  const bool finished = co_await std::move(raced);
  co_return finished;
}

Task<int> first_of(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  const bool swap = random_below(2) == 1;
  auto task = swap ? race_two(std::move(b), std::move(a)) : race_two(std::move(a), std::move(b));
  auto raced = await_on(std::move(strand), std::move(task));
  const int first = co_await std::move(raced);
  co_return swap ? 1 - first : first;
}

namespace {

Task<bool> finished(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace

Task<void> on_strand(Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto body = finished(std::move(task));
  auto op = await_on(std::move(strand), std::move(body));
  co_await std::move(op);
}

Task<void> sleep(std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tw
