/*
 * Builds UUIDs by filling 16 bytes at random, overwriting the fixed bits and, for v7, the time,
 * then printing them as hex; a separate check tests the shape of a text but not its version or
 * variant.
 */
#include "tw-protocol/src/base/uuid.hpp"

#include <sodium.h>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tw {

std::string uuid_text(const std::array<uint8_t, 16>& b) {
  static constexpr char hexd[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hexd[b[i] >> 4]);
    out.push_back(hexd[b[i] & 15]);
  }
  return out;
}

std::string uuid_v4() {
  std::array<uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;
  // The top two bits become 10, so this byte prints as 80 to bf.
  b[8] = (b[8] & 0x3f) | 0x80;
  return uuid_text(b);
}

std::string uuid_v7_at(int64_t unix_ms) {
  std::array<uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  uint64_t ms = static_cast<uint64_t>(unix_ms) & 0xffffffffffffULL;
  // Most significant byte first, so ids from different milliseconds sort by time as text.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  b[6] = (b[6] & 0x0f) | 0x70;
  b[8] = (b[8] & 0x3f) | 0x80;
  return uuid_text(b);
}

std::string uuid_v7() { return uuid_v7_at(now_ms()); }

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tw
