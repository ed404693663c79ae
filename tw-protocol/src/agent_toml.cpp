/*
 * Converts access modes between TOML and AccessMode. Reading passes a string node to
 * AccessMode::parse; any other node, or an unknown name, throws tw::Error with the node's
 * position, and describe words the type found. Writing uses the same mode names, so a written
 * value parses back.
 */
#include "tw-protocol/src/agent_toml.hpp"

#include <fmt/format.h>

namespace tw_protocol::agent {

namespace {

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + json::debug_quoted(**node.as_string());
    case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point: return "floating point `" + json::format_double(**node.as_floating_point()) + "`";
    case toml::node_type::boolean: return **node.as_boolean() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "value";
  }
}

}  // namespace

AccessMode access_mode_from_toml(const toml::node& node) {
  const auto& at = node.source().begin;
  // Declared to return AccessMode only so that callers can write `return fail(...)`; it throws
  // every time.
  auto fail = [&](std::string msg) -> AccessMode {
    throw tw::Error(fmt::format("{} at line {} column {}", msg, at.line, at.column));
  };
  if (const auto* s = node.as_string()) {
    if (auto m = AccessMode::parse(**s)) return *m;
    // This list is spelled out apart from the name table in agent.cpp, so a new mode must be added
    // in both.
    return fail(fmt::format("unknown variant `{}`, expected one of `read_only`, `ask`, `auto`, `full`", **s));
  }
  return fail(fmt::format("invalid type: {}, expected string or map", describe(node)));
}

std::string access_mode_toml_line(std::string_view key, AccessMode mode) {
  return fmt::format("{} = \"{}\"\n", key, mode.name());
}

}  // namespace tw_protocol::agent
