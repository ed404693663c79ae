#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/code_points.hpp"

#include <cstdint>
#include <cstring>

namespace tw {

bool is_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII are skipped eight bytes at a time.
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

namespace {

// The sequence that starts at `s[i]`, a byte of 0x80 or above: `size` bytes
// long and `whole` when well-formed; otherwise `size` is its maximal
// ill-formed subpart (what lossy decoding turns into one U+FFFD) and
// `cut_off` says the text ended inside a sequence well-formed so far.
struct Sequence {
  std::size_t size = 1;
  bool whole = false;
  bool cut_off = false;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  const unsigned c = byte(i);
  // How many continuation bytes the lead byte asks for, and the allowed
  // range of the first one.
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t k = 0;
  while (k < need) {
    const unsigned b = byte(i + 1 + k);
    if (b < (k == 0 ? lo : 0x80u) || b > (k == 0 ? hi : 0xBFu)) break;
    ++k;
  }
  if (need > 0 && k == need) return Sequence{need + 1, true, false};
  return Sequence{1 + k, false, need > 0 && i + 1 + k >= s.size()};
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, i);
    if (seq.whole) {
      out.append(s.substr(i, seq.size));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.size;
  }
  return out;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  if (is_utf8(s)) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, i);
    if (!seq.whole) return Utf8Fault{i, seq.cut_off ? 0 : seq.size};
    i += seq.size;
  }
  return std::nullopt;  // not reached: is_utf8 said there is a fault
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  if (*p < 0x80) {
    ++i;
    return *p;
  }
  const std::size_t n = utf8_sequence_length(p, end);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = p[0] & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  i += n;
  return cp;
}

}  // namespace tw
