#pragma once
// Case folding of names for comparison and sorting: full Unicode lower-casing
// (ICU's root-locale mapping, so one character may become several and a final
// sigma is handled), never the ASCII-only `tolower`.
#include <string>
#include <string_view>

namespace tw {

// `text` lower-cased with full Unicode case mapping. Invalid UTF-8 is first
// replaced by U+FFFD (as `lossy_utf8` does), so the result is always valid
// UTF-8. Pure ASCII takes a fast path with the same result. Never throws
// for a case-mapping failure (the lossy text comes back unchanged); only
// running out of memory escapes.
std::string lower_case(std::string_view text);

}  // namespace tw
