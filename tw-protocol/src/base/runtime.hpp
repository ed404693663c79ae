#pragma once
// The asynchronous runtime: one multi-threaded io_context on which every task
// runs as a C++20 coroutine (asio::awaitable), plus a pool for blocking work
// (git, system tools, password hashing). Tasks are started with `spawn`,
// which logs an escaping exception instead of losing it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tw {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // threads == 0: one per core (at least 2).
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs the io_context on this thread and the worker threads until it runs
  // out of work or `stop` is called.
  void run();
  void stop();

 private:
  unsigned threads_;
  asio::io_context io_;
  asio::thread_pool blocking_;
};

// The blocking pool of the runtime in use (a process-wide fallback pool when none exists).
asio::thread_pool& blocking_pool();

// Logs a task's escaping exception under target "panic".
void log_task_failure(std::string_view task, std::exception_ptr e);

// Starts `task` detached; an exception that escapes it is logged.
template <class Executor>
void spawn(Executor ex, Task<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, e);
  });
}

// Runs f() on `pool`; the coroutine resumes on its own executor with f's
// result or exception. f cannot be interrupted: a caller cancelled meanwhile
// still waits for it and fails at its next await. The caller's cancellation
// is kept from the pool's coroutine on purpose: Asio 1.81 ends a spawned
// coroutine that was cancelled while it never suspended by throwing past its
// completion, which terminates the process.
template <class F>
auto run_blocking_on(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named locals, not temporaries inside the co_await: g++ 12 destroys such
  // temporaries wrongly. The pool's coroutine owns the callable while it runs.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  auto op = asio::co_spawn(pool, std::move(job),
                           asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(op);
}

// Runs f() on the runtime's blocking pool (see `run_blocking_on`).
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  return run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace tw
