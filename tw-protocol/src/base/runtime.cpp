/*
 * Runs the io_context across several threads and publishes the blocking pool through a
 * process-wide pointer, so free functions reach it without a Runtime.
 */
#include "tw-protocol/src/base/runtime.hpp"

#include <atomic>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tw {
namespace {
std::atomic<asio::thread_pool*> g_pool{nullptr};
}

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : threads_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())),
      io_(static_cast<int>(threads_)),
      blocking_(blocking_threads) {
  g_pool.store(&blocking_);
}

Runtime::~Runtime() {
  io_.stop();
  blocking_.join();
  asio::thread_pool* self = &blocking_;
  // Clears the pointer only if it still names this pool; a Runtime constructed later has replaced
  // it and stays published.
  g_pool.compare_exchange_strong(self, nullptr);
}

void Runtime::run() {
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread also runs the io_context: `threads_` of 4 means three
  // workers.
  for (unsigned i = 1; i < threads_; ++i) workers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : workers) t.join();
}

void Runtime::stop() { io_.stop(); }

asio::thread_pool& blocking_pool() {
  if (auto* p = g_pool.load()) return *p;
  static asio::thread_pool fallback(4);
  return fallback;
}

void log_task_failure(std::string_view task, std::exception_ptr e) {
  log::error("panic", "panicked at task {}:\n{}", task, to_error(e).message());
}

}  // namespace tw
