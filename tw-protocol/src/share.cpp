// JSON forms of the shared-session records (share_common.hpp, share.hpp):
// one fields table per record, the enumerations' names and the link
// message union.
#include "tw-protocol/src/share.hpp"

#include "tw-protocol/src/rpc/events.hpp"

namespace tw_protocol::share {

using json::defaulted;
using json::non_empty;
using json::nullable;
using json::omitted;
using json::required;

// The write-only records keep a reader for the field tables that hold them;
// nothing outside this file reads them.
void read_json(json::Reader& r, ShareStage& v);
// These declarations come before the tables because a field template such as
// nullable<&ShareLink::path> needs the read_json overload of its member's type. LinkPath is the
// case here: share.hpp declares only its writer, while kShareLink below has a field of that type.
void read_json(json::Reader& r, LinkPath& v);
void read_json(json::Reader& r, ShareInviteInfo& v);
void read_json(json::Reader& r, ShareLink& v);
void read_json(json::Reader& r, ShareExtension& v);
void read_json(json::Reader& r, Protections& v);
void read_json(json::Reader& r, SharePeer& v);
void read_json(json::Reader& r, KeyChange& v);
void read_json(json::Reader& r, ShareState& v);
void read_json(json::Reader& r, ShareLogPage& v);

namespace {

// ---- Enumerations ----

const json::Enum<Where> kWhere{"Where", {"here", "there"}};
// Names are matched to enumerators by position alone, as in the other Enum tables here, so a new
// or moved enumerator needs the same change in its list. A name added in the middle would shift
// the text of each value after it.
const json::Enum<ShareSide> kShareSide{"ShareSide", {"host", "guest"}};
const json::Enum<ShareDuration> kShareDuration{"ShareDuration", {"hour", "eight_hours", "today"}};
// The same seven names serve the snapshot's `ended` key and the `reason` of the abort and bye
// messages, so renaming one changes both the client's JSON and the link protocol.
const json::Enum<ShareEnd> kShareEnd{"ShareEnd", {
    "ended", "expired", "invite_closed", "mismatch", "declined", "refused", "link_lost"}};
const json::Enum<Capability> kCapability{"Capability", {
    "read", "edit", "command", "git", "delete", "network", "screen"}};
const json::Enum<Level> kLevel{"Level", {"off", "ask", "allow"}};
// Some names recur across tables: "expired" is also a ShareEnd and a LogEvent, and "blocked" is
// also a LogEvent and a WireReject. Each table is separate, so the text has a meaning only
// together with the field it came from.
const json::Enum<RequestState> kRequestState{"RequestState", {
    "queued", "waiting", "suspended", "allowed", "denied", "expired", "withdrawn", "blocked"}};
const json::Enum<LogFilter> kLogFilter{"LogFilter", {"all", "there", "blocked"}};
const json::Enum<ShareStage> kShareStage{"ShareStage", {"inviting", "verifying", "reviewing", "open", "ended"}};
const json::Enum<LinkPath> kLinkPath{"LinkPath", {"direct", "relay"}};
// Must stay in step with LogEvent and kLogEventCount, 22 names in all. For example
// LogEvent::FileRead is the sixteenth enumerator, value 15, and gets the sixteenth text,
// "file_read".
const json::Enum<LogEvent> kLogEvent{"LogEvent", {
    "invite_created", "invite_failed", "joined", "mismatch", "key_changed", "accepted", "rules_changed",
    "grants_changed", "asked", "allowed", "denied", "expired", "withdrawn", "blocked", "trust_skipped",
    "file_read", "file_changed", "command_run", "extended", "link_lost", "link_back", "ended"}};
const json::Enum<WireReject> kWireReject{"WireReject", {"bad_code", "rate_limited", "blocked", "busy", "incompatible"}};
// Indexed directly by the WireReject value in display_name, so it needs one text per enumerator in
// declaration order: RateLimited is 1 and gives "RateLimited". These texts are for messages to
// people; the link carries the lower-case names from kWireReject.
constexpr std::string_view kRejectDisplay[] = {"BadCode", "RateLimited", "Blocked", "Busy", "Incompatible"};

// ---- Terms, agents, requests ----

const json::Record<SessionRules> kSessionRules{"SessionRules", {
    required<&SessionRules::version>("version"),
    required<&SessionRules::text>("text"),
    required<&SessionRules::updated_at>("updated_at"),
}};
// Each of the seven levels is required, so a message that leaves one out is refused instead of
// being read with a default level. The member is called delete_ because `delete` is a C++ keyword;
// the JSON key has no underscore.
const json::Record<Grants> kGrants{"Grants", {
    required<&Grants::read>("read"),
    required<&Grants::edit>("edit"),
    required<&Grants::command>("command"),
    required<&Grants::git>("git"),
    required<&Grants::delete_>("delete"),
    required<&Grants::network>("network"),
    required<&Grants::screen>("screen"),
}};
const json::Record<ShareAgent> kShareAgent{"ShareAgent", {
    required<&ShareAgent::provider>("provider"),
    required<&ShareAgent::name>("name"),
}};
// An absent description or deadline is still written, as null, and reads back as absent whether
// the key is null or missing. The other four keys must be present. This record also travels on the
// link, inside a "request" timeline entry.
const json::Record<ShareRequest> kShareRequest{"ShareRequest", {
    required<&ShareRequest::request_id>("request_id"),
    required<&ShareRequest::capability>("capability"),
    required<&ShareRequest::command>("command"),
    nullable<&ShareRequest::description>("description"),
    required<&ShareRequest::state>("state"),
    nullable<&ShareRequest::deadline>("deadline"),
}};

// ---- Snapshot ----

const json::Record<ShareInviteInfo> kShareInviteInfo{"ShareInviteInfo", {
    required<&ShareInviteInfo::uri>("uri"),
    required<&ShareInviteInfo::code>("code"),
    required<&ShareInviteInfo::expires_at>("expires_at"),
    required<&ShareInviteInfo::qr_svg>("qr_svg"),
}};
// The three optional keys stay in the output when they have no value. A default ShareLink is
// written as {"connected":false,"path":null,"latency_ms":null,"down_since":null}, so a client can
// rely on the keys being there.
const json::Record<ShareLink> kShareLink{"ShareLink", {
    required<&ShareLink::connected>("connected"),
    nullable<&ShareLink::path>("path"),
    nullable<&ShareLink::latency_ms>("latency_ms"),
    nullable<&ShareLink::down_since>("down_since"),
}};
const json::Record<ShareExtension> kShareExtension{"ShareExtension", {
    required<&ShareExtension::id>("id"),
    required<&ShareExtension::minutes>("minutes"),
    required<&ShareExtension::asked_by>("asked_by"),
    required<&ShareExtension::asked_at>("asked_at"),
}};
const json::Record<Protections> kProtections{"Protections", {
    required<&Protections::trust_rules_suspended>("trust_rules_suspended"),
    required<&Protections::mode_before>("mode_before"),
}};
// One table serves two places: repo_here and repo_there in the snapshot, and the link's repo
// message. A changed key therefore affects the client and the other computer alike.
const json::Record<RepoState> kRepoState{"RepoState", {
    nullable<&RepoState::remote>("remote"),
    nullable<&RepoState::branch>("branch"),
    nullable<&RepoState::commit>("commit"),
    nullable<&RepoState::ahead>("ahead"),
    required<&RepoState::dirty>("dirty"),
}};
const json::Record<SharePeer> kSharePeer{"SharePeer", {
    required<&SharePeer::key>("key"),
    required<&SharePeer::fingerprint>("fingerprint"),
    required<&SharePeer::nickname>("nickname"),
    required<&SharePeer::claimed_name>("claimed_name"),
    required<&SharePeer::known>("known"),
    required<&SharePeer::remembered>("remembered"),
    required<&SharePeer::blocked>("blocked"),
    required<&SharePeer::sessions>("sessions"),
    nullable<&SharePeer::first_seen>("first_seen"),
    nullable<&SharePeer::last_session>("last_session"),
}};
const json::Record<KeyChange> kKeyChange{"KeyChange", {
    required<&KeyChange::nickname>("nickname"),
    required<&KeyChange::known_fingerprint>("known_fingerprint"),
    required<&KeyChange::new_fingerprint>("new_fingerprint"),
    nullable<&KeyChange::last_session>("last_session"),
}};
// The row order is the key order of the compact text, so moving a row changes the output. A member
// added to ShareState stays out of the JSON until it has a row here; use nullable for an optional
// one so that its key is written as null when empty.
const json::Record<ShareState> kShareState{"ShareState", {
    required<&ShareState::session_id>("session_id"),
    required<&ShareState::side>("side"),
    required<&ShareState::stage>("stage"),
    nullable<&ShareState::agent_id>("agent_id"),
    required<&ShareState::computer_name>("computer_name"),
    required<&ShareState::folder>("folder"),
    required<&ShareState::host_folder>("host_folder"),
    nullable<&ShareState::invite>("invite"),
    nullable<&ShareState::peer>("peer"),
    nullable<&ShareState::sas>("sas"),
    nullable<&ShareState::key_change>("key_change"),
    required<&ShareState::rules>("rules"),
    required<&ShareState::here>("here"),
    required<&ShareState::there>("there"),
    required<&ShareState::duration>("duration"),
    nullable<&ShareState::started_at>("started_at"),
    nullable<&ShareState::ends_at>("ends_at"),
    required<&ShareState::link>("link"),
    nullable<&ShareState::extension>("extension"),
    nullable<&ShareState::agent_here>("agent_here"),
    nullable<&ShareState::agent_there>("agent_there"),
    nullable<&ShareState::repo_here>("repo_here"),
    nullable<&ShareState::repo_there>("repo_there"),
    nullable<&ShareState::protections>("protections"),
    nullable<&ShareState::ended>("ended"),
    nullable<&ShareState::ended_by>("ended_by"),
}};

// ---- Relayed entries ----

using SK = SharedKind;
const json::Record<SK::Person> kPerson{"Person", {required<&SK::Person::text>("text")}};
// asked_by is carried exactly as the sender wrote it: no table here swaps "here" and "there".
// Whoever receives the entry has to turn the value round to see it from its own side.
const json::Record<SK::Agent> kAgent{"Agent", {
    required<&SK::Agent::agent>("agent"),
    required<&SK::Agent::asked_by>("asked_by"),
    required<&SK::Agent::text>("text"),
}};
const json::Record<SK::Step> kStep{"Step", {
    required<&SK::Step::agent>("agent"),
    required<&SK::Step::asked_by>("asked_by"),
    required<&SK::Step::tool>("tool"),
    required<&SK::Step::title>("title"),
    required<&SK::Step::detail>("detail"),
    required<&SK::Step::status>("status"),
}};
// ask_text may be null, but the nested request object may not be missing. A fault inside that
// object refuses the whole entry and the link message around it.
const json::Record<SK::Request> kRequest{"Request", {
    required<&SK::Request::agent>("agent"),
    required<&SK::Request::asked_by>("asked_by"),
    nullable<&SK::Request::ask_text>("ask_text"),
    required<&SK::Request::request>("request"),
}};
const json::Record<SK::Note> kNote{"Note", {
    required<&SK::Note::code>("code"),
    required<&SK::Note::text>("text"),
}};
// Pairs each "type" tag with the record of one variant alternative, in the order of
// SharedKind::Variant. The tags are spelled again in kSharedKindTags, which tag() uses, so a new
// or renamed kind has to be changed in both places.
const json::Union<SK::Variant> kSharedKind{"SharedKind", "type", {
    {"person", &kPerson}, {"agent", &kAgent}, {"step", &kStep}, {"request", &kRequest}, {"note", &kNote},
}};
constexpr std::string_view kSharedKindTags[] = {"person", "agent", "step", "request", "note"};
// Compares only the number of tags with the number of alternatives. The order has to be kept by
// hand: KindStep is alternative 2, so "step" must be element 2.
static_assert(std::size(kSharedKindTags) == std::variant_size_v<SK::Variant>);

// The kind is a nested object with its own tag and is not merged into the entry. A person's text
// without a turn is written as {"id":"a","at":5,"turn":null,"kind":{"type":"person","text":"hi"}}.
const json::Record<SharedEntry> kSharedEntry{"SharedEntry", {
    required<&SharedEntry::id>("id"),
    required<&SharedEntry::at>("at"),
    nullable<&SharedEntry::turn>("turn"),
    required<&SharedEntry::kind>("kind"),
}};

// ---- Log ----

const json::Record<ShareLogEntry> kShareLogEntry{"ShareLogEntry", {
    required<&ShareLogEntry::session_id>("session_id"),
    required<&ShareLogEntry::seq>("seq"),
    required<&ShareLogEntry::at>("at"),
    required<&ShareLogEntry::on>("on"),
    required<&ShareLogEntry::event>("event"),
    required<&ShareLogEntry::detail>("detail"),
    required<&ShareLogEntry::prev>("prev"),
    required<&ShareLogEntry::hash>("hash"),
    required<&ShareLogEntry::sig>("sig"),
}};
// Entries are written in the order of the vector; nothing here sorts them. The newest-first order
// has to be made by the code that fills the page.
const json::Record<ShareLogPage> kShareLogPage{"ShareLogPage", {
    required<&ShareLogPage::entries>("entries"),
    required<&ShareLogPage::has_older>("has_older"),
    required<&ShareLogPage::intact>("intact"),
}};

// ---- Link messages ----

namespace w = wire;
const json::Record<w::Join> kJoin{"Join", {
    required<&w::Join::protocol>("protocol"),
    required<&w::Join::code>("code"),
    required<&w::Join::name>("name"),
    required<&w::Join::commit>("commit"),
    required<&w::Join::session_key>("session_key"),
    required<&w::Join::session_sig>("session_sig"),
}};
// Here `remembered` is required, unlike in Reveal below: a challenge without it is refused.
const json::Record<w::Challenge> kChallenge{"Challenge", {
    required<&w::Challenge::session_id>("session_id"),
    required<&w::Challenge::nonce>("nonce"),
    required<&w::Challenge::name>("name"),
    required<&w::Challenge::session_key>("session_key"),
    required<&w::Challenge::session_sig>("session_sig"),
    required<&w::Challenge::remembered>("remembered"),
}};
// The reason goes out under its lower-case name, as in {"t":"rejected","reason":"bad_code"}, not
// under its display name.
const json::Record<w::Rejected> kRejected{"Rejected", {required<&w::Rejected::reason>("reason")}};
// A missing `remembered` reads as false, so a reveal that carries only the nonce is still
// accepted.
const json::Record<w::Reveal> kReveal{"Reveal", {
    required<&w::Reveal::nonce>("nonce"),
    defaulted<&w::Reveal::remembered>("remembered"),
}};
// Has no fields of its own, so the whole message is its tag: {"t":"verified"}.
const json::Record<w::Verified> kVerified{"Verified", {}};
const json::Record<w::Offer> kOffer{"Offer", {
    required<&w::Offer::rules>("rules"),
    required<&w::Offer::grants>("grants"),
    required<&w::Offer::folder>("folder"),
    required<&w::Offer::ends_at>("ends_at"),
    required<&w::Offer::duration>("duration"),
    nullable<&w::Offer::agent>("agent"),
}};
const json::Record<w::Abort> kAbort{"Abort", {required<&w::Abort::reason>("reason")}};
// Names the rules by their version number only, where the offer carries the full SessionRules with
// text. The grants are sent in full in both messages.
const json::Record<w::Accept> kAccept{"Accept", {
    required<&w::Accept::rules_version>("rules_version"),
    required<&w::Accept::grants>("grants"),
    nullable<&w::Accept::agent>("agent"),
    required<&w::Accept::sig>("sig"),
}};
const json::Record<w::Opened> kOpened{"Opened", {
    required<&w::Opened::started_at>("started_at"),
    required<&w::Opened::ends_at>("ends_at"),
    required<&w::Opened::sig>("sig"),
}};
const json::Record<w::Resume> kResume{"Resume", {
    required<&w::Resume::session_id>("session_id"),
    required<&w::Resume::at>("at"),
    required<&w::Resume::sig>("sig"),
}};
const json::Record<w::Resumed> kResumed{"Resumed", {
    required<&w::Resumed::at>("at"),
    required<&w::Resumed::sig>("sig"),
}};
// Entry and Log both use the key "entry", but for different records: a SharedEntry here and a
// ShareLogEntry in kLog. Only the "t" tag tells them apart.
const json::Record<w::Entry> kEntry{"Entry", {required<&w::Entry::entry>("entry")}};
const json::Record<w::Prompt> kPrompt{"Prompt", {
    required<&w::Prompt::id>("id"),
    required<&w::Prompt::text>("text"),
}};
const json::Record<w::PromptReply> kPromptReply{"PromptReply", {
    required<&w::PromptReply::id>("id"),
    required<&w::PromptReply::accepted>("accepted"),
    nullable<&w::PromptReply::reason>("reason"),
}};
const json::Record<w::Withdraw> kWithdraw{"Withdraw", {required<&w::Withdraw::request_id>("request_id")}};
const json::Record<w::GrantsChange> kGrantsChange{"GrantsChange", {required<&w::GrantsChange::grants>("grants")}};
const json::Record<w::RulesChange> kRulesChange{"RulesChange", {required<&w::RulesChange::rules>("rules")}};
const json::Record<w::Repo> kRepo{"Repo", {required<&w::Repo::repo>("repo")}};
// `minutes` is a length of time, while prior_end, like ends_at in Extended, is a point in time.
// The proposal, its reply and the Extended message each have an `id` key.
const json::Record<w::Extend> kExtend{"Extend", {
    required<&w::Extend::id>("id"),
    required<&w::Extend::minutes>("minutes"),
    required<&w::Extend::prior_end>("prior_end"),
}};
const json::Record<w::ExtendReply> kExtendReply{"ExtendReply", {
    required<&w::ExtendReply::id>("id"),
    required<&w::ExtendReply::accept>("accept"),
}};
const json::Record<w::Extended> kExtended{"Extended", {
    required<&w::Extended::id>("id"),
    required<&w::Extended::ends_at>("ends_at"),
}};
const json::Record<w::Log> kLog{"Log", {required<&w::Log::entry>("entry")}};
const json::Record<w::Ping> kPing{"Ping", {required<&w::Ping::n>("n")}};
const json::Record<w::Pong> kPong{"Pong", {required<&w::Pong::n>("n")}};
const json::Record<w::Bye> kBye{"Bye", {required<&w::Bye::reason>("reason")}};

// Element i is the tag of alternative i of Wire::Variant; kind() and the kWire table both take
// their names from here. Some tags differ from the type's name: GrantsChange is "grants" and
// RulesChange is "rules". The tags are part of the link protocol, so both computers must agree on
// them.
constexpr std::string_view kWireKinds[] = {
    "join", "challenge", "rejected", "reveal", "verified", "offer", "abort", "accept", "opened",
    "resume", "resumed", "entry", "prompt", "prompt_reply", "withdraw", "grants", "rules", "repo",
    "extend", "extend_reply", "extended", "log", "ping", "pong", "bye"};
// Catches a kind added to the variant without a tag, or the reverse, at compile time. It compares
// counts, so two swapped tags would still compile.
static_assert(std::size(kWireKinds) == std::variant_size_v<Wire::Variant>);

// Each row must join the tag and the record of the same alternative. GrantsChange is alternative
// 15, so its row takes kWireKinds[15], "grants", and &kGrantsChange. To add a kind, extend the
// variant, kWireKinds and this list at the same position; adding it at the end leaves the existing
// indexes alone.
const json::Union<Wire::Variant> kWire{"Wire", "t", {
    {kWireKinds[0], &kJoin}, {kWireKinds[1], &kChallenge}, {kWireKinds[2], &kRejected},
    {kWireKinds[3], &kReveal}, {kWireKinds[4], &kVerified}, {kWireKinds[5], &kOffer},
    {kWireKinds[6], &kAbort}, {kWireKinds[7], &kAccept}, {kWireKinds[8], &kOpened},
    {kWireKinds[9], &kResume}, {kWireKinds[10], &kResumed}, {kWireKinds[11], &kEntry},
    {kWireKinds[12], &kPrompt}, {kWireKinds[13], &kPromptReply}, {kWireKinds[14], &kWithdraw},
    {kWireKinds[15], &kGrantsChange}, {kWireKinds[16], &kRulesChange}, {kWireKinds[17], &kRepo},
    {kWireKinds[18], &kExtend}, {kWireKinds[19], &kExtendReply}, {kWireKinds[20], &kExtended},
    {kWireKinds[21], &kLog}, {kWireKinds[22], &kPing}, {kWireKinds[23], &kPong}, {kWireKinds[24], &kBye},
}};

}  // namespace

// ---- Enumerations ----

std::string_view to_string(Where v) { return kWhere.name(v); }
std::string_view to_string(ShareSide v) { return kShareSide.name(v); }
std::string_view to_string(ShareDuration v) { return kShareDuration.name(v); }
std::string_view to_string(ShareEnd v) { return kShareEnd.name(v); }
std::string_view to_string(Capability v) { return kCapability.name(v); }
std::string_view to_string(Level v) { return kLevel.name(v); }
std::string_view to_string(RequestState v) { return kRequestState.name(v); }
std::string_view to_string(LogFilter v) { return kLogFilter.name(v); }
std::string_view to_string(ShareStage v) { return kShareStage.name(v); }
std::string_view to_string(LinkPath v) { return kLinkPath.name(v); }
std::string_view to_string(LogEvent v) { return kLogEvent.name(v); }
std::string_view to_string(WireReject v) { return kWireReject.name(v); }
// Reads the array without a range check, so v must be one of the declared enumerators.
std::string_view display_name(WireReject v) { return kRejectDisplay[static_cast<size_t>(v)]; }
std::optional<ShareEnd> parse_share_end(std::string_view text) { return kShareEnd.parse(text); }
std::optional<ShareDuration> parse_share_duration(std::string_view text) { return kShareDuration.parse(text); }
std::optional<ShareSide> parse_share_side(std::string_view text) { return kShareSide.parse(text); }
// Uses the same table as to_string, so the two directions agree: "link_lost" gives
// LogEvent::LinkLost, and that value gives "link_lost" again.
std::optional<LogEvent> parse_log_event(std::string_view text) { return kLogEvent.parse(text); }

// These macro lines stand outside the unnamed namespace because the functions they supply are the
// ones share.hpp and the top of this file declare, and other sources link against them.
TW_JSON_ENUM(Where, kWhere)
TW_JSON_ENUM(ShareSide, kShareSide)
TW_JSON_ENUM(ShareDuration, kShareDuration)
TW_JSON_ENUM(ShareEnd, kShareEnd)
TW_JSON_ENUM(Capability, kCapability)
TW_JSON_ENUM(Level, kLevel)
TW_JSON_ENUM(RequestState, kRequestState)
TW_JSON_ENUM(LogFilter, kLogFilter)
TW_JSON_ENUM(ShareStage, kShareStage)
TW_JSON_ENUM(LinkPath, kLinkPath)
TW_JSON_ENUM(LogEvent, kLogEvent)
TW_JSON_ENUM(WireReject, kWireReject)

// ---- Records ----

TW_JSON_RECORD(SessionRules, kSessionRules)
TW_JSON_RECORD(Grants, kGrants)
TW_JSON_RECORD(ShareAgent, kShareAgent)
TW_JSON_RECORD(ShareRequest, kShareRequest)
TW_JSON_RECORD(ShareInviteInfo, kShareInviteInfo)
TW_JSON_RECORD(ShareLink, kShareLink)
TW_JSON_RECORD(ShareExtension, kShareExtension)
TW_JSON_RECORD(Protections, kProtections)
TW_JSON_RECORD(RepoState, kRepoState)
TW_JSON_RECORD(SharePeer, kSharePeer)
TW_JSON_RECORD(KeyChange, kKeyChange)
TW_JSON_RECORD(ShareState, kShareState)
TW_JSON_UNION(SharedKind, value, kSharedKind)
TW_JSON_RECORD(SharedEntry, kSharedEntry)
TW_JSON_RECORD(ShareLogEntry, kShareLogEntry)
TW_JSON_RECORD(ShareLogPage, kShareLogPage)
TW_JSON_UNION(Wire, value, kWire)

// ---- Grants ----

Level Grants::at(Capability c) const { return const_cast<Grants*>(this)->at(c); }

// Maps a capability to its member, so callers can loop over capabilities or change a level through
// the reference. There is no default case, which lets a compiler warn about an enumerator without
// one. Screen leaves the switch and is returned at the end, as any value outside the enumeration
// would be. The const overload calls this one and returns a copy, so its cast never leads to a
// write.
Level& Grants::at(Capability c) {
  switch (c) {
    case Capability::Read: return read;
    case Capability::Edit: return edit;
    case Capability::Command: return command;
    case Capability::Git: return git;
    case Capability::Delete: return delete_;
    case Capability::Network: return network;
    case Capability::Screen: break;
  }
  return screen;
}

// Gives one byte per capability in the order of the Capability values, each holding the numeric
// Level. With levels numbered as in kLevel (off 0, ask 1, allow 2), read on allow, edit on ask and
// the rest off start the array with 2, 1, and zeros follow. A new capability needs its own case in
// at(), or its byte would repeat the level of screen.
std::array<uint8_t, kCapabilityCount> Grants::bytes() const {
  std::array<uint8_t, kCapabilityCount> out{};
  for (size_t i = 0; i < kCapabilityCount; ++i) out[i] = static_cast<uint8_t>(at(static_cast<Capability>(i)));
  return out;
}

// Compares with a default-constructed Grants instead of testing each level, so the answer depends
// on the member defaults: changing one of them changes what counts as all off.
bool Grants::all_off() const { return *this == Grants{}; }

// ---- Entry points ----

std::string_view SharedKind::tag() const { return kSharedKindTags[value.index()]; }
std::string_view Wire::kind() const { return kWireKinds[value.index()]; }

std::string write_state_text(const ShareState& s) { return json::write_text(s); }

// With a null s the share field keeps its default and the event reports no session. Otherwise the
// snapshot is turned into text at once and the pointer is not kept, so later changes to the state
// do not reach an event already built.
rpc::Event share_changed(const ShareState* s) {
  rpc::event::ShareChanged e;
  if (s) e.share = rpc::JsonText{write_state_text(*s)};
  return rpc::Event{std::move(e)};
}

std::string write_wire(const Wire& m) { return json::write_text(m); }

// The message owns its texts, so the buffer behind `bytes` may be released after the call. Reading
// and writing again need not give the same bytes: {"n":7,"t":"ping","x":1} comes back as
// {"t":"ping","n":7}, since the unknown key is dropped and the tag moves to the front.
Wire read_wire(std::string_view bytes) { return json::read_text<Wire>(bytes); }

}  // namespace tw_protocol::share
