/*
 * Runs one table through the three UTF-8 functions: the yes-or-no check, the lossy repair and the
 * search for the first fault. Keeping all expected answers in one row makes sure that the three
 * agree on where a sequence goes wrong.
 */
#include "tw-protocol/src/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
  int fault_at = -1;          // the first fault's index, -1 for none
  // E2 82 at the end gives 0, as more input could complete it; with "x" after it the length is 2.
  std::size_t fault_len = 0;  // its ill-formed bytes, 0 when cut off by the end
};

// Must stand above the table, because globals in one file are initialized in order and the rows
// are built from it.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The lossy rows follow the usual "maximal subpart" rule: a lead byte and the
// continuation bytes that could still have completed it become one U+FFFD.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true, ""},
    {"ascii longer than a word", "hello, world 0123456789", true, "hello, world 0123456789"},
    {"two three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"lone continuation", "a\x80" "b", false, "a" + R + "b", 1, 1},
    {"overlong two-byte lead", "\xC0\xAF", false, R + R, 0, 1},
    {"overlong three bytes", "\xE0\x80\xAF", false, R + R + R, 0, 1},
    {"surrogate", "\xED\xA0\x80", false, R + R + R, 0, 1},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, 0, 1},
    {"F5 lead", "\xF5\x80", false, R + R, 0, 1},
    {"truncated three bytes at the end", "x\xE2\x82", false, "x" + R, 1, 0},
    {"truncated four bytes then ascii", "\xF0\x9F\x98" "z", false, R + "z", 0, 3},
    {"two-byte sequence cut by the end", "ab\xC3", false, "ab" + R, 2, 0},
    {"lone four-byte lead at the end", "\xF0", false, R, 0, 0},
    {"three bytes, second continuation missing", "\xE2\x82" "x", false, R + "x", 0, 2},
    {"fault after a good sequence", "\xC3\xA9\xE2\x28\xA1", false, "\xC3\xA9" + R + "(" + R, 2, 1},
    {"invalid byte after a long ascii run", "abcdefghijklmnop\xFF", false, "abcdefghijklmnop" + R, 16, 1},
};

TEST(Utf8, WellFormedAndLossyTable) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tw::is_utf8(c.bytes), c.valid);
    EXPECT_EQ(tw::lossy_utf8(c.bytes), c.lossy);
    // Repaired text must pass the check, whatever the input was.
    EXPECT_TRUE(tw::is_utf8(tw::lossy_utf8(c.bytes)));
    const auto fault = tw::first_utf8_fault(c.bytes);
    // Also guards the cast below: once a fault is found here, fault_at cannot be -1.
    ASSERT_EQ(fault.has_value(), c.fault_at >= 0);
    if (fault) {
      EXPECT_EQ(fault->index, static_cast<std::size_t>(c.fault_at));
      EXPECT_EQ(fault->length, c.fault_len);
    }
  }
}

}  // namespace
