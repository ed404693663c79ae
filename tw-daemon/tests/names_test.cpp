/*
 * Checks how agents get their short names: cutting text at word boundaries, making a name unique
 * among those taken, deriving one from the first message, and accepting or refusing a model's
 * suggestion. Lengths are counted in characters throughout, and the results of unique and fallback
 * are held against the shared limit as well as the expected text. The last cases cover the
 * folder's word used in fallback names and the argument list for the run that asks the model.
 */
#include "tw-daemon/src/agents/naming.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-protocol/src/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace TW_UNIT_ID {

namespace names = tarnwell::names;

namespace {

struct CutCase {
  const char* label;
  // The text to shorten; max counts characters, so a letter of several bytes costs one. A word is
  // kept whole or not at all, and an empty result is valid.
  std::string text;
  std::size_t max;
  std::string want;
};

TEST(Names, CutKeepsLeadingWholeWords) {
  const std::vector<CutCase> cases = {
      {"two words fit", "alpha beta gamma", 10, "alpha beta"},
      {"exact fit", "alpha beta", 10, "alpha beta"},
      {"first word too long", "alphabetical", 5, ""},
      {"empty text", "", 24, ""},
      {"only spaces", " \t\n ", 24, ""},
      {"zero limit", "a b", 0, ""},
      {"whitespace collapses", "  alpha \t\n beta  ", 24, "alpha beta"},
      {"stops at first misfit, later short words not tried", "aa bbbbbbbb c", 5, "aa"},
      // Lengths are characters, not bytes: "ödeme" is 5 characters, 6 bytes.
      {"multi-byte letters count once", "ödeme akışı", 11, "ödeme akışı"},
      {"multi-byte letters over limit", "ödeme akışı", 10, "ödeme"},
      // No-break space and ideographic space separate words.
      {"unicode whitespace separates", "a\u00A0b\u3000c", 24, "a b c"},
      {"middle dot is not whitespace", "a·b", 3, "a·b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names::cut(c.text, c.max), c.want) << c.label;
  }
}

TEST(Names, CharCount) {
  EXPECT_EQ(tw::char_count(""), 0u);
  EXPECT_EQ(tw::char_count("abc"), 3u);
  // The middle dot takes two bytes, so this is four bytes but three characters.
  EXPECT_EQ(tw::char_count(" · "), 3u);
  EXPECT_EQ(tw::char_count("İOS"), 3u);
  EXPECT_EQ(tw::char_count("\xF0\x9F\x98\x80"), 1u);  // one emoji
  // The literal is split because a hex escape takes as many hex digits as follow, and b would be
  // read as one of them.
  EXPECT_EQ(tw::char_count("a\xFF" "b"), 3u);         // a stray byte counts once
}

struct UniqueCase {
  const char* label;
  std::string name;
  std::string folder;
  // The names in use, compared exactly. The tagged and numbered forms count as taken just when
  // they are listed themselves.
  std::vector<std::string> taken;
  std::string want;
};

TEST(Names, UniqueAvoidsTakenNames) {
  // The candidates come in a fixed order: the name cut to the limit, the name with the folder tag,
  // then the name with 2, 3 and so on. The first one not in taken wins.
  const std::vector<UniqueCase> cases = {
      {"free name", "Login Fix", "web", {}, "Login Fix"},
      {"taken name gets folder tag", "Login Fix", "web", {"Login Fix"}, "Login Fix · web"},
      {"tagged taken too gets 2", "Login Fix", "web", {"Login Fix", "Login Fix · web"}, "Login Fix 2"},
      {"then 3", "Login Fix", "web", {"Login Fix", "Login Fix · web", "Login Fix 2"}, "Login Fix 3"},
      {"comparison is case-sensitive", "Login Fix", "web", {"login fix"}, "Login Fix"},
      {"long name is cut to 24 first", "Refactor the authentication middleware", "web", {},
       "Refactor the"},
      // 24 - len(" · my web app") = 11 characters left for the name.
      {"name cut beside long folder tag", "Payment page redesign", "my web app",
       {"Payment page redesign"}, "Payment · my web app"},
      // Folder label is cut at a word boundary to 12 characters: one word of
      // 13 characters gives an empty label.
      {"folder label cut to nothing", "Login Fix", "abcdefghijklm", {"Login Fix"}, "Login Fix · "},
      // A single 20-character word does not fit beside the tag: the tagged
      // candidate would begin with a space, so numbering takes over.
      {"no room beside tag", "Internationalisation", "web", {"Internationalisation"},
       "Internationalisation 2"},
      {"numbering cuts the name", "Refactor the authentication", "web",
       {"Refactor the", "Refactor the · web"}, "Refactor the 2"},
      {"taken lists of other names are ignored", "Docs", "web", {"Docs 2", "Tests"}, "Docs"},
  };
  for (const auto& c : cases) {
    const std::string got = names::unique(c.name, c.folder, c.taken);
    EXPECT_EQ(got, c.want) << c.label;
    // Tags and numbers are added inside the limit, not on top of it: the name gives way to make
    // room for them.
    EXPECT_LE(tw::char_count(got), names::kNameLimit) << c.label;
  }
}

TEST(Names, UniqueCountsPastManyTakenNumbers) {
  std::vector<std::string> taken = {"Build", "Build · api"};
  // With the plain and the tagged form taken too, the search has to pass 119 numbers; this would
  // catch a low cap on the counting.
  for (int n = 2; n <= 120; ++n) taken.push_back("Build " + std::to_string(n));
  EXPECT_EQ(names::unique("Build", "api", taken), "Build 121");
}

TEST(Names, UniqueResultIsNeverTakenAndFits) {
  // Fill the taken list from unique itself; every answer must be new.
  std::vector<std::string> taken;
  // By the rules above, the first answer is the name cut to 20 characters, the second its first
  // word with the folder tag, and the other 38 are numbered from 2 to 39. The two-digit ones reach
  // 23 characters and still fit.
  for (int i = 0; i < 40; ++i) {
    const std::string got = names::unique("Stripe webhook ödeme akışı düzeltme", "payments", taken);
    ASSERT_EQ(std::count(taken.begin(), taken.end(), got), 0) << got;
    ASSERT_LE(tw::char_count(got), names::kNameLimit) << got;
    taken.push_back(got);
  }
}

TEST(Names, FallbackFromTheMessage) {
  struct Case {
    const char* label;
    std::string text;
    std::string folder;
    std::string want;
  };
  // The rows follow the order of the sources: a reference number in the text wins, then up to
  // three usable words are taken while they fit, and when nothing is left the folder word and the
  // time make the name.
  const std::vector<Case> cases = {
      {"reference number", "Fix #42 crash in login", "web", "PR #42 inceleme"},
      {"pull link", "bak https://example.com/o/r/pull/17 lütfen", "web", "PR #17 inceleme"},
      {"issue link", "see https://example.com/o/r/issues/9", "web", "PR #9 inceleme"},
      {"# without digits is skipped", "tag #x then #7", "web", "PR #7 inceleme"},
      {"stop words", "lütfen bu testi çalıştır", "web", "Testi"},
      {"stop words only but one", "bu ve şu", "web", "Ve"},
      {"dotted capital I", "iOS build kırıldı", "web", "İOS build kırıldı"},
      {"code span", "`npm run dev` çalışmıyor neden", "web", "Çalışmıyor neden"},
      {"options dropped", "--verbose flag ekle", "web", "Flag ekle"},
      {"paths dropped", "/tmp/x.log dosyasını oku", "web", "Dosyasını oku"},
      {"apostrophe suffix", "Stripe'ın webhook hatası", "web", "Stripe webhook hatası"},
      {"third word passes 24", "Refactor the authentication middleware completely now", "web", "Refactor the"},
      {"numbers only", "12 34 56", "web-app", "web-app · 14:05"},
      {"long folder word", "12 34 56", "abcdefghijklmnopq", "repo · 14:05"},
      {"empty", "", "web", "web · 14:05"},
      {"upper case mapping of ß", "ßtraße fix", "web", "SStraße fix"},
  };
  for (const auto& c : cases) {
    // The time is passed in as text, so the result does not depend on the clock. A folder word of
    // 17 characters is replaced by repo, not cut.
    const std::string got = names::fallback(c.text, c.folder, "14:05");
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_LE(tw::char_count(got), names::kNameLimit) << c.label;
  }
}

TEST(Names, ValidateTheModelsReply) {
  struct Case {
    const char* label;
    std::string reply;
    // Empty when the reply is refused; it is not repaired beyond its edges.
    std::optional<std::string> want;
  };
  // Quotes around the reply, a final full stop and a trailing line feed are removed first. A line
  // feed or tab between words still refuses it, as do a single word, five words and text over the
  // limit.
  const std::vector<Case> cases = {
      {"quoted with a full stop", "\"Stripe Ödeme Akışı.\"\n", "Stripe Ödeme Akışı"},
      {"typographic quotes", "\u201cStripe Ödeme Akışı\u201d", "Stripe Ödeme Akışı"},
      {"reference", "PR #128 inceleme", "PR #128 inceleme"},
      {"middle dot and hyphen", "web-app · kurulum", "web-app · kurulum"},
      {"one word", "Stripe", std::nullopt},
      {"colon", "Stripe: ödeme", std::nullopt},
      {"five words", "bir iki üç dört beş", std::nullopt},
      {"over 24 characters", "Ödeme Sayfası Düzeltme Çalışması", std::nullopt},
      {"line break inside", "Stripe\nÖdeme", std::nullopt},
      {"tab inside", "Stripe\tÖdeme akışı", std::nullopt},
      {"emoji", "Stripe Ödeme 🚀", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names::validate(c.reply), c.want) << c.label;
}

TEST(Names, RepoWord) {
  EXPECT_EQ(names::repo("/home/me/web-app"), "web-app");
  EXPECT_EQ(names::repo("/home/me/web-app/"), "web-app");
  EXPECT_EQ(names::repo("/"), "repo");
  EXPECT_EQ(names::repo(""), "repo");
  EXPECT_EQ(names::repo("/home/\xff\xfe"), "repo");
}

TEST(Names, NamingRunArguments) {
  const auto args = tarnwell::agents::naming::naming_args("--verbose flag ekle");
  // Stops the test on another count, since the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args.front(), "-p");
  // The separator ends the options, so a message that begins with dashes is passed as text and not
  // read as a flag.
  EXPECT_EQ(args[16], "--");
  EXPECT_EQ(args[17], "--verbose flag ekle");
  // Pins the prompt's length in bytes: an edit to the prompt has to change this number too.
  EXPECT_EQ(args[6].size(), 234u);  // the naming prompt
}

}  // namespace

}  // namespace TW_UNIT_ID
