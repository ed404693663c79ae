#pragma once
// Timeline records: the item envelope, its kinds, tool calls and details,
// permission requests, questions and decisions, and the text-limiting rule.
// One JSON form serves the wire and the store (see json/json.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/share_common.hpp"

namespace tw_protocol::timeline {

namespace json = ::tw_protocol::json;

// ---- Text limits ----

inline constexpr size_t kToolTextLimit = 65'536;      // tool output, errors, diffs, previews
inline constexpr size_t kMessageTextLimit = 262'144;  // user, assistant and reasoning texts
inline constexpr size_t kAuditDetailLimit = 2'048;    // detail of an audit-log entry
inline constexpr size_t kShareEntryLimit = 6'144;     // a shared session's entry text
// "\n… [truncated]", 16 bytes.
inline constexpr std::string_view kTruncatedMarker = "\n\xE2\x80\xA6 [truncated]";

// `text` held to `max` bytes: unchanged when it fits, else cut on a
// character boundary at or before max - 16 and followed by the marker.
std::string truncate_text(std::string_view text, size_t max);

// ---- Enumerations ----

enum class TodoStatus : uint8_t { Pending, InProgress, Completed };
enum class FileChangeKind : uint8_t { Added, Modified, Deleted, Renamed };
enum class TurnOutcome : uint8_t { Completed, Failed, Interrupted };
enum class NoticeLevel : uint8_t { Info, Warning };
enum class ToolStatus : uint8_t { Running, Completed, Failed, Canceled };
enum class PermissionKind : uint8_t { Tool, Plan, Question };

std::string_view to_string(TodoStatus v);
std::string_view to_string(FileChangeKind v);
std::string_view to_string(TurnOutcome v);
std::string_view to_string(NoticeLevel v);
std::string_view to_string(ToolStatus v);
std::string_view to_string(PermissionKind v);
std::optional<PermissionKind> parse_permission_kind(std::string_view text);
std::optional<ToolStatus> parse_tool_status(std::string_view text);

#define TW_TIMELINE_ENUM_FNS(E)               \
  void read_json(json::Reader& r, E& v);      \
  void write_json(json::Writer& w, E v);
TW_TIMELINE_ENUM_FNS(TodoStatus)
TW_TIMELINE_ENUM_FNS(FileChangeKind)
TW_TIMELINE_ENUM_FNS(TurnOutcome)
TW_TIMELINE_ENUM_FNS(NoticeLevel)
TW_TIMELINE_ENUM_FNS(ToolStatus)
TW_TIMELINE_ENUM_FNS(PermissionKind)
#undef TW_TIMELINE_ENUM_FNS

// ---- Tool calls ----

struct ToolDetail {
  struct Shell {
    std::string command;
    std::optional<std::string> description;  // the only key left out when absent
    std::optional<std::string> cwd;
    std::optional<std::string> output;
    std::optional<int32_t> exit_code;
    bool operator==(const Shell&) const = default;
  };
  struct Read {
    std::string path;
    bool operator==(const Read&) const = default;
  };
  struct Edit {
    std::string path;
    std::optional<std::string> diff;
    bool operator==(const Edit&) const = default;
  };
  struct Write {
    std::string path;
    std::optional<std::string> preview;
    bool operator==(const Write&) const = default;
  };
  struct Search {
    std::string query;
    std::string tool;
    bool operator==(const Search&) const = default;
  };
  struct Fetch {
    std::string url;
    bool operator==(const Fetch&) const = default;
  };
  struct SubAgent {
    std::string description;
    std::optional<std::string> result;
    bool operator==(const SubAgent&) const = default;
  };
  struct Mcp {
    std::string server;
    std::string tool;
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool operator==(const Mcp&) const = default;
  };
  struct Plan {
    std::string text;
    bool operator==(const Plan&) const = default;
  };
  struct Other {
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool operator==(const Other&) const = default;
  };
  using Variant = std::variant<Shell, Read, Edit, Write, Search, Fetch, SubAgent, Mcp, Plan, Other>;

  Variant value;

  ToolDetail() : value(Other{}) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, ToolDetail>>>
  ToolDetail(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: any variant converts
  // The variant's tag: "shell", "read", ...
  std::string_view tag() const;
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  bool operator==(const ToolDetail&) const = default;
};

struct ToolCall {
  std::string call_id;
  std::string name;
  ToolStatus status = ToolStatus::Running;
  ToolDetail detail;
  std::optional<std::string> error;
  std::optional<std::string> parent_call_id;
  bool operator==(const ToolCall&) const = default;
};

// ---- Permissions and questions ----

struct PermissionHuman {
  std::optional<std::string> kind;
  std::optional<std::string> effect_kind;
  std::string sentence;
  std::optional<std::string> effect;
  bool operator==(const PermissionHuman&) const = default;
};

struct QuestionOption {
  std::string label;
  std::optional<std::string> description;
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string question;
  std::optional<std::string> header;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool operator==(const Question&) const = default;
};

struct AnswerPair {
  std::string question;
  std::string answer;
  bool operator==(const AnswerPair&) const = default;
};
// The answers of an answer decision, one pair per answer. Read from entries
// [question, answer] whose answer may also be a list of answers; written as
// one [question, answer] entry per pair.
struct Answers {
  std::vector<AnswerPair> pairs;
  bool operator==(const Answers&) const = default;
};

struct DecisionAllow {
  bool remember = false;
  bool operator==(const DecisionAllow&) const = default;
};
struct DecisionDeny {
  std::optional<std::string> message;
  bool interrupt = false;
  bool operator==(const DecisionDeny&) const = default;
};
struct DecisionAnswer {
  Answers answers;
  bool operator==(const DecisionAnswer&) const = default;
};
struct PermissionDecision {
  using Allow = DecisionAllow;
  using Deny = DecisionDeny;
  using Answer = DecisionAnswer;
  using Variant = std::variant<Allow, Deny, Answer>;

  Variant value;

  PermissionDecision() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, PermissionDecision>>>
  PermissionDecision(T&& v) : value(std::forward<T>(v)) {}  // NOLINT
  std::string_view tag() const;
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  bool operator==(const PermissionDecision&) const = default;
};

struct PermissionResolution {
  PermissionDecision decision;
  int64_t resolved_at = 0;
  std::string by;
  bool operator==(const PermissionResolution&) const = default;
};

struct PermissionItem {
  std::optional<std::string> digest;
  std::string request_id;
  std::optional<PermissionHuman> human;
  PermissionKind kind = PermissionKind::Tool;
  std::string tool_name;
  std::string title;
  std::optional<ToolDetail> detail;
  std::vector<Question> questions;
  json::Value input;
  std::optional<PermissionResolution> resolution;
  bool operator==(const PermissionItem&) const = default;
};

// Reads the answers of an answer decision (grouped answers are flattened).
std::vector<AnswerPair> deserialize_answers(const json::Value& answers);

// The fingerprint of what a request asks to approve: lower-case hex SHA-256
// of the tool name, a zero byte and the compact text of the input (keys in
// ascending byte order).
std::string permission_digest(std::string_view tool_name, const json::Value& input);

// ---- Items ----

struct ChangedFile {
  std::string root;
  std::string path;
  uint32_t added = 0;
  uint32_t removed = 0;
  FileChangeKind change = FileChangeKind::Modified;
  bool operator==(const ChangedFile&) const = default;
};

struct TodoItem {
  std::string text;
  TodoStatus status = TodoStatus::Pending;
  bool operator==(const TodoItem&) const = default;
};

struct TurnSummary {
  TurnOutcome outcome = TurnOutcome::Completed;
  std::optional<uint64_t> duration_ms;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::vector<ChangedFile> files;
  std::optional<std::string> files_work_id;
  std::optional<bool> files_complete;
  std::optional<uint32_t> files_unknown;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<double> cost_usd;
  std::optional<std::string> error;
  bool continues = false;
  bool operator==(const TurnSummary&) const = default;
};

// The mark of an item that belongs to a shared session, seen from the
// computer whose timeline holds the item: where it happened and, where it
// applies, whose person asked, which agent did the work, the prompt and the
// capability request. Only `on` is required; the other keys read missing or
// null as absent and are left out when absent.
struct ShareMark {
  share::Where on = share::Where::Here;
  std::optional<share::Where> asked_by;
  std::optional<share::ShareAgent> agent;
  std::optional<std::string> ask_text;
  std::optional<share::ShareRequest> request;
  bool operator==(const ShareMark&) const = default;
};

struct KindUserMessage {
  std::string text;
  uint32_t image_count = 0;
  std::optional<std::string> source;
  bool operator==(const KindUserMessage&) const = default;
};
struct KindAssistantMessage {
  std::string text;
  bool streaming = false;
  bool operator==(const KindAssistantMessage&) const = default;
};
struct KindReasoning {
  std::string text;
  bool streaming = false;
  bool operator==(const KindReasoning&) const = default;
};
struct KindTodo {
  std::vector<TodoItem> items;
  bool operator==(const KindTodo&) const = default;
};
struct KindError {
  std::string message;
  bool operator==(const KindError&) const = default;
};
struct KindNotice {
  NoticeLevel level = NoticeLevel::Info;
  std::optional<std::string> code;
  std::string text;
  bool operator==(const KindNotice&) const = default;
};
struct ItemKind {
  using ToolCall = timeline::ToolCall;
  using Permission = PermissionItem;
  using TurnEnded = TurnSummary;
  using UserMessage = KindUserMessage;
  using AssistantMessage = KindAssistantMessage;
  using Reasoning = KindReasoning;
  using Todo = KindTodo;
  using Error = KindError;
  using Notice = KindNotice;
  using Variant = std::variant<UserMessage, AssistantMessage, Reasoning, ToolCall, Todo, PermissionItem, TurnSummary,
                               Error, Notice>;

  Variant value;

  ItemKind() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, ItemKind>>>
  ItemKind(T&& v) : value(std::forward<T>(v)) {}  // NOLINT
  // "user_message", "assistant_message", ...
  std::string_view tag() const;
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  bool operator==(const ItemKind&) const = default;
};

struct TimelineItem {
  std::string id;
  std::string agent_id;
  uint64_t seq = 0;
  uint64_t pos = 0;
  std::optional<std::string> turn_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  ItemKind kind;
  std::optional<ShareMark> share;
  bool operator==(const TimelineItem&) const = default;
};

#define TW_TIMELINE_RECORD_FNS(T)                 \
  void read_json(json::Reader& r, T& v);          \
  void write_json(json::Writer& w, const T& v);
TW_TIMELINE_RECORD_FNS(ToolDetail)
TW_TIMELINE_RECORD_FNS(ToolCall)
TW_TIMELINE_RECORD_FNS(PermissionHuman)
TW_TIMELINE_RECORD_FNS(QuestionOption)
TW_TIMELINE_RECORD_FNS(Question)
TW_TIMELINE_RECORD_FNS(Answers)
TW_TIMELINE_RECORD_FNS(PermissionDecision)
TW_TIMELINE_RECORD_FNS(PermissionResolution)
TW_TIMELINE_RECORD_FNS(PermissionItem)
TW_TIMELINE_RECORD_FNS(ChangedFile)
TW_TIMELINE_RECORD_FNS(TodoItem)
TW_TIMELINE_RECORD_FNS(TurnSummary)
TW_TIMELINE_RECORD_FNS(ShareMark)
TW_TIMELINE_RECORD_FNS(ItemKind)
TW_TIMELINE_RECORD_FNS(TimelineItem)
#undef TW_TIMELINE_RECORD_FNS

// Convenience: an item from stored text (positions in errors, repeated keys
// refused) and its compact text.
TimelineItem read_item(std::string_view text);
std::string write_item(const TimelineItem& item);
// A decision from parsed RPC parameters (no position in errors).
PermissionDecision read_decision(const json::Value& value);

}  // namespace tw_protocol::timeline
