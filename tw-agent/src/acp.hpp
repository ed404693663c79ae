#pragma once
// The Agent Client Protocol driver: one agent program that speaks JSON-RPC
// 2.0, one object per line, on its standard input and output. The driver
// value holds the child process and the state it shares with the reader task
// of the program's output and with the task that waits for a prompt's answer.
//
// Files: acp.cpp (connection, session start, prompts, interrupts and
// permissions), acp_updates.cpp (session updates and tool details, pure
// helpers). The catalogue of known agents is in acp_catalog.*.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-agent/src/acp_catalog.hpp"
#include "tw-agent/src/driver.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tw_agent::acp {

using Value = nlohmann::json;
using tw_protocol::timeline::PermissionDecision;

// How long an outgoing request waits for its answer.
inline constexpr std::chrono::seconds kRequestLimit{120};
// How long a prompt may run on after the owner cancelled it before the driver
// ends the turn itself (an agent that ignores the cancel would otherwise keep
// every later prompt out).
inline constexpr std::chrono::seconds kCancelGrace{10};

// A failed request: the agent's error code (0 when it gave none or the
// failure is local) and the message.
class RpcFailure : public tw::Error {
 public:
  RpcFailure(int64_t code, std::string message) : tw::Error(std::move(message)), code(code) {}
  int64_t code = 0;
};

// What a waiting request receives: the answer's result, or a failure.
using RpcResult = std::variant<Value, RpcFailure>;

// A one-shot reply slot of one outgoing request.
struct Waiter;
// The waiter's result; none when it was dropped without one.
tw::Task<std::optional<RpcResult>> receive(std::shared_ptr<Waiter> w);

// A permission request of the agent waiting for the owner.
struct PendingPermission {
  Value id;                                                  // the JSON-RPC id as it arrived
  std::vector<std::pair<std::string, std::string>> options;  // (optionId, kind), in the agent's order
};

struct OpenText {
  bool reasoning = false;
  std::string key;
};

struct OpenTool {
  std::string kind;
  ToolDetail detail;
};

struct State {
  std::string agent_name;
  std::optional<std::string> session_id;
  std::optional<std::string> model_option;
  std::optional<std::string> effort_option;
  std::optional<std::string> instructions;
  std::optional<OpenText> open_text;
  std::map<std::string, OpenTool> tools;
  uint64_t turn = 0;
  uint64_t text_count = 0;
  bool turn_running = false;
  bool interrupted = false;
  bool images = false;
  bool replaying = false;
  uint8_t mode = AccessMode::Ask;
  std::optional<double> cost;
  std::optional<double> turn_cost_base;
  std::optional<tw::SteadyClock::time_point> turn_started;
  std::optional<uint64_t> prompt_id;  // request id of the running prompt
};

class Shared {
 public:
  Shared(EventSender events, std::string prefix, State state)
      : events(std::move(events)), prefix(std::move(prefix)), state(std::move(state)) {}

  EventSender events;
  std::atomic<uint64_t> next_id{1};
  std::string prefix;
  // The program, for the lines the reader task writes (refusals, automatic
  // permission answers). Set once at start, before the reader runs.
  std::shared_ptr<ChildProc> proc;
  // Set by the exit sequence before it fails the waiting requests.
  std::atomic<bool> exited{false};

  std::mutex pending_mu;
  std::map<uint64_t, std::shared_ptr<Waiter>> pending;

  std::mutex permissions_mu;
  std::map<std::string, PendingPermission> permissions;

  std::mutex state_mu;
  State state;

  // Sends one event, waiting for room; dropped once the actor is gone.
  tw::Task<void> emit(ProviderEvent ev);

  // Handles one parsed line of the program's output (reader task only).
  tw::Task<void> handle(Value msg);
  // One "session/update" payload.
  tw::Task<void> on_update(const Value& update);
  // Closes the open text, reporting it with TextDone.
  tw::Task<void> close_text();
  // Reports the end of a tool call.
  tw::Task<void> finish_tool(ToolDetail detail, std::string call_id, const Value& update);
  // A "session/request_permission" request of the agent.
  tw::Task<void> on_agent_request(Value id, const Value& params);
  // Reports every pending permission as resolved without answering the agent.
  tw::Task<void> cancel_permissions();
  // At the end of output: fails waiting requests and ends an open turn.
  tw::Task<void> finish_dangling_turn(std::optional<std::string> exit);

  // Outgoing messages.
  tw::Task<Value> request(std::string method, Value params);
  tw::Task<void> notify(std::string method, Value params);
  tw::Task<void> respond_rpc(Value id, Value result);

  // Waiter registry.
  std::shared_ptr<Waiter> register_waiter(const boost::asio::any_io_executor& ex, uint64_t id);
  std::shared_ptr<Waiter> take_waiter(uint64_t id);
};

// Which configuration option `set_option` changes.
enum class OptionKind { Model, Effort };

class AcpDriver {
 public:
  std::shared_ptr<ChildProc> process;
  std::shared_ptr<Shared> shared;

  // Starts the program, runs the handshake, opens or resumes the session,
  // applies the start model and effort, and announces the session. Events:
  // Notice "resume_failed" (a failed resume), Models (when any), SessionStarted.
  static tw::Task<AcpDriver> start(StartOptions opts, EventSender events);

  tw::Task<Value> request(std::string method, Value params) const;
  tw::Task<void> notify(std::string method, Value params) const;
  tw::Task<void> respond_rpc(Value id, Value result) const;
  // The error to show for a failed request (a sign-in hint for auth failures).
  tw::Error explain(const RpcFailure& failure) const;

  tw::Task<void> set_option(OptionKind which, std::string value) const;
  tw::Task<void> set_model(std::optional<std::string> model, std::optional<std::string> effort) const;

  // Writes one prompt and returns; the turn ends later on the event channel.
  tw::Task<void> send(TurnInput input) const;
  // Always fails: one prompt at a time.
  tw::Task<void> steer(TurnInput input) const;
  // Cancels the running prompt (nothing when none runs).
  tw::Task<void> interrupt() const;
  // Changes the access mode used for later permission requests.
  void set_mode(AccessMode mode) const;
  // Answers one pending permission request.
  tw::Task<void> respond(std::string request_id, PermissionDecision decision) const;
  // Stops the program; its reader then reports the end.
  tw::Task<void> shutdown() const;
};

// ---- Pure helpers ----------------------------------------------------------------

// Wire lines (keys in ascending order, no newline).
std::string request_line(uint64_t id, std::string_view method, const Value& params);
std::string notification_line(std::string_view method, const Value& params);
std::string answer_line(const Value& id, const Value& result);
std::string refusal_line(const Value& id, std::string_view method);

// The failure carried by an "error" member of an answer.
RpcFailure failure_of(const Value& error);
// The message of `failure` as shown to the owner, for an agent called `agent_name`.
std::string explain_text(std::string_view agent_name, const RpcFailure& failure);

// Parameters of "initialize".
Value initialize_params();
// What the answer to "initialize" says.
struct Handshake {
  std::optional<std::string> agent_name;  // replaces the provider id in messages
  bool images = false;
  bool can_resume = false;  // "session/resume"
  bool can_load = false;    // "session/load"
};
Handshake read_handshake(const Value& answer);
// The MCP server list of a session request. Throws for a path that is not UTF-8.
Value mcp_servers(const std::vector<McpServer>& servers);

// The (value, name) choices of a configuration option, groups flattened.
std::vector<std::pair<std::string, std::string>> option_choices(const Value& option);
// What the session answer's "configOptions" say.
struct ConfigOptions {
  std::optional<std::string> model_option;
  std::optional<std::string> effort_option;
  std::vector<ModelInfo> models;
  std::optional<std::string> current_model;
};
ConfigOptions read_config_options(const Value& session_answer);

// The prompt blocks of one turn; `with_images` false leaves images out.
Value prompt_blocks(const std::string& text, const std::vector<ImageAttachment>& images, bool with_images);

// Text key "{turn}:{count}:{messageId}".
std::string text_key(uint64_t turn, uint64_t count, std::string_view message_id);

std::optional<std::string> text_of(const Value& block);
std::optional<std::string> command_of(const Value& tool_call);
std::optional<std::string> first_path(const Value& tool_call);
std::optional<ToolDetail> diff_detail(const Value& tool_call);
std::optional<std::string> tool_output(const Value& update);
ToolDetail detail_for(std::string_view kind, const Value& tool_call);
ToolDetail merge_detail(const ToolDetail& stored, const Value& update);
std::vector<TodoItem> plan_todos(const Value& update);

// How a prompt's answer ends the turn.
struct StopResult {
  TurnOutcome outcome = TurnOutcome::Completed;
  std::optional<std::string> error;
  std::optional<std::string> notice;  // text of a "turn_limit" notice
};
StopResult stop_result(std::string_view stop_reason, bool interrupted);
// cost - base, floored at 0; none unless both are known.
std::optional<double> turn_cost(std::optional<double> cost, std::optional<double> base);

// The decision taken without asking, or none when the owner decides.
std::optional<PermissionDecision> auto_decision(AccessMode mode, std::string_view kind);
std::optional<PermissionDecision> auto_decision(uint8_t mode, std::string_view kind);
// The "outcome" object answering a permission request.
Value choose(const std::vector<std::pair<std::string, std::string>>& options, const PermissionDecision& decision);
// The (optionId, kind) pairs of a request's "options".
std::vector<std::pair<std::string, std::string>> read_options(const Value& options);
// Prefix plus the JSON-RPC id as text without surrounding quotes.
std::string permission_request_id(std::string_view prefix, const Value& id);

}  // namespace tw_agent::acp
