#pragma once
// Runs one coroutine on a fresh runtime while a virtual clock is stepped
// forward, so time limits inside real child-process work can be reached
// without waiting for them.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tw_agent_test {

using namespace std::chrono_literals;

struct Harness {
  tw::VirtualClock clock;
  tw::Runtime rt{2, 2};

  // Runs f() to completion; virtual time moves by `step` for every ~200us of
  // real time until it is done. Returns the result or rethrows.
  template <class T>
  T run(std::function<tw::Task<T>()> f, std::chrono::nanoseconds step = 5ms) {
    std::atomic<bool> done{false};
    std::optional<T> result;
    std::exception_ptr error;
    tw::spawn(rt.executor(), [](std::function<tw::Task<T>()>& f, std::optional<T>& result, std::exception_ptr& error,
                                std::atomic<bool>& done) -> tw::Task<void> {
      try {
        result.emplace(co_await f());
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    }(f, result, error, done), "test");
    auto guard = boost::asio::make_work_guard(rt.io());
    rt.io().restart();
    std::thread runner([&] { rt.run(); });
    while (!done) {
      std::this_thread::sleep_for(200us);
      clock.advance(step);
    }
    guard.reset();
    rt.stop();
    runner.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
};

}  // namespace tw_agent_test
