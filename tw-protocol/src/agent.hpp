#pragma once
// Agent records: access modes, providers, statuses, and the JSON records
// that describe an agent (spec, summary card, usage, attention, activity,
// queue, background tasks, images, models, provider descriptions).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_protocol::agent {

namespace json = ::tw_protocol::json;
using timeline::PermissionKind;

// How much an agent may do on its own; ordered, the first grants least.
class AccessMode {
 public:
  enum Value : uint8_t { ReadOnly = 0, Ask = 1, Auto = 2, Full = 3 };
  constexpr AccessMode() = default;
  constexpr AccessMode(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }
  // The mode whose name equals `text` exactly, or none.
  static std::optional<AccessMode> parse(std::string_view text);
  std::string_view name() const;
  // The smaller of this mode and `ceiling`.
  constexpr AccessMode capped(AccessMode ceiling) const { return v_ < ceiling.v_ ? *this : ceiling; }

 private:
  Value v_ = ReadOnly;
};

// The agent program that drives an agent: Claude Code, Codex, or an Agent
// Client Protocol agent named by its id.
class Provider {
 public:
  enum Kind : uint8_t { Claude = 0, Codex = 1, Custom = 2 };
  Provider() = default;
  static Provider claude() { return Provider(); }
  static Provider codex() {
    Provider p;
    p.kind_ = Codex;
    return p;
  }
  // "claude", "codex", or a custom id of 1 to 40 bytes of a-z, 0-9, '_', '-'.
  static std::optional<Provider> parse(std::string_view text);
  Kind kind() const noexcept { return kind_; }
  bool is_custom() const noexcept { return kind_ == Custom; }
  // The text form: "claude", "codex" or the custom id.
  std::string_view id() const noexcept;
  bool operator==(const Provider&) const = default;
  auto operator<=>(const Provider&) const = default;

 private:
  Kind kind_ = Claude;
  std::string custom_;
};

// Where an agent is in its life.
class AgentStatus {
 public:
  enum Value : uint8_t { Starting = 0, Idle, Running, NeedsInput, Error, Closed };
  constexpr AgentStatus() = default;
  constexpr AgentStatus(Value v) : v_(v) {}  // NOLINT
  constexpr operator Value() const { return v_; }
  static std::optional<AgentStatus> parse(std::string_view text);
  std::string_view name() const;

 private:
  Value v_ = Starting;
};

void read_json(json::Reader& r, AccessMode& v);
void write_json(json::Writer& w, AccessMode v);
void read_json(json::Reader& r, Provider& v);
void write_json(json::Writer& w, const Provider& v);
void read_json(json::Reader& r, AgentStatus& v);
void write_json(json::Writer& w, AgentStatus v);

// ---- Records ----

struct ModelInfo {
  std::string id;
  std::string label;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool is_default = false;
  bool operator==(const ModelInfo&) const = default;
};

struct AgentSpec {
  Provider provider;
  std::string cwd;
  AccessMode mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> title;
  std::optional<std::string> instructions;
  bool operator==(const AgentSpec&) const = default;
};

struct UsageTotals {
  std::optional<uint32_t> input_unknown_turns;
  std::optional<uint32_t> output_unknown_turns;
  std::optional<uint32_t> cache_read_unknown_turns;
  std::optional<uint32_t> cost_unknown_turns;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  double cost_usd = 0;
  uint32_t turns = 0;
  bool operator==(const UsageTotals&) const = default;
};

struct Attention {
  std::optional<uint64_t> command_len;
  std::optional<std::string> digest;
  std::string request_id;
  PermissionKind kind{};
  std::string tool_name;
  std::string title;
  uint32_t option_count = 0;
  bool operator==(const Attention&) const = default;
};

struct Activity {
  std::string kind;
  std::string target;
  bool operator==(const Activity&) const = default;
};

struct QueuedMessage {
  std::string id;
  std::string text;
  uint32_t image_count = 0;
  int64_t created_at = 0;
  bool operator==(const QueuedMessage&) const = default;
};

struct BackgroundTask {
  std::string id;
  std::string kind;
  std::string description;
  int64_t started_at = 0;
  std::optional<std::string> command;
  std::optional<std::string> status;
  std::optional<int64_t> ended_at;
  std::optional<std::string> summary;
  bool operator==(const BackgroundTask&) const = default;
};

struct ImageAttachment {
  std::string media_type;
  std::string data_base64;
  bool operator==(const ImageAttachment&) const = default;
};

// [completed, total] of the latest to-do list.
struct Progress {
  uint32_t completed = 0;
  uint32_t total = 0;
  bool operator==(const Progress&) const = default;
};

struct AgentSummary {
  std::string id;
  Provider provider;
  std::string title;
  std::optional<std::string> short_name;
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  AccessMode mode;
  AgentStatus status;
  std::optional<std::string> session_ref;
  std::optional<std::string> preview;
  std::optional<std::string> last_error;
  std::optional<std::string> job_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> archived_at;
  UsageTotals usage;
  std::optional<Attention> attention;
  std::optional<Activity> activity;
  std::optional<Progress> progress;
  std::vector<QueuedMessage> queued;
  std::vector<BackgroundTask> background;
  bool operator==(const AgentSummary&) const = default;
};

struct ProviderInfo {
  Provider provider;
  std::optional<std::string> name;
  bool installed = false;
  std::optional<std::string> binary;
  std::optional<std::string> version;
  std::vector<ModelInfo> models;
  std::optional<std::string> error;
  bool operator==(const ProviderInfo&) const = default;
};

// The live part of an agent row: attention, background tasks, activity and
// progress ("{}" reads as the empty state).
struct LiveState {
  std::optional<Attention> attention;
  std::optional<Activity> activity;
  std::optional<Progress> progress;
  std::vector<BackgroundTask> background;
  bool operator==(const LiveState&) const = default;
};

#define TW_AGENT_RECORD_FNS(T)                      \
  void read_json(json::Reader& r, T& v);            \
  void write_json(json::Writer& w, const T& v);
TW_AGENT_RECORD_FNS(ModelInfo)
TW_AGENT_RECORD_FNS(AgentSpec)
TW_AGENT_RECORD_FNS(UsageTotals)
TW_AGENT_RECORD_FNS(Attention)
TW_AGENT_RECORD_FNS(Activity)
TW_AGENT_RECORD_FNS(QueuedMessage)
TW_AGENT_RECORD_FNS(BackgroundTask)
TW_AGENT_RECORD_FNS(ImageAttachment)
TW_AGENT_RECORD_FNS(Progress)
TW_AGENT_RECORD_FNS(AgentSummary)
TW_AGENT_RECORD_FNS(ProviderInfo)
TW_AGENT_RECORD_FNS(LiveState)
#undef TW_AGENT_RECORD_FNS

// The preview of a latest message: words joined by single spaces, a result
// of more than 160 characters cut to its first 160 and "…"; none when the
// text holds only white space.
std::optional<std::string> message_preview(std::string_view text);

// The activity of a running tool call: the detail's tag and the first line
// of its main text, cut to 120 characters.
Activity activity_of(const timeline::ToolDetail& detail);

}  // namespace tw_protocol::agent
