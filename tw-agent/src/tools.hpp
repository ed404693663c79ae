#pragma once
// Typed details of agent tool calls, and the small JSON helpers that go with
// them. Claude Code reports a tool call as a name plus a JSON input object and
// a result as a content value; the phone and the panel show the call as a
// typed detail (the command of a shell call, the diff of an edit, ...). All
// functions here are pure: they never fail and keep no state.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw_agent {

// Limit for every text placed in a tool detail.
inline constexpr std::size_t kToolTextLimit = 65'536;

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
