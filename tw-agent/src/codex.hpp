#pragma once
// The Codex driver: one Codex program per agent in its "app-server" mode,
// spoken to with one JSON object per line (requests, notifications, answers
// and the program's own requests). One reader task handles every incoming
// line in turn; the agent's actor calls the driver's operations. The two
// meet in `Shared`, whose locks are held only for short updates, never
// across a write or an event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tw-agent/src/driver.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_agent::codex {

using tw_protocol::json::Value;
using tw_protocol::timeline::PermissionDecision;
using tw_protocol::timeline::Question;

// Every request to the program is answered within this time or fails.
inline constexpr std::chrono::seconds kRequestLimit{120};
// How long an interrupt waits for the program to name the running turn.
// Shorter than the time the driver front gives the whole interrupt, so the
// caller hears "try again" instead of a bare time-out.
inline constexpr std::chrono::milliseconds kInterruptWait{4000};
inline constexpr std::chrono::milliseconds kInterruptPoll{50};

// The "sandboxPolicy" object of an access mode.
Value sandbox_policy(AccessMode mode);

// The "-c" overrides that offer MCP servers to the program: four arguments per server.
std::vector<std::string> mcp_overrides(const std::vector<McpServer>& servers);

// A thread item as a tool detail: the detail, the item's status and an
// error text; none for item types that are not tool calls.
std::optional<std::tuple<ToolDetail, ToolStatus, std::optional<std::string>>> codex_tool(const Value& item);

// The questions of a "item/tool/requestUserInput" request.
std::vector<Question> parse_questions(const Value& params);

// A single answer read as option labels joined by ", " (longest labels
// first); the whole answer when it does not read that way.
std::vector<std::string> legacy_selected_answers(const std::string& answer, const std::vector<std::string>& labels);

// The result that answers a "item/tool/requestUserInput" request.
Value user_input_answers(const PermissionDecision& decision, const Value& params);

// Where the images of Codex turns are written: a folder of the system
// temporary folder private to this user (0700, ours, not a link).
fs::path image_folder();
// Writes one image attachment to a new 0600 file of the image folder and
// returns its path. Fails with "image is not valid base64".
std::string write_temp_image(const ImageAttachment& image);

// The members of a streamed-delta notification's "params" (message text,
// reasoning summary or command output); a member of another type counts as
// missing, repeated keys keep the last value.
struct DeltaParams {
  std::string turn_id, item_id;  // "" when missing
  bool has_item_id = false;
  std::optional<std::string> delta;
  int64_t summary_index = 0;  // 0 unless an integer
};
void read_json(tw_protocol::json::Reader& r, DeltaParams& v);
// Whether `method` is one of the streamed-delta notifications.
bool is_delta_method(std::string_view method);

// The members of a command item ("commandExecution") that its tool detail
// uses; a member of another type counts as missing, repeated keys keep the
// last value.
struct CommandItem {
  std::optional<std::string> id, command, cwd, output, status;
  std::optional<int32_t> exit_code;  // an integer that fits 32 bits
};
// The "params" of "item/started" and "item/completed" read straight from the
// text. Only a command item is read into members: any other item is `Other`
// and its line takes the value path.
struct ItemParams {
  std::string turn_id;  // "" when missing
  enum class Kind : uint8_t { Missing, Command, Other } kind = Kind::Missing;
  CommandItem item;
};
void read_json(tw_protocol::json::Reader& r, ItemParams& v);
// Whether `method` announces a thread item.
bool is_item_method(std::string_view method);

// A server request waiting for the user.
struct PendingApproval {
  Value id;
  std::string method;
  Value params;
};

// The result that answers a pending request with the user's decision.
// Fails with "cannot answer {method}" for a method without an answer rule.
Value answer_result(const PendingApproval& entry, const PermissionDecision& decision);

struct State {
  std::optional<uint64_t> input_total, output_total, cached_total;
  std::optional<uint64_t> input_base, output_base, cached_base;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::map<std::string, ToolDetail> tool_details;
  std::map<std::string, Value> file_changes;
  std::map<std::string, int64_t> summary_index;
  bool turn_running = false;
  bool interrupt_requested = false;
  bool usage_seen = false;
  uint8_t mode = 255;  // an AccessMode; any other value counts as ask
  std::vector<std::string> images;  // image files of the running turn, removed when it ends
};

struct Waiter;

// The state shared by the driver handle and its reader task.
class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(std::string prefix, EventSender events, std::shared_ptr<ChildProc> proc, std::string cwd);

  // Sends one event to the actor; a receiver that is gone drops it.
  Task<void> emit(ProviderEvent ev);
  // Writes one message as a compact line.
  Task<void> write(const Value& message);
  // Sends a request and waits for its answer (at most kRequestLimit).
  Task<Value> request(std::string method, Value params);

  // One line read from the program: a blank line is passed over, one that
  // does not parse or whose handling fails is logged and dropped.
  Task<void> handle_line(std::string_view line);
  // One incoming message, by its "method" and "id".
  Task<void> handle(Value msg);
  Task<void> on_notification(const std::string& method, const Value& params);
  Task<void> on_delta(const std::string& method, DeltaParams params);
  Task<void> on_item(const std::string& turn_id, const Value& item, bool completed);
  Task<void> on_command_item(CommandItem item, bool completed);
  Task<void> on_turn_completed(const Value& params);
  Task<void> on_server_request(const Value& id, const std::string& method, Value params);
  // Drops every pending server request, reporting each as resolved.
  Task<void> cancel_approvals();
  // After the program ended: a turn still running ends as failed.
  Task<void> finish_dangling_turn(const std::optional<std::string>& exit_text);
  // Fails every waiting request with `text`.
  void fail_pending(const std::string& text);

  // The request id of a server request's "id".
  std::string request_id(const Value& id) const;

  const std::string prefix;
  const EventSender events;
  const std::shared_ptr<ChildProc> proc;
  const std::string cwd;
  std::atomic<uint64_t> next_id{1};

  std::mutex pending_mu;
  std::map<uint64_t, std::shared_ptr<Waiter>> pending;
  std::mutex approvals_mu;
  std::map<std::string, PendingApproval> approvals;
  std::mutex state_mu;
  State state;

 private:
  Task<void> report_tool(const std::string& call_id, const std::string& name, ToolDetail detail, ToolStatus status,
                         std::optional<std::string> error, bool completed);
};

// Reads the program's output until it ends, then reports the exit.
Task<void> read_loop(std::shared_ptr<Shared> shared, StdoutLines out);

class CodexDriver {
 public:
  // Starts the program, completes the handshake, lists the models and
  // starts (or resumes) the thread. On failure after the spawn the process
  // group has been killed.
  static Task<CodexDriver> start(StartOptions opts, EventSender events);

  Task<Value> request(std::string method, Value params) const;
  Task<void> send(TurnInput input) const;
  Task<void> steer(TurnInput input) const;
  Task<void> interrupt() const;
  Task<void> respond(std::string request_id, PermissionDecision decision) const;
  // Replace the model and effort sent with the next turn.
  void set_model(std::optional<std::string> model, std::optional<std::string> effort) const;
  // Replace the access mode the next turn runs under.
  void set_mode(AccessMode mode) const;
  // Stops the program (SIGTERM to its group, SIGKILL after 3 s).
  Task<void> shutdown() const;

  const std::shared_ptr<ChildProc>& process() const { return process_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const fs::path& cwd() const { return cwd_; }

 private:
  CodexDriver(fs::path cwd, std::shared_ptr<ChildProc> proc, std::shared_ptr<Shared> shared)
      : cwd_(std::move(cwd)), process_(std::move(proc)), shared_(std::move(shared)) {}
  Task<void> handshake(const StartOptions& opts) const;
  Task<Value> resume_thread(const std::string& thread_id, AccessMode mode) const;
  Task<Value> start_thread(const StartOptions& opts) const;
  Value turn_input(const TurnInput& input, std::vector<std::string>& written) const;
  void keep_images(const std::vector<std::string>& written) const;

  fs::path cwd_;
  std::shared_ptr<ChildProc> process_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw_agent::codex
