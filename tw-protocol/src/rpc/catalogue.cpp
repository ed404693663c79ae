#include "tw-protocol/src/rpc/catalogue.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tw_protocol::rpc {

namespace {

using M = Method;

constexpr std::array<MethodInfo, kMethodCount> kCatalogue{{
    {M::ShareState, "share.state", "GetShare", "ShareState?"},
    {M::ShareInvite, "share.invite", "ShareInvite", "ShareState"},
    {M::ShareJoin, "share.join", "ShareJoin", "ShareState"},
    {M::ShareVerify, "share.verify", "ShareVerify", "{}"},
    {M::ShareAccept, "share.accept", "ShareAccept", "ShareState"},
    {M::ShareEnd, "share.end", "ShareEndNow", "{}"},
    {M::ShareDismiss, "share.dismiss", "ShareDismiss", "{}"},
    {M::ShareExtend, "share.extend", "ShareExtend", "ShareState"},
    {M::ShareSetRules, "share.set_rules", "ShareSetRules", "ShareState"},
    {M::ShareLog, "share.log", "GetShareLog", "ShareLogPage"},
    {M::SharePeers, "share.peers", "ListSharePeers", "[SharePeer]"},
    {M::SharePeerUpdate, "share.peer_update", "UpdateSharePeer", "[SharePeer]"},
    {M::ServerInfo, "server.info", "GetServerInfo", "ServerInfo"},
    {M::ServerReleaseNotes, "server.release_notes", "GetReleaseNotes", "[ReleaseNote]"},
    {M::UpdateGet, "update.get", "GetUpdate", "UpdateInfo"},
    {M::UpdateCheck, "update.check", "CheckUpdate", "UpdateInfo"},
    {M::UpdateInstall, "update.install", "InstallUpdate", "UpdateInfo"},
    {M::ClientFeatures, "client.features", "SetClientFeatures", "ClientFeaturesAck"},
    {M::ClientJournal, "client.journal", "ClientJournal", "{}"},
    {M::AgentsList, "agents.list", "ListAgents", "[AgentSummary]"},
    {M::AgentsCreate, "agents.create", "CreateAgent", "AgentSummary"},
    {M::AgentsSend, "agents.send", "SendMessage", "SendOutcome"},
    {M::AgentsUnqueue, "agents.unqueue", "UnqueueMessage", "{}"},
    {M::AgentsSendQueuedNow, "agents.send_queued_now", "SendQueuedNow", "{}"},
    {M::AgentsInterrupt, "agents.interrupt", "InterruptAgent", "{}"},
    {M::AgentsStopTask, "agents.stop_task", "StopBackgroundTask", "{}"},
    {M::AgentsTaskOutput, "agents.task_output", "GetTaskOutput", "TaskOutput"},
    {M::AgentsRespond, "agents.respond", "RespondPermission", "{}"},
    {M::AgentsSetMode, "agents.set_mode", "SetAgentMode", "{}"},
    {M::AgentsSwitchProvider, "agents.switch_provider", "SwitchProvider", "SwitchOutcome"},
    {M::AgentsSetModel, "agents.set_model", "SetAgentModel", "{}"},
    {M::AgentsRename, "agents.rename", "RenameAgent", "{}"},
    {M::AgentsArchive, "agents.archive", "ArchiveAgent", "{}"},
    {M::AgentsDelete, "agents.delete", "DeleteAgent", "{}"},
    {M::TimelineSubscribe, "timeline.subscribe", "SubscribeTimeline", "TimelinePage"},
    {M::TimelineUnsubscribe, "timeline.unsubscribe", "UnsubscribeTimeline", "{}"},
    {M::TimelineFetch, "timeline.fetch", "FetchTimeline", "TimelinePage"},
    {M::ProvidersList, "providers.list", "ListProviders", "[ProviderInfo]"},
    {M::ProfileInterests, "profile.interests", "GetInterests", "InterestProfile"},
    {M::FsListDir, "fs.list_dir", "ListDir", "DirListing"},
    {M::ScreenFrame, "screen.frame", "GetScreenFrame", "ScreenFrame"},
    {M::ScreenClick, "screen.click", "ScreenClick", "{}"},
    {M::ScreenType, "screen.type", "ScreenType", "{}"},
    {M::AgentsImage, "agents.image", "GetAgentImage", "ImageAttachment"},
    {M::ScreenClipboardGet, "screen.clipboard_get", "GetClipboard", "Clipboard"},
    {M::ScreenClipboardSet, "screen.clipboard_set", "SetClipboard", "{}"},
    {M::FsSearchDirs, "fs.search_dirs", "SearchDirs", "[DirEntry]"},
    {M::SystemSnapshot, "system.snapshot", "GetSystemSnapshot", "SystemSnapshot"},
    {M::UsageLimits, "usage.limits", "GetUsageLimits", "[ProviderLimits]"},
    {M::StatsToday, "stats.today", "GetTodayStats", "DailyStats"},
    {M::JobsList, "jobs.list", "ListJobs", "[Job]"},
    {M::JobsSave, "jobs.save", "SaveJob", "Job"},
    {M::JobsDelete, "jobs.delete", "DeleteJob", "{}"},
    {M::JobsRunNow, "jobs.run_now", "RunJobNow", "JobRun"},
    {M::JobsCancelRun, "jobs.cancel_run", "CancelJobRun", "{}"},
    {M::JobsRuns, "jobs.runs", "ListJobRuns", "[JobRun]"},
    {M::JobsPreviewSchedule, "jobs.preview_schedule", "PreviewSchedule", "[i64]"},
    {M::DevicesList, "devices.list", "ListDevices", "[DeviceInfo]"},
    {M::SessionsList, "sessions.list", "ListSessions", "[SessionInfo]"},
    {M::SessionsImport, "sessions.import", "ImportSession", "AgentSummary"},
    {M::AuthChallenge, "auth.challenge", "GetApprovalChallenge", "ApprovalChallenge"},
    {M::DevicesApprovalStatus, "devices.approval_status", "GetApprovalStatus", "ApprovalStatus"},
    {M::DevicesRegisterApprovalKey, "devices.register_approval_key", "RegisterApprovalKey", "{}"},
    {M::DevicesSetRole, "devices.set_role", "SetDeviceRole", "{}"},
    {M::DevicesRevoke, "devices.revoke", "RevokeDevice", "{}"},
    {M::AwaySet, "away.set", "SetAway", "AwayStatus"},
    {M::AwayEnd, "away.end", "EndAway", "AwayStatus"},
    {M::AwayGet, "away.get", "GetAway", "AwayStatus"},
    {M::AwaySummary, "away.summary", "GetAwaySummary", "AwaySummary"},
    {M::NotifySetPrefs, "notify.set_prefs", "SetNotifyPrefs", "{}"},
    {M::NotifyTest, "notify.test", "SendTestNotification", "TestNotificationResult"},
    {M::PushRegister, "push.register", "RegisterPush", "PushStatus"},
    {M::PushLiveRegister, "push.live_register", "RegisterLive", "{}"},
    {M::PushLiveEnd, "push.live_end", "EndLive", "{}"},
    {M::TrustList, "trust.list", "ListTrust", "TrustList"},
    {M::TrustAdd, "trust.add", "AddTrust", "TrustRule"},
    {M::TrustRemove, "trust.remove", "RemoveTrust", "{}"},
    {M::TrustDismiss, "trust.dismiss", "DismissTrust", "{}"},
    {M::DevicesPairingOffer, "devices.pairing_offer", "GetPairingOffer", "PairingOfferInfo"},
    {M::PairingOpen, "pairing.open", "OpenPairing", "PairingOfferInfo"},
    {M::PairingPending, "pairing.pending", "GetPendingPairing", "PendingDevice?"},
    {M::PairingConfirm, "pairing.confirm", "ConfirmPairing", "{}"},
    {M::PairingRefuse, "pairing.refuse", "RefusePairing", "{}"},
}};

constexpr bool in_order() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    if (static_cast<std::size_t>(kCatalogue[i].method) != i) return false;
  return true;
}
static_assert(in_order(), "catalogue rows must follow the Method enumeration");

}  // namespace

const std::array<MethodInfo, kMethodCount>& catalogue() { return kCatalogue; }

const MethodInfo& info(Method m) { return kCatalogue[static_cast<std::size_t>(m)]; }

std::optional<Method> find_method(std::string_view name) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, Method>();
    for (const auto& row : kCatalogue) map->emplace(row.name, row.method);
    return map;
  }();
  auto it = index->find(name);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

}  // namespace tw_protocol::rpc
