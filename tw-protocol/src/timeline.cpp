// JSON forms of the timeline records, the answers reader, the permission
// digest and truncate_text.
#include "tw-protocol/src/timeline.hpp"

#include <sodium.h>


namespace tw_protocol::timeline {

namespace {

// Each of these tables serves to_string, the JSON functions and, where there is one, the parse
// function, so changing a word here changes it in all of them at once.
const json::Enum<TodoStatus> kTodoStatus{"TodoStatus", {"pending", "in_progress", "completed"}};
const json::Enum<FileChangeKind> kFileChangeKind{"FileChangeKind", {"added", "modified", "deleted", "renamed"}};
const json::Enum<TurnOutcome> kTurnOutcome{"TurnOutcome", {"completed", "failed", "interrupted"}};
const json::Enum<NoticeLevel> kNoticeLevel{"NoticeLevel", {"info", "warning"}};
const json::Enum<ToolStatus> kToolStatus{"ToolStatus", {"running", "completed", "failed", "canceled"}};
const json::Enum<PermissionKind> kPermissionKind{"PermissionKind", {"tool", "plan", "question"}};

using TD = ToolDetail;
// A missing description drops its key, while cwd, output and exit_code stay in the text as null.
const json::Record<TD::Shell> kShell{"Shell", {
    json::required<&TD::Shell::command>("command"),
    json::omitted<&TD::Shell::description>("description"),
    json::nullable<&TD::Shell::cwd>("cwd"),
    json::nullable<&TD::Shell::output>("output"),
    json::nullable<&TD::Shell::exit_code>("exit_code"),
}};
const json::Record<TD::Read> kRead{"Read", {json::required<&TD::Read::path>("path")}};
const json::Record<TD::Edit> kEdit{"Edit", {
    json::required<&TD::Edit::path>("path"),
    json::nullable<&TD::Edit::diff>("diff"),
}};
const json::Record<TD::Write> kWrite{"Write", {
    json::required<&TD::Write::path>("path"),
    json::nullable<&TD::Write::preview>("preview"),
}};
const json::Record<TD::Search> kSearch{"Search", {
    json::required<&TD::Search::query>("query"),
    json::required<&TD::Search::tool>("tool"),
}};
const json::Record<TD::Fetch> kFetch{"Fetch", {json::required<&TD::Fetch::url>("url")}};
const json::Record<TD::SubAgent> kSubAgent{"SubAgent", {
    json::required<&TD::SubAgent::description>("description"),
    json::nullable<&TD::SubAgent::result>("result"),
}};
const json::Record<TD::Mcp> kMcp{"Mcp", {
    json::required<&TD::Mcp::server>("server"),
    json::required<&TD::Mcp::tool>("tool"),
    json::nullable<&TD::Mcp::input>("input"),
    json::nullable<&TD::Mcp::output>("output"),
}};
const json::Record<TD::Plan> kPlan{"Plan", {json::required<&TD::Plan::text>("text")}};
const json::Record<TD::Other> kOther{"Other", {
    json::nullable<&TD::Other::input>("input"),
    json::nullable<&TD::Other::output>("output"),
}};
// The word under "type" selects the record table. The entries stand in the same order as
// kToolTags; a new kind of detail needs a table, an entry here and a word there.
const json::Union<TD::Variant> kToolDetail{"ToolDetail", "type", {
    {"shell", &kShell}, {"read", &kRead}, {"edit", &kEdit}, {"write", &kWrite}, {"search", &kSearch},
    {"fetch", &kFetch}, {"sub_agent", &kSubAgent}, {"mcp", &kMcp}, {"plan", &kPlan}, {"other", &kOther},
}};

// Used twice: for a ToolCall on its own and as the "tool_call" entry of kItemKind. A key changed
// here changes both forms.
const json::Record<ToolCall> kToolCall{"ToolCall", {
    json::required<&ToolCall::call_id>("call_id"),
    json::required<&ToolCall::name>("name"),
    json::required<&ToolCall::status>("status"),
    json::required<&ToolCall::detail>("detail"),
    json::nullable<&ToolCall::error>("error"),
    json::nullable<&ToolCall::parent_call_id>("parent_call_id"),
}};

// Only the sentence must be present; the other keys are dropped when they have no value.
const json::Record<PermissionHuman> kPermissionHuman{"PermissionHuman", {
    json::omitted<&PermissionHuman::kind>("kind"),
    json::omitted<&PermissionHuman::effect_kind>("effect_kind"),
    json::required<&PermissionHuman::sentence>("sentence"),
    json::omitted<&PermissionHuman::effect>("effect"),
}};
const json::Record<QuestionOption> kQuestionOption{"QuestionOption", {
    json::required<&QuestionOption::label>("label"),
    json::nullable<&QuestionOption::description>("description"),
}};
const json::Record<Question> kQuestion{"Question", {
    json::required<&Question::question>("question"),
    json::nullable<&Question::header>("header"),
    json::required<&Question::options>("options"),
    json::defaulted<&Question::multi_select>("multi_select"),
}};

using PD = PermissionDecision;
const json::Record<PD::Allow> kAllow{"Allow", {json::defaulted<&PD::Allow::remember>("remember")}};
const json::Record<PD::Deny> kDeny{"Deny", {
    json::nullable<&PD::Deny::message>("message"),
    json::defaulted<&PD::Deny::interrupt>("interrupt"),
}};
const json::Record<PD::Answer> kAnswer{"Answer", {json::required<&PD::Answer::answers>("answers")}};
// The tag key is "decision", not "type" as in the other two unions. An allow needs nothing besides
// the tag, because remember falls back to its default.
const json::Union<PD::Variant> kDecision{"PermissionDecision", "decision", {
    {"allow", &kAllow}, {"deny", &kDeny}, {"answer", &kAnswer},
}};

const json::Record<PermissionResolution> kResolution{"PermissionResolution", {
    json::required<&PermissionResolution::decision>("decision"),
    json::required<&PermissionResolution::resolved_at>("resolved_at"),
    json::required<&PermissionResolution::by>("by"),
}};

// An item without a resolution still carries the key as null, whereas a missing digest or human
// leaves no key behind.
const json::Record<PermissionItem> kPermissionItem{"PermissionItem", {
    json::omitted<&PermissionItem::digest>("digest"),
    json::required<&PermissionItem::request_id>("request_id"),
    json::omitted<&PermissionItem::human>("human"),
    json::required<&PermissionItem::kind>("kind"),
    json::required<&PermissionItem::tool_name>("tool_name"),
    json::required<&PermissionItem::title>("title"),
    json::nullable<&PermissionItem::detail>("detail"),
    json::defaulted<&PermissionItem::questions>("questions"),
    json::required<&PermissionItem::input>("input"),
    json::nullable<&PermissionItem::resolution>("resolution"),
}};

const json::Record<ChangedFile> kChangedFile{"ChangedFile", {
    json::required<&ChangedFile::root>("root"),
    json::required<&ChangedFile::path>("path"),
    json::required<&ChangedFile::added>("added"),
    json::required<&ChangedFile::removed>("removed"),
    json::required<&ChangedFile::change>("change"),
}};
const json::Record<TodoItem> kTodoItem{"TodoItem", {
    json::required<&TodoItem::text>("text"),
    json::required<&TodoItem::status>("status"),
}};
// Three ways of saying nothing are mixed here: duration, token counts, cost and error become null,
// the omitted members lose their key, and an empty files list is left out too. A reader of the
// text cannot tell an empty list from a missing one.
const json::Record<TurnSummary> kTurnSummary{"TurnSummary", {
    json::required<&TurnSummary::outcome>("outcome"),
    json::nullable<&TurnSummary::duration_ms>("duration_ms"),
    json::nullable<&TurnSummary::input_tokens>("input_tokens"),
    json::nullable<&TurnSummary::output_tokens>("output_tokens"),
    json::non_empty<&TurnSummary::files>("files"),
    json::omitted<&TurnSummary::files_work_id>("files_work_id"),
    json::omitted<&TurnSummary::files_complete>("files_complete"),
    json::omitted<&TurnSummary::files_unknown>("files_unknown"),
    json::omitted<&TurnSummary::cache_read_tokens>("cache_read_tokens"),
    json::omitted<&TurnSummary::cache_write_tokens>("cache_write_tokens"),
    json::nullable<&TurnSummary::cost_usd>("cost_usd"),
    json::nullable<&TurnSummary::error>("error"),
    json::defaulted<&TurnSummary::continues>("continues"),
}};

// A mark with nothing but its side is an object with the single key "on".
const json::Record<ShareMark> kShareMark{"ShareMark", {
    json::required<&ShareMark::on>("on"),
    json::omitted<&ShareMark::asked_by>("asked_by"),
    json::omitted<&ShareMark::agent>("agent"),
    json::omitted<&ShareMark::ask_text>("ask_text"),
    json::omitted<&ShareMark::request>("request"),
}};

using IK = ItemKind;
const json::Record<IK::UserMessage> kUserMessage{"UserMessage", {
    json::required<&IK::UserMessage::text>("text"),
    json::defaulted<&IK::UserMessage::image_count>("image_count"),
    json::nullable<&IK::UserMessage::source>("source"),
}};
const json::Record<IK::AssistantMessage> kAssistantMessage{"AssistantMessage", {
    json::required<&IK::AssistantMessage::text>("text"),
    json::required<&IK::AssistantMessage::streaming>("streaming"),
}};
const json::Record<IK::Reasoning> kReasoning{"Reasoning", {
    json::required<&IK::Reasoning::text>("text"),
    json::required<&IK::Reasoning::streaming>("streaming"),
}};
const json::Record<IK::Todo> kTodo{"Todo", {json::required<&IK::Todo::items>("items")}};
const json::Record<IK::Error> kErrorKind{"Error", {json::required<&IK::Error::message>("message")}};
const json::Record<IK::Notice> kNotice{"Notice", {
    json::required<&IK::Notice::level>("level"),
    json::nullable<&IK::Notice::code>("code"),
    json::required<&IK::Notice::text>("text"),
}};
// Some tags differ from the name of the record behind them: "turn_ended" holds a TurnSummary and
// "permission" a PermissionItem. The order is the same as in kKindTags.
const json::Union<IK::Variant> kItemKind{"ItemKind", "type", {
    {"user_message", &kUserMessage}, {"assistant_message", &kAssistantMessage}, {"reasoning", &kReasoning},
    {"tool_call", &kToolCall}, {"todo", &kTodo}, {"permission", &kPermissionItem},
    {"turn_ended", &kTurnSummary}, {"error", &kErrorKind}, {"notice", &kNotice},
}};

// seq must be present, but pos may be missing and then takes its default. Items without a share
// mark have no "share" key.
const json::Record<TimelineItem> kTimelineItem{"TimelineItem", {
    json::required<&TimelineItem::id>("id"),
    json::required<&TimelineItem::agent_id>("agent_id"),
    json::required<&TimelineItem::seq>("seq"),
    json::defaulted<&TimelineItem::pos>("pos"),
    json::nullable<&TimelineItem::turn_id>("turn_id"),
    json::required<&TimelineItem::created_at>("created_at"),
    json::required<&TimelineItem::updated_at>("updated_at"),
    json::required<&TimelineItem::kind>("kind"),
    json::omitted<&TimelineItem::share>("share"),
}};

// tag() picks from these lists by the index of the variant's current alternative. The words must
// therefore follow the order of the alternatives: a swapped pair compiles and gives the wrong tag,
// and a list that is too short is read past its end.
constexpr std::string_view kToolTags[] = {"shell", "read", "edit", "write", "search",
                                          "fetch", "sub_agent", "mcp", "plan", "other"};
constexpr std::string_view kKindTags[] = {"user_message", "assistant_message", "reasoning", "tool_call", "todo",
                                          "permission", "turn_ended", "error", "notice"};
constexpr std::string_view kDecisionTags[] = {"allow", "deny", "answer"};

}  // namespace

// ---- Enumerations ----

std::string_view to_string(TodoStatus v) { return kTodoStatus.name(v); }
std::string_view to_string(FileChangeKind v) { return kFileChangeKind.name(v); }
std::string_view to_string(TurnOutcome v) { return kTurnOutcome.name(v); }
std::string_view to_string(NoticeLevel v) { return kNoticeLevel.name(v); }
std::string_view to_string(ToolStatus v) { return kToolStatus.name(v); }
std::string_view to_string(PermissionKind v) { return kPermissionKind.name(v); }
// Looks the text up in the table that to_string uses, so a word from to_string comes back as the
// same value.
std::optional<PermissionKind> parse_permission_kind(std::string_view text) { return kPermissionKind.parse(text); }
std::optional<ToolStatus> parse_tool_status(std::string_view text) { return kToolStatus.parse(text); }

TW_JSON_ENUM(TodoStatus, kTodoStatus)
TW_JSON_ENUM(FileChangeKind, kFileChangeKind)
TW_JSON_ENUM(TurnOutcome, kTurnOutcome)
TW_JSON_ENUM(NoticeLevel, kNoticeLevel)
TW_JSON_ENUM(ToolStatus, kToolStatus)
TW_JSON_ENUM(PermissionKind, kPermissionKind)

// ---- Records ----

TW_JSON_UNION(ToolDetail, value, kToolDetail)
TW_JSON_RECORD(ToolCall, kToolCall)
TW_JSON_RECORD(PermissionHuman, kPermissionHuman)
TW_JSON_RECORD(QuestionOption, kQuestionOption)
TW_JSON_RECORD(Question, kQuestion)
TW_JSON_UNION(PermissionDecision, value, kDecision)
TW_JSON_RECORD(PermissionResolution, kResolution)
TW_JSON_RECORD(PermissionItem, kPermissionItem)
TW_JSON_RECORD(ChangedFile, kChangedFile)
TW_JSON_RECORD(TodoItem, kTodoItem)
TW_JSON_RECORD(TurnSummary, kTurnSummary)
TW_JSON_RECORD(ShareMark, kShareMark)
TW_JSON_UNION(ItemKind, value, kItemKind)
TW_JSON_RECORD(TimelineItem, kTimelineItem)

std::string_view ToolDetail::tag() const { return kToolTags[value.index()]; }
// The variant must hold a value. After an assignment that threw it may be valueless, and index()
// is then variant_npos, far outside the table.
std::string_view ItemKind::tag() const { return kKindTags[value.index()]; }
std::string_view PermissionDecision::tag() const { return kDecisionTags[value.index()]; }

// ---- Answers ----

void read_json(json::Reader& r, Answers& v) {
  // Flattens a list of question and answer pairs: [["Color?",["red","blue"]],["Size?","L"]]
  // becomes the three pairs Color?/red, Color?/blue and Size?/L. Clearing first keeps answers of
  // an earlier read out of the result. Pairs are added as they are read, so a failure part way
  // leaves the earlier ones in v.
  v.pairs.clear();
  r.begin_array("a sequence");
  while (r.next_element()) {
    if (r.peek() != json::Token::Array) r.fail_invalid_type("a tuple of size 2");
    r.begin_array("a tuple of size 2");
    // fail must not return here, since the next line reads an element that next_element has just
    // reported as absent.
    if (!r.next_element()) r.fail("invalid length 0, expected a tuple of size 2");
    std::string question = r.read_string("a string");
    if (!r.next_element()) r.fail("invalid length 1, expected a tuple of size 2");
    // Taken as a value tree because its shape, text or list, is examined only after the pair has
    // been read to its end.
    json::Value answer = r.take_value();
    // Starts at 2 for the question and answer already read. Surplus elements are skipped but
    // counted, so the message gives the real length, such as "invalid length 5" for five elements.
    size_t count = 2;
    while (r.next_element()) {
      r.skip_value();
      ++count;
    }
    if (count > 2) r.fail(fmt::format("invalid length {}, expected 2 elements in sequence", count));
    // The answer is a text or a list of texts, nothing else.
    bool ok = answer.is_string();
    // One element that is not a text spoils the whole list. An empty list passes, and as the loop
    // below then adds nothing, its question does not appear in the result.
    if (answer.is_array()) {
      ok = true;
      for (const auto& a : answer) ok = ok && a.is_string();
    }
    if (!ok) r.fail("data did not match any variant of untagged enum Answer");
    // The shape is settled before anything is added, so a bad list contributes none of its texts.
    // A single answer can take the question by move; a list needs a copy for each of its pairs.
    if (answer.is_string()) {
      v.pairs.push_back({std::move(question), std::move(answer.get_ref<std::string&>())});
    } else {
      for (auto& a : answer) v.pairs.push_back({question, std::move(a.get_ref<std::string&>())});
    }
  }
}

// Writes flat pairs and does not regroup them: an answer read as ["red","blue"] comes out as two
// pairs with the same question. Reading that text gives the same pairs again.
void write_json(json::Writer& w, const Answers& v) {
  w.begin_array();
  for (const auto& p : v.pairs) {
    w.begin_array();
    w.string(p.question);
    w.string(p.answer);
    w.end_array();
  }
  w.end_array();
}

// Applies the reader above to a value that is already parsed, so the same shapes are accepted and
// refused.
std::vector<AnswerPair> deserialize_answers(const json::Value& answers) {
  return json::read_value<Answers>(answers).pairs;
}

// ---- Digest and truncation ----

std::string permission_digest(std::string_view tool_name, const json::Value& input) {
  // The result is the SHA-256 of the tool name, a zero byte and the input's JSON text, as 64
  // lower-case hex digits. It depends on the exact text from dump: other spacing or another key
  // order gives another digest, so both sides of a comparison need the same form.
  std::string input_text = json::dump(input);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(tool_name.data()), tool_name.size());
  const unsigned char zero = 0;
  // The zero byte marks where the name ends. Without it tool "x" with input 12 and tool "x1" with
  // input 2 would both hash "x12".
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(input_text.data()), input_text.size());
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  static const char hex[] = "0123456789abcdef";
  std::string s(2 * sizeof out, '0');
  // The high half of a byte comes first: 0xA7 in out[0] gives s[0] = 'a' and s[1] = '7'.
  for (size_t i = 0; i < sizeof out; ++i) {
    s[2 * i] = hex[out[i] >> 4];
    s[2 * i + 1] = hex[out[i] & 15];
  }
  return s;
}

// Lengths are counted in bytes, not characters. A text of exactly max bytes is returned whole,
// without the marker.
std::string truncate_text(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Leaves room for the marker within max. If max is smaller than the marker, cut is 0 and the
  // result is the marker alone, longer than max. The loop then moves back while the byte at cut is
  // a UTF-8 continuation byte (binary 10xxxxxx), so no character is split: in "aéb" (61 C3 A9 62)
  // a cut of 2 falls on A9 and becomes 1, keeping "a". The index stays valid because cut is at
  // most max, which is below the text's size here.
  size_t cut = max >= kTruncatedMarker.size() ? max - kTruncatedMarker.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  out.reserve(cut + kTruncatedMarker.size());
  out.append(text.data(), cut);
  out.append(kTruncatedMarker);
  return out;
}

// ---- Convenience ----

TimelineItem read_item(std::string_view text) { return json::read_text<TimelineItem>(text); }
// The counterpart of read_item, with keys in the order of kTimelineItem.
std::string write_item(const TimelineItem& item) { return json::write_text(item); }
// Takes a value that is already parsed, where read_item starts from text.
PermissionDecision read_decision(const json::Value& value) { return json::read_value<PermissionDecision>(value); }

}  // namespace tw_protocol::timeline
