#pragma once
// Lenient members, for logs and other programs' messages read through the
// pull reader: a member of another type than expected counts as missing, and
// its value is passed over (within the nesting limit on text). Read errors of
// the text itself still throw as everywhere in the engine.
#include <optional>
#include <string>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::json {

// A string, or none.
std::optional<std::string> string_or_none(Reader& r);
// True for the boolean true only.
bool true_or_false(Reader& r);

}  // namespace tw_protocol::json
