// Markdown as DOM nodes (see markdown_view.hpp).
#include "web/src/ui/markdown_view.hpp"

#include <emscripten/bind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/src/dom.hpp"

namespace web::ui {

using emscripten::val;

namespace {
// Footnote anchors get a prefix of their own per view, so that several
// messages on one page keep their footnotes apart.
std::string anchored(const markdown::Attr& a, const std::string& prefix) {
  // An id and the links to it get the same prefix, so they still match: with "md3-", id "fn-1"
  // becomes "md3-fn-1" and href "#fn-1" becomes "#md3-fn-1".
  if (a.name == "id") return prefix + a.value;
  if (a.name == "href" && (a.value.starts_with("#fn-") || a.value.starts_with("#fnref-"))) return "#" + prefix + a.value.substr(1);
  return a.value;
}

std::string fresh_prefix() {
  // Counts up for the life of the page, so the first view gets "md1-" and no later view reuses it.
  static uint64_t views = 0;
  return "md" + std::to_string(++views) + "-";
}

// Describes one top-level block (core::top_blocks) in `tree`: one node.
void write_block(dom::Tree& tree, const std::vector<markdown::Token>& tokens, core::TokenRange block,
                 const std::string& prefix) {
  // The depth on entry is the floor for this block: a surplus Close token cannot close the
  // caller's elements, and whatever is still open at the end is closed down to it.
  const size_t base = tree.depth();
  for (size_t i = block.first; i < block.last; ++i) {
    const markdown::Token& t = tokens[i];
    switch (t.kind) {
      case markdown::Token::Kind::Open:
      case markdown::Token::Kind::Void: {
        tree.open(t.tag);
        for (const markdown::Attr& a : t.attrs) tree.attr(a.name, anchored(a, prefix));
        if (t.tag == "a") {
          tree.attr("rel", "noopener noreferrer");
          // Looks at the first attribute only, so it relies on a link's href coming first. Links
          // within the page stay in the same tab.
          if (!t.attrs.empty() && !t.attrs.front().value.starts_with('#')) tree.attr("target", "_blank");
        }
        // A void element is closed at once, or the tokens after it would become its children.
        if (t.kind == markdown::Token::Kind::Void) tree.close();
        break;
      }
      case markdown::Token::Kind::Close:
        if (tree.depth() > base) tree.close();
        break;
      case markdown::Token::Kind::Text:
        tree.text(t.text);
        break;
    }
  }
  while (tree.depth() > base) tree.close();
}
}  // namespace

void write_markdown(dom::Tree& tree, const std::string& text) {
  const std::string prefix = fresh_prefix();
  const markdown::Doc doc = markdown::parse(text);
  tree.open("div", {{"class", "markdown"}});
  // All blocks share one prefix, so a reference in one block finds its footnote in another.
  for (const core::TokenRange& b : core::top_blocks(doc.tokens)) write_block(tree, doc.tokens, b, prefix);
  tree.close();
}

val markdown_view(const std::string& text) {
  dom::Tree tree;
  write_markdown(tree, text);
  return tree.make().top[0];
}

// The prefix is fixed for the view's lifetime, so kept blocks and blocks rebuilt later still agree
// on their anchors.
LiveMarkdown::LiveMarkdown() : root_(dom::el("div", {{"class", "markdown"}})), prefix_(fresh_prefix()) {}

void LiveMarkdown::update(const std::string& text) {
  markdown::Doc doc = markdown::parse(text);
  std::vector<core::TokenRange> blocks = core::top_blocks(doc.tokens);
  // Compares against the tokens and blocks saved by the previous update; on the first call both
  // are empty.
  const std::vector<core::BlockChange> changes = core::block_changes(tokens_, blocks_, doc.tokens, blocks);
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (changes[b] == core::BlockChange::Keep) continue;
    if (changes[b] == core::BlockChange::Texts) {
      // Same shape: the k-th text token is the k-th text node.
      size_t k = 0;
      for (size_t i = 0; i < blocks[b].last - blocks[b].first; ++i) {
        const markdown::Token& now = doc.tokens[blocks[b].first + i];
        if (now.kind != markdown::Token::Kind::Text) continue;
        const std::string& was = tokens_[blocks_[b].first + i].text;
        // k advances before the equality test, so unchanged texts are counted too and later ones
        // still meet their own node.
        val& node = texts_[b][k++];
        if (now.text == was) continue;
        if (now.text.starts_with(was)) {
          // Only the new tail is sent: when "Hel" grows to "Hello", "lo" is appended.
          node.call<void>("appendData", now.text.substr(was.size()));
        } else {
          node.set("data", now.text);
        }
      }
      continue;
    }
    dom::Tree tree;
    write_block(tree, doc.tokens, blocks[b], prefix_);
    dom::Tree::Made made = tree.make();
    val node = made.top[0];
    std::vector<val> texts;
    const size_t count = made.texts["length"].as<size_t>();
    texts.reserve(count);
    for (size_t k = 0; k < count; ++k) texts.push_back(made.texts[k]);
    // A position that already has a node is replaced in place; beyond that the block goes at the
    // end, which keeps nodes_ and texts_ in block order.
    if (b < nodes_.size()) {
      root_.call<void>("replaceChild", node, nodes_[b]);
      nodes_[b] = std::move(node);
      texts_[b] = std::move(texts);
    } else {
      root_.call<void>("appendChild", node);
      nodes_.push_back(std::move(node));
      texts_.push_back(std::move(texts));
    }
  }
  // When the new text has fewer blocks, the surplus nodes are dropped from the end.
  while (nodes_.size() > blocks.size()) {
    root_.call<void>("removeChild", nodes_.back());
    nodes_.pop_back();
    texts_.pop_back();
  }
  // Saved last because the loop above still reads the old tokens. The ranges index into the
  // tokens, so both must be replaced together.
  tokens_ = std::move(doc.tokens);
  blocks_ = std::move(blocks);
}

}  // namespace web::ui

// For the browser tests, and any page script that wants the same rendering.
EMSCRIPTEN_BINDINGS(tw_markdown) { emscripten::function("renderMarkdown", &web::ui::markdown_view); }
