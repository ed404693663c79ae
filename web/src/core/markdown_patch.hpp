#pragma once
// A message's Markdown drawn again as its text streams in (compiled into
// the WebAssembly module and natively for the tests). The text is parsed
// whole every time, because a later line can change an earlier block (a
// reference definition, a list turning loose, a fence still open), but only
// the top-level blocks whose tokens changed are drawn again, and a block
// whose elements and attributes stayed the same only has its texts set. So
// a growing paragraph costs one text node's change, not the message's
// nodes. Pure functions of their arguments; nothing here throws.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "web/src/markdown/markdown.hpp"

namespace web::core {

// A top-level block of a token list: tokens [first, last).
struct TokenRange {
  size_t first = 0;
  size_t last = 0;
  bool operator==(const TokenRange&) const = default;
};
// The top-level blocks: an element opened at the top with everything up to
// its close (or to the end, when it is never closed), or a text or void
// element at the top. A close with nothing open draws nothing and belongs
// to no block.
std::vector<TokenRange> top_blocks(const std::vector<markdown::Token>& tokens);

// What a new block needs, against the drawn block at the same index:
// Keep: the same tokens; Texts: the same elements and attributes with only
// texts changed (the block's text nodes, in token order, are set in place);
// Build: drawn anew, replacing the drawn block (or added after the others
// when there was none). Drawn blocks past the new count are removed.
enum class BlockChange : uint8_t { Keep, Texts, Build };
std::vector<BlockChange> block_changes(const std::vector<markdown::Token>& drawn_tokens,
                                       const std::vector<TokenRange>& drawn_blocks,
                                       const std::vector<markdown::Token>& tokens,
                                       const std::vector<TokenRange>& blocks);

}  // namespace web::core
