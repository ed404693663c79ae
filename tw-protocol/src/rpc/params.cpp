/*
 * Binds the params records of the non-job, non-share methods to their JSON keys, and holds the
 * rules that turn loosely given values into usable ones. A request's params are decoded through a
 * record table, which settles the keys and their types; ranges and defaults are left to the helper
 * methods at the end. Code that works with a limit, size, display or click position should
 * therefore go through the matching helper rather than read the raw field. The helpers change
 * nothing in the record they are called on.
 */
#include "tw-protocol/src/rpc/params.hpp"

#include <algorithm>

namespace tw_protocol::rpc {

namespace json = tw_protocol::json;
using json::defaulted;
using json::defaulted_optional;
using json::nullable;
using json::required;

namespace {

// Agents, timeline, providers, sessions.
const json::Record<ListAgents> kListAgents{"ListAgents", {defaulted<&ListAgents::include_archived>("include_archived")}};
// images is defaulted while client_request_id is required, so a client may leave out the pictures
// but not its own id for the request.
const json::Record<CreateAgent> kCreateAgent{"CreateAgent", {
    required<&CreateAgent::spec>("spec"),
    nullable<&CreateAgent::prompt>("prompt"),
    defaulted<&CreateAgent::images>("images"),
    required<&CreateAgent::client_request_id>("client_request_id"),
}};
const json::Record<SendMessage> kSendMessage{"SendMessage", {
    required<&SendMessage::agent_id>("agent_id"),
    required<&SendMessage::text>("text"),
    defaulted<&SendMessage::images>("images"),
    required<&SendMessage::client_message_id>("client_message_id"),
}};
const json::Record<UnqueueMessage> kUnqueueMessage{"UnqueueMessage", {
    required<&UnqueueMessage::agent_id>("agent_id"),
    required<&UnqueueMessage::message_id>("message_id"),
}};
const json::Record<SendQueuedNow> kSendQueuedNow{"SendQueuedNow", {required<&SendQueuedNow::agent_id>("agent_id")}};
const json::Record<InterruptAgent> kInterruptAgent{"InterruptAgent", {required<&InterruptAgent::agent_id>("agent_id")}};
const json::Record<StopBackgroundTask> kStopBackgroundTask{"StopBackgroundTask", {
    required<&StopBackgroundTask::agent_id>("agent_id"),
    required<&StopBackgroundTask::task_id>("task_id"),
}};
// max_bytes stays unset when the client gives none, so effective_max_bytes can tell that from an
// explicit small number.
const json::Record<GetTaskOutput> kGetTaskOutput{"GetTaskOutput", {
    required<&GetTaskOutput::agent_id>("agent_id"),
    required<&GetTaskOutput::task_id>("task_id"),
    defaulted_optional<&GetTaskOutput::max_bytes>("max_bytes"),
}};
const json::Record<RespondPermission> kRespondPermission{"RespondPermission", {
    defaulted_optional<&RespondPermission::digest>("digest"),
    required<&RespondPermission::agent_id>("agent_id"),
    required<&RespondPermission::request_id>("request_id"),
    required<&RespondPermission::decision>("decision"),
}};
const json::Record<SetAgentMode> kSetAgentMode{"SetAgentMode", {
    required<&SetAgentMode::agent_id>("agent_id"),
    required<&SetAgentMode::mode>("mode"),
}};
// agent_id and provider must be given; the other three keys are defaulted, so a request may name
// just the agent and its new provider.
const json::Record<SwitchProvider> kSwitchProvider{"SwitchProvider", {
    required<&SwitchProvider::agent_id>("agent_id"),
    required<&SwitchProvider::provider>("provider"),
    defaulted_optional<&SwitchProvider::model>("model"),
    defaulted_optional<&SwitchProvider::effort>("effort"),
    defaulted<&SwitchProvider::now>("now"),
}};
const json::Record<SetAgentModel> kSetAgentModel{"SetAgentModel", {
    required<&SetAgentModel::agent_id>("agent_id"),
    nullable<&SetAgentModel::model>("model"),
    nullable<&SetAgentModel::effort>("effort"),
}};
const json::Record<RenameAgent> kRenameAgent{"RenameAgent", {
    required<&RenameAgent::agent_id>("agent_id"),
    required<&RenameAgent::title>("title"),
}};
const json::Record<ArchiveAgent> kArchiveAgent{"ArchiveAgent", {
    required<&ArchiveAgent::agent_id>("agent_id"),
    required<&ArchiveAgent::archived>("archived"),
}};
const json::Record<DeleteAgent> kDeleteAgent{"DeleteAgent", {required<&DeleteAgent::agent_id>("agent_id")}};
const json::Record<GetAgentImage> kGetAgentImage{"GetAgentImage", {
    required<&GetAgentImage::agent_id>("agent_id"),
    required<&GetAgentImage::path>("path"),
}};
// An unset limit stays unset rather than becoming 0. timeline_page_size depends on the difference:
// for an ordinary chat, unset gives 200 items and 0 gives 1.
const json::Record<SubscribeTimeline> kSubscribeTimeline{"SubscribeTimeline", {
    required<&SubscribeTimeline::agent_id>("agent_id"),
    nullable<&SubscribeTimeline::after_seq>("after_seq"),
    defaulted_optional<&SubscribeTimeline::limit>("limit"),
}};
const json::Record<UnsubscribeTimeline> kUnsubscribeTimeline{"UnsubscribeTimeline", {
    required<&UnsubscribeTimeline::agent_id>("agent_id")}};
// The table accepts before_pos and after_seq together, or neither; what such a request means is
// for the code that uses the record to decide.
const json::Record<FetchTimeline> kFetchTimeline{"FetchTimeline", {
    required<&FetchTimeline::agent_id>("agent_id"),
    defaulted_optional<&FetchTimeline::before_pos>("before_pos"),
    defaulted_optional<&FetchTimeline::after_seq>("after_seq"),
    defaulted_optional<&FetchTimeline::limit>("limit"),
}};
const json::Record<ListProviders> kListProviders{"ListProviders", {defaulted<&ListProviders::refresh>("refresh")}};
const json::Record<ListSessions> kListSessions{"ListSessions", {defaulted_optional<&ListSessions::cwd>("cwd")}};
const json::Record<ImportSession> kImportSession{"ImportSession", {
    required<&ImportSession::session_id>("session_id"),
    required<&ImportSession::mode>("mode"),
    defaulted_optional<&ImportSession::provider>("provider"),
}};

// Client, devices, pairing, live activities.
const json::Record<SetClientFeatures> kSetClientFeatures{"SetClientFeatures", {
    defaulted_optional<&SetClientFeatures::language>("language"),
    defaulted<&SetClientFeatures::features>("features"),
}};
// A record of its own because ClientJournal holds a list of them; the list is read through this
// table, so one entry without "at" or "text" makes the whole params invalid.
const json::Record<JournalEntry> kJournalEntry{"JournalEntry", {
    required<&JournalEntry::at>("at"),
    required<&JournalEntry::text>("text"),
}};
// Neither the number of entries nor their length is limited while reading; journal_lines applies
// both limits afterwards.
const json::Record<ClientJournal> kClientJournal{"ClientJournal", {required<&ClientJournal::entries>("entries")}};
// A method without params still has a record with an empty table, so it is decoded through
// decode_params like the others and its errors can name the type.
const json::Record<GetApprovalChallenge> kGetApprovalChallenge{"GetApprovalChallenge", {}};
const json::Record<GetApprovalStatus> kGetApprovalStatus{"GetApprovalStatus", {}};
const json::Record<RegisterApprovalKey> kRegisterApprovalKey{"RegisterApprovalKey", {
    required<&RegisterApprovalKey::public_key>("public_key"),
    required<&RegisterApprovalKey::weak>("weak"),
}};
const json::Record<SetDeviceRole> kSetDeviceRole{"SetDeviceRole", {
    required<&SetDeviceRole::id>("id"),
    required<&SetDeviceRole::role>("role"),
}};
const json::Record<RevokeDevice> kRevokeDevice{"RevokeDevice", {required<&RevokeDevice::id>("id")}};
const json::Record<ListDevices> kListDevices{"ListDevices", {}};
const json::Record<GetPairingOffer> kGetPairingOffer{"GetPairingOffer", {
    defaulted<&GetPairingOffer::refresh>("refresh"),
    defaulted<&GetPairingOffer::setup>("setup"),
}};
const json::Record<OpenPairing> kOpenPairing{"OpenPairing", {}};
const json::Record<GetPendingPairing> kGetPendingPairing{"GetPendingPairing", {}};
const json::Record<ConfirmPairing> kConfirmPairing{"ConfirmPairing", {required<&ConfirmPairing::id>("id")}};
const json::Record<RefusePairing> kRefusePairing{"RefusePairing", {required<&RefusePairing::id>("id")}};
// Each field is optional, so the table enforces no combination, such as an activity_token coming
// with its agent_id. The user of the record has to test the fields it needs.
const json::Record<RegisterLive> kRegisterLive{"RegisterLive", {
    defaulted_optional<&RegisterLive::enabled>("enabled"),
    defaulted_optional<&RegisterLive::active_agents>("active_agents"),
    defaulted_optional<&RegisterLive::start_token>("start_token"),
    defaulted_optional<&RegisterLive::agent_id>("agent_id"),
    defaulted_optional<&RegisterLive::activity_token>("activity_token"),
    defaulted_optional<&RegisterLive::computer>("computer"),
}};
const json::Record<EndLive> kEndLive{"EndLive", {required<&EndLive::agent_id>("agent_id")}};

// Screen, folders, system, update.
const json::Record<GetScreenFrame> kGetScreenFrame{"GetScreenFrame", {
    defaulted_optional<&GetScreenFrame::display>("display"),
    defaulted_optional<&GetScreenFrame::max_width>("max_width"),
}};
// The key is "double", a reserved word in C++, so the member has another name. x and y are read
// here without a range check; inside() does that.
const json::Record<ScreenClick> kScreenClick{"ScreenClick", {
    required<&ScreenClick::x>("x"),
    required<&ScreenClick::y>("y"),
    defaulted<&ScreenClick::double_click>("double"),
}};
const json::Record<ScreenType> kScreenType{"ScreenType", {required<&ScreenType::text>("text")}};
const json::Record<GetClipboard> kGetClipboard{"GetClipboard", {}};
const json::Record<SetClipboard> kSetClipboard{"SetClipboard", {
    required<&SetClipboard::text>("text"),
    defaulted<&SetClipboard::paste>("paste"),
}};
const json::Record<ListDir> kListDir{"ListDir", {nullable<&ListDir::path>("path")}};
// limit is stored as sent; effective_limit supplies the default and the ceiling.
const json::Record<SearchDirs> kSearchDirs{"SearchDirs", {
    required<&SearchDirs::query>("query"),
    defaulted_optional<&SearchDirs::root>("root"),
    defaulted_optional<&SearchDirs::limit>("limit"),
}};
const json::Record<GetSystemSnapshot> kGetSystemSnapshot{"GetSystemSnapshot", {}};
const json::Record<GetUsageLimits> kGetUsageLimits{"GetUsageLimits", {defaulted<&GetUsageLimits::refresh>("refresh")}};
const json::Record<GetTodayStats> kGetTodayStats{"GetTodayStats", {}};
const json::Record<GetInterests> kGetInterests{"GetInterests", {defaulted<&GetInterests::refresh>("refresh")}};
const json::Record<GetServerInfo> kGetServerInfo{"GetServerInfo", {}};
const json::Record<GetReleaseNotes> kGetReleaseNotes{"GetReleaseNotes", {
    defaulted_optional<&GetReleaseNotes::since>("since")}};
const json::Record<GetUpdate> kGetUpdate{"GetUpdate", {}};
const json::Record<CheckUpdate> kCheckUpdate{"CheckUpdate", {}};
const json::Record<InstallUpdate> kInstallUpdate{"InstallUpdate", {}};

}  // namespace

// These lines supply the read_json and write_json functions of each record from its table. A new
// params record needs both a table above and a line here, or decoding it has no reader to call.
TW_JSON_RECORD(ListAgents, kListAgents)
TW_JSON_RECORD(CreateAgent, kCreateAgent)
TW_JSON_RECORD(SendMessage, kSendMessage)
TW_JSON_RECORD(UnqueueMessage, kUnqueueMessage)
TW_JSON_RECORD(SendQueuedNow, kSendQueuedNow)
TW_JSON_RECORD(InterruptAgent, kInterruptAgent)
TW_JSON_RECORD(StopBackgroundTask, kStopBackgroundTask)
TW_JSON_RECORD(GetTaskOutput, kGetTaskOutput)
TW_JSON_RECORD(RespondPermission, kRespondPermission)
TW_JSON_RECORD(SetAgentMode, kSetAgentMode)
TW_JSON_RECORD(SwitchProvider, kSwitchProvider)
TW_JSON_RECORD(SetAgentModel, kSetAgentModel)
TW_JSON_RECORD(RenameAgent, kRenameAgent)
TW_JSON_RECORD(ArchiveAgent, kArchiveAgent)
TW_JSON_RECORD(DeleteAgent, kDeleteAgent)
TW_JSON_RECORD(GetAgentImage, kGetAgentImage)
TW_JSON_RECORD(SubscribeTimeline, kSubscribeTimeline)
TW_JSON_RECORD(UnsubscribeTimeline, kUnsubscribeTimeline)
TW_JSON_RECORD(FetchTimeline, kFetchTimeline)
TW_JSON_RECORD(ListProviders, kListProviders)
TW_JSON_RECORD(ListSessions, kListSessions)
TW_JSON_RECORD(ImportSession, kImportSession)
TW_JSON_RECORD(SetClientFeatures, kSetClientFeatures)
TW_JSON_RECORD(JournalEntry, kJournalEntry)
TW_JSON_RECORD(ClientJournal, kClientJournal)
TW_JSON_RECORD(GetApprovalChallenge, kGetApprovalChallenge)
TW_JSON_RECORD(GetApprovalStatus, kGetApprovalStatus)
TW_JSON_RECORD(RegisterApprovalKey, kRegisterApprovalKey)
TW_JSON_RECORD(SetDeviceRole, kSetDeviceRole)
TW_JSON_RECORD(RevokeDevice, kRevokeDevice)
TW_JSON_RECORD(ListDevices, kListDevices)
TW_JSON_RECORD(GetPairingOffer, kGetPairingOffer)
TW_JSON_RECORD(OpenPairing, kOpenPairing)
TW_JSON_RECORD(GetPendingPairing, kGetPendingPairing)
TW_JSON_RECORD(ConfirmPairing, kConfirmPairing)
TW_JSON_RECORD(RefusePairing, kRefusePairing)
TW_JSON_RECORD(RegisterLive, kRegisterLive)
TW_JSON_RECORD(EndLive, kEndLive)
TW_JSON_RECORD(GetScreenFrame, kGetScreenFrame)
TW_JSON_RECORD(ScreenClick, kScreenClick)
TW_JSON_RECORD(ScreenType, kScreenType)
TW_JSON_RECORD(GetClipboard, kGetClipboard)
TW_JSON_RECORD(SetClipboard, kSetClipboard)
TW_JSON_RECORD(ListDir, kListDir)
TW_JSON_RECORD(SearchDirs, kSearchDirs)
TW_JSON_RECORD(GetSystemSnapshot, kGetSystemSnapshot)
TW_JSON_RECORD(GetUsageLimits, kGetUsageLimits)
TW_JSON_RECORD(GetTodayStats, kGetTodayStats)
TW_JSON_RECORD(GetInterests, kGetInterests)
TW_JSON_RECORD(GetServerInfo, kGetServerInfo)
TW_JSON_RECORD(GetReleaseNotes, kGetReleaseNotes)
TW_JSON_RECORD(GetUpdate, kGetUpdate)
TW_JSON_RECORD(CheckUpdate, kCheckUpdate)
TW_JSON_RECORD(InstallUpdate, kInstallUpdate)

std::uint32_t GetTaskOutput::effective_max_bytes() const {
  // One number serves as both default and ceiling: unset gives 8192, 100 stays 100 and 20000
  // becomes 8192. A request for 0 stays 0.
  constexpr std::uint32_t kMax = 8192;
  return max_bytes ? std::min(*max_bytes, kMax) : kMax;
}

// Gives the number of timeline items for one page, from 1 to 1000, or to 60 for a watched shared
// chat. Ordinary chats: unset gives 200, 0 gives 1, 5000 gives 1000. Watched shared chats: unset
// and 500 both give 60, 20 stays 20.
std::uint32_t timeline_page_size(std::optional<std::uint32_t> limit, bool watched_shared_chat) {
  // Must come before the test for an unset limit; otherwise a shared chat without a limit would
  // get the ordinary 200. It also sets the limit, so that test then passes it by.
  if (watched_shared_chat) limit = limit ? std::min<std::uint32_t>(*limit, 60) : 60;
  if (!limit) return 200;
  // The lower bound also covers a shared chat's 0, which the line for shared chats lets through; a
  // page thus never has size 0.
  return std::clamp<std::uint32_t>(*limit, 1, 1000);
}

// Matches the whole word exactly, including case, and is false for an empty list. Words the daemon
// does not know do no harm here, since they just never match.
bool SetClientFeatures::has(std::string_view word) const {
  return std::find(features.begin(), features.end(), word) != features.end();
}

// Returns copies of the last 300 entries in their original order, each text cut to 300 characters;
// the journal passed in is left as it was.
std::vector<JournalEntry> journal_lines(const ClientJournal& j) {
  constexpr std::size_t kMaxEntries = 300;
  constexpr std::size_t kMaxChars = 300;
  std::vector<JournalEntry> out;
  // Drops the oldest part of the list, taking later entries as newer: with 450 entries skip is
  // 150, so indexes 150 to 449 remain. The comparison comes first because the subtraction is
  // unsigned and would wrap round for a short list.
  std::size_t skip = j.entries.size() > kMaxEntries ? j.entries.size() - kMaxEntries : 0;
  out.reserve(j.entries.size() - skip);
  for (std::size_t i = skip; i < j.entries.size(); ++i) {
    // A copy, because the journal is const and the text is shortened below.
    JournalEntry e = j.entries[i];
    // Cut after kMaxChars characters (UTF-8 lead bytes), never inside one.
    std::size_t chars = 0, pos = 0;
    for (; pos < e.text.size(); ++pos) {
      // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them.
      // In "é", bytes C3 A9, the C3 counts as a character and the A9 does not.
      if ((static_cast<unsigned char>(e.text[pos]) & 0xC0) != 0x80) {
        // Stops at the first byte of character 301, not right after the first byte of character
        // 300, so the bytes that finish character 300 are kept. For 301 two-byte characters pos
        // ends at 600.
        if (chars == kMaxChars) break;
        ++chars;
      }
    }
    // When the loop reached the end, pos equals the size and the text stays whole.
    e.text.resize(pos);
    out.push_back(std::move(e));
  }
  return out;
}

// Displays are counted from 1, and 0 is treated like an unset value. There is no upper bound here,
// so a number such as 9 is returned even if no such display exists.
std::uint32_t GetScreenFrame::effective_display() const { return display && *display != 0 ? *display : 1; }

// Unset gives 1280; a given width is brought into 320 to 2560, so 100 becomes 320 and 4000 becomes
// 2560.
std::uint32_t GetScreenFrame::effective_max_width() const {
  return max_width ? std::clamp<std::uint32_t>(*max_width, 320, 2560) : 1280;
}

// The position is a fraction of the width and height, with both edges included: (0, 1) is inside,
// (1.01, 0.5) is not. A NaN coordinate fails its comparisons and so counts as outside.
bool ScreenClick::inside() const { return x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0; }

// Unset gives 30 and 250 becomes 100; there is no lower bound, so 0 stays 0.
std::uint32_t SearchDirs::effective_limit() const { return limit ? std::min<std::uint32_t>(*limit, 100) : 30; }

}  // namespace tw_protocol::rpc
