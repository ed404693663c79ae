/*
 * Draws random values from libsodium and encodes or compares bytes; the functions that need the
 * library go through one shared initialisation first.
 */
#include "tw-protocol/src/base/random.hpp"

#include <sodium.h>

#include <cstring>

#include <stdexcept>

namespace tw {
namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
};
// The function-local static initialises once even under concurrent first calls; if its constructor
// throws, the next call tries again.
void ensure_sodium() { static SodiumInit init; }
}  // namespace

void random_bytes(void* out, size_t n) {
  ensure_sodium();
  randombytes_buf(out, n);
}

std::string random_token(size_t n) {
  std::string bytes(n, '\0');
  random_bytes(bytes.data(), n);
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating NUL: 32 bytes give 44, trimmed here to 43
  // characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

uint32_t random_below(uint32_t upper) {
  ensure_sodium();
  // Free of modulo bias; an `upper` of 0 or 1 yields 0.
  return randombytes_uniform(upper);
}

std::string hex(const void* data, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  auto p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0x3f becomes "3f".
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

std::string hex(std::string_view bytes) { return hex(bytes.data(), bytes.size()); }

bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tw
