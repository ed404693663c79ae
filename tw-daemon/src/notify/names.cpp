/*
 * Cuts and disambiguates task names by walking UTF-8 text one scalar value at a time. Everything
 * rests on one decoder that always moves forward, so counting, the blank check and word cutting
 * agree on what a character is, even in malformed text. `unique` builds on `cut` and tries the
 * plain name, then a folder tag, then a number, keeping each candidate within the limit.
 */
#include "tw-daemon/src/notify/names.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnwell::notify::names {
namespace {

// Decodes one scalar value at `i`, advancing `i`. Invalid or truncated
// sequences yield the single byte as U+FFFD so a bad byte never merges with
// its neighbours.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Returns the six payload bits of a continuation byte, or -1 when the text ends or the byte is
  // of another kind.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length and the least value that needs it. For C3 A7, `cp` starts as 3
  // and becomes 3 * 64 + 0x27 = 0xE7.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
  // minimum 0x80, so only its first byte is consumed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_taken(const std::vector<std::string>& taken, std::string_view name) {
  return std::find(taken.begin(), taken.end(), name) != taken.end();
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_char(text, i);
    ++n;
  }
  return n;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_space(next_char(text, i))) return false;
  }
  return true;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip whitespace, then take one word.
    std::size_t start = i;
    std::size_t probe = i;
    if (is_space(next_char(text, probe))) {
      i = probe;
      continue;
    }
    std::size_t chars = 0;
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t p = end;
      if (is_space(next_char(text, p))) break;
      end = p;
      ++chars;
    }
    // Words after the first also pay for the joining space. Cutting "Fix  the login" to 8 uses 3,
    // then 3 + 4 = 7; "login" would need 6 more, so the result is "Fix the".
    const std::size_t need = out.empty() ? chars : chars + 1;
    if (used + need > max_chars) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, end - start));
    used += need;
    i = end;
  }
  return out;
}

std::string unique(std::string_view name, std::string_view folder,
                   const std::vector<std::string>& taken) {
  const std::string base = cut(name, kNameLimit);
  if (!is_taken(taken, base)) return base;

  const std::string tagged = " · " + cut(folder, kFolderTagLimit);
  // Counted in characters because the dot takes two bytes. A 12-character folder makes a
  // 15-character tag and leaves 9 for the name.
  std::string candidate = cut(base, kNameLimit - char_count(tagged)) + tagged;
  // A leading space means no word of the name fitted and the candidate is just the tag.
  if (!is_taken(taken, candidate) && candidate.front() != ' ') return candidate;

  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = " " + std::to_string(n);
    // The suffix is plain ASCII, so its byte size equals its character count. `taken` is finite,
    // so some number is always free.
    candidate = cut(base, kNameLimit - suffix.size()) + suffix;
    if (!is_taken(taken, candidate)) return candidate;
  }
}

}  // namespace tarnwell::notify::names
