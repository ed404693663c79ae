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

#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::computer {

// A rectangle in screen points; (x, y) is the top-left corner.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;

  // Whether this rectangle counts as visible inside `other`: a size of 0 or
  // less is unknown and shows; a side of 1 point or less (or not a number)
  // does not; otherwise the two must overlap strictly (touching edges do not).
  bool shows_in(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// State bits of `Info::flags`, in the order their words print in the outline.
namespace flag {
inline constexpr uint16_t focused = 1;
inline constexpr uint16_t disabled = 2;
inline constexpr uint16_t selected = 4;
inline constexpr uint16_t checked = 8;
inline constexpr uint16_t mixed = 0x10;
inline constexpr uint16_t expanded = 0x20;
inline constexpr uint16_t collapsed = 0x40;
inline constexpr uint16_t secure = 0x80;     // a password field
inline constexpr uint16_t editable = 0x100;  // text field, text area, combo box
}  // namespace flag

// The outline word of state bits 0 to 7 ("focused" ... "password").
std::string_view flag_word(unsigned bit);
// The bit of an outline word, also accepting "secure" and "editable"; 0 when unknown.
uint16_t flag_of(std::string_view word);

// What one read of one element yields.
struct Info {
  std::optional<Rect> frame;
  std::string role = "unknown";     // outline role word, compared exactly
  std::string label;                // kept untrimmed
  std::optional<std::string> value;  // never for a password field
  std::optional<std::string> url;    // a document's address
  std::optional<uint8_t> level;      // heading level 1 to 6
  uint16_t flags = 0;

  bool has(uint16_t bit) const { return (flags & bit) != 0; }
  bool operator==(const Info&) const = default;
};

// One application entry, a snapshot.
struct App {
  std::string name;
  std::vector<std::string> windows;  // titles, only when asked for
  int32_t pid = 0;
  bool frontmost = false;
  bool operator==(const App&) const = default;
};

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

// A window of another application stacked above a given window.
struct Above {
  int32_t pid = 0;
  std::string app;  // the application's name as `apps` gives it
  Rect frame;
};

}  // namespace tarnwell::computer
