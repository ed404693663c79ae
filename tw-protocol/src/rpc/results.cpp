/*
 * Maps the result records to JSON and decides whether a stored interest profile can still be used.
 * Each record has a constant table that pairs its members with their keys, and the TW_JSON_RECORD
 * lines tie those tables to the read and write functions declared in the header. The profile
 * functions at the end go through the same tables, so the stored text and the response share one
 * set of keys.
 */
#include "tw-protocol/src/rpc/results.hpp"

namespace tw_protocol::rpc {

namespace json = tw_protocol::json;
using json::nullable;
using json::required;

namespace {

// Builds a field whose key is left out while the bool is false. The record type C is taken from
// the member pointer itself, so the cast in the predicate matches the record that owns the field.
template <auto M>
json::FieldDef only_true(std::string_view key) {
  using C = typename json::detail::member<M>::Class;
  json::FieldDef f = json::field<M>(key, json::Presence::Default);
  // The lambda needs no capture because M is a template argument; it returns true for a false
  // value, which marks the field as empty.
  f.empty = [](const void* o) { return !(static_cast<const C*>(o)->*M); };
  return f;
}

const json::Record<SendOutcome> kSendOutcome{"SendOutcome", {required<&SendOutcome::queued>("queued")}};
const json::Record<SwitchOutcome> kSwitchOutcome{"SwitchOutcome", {required<&SwitchOutcome::applied>("applied")}};
// Keep the rows in the order of the struct's members, since the text form promises declaration
// order.
const json::Record<TimelinePage> kTimelinePage{"TimelinePage", {
    required<&TimelinePage::agent_id>("agent_id"),
    required<&TimelinePage::items>("items"),
    required<&TimelinePage::max_seq>("max_seq"),
    required<&TimelinePage::has_older>("has_older"),
    required<&TimelinePage::has_newer>("has_newer"),
}};
const json::Record<TaskOutput> kTaskOutput{"TaskOutput", {
    required<&TaskOutput::text>("text"),
    required<&TaskOutput::truncated>("truncated"),
    required<&TaskOutput::ended>("ended"),
}};
const json::Record<SessionInfo> kSessionInfo{"SessionInfo", {
    required<&SessionInfo::id>("id"),
    required<&SessionInfo::provider>("provider"),
    required<&SessionInfo::cwd>("cwd"),
    required<&SessionInfo::title>("title"),
    required<&SessionInfo::updated_at>("updated_at"),
    nullable<&SessionInfo::agent_id>("agent_id"),
}};
const json::Record<ScreenFrame> kScreenFrame{"ScreenFrame", {
    required<&ScreenFrame::jpeg_b64>("jpeg_b64"),
    required<&ScreenFrame::width>("width"),
    required<&ScreenFrame::height>("height"),
    required<&ScreenFrame::displays>("displays"),
    required<&ScreenFrame::taken_at>("taken_at"),
}};
// Clipboard text uses nullable, so having no text is written as null and stays distinct from an
// empty string.
const json::Record<Clipboard> kClipboard{"Clipboard", {nullable<&Clipboard::text>("text")}};
const json::Record<ClientFeaturesAck> kClientFeaturesAck{"ClientFeaturesAck", {
    only_true<&ClientFeaturesAck::seal_v2>("seal_v2")}};
const json::Record<ApprovalChallenge> kApprovalChallenge{"ApprovalChallenge", {
    required<&ApprovalChallenge::nonce>("nonce")}};
const json::Record<ApprovalStatus> kApprovalStatus{"ApprovalStatus", {
    nullable<&ApprovalStatus::public_key>("public_key")}};

// Every key of the interest records is always written and required when read.
const json::Record<InterestEvidence> kInterestEvidence{"InterestEvidence", {
    required<&InterestEvidence::kind>("kind"),
    required<&InterestEvidence::count>("count"),
}};
const json::Record<InterestScore> kInterestScore{"InterestScore", {
    required<&InterestScore::id>("id"),
    required<&InterestScore::score>("score"),
    required<&InterestScore::evidence>("evidence"),
}};
const json::Record<InterestProfile> kInterestProfile{"InterestProfile", {
    required<&InterestProfile::interests>("interests"),
    required<&InterestProfile::sessions>("sessions"),
    required<&InterestProfile::computed_at>("computed_at"),
}};

}  // namespace

// These stand outside the unnamed namespace so that they define the functions the header declares;
// a record without its line here would fail to link where it is read or written.
TW_JSON_RECORD(SendOutcome, kSendOutcome)
TW_JSON_RECORD(SwitchOutcome, kSwitchOutcome)
TW_JSON_RECORD(TimelinePage, kTimelinePage)
TW_JSON_RECORD(TaskOutput, kTaskOutput)
TW_JSON_RECORD(SessionInfo, kSessionInfo)
TW_JSON_RECORD(ScreenFrame, kScreenFrame)
TW_JSON_RECORD(Clipboard, kClipboard)
TW_JSON_RECORD(ClientFeaturesAck, kClientFeaturesAck)
TW_JSON_RECORD(ApprovalChallenge, kApprovalChallenge)
TW_JSON_RECORD(ApprovalStatus, kApprovalStatus)
TW_JSON_RECORD(InterestEvidence, kInterestEvidence)
TW_JSON_RECORD(InterestScore, kInterestScore)
TW_JSON_RECORD(InterestProfile, kInterestProfile)

std::string write_interest_profile(const InterestProfile& p) { return json::write_text(p); }

InterestProfile read_interest_profile(std::string_view text) { return json::read_text<InterestProfile>(text); }

// Age is compared in 128 bits because the stored stamp may be any 64-bit value, and a very
// negative one would overflow a plain subtraction. With computed_at 1,000,000, a call at 4,599,999
// gives an age of 3,599,999 and returns the profile; at 4,600,000 the age equals kInterestsFreshMs
// and the result is none.
std::optional<InterestProfile> fresh_stored_profile(std::optional<std::string_view> stored, std::int64_t now_ms) {
  if (!stored) return std::nullopt;
  InterestProfile p;
  try {
    // The strict reader throws on text that does not fit, and only json::ReadError is turned into
    // none.
    p = read_interest_profile(*stored);
  } catch (const json::ReadError&) {
    return std::nullopt;  // unreadable text counts as no stored profile
  }
  // A profile stamped in the future (the clock moved back) still counts as fresh.
  if (static_cast<__int128>(now_ms) - p.computed_at >= kInterestsFreshMs) return std::nullopt;
  return p;
}

}  // namespace tw_protocol::rpc
