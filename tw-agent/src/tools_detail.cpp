// Typed details of Claude Code's tool calls.
#include <nlohmann/json.hpp>

#include "tw-agent/src/tools.hpp"

namespace tw_agent {

namespace {

using nlohmann::json;
using TD = ToolDetail;

// None stays none, so a missing field remains distinct from an empty one; only a present text is
// passed through the limit.
std::optional<std::string> cut(std::optional<std::string> s) {
  if (!s) return s;
  return truncate_text(*s, kToolTextLimit);
}

// A string "file_path" wins over "notebook_path"; without either the path is empty, which is also
// the result for input that is not an object, since `str_field` gives none there.
std::string file_path(const json& input) {
  if (auto p = str_field(input, "file_path")) return *p;
  if (auto p = str_field(input, "notebook_path")) return *p;
  return {};
}

std::string field_or_empty(const json& input, std::string_view key) { return str_field(input, key).value_or(""); }

// "mcp__server__tool": at most three pieces split at "__"; the first ("mcp") is dropped.
std::pair<std::string, std::string> split_mcp_name(std::string_view name) {
  // The five characters dropped are "mcp__"; the size check keeps `substr` from throwing on a
  // shorter name. For "mcp__git__log__all" the rest is "git__log__all", split at its first "__"
  // into "git" and "log__all".
  std::string_view rest = name.size() >= 5 ? name.substr(5) : std::string_view{};
  size_t sep = rest.find("__");
  // Without a second separator the whole rest is the server and the tool stays empty.
  if (sep == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

std::string multi_edit_diff(const std::string& path, const json& edits) {
  std::string out;
  bool first = true;
  for (const auto& e : edits) {
    if (!first) out += '\n';
    first = false;
    // Line numbers in each diff count from the start of that edit's own strings, not of the file.
    // A missing "old_string" reads as empty, so a one-line "new_string" gives the hunk header "@@
    // -0,0 +1 @@".
    out += unified_diff(path, field_or_empty(e, "old_string"), field_or_empty(e, "new_string"));
  }
  return out;
}

}  // namespace

ToolDetail claude_detail(std::string_view name, const json& input) {
  if (name == "Bash") return TD::Shell{field_or_empty(input, "command"), str_field(input, "description"), {}, {}, {}};
  if (name == "Read") return TD::Read{file_path(input)};
  if (name == "Write") return TD::Write{file_path(input), cut(str_field(input, "content"))};
  if (name == "Edit") {
    std::string path = file_path(input);
    std::string diff = unified_diff(path, field_or_empty(input, "old_string"), field_or_empty(input, "new_string"));
    return TD::Edit{std::move(path), std::move(diff)};
  }
  if (name == "MultiEdit") {
    std::string path = file_path(input);
    // Stays none unless "edits" is a list; an empty list gives an empty diff instead.
    std::optional<std::string> diff;
    if (input.is_object()) {
      auto it = input.find("edits");
      // `unified_diff` limits each piece on its own, so the joined text can still exceed the limit
      // and is cut again.
      if (it != input.end() && it->is_array()) diff = truncate_text(multi_edit_diff(path, *it), kToolTextLimit);
    }
    return TD::Edit{std::move(path), std::move(diff)};
  }
  if (name == "NotebookEdit") return TD::Edit{file_path(input), cut(str_field(input, "new_source"))};
  if (name == "Grep") return TD::Search{field_or_empty(input, "pattern"), "grep"};
  if (name == "Glob") return TD::Search{field_or_empty(input, "pattern"), "glob"};
  if (name == "WebSearch") return TD::Search{field_or_empty(input, "query"), "web"};
  if (name == "WebFetch") return TD::Fetch{field_or_empty(input, "url")};
  if (name == "Task" || name == "Agent") {
    auto d = str_field(input, "description");
    if (!d) d = str_field(input, "prompt");
    return TD::SubAgent{d.value_or(""), std::nullopt};
  }
  if (name == "ExitPlanMode") return TD::Plan{field_or_empty(input, "plan")};
  if (name.size() >= 5 && name.substr(0, 5) == "mcp__") {
    auto [server, tool] = split_mcp_name(name);
    return TD::Mcp{std::move(server), std::move(tool), preview_json(input), std::nullopt};
  }
  return TD::Other{preview_json(input), std::nullopt};
}

ToolDetail with_output(ToolDetail detail, std::optional<std::string> output) {
  // Cutting happens once, before the kind is known. At most one branch below runs, so the text is
  // moved from only once.
  output = cut(std::move(output));
  if (auto* d = detail.get_if<TD::Shell>()) d->output = std::move(output);
  else if (auto* d = detail.get_if<TD::SubAgent>()) d->result = std::move(output);
  else if (auto* d = detail.get_if<TD::Mcp>()) d->output = std::move(output);
  else if (auto* d = detail.get_if<TD::Other>()) d->output = std::move(output);
  return detail;
}

std::optional<std::vector<TodoItem>> claude_todos(const json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("todos");
  if (it == input.end() || !it->is_array()) return std::nullopt;
  std::vector<TodoItem> out;
  out.reserve(it->size());
  // Every element yields an item, keeping count and order: one that is not an object becomes a
  // pending item with empty text.
  for (const auto& el : *it) {
    TodoItem item;
    item.text = field_or_empty(el, "content");
    auto status = str_field(el, "status");
    // A missing status compares unequal to both names and so ends as pending, like an unknown one.
    if (status == "in_progress") item.status = TodoStatus::InProgress;
    else if (status == "completed") item.status = TodoStatus::Completed;
    else item.status = TodoStatus::Pending;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tw_agent
