#pragma once
// Access modes in config.toml. Only the configuration reader includes this
// header (it brings in toml++).
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tw-protocol/src/agent.hpp"

namespace tw_protocol::agent {

// The mode named by a TOML string ("read_only", "ask", "auto" or "full",
// exactly). Other strings fail with "unknown variant `x`, expected one of
// `read_only`, `ask`, `auto`, `full`", other TOML types with "invalid type:
// <found>, expected string or map"; both end in " at line L column C" of the
// value.
AccessMode access_mode_from_toml(const toml::node& node);

// The configuration line for a mode: key, " = ", the name in double quotes,
// and a line feed.
std::string access_mode_toml_line(std::string_view key, AccessMode mode);

}  // namespace tw_protocol::agent
