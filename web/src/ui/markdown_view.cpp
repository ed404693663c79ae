// Markdown as DOM nodes (see markdown_view.hpp).
#include "web/src/ui/markdown_view.hpp"

#include <emscripten/bind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/src/dom.hpp"
#include "web/src/markdown/markdown.hpp"

namespace web::ui {

using emscripten::val;

namespace {
// Footnote anchors get a prefix of their own per rendered text, so that
// several messages on one page keep their footnotes apart.
std::string anchored(const markdown::Attr& a, const std::string& prefix) {
  if (a.name == "id") return prefix + a.value;
  if (a.name == "href" && (a.value.starts_with("#fn-") || a.value.starts_with("#fnref-"))) return "#" + prefix + a.value.substr(1);
  return a.value;
}
}  // namespace

val markdown_view(const std::string& text) {
  static uint64_t rendered = 0;
  const std::string prefix = "md" + std::to_string(++rendered) + "-";
  const markdown::Doc doc = markdown::parse(text);
  val document = dom::document();
  val root = dom::el("div", {{"class", "markdown"}});
  std::vector<val> stack{root};
  for (const markdown::Token& t : doc.tokens) {
    switch (t.kind) {
      case markdown::Token::Kind::Open:
      case markdown::Token::Kind::Void: {
        val e = document.call<val>("createElement", t.tag);
        for (const markdown::Attr& a : t.attrs) e.call<void>("setAttribute", a.name, anchored(a, prefix));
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
