// libFuzzer target for the panel's Markdown renderer over agent text: any
// input must give tokens, never a crash, and under the panel's link rule
// the tokens stay inside the renderer's own markup: its tags and
// attributes only, every open tag closed in order, every link target one
// the rule allows, every text and attribute valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/base/utf8.hpp"
#include "web/src/markdown/markdown.hpp"

namespace md = web::markdown;

namespace {

const std::set<std::string, std::less<>> kMarkdownFuzzTags = {
    "blockquote", "ul",  "ol",  "li",   "h1",   "h2",     "h3",  "h4",  "h5",     "h6",   "pre",   "hr",
    "p",          "table", "thead", "tbody", "tr", "th",    "td",  "section", "dl", "dt",  "dd",   "div",
    "a",          "sup", "span", "code", "strong", "em",   "del", "input", "br"};
const std::set<std::string, std::less<>> kMarkdownFuzzAttrs = {
    "align", "aria-label", "checked", "class", "data-footnote-backref", "data-footnote-ref", "data-footnotes",
    "disabled", "href", "id", "start", "title", "type"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const md::Doc doc = md::parse(text, md::Links::Safe);
  std::vector<std::string_view> open;
  for (const md::Token& t : doc.tokens) {
    switch (t.kind) {
      case md::Token::Kind::Text:
        if (!tw::is_utf8(t.text)) std::abort();
        continue;
      case md::Token::Kind::Close:
        if (open.empty() || open.back() != t.tag) std::abort();
        open.pop_back();
        continue;
      case md::Token::Kind::Open:
      case md::Token::Kind::Void:
        if (!kMarkdownFuzzTags.contains(t.tag)) std::abort();
        for (const md::Attr& a : t.attrs) {
          if (!kMarkdownFuzzAttrs.contains(a.name) || !tw::is_utf8(a.value)) std::abort();
          if (a.name == "href" && !md::is_safe_link(a.value)) std::abort();
        }
        if (t.kind == md::Token::Kind::Open) open.push_back(t.tag);
        continue;
    }
  }
  if (!open.empty()) std::abort();
  (void)md::to_html(doc);
  return 0;
}
