// A streamed message's Markdown redrawn block by block: which top-level
// blocks a grown text keeps, whose texts it sets in place and which it
// draws anew, for the ways a later line changes what came before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/src/core/markdown_patch.hpp"
#include "web/src/markdown/markdown.hpp"

namespace web::core {
namespace {

using markdown::Token;

TEST(MarkdownPatch, TopBlocks) {
  const auto tokens = markdown::parse("# a\n\nb *c*\n\n---\n").tokens;
  const auto blocks = top_blocks(tokens);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(tokens[blocks[0].first].tag, "h1");
  EXPECT_EQ(tokens[blocks[1].first].tag, "p");
  EXPECT_EQ(tokens[blocks[2].first].tag, "hr");
  EXPECT_EQ(blocks[2], (TokenRange{blocks[1].last, tokens.size()}));
  // A close with nothing open belongs to no block; a text at the top is one.
  const std::vector<Token> loose{{Token::Kind::Close, "p", {}, ""}, {Token::Kind::Text, "", {}, "x"},
                                 {Token::Kind::Open, "p", {}, ""}, {Token::Kind::Text, "", {}, "y"}};
  EXPECT_EQ(top_blocks(loose), (std::vector<TokenRange>{{1, 2}, {2, 4}}));
}

TEST(MarkdownPatch, GrownTextTouchesOnlyWhatChanged) {
  using C = BlockChange;
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    std::vector<BlockChange> changes;
  };
  const Case cases[] = {
      {"a paragraph grows", "Merhaba", "Merhaba dünya", {C::Texts}},
      {"the last of several grows", "a\n\nb", "a\n\nb c", {C::Keep, C::Texts}},
      {"a new paragraph", "a", "a\n\nb", {C::Keep, C::Build}},
      {"emphasis closes", "a\n\n**b", "a\n\n**b**", {C::Keep, C::Build}},
      {"a paragraph becomes a heading", "a\n\nb\n", "a\n\nb\n---", {C::Keep, C::Build}},
      {"an open fence grows", "```\nx", "```\nx\ny", {C::Texts}},
      {"a list item added", "- a\n- b", "- a\n- b\n- c", {C::Build}},
      {"a tight list turns loose", "- a\n- b", "- a\n\n- b", {C::Build}},
      // A definition at the end turns an earlier text into a link.
      {"a reference defined later", "[x]\n\ny", "[x]\n\ny\n\n[x]: https://example.com", {C::Build, C::Keep}},
      {"a footnote defined later", "a[^1]", "a[^1]\n\n[^1]: b", {C::Build, C::Build}},
      {"the text cut back", "a\n\nb c", "a\n\nb", {C::Keep, C::Texts}},
      {"blocks dropped", "a\n\nb", "a", {C::Keep}},
      {"nothing left", "a", "", {}},
      {"the same text", "a\n\n| x |\n|---|\n| 1 |", "a\n\n| x |\n|---|\n| 1 |", {C::Keep, C::Keep}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto was = markdown::parse(c.before).tokens;
    const auto now = markdown::parse(c.after).tokens;
    EXPECT_EQ(block_changes(was, top_blocks(was), now, top_blocks(now)), c.changes);
  }
}

}  // namespace
}  // namespace web::core
