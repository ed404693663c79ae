#pragma once
// Element records and text helpers of the computer tools. The desktop fills
// `Info` and `App`; the outline, refs, guard and the tools read them. Nothing
// here keeps state; only `parse_keys` fails (tw::Error with the message the
// agent sees). Everything runs on the one thread of the `mcp` process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/desktop_records.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::computer {

// The records a desktop fills (`platform/src/desktop_records.hpp`): a
// rectangle in screen points, the state bits of `Info::flags`, one element's
// description, one application entry and a window stacked above another.
using tw::platform::desktop::Above;
using tw::platform::desktop::App;
using tw::platform::desktop::Info;
using tw::platform::desktop::Rect;
namespace flag = tw::platform::desktop::flag;

// The outline word of state bits 0 to 7 ("focused" ... "password").
std::string_view flag_word(unsigned bit);
// The bit of an outline word, also accepting "secure" and "editable"; 0 when unknown.
uint16_t flag_of(std::string_view word);

// A key combination: the key name as written (lower-cased ASCII) and the
// canonical modifiers in order ("cmd", "super", "alt", "ctrl", "shift").
struct Keys {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const Keys&) const = default;
};

// Splits at every "+", trims, drops empty pieces, lower-cases ASCII. Throws
// "no key given" or "unknown modifier \"x\"".
Keys parse_keys(std::string_view text);

// The text in double quotes, backslashes then double quotes escaped.
using tw::quote;

// White space runs collapsed to single spaces and trimmed; more than `max`
// characters (scalar values) are cut to `max` and followed by "…".
std::string clip_text(std::string_view text, std::size_t max);

// The 12 roles a person operates directly.
bool is_control(std::string_view role);
// The 8 layout roles without meaning of their own.
bool is_wrapper(std::string_view role);

// ---- Unicode helpers shared by the computer code ----

// The full Unicode lower-case mapping of `text` (invalid UTF-8 is decoded lossily).
std::string lower(std::string_view text);

}  // namespace tarnwell::computer
