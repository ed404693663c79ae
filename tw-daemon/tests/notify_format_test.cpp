/*
 * Checks the text helpers of notify::format in two ways: tables that pair an input with the exact
 * string wanted, and properties that must hold over random text. The table label is printed on
 * failure and names the rule the row stands for. The property tests draw from random_text with
 * fixed seeds, so a failing round comes back on the next run. The clip property splits text
 * through format::collapse, so it judges clip against collapse and not against the raw input.
 */
#include "tw-daemon/src/notify/format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tw-daemon/src/names.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace TW_UNIT_ID {

namespace format = tarnwell::notify::format;
using tw::char_count;

namespace {

// Three bytes but one character, and limits count characters: "hello" plus this is 6, not 8.
const std::string kEll = "\xE2\x80\xA6";

struct TextCase {
  const char* label;
  std::string text;
  std::string want;
};

TEST(NotifyFormat, FirstLine) {
  // Lines that are blank after trimming are passed over, so the result is the first line with
  // content. The no-break space literal is split before the "a" because a hex escape would
  // otherwise take that letter as another digit.
  const std::vector<TextCase> cases = {
      {"blank lines, CRLF, padded line", "\n   \r\n\t\r\n  Build passed  \nmore\nlines", "Build passed"},
      {"only white space", " \t\r\n \xC2\xA0\n\xE2\x80\xA8 ", ""},
      {"empty", "", ""},
      {"single line", "one", "one"},
      {"carriage return before the break", "first\r\nsecond", "first"},
      {"no-break spaces trimmed", "\xC2\xA0" "a b\xE3\x80\x80", "a b"},
      {"inner white space kept", "a   b\nc", "a   b"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::first_line(c.text), c.want) << c.label;
}

// Markers are dropped wherever they stand, even inside a word. A target is dropped only when "("
// directly follows "]", so "x] (y)" loses just the bracket, and a target that never closes takes
// the rest of the text with it.
TEST(NotifyFormat, StripMarkdown) {
  const std::vector<TextCase> cases = {
      {"underscores inside words", "foo_bar", "foobar"},
      {"link text stays, target goes", "see [docs](#setup) now", "see docs now"},
      {"headings, emphasis and code", "# Title\n\n**bold** and `code`", "Title bold and code"},
      {"parentheses not after a bracket stay", "a (b) c", "a (b) c"},
      {"a space between ] and ( is no link", "x] (y)", "x (y)"},
      {"unclosed target drops the rest", "[a](http://x and more", "a"},
      {"white space collapsed", "  a \t\n b  ", "a b"},
      {"multi-byte text kept", "çalış_tır **şimdi**", "çalıştır şimdi"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::strip_markdown(c.text), c.want) << c.label;
}

// A sentence ends at a full stop followed by white space, which keeps "v1.2" whole. In the clipped
// row the sentence has 100 + 1 + 30 + 1 = 132 characters, so the second word falls away as a whole
// and 101 characters remain.
TEST(NotifyFormat, FirstSentence) {
  const std::vector<TextCase> cases = {
      {"markdown and a second sentence", "**Fixed** the [issue](#42) in `parse`. Also cleaned up.",
       "Fixed the issue in parse."},
      {"no full stop", "Done", "Done"},
      {"other punctuation does not end it", "Wow! Great. Next", "Wow! Great."},
      {"a dot without a space does not end it", "Bumped v1.2 to v1.3", "Bumped v1.2 to v1.3"},
      {"first line only", "\n\nFirst line. More\nSecond line.", "First line."},
      {"clipped to 120", std::string(100, 'a') + " " + std::string(30, 'b') + ". x", std::string(100, 'a') + kEll},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format::first_sentence(c.text), c.want) << c.label;
}

struct LimitCase {
  const char* label;
  std::string text;
  std::size_t limit;
  std::string want;
};

// The ellipsis counts towards the limit. "hello world" at 5 gives the ellipsis alone, since
// "hello" fits by itself but needs 6 with the mark; at 0 not even the mark fits, so the result is
// empty.
TEST(NotifyFormat, Clip) {
  const std::vector<LimitCase> cases = {
      {"runs of spaces collapse", "   a    b   ", 10, "a b"},
      {"cut on a word", "hello world", 8, "hello" + kEll},
      {"first word too long", "hello world", 5, kEll},
      {"limit 0", "hello", 0, ""},
      {"limit 0, empty text", "", 0, ""},
      {"exactly the limit", "hello world", 11, "hello world"},
      {"one over the limit", "hello world", 10, "hello" + kEll},
      {"limit 1", "ab", 1, kEll},
      {"characters, not bytes", "çalış çalış", 6, "çalış" + kEll},
      {"no-break space and line separator separate", "a\xC2\xA0" "b\xE2\x80\xA8" "c", 5, "a b c"},
      {"collapsed text fits even though the raw one does not", "a          b", 3, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::clip(c.text, c.limit), c.want) << c.label;
}

// A command that is too long keeps whole tokens from both ends around one ellipsis. "git commit …
// --amend" is 10 + 1 + 1 + 1 + 7 = 20 characters, exactly its limit. "a    b" at 5 gains an
// ellipsis although no token is dropped, because only its spaces were too many.
TEST(NotifyFormat, CommandPreview) {
  const std::string path60 = "/" + std::string(59, 'p');
  const std::string cmd49 = "echo " + std::string(20, 'x') + " " + std::string(23, 'y');
  // 5 + 20 + 1 + 23 = 49, one past the limit of 48 used below; a change to the string that moved
  // this would turn the boundary row into another case.
  ASSERT_EQ(cmd49.size(), 49u);
  const std::vector<LimitCase> cases = {
      {"trimmed, fits", "   ls   ", 48, "ls"},
      {"inner white space kept when it fits", " a   b ", 5, "a   b"},
      {"one character too many", cmd49, 48, "echo " + kEll + " " + std::string(23, 'y')},
      {"front and back kept", "git commit -m 'fix the parser' --amend", 20, "git commit " + kEll + " --amend"},
      {"a single long path", path60, 20, kEll},
      {"over only by repeated spaces", "a    b", 5, "a " + kEll + " b"},
      {"a quoted argument is one token", "echo 'a b c' d", 12, "echo " + kEll + " d"},
      {"quoted argument kept whole", "run 'a b c' tail end", 18, "run 'a b c' " + kEll + " end"},
      {"an escaped space does not split a token", "a my\\ file.txt b", 15, "a " + kEll + " b"},
      {"an escaped quote opens nothing", "echo \\'a b c d e f", 10, "echo " + kEll + " f"},
      {"double quotes, the other quote ordinary inside", "say \"it's fine\" now ok", 21,
       "say \"it's fine\" " + kEll + " ok"},
      {"limit 0", "ls -la", 0, kEll},
      {"limit 0, blank command", "  ", 0, ""},
      {"characters, not bytes", "şşş ççç ğğğ", 9, "şşş " + kEll + " ğğğ"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::command_preview(c.text, c.limit), c.want) << c.label;
}

// The accepted texts all end in -mak or -mek once " istiyor" and the full stops are gone. Anything
// else gives no value rather than an empty string, so a caller can tell that the text was not a
// purpose.
TEST(NotifyFormat, TurkishPurpose) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"sentence with a full stop", "Testleri çalıştırmak istiyor.", "Testleri çalıştırmak"},
      {"padded, several stops", "  Derlemek istiyor...  ", "Derlemek"},
      {"infinitive alone", "Paketleri güncellemek", "Paketleri güncellemek"},
      {"repeated suffix", "Kurmak istiyor istiyor", "Kurmak"},
      {"upper case, kept as written", "DOSYAYI SİLMEK", "DOSYAYI SİLMEK"},
      {"English", "Run the tests", std::nullopt},
      {"empty", "", std::nullopt},
      {"only the suffix", " istiyor.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format::turkish_purpose(c.text), c.want) << c.label;
}

// ---- properties over random text ----

// Characters that stress the cuts: multi-byte letters, an emoji, Unicode
// spaces (U+00A0, U+2028, U+3000), quotes and backslashes.
const std::vector<std::string> kPool = {"a",  "b",  "ç",  "ğ",  "İ",  "\xF0\x9F\x98\x80", "\xE2\x80\xA6", " ",
                                         " ", "\t", "\n", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "'",
                                         "\"", "\\", "-", "/", "x"};

// Appends whole pool entries, so a multi-byte character is never split and the result is valid
// UTF-8 of at most max_chars characters. It may be empty.
std::string random_text(std::mt19937& rng, std::size_t max_chars) {
  std::uniform_int_distribution<std::size_t> len(0, max_chars);
  std::uniform_int_distribution<std::size_t> pick(0, kPool.size() - 1);
  std::string out;
  for (std::size_t n = len(rng); n > 0; --n) out += kPool[pick(rng)];
  return out;
}

// Relies on collapse leaving single plain spaces between words; two in a row would show up here as
// an empty word.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string collapsed = format::collapse(text);
  std::size_t start = 0;
  while (start < collapsed.size()) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    out.push_back(collapsed.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(NotifyFormat, ClipPropertiesOverRandomText) {
  std::mt19937 rng(44);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng, 40);
    const std::size_t limit = std::uniform_int_distribution<std::size_t>(0, 30)(rng);
    const std::string out = format::clip(text, limit);
    ASSERT_LE(char_count(out), limit) << text;
    // Whole leading words only: what stays before the ellipsis is a prefix
    // of the collapsed text's words.
    std::string kept = out;
    // Leaves the round early, because an empty result at limit 0 is right even when the collapsed
    // text is not empty, which the checks below would refuse.
    if (limit == 0) {
      ASSERT_EQ(out, "");
      continue;
    }
    // The pool holds an ellipsis of its own, so ending in one does not prove a cut. "a …" that
    // fits comes back equal to its collapsed text and counts as uncut.
    const bool cut = kept.size() >= kEll.size() && kept.ends_with(kEll) && kept != format::collapse(text);
    if (cut) kept.resize(kept.size() - kEll.size());
    const auto all = words(text);
    const auto got = words(kept);
    ASSERT_LE(got.size(), all.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], all[i]) << text;
    }
    if (!cut) {
      ASSERT_EQ(out, format::collapse(text));
    }
  }
}

TEST(NotifyFormat, CommandPreviewPropertiesOverRandomCommands) {
  // Commands built from known tokens (plain words and quoted phrases with
  // spaces inside), joined by runs of Unicode white space.
  std::mt19937 rng(4404);
  const std::vector<std::string> seps = {" ", "  ", "\t", "\xC2\xA0", "\xE2\x80\xA8"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> tokens;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
    for (std::size_t i = 0; i < n; ++i) {
      std::string word;
      // Draws again until something is left, so that every token is one the test can find again in
      // the output.
      while (word.empty()) {
        word = random_text(rng, 6);
        std::erase_if(word, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '\\'; });
        // The erase above works on single bytes and cannot take out multi-byte spaces, whose
        // leading bytes also occur in the ellipsis. Such a word is thrown away whole.
        if (word.find("\xC2\xA0") != std::string::npos || word.find("\xE2\x80\xA8") != std::string::npos ||
            word.find("\xE3\x80\x80") != std::string::npos)
          word.clear();
      }
      if (rng() % 3 == 0) word = "'" + word + " " + word + "'";
      else if (rng() % 4 == 0) word = "\"" + word + "\xC2\xA0" "x\"";
      tokens.push_back(word);
    }
    // The leading space and the separator after the last token make trimming matter in each round.
    std::string command = " ";
    for (const auto& t : tokens) command += t + seps[rng() % seps.size()];
    const std::size_t limit = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    const std::string out = format::command_preview(command, limit);
    // A command that is not blank gives the ellipsis even at limit 0. That is one character over,
    // so this stands before the length check.
    if (limit == 0) {
      ASSERT_EQ(out, kEll);
      continue;
    }
    ASSERT_LE(char_count(out), limit) << command;
    if (out == tw::trim_unicode(command)) continue;  // the whole command fits
    // Shortened: a run of whole leading tokens, "…", a run of whole trailing tokens.
    bool matched = false;
    // Tries each pair of h leading and t trailing tokens. h + t may equal n, since a command that
    // is too long only through its separators is shortened without losing a token. The check
    // accepts any such pair and does not ask for the longest preview.
    for (std::size_t h = 0; h <= n && !matched; ++h) {
      for (std::size_t t = 0; h + t <= n && !matched; ++t) {
        std::string want;
        for (std::size_t i = 0; i < h; ++i) want += tokens[i] + " ";
        want += kEll;
        for (std::size_t i = n - t; i < n; ++i) want += " " + tokens[i];
        matched = want == out;
      }
    }
    ASSERT_TRUE(matched) << command << " -> " << out;
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
