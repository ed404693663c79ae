#pragma once
// UTF-8 checks shared by the JSON engine, the transcript readers and the
// system-tool runner: well-formed means no overlong forms, no surrogates and
// nothing past U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Length (2 to 4) of the well-formed multi-byte sequence that starts at `p`
// (whose first byte is 0x80 or above), or 0 when none starts there.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const auto n = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Whether all of `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by one U+FFFD (the
// usual lossy decoding).
std::string lossy_utf8(std::string_view s);

// Where `s` first stops being well-formed UTF-8: the byte index, and the
// length (1 to 3) of the ill-formed bytes there, the ones lossy decoding
// replaces by one U+FFFD; `length` is 0 when the text ends inside a
// sequence that was well-formed so far (cut off rather than invalid).
// Nullopt when all of `s` is well-formed.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view s);

}  // namespace tw
