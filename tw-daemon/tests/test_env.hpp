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
#include "tw-protocol/tests/running_runtime.hpp"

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
