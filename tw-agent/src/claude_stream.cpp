// Handling of Claude Code's output messages: session announcements, streamed
// and complete text, tool calls and their results, to-do lists, notices,
// background tasks, permission and question requests, turn results and the
// routing of control messages.
#include <cctype>
#include <cstdint>
#include <limits>

#include "tw-agent/src/claude.hpp"
#include "tw-agent/src/tools.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/json/members.hpp"

namespace tw_agent {

namespace {

using tw_protocol::json::find_member;

constexpr std::string_view kLog = "tw_agent::claude";

// Deltas and finished blocks must produce the same key for the same block, as the key is what
// links a TextDelta to its TextDone; block 1 of message "m" is "m:1".
std::string text_key(std::string_view message_id, uint64_t n) { return fmt::format("{}:{}", message_id, n); }

// The value at a "/a/b" path of object members, or null.
const Value* at_path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (auto k : keys) {
    cur = find_member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

// A count: a non-negative JSON integer.
std::optional<uint64_t> count_of(const Value* v) {
  if (!v) return std::nullopt;
  // The parser stores 5 as unsigned, while a value built in code may be a signed 5; both are
  // accepted. -1, 5.0 and "5" give none, so callers leave the figure unset instead of showing a
  // wrong one.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

// ---- Pure helpers -----------------------------------------------------------------

std::string permission_title(std::string_view tool_name, const ToolDetail& detail) {
  if (const auto* d = detail.get_if<ToolDetail::Shell>()) return d->command;
  if (const auto* d = detail.get_if<ToolDetail::Read>()) return d->path;
  if (const auto* d = detail.get_if<ToolDetail::Edit>()) return d->path;
  if (const auto* d = detail.get_if<ToolDetail::Write>()) return d->path;
  if (const auto* d = detail.get_if<ToolDetail::Search>()) return d->query;
  if (const auto* d = detail.get_if<ToolDetail::Fetch>()) return d->url;
  // The escaped bytes are a UTF-8 middle dot, so server "db" and tool "query" read as "db ·
  // query".
  if (const auto* d = detail.get_if<ToolDetail::Mcp>()) return d->server + " \xC2\xB7 " + d->tool;
  return std::string(tool_name);
}

std::vector<Question> parse_questions(const Value& input) {
  std::vector<Question> out;
  const Value* qs = find_member(input, "questions");
  if (!qs || !qs->is_array()) return out;
  for (const auto& e : *qs) {
    // An entry that is not an object still yields an empty Question, so positions in the result
    // match positions in the input.
    Question q;
    if (e.is_object()) {
      q.question = str_field(e, "question").value_or("");
      q.header = str_field(e, "header");
      if (const Value* opts = find_member(e, "options"); opts && opts->is_array()) {
        for (const auto& o : *opts) {
          tw_protocol::timeline::QuestionOption opt;
          opt.label = str_field(o, "label").value_or("");
          opt.description = str_field(o, "description");
          q.options.push_back(std::move(opt));
        }
      }
      const Value* multi = find_member(e, "multiSelect");
      q.multi_select = multi && multi->is_boolean() && multi->get<bool>();
    }
    out.push_back(std::move(q));
  }
  return out;
}

// The order of tests decides overlaps: "monitor_workflow" is a monitor, as the prefix is tested
// before the search for "workflow". The exact names do not overlap with either.
std::string background_kind(std::string_view t) {
  if (t == "local_bash" || t == "local_command") return "shell";
  if (t.starts_with("monitor")) return "monitor";
  if (t == "in_process_teammate" || t == "remote_agent" || t == "local_agent") return "agent";
  if (t.find("workflow") != std::string_view::npos) return "workflow";
  return "other";
}

std::optional<std::string> background_output_path(std::string_view text) {
  constexpr std::string_view marker = "Output is being written to: ";
  // Takes the last marker, so command output that happens to contain the phrase earlier does not
  // win.
  auto at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // Cuts at the whole phrase and not at the first period, as paths contain periods: "/tmp/a.out.
  // You will be told" gives "/tmp/a.out".
  if (auto cut = rest.find(". You will"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (auto cut = rest.find(". To check"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
    rest = rest.substr(0, nl);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  }
  if (rest.empty()) return std::nullopt;
  // Handles a path that ends the text or its line: "/tmp/a.out." loses the closing period. If only
  // periods remain, there is no path.
  rest = tw::trim_ascii(rest);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> shell_command(const std::optional<ToolDetail>& detail) {
  if (!detail) return std::nullopt;
  if (const auto* d = detail->get_if<ToolDetail::Shell>()) return d->command;
  return std::nullopt;
}

std::string explain(std::string text) {
  // Texts without this phrase pass through unchanged, so on_result can send its error texts
  // through here.
  if (text.find("or newer is required") == std::string::npos) return text;
  constexpr std::string_view sep = "version ";
  std::string_view rest = text;
  auto at = rest.find(sep);
  // Looks at the word after each "version " until one starts with a digit. In "this version is
  // old; version 2.1.0 or newer is required" the first word is "is" and is passed over, the second
  // is "2.1.0". Positions are relative to the shortened rest, which is why next can be reused as
  // at.
  while (at != std::string_view::npos) {
    rest = rest.substr(at + sep.size());
    auto next = rest.find(sep);
    std::string_view piece = rest.substr(0, next);
    size_t b = 0;
    while (b < piece.size() && tw::is_ascii_space(piece[b])) ++b;
    size_t e = b;
    while (e < piece.size() && !tw::is_ascii_space(piece[e])) ++e;
    std::string_view word = piece.substr(b, e - b);
    if (!word.empty() && word[0] >= '0' && word[0] <= '9')
      return fmt::format("Bu model Claude Code {} veya üstünü istiyor. Bilgisayarda `claude update` çalıştır.", word);
    at = next;
  }
  // Reached when the text asks for a newer version but names no number.
  return "Claude Code bu model için eski. Bilgisayarda `claude update` çalıştır.";
}

// ---- Dispatch ---------------------------------------------------------------------

tw::Task<void> ClaudeShared::handle(std::shared_ptr<ChildProc> proc, Value msg) {
  // Runs on the reader task, one message at a time, so the handlers below do not overlap each
  // other; the locks are there for the driver's calls from other tasks. A message without a string
  // type, or with one not listed, is dropped.
  auto type = str_field(msg, "type");
  if (!type) co_return;
  if (*type == "system") {
    co_await on_system(*proc, msg);
  } else if (*type == "stream_event") {
    co_await on_stream_event(msg);
  } else if (*type == "assistant") {
    co_await on_assistant(msg);
  } else if (*type == "user") {
    co_await on_user(msg);
  } else if (*type == "result") {
    co_await on_result(msg);
  } else if (*type == "rate_limit_event") {
    co_await on_rate_limit(msg);
  } else if (*type == "control_request") {
    co_await on_control_request(*proc, msg);
  } else if (*type == "control_response") {
    on_control_response(msg);
  } else if (*type == "control_cancel_request") {
    co_await on_control_cancel(msg);
  }
}

// ---- System messages ---------------------------------------------------------------

tw::Task<void> ClaudeShared::on_system(ChildProc& proc, const Value& msg) {
  auto subtype = str_field(msg, "subtype");
  if (!subtype) co_return;
  if (*subtype == "init") {
    bool first;
    {
      std::lock_guard lock(state_mu);
      // Read before it is set: a second init within the same turn must not produce another
      // TurnStarted.
      first = !state.turn_started;
      state.turn_open = true;
      state.turn_started = true;
    }
    if (auto session = str_field(msg, "session_id")) {
      {
        std::lock_guard lock(state_mu);
        // A different id clears the total before the turn's result arrives, so that result's cost
        // is unknown and not measured against another session.
        if (state.cost) state.cost->observe_session(*session);
      }
      ProviderEvent ev = ProviderEvent::SessionStarted{*session, str_field(msg, "model")};
      co_await emit(std::move(ev));
    }
    if (first) {
      ProviderEvent ev = ProviderEvent::TurnStarted{};
      co_await emit(std::move(ev));
    }
    bool pending;
    {
      std::lock_guard lock(state_mu);
      // Cleared as it is read, so the deferred interrupt is sent once. This comes after
      // turn_started is set, from which point interrupt() sends its own request.
      pending = std::exchange(state.interrupt_pending, false);
    }
    if (pending) {
      // Written directly, without waiting for the reply: this runs on the reader task, which would
      // itself have to read that reply.
      const std::string id = next_control_id();
      const Value request = {{"subtype", "interrupt"}};
      std::string line = control_request_line(id, request);
      std::optional<std::string> failure;
      try {
        co_await proc.write_line(std::move(line));
      } catch (...) {
        // co_await is not allowed inside a handler, so the failure is kept and the event is sent
        // after it.
        failure = tw::to_error(std::current_exception()).chain();
      }
      if (failure) {
        ProviderEvent ev = ProviderEvent::Error{"Early interrupt failed: " + *failure};
        co_await emit(std::move(ev));
      }
    }
  } else if (*subtype == "api_retry") {
    // The trim removes the space left when the message has no error text.
    std::string text(tw::trim_ascii(fmt::format("Retrying the API request {}", str_field(msg, "error").value_or(""))));
    ProviderEvent ev = ProviderEvent::Notice{"api_retry", std::move(text), NoticeLevel::Warning};
    co_await emit(std::move(ev));
  } else if (*subtype == "compact_boundary") {
    ProviderEvent ev = ProviderEvent::Notice{"compacted", "Conversation context was compacted", NoticeLevel::Info};
    co_await emit(std::move(ev));
  } else if (*subtype == "task_started") {
    auto task = str_field(msg, "task_id");
    auto call = str_field(msg, "tool_use_id");
    if (!task || !call) co_return;
    std::optional<std::string> command;
    {
      std::lock_guard lock(state_mu);
      // Lets on_user find the task for a later tool result that does not name it. The command is
      // known only while the call is still open.
      state.task_calls[*task] = *call;
      if (auto it = state.open_tools.find(*call); it != state.open_tools.end()) command = shell_command(it->second);
    }
    ProviderEvent ev = ProviderEvent::BackgroundUpdated{*task, std::move(command), std::nullopt};
    co_await emit(std::move(ev));
  } else if (*subtype == "task_notification") {
    if (tw::log::enabled(tw::log::Level::debug, kLog))
      tw::log::write(tw::log::Level::debug, kLog, "claude background event", {{"raw", msg.dump(-1, ' ', false, Value::error_handler_t::replace)}});
    auto task = str_field(msg, "task_id");
    if (!task) co_return;
    std::string status = str_field(msg, "status").value_or("completed");
    std::string summary = str_field(msg, "summary").value_or("");
    {
      std::lock_guard lock(state_mu);
      state.task_calls.erase(*task);
    }
    auto output = str_field(msg, "output_file");
    if (output && output->empty()) output.reset();
    ProviderEvent ev = ProviderEvent::BackgroundFinished{*task, std::move(status), std::move(summary), std::move(output)};
    co_await emit(std::move(ev));
  } else if (*subtype == "background_tasks_changed") {
    if (tw::log::enabled(tw::log::Level::debug, kLog))
      tw::log::write(tw::log::Level::debug, kLog, "claude background event", {{"raw", msg.dump(-1, ' ', false, Value::error_handler_t::replace)}});
    // Entries without an id are skipped; a missing or malformed list is sent as an empty one.
    std::vector<BackgroundWork> tasks;
    if (const Value* list = find_member(msg, "tasks"); list && list->is_array()) {
      for (const auto& e : *list) {
        auto id = str_field(e, "task_id");
        if (!id) continue;
        tasks.push_back(BackgroundWork{*id, str_field(e, "description").value_or(""),
                                       background_kind(str_field(e, "task_type").value_or(""))});
      }
    }
    ProviderEvent ev = ProviderEvent::BackgroundTasks{std::move(tasks)};
    co_await emit(std::move(ev));
  }
}

// ---- Streamed and complete text, tools ----------------------------------------------

tw::Task<void> ClaudeShared::on_stream_event(const Value& msg) {
  // Streamed text of a nested call is dropped here, as on_assistant drops its finished text, so no
  // delta is left without an end.
  if (const Value* parent = find_member(msg, "parent_tool_use_id"); parent && !parent->is_null()) co_return;
  const Value* event = find_member(msg, "event");
  if (!event) co_return;
  auto type = str_field(*event, "type");
  if (!type) co_return;
  if (*type == "message_start") {
    const Value* id = at_path(*event, {"message", "id"});
    std::lock_guard lock(state_mu);
    // Without a usable id the old one is cleared, and the deltas that follow are dropped instead
    // of being added to the previous message.
    state.message_id = (id && id->is_string()) ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
    // The complete blocks that follow belong to this message and count from
    // its first block, as its streamed blocks do, even when an earlier
    // message of the turn carried the same id.
    if (state.message_id) state.block_counters.erase(*state.message_id);
  } else if (*type == "content_block_delta") {
    uint64_t index = count_of(find_member(*event, "index")).value_or(0);
    // The key is built under the lock and the event sent after it, as emit may suspend and the
    // mutex must not stay locked then.
    std::string key;
    {
      std::lock_guard lock(state_mu);
      if (!state.message_id) co_return;
      key = text_key(*state.message_id, index);
    }
    const Value* delta = find_member(*event, "delta");
    if (!delta) co_return;
    auto dtype = str_field(*delta, "type");
    if (!dtype) co_return;
    std::optional<std::string> text;
    bool reasoning = false;
    if (*dtype == "text_delta") {
      text = str_field(*delta, "text");
    } else if (*dtype == "thinking_delta") {
      text = str_field(*delta, "thinking");
      reasoning = true;
    }
    if (!text) co_return;
    ProviderEvent ev = ProviderEvent::TextDelta{std::move(key), std::move(*text), reasoning};
    co_await emit(std::move(ev));
  }
}

tw::Task<void> ClaudeShared::on_assistant(const Value& msg) {
  auto parent = str_field(msg, "parent_tool_use_id");
  const Value* message = find_member(msg, "message");
  if (!message) co_return;
  const std::string message_id = str_field(*message, "id").value_or("");
  const Value* content = find_member(*message, "content");
  if (!content || !content->is_array()) co_return;
  for (const auto& block : *content) {
    uint64_t n;
    {
      std::lock_guard lock(state_mu);
      // Counted before the block is checked, so tool calls and unknown kinds use up a number too,
      // just as they have an index in the stream. Blocks thinking, text and tool_use of one
      // message get 0, 1 and 2, even if they arrive in separate messages with the same id.
      n = state.block_counters[message_id]++;
    }
    std::string key = text_key(message_id, n);
    if (!block.is_object()) continue;
    auto type = str_field(block, "type");
    if (!type) continue;
    if (*type == "text") {
      // Text of a nested call is left out, but its tool calls are still reported below with the
      // parent's id.
      if (parent) continue;
      ProviderEvent ev = ProviderEvent::TextDone{std::move(key), str_field(block, "text"), false};
      co_await emit(std::move(ev));
    } else if (*type == "thinking") {
      if (parent) continue;
      auto text = str_field(block, "thinking");
      if (text && text->empty()) text.reset();
      ProviderEvent ev = ProviderEvent::TextDone{std::move(key), std::move(text), true};
      co_await emit(std::move(ev));
    } else if (*type == "tool_use") {
      co_await on_tool_use(block, parent);
    }
  }
}

tw::Task<void> ClaudeShared::on_tool_use(const Value& block, std::optional<std::string> parent) {
  std::string call_id = str_field(block, "id").value_or("");
  std::string name = str_field(block, "name").value_or("");
  const Value* in = find_member(block, "input");
  Value input = in ? *in : Value(nullptr);
  if (name == "TodoWrite") {
    {
      std::lock_guard lock(state_mu);
      // Recorded even if the list is malformed, so that on_user swallows the result of a call for
      // which no ToolStarted was sent.
      state.todo_calls.insert(call_id);
    }
    if (const Value* todos = find_member(input, "todos"); todos && todos->is_array()) {
      ProviderEvent ev = ProviderEvent::Todos{claude_todos(input).value_or(std::vector<TodoItem>{})};
      co_await emit(std::move(ev));
    }
    co_return;
  }
  ToolDetail detail = claude_detail(name, input);
  {
    std::lock_guard lock(state_mu);
    // Stored before ToolStarted goes out, and as a copy, since the original moves into the event.
    // task_started reads the command from here and on_user takes the entry out with the result.
    state.open_tools[call_id] = detail;
  }
  ToolCall call;
  call.call_id = std::move(call_id);
  call.name = std::move(name);
  call.status = ToolStatus::Running;
  call.detail = std::move(detail);
  call.parent_call_id = std::move(parent);
  ProviderEvent ev = ProviderEvent::ToolStarted{std::move(call)};
  co_await emit(std::move(ev));
}

tw::Task<void> ClaudeShared::on_user(const Value& msg) {
  const Value* content = at_path(msg, {"message", "content"});
  // Content given as a plain string holds no tool results and is ignored.
  if (!content || !content->is_array()) co_return;
  std::optional<std::string> message_task;
  // One id for the whole message: each tool result in it is treated as belonging to this task.
  if (const Value* t = at_path(msg, {"tool_use_result", "backgroundTaskId"}); t && t->is_string())
    message_task = t->get<std::string>();
  for (const auto& el : *content) {
    if (str_field(el, "type") != "tool_result") continue;
    std::string call_id = str_field(el, "tool_use_id").value_or("");
    std::optional<ToolDetail> detail;
    bool todo = false;
    std::optional<std::string> task = message_task;
    {
      std::lock_guard lock(state_mu);
      if (auto it = state.open_tools.find(call_id); it != state.open_tools.end()) {
        // Taken out of the map, so a repeated result for the same call still gives a ToolFinished,
        // but without detail.
        detail = std::move(it->second);
        state.open_tools.erase(it);
      }
      todo = state.todo_calls.erase(call_id) > 0;
      if (!todo && !task) {
        // The map goes from task to call, so the way back is a search; it runs only if the message
        // named no task.
        for (const auto& [tid, cid] : state.task_calls) {
          if (cid == call_id) {
            task = tid;
            break;
          }
        }
      }
    }
    if (todo) continue;
    const Value* flag = find_member(el, "is_error");
    const bool is_error = flag && flag->is_boolean() && flag->get<bool>();
    std::optional<std::string> text;
    if (const Value* c = find_member(el, "content")) text = content_text(*c);
    if (task) {
      // Must come before with_output, which is given the detail by move; shell_command still needs
      // it here.
      ProviderEvent ev = ProviderEvent::BackgroundUpdated{
          *task, shell_command(detail), text ? background_output_path(*text) : std::nullopt};
      co_await emit(std::move(ev));
    }
    std::optional<ToolDetail> finished;
    if (detail) finished = with_output(std::move(*detail), text);
    ProviderEvent::ToolFinished done;
    done.call_id = std::move(call_id);
    done.output = text;
    if (is_error) done.error = text;
    done.detail = std::move(finished);
    done.status = is_error ? ToolStatus::Failed : ToolStatus::Completed;
    ProviderEvent ev = std::move(done);
    co_await emit(std::move(ev));
  }
}

tw::Task<void> ClaudeShared::on_rate_limit(const Value& msg) {
  const Value* info = find_member(msg, "rate_limit_info");
  // A missing status also differs from "rejected", so only an actual refusal gives a notice.
  if (!info || str_field(*info, "status") != "rejected") co_return;
  std::string text = "Usage limit reached";
  const Value* resets = find_member(*info, "resetsAt");
  // Unsigned values above the signed maximum are left out, as reading them as int64_t would wrap
  // to a negative time; the notice then has no reset time.
  if (resets && resets->is_number_integer() &&
      (!resets->is_number_unsigned() || resets->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))) {
    const int64_t s = resets->get<int64_t>();
    int64_t ms;
    // Seconds to milliseconds: 1700000000 becomes 1700000000000. A product that does not fit is
    // held at the nearest limit, since plain signed overflow would be undefined.
    if (__builtin_mul_overflow(s, int64_t{1000}, &ms))
      ms = s < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    text = fmt::format("Usage limit reached; reset_at={}", ms);
  }
  ProviderEvent ev = ProviderEvent::Notice{"rate_limited", std::move(text), NoticeLevel::Warning};
  co_await emit(std::move(ev));
}

// ---- Control requests of the program --------------------------------------------------

tw::Task<void> ClaudeShared::on_control_request(ChildProc& proc, const Value& msg) {
  std::string request_id = str_field(msg, "request_id").value_or("");
  const Value* req = find_member(msg, "request");
  Value request = req ? *req : Value(nullptr);
  // A missing request or subtype becomes "?" and is answered as unsupported, so the program still
  // gets a reply to its request.
  std::string subtype = str_field(request, "subtype").value_or("?");
  if (subtype == "can_use_tool") {
    co_await on_can_use_tool(proc, std::move(request_id), request);
    co_return;
  }
  ControlResult answer = subtype == "hook_callback" ? ControlResult(Value::object())
                                                    : ControlResult("unsupported control request: " + subtype);
  try {
    co_await write_control_response(proc, std::move(request_id), std::move(answer));
  } catch (...) {
    // The program is gone or not reading; its end is reported by the reader.
  }
}

tw::Task<void> ClaudeShared::on_can_use_tool(ChildProc& proc, std::string request_id, const Value& request) {
  std::string tool_name = str_field(request, "tool_name").value_or("");
  const Value* in = find_member(request, "input");
  Value input = in ? *in : Value(nullptr);
  std::optional<Value> suggestions;
  if (const Value* s = find_member(request, "permission_suggestions"); s && !s->is_null()) suggestions = *s;
  PermissionKind kind = tool_name == "ExitPlanMode"      ? PermissionKind::Plan
                        : tool_name == "AskUserQuestion" ? PermissionKind::Question
                                                         : PermissionKind::Tool;
  AccessMode mode;
  {
    std::lock_guard lock(state_mu);
    mode = state.mode;
  }
  // Full access answers tool requests at once, with no event and no pending entry. Plan and
  // question requests still go on to the owner in this mode.
  if (mode == AccessMode::Full && kind == PermissionKind::Tool) {
    Value allow = {{"behavior", "allow"}, {"updatedInput", input}};
    ControlResult answer(std::move(allow));
    try {
      co_await write_control_response(proc, std::move(request_id), std::move(answer));
    } catch (...) {
      // Nothing was recorded; the program's end is reported by the reader.
    }
    co_return;
  }
  PermissionItem item;
  item.request_id = request_id;
  item.kind = kind;
  item.tool_name = tool_name;
  ToolDetail detail = claude_detail(tool_name, input);
  item.title = permission_title(tool_name, detail);
  item.detail = std::move(detail);
  if (kind == PermissionKind::Question) item.questions = parse_questions(input);
  item.input = input;
  {
    // The entry must exist before the event goes out: respond() may be called as soon as the event
    // is seen and throws when it finds no entry. input is moved here, so the item above took its
    // copy first.
    std::lock_guard lock(permissions_mu);
    pending_permissions[request_id] = PendingPermission{std::move(input), std::move(suggestions), kind};
  }
  ProviderEvent ev = ProviderEvent::Permission{std::move(item)};
  co_await emit(std::move(ev));
}

tw::Task<void> ClaudeShared::on_control_cancel(const Value& msg) {
  auto id = str_field(msg, "request_id");
  if (!id) co_return;
  bool removed;
  {
    std::lock_guard lock(permissions_mu);
    // The event is sent only if the entry was still there; the cancelling of a request already
    // answered through respond() passes silently.
    removed = pending_permissions.erase(*id) > 0;
  }
  if (!removed) co_return;
  ProviderEvent ev = ProviderEvent::PermissionResolved{*id};
  co_await emit(std::move(ev));
}

tw::Task<void> ClaudeShared::withdraw_permissions() {
  std::vector<std::string> ids;
  {
    // Ids are collected and the map emptied under the lock and the events sent after it, since
    // emit can suspend and a mutex held meanwhile would block other threads. By the first event
    // respond() no longer finds any of these requests.
    std::lock_guard lock(permissions_mu);
    for (auto& [id, p] : pending_permissions) ids.push_back(id);
    pending_permissions.clear();
  }
  for (auto& id : ids) {
    ProviderEvent ev = ProviderEvent::PermissionResolved{std::move(id)};
    co_await emit(std::move(ev));
  }
}

// ---- Turn results ---------------------------------------------------------------------

tw::Task<void> ClaudeShared::on_result(const Value& msg) {
  ClaudeCostBaseline baseline;
  CostOutcome cost;
  bool interrupted;
  {
    std::lock_guard lock(state_mu);
    if (!state.cost) state.cost = ClaudeCostBaseline::for_session(std::nullopt, "", false);
    cost = state.cost->result(msg);
    // A repeated result returns before any turn flag is touched, so it cannot close a turn that
    // has begun since.
    if (cost.kind == CostOutcome::Kind::already_counted) co_return;
    baseline = *state.cost;
    state.turn_open = false;
    state.turn_started = false;
    state.interrupt_pending = false;
    // The next turn starts its block numbers at 0 even if a message id comes back.
    state.block_counters.clear();
    // The flag is used up by this result, so it does not mark the next turn.
    interrupted = std::exchange(state.interrupted, false);
  }
  {
    ProviderEvent ev = ProviderEvent::CostBaseline{std::move(baseline)};
    co_await emit(std::move(ev));
  }
  co_await withdraw_permissions();

  TurnSummary summary;
  const Value* is_error = find_member(msg, "is_error");
  auto subtype = str_field(msg, "subtype");
  // An interrupt wins over whatever the message says. After that only an explicit "success"
  // without is_error counts as completed; a missing or unknown subtype is a failure.
  if (interrupted) {
    summary.outcome = TurnOutcome::Interrupted;
  } else if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
    summary.outcome = TurnOutcome::Failed;
  } else if (subtype == "success") {
    summary.outcome = TurnOutcome::Completed;
  } else {
    summary.outcome = TurnOutcome::Failed;
  }
  if (summary.outcome == TurnOutcome::Failed) {
    const Value* errors = find_member(msg, "errors");
    // The sources are tried in a fixed order: result text, joined errors, subtype, constant text.
    // Errors ["a", 5, "b"] give "a; b", as entries that are not strings are skipped.
    if (auto r = str_field(msg, "result")) {
      summary.error = explain(std::move(*r));
    } else if (errors && errors->is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& e : *errors) {
        if (!e.is_string()) continue;
        if (any) joined += "; ";
        joined += e.get<std::string>();
        any = true;
      }
      summary.error = explain(std::move(joined));
    } else if (subtype) {
      summary.error = explain(*subtype);
    } else {
      summary.error = "turn failed";
    }
  }
  summary.duration_ms = count_of(find_member(msg, "duration_ms"));
  // An absent figure stays unset, so it can be told from a real 0.
  if (const Value* usage = find_member(msg, "usage"); usage && usage->is_object()) {
    summary.input_tokens = count_of(find_member(*usage, "input_tokens"));
    summary.output_tokens = count_of(find_member(*usage, "output_tokens"));
    summary.cache_read_tokens = count_of(find_member(*usage, "cache_read_input_tokens"));
    summary.cache_write_tokens = count_of(find_member(*usage, "cache_creation_input_tokens"));
  }
  // Unknown cost is likewise left unset rather than reported as 0.
  if (cost.kind == CostOutcome::Kind::turn_cost) summary.cost_usd = cost.cost;
  ProviderEvent ev = ProviderEvent::TurnEnded{std::move(summary)};
  co_await emit(std::move(ev));
}

}  // namespace tw_agent
