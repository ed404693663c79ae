#pragma once
// Shared-session records: the session snapshot a client shows
// (`ShareState` and its parts), the known-computer records, the relayed
// timeline entries, the share-log records and the messages two daemons
// exchange on the share link (`Wire`, a union tagged by "t"). The terms,
// `Where`, `ShareAgent` and the capability request are in share_common.hpp.
//
// Every record is a plain value: it owns its texts, copies whole and holds
// no logic. Each JSON form is one fields table of the JSON engine
// (json/json.hpp), defined in share.cpp:
//  - written as compact text with keys in the order declared here (a
//    union's tag first), or as a value tree (`json::to_value`, the form of
//    RPC results) whose objects hold their keys in ascending byte order;
//  - read with keys in any order, unknown keys skipped, a repeated key
//    refused on text ("duplicate field `k`"), the first missing required key
//    named ("missing field `k`"), unknown names listed in declaration order
//    ("unknown variant `PING`, expected one of `join`, `challenge`, ...").
// Reading never yields a partial record: the first fault throws a
// `json::ReadError` and the whole record (and whatever holds it) is refused.
//
// Write-only records (never read back): `ShareState`, `ShareInviteInfo`,
// `ShareLink`, `ShareExtension`, `Protections`, `SharePeer`, `KeyChange`,
// `ShareLogPage`. Their headers declare only `write_json`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/share_common.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_protocol::rpc {
struct Event;
}

namespace tw_protocol::share {

// ---- Snapshot parts ----

// "inviting", "verifying", "reviewing", "open", "ended".
enum class ShareStage : uint8_t { Inviting, Verifying, Reviewing, Open, Ended };
// How the link runs: "direct" or "relay"; any other path is written as null.
enum class LinkPath : uint8_t { Direct, Relay };

std::string_view to_string(ShareStage v);
std::string_view to_string(LinkPath v);
void write_json(json::Writer& w, ShareStage v);
void write_json(json::Writer& w, LinkPath v);

// The host's open invitation; no key is ever null.
struct ShareInviteInfo {
  std::string uri;
  std::string code;  // "XXXX-XXXX"
  int64_t expires_at = 0;
  std::string qr_svg;
  bool operator==(const ShareInviteInfo&) const = default;
};

struct ShareLink {
  bool connected = false;
  std::optional<LinkPath> path;
  std::optional<uint32_t> latency_ms;  // never measured here: always null
  std::optional<int64_t> down_since;
  bool operator==(const ShareLink&) const = default;
};

// A pending proposal to extend the session.
struct ShareExtension {
  std::string id;
  uint32_t minutes = 0;
  Where asked_by = Where::Here;
  int64_t asked_at = 0;
  bool operator==(const ShareExtension&) const = default;
};

struct Protections {
  uint32_t trust_rules_suspended = 0;
  agent::AccessMode mode_before;
  bool operator==(const Protections&) const = default;
};

// The git state of a session folder. Reading needs `dirty`; the other keys
// read missing or null as absent (`ahead` a u32) and are always written.
struct RepoState {
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::optional<uint32_t> ahead;
  bool dirty = false;
  bool operator==(const RepoState&) const = default;
};

// ---- Known computers (written only) ----

struct SharePeer {
  std::string key;  // 64 lower-case hex digits
  std::string fingerprint;
  std::string nickname;
  std::string claimed_name;
  bool known = false;
  bool remembered = false;
  bool blocked = false;
  uint32_t sessions = 0;
  std::optional<int64_t> first_seen;
  std::optional<int64_t> last_session;
  bool operator==(const SharePeer&) const = default;
};

// A known computer's name is now claimed by another key.
struct KeyChange {
  std::string nickname;
  std::string known_fingerprint;
  std::string new_fingerprint;
  std::optional<int64_t> last_session;
  bool operator==(const KeyChange&) const = default;
};

// ---- The snapshot (written only) ----

// Every key is always written, absent values as null: 26 keys from
// `session_id` to `ended_by`.
struct ShareState {
  std::string session_id;
  ShareSide side = ShareSide::Host;
  ShareStage stage = ShareStage::Inviting;
  std::optional<std::string> agent_id;
  std::string computer_name;
  std::string folder;
  std::string host_folder;
  std::optional<ShareInviteInfo> invite;
  std::optional<SharePeer> peer;
  std::optional<std::string> sas;
  std::optional<KeyChange> key_change;
  SessionRules rules;
  Grants here;
  Grants there;
  ShareDuration duration = ShareDuration::Hour;
  std::optional<int64_t> started_at;
  std::optional<int64_t> ends_at;
  ShareLink link;
  std::optional<ShareExtension> extension;
  std::optional<ShareAgent> agent_here;
  std::optional<ShareAgent> agent_there;
  std::optional<RepoState> repo_here;
  std::optional<RepoState> repo_there;
  std::optional<Protections> protections;
  std::optional<ShareEnd> ended;
  std::optional<Where> ended_by;
  bool operator==(const ShareState&) const = default;
};

// The compact text of a snapshot (the `share_changed` event's payload).
std::string write_state_text(const ShareState& s);
// The `share_changed` event: the snapshot's compact text, or null when the
// daemon has no shared session. RPC results carry `json::to_value(state)`.
rpc::Event share_changed(const ShareState* s);

// ---- Relayed timeline entries ----

struct KindPerson {
  std::string text;
  bool operator==(const KindPerson&) const = default;
};
struct KindAgent {
  ShareAgent agent;
  Where asked_by = Where::Here;
  std::string text;
  bool operator==(const KindAgent&) const = default;
};
struct KindStep {
  ShareAgent agent;
  Where asked_by = Where::Here;
  std::string tool;
  std::string title;
  std::string detail;
  timeline::ToolStatus status = timeline::ToolStatus::Running;
  bool operator==(const KindStep&) const = default;
};
struct KindRequest {
  ShareAgent agent;
  Where asked_by = Where::Here;
  std::optional<std::string> ask_text;  // written as null when absent
  ShareRequest request;
  bool operator==(const KindRequest&) const = default;
};
struct KindNote {
  std::string code;
  std::string text;
  bool operator==(const KindNote&) const = default;
};

// What an entry says, tagged by "type": "person", "agent", "step",
// "request", "note".
struct SharedKind {
  using Person = KindPerson;
  using Agent = KindAgent;
  using Step = KindStep;
  using Request = KindRequest;
  using Note = KindNote;
  using Variant = std::variant<Person, Agent, Step, Request, Note>;

  Variant value;

  SharedKind() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, SharedKind>>>
  SharedKind(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: any variant converts
  std::string_view tag() const;
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  bool operator==(const SharedKind&) const = default;
};

// One timeline entry as it crosses the link; `asked_by` inside the kind is
// seen from the sender.
struct SharedEntry {
  std::string id;
  int64_t at = 0;                   // the item's updated_at
  std::optional<std::string> turn;  // written as null when the item has no turn
  SharedKind kind;
  bool operator==(const SharedEntry&) const = default;
};

// ---- Share log ----

// The 22 event names, in declaration order.
enum class LogEvent : uint8_t {
  InviteCreated, InviteFailed, Joined, Mismatch, KeyChanged, Accepted, RulesChanged, GrantsChanged,
  Asked, Allowed, Denied, Expired, Withdrawn, Blocked, TrustSkipped, FileRead, FileChanged, CommandRun,
  Extended, LinkLost, LinkBack, Ended,
};
inline constexpr size_t kLogEventCount = 22;
std::string_view to_string(LogEvent v);
std::optional<LogEvent> parse_log_event(std::string_view text);
void read_json(json::Reader& r, LogEvent& v);
void write_json(json::Writer& w, LogEvent v);

// One log line; all nine keys required on reading, also as an array of the
// nine values in key order.
struct ShareLogEntry {
  std::string session_id;
  uint64_t seq = 0;
  int64_t at = 0;
  Where on = Where::Here;
  LogEvent event = LogEvent::Joined;
  std::string detail;
  std::string prev;
  std::string hash;
  std::string sig;
  bool operator==(const ShareLogEntry&) const = default;
};

// The answer of `share.log`, newest line first.
struct ShareLogPage {
  std::vector<ShareLogEntry> entries;
  bool has_older = false;
  bool intact = true;
  bool operator==(const ShareLogPage&) const = default;
};

// ---- Link messages ----

// Why a joining computer was turned away: "bad_code", "rate_limited",
// "blocked", "busy", "incompatible".
enum class WireReject : uint8_t { BadCode, RateLimited, Blocked, Busy, Incompatible };
std::string_view to_string(WireReject v);
// "BadCode", "RateLimited", ... as put into "shared invitation refused: {}".
std::string_view display_name(WireReject v);
void read_json(json::Reader& r, WireReject& v);
void write_json(json::Writer& w, WireReject v);

// The kinds' keys; hex texts are carried as they are (their users check them).
namespace wire {
struct Join {
  uint32_t protocol = 0;
  std::string code;
  std::string name;
  std::string commit;       // hex 32
  std::string session_key;  // hex 32
  std::string session_sig;  // hex 64
  bool operator==(const Join&) const = default;
};
struct Challenge {
  std::string session_id;
  std::string nonce;  // hex 32
  std::string name;
  std::string session_key;
  std::string session_sig;
  bool remembered = false;  // required
  bool operator==(const Challenge&) const = default;
};
struct Rejected {
  WireReject reason = WireReject::BadCode;
  bool operator==(const Rejected&) const = default;
};
struct Reveal {
  std::string nonce;
  bool remembered = false;  // missing reads false
  bool operator==(const Reveal&) const = default;
};
struct Verified {
  bool operator==(const Verified&) const = default;
};
struct Offer {
  SessionRules rules;
  Grants grants;
  std::string folder;
  int64_t ends_at = 0;
  ShareDuration duration = ShareDuration::Hour;
  std::optional<ShareAgent> agent;  // missing or null: none; written as null
  bool operator==(const Offer&) const = default;
};
struct Abort {
  ShareEnd reason = ShareEnd::Ended;
  bool operator==(const Abort&) const = default;
};
struct Accept {
  uint32_t rules_version = 0;
  Grants grants;
  std::optional<ShareAgent> agent;  // missing or null: none; written as null
  std::string sig;                  // hex 64
  bool operator==(const Accept&) const = default;
};
struct Opened {
  int64_t started_at = 0;
  int64_t ends_at = 0;
  std::string sig;
  bool operator==(const Opened&) const = default;
};
struct Resume {
  std::string session_id;
  int64_t at = 0;
  std::string sig;
  bool operator==(const Resume&) const = default;
};
struct Resumed {
  int64_t at = 0;
  std::string sig;
  bool operator==(const Resumed&) const = default;
};
struct Entry {
  SharedEntry entry;
  bool operator==(const Entry&) const = default;
};
struct Prompt {
  std::string id;
  std::string text;
  bool operator==(const Prompt&) const = default;
};
struct PromptReply {
  std::string id;
  bool accepted = false;
  std::optional<std::string> reason;  // missing or null: none; written as null
  bool operator==(const PromptReply&) const = default;
};
struct Withdraw {
  std::string request_id;
  bool operator==(const Withdraw&) const = default;
};
struct GrantsChange {  // "grants"
  Grants grants;
  bool operator==(const GrantsChange&) const = default;
};
struct RulesChange {  // "rules"
  SessionRules rules;
  bool operator==(const RulesChange&) const = default;
};
struct Repo {
  RepoState repo;
  bool operator==(const Repo&) const = default;
};
struct Extend {
  std::string id;
  uint32_t minutes = 0;
  int64_t prior_end = 0;
  bool operator==(const Extend&) const = default;
};
struct ExtendReply {
  std::string id;
  bool accept = false;
  bool operator==(const ExtendReply&) const = default;
};
struct Extended {
  std::string id;
  int64_t ends_at = 0;
  bool operator==(const Extended&) const = default;
};
struct Log {
  ShareLogEntry entry;  // key "entry"
  bool operator==(const Log&) const = default;
};
struct Ping {
  uint64_t n = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  uint64_t n = 0;
  bool operator==(const Pong&) const = default;
};
struct Bye {
  ShareEnd reason = ShareEnd::Ended;
  bool operator==(const Bye&) const = default;
};
}  // namespace wire

// One message of the share link, tagged by "t" (25 kinds in this order).
struct Wire {
  using Variant = std::variant<wire::Join, wire::Challenge, wire::Rejected, wire::Reveal, wire::Verified,
                               wire::Offer, wire::Abort, wire::Accept, wire::Opened, wire::Resume,
                               wire::Resumed, wire::Entry, wire::Prompt, wire::PromptReply, wire::Withdraw,
                               wire::GrantsChange, wire::RulesChange, wire::Repo, wire::Extend,
                               wire::ExtendReply, wire::Extended, wire::Log, wire::Ping, wire::Pong, wire::Bye>;
  Variant value;

  Wire() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Wire>>>
  Wire(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: any kind converts
  // The kind's name: "join", "challenge", ...
  std::string_view kind() const;
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  bool operator==(const Wire&) const = default;
};

// A message's compact JSON bytes: "t" first, then the kind's keys in order.
std::string write_wire(const Wire& m);
// A message from one frame's JSON bytes (repeated keys refused at every
// depth); a fault throws json::ReadError naming it.
Wire read_wire(std::string_view bytes);

#define TW_SHARE_RECORD_FNS(T)                    \
  void read_json(json::Reader& r, T& v);          \
  void write_json(json::Writer& w, const T& v);
#define TW_SHARE_WRITE_FNS(T) void write_json(json::Writer& w, const T& v);
TW_SHARE_WRITE_FNS(ShareInviteInfo)
TW_SHARE_WRITE_FNS(ShareLink)
TW_SHARE_WRITE_FNS(ShareExtension)
TW_SHARE_WRITE_FNS(Protections)
TW_SHARE_RECORD_FNS(RepoState)
TW_SHARE_WRITE_FNS(SharePeer)
TW_SHARE_WRITE_FNS(KeyChange)
TW_SHARE_WRITE_FNS(ShareState)
TW_SHARE_RECORD_FNS(SharedKind)
TW_SHARE_RECORD_FNS(SharedEntry)
TW_SHARE_RECORD_FNS(ShareLogEntry)
TW_SHARE_WRITE_FNS(ShareLogPage)
TW_SHARE_RECORD_FNS(Wire)
#undef TW_SHARE_WRITE_FNS
#undef TW_SHARE_RECORD_FNS

}  // namespace tw_protocol::share
