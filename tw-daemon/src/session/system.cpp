// The methods of the daemon and its computer: the server's own card and
// release notes, self-update through the updater seam, the folder browser
// and search, and the system snapshot. Folder reads and the snapshot run on
// the blocking pool (system/handlers.hpp).
#include <utility>

#include "tw-daemon/src/release_notes.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/system/handlers.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

service::Updater& updater(const Ctx& c) {
  if (!c.app->updater) throw tw::Error("self-update is not available");
  return *c.app->updater;
}

}  // namespace

// ---- server ----

tw::Task<std::string> server_info(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetServerInfo>(raw);
  co_return result(c.app->server_info().to_record());
}

tw::Task<std::string> server_release_notes(Ctx&, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetReleaseNotes>(raw);
  co_return result(release_notes::since(p.since));
}

// ---- self-update ----

tw::Task<std::string> update_get(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetUpdate>(raw);
  co_return result(updater(c).state());
}

tw::Task<std::string> update_check(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::CheckUpdate>(raw);
  auto op = updater(c).run(c.app, false, false);
  const auto info = co_await std::move(op);
  co_return result(info);
}

tw::Task<std::string> update_install(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::InstallUpdate>(raw);
  service::Updater& u = updater(c);
  const auto offered = u.state().latest;
  c.store().audit(caller_label(*c.peer), "update.install", offered.value_or(""));
  co_return result(u.request_install(c.app));
}

// ---- folders and the system snapshot ----

tw::Task<std::string> fs_list_dir(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ListDir>(raw);
  store::Store db = c.store();
  auto listing = co_await system::list_dir_request(std::move(db), std::move(p));
  co_return result(listing);
}

tw::Task<std::string> fs_search_dirs(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SearchDirs>(raw);
  store::Store db = c.store();
  auto found = co_await system::search_dirs_request(std::move(db), std::move(p));
  co_return result(found);
}

tw::Task<std::string> system_snapshot(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetSystemSnapshot>(raw);
  if (!c.app->monitor) throw tw::Error("system snapshot is not available");
  auto monitor = c.app->monitor;
  auto snap = co_await system::snapshot_request(std::move(monitor));
  co_return result(snap);
}

}  // namespace tarnwell::session
