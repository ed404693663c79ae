// Markdown as DOM nodes (see markdown_view.hpp).
#include "web/src/ui/markdown_view.hpp"

#include <emscripten/bind.h>

#include <vector>

#include "web/src/dom.hpp"
#include "web/src/markdown/markdown.hpp"

namespace web::ui {

using emscripten::val;

val markdown_view(const std::string& text) {
  const markdown::Doc doc = markdown::parse(text);
  val document = dom::document();
  val root = dom::el("div", {{"class", "markdown"}});
  std::vector<val> stack{root};
  for (const markdown::Token& t : doc.tokens) {
    switch (t.kind) {
      case markdown::Token::Kind::Open:
      case markdown::Token::Kind::Void: {
        val e = document.call<val>("createElement", t.tag);
        for (const markdown::Attr& a : t.attrs) e.call<void>("setAttribute", a.name, a.value);
        if (t.tag == "a") {
          e.call<void>("setAttribute", std::string("rel"), std::string("noopener noreferrer"));
          if (!t.attrs.empty() && !t.attrs.front().value.starts_with('#'))
            e.call<void>("setAttribute", std::string("target"), std::string("_blank"));
        }
        stack.back().call<void>("appendChild", e);
        if (t.kind == markdown::Token::Kind::Open) stack.push_back(e);
        break;
      }
      case markdown::Token::Kind::Close:
        if (stack.size() > 1) stack.pop_back();
        break;
      case markdown::Token::Kind::Text:
        stack.back().call<void>("appendChild", document.call<val>("createTextNode", t.text));
        break;
    }
  }
  return root;
}

}  // namespace web::ui

// For the browser tests, and any page script that wants the same rendering.
EMSCRIPTEN_BINDINGS(tw_markdown) { emscripten::function("renderMarkdown", &web::ui::markdown_view); }
