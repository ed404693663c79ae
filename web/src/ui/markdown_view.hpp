#pragma once
// Markdown as DOM nodes (WebAssembly build): the tokens of
// web::markdown::parse become elements of the renderer's own tag set, with
// attributes set one by one and every text as a text node, so nothing from
// the input reaches the page as HTML. Footnote anchors are made unique per
// call. Iterative, like the parser.
#include <emscripten/val.h>

#include <string>

namespace web::ui {

// A <div class="markdown"> holding `text` rendered.
emscripten::val markdown_view(const std::string& text);

}  // namespace web::ui
