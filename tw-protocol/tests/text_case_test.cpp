// Full Unicode lower-casing of names.
#include <gtest/gtest.h>

#include "tw-protocol/src/base/text_case.hpp"

namespace {

TEST(TextCase, LowerCase) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ascii", "Program Files (X86)", "program files (x86)"},
      {"empty", "", ""},
      {"latin", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                        // ÉTÉ -> été
      {"dotted capital I grows", "\xC4\xB0", "i\xCC\x87"},                       // İ -> i + combining dot
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      {"invalid bytes become U+FFFD", "A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"turkish dotless i stays", "\xC4\xB1", "\xC4\xB1"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::lower_case(c.in), c.want) << c.label;
  std::string many(1000, '\0');
  // Each two-byte letter lower-cases to three bytes, so 500 of them turn 1000 bytes into 1500.
  for (std::size_t i = 0; i < 500; ++i) many.replace(i * 2, 2, "\xC4\xB0");
  EXPECT_EQ(tw::lower_case(many).size(), 1500u) << "growth past the input size";
}

}  // namespace
