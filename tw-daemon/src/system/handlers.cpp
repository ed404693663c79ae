/*
 * Connects decoded request parameters to the synchronous folder, snapshot and usage functions.
 * Each coroutine moves its inputs into a closure, hands that to the blocking pool and returns its
 * result, while today_stats queries the store directly on the calling thread.
 */
#include "tw-daemon/src/system/handlers.hpp"

#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/system/folders.hpp"
#include "tw-daemon/src/system/monitor.hpp"

namespace tarnwell::system {

namespace ts = tw_protocol::system;

tw::Task<ts::DirListing> list_dir_request(store::Store store, tw_protocol::rpc::ListDir params) {
  // The closure owns the handle and the path, so the pool thread does not depend on the
  // coroutine's parameters.
  auto work = [store = std::move(store), path = std::move(params.path)] { return list_dir(store, path); };
  co_return co_await tw::run_blocking(std::move(work));
}

tw::Task<std::vector<ts::DirEntry>> search_dirs_request(store::Store store, tw_protocol::rpc::SearchDirs params) {
  // Read before the moves below take params apart.
  const std::size_t limit = params.effective_limit();
  auto work = [store = std::move(store), root = std::move(params.root), query = std::move(params.query), limit] {
    return search_dirs(store, root, query, limit);
  };
  co_return co_await tw::run_blocking(std::move(work));
}

tw::Task<ts::SystemSnapshot> snapshot_request(std::shared_ptr<SystemMonitor> monitor) {
  auto work = [monitor = std::move(monitor)] { return monitor->snapshot(); };
  co_return co_await tw::run_blocking(std::move(work));
}

ts::DailyStats today_stats(const store::Store& store) {
  const auto day = store.daily_usage(store::local_day_key(store::now_ms()));
  return ts::DailyStats{day.day, day.turns, day.input_tokens, day.output_tokens, day.cost_usd};
}

}  // namespace tarnwell::system
