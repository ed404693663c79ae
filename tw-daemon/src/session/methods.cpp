// The one table of the session's methods: row i holds the handler of the
// catalogue's method i (tw-protocol/src/rpc/catalogue.cpp), so finding a
// handler is one index. The handlers live in the files of their areas
// (handlers.hpp lists them).
#include <array>
#include <cstddef>
#include <utility>

#include "tw-daemon/src/session/handlers.hpp"

namespace tarnwell::session {
namespace {

using tw_protocol::rpc::Method;

// Each row pairs a method with its handler; the lookup reads only the handler, and the method is
// kept so the order can be checked at compile time. A new method needs its row at the same
// position it has in the catalogue, not simply at the end or beside related names: AgentsImage,
// for example, sits between ScreenType and ScreenClipboardGet. The array's length is the
// catalogue's method count, so a surplus row does not compile, while a forgotten one leaves the
// last row zero-filled, with method 0 and a null handler.
constexpr std::array<std::pair<Method, Handler>, tw_protocol::rpc::kMethodCount> kMethods{{
    {Method::ShareState, &share_state},
    {Method::ShareInvite, &share_invite},
    {Method::ShareJoin, &share_join},
    {Method::ShareVerify, &share_verify},
    {Method::ShareAccept, &share_accept},
    {Method::ShareEnd, &share_end},
    {Method::ShareDismiss, &share_dismiss},
    {Method::ShareExtend, &share_extend},
    {Method::ShareSetRules, &share_set_rules},
    {Method::ShareLog, &share_log},
    {Method::SharePeers, &share_peers},
    {Method::SharePeerUpdate, &share_peer_update},
    {Method::ServerInfo, &server_info},
    {Method::ServerReleaseNotes, &server_release_notes},
    {Method::UpdateGet, &update_get},
    {Method::UpdateCheck, &update_check},
    {Method::UpdateInstall, &update_install},
    {Method::ClientFeatures, &client_features},
    {Method::ClientJournal, &client_journal},
    {Method::AgentsList, &agents_list},
    {Method::AgentsCreate, &agents_create},
    {Method::AgentsSend, &agents_send},
    {Method::AgentsUnqueue, &agents_unqueue},
    {Method::AgentsSendQueuedNow, &agents_send_queued_now},
    {Method::AgentsInterrupt, &agents_interrupt},
    {Method::AgentsStopTask, &agents_stop_task},
    {Method::AgentsTaskOutput, &agents_task_output},
    {Method::AgentsRespond, &agents_respond},
    {Method::AgentsSetMode, &agents_set_mode},
    {Method::AgentsSwitchProvider, &agents_switch_provider},
    {Method::AgentsSetModel, &agents_set_model},
    {Method::AgentsRename, &agents_rename},
    {Method::AgentsArchive, &agents_archive},
    {Method::AgentsDelete, &agents_delete},
    {Method::TimelineSubscribe, &timeline_subscribe},
    {Method::TimelineUnsubscribe, &timeline_unsubscribe},
    {Method::TimelineFetch, &timeline_fetch},
    {Method::ProvidersList, &providers_list},
    {Method::ProfileInterests, &profile_interests},
    {Method::FsListDir, &fs_list_dir},
    {Method::ScreenFrame, &screen_frame},
    {Method::ScreenClick, &screen_click},
    {Method::ScreenType, &screen_type},
    {Method::AgentsImage, &agents_image},
    {Method::ScreenClipboardGet, &screen_clipboard_get},
    {Method::ScreenClipboardSet, &screen_clipboard_set},
    {Method::FsSearchDirs, &fs_search_dirs},
    {Method::SystemSnapshot, &system_snapshot},
    {Method::UsageLimits, &usage_limits},
    {Method::StatsToday, &stats_today},
    {Method::JobsList, &jobs_list},
    {Method::JobsSave, &jobs_save},
    {Method::JobsDelete, &jobs_delete},
    {Method::JobsRunNow, &jobs_run_now},
    {Method::JobsCancelRun, &jobs_cancel_run},
    {Method::JobsRuns, &jobs_runs},
    {Method::JobsPreviewSchedule, &jobs_preview_schedule},
    {Method::DevicesList, &devices_list},
    {Method::SessionsList, &sessions_list},
    {Method::SessionsImport, &sessions_import},
    {Method::AuthChallenge, &auth_challenge},
    {Method::DevicesApprovalStatus, &devices_approval_status},
    {Method::DevicesRegisterApprovalKey, &devices_register_approval_key},
    {Method::DevicesSetRole, &devices_set_role},
    {Method::DevicesRevoke, &devices_revoke},
    {Method::AwaySet, &away_set},
    {Method::AwayEnd, &away_end},
    {Method::AwayGet, &away_get},
    {Method::AwaySummary, &away_summary},
    {Method::NotifySetPrefs, &notify_set_prefs},
    {Method::NotifyTest, &notify_test},
    {Method::PushRegister, &push_register},
    {Method::PushLiveRegister, &push_live_register},
    {Method::PushLiveEnd, &push_live_end},
    {Method::TrustList, &trust_list},
    {Method::TrustAdd, &trust_add},
    {Method::TrustRemove, &trust_remove},
    {Method::TrustDismiss, &trust_dismiss},
    {Method::DevicesPairingOffer, &devices_pairing_offer},
    {Method::PairingOpen, &pairing_open},
    {Method::PairingPending, &pairing_pending},
    {Method::PairingConfirm, &pairing_confirm},
    {Method::PairingRefuse, &pairing_refuse},
}};

// Row i is method i. (Function addresses are no constant expressions under
// the sanitizers, so the table's test checks that each row has a handler of
// its own.)
constexpr bool rows_follow_the_catalogue() {
  // Walks the whole array, including rows that were left zero-filled. Such a row holds method 0,
  // which differs from its index anywhere past row 0, so a forgotten row is caught here as well as
  // a misplaced one.
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    // With ShareInvite and ShareJoin swapped, row 1 would hold method 2, and the comparison fails
    // at i = 1.
    if (kMethods[i].first != static_cast<Method>(i)) return false;
  }
  return true;
}
// Stops the build when the order is broken, which lets the lookup go without a search or a runtime
// check. It compares the methods alone: a row that names the right method beside another method's
// handler still passes.
static_assert(rows_follow_the_catalogue(), "the table must follow the method catalogue, one row for each method");

}  // namespace

// Uses the method's number directly as the row, so ShareVerify, number 3, yields the fourth row's
// handler. There is no range check: m must be a method of the catalogue, and a number taken from
// outside has to be validated before it is cast to Method. The handler is only returned here;
// calling it is up to the caller.
Handler handler_of(Method m) { return kMethods[static_cast<std::size_t>(m)].second; }

}  // namespace tarnwell::session
