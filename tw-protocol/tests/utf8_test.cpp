#include "tw-protocol/src/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The lossy rows follow the usual "maximal subpart" rule: a lead byte and the
// continuation bytes that could still have completed it become one U+FFFD.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true, ""},
    {"ascii longer than a word", "hello, world 0123456789", true, "hello, world 0123456789"},
    {"two three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"lone continuation", "a\x80" "b", false, "a" + R + "b"},
    {"overlong two-byte lead", "\xC0\xAF", false, R + R},
    {"overlong three bytes", "\xE0\x80\xAF", false, R + R + R},
    {"surrogate", "\xED\xA0\x80", false, R + R + R},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
    {"F5 lead", "\xF5\x80", false, R + R},
    {"truncated three bytes at the end", "x\xE2\x82", false, "x" + R},
    {"truncated four bytes then ascii", "\xF0\x9F\x98" "z", false, R + "z"},
    {"invalid byte after a long ascii run", "abcdefghijklmnop\xFF", false, "abcdefghijklmnop" + R},
};

TEST(Utf8, WellFormedAndLossyTable) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tw::is_utf8(c.bytes), c.valid);
    EXPECT_EQ(tw::lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(tw::is_utf8(tw::lossy_utf8(c.bytes)));
  }
}

}  // namespace
