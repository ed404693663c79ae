#pragma once
// Markdown as DOM nodes (WebAssembly build): the tokens of
// web::markdown::parse become elements of the renderer's own tag set, with
// attributes set one by one and every text as a text node, so nothing from
// the input reaches the page as HTML. Footnote anchors are made unique per
// view. Iterative, like the parser.
#include <emscripten/val.h>

#include <string>
#include <vector>

#include "web/src/core/markdown_patch.hpp"
#include "web/src/dom.hpp"
#include "web/src/markdown/markdown.hpp"

namespace web::ui {

// A <div class="markdown"> holding `text` rendered.
emscripten::val markdown_view(const std::string& text);
// The same <div class="markdown">, described in `tree` (see dom::Tree).
void write_markdown(dom::Tree& tree, const std::string& text);

// A Markdown view that follows a text as it streams in: `update` leaves the
// same nodes as markdown_view of the whole text would hold, but touches only
// the top-level blocks that changed since the last update (see
// web/src/core/markdown_patch.hpp), and extends a grown text node in place.
class LiveMarkdown {
 public:
  LiveMarkdown();
  // The view's <div class="markdown">.
  const emscripten::val& root() const { return root_; }
  void update(const std::string& text);

 private:
  emscripten::val root_;
  std::string prefix_;
  std::vector<markdown::Token> tokens_;
  std::vector<core::TokenRange> blocks_;
  std::vector<emscripten::val> nodes_;               // one per block
  std::vector<std::vector<emscripten::val>> texts_;  // each block's text nodes, in token order
};

}  // namespace web::ui
