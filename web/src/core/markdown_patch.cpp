// A streamed message's Markdown redrawn block by block (see markdown_patch.hpp).
#include "web/src/core/markdown_patch.hpp"

namespace web::core {

namespace {

using markdown::Token;

// Same element and attributes (texts compared apart).
bool same_shape(const Token& a, const Token& b) {
  // Text tokens match whatever they say; the caller compares their texts itself to tell Keep from
  // Texts.
  return a.kind == b.kind && (a.kind == Token::Kind::Text || (a.tag == b.tag && a.attrs == b.attrs));
}

}  // namespace

std::vector<TokenRange> top_blocks(const std::vector<Token>& tokens) {
  std::vector<TokenRange> out;
  size_t depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    switch (tokens[i].kind) {
      case Token::Kind::Open:
        if (depth++ == 0) out.push_back({i, i + 1});
        break;
      case Token::Kind::Close:
        if (depth == 0) continue;  // nothing open: drawn as nothing
        --depth;
        break;
      case Token::Kind::Text:
      case Token::Kind::Void:
        if (depth == 0) out.push_back({i, i + 1});
        break;
    }
    // Stretches the current block over this token. The list cannot be empty here, because the
    // stray close, the one case without a block, has already skipped this line. Open, Text, Close,
    // Void gives [0, 3) and [3, 4).
    out.back().last = i + 1;
  }
  return out;
}

std::vector<BlockChange> block_changes(const std::vector<Token>& drawn_tokens, const std::vector<TokenRange>& drawn_blocks,
                                       const std::vector<Token>& tokens, const std::vector<TokenRange>& blocks) {
  std::vector<BlockChange> out;
  out.reserve(blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    // Blocks are paired by index alone. Equal lengths are also what keeps the reads of the drawn
    // tokens below inside their block.
    if (b >= drawn_blocks.size() || blocks[b].last - blocks[b].first != drawn_blocks[b].last - drawn_blocks[b].first) {
      out.push_back(BlockChange::Build);
      continue;
    }
    BlockChange change = BlockChange::Keep;
    for (size_t i = 0; i < blocks[b].last - blocks[b].first; ++i) {
      const Token& was = drawn_tokens[drawn_blocks[b].first + i];
      const Token& now = tokens[blocks[b].first + i];
      if (!same_shape(was, now)) {
        change = BlockChange::Build;
        break;
      }
      // No break here: a later token may still differ in shape, and then Build must win over
      // Texts.
      if (now.kind == Token::Kind::Text && now.text != was.text) change = BlockChange::Texts;
    }
    out.push_back(change);
  }
  return out;
}

}  // namespace web::core
