// Hex test vectors: text to bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw_protocol_test {

// The bytes a hex text spells (pairs of digits; a trailing odd digit is dropped).
inline std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// N bytes from a hex text; a text of another length fails the test.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  const std::string b = unhex(h);
  EXPECT_EQ(b.size(), N);
  std::array<std::uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

}  // namespace tw_protocol_test
