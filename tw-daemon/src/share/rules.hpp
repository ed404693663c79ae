#pragma once
// The rules text of a shared session: the default texts a new session
// starts with, and the check every rules text passes before the session
// takes it (from the owner, from an invitation, or from the other computer).
//
// Pure functions, callable from any thread. `validate` throws tw::Error with
// one of the four texts listed at it; the default texts cannot fail.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::share::rules {

// At most this many characters (Unicode scalar values) after trimming.
inline constexpr std::size_t kMaxChars = 4000;

// The five default lines, joined by line feeds, in English or in Turkish.
const std::string& default_text(bool english);

// The text as the session stores it: CR LF and lone CR become LF, white
// space trimmed at both ends. Fails, checked in this order, with "rules are
// empty", "rules are too long" (over 4000 characters), "rules contain
// control characters" (U+0000..U+001F but tab and line feed, U+007F..U+009F)
// or "rules contain invisible characters" (zero-width, direction and tag
// characters, the byte order mark, variation selectors of the supplement).
// Invalid UTF-8 becomes U+FFFD first.
std::string validate(std::string_view text);

}  // namespace tarnwell::share::rules
