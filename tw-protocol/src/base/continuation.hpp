#pragma once
// An asynchronous operation awaited as the continuation of the task that
// starts it (`continued`): its steps are queued on the thread that runs the
// task, where they run next, instead of being handed to another of the
// runtime's threads.
//
// Asio queues a step of a composed operation that completes at once (a
// socket write the kernel took whole) on the current thread only when the
// handler says it continues the current work (`asio_handler_is_continuation`);
// otherwise it wakes another thread to run it, and the thread that started
// it goes to sleep. A WebSocket message of 434 KB is written as 106 frames
// of 4 KiB, each such a step: without this mark each of them was a hand-over
// between threads (a futex wake and a context switch), most of the time the
// message took. With it the frames go out one after another on one thread,
// as a blocking writer would send them; what is written, and when the
// awaiting task resumes (after the whole operation), does not change. A step
// that has to wait (a full socket buffer) waits in the reactor as before.
//
// Use it only where the awaiting task does nothing else meanwhile (it is
// suspended on the operation), which is what awaiting means.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tw {

namespace detail {

// A completion handler marked as the continuation of the current work; it
// keeps the wrapped handler's executor, allocator and cancellation slot.
template <class Handler>
struct ContinuingHandler {
  Handler handler_;
  template <class... A>
  void operator()(A&&... args) {
    std::move(handler_)(std::forward<A>(args)...);
  }
};

template <class Handler>
inline bool asio_handler_is_continuation(ContinuingHandler<Handler>*) {
  return true;
}

}  // namespace detail

// Awaits `start(handler)` (which starts an operation completing with
// `Signature`) as a tuple of its results, the handler marked as a
// continuation, e.g.
//   auto [ec, n] = co_await tw::continued<void(error_code, size_t)>(
//       [&](auto h) { ws.async_write(buffer, std::move(h)); });
template <class Signature, class Start>
auto continued(Start start) {
  // The token is only read while the awaitable is made (it holds no state).
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  return boost::asio::async_initiate<decltype(token), Signature>(
      [start = std::move(start)](auto handler) mutable {
        start(detail::ContinuingHandler<std::decay_t<decltype(handler)>>{std::move(handler)});
      },
      token);
}

}  // namespace tw

namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, tw::detail::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tw::detail::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const tw::detail::ContinuingHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
