/*
 * Binds each listed RPC method to the record its params decode into, so that dispatch and checking
 * work from one table. TW_RPC_METHODS holds the pairs as rows and is expanded twice: into
 * ParamsOf, which answers at compile time when the method is a constant, and into the switch of
 * with_params_type, which answers at run time when the method comes from a request.
 * with_params_type hands over the record as an empty type tag, so the caller's generic lambda
 * picks up the type and does the decoding itself. check_params takes the same route but keeps only
 * success or the error.
 */
#pragma once
// The RPC protocol records in one place: frames and errors, events, the
// method catalogue and, for each method, the params record it reads.
//
// Routing: the session's dispatcher looks the name up with find_method, then
// decodes the params with the method's record before any work is done:
//
//   auto m = rpc::find_method(frame.method);           // none: unknown_method
//   rpc::with_params_type(*m, [&]<class P>(std::type_identity<P>) {
//     P params = rpc::decode_params<P>(frame.params);  // from the text; throws RpcFailure
//     ...
//   });
#include <type_traits>

#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/notify.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/rpc/catalogue.hpp"
#include "tw-protocol/src/rpc/events.hpp"
#include "tw-protocol/src/rpc/frames.hpp"
#include "tw-protocol/src/rpc/jobs.hpp"
#include "tw-protocol/src/rpc/params.hpp"
#include "tw-protocol/src/rpc/results.hpp"
#include "tw-protocol/src/share_params.hpp"
#include "tw-protocol/src/system.hpp"
#include "tw-protocol/src/trust.hpp"

namespace tw_protocol::rpc {

// X(Method, params record), in catalogue order.
#define TW_RPC_METHODS(X)                                   \
  X(ShareState, share::GetShare)                            \
  X(ShareInvite, share::ShareInvite)                        \
  X(ShareJoin, share::ShareJoin)                            \
  X(ShareVerify, share::ShareVerify)                        \
  X(ShareAccept, share::ShareAccept)                        \
  X(ShareEnd, share::ShareEndNow)                           \
  X(ShareDismiss, share::ShareDismiss)                      \
  X(ShareExtend, share::ShareExtend)                        \
  X(ShareSetRules, share::ShareSetRules)                    \
  X(ShareLog, share::GetShareLog)                           \
  X(SharePeers, share::ListSharePeers)                      \
  X(SharePeerUpdate, share::UpdateSharePeer)                \
  X(ServerInfo, GetServerInfo)                              \
  X(ServerReleaseNotes, GetReleaseNotes)                    \
  X(UpdateGet, GetUpdate)                                   \
  X(UpdateCheck, CheckUpdate)                               \
  X(UpdateInstall, InstallUpdate)                           \
  X(ClientFeatures, SetClientFeatures)                      \
  X(ClientJournal, ClientJournal)                           \
  X(AgentsList, ListAgents)                                 \
  X(AgentsCreate, CreateAgent)                              \
  X(AgentsSend, SendMessage)                                \
  X(AgentsUnqueue, UnqueueMessage)                          \
  X(AgentsSendQueuedNow, SendQueuedNow)                     \
  X(AgentsInterrupt, InterruptAgent)                        \
  X(AgentsStopTask, StopBackgroundTask)                     \
  X(AgentsTaskOutput, GetTaskOutput)                        \
  X(AgentsRespond, RespondPermission)                       \
  X(AgentsSetMode, SetAgentMode)                            \
  X(AgentsSwitchProvider, SwitchProvider)                   \
  X(AgentsSetModel, SetAgentModel)                          \
  X(AgentsRename, RenameAgent)                              \
  X(AgentsArchive, ArchiveAgent)                            \
  X(AgentsDelete, DeleteAgent)                              \
  X(TimelineSubscribe, SubscribeTimeline)                   \
  X(TimelineUnsubscribe, UnsubscribeTimeline)               \
  X(TimelineFetch, FetchTimeline)                           \
  X(ProvidersList, ListProviders)                           \
  X(ProfileInterests, GetInterests)                         \
  X(FsListDir, ListDir)                                     \
  X(ScreenFrame, GetScreenFrame)                            \
  X(ScreenClick, ScreenClick)                               \
  X(ScreenType, ScreenType)                                 \
  X(AgentsImage, GetAgentImage)                             \
  X(ScreenClipboardGet, GetClipboard)                       \
  X(ScreenClipboardSet, SetClipboard)                       \
  X(FsSearchDirs, SearchDirs)                               \
  X(SystemSnapshot, GetSystemSnapshot)                      \
  X(UsageLimits, GetUsageLimits)                            \
  X(StatsToday, GetTodayStats)                              \
  X(JobsList, jobs::ListJobs)                               \
  X(JobsSave, jobs::SaveJob)                                \
  X(JobsDelete, jobs::DeleteJob)                            \
  X(JobsRunNow, jobs::RunJobNow)                            \
  X(JobsCancelRun, jobs::CancelJobRun)                      \
  X(JobsRuns, jobs::ListJobRuns)                            \
  X(JobsPreviewSchedule, jobs::PreviewSchedule)             \
  X(DevicesList, ListDevices)                               \
  X(SessionsList, ListSessions)                             \
  X(SessionsImport, ImportSession)                          \
  X(AuthChallenge, GetApprovalChallenge)                    \
  X(DevicesApprovalStatus, GetApprovalStatus)               \
  X(DevicesRegisterApprovalKey, RegisterApprovalKey)        \
  X(DevicesSetRole, SetDeviceRole)                          \
  X(DevicesRevoke, RevokeDevice)                            \
  X(AwaySet, away::SetAway)                                 \
  X(AwayEnd, away::EndAway)                                 \
  X(AwayGet, away::GetAway)                                 \
  X(AwaySummary, away::GetAwaySummary)                      \
  X(NotifySetPrefs, notify::SetNotifyPrefs)                 \
  X(NotifyTest, notify::SendTestNotification)               \
  X(PushRegister, push::RegisterPush)                       \
  X(PushLiveRegister, RegisterLive)                         \
  X(PushLiveEnd, EndLive)                                   \
  X(TrustList, trust::ListTrust)                            \
  X(TrustAdd, trust::AddTrust)                              \
  X(TrustRemove, trust::RemoveTrust)                        \
  X(TrustDismiss, trust::DismissTrust)                      \
  X(DevicesPairingOffer, GetPairingOffer)                   \
  X(PairingOpen, OpenPairing)                               \
  X(PairingPending, GetPendingPairing)                      \
  X(PairingConfirm, ConfirmPairing)                         \
  X(PairingRefuse, RefusePairing)

// The primary template is declared without a body, so params_t of a method that has no row fails
// to compile instead of falling back to some record. With the row X(ShareState, share::GetShare),
// params_t<Method::ShareState> is share::GetShare.
template <Method M>
struct ParamsOf;
// M is the macro's own parameter here, a bare enumerator name that gets Method:: put before it, so
// rows must name enumerators unqualified. The record name is looked up from this namespace, which
// is why records declared elsewhere carry their qualifier, as in jobs::SaveJob.
#define TW_RPC_PARAMS_OF(M, P) \
  template <>                  \
  struct ParamsOf<Method::M> { \
    using type = P;            \
  };
// A method listed twice stops the build here as a repeated specialization, even if both rows name
// the same record.
TW_RPC_METHODS(TW_RPC_PARAMS_OF)
#undef TW_RPC_PARAMS_OF

template <Method M>
using params_t = typename ParamsOf<M>::type;

// Calls f(std::type_identity<P>{}) with the params record P of `m`.
template <class F>
decltype(auto) with_params_type(Method m, F&& f) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // Method without a row. f is instantiated with the record of every row although one call runs,
  // so its body must compile for all of them, records without fields included.
  switch (m) {
// decltype(auto) deduces a single type from all the returns, so f must give the same return type
// for every record or the build fails. References pass through unchanged, so f must not return a
// reference to a record it decoded locally. Forwarding f in each branch uses it up at most once,
// since one branch runs.
#define TW_RPC_CASE(M, P) \
  case Method::M:         \
    return std::forward<F>(f)(std::type_identity<P>{});
    // For Method::FsListDir this yields a case that calls f(std::type_identity<ListDir>{}).
    TW_RPC_METHODS(TW_RPC_CASE)
#undef TW_RPC_CASE
  }
  // Gives the path past the switch a return value. A Method value with no row would land here and
  // be treated as GetServerInfo rather than refused, so a new enumerator needs its row in
  // TW_RPC_METHODS before it is dispatched.
  return std::forward<F>(f)(std::type_identity<GetServerInfo>{});  // not reached
}

// Reads `params` with the record of `m` and drops the result: none when it
// fits, else the "invalid params: ..." error.
std::optional<RpcError> check_params(Method m, const json::Value& params);
// Takes params still in text form, as a frame holds them. The decoded record is not handed back,
// so code that goes on to use the params decodes them itself.
std::optional<RpcError> check_params(Method m, const json::RawText& params);

}  // namespace tw_protocol::rpc
