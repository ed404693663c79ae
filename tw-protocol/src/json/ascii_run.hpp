#pragma once
// The scan shared by the JSON string reader and writer: how many bytes from
// `p` are plain printable ASCII that a JSON string holds as they are.
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw_protocol::json::detail {

// The offset of the first byte in [p, end) that is not plain printable ASCII
// (a control byte, '"', '\\' or a byte of a multi-byte sequence), or end - p.
// Sixteen bytes at a time where the processor has SSE2, eight elsewhere.
inline size_t plain_ascii_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes of 0x80 and above are negative, so below 0x20.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(special))
      return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#else
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
    // May also flag a plain byte next to a special one: the byte loop
    // below then decides.
    if (((x - ones * 0x20) | (q - ones) | (b - ones) | x) & highs) break;
    p += 8;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return static_cast<size_t>(p - start);
}

}  // namespace tw_protocol::json::detail
