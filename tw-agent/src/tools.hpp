#pragma once
// Typed details of agent tool calls, and the small JSON helpers that go with
// them. Claude Code reports a tool call as a name plus a JSON input object and
// a result as a content value; the phone and the panel show the call as a
// typed detail (the command of a shell call, the diff of an edit, ...). All
// functions here are pure: they never fail and keep no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw-protocol/src/timeline.hpp"

namespace tw_agent {

using tw_protocol::timeline::kToolTextLimit;
using tw_protocol::timeline::TodoItem;
using tw_protocol::timeline::TodoStatus;
using tw_protocol::timeline::ToolDetail;
using tw_protocol::timeline::truncate_text;

// The detail of a Claude Code tool call, chosen by the exact tool name.
ToolDetail claude_detail(std::string_view name, const nlohmann::json& input);

// `detail` with a result text attached: the output of a shell, MCP or other
// call, the result of a sub-agent (none clears it); other kinds unchanged.
ToolDetail with_output(ToolDetail detail, std::optional<std::string> output);

// The to-do list of a TodoWrite call; none when "todos" is not a list.
std::optional<std::vector<TodoItem>> claude_todos(const nlohmann::json& input);

// The member `key` of `v` when `v` is an object and the member is a string.
std::optional<std::string> str_field(const nlohmann::json& v, std::string_view key);

// Text of a tool-result or message content value: a string whole; a list's
// text blocks (and "[image]" for image blocks) joined with "\n"; else none.
std::optional<std::string> content_text(const nlohmann::json& content);

// Pretty-printed JSON (two-space indent, keys in ascending order), cut to the
// tool text limit; none for null.
std::optional<std::string> preview_json(const nlohmann::json& v);

// Unified diff (3 lines of context, "a/" and "b/" labels) of a change from
// `old_text` to `new_text`, compared line by line with a shortest edit
// script; empty when the texts are equal. Cut to the tool text limit.
std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

}  // namespace tw_agent
