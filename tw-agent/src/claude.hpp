#pragma once
// The Claude Code driver: Claude Code in stream-JSON mode on its standard
// input and output. This header holds the driver value, the state its
// operations share with the reader task of the program's output, the control
// channel (requests the daemon sends and answers it gives) and the input line
// of a user message.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-agent/src/claude_cost.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-agent/src/driver.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tw_agent {

using Value = nlohmann::json;
using tw_protocol::timeline::PermissionDecision;
using tw_protocol::timeline::PermissionKind;
using tw_protocol::timeline::Question;

namespace claude {
// Claude Code's model entries as records; entries without a text "value" are skipped.
std::vector<ModelInfo> parse_models(const Value& entries);
}  // namespace claude

// ---- Pure builders --------------------------------------------------------

// The stream-JSON line of one user message: one image block per attachment,
// then the text block. No final newline.
std::string user_line(const TurnInput& input);

// The MCP configuration Claude Code reads: {"mcpServers": {name: {...}}},
// each server with its environment when it has one.
std::string mcp_config(const std::vector<McpServer>& servers);

// "--mcp-config" and the configuration (the path of `config_file` when
// given, else the JSON text without environments), then "--allowedTools"
// and the joined "mcp__<server>__<tool>" names when any server names a tool;
// nothing for no servers.
std::vector<std::string> mcp_args(const std::vector<McpServer>& servers,
                                  const std::optional<std::filesystem::path>& config_file = std::nullopt);

// The whole argument list Claude Code is started with. `session_id` is the
// new session's id, used when the options resume none; `mcp_file` holds the
// MCP configuration when the servers carry an environment.
std::vector<std::string> claude_args(const StartOptions& opts, const std::string& session_id,
                                     const std::optional<std::filesystem::path>& mcp_file = std::nullopt);

// Writes the MCP configuration, environments included, into a fresh private
// folder (0700) as a 0600 file; none when no server has an environment. The
// folder goes with the returned value.
std::shared_ptr<tw::TempDir> private_mcp_config(const std::vector<McpServer>& servers);

// {"request":<request>,"request_id":<id>,"type":"control_request"}
std::string control_request_line(std::string_view id, const Value& request);

// The answer to one of the program's own control requests: a value for
// success, a text for an error.
using ControlResult = std::variant<Value, std::string>;
std::string control_response_line(std::string_view request_id, const ControlResult& result);

// ---- Shared state -----------------------------------------------------------

struct ControlSlot;  // the one-shot reply of a waiting control request

// A permission, plan or question request of the program that waits for the owner.
struct PendingPermission {
  Value input;                      // the tool input as the request carried it
  std::optional<Value> suggestions; // the program's proposed permission updates
  PermissionKind kind = PermissionKind::Tool;
};

// ---- Pure helpers of the stream handling --------------------------------------

// The title of a permission item: the command, path, query or URL the detail
// names, "server · tool" for an MCP call, else the tool name.
std::string permission_title(std::string_view tool_name, const ToolDetail& detail);
// The questions of an AskUserQuestion input; one per element, none skipped.
std::vector<Question> parse_questions(const Value& input);
// "shell", "monitor", "agent", "workflow" or "other" for a background task type.
std::string background_kind(std::string_view task_type);
// The output file a background tool result names, if any.
std::optional<std::string> background_output_path(std::string_view text);
// The command of a shell detail.
std::optional<std::string> shell_command(const std::optional<ToolDetail>& detail);
// A failed turn's error text, with Claude Code's "newer version required"
// error replaced by an update instruction for the owner.
std::string explain(std::string text);
// The reply object of an answered permission request (the "response" of the
// control response).
Value claude_reply(const PendingPermission& entry, const PermissionDecision& decision);

struct ClaudeState {
  // Stream side.
  std::optional<std::string> message_id;
  std::map<std::string, uint64_t> block_counters;
  std::map<std::string, ToolDetail> open_tools;
  std::set<std::string> todo_calls;
  std::map<std::string, std::string> task_calls;
  bool turn_open = false;
  bool turn_started = false;
  bool interrupt_pending = false;
  bool interrupted = false;
  // Set at start, changed by set_mode / set_model.
  std::optional<std::string> model;
  std::optional<std::string> effort;
  AccessMode mode = AccessMode::Ask;
  std::optional<ClaudeCostBaseline> cost;
};

class ClaudeShared {
 public:
  explicit ClaudeShared(EventSender events) : events(std::move(events)) {}

  EventSender events;
  std::atomic<uint64_t> next_request_id{1};

  std::mutex control_mu;
  std::map<std::string, std::shared_ptr<ControlSlot>> control_waiters;

  std::mutex permissions_mu;
  std::map<std::string, PendingPermission> pending_permissions;

  std::mutex state_mu;
  ClaudeState state;

  // The private folder of the MCP configuration, kept while the program runs.
  std::shared_ptr<tw::TempDir> mcp_dir;

  // Sends one event; dropped when the receiving side is gone.
  tw::Task<void> emit(ProviderEvent ev);

  // Handles one message of the program's output (reader task only).
  tw::Task<void> handle(std::shared_ptr<ChildProc> proc, Value msg);
  tw::Task<void> on_system(ChildProc& proc, const Value& msg);
  tw::Task<void> on_stream_event(const Value& msg);
  tw::Task<void> on_assistant(const Value& msg);
  tw::Task<void> on_tool_use(const Value& block, std::optional<std::string> parent);
  tw::Task<void> on_user(const Value& msg);
  tw::Task<void> on_result(const Value& msg);
  tw::Task<void> on_rate_limit(const Value& msg);
  tw::Task<void> on_control_request(ChildProc& proc, const Value& msg);
  tw::Task<void> on_can_use_tool(ChildProc& proc, std::string request_id, const Value& request);
  tw::Task<void> on_control_cancel(const Value& msg);
  // Takes every pending permission out and reports each as resolved.
  tw::Task<void> withdraw_permissions();

  // Routes a "control_response" message to its waiting request.
  void on_control_response(const Value& msg);
  // Fails every waiting control request with `text`.
  void fail_all_control(std::string_view text);
  // At the end of output: resolves pending requests and ends an open turn.
  tw::Task<void> finish_dangling_turn(std::optional<std::string> exit);

  // "tw-<n>", from the atomic counter.
  std::string next_control_id() { return "tw-" + std::to_string(next_request_id.fetch_add(1)); }
};

// ---- The driver -----------------------------------------------------------------

class ClaudeDriver {
 public:
  std::shared_ptr<ChildProc> process;
  std::shared_ptr<ClaudeShared> shared;

  // Starts Claude Code, completes the initialize handshake, and announces
  // the models (when reported) and the session on `events`.
  static tw::Task<ClaudeDriver> start(StartOptions opts, EventSender events);

  // Sends one control request and waits (90 s) for its answer: the inner
  // "response" value of a success answer, null when missing.
  tw::Task<Value> control(Value request) const;

  // Changes the program's permission mode.
  tw::Task<void> set_mode(AccessMode mode) const;
  // Changes the model; true when the change took full effect (a new effort
  // only reaches Claude Code at its next start).
  tw::Task<bool> set_model(std::optional<std::string> model, std::optional<std::string> effort) const;

  // The driver front's steps for Claude Code (without their time limits).
  tw::Task<void> send(TurnInput input) const;
  tw::Task<void> steer(TurnInput input) const;
  tw::Task<void> interrupt() const;
  tw::Task<void> respond(std::string request_id, PermissionDecision decision) const;
  // Stops the program (TERM to its group, KILL after 3 s).
  tw::Task<void> shutdown() const;
};

// Answers a control request of the program.
tw::Task<void> write_control_response(ChildProc& proc, std::string request_id, ControlResult result);

}  // namespace tw_agent
