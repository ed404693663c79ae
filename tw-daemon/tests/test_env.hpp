#pragma once
// Small helpers shared by the daemon's tests.
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sodium.h>

#include "platform/tests/test_env.hpp"
#include "tw-protocol/src/base/runtime.hpp"

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::testing {

// Standard base64 (padded) to bytes; empty when it does not decode.
inline std::string from_b64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

// Runs `task` to its end on a fresh io_context of the calling thread; its
// result or exception.
template <class T>
T run_task(tw::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    out = std::move(v);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// A runtime served by a thread of its own for the life of the object.
class RunningRuntime {
 public:
  RunningRuntime() : thread_([this] { rt_.run(); }) {}
  ~RunningRuntime() { stop(); }
  // Ends the serving thread; tasks still suspended stay until the object goes.
  // For fixtures whose tasks call back into members that die before it.
  void stop() {
    work_.reset();
    rt_.stop();
    if (thread_.joinable()) thread_.join();
  }
  tw::Runtime& runtime() { return rt_; }
  boost::asio::any_io_executor executor() { return rt_.executor(); }
  // Runs `task` to its end on the runtime; its result or exception.
  template <class T>
  T run(tw::Task<T> task) {
    std::promise<T> done;
    boost::asio::co_spawn(rt_.executor(), std::move(task), [&](std::exception_ptr e, T r) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(r));
    });
    return done.get_future().get();
  }

 private:
  tw::Runtime rt_{2, 2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{rt_.io().get_executor()};
  std::thread thread_;
};

// Runs what is due on `io` at the current virtual time, until nothing more
// runs; timer tasks stay parked on their next wait. Under a virtual clock
// the reactor looks at its timers at least every millisecond, so a moved
// clock is seen within one idle round. (`run_one_for` may give up without
// looking when the thread was held up past its limit: a `poll` after it
// looks once more.)
inline void settle(boost::asio::io_context& io) {
  io.restart();
  for (;;) {
    if (io.poll() > 0) continue;
    if (io.run_one_for(std::chrono::milliseconds(2)) > 0) continue;
    if (io.poll() > 0) continue;
    break;
  }
}
// Moves `clock` by `d` in steps of `step`, settling `io` after each.
inline void advance_settling(tw::VirtualClock& clock, boost::asio::io_context& io, std::chrono::nanoseconds d,
                             std::chrono::nanoseconds step) {
  for (std::chrono::nanoseconds done{0}; done < d; done += step) {
    clock.advance(step);
    settle(io);
  }
}

}  // namespace tarnwell::testing
