#pragma once
// Params records of the agent, timeline, session, device, pairing, client,
// push, screen, folder, system and update methods. The daemon only reads them
// from a request's params value, leniently: keys match exactly, unknown keys
// are ignored, an optional key may be absent or null, a missing required key
// names the key, and every record may also be given as an array of its
// fields in declaration order. Params must be an object or an array ({} at
// least), also for the records without fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/language.hpp"
#include "tw-protocol/src/timeline.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/system.hpp"

namespace tw_protocol::rpc {

using agent::AccessMode;
using agent::AgentSpec;
using agent::ImageAttachment;
using language::Language;
using timeline::PermissionDecision;
using agent::Provider;

#define TW_RPC_RECORD(Type)                             \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

// ---- agents, timeline, providers, sessions ----

struct ListAgents { bool include_archived = false; };
struct CreateAgent {
  AgentSpec spec;
  std::optional<std::string> prompt;
  std::vector<ImageAttachment> images;
  std::string client_request_id;
};
struct SendMessage {
  std::string agent_id;
  std::string text;
  std::vector<ImageAttachment> images;
  std::string client_message_id;
};
struct UnqueueMessage { std::string agent_id; std::string message_id; };
struct SendQueuedNow { std::string agent_id; };
struct InterruptAgent { std::string agent_id; };
struct StopBackgroundTask { std::string agent_id; std::string task_id; };
// max_bytes: none means 8,192; larger values count as 8,192.
struct GetTaskOutput {
  std::string agent_id;
  std::string task_id;
  std::optional<std::uint32_t> max_bytes;
  std::uint32_t effective_max_bytes() const;
};
// digest first: an array form starts with the digest or null.
struct RespondPermission {
  std::optional<std::string> digest;
  std::string agent_id;
  std::string request_id;
  PermissionDecision decision;
};
struct SetAgentMode { std::string agent_id; AccessMode mode{}; };
struct SwitchProvider {
  std::string agent_id;
  Provider provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool now = false;
};
struct SetAgentModel {
  std::string agent_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
struct RenameAgent { std::string agent_id; std::string title; };
struct ArchiveAgent { std::string agent_id; bool archived = false; };
struct DeleteAgent { std::string agent_id; };
struct GetAgentImage { std::string agent_id; std::string path; };
struct SubscribeTimeline {
  std::string agent_id;
  std::optional<std::uint64_t> after_seq;
  std::optional<std::uint32_t> limit;
};
struct UnsubscribeTimeline { std::string agent_id; };
struct FetchTimeline {
  std::string agent_id;
  std::optional<std::uint64_t> before_pos;
  std::optional<std::uint64_t> after_seq;
  std::optional<std::uint32_t> limit;
};
struct ListProviders { bool refresh = false; };
struct ListSessions { std::optional<std::string> cwd; };
struct ImportSession {
  std::string session_id;
  AccessMode mode{};
  std::optional<Provider> provider;
};

TW_RPC_RECORD(ListAgents);
TW_RPC_RECORD(CreateAgent);
TW_RPC_RECORD(SendMessage);
TW_RPC_RECORD(UnqueueMessage);
TW_RPC_RECORD(SendQueuedNow);
TW_RPC_RECORD(InterruptAgent);
TW_RPC_RECORD(StopBackgroundTask);
TW_RPC_RECORD(GetTaskOutput);
TW_RPC_RECORD(RespondPermission);
TW_RPC_RECORD(SetAgentMode);
TW_RPC_RECORD(SwitchProvider);
TW_RPC_RECORD(SetAgentModel);
TW_RPC_RECORD(RenameAgent);
TW_RPC_RECORD(ArchiveAgent);
TW_RPC_RECORD(DeleteAgent);
TW_RPC_RECORD(GetAgentImage);
TW_RPC_RECORD(SubscribeTimeline);
TW_RPC_RECORD(UnsubscribeTimeline);
TW_RPC_RECORD(FetchTimeline);
TW_RPC_RECORD(ListProviders);
TW_RPC_RECORD(ListSessions);
TW_RPC_RECORD(ImportSession);

// Page size of timeline.subscribe and timeline.fetch: a watched shared chat
// takes at most 60 (60 when absent); then absent is 200 and the rest is held
// to 1..1000.
std::uint32_t timeline_page_size(std::optional<std::uint32_t> limit, bool watched_shared_chat);

// ---- client, devices, pairing, live activities ----

struct SetClientFeatures {
  std::optional<Language> language;  // none counts as Turkish for the session's texts
  std::vector<std::string> features;
  bool has(std::string_view word) const;
};
struct JournalEntry { std::int64_t at = 0; std::string text; };
struct ClientJournal { std::vector<JournalEntry> entries; };
struct GetApprovalChallenge {};
struct GetApprovalStatus {};
struct RegisterApprovalKey { std::string public_key; bool weak = false; };
struct SetDeviceRole { std::string id; system::DeviceRole role{}; };
struct RevokeDevice { std::string id; };
struct ListDevices {};
struct GetPairingOffer { bool refresh = false; bool setup = false; };
struct OpenPairing {};
struct GetPendingPairing {};
struct ConfirmPairing { std::string id; };
struct RefusePairing { std::string id; };
struct RegisterLive {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> active_agents;
  std::optional<std::string> start_token;
  std::optional<std::string> agent_id;
  std::optional<std::string> activity_token;
  std::optional<bool> computer;
};
struct EndLive { std::string agent_id; };

TW_RPC_RECORD(SetClientFeatures);
TW_RPC_RECORD(JournalEntry);
TW_RPC_RECORD(ClientJournal);
TW_RPC_RECORD(GetApprovalChallenge);
TW_RPC_RECORD(GetApprovalStatus);
TW_RPC_RECORD(RegisterApprovalKey);
TW_RPC_RECORD(SetDeviceRole);
TW_RPC_RECORD(RevokeDevice);
TW_RPC_RECORD(ListDevices);
TW_RPC_RECORD(GetPairingOffer);
TW_RPC_RECORD(OpenPairing);
TW_RPC_RECORD(GetPendingPairing);
TW_RPC_RECORD(ConfirmPairing);
TW_RPC_RECORD(RefusePairing);
TW_RPC_RECORD(RegisterLive);
TW_RPC_RECORD(EndLive);

// Journal lines as they go to the daemon log: the last 300 entries, each
// text cut to its first 300 characters.
std::vector<JournalEntry> journal_lines(const ClientJournal& j);

// ---- screen, folders, system, update ----

struct GetScreenFrame {
  std::optional<std::uint32_t> display;    // none and 0 mean 1
  std::optional<std::uint32_t> max_width;  // none: 1280; else held to 320..2560
  std::uint32_t effective_display() const;
  std::uint32_t effective_max_width() const;
};
struct ScreenClick {
  double x = 0;
  double y = 0;
  bool double_click = false;  // key "double"
  // Whether (x, y) lies on the screen: both within 0..1, ends included.
  bool inside() const;
};
struct ScreenType { std::string text; };
struct GetClipboard {};
struct SetClipboard { std::string text; bool paste = false; };
struct ListDir { std::optional<std::string> path; };
struct SearchDirs {
  std::string query;
  std::optional<std::string> root;
  std::optional<std::uint32_t> limit;  // none: 30; capped at 100
  std::uint32_t effective_limit() const;
};
struct GetSystemSnapshot {};
struct GetUsageLimits { bool refresh = false; };
struct GetTodayStats {};
struct GetInterests { bool refresh = false; };
struct GetServerInfo {};
struct GetReleaseNotes { std::optional<std::string> since; };
struct GetUpdate {};
struct CheckUpdate {};
struct InstallUpdate {};

TW_RPC_RECORD(GetScreenFrame);
TW_RPC_RECORD(ScreenClick);
TW_RPC_RECORD(ScreenType);
TW_RPC_RECORD(GetClipboard);
TW_RPC_RECORD(SetClipboard);
TW_RPC_RECORD(ListDir);
TW_RPC_RECORD(SearchDirs);
TW_RPC_RECORD(GetSystemSnapshot);
TW_RPC_RECORD(GetUsageLimits);
TW_RPC_RECORD(GetTodayStats);
TW_RPC_RECORD(GetInterests);
TW_RPC_RECORD(GetServerInfo);
TW_RPC_RECORD(GetReleaseNotes);
TW_RPC_RECORD(GetUpdate);
TW_RPC_RECORD(CheckUpdate);
TW_RPC_RECORD(InstallUpdate);

// Limits the work applies to these fields, with the texts it refuses with.
inline constexpr std::size_t kTypeTextMax = 2000;          // "nothing to type"
inline constexpr std::size_t kClipboardMax = 1024 * 1024;  // "more than 1 MB of text"

#undef TW_RPC_RECORD

}  // namespace tw_protocol::rpc
