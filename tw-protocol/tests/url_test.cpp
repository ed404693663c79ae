// The one parse of outside URL text: the texts Boost.URL 1.81 would count
// wrongly (and, with assertions on, stop the process on) are refused, and
// everything else reads as Boost reads it. Run in a build with assertions
// to see that none of these reaches Boost's failing path.
#include "tw-protocol/src/base/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct UrlCase {
  std::string text;
  bool parses;
  std::string scheme;  // when it parses
  std::string host;
};

const UrlCase kUrlCases[] = {
    // A scheme, ":" and one character that can start no path.
    {"a: ", false, "", ""},
    {"https:|", false, "", ""},
    {"x:?", false, "", ""},
    {"x:#", false, "", ""},
    {"x:%", false, "", ""},
    {"http:\"", false, "", ""},
    {"h:\x01", false, "", ""},
    {"h:\xff", false, "", ""},
    // One character that can: Boost reads them.
    {"a:/", true, "a", ""},
    {"a:b", true, "a", ""},
    {"a:@", true, "a", ""},
    {"a::", true, "a", ""},
    {"http:", true, "http", ""},
    // Two characters after the colon are not the faulty form.
    {"a: x", false, "", ""},
    {"a:/|", false, "", ""},
    {"a:b?", true, "a", ""},
    // Ordinary addresses.
    {"https://relay.example/", true, "https", "relay.example"},
    {"http://127.0.0.1:8080/x?y", true, "http", "127.0.0.1"},
    {"mailto:someone@example.com", true, "mailto", ""},
    {"relay.example", false, "", ""},
    {"", false, "", ""},
    {":|", false, "", ""},
    {"1a:|", false, "", ""},
};

TEST(ParseAbsoluteUrl, RefusesWhatBoostMiscountsAndReadsTheRest) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = tw::parse_absolute_url(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->scheme(), c.scheme);
    EXPECT_EQ(parsed->host(), c.host);
    // Walking the path reads only what the text holds.
    std::string path;
    for (const auto seg : parsed->segments()) path += "/" + seg;
    EXPECT_LE(path.size(), c.text.size() + 1);
  }
}

// Every scheme followed by one byte: whatever it is, the parse returns.
TEST(ParseAbsoluteUrl, EveryByteAfterTheScheme) {
  for (int b = 0; b < 256; ++b) {
    for (const std::string scheme : {"a", "https"}) {
      const std::string text = scheme + ":" + std::string(1, static_cast<char>(b));
      const auto parsed = tw::parse_absolute_url(text);
      if (parsed) {
        EXPECT_EQ(parsed->scheme(), scheme) << b;
      }
    }
  }
}

// Every text of "a:" and up to four characters from the path grammar's
// corner cases: each parse returns (a build with assertions would stop on
// a miscounted path), and what parses keeps its scheme.
TEST(ParseAbsoluteUrl, ShortTextsAllReturn) {
  const std::string alphabet = "/.:?#%| b@";
  std::vector<std::string> texts{"a:"};
  for (std::size_t from = 0, length = 0; length < 4; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    from = to;
  }
  std::size_t parsed_count = 0;
  for (const std::string& text : texts) {
    const auto parsed = tw::parse_absolute_url(text);
    if (!parsed) continue;
    ++parsed_count;
    EXPECT_EQ(parsed->scheme(), "a") << text;
    for (const auto seg : parsed->segments()) EXPECT_LE(seg.size(), text.size()) << text;
  }
  EXPECT_GT(parsed_count, 0u);
}

}  // namespace
