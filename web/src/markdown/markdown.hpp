#pragma once
// The panel's Markdown renderer, plain C++ built into the WebAssembly module
// and natively for the tests and the benchmark.
//
// `parse` reads CommonMark with GitHub's tables (with column alignment),
// task lists (disabled boxes), strikethrough and footnotes (the vendored
// cmark-gfm parser, web/vendor/cmark-gfm), plus our own alerts ("> [!NOTE]"
// and its four siblings), math spans ("$…$", "$$…$$", ```math), definition
// lists ("Term" followed by lines beginning ": ") and fenced code with a
// "language-" class. The result is a flat list of tokens (open a tag, close
// it, a text, a void element): the page builds DOM nodes from it (text only
// ever as text nodes) and `to_html` writes HTML text for the tests.
//
// Agent text is untrusted: raw HTML blocks and inline HTML come out as
// text, never as markup, and with `Links::Safe` a link becomes an <a> only
// when its target begins with "http://", "https://", "mailto:" or "#"
// (ASCII case ignored); other links (javascript:, data:, relative paths)
// keep only their text, and images become links to their address under the
// same rule (the panel loads no outside images). `Links::Any` keeps every
// link and image as CommonMark writes it; only the conformance runner uses
// it, to compare the parse with the reference examples.
//
// Nothing here throws or recurses over the input's nesting: the parser and
// both walks are iterative, so 10,000 nested quotes or brackets cost only
// memory. Elements nest at most 64 deep: deeper ones are left out and their
// text stays in the element around them. A table has at most 1,000 columns
// and fills short rows with at most 100,000 empty cells (a wider delimiter
// row opens no table; a row past either limit ends it; the lines stay
// text), so its cost grows with its size. Invalid UTF-8 is replaced by
// U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web::markdown {

enum class Links { Safe, Any };

struct Attr {
  std::string name;
  std::string value;
  bool operator==(const Attr&) const = default;
};

struct Token {
  enum class Kind : uint8_t { Open, Close, Text, Void };
  Kind kind = Kind::Text;
  std::string tag;         // Open, Close, Void
  std::vector<Attr> attrs;  // Open, Void
  std::string text;        // Text
};

struct Doc {
  std::vector<Token> tokens;
  // Whether the input held raw HTML (shown as text).
  bool raw_html = false;
};

Doc parse(std::string_view text, Links links = Links::Safe);
// HTML text of a parsed document, laid out line by line like cmark-gfm's.
std::string to_html(const Doc& doc);
inline std::string render_html(std::string_view text, Links links = Links::Safe) { return to_html(parse(text, links)); }

// Whether a link target may become a link in the panel.
bool is_safe_link(std::string_view url);

}  // namespace web::markdown
