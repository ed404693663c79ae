#pragma once
// Runs one coroutine on a fresh runtime while a virtual clock is stepped
// forward whenever the system is idle, so time limits around real child
// processes are reached without waiting for them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-agent/tests/test_files.hpp"

namespace tw_agent_test {

using namespace std::chrono_literals;

struct Harness {
  tw::VirtualClock clock;
  tw::Runtime rt{2, 2};
  // How far virtual time moves after each quiet millisecond; a running body
  // may change it (e.g. to let a long limit pass only once its program has
  // started).
  std::atomic<std::int64_t> step_ns{0};
  // Benchmarks set this: an idle loop yields instead of sleeping, so work
  // handed back from another thread is taken up at once and latencies
  // measure the system, not the loop's naps.
  bool spin = false;

  void set_step(std::chrono::nanoseconds step) { step_ns = step.count(); }

  // Runs f() to completion and returns its result or rethrows; `step` 0
  // keeps virtual time still.
  template <class T>
  T run(std::function<tw::Task<T>()> f, std::chrono::nanoseconds step = 5ms) {
    std::atomic<bool> done{false};
    std::optional<T> result;
    std::exception_ptr error;
    set_step(step);
    tw::spawn(rt.executor(), [](std::function<tw::Task<T>()>& f, std::optional<T>& result, std::exception_ptr& error,
                                std::atomic<bool>& done) -> tw::Task<void> {
      try {
        result.emplace(co_await f());
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    }(f, result, error, done), "test");
    // The io_context runs on this thread. Virtual time moves by `step` only
    // after a quiet millisecond in which no handler ran, so a deadline is
    // reached while the system waits, not while it works.
    rt.io().restart();
    auto quiet_since = std::chrono::steady_clock::now();
    while (!done) {
      if (rt.io().poll() > 0) {
        quiet_since = std::chrono::steady_clock::now();
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      const std::chrono::nanoseconds step_now{step_ns.load()};
      if (step_now.count() > 0 && now - quiet_since > 1ms) {
        clock.advance(step_now);
        quiet_since = now;
      } else if (spin) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
};

}  // namespace tw_agent_test
