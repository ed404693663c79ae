#pragma once
// The request bodies of the folder, system and usage methods, ready for the
// session dispatcher: decoded params in, result records out. The folder
// walks and the system snapshot block, so each runs once on the runtime's
// blocking pool (`tw::run_blocking`) with its own copy of the store handle;
// the calling task only waits. Failures, including a failure of the
// blocking task itself, come out of the await as tw::Error (or the
// exception that ended the task) and become the request's error.
//
//   fs.list_dir       list_dir_request(store, ListDir)
//   fs.search_dirs    search_dirs_request(store, SearchDirs)  (limit: 30, at most 100)
//   system.snapshot   snapshot_request(monitor)
//   stats.today       today_stats(store)  (the local day; quick, so direct)
#include <memory>
#include <vector>

#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/rpc/params.hpp"
#include "tw-protocol/src/system.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::system {

class SystemMonitor;

tw::Task<tw_protocol::system::DirListing> list_dir_request(store::Store store, tw_protocol::rpc::ListDir params);
tw::Task<std::vector<tw_protocol::system::DirEntry>> search_dirs_request(store::Store store,
                                                                         tw_protocol::rpc::SearchDirs params);
tw::Task<tw_protocol::system::SystemSnapshot> snapshot_request(std::shared_ptr<SystemMonitor> monitor);

// The totals of today in the machine's local time zone ("%Y-%m-%d" of the
// current time), zeros when nothing was recorded. Store errors pass up.
tw_protocol::system::DailyStats today_stats(const store::Store& store);

}  // namespace tarnwell::system
