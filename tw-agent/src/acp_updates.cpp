// ACP session updates: streamed texts, tool calls and their details, plans,
// cost reports and notices, plus the pure helpers that read them.
#include <fmt/format.h>

#include "tw-agent/src/acp.hpp"
#include "tw-agent/src/tools.hpp"
#include "tw-protocol/src/json/members.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_agent::acp {

using tw_protocol::timeline::truncate_text;

namespace {

using tw_protocol::json::member;

std::optional<std::string> as_string(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Empty when there is no title, so callers can use it as their last fallback.
std::string title_of(const Value& tool_call) { return str_field(tool_call, "title").value_or(""); }

}  // namespace

// Turn 3, count 7 and message "m1" give "3:7:m1". The message id must stay last, since on_update
// recognises a continued text by the ending of its key.
std::string text_key(uint64_t turn, uint64_t count, std::string_view message_id) {
  return fmt::format("{}:{}:{}", turn, count, message_id);
}

// A resource nests its text one level deeper, and a link gives its URI in place of text. Other
// block types give none, which makes on_update drop the chunk and tool_output skip the entry.
std::optional<std::string> text_of(const Value& block) {
  auto type = str_field(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text") return as_string(member(block, "text"));
  if (*type == "resource") return as_string(member(member(block, "resource"), "text"));
  if (*type == "resource_link") return as_string(member(block, "uri"));
  return std::nullopt;
}

std::optional<std::string> command_of(const Value& tool_call) {
  const Value& raw = member(tool_call, "rawInput");
  const Value* cmd = &member(raw, "command");
  // Falls back to "cmd" only when "command" is absent; an explicit null "command" ends in none.
  if (cmd->is_null() && !(raw.is_object() && raw.contains("command"))) cmd = &member(raw, "cmd");
  if (cmd->is_string()) return cmd->get<std::string>();
  if (cmd->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : *cmd) {
      // Non-string elements are left out without a gap: ["ls", 3, "-l"] becomes "ls -l". An array
      // with no strings gives an empty command, not none.
      if (!e.is_string()) continue;
      if (!first) out += ' ';
      out += e.get<std::string>();
      first = false;
    }
    return out;
  }
  return std::nullopt;
}

namespace {
// The result points into tool_call, so it is valid only while that value lives unchanged.
const Value* first_diff_block(const Value& tool_call) {
  const Value& content = member(tool_call, "content");
  if (!content.is_array()) return nullptr;
  for (const auto& e : content)
    if (str_field(e, "type") == "diff") return &e;
  return nullptr;
}
}  // namespace

// Sources are tried in order: the first location, the raw input's keys as listed, then the first
// diff block. Later locations are not looked at; when the first has no path, the search moves on
// to the raw input.
std::optional<std::string> first_path(const Value& tool_call) {
  const Value& locations = member(tool_call, "locations");
  if (locations.is_array() && !locations.empty()) {
    if (auto p = str_field(locations.front(), "path")) return p;
  }
  const Value& raw = member(tool_call, "rawInput");
  for (std::string_view key : {"path", "file_path", "filePath", "file", "abs_path"})
    if (auto p = str_field(raw, key)) return p;
  if (const Value* diff = first_diff_block(tool_call)) return str_field(*diff, "path");
  return std::nullopt;
}

// An old text decides the type: with one the result is an Edit holding a unified diff, without one
// a Write holding the new text. The diff is built from the full texts and cut afterwards. None
// without a diff block or its path, so detail_for and merge_detail can fall back.
std::optional<ToolDetail> diff_detail(const Value& tool_call) {
  const Value* diff = first_diff_block(tool_call);
  if (!diff) return std::nullopt;
  auto path = str_field(*diff, "path");
  if (!path) return std::nullopt;
  std::string new_text = str_field(*diff, "newText").value_or("");
  if (auto old_text = str_field(*diff, "oldText"))
    return ToolDetail(ToolDetail::Edit{*path, truncate_text(unified_diff(*path, *old_text, new_text), kToolTextLimit)});
  return ToolDetail(ToolDetail::Write{*path, truncate_text(new_text, kToolTextLimit)});
}

std::optional<std::string> tool_output(const Value& update) {
  std::optional<std::string> out;
  const Value& content = member(update, "content");
  if (content.is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& e : content) {
      if (str_field(e, "type") != "content") continue;
      auto text = text_of(member(e, "content"));
      if (!text) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
    // Content of nothing but whitespace counts as no output, so that rawOutput is tried next.
    if (joined.find_first_not_of(" \t\n\r\f\v") != std::string::npos) out = std::move(joined);
  }
  if (!out) {
    const Value& raw = member(update, "rawOutput");
    if (raw.is_string()) {
      out = raw.get<std::string>();
    } else if (raw.is_object()) {
      // Plain text is preferred, "output" before "stdout"; an object with neither is shown as a
      // JSON preview.
      out = str_field(raw, "output");
      if (!out) out = str_field(raw, "stdout");
      if (!out) out = preview_json(raw);
    } else if (!raw.is_null()) {
      out = preview_json(raw);
    }
  }
  if (out) *out = truncate_text(*out, kToolTextLimit);
  return out;
}

// The kind picks the detail type, and the title stands in where the raw input lacks the expected
// field. Kinds not handled here become Other, with the title as input or, if that is empty, a
// preview of the raw input.
ToolDetail detail_for(std::string_view kind, const Value& tool_call) {
  const Value& raw = member(tool_call, "rawInput");
  if (kind == "read") return ToolDetail::Read{first_path(tool_call).value_or(title_of(tool_call))};
  if (kind == "edit") {
    if (auto d = diff_detail(tool_call)) return *d;
    return ToolDetail::Edit{first_path(tool_call).value_or(title_of(tool_call)), std::nullopt};
  }
  if (kind == "fetch") return ToolDetail::Fetch{str_field(raw, "url").value_or(title_of(tool_call))};
  if (kind == "search") {
    auto query = str_field(raw, "query");
    if (!query) query = str_field(raw, "pattern");
    return ToolDetail::Search{query.value_or(title_of(tool_call)), str_field(tool_call, "name").value_or("search")};
  }
  if (kind == "execute") {
    ToolDetail::Shell shell;
    shell.command = command_of(tool_call).value_or(title_of(tool_call));
    shell.cwd = str_field(raw, "cwd");
    return shell;
  }
  ToolDetail::Other other;
  std::string title = title_of(tool_call);
  if (!title.empty())
    other.input = title;
  else
    other.input = preview_json(raw);
  return other;
}

// Updates may be partial, so whatever they don't mention is kept from the stored detail. A diff in
// the update replaces the stored detail whatever its type; otherwise the stored type, not the
// update's kind, decides what can change.
ToolDetail merge_detail(const ToolDetail& stored, const Value& update) {
  if (auto d = diff_detail(update)) return *d;
  if (const auto* shell = stored.get_if<ToolDetail::Shell>()) {
    ToolDetail::Shell merged = *shell;
    if (auto cmd = command_of(update)) merged.command = *cmd;
    const Value& raw = member(update, "rawOutput");
    const Value* code = &member(raw, "exitCode");
    if (!code->is_number_integer()) code = &member(raw, "exit_code");
    if (code->is_number_integer()) {
      // Keeps the low 32 bits, so an exit code reported as unsigned 4294967295 and one reported as
      // -1 both end up as -1.
      uint64_t bits = code->is_number_unsigned() ? code->get<uint64_t>() : static_cast<uint64_t>(code->get<int64_t>());
      merged.exit_code = static_cast<int32_t>(static_cast<uint32_t>(bits));
    }
    return merged;
  }
  if (const auto* other = stored.get_if<ToolDetail::Other>()) {
    if (auto title = str_field(update, "title")) {
      ToolDetail::Other merged = *other;
      merged.input = *title;
      return merged;
    }
  }
  return stored;
}

std::vector<TodoItem> plan_todos(const Value& update) {
  std::vector<TodoItem> out;
  const Value& entries = member(update, "entries");
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    TodoItem item;
    item.text = str_field(e, "content").value_or("");
    // A missing or unknown status counts as pending, and an entry without content stays as an item
    // with empty text, so the list keeps the plan's length and order.
    auto status = str_field(e, "status");
    if (status == "in_progress")
      item.status = TodoStatus::InProgress;
    else if (status == "completed")
      item.status = TodoStatus::Completed;
    else
      item.status = TodoStatus::Pending;
    out.push_back(std::move(item));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Update handler

tw::Task<void> Shared::close_text() {
  // The open text is taken out under the lock and reported after it is released, because a
  // std::mutex must not stay held across a co_await that may resume on another thread. The
  // exchange also makes a second call emit nothing.
  std::optional<OpenText> open;
  {
    std::lock_guard lk(state_mu);
    open = std::exchange(state.open_text, std::nullopt);
  }
  if (open) {
    ProviderEvent::TextDone done{open->key, std::nullopt, open->reasoning};
    co_await emit(std::move(done));
  }
}

tw::Task<void> Shared::finish_tool(ToolDetail detail, std::string call_id, const Value& update) {
  {
    // Forgetting the call first means a later update for the same id finds no entry in on_update
    // and is dropped, so the tool is not finished twice.
    std::lock_guard lk(state_mu);
    state.tools.erase(call_id);
  }
  bool failed = str_field(update, "status") == "failed";
  std::optional<std::string> output = tool_output(update);
  // Only Shell and Other details carry the output themselves; for the other types it travels in
  // the event alone.
  if (auto* shell = detail.get_if<ToolDetail::Shell>()) shell->output = output;
  if (auto* other = detail.get_if<ToolDetail::Other>()) other->output = output;
  std::optional<std::string> error;
  // A failed tool reports its output as the error too, or the word "failed" when it gave none.
  // This copy must come before output is moved into the event.
  if (failed) error = output.value_or("failed");
  ProviderEvent::ToolFinished fin;
  fin.call_id = std::move(call_id);
  fin.output = std::move(output);
  fin.error = std::move(error);
  fin.detail = std::move(detail);
  fin.status = failed ? ToolStatus::Failed : ToolStatus::Completed;
  co_await emit(std::move(fin));
}

namespace {

// Any other status, or none, leaves the tool open.
bool ends_tool(const Value& update) {
  auto status = str_field(update, "status");
  return status == "completed" || status == "failed";
}

}  // namespace

// Turns one session update into provider events and changes to the shared state. The update is
// held by reference across suspensions, so the caller must keep it alive until the task ends.
// Kinds not handled here have no effect.
tw::Task<void> Shared::on_update(const Value& update) {
  {
    std::lock_guard lk(state_mu);
    // While the session is being replayed, updates of every kind are dropped before they touch the
    // state or emit anything.
    if (state.replaying) co_return;
  }
  auto kind = str_field(update, "sessionUpdate");
  if (!kind) co_return;

  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    bool reasoning = *kind == "agent_thought_chunk";
    auto text = text_of(member(update, "content"));
    if (!text) co_return;
    auto message_id = str_field(update, "messageId");
    std::optional<OpenText> closed;
    std::string key;
    {
      std::lock_guard lk(state_mu);
      auto& open = state.open_text;
      // A chunk continues the open text if both are reasoning or both are not, and its message id,
      // when given, matches the key's ending. With "3:7:m1" open, a chunk for "m1" or without an
      // id continues it, while one for "m2" opens "3:8:m2".
      bool continues = open && open->reasoning == reasoning &&
                       (!message_id || open->key.ends_with(":" + *message_id));
      if (continues) {
        key = open->key;
      } else {
        closed = std::move(open);
        // The new count keeps keys apart when a message resumes after a tool call: "m1" then gets
        // "3:8:m1" instead of reusing "3:7:m1".
        state.text_count += 1;
        key = text_key(state.turn, state.text_count, message_id.value_or(""));
        open = OpenText{reasoning, key};
      }
    }
    // The old text must be reported as done before the first delta of the new one.
    if (closed) {
      ProviderEvent::TextDone done{closed->key, std::nullopt, closed->reasoning};
      co_await emit(std::move(done));
    }
    ProviderEvent::TextDelta delta{std::move(key), std::move(*text), reasoning};
    co_await emit(std::move(delta));
    co_return;
  }

  if (*kind == "tool_call") {
    // Ends the running text before the tool appears, so text that follows the call starts under a
    // new key. This happens even if the call turns out to have no id.
    co_await close_text();
    auto call_id = str_field(update, "toolCallId");
    if (!call_id) co_return;
    std::string tool_kind = str_field(update, "kind").value_or("other");
    ToolDetail detail = detail_for(tool_kind, update);
    {
      std::lock_guard lk(state_mu);
      // Registered before ToolStarted is emitted, so an update handled while that emit is
      // suspended already finds the call. A repeated id overwrites the earlier entry.
      state.tools[*call_id] = OpenTool{tool_kind, detail};
    }
    ToolCall call;
    call.call_id = *call_id;
    call.name = str_field(update, "name").value_or(tool_kind);
    call.status = ToolStatus::Running;
    call.detail = detail;
    ProviderEvent::ToolStarted started{std::move(call)};
    co_await emit(std::move(started));
    // A call can arrive already completed or failed; it then gets both its started and its
    // finished event from this one update.
    if (ends_tool(update)) co_await finish_tool(std::move(detail), *call_id, update);
    co_return;
  }

  if (*kind == "tool_call_update") {
    auto call_id = str_field(update, "toolCallId");
    if (!call_id) co_return;
    ToolDetail detail;
    {
      std::lock_guard lk(state_mu);
      auto it = state.tools.find(*call_id);
      // Updates for calls that were not announced or have already finished are ignored.
      if (it == state.tools.end()) co_return;
      if (auto k = str_field(update, "kind")) it->second.kind = *k;
      // Intermediate updates are only merged into the stored detail and emit nothing; the gathered
      // detail goes out with the finishing event.
      it->second.detail = merge_detail(it->second.detail, update);
      detail = it->second.detail;
    }
    if (ends_tool(update)) co_await finish_tool(std::move(detail), *call_id, update);
    co_return;
  }

  if (*kind == "plan") {
    ProviderEvent::Todos todos{plan_todos(update)};
    co_await emit(std::move(todos));
    co_return;
  }

  if (*kind == "usage_update") {
    const Value& cost = member(update, "cost");
    // A cost in another currency leaves the stored one untouched, whereas a USD cost without a
    // numeric amount clears it.
    if (!cost.is_object() || str_field(cost, "currency") != "USD") co_return;
    const Value& amount = member(cost, "amount");
    std::lock_guard lk(state_mu);
    state.cost = amount.is_number() ? std::optional<double>(amount.get<double>()) : std::nullopt;
    co_return;
  }

  if (*kind == "notice") {
    auto severity = str_field(update, "severity");
    // Errors are reported as warnings too; a missing or unknown severity becomes Info.
    NoticeLevel level = (severity == "error" || severity == "warning") ? NoticeLevel::Warning : NoticeLevel::Info;
    auto title = str_field(update, "title");
    auto description = str_field(update, "description");
    std::string text;
    // Title "Quota" and description "80% used" give "Quota: 80% used". With only one of them, that
    // one stands alone, and with no text at all the notice is dropped.
    if (title && description)
      text = *title + ": " + *description;
    else
      text = title ? *title : description.value_or("");
    if (text.empty()) co_return;
    ProviderEvent::Notice notice{"agent_notice", std::move(text), level};
    co_await emit(std::move(notice));
  }
}

}  // namespace tw_agent::acp
