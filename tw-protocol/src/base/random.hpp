#pragma once
// Secure random bytes and small helpers over libsodium.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

void random_bytes(void* out, size_t n);
uint32_t random_below(uint32_t upper);  // uniform in [0, upper)
// `n` random bytes in URL-safe base64 without padding.
std::string random_token(size_t n = 32);
// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);
std::string hex(const void* data, size_t n);
// Constant-time equality of two byte strings of equal length (false when lengths differ).
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace tw
