#pragma once
// A `tw::Runtime` served by a thread of its own, for the tests of tw-protocol
// and every library above it (the daemon's tests take it through
// tw-daemon/tests/test_env.hpp).
#include <future>
#include <optional>
#include <thread>

#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::testing {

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

}  // namespace tarnwell::testing
