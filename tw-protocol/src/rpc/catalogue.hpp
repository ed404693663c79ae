#pragma once
// The method catalogue: every method name a client may put in a request
// frame, in the order the dispatcher holds them, with the names of its params
// and result records. Names are compared exactly (case-sensitive).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tw_protocol::rpc {

enum class Method : std::uint8_t {
  ShareState, ShareInvite, ShareJoin, ShareVerify, ShareAccept, ShareEnd, ShareDismiss,
  ShareExtend, ShareSetRules, ShareLog, SharePeers, SharePeerUpdate,
  ServerInfo, ServerReleaseNotes,
  UpdateGet, UpdateCheck, UpdateInstall,
  ClientFeatures, ClientJournal,
  AgentsList, AgentsCreate, AgentsSend, AgentsUnqueue, AgentsSendQueuedNow, AgentsInterrupt,
  AgentsStopTask, AgentsTaskOutput, AgentsRespond, AgentsSetMode, AgentsSwitchProvider,
  AgentsSetModel, AgentsRename, AgentsArchive, AgentsDelete,
  TimelineSubscribe, TimelineUnsubscribe, TimelineFetch,
  ProvidersList, ProfileInterests,
  FsListDir,
  ScreenFrame, ScreenClick, ScreenType,
  AgentsImage,
  ScreenClipboardGet, ScreenClipboardSet,
  FsSearchDirs,
  SystemSnapshot, UsageLimits, StatsToday,
  JobsList, JobsSave, JobsDelete, JobsRunNow, JobsCancelRun, JobsRuns, JobsPreviewSchedule,
  DevicesList,
  SessionsList, SessionsImport,
  AuthChallenge,
  DevicesApprovalStatus, DevicesRegisterApprovalKey, DevicesSetRole, DevicesRevoke,
  AwaySet, AwayEnd, AwayGet, AwaySummary,
  NotifySetPrefs, NotifyTest,
  PushRegister, PushLiveRegister, PushLiveEnd,
  TrustList, TrustAdd, TrustRemove, TrustDismiss,
  DevicesPairingOffer, PairingOpen, PairingPending, PairingConfirm, PairingRefuse,
};

inline constexpr std::size_t kMethodCount = 83;

struct MethodInfo {
  Method method;
  std::string_view name;    // "agents.send"
  std::string_view params;  // params record type name, as in its "struct {Name}" errors
  std::string_view result;  // what "result" holds: a record name, "[Record]", "Record?" or "{}"
};

// All 83 methods in catalogue order; catalogue()[i].method == Method(i).
const std::array<MethodInfo, kMethodCount>& catalogue();

const MethodInfo& info(Method m);
inline std::string_view method_name(Method m) { return info(m).name; }

// The method with exactly this name, or none (the caller answers
// "unknown method {name}" with code unknown_method).
std::optional<Method> find_method(std::string_view name);

}  // namespace tw_protocol::rpc
