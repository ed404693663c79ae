#pragma once
// UUIDs as lower-case hyphenated text: v4 (random) and v7 (time-ordered).
#include <array>
#include <cstdint>
#include <string>

namespace tw {

std::string uuid_v4();
// v7: 48-bit Unix milliseconds (now_ms), version and variant bits, random rest.
std::string uuid_v7();
std::string uuid_v7_at(int64_t unix_ms);
std::string uuid_text(const std::array<uint8_t, 16>& bytes);
// True for the canonical 36-character hyphenated form (either case).
bool is_uuid_text(std::string_view s);

}  // namespace tw
