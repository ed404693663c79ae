// Starting Claude Code: the command line, the spawn, the initialize
// handshake, and the task that reads the program's output until it ends.
#include <boost/asio/this_coro.hpp>

#include <signal.h>

// GCC 12 reports Asio's coroutine frame allocation in the start coroutine as a
// mismatched new/delete pair; both sides are Asio's own frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "tw-agent/src/claude.hpp"
#include "tw-agent/src/tools.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_agent {

namespace asio = boost::asio;

namespace {

// One line of JSON, as line breaks inside strings are escaped; invalid UTF-8 is replaced instead
// of throwing.
std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// Kills the program's process group unless disarmed: a start that fails or
// is abandoned after the spawn leaves no program behind.
class KillGuard {
 public:
  explicit KillGuard(std::shared_ptr<ChildProc> p) : proc_(std::move(p)) {}
  KillGuard(const KillGuard&) = delete;
  KillGuard& operator=(const KillGuard&) = delete;
  ~KillGuard() { fire(); }
  void disarm() { proc_.reset(); }
  // Acts once at most: dropping proc_ turns later calls, the destructor's included, into no-ops.
  void fire() {
    if (proc_) proc_->signal_group(SIGKILL);
    proc_.reset();
  }

 private:
  std::shared_ptr<ChildProc> proc_;
};

// Reads the program's output one line at a time until it ends, then reaps
// the program, releases waiting requests, ends an open turn and reports the exit.
tw::Task<void> claude_reader(std::shared_ptr<ClaudeShared> shared, std::shared_ptr<ChildProc> proc, StdoutLines out) {
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await out.next();
    } catch (const LineTooLong& e) {
      // Read past without being kept; the lines after it are read as usual.
      tw::log::warn("tw_agent::claude", "claude: {}, skipped", e.message());
      continue;
    } catch (const std::exception& e) {
      tw::log::warn("tw_agent::claude", "claude: stdout read failed: {}", e.what());
      break;
    }
    if (!line) break;
    if (tw::is_blank_ascii(*line)) continue;
    Value msg;
    try {
      msg = tw_protocol::json::parse(*line);
    } catch (const std::exception& e) {
      tw::log::warn("tw_agent::claude", "claude: unparseable line ({})", e.what());
      continue;
    }
    // Awaited before the next line is read, so messages are handled strictly in the order the
    // program wrote them.
    co_await shared->handle(proc, std::move(msg));
  }
  // The order matters: the exit text is needed for the error of a turn cut short, control waiters
  // fail before the events go out, and Exited comes after the withdrawn permissions and TurnEnded.
  std::optional<std::string> exit = co_await proc->wait_exit();
  shared->fail_all_control("provider process exited");
  co_await shared->finish_dangling_turn(exit);
  ProviderEvent exited = ProviderEvent::Exited{std::move(exit)};
  co_await shared->emit(std::move(exited));
}

Value initialize_request() { return Value{{"hooks", nullptr}, {"subtype", "initialize"}}; }

}  // namespace

// Entries without a string "value" are skipped, and the label falls back to that value. An entry
// with only the value "default" gives id and label "default", no efforts and is_default set; input
// that is not an array gives an empty list.
std::vector<ModelInfo> claude::parse_models(const Value& entries) {
  std::vector<ModelInfo> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    auto value = str_field(e, "value");
    if (!value) continue;
    ModelInfo m;
    m.id = *value;
    m.label = str_field(e, "displayName").value_or(*value);
    auto levels = e.find("supportedEffortLevels");
    if (levels != e.end() && levels->is_array()) {
      for (const auto& l : *levels) {
        if (l.is_string()) m.efforts.push_back(l.get<std::string>());
      }
    }
    m.is_default = *value == "default";
    out.push_back(std::move(m));
  }
  return out;
}

// Images come first and the text block last; the text block is added even if the text is empty.
// The result carries no line break of its own.
std::string user_line(const TurnInput& input) {
  Value content = Value::array();
  for (const auto& img : input.images) {
    content.push_back({{"source", {{"data", img.data_base64}, {"media_type", img.media_type}, {"type", "base64"}}},
                       {"type", "image"}});
  }
  content.push_back({{"text", input.text}, {"type", "text"}});
  Value line = {{"message", {{"content", std::move(content)}, {"role", "user"}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", ""},
                {"type", "user"}};
  return compact(line);
}

namespace {
// Builds the server map for both the file and the command line; with_env decides whether the
// environments are included. Servers sharing a name overwrite each other, so the last one stays.
Value mcp_map(const std::vector<McpServer>& servers, bool with_env) {
  Value map = Value::object();
  for (const auto& s : servers) {
    std::string command = s.command.string();
    // Checked here because compact() would replace bad bytes and hand the program a different
    // path.
    if (!valid_utf8(command)) throw tw::errorf("the command of MCP server {} is not a valid UTF-8 path", s.name);
    map[s.name] = {{"type", "stdio"}, {"command", command}, {"args", s.args}};
    if (with_env && !s.env.empty()) map[s.name]["env"] = s.env;
  }
  return Value{{"mcpServers", std::move(map)}};
}
}  // namespace

std::string mcp_config(const std::vector<McpServer>& servers) { return compact(mcp_map(servers, true)); }

std::vector<std::string> mcp_args(const std::vector<McpServer>& servers,
                                  const std::optional<std::filesystem::path>& config_file) {
  if (servers.empty()) return {};
  // Built without environments, as this map can end up on the command line, where other processes
  // may read it. A server with an environment therefore needs config_file, or its variables are
  // not passed on.
  Value map = mcp_map(servers, false);
  std::vector<std::string> tools;
  // Server "db" with tool "query" gives mcp__db__query; the names are later joined with commas
  // into one argument.
  for (const auto& s : servers)
    for (const auto& t : s.tools) tools.push_back("mcp__" + s.name + "__" + t);
  std::vector<std::string> out = {"--mcp-config", config_file ? config_file->string() : compact(map)};
  if (!tools.empty()) {
    std::string joined;
    for (size_t i = 0; i < tools.size(); ++i) {
      if (i) joined += ',';
      joined += tools[i];
    }
    out.push_back("--allowedTools");
    out.push_back(std::move(joined));
  }
  return out;
}

std::shared_ptr<tw::TempDir> private_mcp_config(const std::vector<McpServer>& servers) {
  bool any = false;
  for (const auto& s : servers) any = any || !s.env.empty();
  // Null tells start() that no file is needed; mcp_args then puts the map inline.
  if (!any) return nullptr;
  auto dir = std::make_shared<tw::TempDir>("tw-mcp");
  // Mode 0600 limits the file to its owner, as it holds the environments. The name must match the
  // path start() builds.
  tw::write_file_atomic(dir->path() / "mcp.json", mcp_config(servers), 0600);
  return dir;
}

std::vector<std::string> claude_args(const StartOptions& opts, const std::string& session_id,
                                     const std::optional<std::filesystem::path>& mcp_file) {
  std::vector<std::string> a = {"-p",
                                "--output-format", "stream-json",
                                "--input-format", "stream-json",
                                "--verbose",
                                "--permission-prompt-tool", "stdio",
                                "--include-partial-messages",
                                "--setting-sources", "user,project,local",
                                "--allow-dangerously-skip-permissions",
                                "--permission-mode", std::string(claude_permission_mode(opts.mode))};
  if (opts.model) a.insert(a.end(), {"--model", *opts.model});
  if (opts.effort) a.insert(a.end(), {"--effort", *opts.effort});
  if (opts.instructions) a.insert(a.end(), {"--append-system-prompt", *opts.instructions});
  for (auto& s : mcp_args(opts.mcp_servers, mcp_file)) a.push_back(std::move(s));
  if (opts.no_questions) a.insert(a.end(), {"--disallowedTools", "AskUserQuestion"});
  // session_id is used only for a new session; for a resumed one start() passes the same id in
  // both places.
  if (opts.resume) {
    a.insert(a.end(), {"--resume", *opts.resume});
  } else {
    a.insert(a.end(), {"--session-id", session_id});
  }
  return a;
}

tw::Task<void> ClaudeShared::emit(ProviderEvent ev) { co_await events.send(std::move(ev)); }

// Clears turn_open in one step with reading it, so a turn already ended by on_result gets no
// second TurnEnded. Open requests are withdrawn either way, and before TurnEnded, the same order
// as in on_result.
tw::Task<void> ClaudeShared::finish_dangling_turn(std::optional<std::string> exit) {
  bool was_open;
  {
    std::lock_guard lock(state_mu);
    was_open = std::exchange(state.turn_open, false);
  }
  co_await withdraw_permissions();
  if (was_open) {
    TurnSummary summary;
    summary.outcome = TurnOutcome::Failed;
    summary.error = exit ? *exit : std::string("Claude Code exited mid-turn");
    ProviderEvent ev = ProviderEvent::TurnEnded{std::move(summary)};
    co_await emit(std::move(ev));
  }
}

tw::Task<ClaudeDriver> ClaudeDriver::start(StartOptions opts, EventSender events) {
  ensure_safe_selection(opts.model, opts.effort);
  const bool resumed = opts.resume.has_value();
  // A new session's id is chosen here, so the cost baseline and the command line can name it
  // before the program reports anything.
  const std::string session = resumed ? *opts.resume : tw::uuid_v4();
  auto mcp_dir = private_mcp_config(opts.mcp_servers);
  std::optional<std::filesystem::path> mcp_file;
  if (mcp_dir) mcp_file = mcp_dir->path() / "mcp.json";
  const auto args = claude_args(opts, session, mcp_file);

  auto ex = co_await asio::this_coro::executor;
  auto spawned = ChildProc::spawn(ex, opts.program, args, opts.cwd, opts.env);
  KillGuard guard(spawned.proc);

  auto shared = std::make_shared<ClaudeShared>(events);
  // Ties the directory to the shared state, since the command line names a file inside it that the
  // program must be able to open.
  shared->mcp_dir = std::move(mcp_dir);
  // Set without state_mu, which is allowed only because no other task has the shared state before
  // the reader is spawned below.
  shared->state.model = opts.model;
  shared->state.effort = opts.effort;
  shared->state.mode = opts.mode;
  shared->state.cost = ClaudeCostBaseline::for_session(std::move(opts.cost_baseline), session, resumed);

  // Must run before the handshake: the reader passes control_response lines on, and control()
  // below waits for one. If the program exits early, fail_all_control ends that wait.
  tw::spawn(ex, claude_reader(shared, spawned.proc, std::move(spawned.out)), "claude reader");

  ClaudeDriver driver{spawned.proc, shared};
  Value response;
  std::optional<tw::Error> failure;
  Value initialize = initialize_request();
  try {
    response = co_await driver.control(std::move(initialize));
  } catch (...) {
    failure = tw::to_error(std::current_exception()).context("Claude Code did not finish initializing");
  }
  if (failure) {
    // The local references go first, then the process group is killed before the error reaches the
    // caller. The reader holds its own references and winds down when the output ends.
    driver = {};
    shared.reset();
    guard.fire();
    throw *failure;
  }
  guard.disarm();

  if (response.is_object()) {
    auto m = response.find("models");
    if (m != response.end() && m->is_array()) {
      ProviderEvent models = ProviderEvent::Models{claude::parse_models(*m)};
      co_await driver.shared->emit(std::move(models));
    }
  }
  // Carries the model as requested; on_system sends SessionStarted again with the reported one at
  // an init that names its session, so receivers must accept repeats.
  ProviderEvent started = ProviderEvent::SessionStarted{session, opts.model};
  co_await driver.shared->emit(std::move(started));
  co_return driver;
}

}  // namespace tw_agent
