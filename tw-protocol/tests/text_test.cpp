// The text toolkit: trimming, blank tests, characters, quoting, shell words.
#include <gtest/gtest.h>

#include "tw-protocol/src/base/text.hpp"

namespace {

// These are literals so that the compiler joins them with their neighbours. The break between
// literals also ends the hex escape: written in one piece, the escape in E_ACUTE "b" would take
// the b as another hex digit.
#define NBSP "\xC2\xA0"
#define IDEO_SPACE "\xE3\x80\x80"  // U+3000
#define E_ACUTE "\xC3\xA9"

TEST(Text, TrimAndBlank) {
  struct Case {
    const char* label;
    std::string in;
    std::string ascii;    // trim_ascii
    std::string unicode;  // trim_unicode
    std::string end;      // trim_unicode_end
  };
  // A byte that does not decode as a full space character stops the trim. The lone A0 in "\xA0 "
  // stays although it is the second byte of a no-break space, while the plain space after it goes.
  const std::vector<Case> cases = {
      {"empty", "", "", "", ""},
      {"all ascii space", " \t\r\n\v\f", "", "", ""},
      {"plain", "  a b  ", "a b", "a b", "  a b"},
      {"nbsp is unicode only", NBSP "x" NBSP, NBSP "x" NBSP, "x", NBSP "x"},
      {"ideographic space", IDEO_SPACE "x " IDEO_SPACE, IDEO_SPACE "x " IDEO_SPACE, "x", IDEO_SPACE "x"},
      {"only nbsp", NBSP NBSP, NBSP NBSP, "", ""},
      {"multi-byte kept whole", " " E_ACUTE " ", E_ACUTE, E_ACUTE, " " E_ACUTE},
      {"invalid byte is not space", " \xFF ", "\xFF", "\xFF", " \xFF"},
      {"stray continuation byte", "\xA0 ", "\xA0", "\xA0", "\xA0"},
      {"cut-off space sequence stays", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
      {"overlong space is not space", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},
      {"nul is not space", std::string("\0a", 2), std::string("\0a", 2), std::string("\0a", 2),
       std::string("\0a", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::trim_ascii(c.in), c.ascii) << c.label;
    EXPECT_EQ(tw::trim_unicode(c.in), c.unicode) << c.label;
    EXPECT_EQ(tw::trim_unicode_end(c.in), c.end) << c.label;
    EXPECT_EQ(tw::is_blank_ascii(c.in), c.ascii.empty()) << c.label;
    EXPECT_EQ(tw::is_blank(c.in), c.unicode.empty()) << c.label;
  }
}

TEST(Text, TrimBytes) {
  struct Case {
    std::string in, drop, both, end;
  };
  // The second string is a set of bytes, not a suffix. With space and tab, " a\n\t" loses the tab,
  // then stops at the newline, which is not in the set. An empty set drops nothing.
  const std::vector<Case> cases = {
      {"", " \t", "", ""},
      {" \t \t", " \t", "", ""},
      {" a\n\t", " \t", "a\n", " a\n"},
      {"Done.!?", ".!?:", "Done", "Done"},
      {"..a..", ".", "a", "..a"},
      {"a", "", "a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::trim_bytes(c.in, c.drop), c.both) << c.in;
    EXPECT_EQ(tw::trim_bytes_end(c.in, c.drop), c.end) << c.in;
  }
}

TEST(Text, CharactersCountAndCut) {
  struct Case {
    const char* label;
    std::string in;
    std::size_t n;
    std::size_t count;
    std::string first;
    bool more;
  };
  // Malformed bytes count one each, so the two bytes of a cut-off sequence are two characters and
  // a cut at one falls between them. A valid sequence is kept whole: the first two characters of
  // "aéb" are three bytes.
  const std::vector<Case> cases = {
      {"empty", "", 3, 0, "", false},
      {"ascii shorter", "ab", 3, 2, "ab", false},
      {"ascii exact", "abc", 3, 3, "abc", false},
      {"ascii longer", "abcd", 3, 4, "abc", true},
      {"zero", "abc", 0, 3, "", true},
      {"multi-byte at the cut", "a" E_ACUTE "b", 2, 3, "a" E_ACUTE, true},
      {"four bytes one character", "\xF0\x9F\x98\x80x", 1, 2, "\xF0\x9F\x98\x80", true},
      {"invalid byte counts one", "a\xFF" "b", 2, 3, "a\xFF", true},
      {"cut-off sequence counts per byte", "\xE3\x80", 1, 2, "\xE3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::char_count(c.in), c.count) << c.label;
    const auto [first, more] = tw::first_chars(c.in, c.n);
    EXPECT_EQ(first, c.first) << c.label;
    EXPECT_EQ(more, c.more) << c.label;
  }
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  };
  // A backslash before a quote gets its own backslash, so the two characters become four between
  // the outer quotes.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Save", R"("Save")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(\")", R"("\\\"")"},
      {E_ACUTE, "\"" E_ACUTE "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::quote(c.in), c.want) << c.in;
}

TEST(Text, SplitWords) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* label;
    std::string in;
    // No value means the text could not be split, which differs from an empty list: blank input
    // gives the empty list, while an open quote or a trailing backslash gives no value and
    // discards the words before it.
    std::optional<Words> want;
  };
  // Inside double quotes a backslash disappears before a quote or a dollar sign but stays before
  // n. Empty quotes still make a word, and quoted pieces that touch plain text become part of the
  // same word.
  const std::vector<Case> cases = {
      {"empty", "", Words{}},
      {"all blanks", " \t\n ", Words{}},
      {"plain", "git  status\t-s", Words{"git", "status", "-s"}},
      {"single quotes keep all", R"(echo 'a "b" \c')", Words{"echo", R"(a "b" \c)"}},
      {"double quotes escape", R"(echo "a \"b\" \$x \n")", Words{"echo", R"(a "b" $x \n)"}},
      {"single quotes inside double", R"(echo "it's")", Words{"echo", "it's"}},
      {"double quotes inside single", R"(echo '"x"')", Words{"echo", R"("x")"}},
      {"empty quotes make a word", "a '' \"\"", Words{"a", "", ""}},
      {"quotes join a word", R"(a'b'"c"d)", Words{"abcd"}},
      {"backslash outside quotes", R"(a\ b)", Words{"a b"}},
      {"backslash newline joins", "ab\\\ncd", Words{"abcd"}},
      {"comment to line end", "a # b c\nd", Words{"a", "d"}},
      {"hash inside a word", "a#b", Words{"a#b"}},
      {"nothing expanded", "ls ~ $HOME *.txt", Words{"ls", "~", "$HOME", "*.txt"}},
      {"unterminated single", "echo 'a", std::nullopt},
      {"unterminated double", "echo \"a", std::nullopt},
      {"trailing backslash", "echo a\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::split_words(c.in), c.want) << c.label;
}

}  // namespace
