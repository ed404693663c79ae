#pragma once
// The driver front: the vocabulary shared by every agent driver (the options
// a driver starts from, one user turn, the events a driver reports) and the
// checks applied to a requested model and reasoning effort.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tw-agent/src/claude_cost.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_agent {

// "<word>-<8 hex digits>-": the prefix under which a driver knows the
// requests its program sends it. The digits are the 32-bit FNV-1a hash of
// the agent id.
std::string request_prefix(std::string_view word, std::string_view agent_id);

// Refuses a model or effort that is empty, starts with "-" or holds a
// control character ("invalid provider model", "invalid reasoning effort").
// Absent values pass.
void ensure_safe_selection(const std::optional<std::string>& model, const std::optional<std::string>& effort);

// What selection checking needs of one offered model.
struct SelectionEntry {
  std::string id;
  std::vector<std::string> efforts;  // the listed efforts, then the default effort when there is one
  bool is_default = false;
};

// Checks a model and effort against a provider's offered models (which may
// be unknown, i.e. empty). Throws tw::Error with the refusal.
void validate_selection_entries(const std::vector<SelectionEntry>& models, const std::optional<std::string>& model,
                                const std::optional<std::string>& effort);

// True when `s` looks like a model or effort id: 1 to 64 bytes, first an
// ASCII letter or digit, then letters, digits and "-.:[]_".
bool looks_like_id(std::string_view s);

// ---- Driver vocabulary ------------------------------------------------------------

using tw_protocol::agent::AccessMode;
using tw_protocol::agent::ImageAttachment;
using tw_protocol::agent::ModelInfo;
using tw_protocol::agent::Provider;
using tw_protocol::timeline::NoticeLevel;
using tw_protocol::timeline::PermissionItem;
using tw_protocol::timeline::TodoItem;
using tw_protocol::timeline::TodoStatus;
using tw_protocol::timeline::ToolCall;
using tw_protocol::timeline::ToolDetail;
using tw_protocol::timeline::ToolStatus;
using tw_protocol::timeline::TurnOutcome;
using tw_protocol::timeline::TurnSummary;

// One MCP server offered to an agent.
struct McpServer {
  std::string name;
  std::filesystem::path command;
  std::vector<std::string> args;
  std::vector<std::string> tools;  // tools the agent may use without asking
  // Variables the server gets on top of what the agent program passes on
  // (secrets go here, never into `args`).
  std::map<std::string, std::string> env;
  bool operator==(const McpServer&) const = default;
};

// One user message for send or steer.
struct TurnInput {
  std::string text;
  std::vector<ImageAttachment> images;
};

// One background task the agent program reported.
struct BackgroundWork {
  std::string task_id;
  std::string description;
  std::string kind;  // "shell", "agent", "monitor", "workflow" or "other"
  bool operator==(const BackgroundWork&) const = default;
};

// Everything a driver needs to start one agent program.
struct StartOptions {
  Provider provider;
  std::string agent_id;
  std::filesystem::path program;
  std::vector<std::string> args;  // extra arguments (ACP agents only)
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;  // the program's complete environment
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> instructions;
  std::vector<McpServer> mcp_servers;
  AccessMode mode = AccessMode::Ask;
  bool no_questions = false;
  std::optional<std::string> resume;
  std::optional<ClaudeCostBaseline> cost_baseline;
};

// What a driver reports to its agent's actor.
struct ProviderEvent {
  struct SessionStarted {
    std::string session_ref;
    std::optional<std::string> model;
  };
  struct Models {
    std::vector<ModelInfo> models;
  };
  struct TurnStarted {};
  struct TextDelta {
    std::string key;
    std::string delta;
    bool reasoning = false;
  };
  struct TextDone {
    std::string key;
    std::optional<std::string> text;
    bool reasoning = false;
  };
  struct ToolStarted {
    ToolCall call;
  };
  struct ToolOutput {
    std::string call_id;
    std::string delta;
  };
  struct ToolFinished {
    std::string call_id;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<ToolDetail> detail;
    ToolStatus status = ToolStatus::Completed;
  };
  struct Todos {
    std::vector<TodoItem> items;
  };
  struct Permission {
    PermissionItem item;
  };
  struct PermissionResolved {
    std::string request_id;
  };
  struct ModeChanged {
    AccessMode mode;
  };
  struct BackgroundTasks {
    std::vector<BackgroundWork> tasks;
  };
  struct BackgroundUpdated {
    std::string task_id;
    std::optional<std::string> command;
    std::optional<std::string> output_file;
  };
  struct BackgroundFinished {
    std::string task_id;
    std::string status;
    std::string summary;
    std::optional<std::string> output_file;
  };
  struct TurnEnded {
    TurnSummary summary;
  };
  struct CostBaseline {
    ClaudeCostBaseline baseline;
  };
  struct Notice {
    std::string code;
    std::string text;
    NoticeLevel level = NoticeLevel::Info;
  };
  struct Error {
    std::string text;
  };
  struct Exited {
    std::optional<std::string> description;  // none for a clean exit
  };
  using Variant = std::variant<SessionStarted, Models, TurnStarted, TextDelta, TextDone, ToolStarted, ToolOutput,
                               ToolFinished, Todos, Permission, PermissionResolved, ModeChanged, BackgroundTasks,
                               BackgroundUpdated, BackgroundFinished, TurnEnded, CostBaseline, Notice, Error, Exited>;
  Variant value;

  ProviderEvent() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, ProviderEvent>>>
  ProviderEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: any variant converts
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
};

// The agent's event channel (capacity 1024). Senders wait while it is full;
// once the receiver is gone, sends are dropped silently.
inline constexpr std::size_t kEventCapacity = 1024;
struct EventQueue;

class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
  tw::Task<void> send(ProviderEvent ev) const;
  // Queues `ev` when the channel has room or a receiver waits (moving it
  // out), or when the receiver is gone (dropping it); false when full.
  bool offer(ProviderEvent& ev) const;

 private:
  std::shared_ptr<EventQueue> q_;
};

class EventReceiver {
 public:
  EventReceiver() = default;
  explicit EventReceiver(std::shared_ptr<EventQueue> q);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();
  // The next event; none once the channel was closed.
  tw::Task<std::optional<ProviderEvent>> receive();
  // An event already queued, without waiting.
  std::optional<ProviderEvent> try_receive();
  // Called after each event queued, with the channel's lock held (it must
  // not touch the channel); empty: no hook. For a task that waits on this
  // channel among other sources.
  void on_ready(std::function<void()> f);

 private:
  std::shared_ptr<EventQueue> q_;
};

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
};
EventChannel make_event_channel(const boost::asio::any_io_executor& ex, std::size_t capacity = kEventCapacity);

// Claude Code's name of an access mode: "plan", "default", "acceptEdits", "bypassPermissions".
std::string_view claude_permission_mode(AccessMode mode);
// Codex's approval policy and sandbox of an access mode.
std::string_view codex_approval_policy(AccessMode mode);
std::string_view codex_sandbox(AccessMode mode);


// ---- The driver front -------------------------------------------------------------

class ClaudeDriver;  // claude.hpp
namespace codex {
class CodexDriver;  // codex.hpp
}
namespace acp {
class AcpDriver;  // acp.hpp
}

// One live agent program behind the driver front, owned by its agent's
// actor. Every operation dispatches on the program's protocol.
class Driver {
 public:
  using Claude = std::shared_ptr<ClaudeDriver>;
  using Codex = std::shared_ptr<codex::CodexDriver>;
  using Acp = std::shared_ptr<acp::AcpDriver>;
  using Variant = std::variant<Claude, Codex, Acp>;

  Driver() = default;
  explicit Driver(Variant v) : v_(std::move(v)) {}

  // Starts the driver of `opts.provider`; the caller bounds the whole start.
  static tw::Task<Driver> start(StartOptions opts, EventSender events);

  // Starts a turn. Bounded at 10 s: past that the program is stopped and the
  // call fails with "provider send timed out; process stopped".
  tw::Task<void> send(TurnInput input) const;
  // Adds a message to the running turn (the caller bounds it).
  tw::Task<void> steer(TurnInput input) const;
  // Stops the running turn; success when none runs. Bounded at 5 s: past
  // that the program is stopped ("provider stop timed out; process stopped").
  tw::Task<void> interrupt() const;
  // Answers the pending request `request_id` with the owner's decision.
  tw::Task<void> respond(std::string request_id, tw_protocol::timeline::PermissionDecision decision) const;
  // Changes the model and reasoning effort (absent values clear them) after
  // refusing unsafe ones. True when the change took full effect; false when
  // the program must be started again for it (Claude Code takes a new effort
  // only at its start). Codex uses both from its next turn; an ACP agent
  // takes the model through its configuration option, and a refused effort
  // is only logged.
  tw::Task<bool> set_model(std::optional<std::string> model, std::optional<std::string> effort) const;
  // Stops the program; never fails.
  tw::Task<void> shutdown() const;

  const Variant& value() const noexcept { return v_; }

 private:
  Variant v_;
};

}  // namespace tw_agent
