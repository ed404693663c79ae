#pragma once
// Looking up one member of a parsed JSON value whose shape is not trusted
// (the agent programs' messages): a value that is not an object, or lacks
// the key, reads as absent, never as an error.
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw_protocol::json {

// The member `key` of `v`, or null when `v` is not an object or lacks it.
inline const nlohmann::json* find_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member `key` of `v`, or a JSON null when `v` is not an object or lacks it.
inline const nlohmann::json& member(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json null;
  const nlohmann::json* found = find_member(v, key);
  return found ? *found : null;
}

}  // namespace tw_protocol::json
