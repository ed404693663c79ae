#pragma once
// Walking UTF-8 text one code point at a time, and the Unicode White_Space
// property, for code that splits or trims text by characters.
#include <cstddef>
#include <string_view>

namespace tw {

// The code point that starts at `s[i]`, moving `i` past it; a byte that
// starts no well-formed sequence reads as U+FFFD and moves `i` by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tw
