// The panel's Markdown renderer (see markdown.hpp): cmark-gfm parses, our
// math extension reads "$" spans, and one iterative walk over the tree
// writes the tokens, adding alerts, definition lists and the link rule.
#include "web/src/markdown/markdown.hpp"

#include <climits>
#include <unordered_map>

extern "C" {
#include "cmark-gfm-core-extensions.h"
#include "cmark-gfm-extension_api.h"
#include "cmark-gfm.h"
#include "houdini.h"
#include "node.h"
#include "parser.h"
#include "strikethrough.h"
#include "table.h"
#include "tasklist.h"
}

namespace web::markdown {
namespace {

using Kind = Token::Kind;

// Takes an unsigned char so that UTF-8 bytes above 127 stay positive. Only ASCII blanks count,
// whatever the locale.
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Only `s` is lowered, so the prefix must already be in lower case or it can never match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

// ---- Math spans -----------------------------------------------------------

// Marks on an inline code node that holds math instead of code.
const char kMathInline = 'i';
// Nodes are recognised by the addresses of these two marks, not by their letters, so they must
// remain two separate objects.
const char kMathDisplay = 'd';

// A scan for a closing "$" that failed from some opening fails from every
// later opening of the same text too: remembering the first failure keeps
// a text full of lone dollars linear. The text is known by its block (nodes
// live for the whole parse, while a freed text's buffer may be reused).
struct MathMemo {
  cmark_node* block = nullptr;
  const unsigned char* data = nullptr;
  // No real text has length -1, so a fresh memo matches nothing. INT_MAX below means that no scan
  // has failed yet.
  int len = -1;
  int fail_inline = INT_MAX;
  int fail_display = INT_MAX;
};
// Each thread has its own memo, and parse() clears it before and after its work, so pointers from
// one document are not compared with those of another.
thread_local MathMemo memo;

// "$$…$$" is display math; "$…$" is inline math when the opening "$" is
// followed by a non-space and the closing one follows a non-space and is
// not followed by a digit ("$5 and $6" stays text). The content is literal.
cmark_node* match_math(cmark_syntax_extension*, cmark_parser* parser, cmark_node* block, unsigned char c,
                       cmark_inline_parser* ip) {
  // Returning null leaves the offset where it was, and the parser then treats the "$" as ordinary
  // text.
  if (c != '$') return nullptr;
  cmark_chunk* chunk = cmark_inline_parser_get_chunk(ip);
  const unsigned char* d = chunk->data;
  const int n = chunk->len;
  const int start = cmark_inline_parser_get_offset(ip);
  if (memo.block != block || memo.data != d || memo.len != n) memo = MathMemo{block, d, n, INT_MAX, INT_MAX};
  // The second "$" alone decides the kind: "$$x" is tried as display math only and never falls
  // back to inline math.
  const bool display = start + 1 < n && d[start + 1] == '$';
  int& fail = display ? memo.fail_display : memo.fail_inline;
  if (start >= fail) return nullptr;
  const int width = display ? 2 : 1;
  const int from = start + width;
  if (!display && (from >= n || space(d[from]))) return nullptr;
  int close = -1;
  // In "$5 and $6" the scan begins at index 1 and finds the "$" at index 7, but a space stands
  // before it, so nothing closes. The failure at 0 is noted and the later "$" is turned down
  // without a scan. In "$x$" it closes at index 2.
  for (int j = from; j < n; ++j) {
    // A backslash hides the byte after it, so "\$" inside a formula does not end it. The backslash
    // itself stays in the content.
    if (d[j] == '\\') {
      ++j;
      continue;
    }
    if (d[j] != '$') continue;
    if (display) {
      if (j + 1 < n && d[j + 1] == '$') {
        close = j;
        break;
      }
    } else if (!space(d[j - 1]) && !(j + 1 < n && digit(d[j + 1]))) {
      close = j;
      break;
    }
  }
  if (close < 0) {
    fail = start;
    return nullptr;
  }
  std::string content(reinterpret_cast<const char*>(d) + from, size_t(close - from));
  if (display) {
    // Display math often stands on lines of its own, so the blanks and line breaks at both ends
    // are cut. Inline content needs no trimming, as the rules above already refuse blanks there.
    const size_t a = content.find_first_not_of(" \t\r\n");
    content = a == std::string::npos ? std::string() : content.substr(a, content.find_last_not_of(" \t\r\n") - a + 1);
  }
  // Nothing between the markers, as in "$$$$", is not a formula, so the dollars remain text.
  if (content.empty()) return nullptr;
  // Reuses the inline code type, whose content is literal, so no new node type is needed.
  // Allocating with the parser's own allocator lets the node be freed with the tree.
  cmark_node* node = cmark_node_new_with_mem(CMARK_NODE_CODE, parser->mem);
  cmark_node_set_literal(node, content.c_str());
  // The cast only satisfies the setter's type. The mark is compared by address and never written,
  // and no free function is set for it.
  cmark_node_set_user_data(node, const_cast<char*>(display ? &kMathDisplay : &kMathInline));
  // Moves past the closing marker; otherwise the parser would read the formula again as ordinary
  // inline text.
  cmark_inline_parser_set_offset(ip, close + width);
  return node;
}

cmark_syntax_extension* create_math_extension() {
  cmark_syntax_extension* ext = cmark_syntax_extension_new("math");
  cmark_syntax_extension_set_match_inline_func(ext, match_math);
  // The list stores the character itself in the pointer field, not the address of one. It makes
  // the parser call match_math when it meets a "$".
  cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr, reinterpret_cast<void*>('$'));
  cmark_syntax_extension_set_special_inline_chars(ext, chars);
  return ext;
}

struct Extensions {
  cmark_syntax_extension* table;
  cmark_syntax_extension* strikethrough;
  cmark_syntax_extension* tasklist;
  cmark_syntax_extension* math;
};
// Made once and shared by every parse (the parser only reads them).
const Extensions& extensions() {
  static const Extensions e{create_table_extension(), create_strikethrough_extension(), create_tasklist_extension(),
                            create_math_extension()};
  return e;
}

// A footnote node's label (definitions) or number (references), which the
// public getters do not reach.
std::string_view footnote_text(cmark_node* n) {
  // The length is passed along because the data is a slice and need not end with a NUL.
  return std::string_view(reinterpret_cast<const char*>(n->as.literal.data), size_t(n->as.literal.len));
}

// ---- Alerts ---------------------------------------------------------------

struct Alert {
  std::string_view marker;  // lower case, as compared
  const char* kind;
  const char* title;
};
constexpr Alert kAlerts[] = {{"[!note]", "note", "Not"},
                             {"[!tip]", "tip", "İpucu"},
                             {"[!important]", "important", "Önemli"},
                             {"[!warning]", "warning", "Uyarı"},
                             {"[!caution]", "caution", "Dikkat"}};

// Turns a missing literal into an empty view. The view points into the node, so it must not be
// used after the node is freed or changed.
std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

// Quotes whose first line is exactly an alert marker become alerts: the
// marker line is removed from the tree and the quote remembered.
std::unordered_map<cmark_node*, const Alert*> find_alerts(cmark_node* doc) {
  // Quotes are collected first and changed later, because freeing nodes under a running iterator
  // would leave it pointing at freed memory.
  std::vector<cmark_node*> quotes;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_BLOCK_QUOTE) quotes.push_back(n);
  }
  cmark_iter_free(it);
  std::unordered_map<cmark_node*, const Alert*> found;
  for (cmark_node* quote : quotes) {
    cmark_node* para = cmark_node_first_child(quote);
    if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) continue;
    std::string head;
    std::vector<cmark_node*> line;
    cmark_node* c = cmark_node_first_child(para);
    // The parser may split "[!note]" into several text nodes, so they are joined again. The
    // longest marker, "[!important]", has 12 characters; going on while the head has at most 12
    // lets one more piece reveal extra text, and longer lines stop early.
    for (; c && cmark_node_get_type(c) == CMARK_NODE_TEXT && head.size() <= 12; c = cmark_node_next(c)) {
      head += literal(c);
      line.push_back(c);
    }
    // Anything but a line break or the end of the paragraph means that the marker is not alone on
    // its line, so the quote stays a plain quote.
    if (c && cmark_node_get_type(c) != CMARK_NODE_SOFTBREAK && cmark_node_get_type(c) != CMARK_NODE_LINEBREAK) continue;
    const Alert* alert = nullptr;
    for (const Alert& a : kAlerts)
      if (head.size() == a.marker.size() && starts_with_nocase(head, a.marker)) alert = &a;
    if (!alert) continue;
    // The break is removed with the marker, or the alert's text would begin with an empty line.
    if (c) line.push_back(c);
    for (cmark_node* n : line) cmark_node_free(n);
    // A paragraph that held only the marker would otherwise leave an empty "p" in the alert.
    if (!cmark_node_first_child(para)) cmark_node_free(para);
    found.emplace(quote, alert);
  }
  return found;
}

// ---- Definition lists -----------------------------------------------------

bool starts_definition(cmark_node* n) {
  if (!n || cmark_node_get_type(n) != CMARK_NODE_TEXT) return false;
  const std::string_view s = literal(n);
  // The blank after the colon is required, so ":smile:" at the start of a line is not a
  // definition. It also guarantees the two bytes that definition_list() cuts off.
  return s.size() >= 2 && s[0] == ':' && (s[1] == ' ' || s[1] == '\t');
}

// A paragraph "Term\n: definition": its first line is no definition and a
// later line begins with ": ".
bool is_definition_list(cmark_node* para) {
  // Null is accepted because callers pass a paragraph's neighbours, which may not exist.
  if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return false;
  cmark_node* first = cmark_node_first_child(para);
  if (!first || starts_definition(first)) return false;
  for (cmark_node* c = first; c; c = cmark_node_next(c))
    if (cmark_node_get_type(c) == CMARK_NODE_SOFTBREAK && starts_definition(cmark_node_next(c))) return true;
  return false;
}

// ---- Links ----------------------------------------------------------------

// The href form of a URL (percent-encoded as cmark-gfm writes it), as the
// attribute's value rather than HTML text.
std::string href(std::string_view url) {
  cmark_strbuf buf = CMARK_BUF_INIT(cmark_get_default_mem_allocator());
  // The encoder targets HTML and writes "&" as "&amp;" and an apostrophe as "&#x27;". Both are
  // undone below because to_html() escapes again: "?a=1&b=2" would otherwise end up with
  // "&amp;amp;".
  houdini_escape_href(&buf, reinterpret_cast<const uint8_t*>(url.data()), bufsize_t(url.size()));
  std::string encoded(reinterpret_cast<const char*>(buf.ptr), size_t(buf.size));
  cmark_strbuf_free(&buf);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 5, "&amp;") == 0) {
      out += '&';
      // Skips four bytes and the loop's own step adds the fifth, the length of "&amp;".
      i += 4;
    } else if (encoded.compare(i, 6, "&#x27;") == 0) {
      out += '\'';
      i += 5;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// ---- The walk -------------------------------------------------------------

bool is_block(std::string_view tag) {
  // Used both for line breaks in to_html() and for separating texts past the depth limit, so a new
  // block tag written by the walk belongs in this list.
  static constexpr std::string_view blocks[] = {"blockquote", "ul", "ol", "li", "h1", "h2", "h3", "h4", "h5", "h6",
                                                "pre", "hr", "p", "table", "thead", "tbody", "tr", "th", "td",
                                                "section", "dl", "dt", "dd", "div"};
  for (auto b : blocks)
    if (b == tag) return true;
  return false;
}
// Block tags whose content starts on its own line.
bool opens_line(std::string_view tag) {
  // Tags such as "p", "li" and "td" are missing because their content follows on the same line.
  return tag == "blockquote" || tag == "ul" || tag == "ol" || tag == "table" || tag == "thead" || tag == "tbody" ||
         tag == "tr" || tag == "section" || tag == "dl" || tag == "div";
}

// Turns one parsed tree into a flat list of tokens. The iterator drives visit(), which sends each
// node to open(), close(), single() or text(). Nested walks share the same state, so a Walker
// serves one document only.
class Walker {
 public:
  // How deep elements nest: enough for any document a person writes, and
  // little enough for the page to lay out.
  static constexpr int kMaxDepth = 64;

  Walker(Links links, const Extensions& ext, std::unordered_map<cmark_node*, const Alert*> alerts)
      : links_(links), ext_(ext), alerts_(std::move(alerts)) {}

  void walk(cmark_node* root) {
    cmark_iter* it = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) visit(ev, cmark_iter_get_node(it), it);
    cmark_iter_free(it);
  }

  Doc doc;

 private:
  // Opens and closes pair up last-in first-out, so one counter knows the
  // depth: elements past kMaxDepth are left out, their text staying in the
  // element around them (a line break after a left-out block, so that the
  // texts of two blocks do not run together).
  void open(std::string tag, std::vector<Attr> attrs = {}) {
    // Counts even an element that is left out, so its close can be recognised. The 65th nested
    // element raises the depth to 65 and writes nothing; its close sees 65, writes no tag and
    // returns the count to 64.
    if (++depth_ > kMaxDepth) return;
    doc.tokens.push_back(Token{Kind::Open, std::move(tag), std::move(attrs), {}});
  }
  void close(std::string tag) {
    if (depth_-- > kMaxDepth) {
      if (is_block(tag) && !doc.tokens.empty() && doc.tokens.back().kind == Kind::Text &&
          !doc.tokens.back().text.ends_with('\n'))
        text("\n");
      return;
    }
    doc.tokens.push_back(Token{Kind::Close, std::move(tag), {}, {}});
  }
  void single(std::string tag, std::vector<Attr> attrs = {}) {
    // Void elements hold no children and have no close, so they do not count towards the depth and
    // are written even past the limit.
    doc.tokens.push_back(Token{Kind::Void, std::move(tag), std::move(attrs), {}});
  }
  void text(std::string_view s) {
    if (s.empty()) return;
    // Joins neighbouring texts into one token, so two text tokens never follow each other. close()
    // relies on this when it looks at the last token for a line break.
    if (!doc.tokens.empty() && doc.tokens.back().kind == Kind::Text) {
      doc.tokens.back().text += s;
    } else {
      doc.tokens.push_back(Token{Kind::Text, {}, {}, std::string(s)});
    }
  }
  // Leaves the rest of `node`'s subtree to the caller: the walk goes on
  // after its exit.
  void skip(cmark_node* node, cmark_iter* it) {
    cmark_iter_reset(it, node, CMARK_EVENT_EXIT);
    skip_exit_ = node;
  }

  bool link_allowed(std::string_view url) const { return links_ == Links::Any || is_safe_link(url); }

  // The text of an image's description.
  static std::string plain(cmark_node* node) {
    // Keeps the words and drops the formatting: the description "a *b* c" gives "a b c". Line
    // breaks become spaces, since the result is used as a single line.
    std::string out;
    cmark_iter* it = cmark_iter_new(node);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (ev != CMARK_EVENT_ENTER) continue;
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE: out += literal(n); break;
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_SOFTBREAK: out += ' '; break;
        default: break;
      }
    }
    cmark_iter_free(it);
    return out;
  }

  void backref(cmark_node* def) {
    // Both the last paragraph and the end of the definition may ask for the links back, and the
    // flag lets only the first request through. It is cleared as each definition opens.
    if (backref_written_) return;
    backref_written_ = true;
    const std::string label = href(footnote_text(def));
    open("a", {{"href", "#fnref-" + label}, {"class", "footnote-backref"}, {"data-footnote-backref", ""},
               {"aria-label", "Back to content"}});
    text("↩");
    close("a");
    // One link back for each further reference. A footnote "x" used three times links to
    // "#fnref-x", "#fnref-x-2" and "#fnref-x-3", the ids given to the references.
    for (int i = 2; i <= def->footnote.def_count; ++i) {
      const std::string n = std::to_string(i);
      text(" ");
      open("a", {{"href", "#fnref-" + label + "-" + n}, {"class", "footnote-backref"}, {"data-footnote-backref", ""},
                 {"aria-label", "Back to content"}});
      text("↩");
      open("sup", {{"class", "footnote-ref"}});
      text(n);
      close("sup");
      close("a");
    }
  }

  // The list is the paragraph's grandparent, with the item in between. A paragraph in a quote
  // inside a tight item has the item as grandparent, so it keeps its "p".
  static bool tight(cmark_node* para) {
    cmark_node* parent = cmark_node_parent(para);
    cmark_node* grand = parent ? cmark_node_parent(parent) : nullptr;
    return grand && cmark_node_get_type(grand) == CMARK_NODE_LIST && cmark_node_get_list_tight(grand);
  }

  // Writes the whole paragraph itself, and the caller then skips it. "Term\n: one\n: two" gives a
  // "dt" with "Term" and two "dd" with "one" and "two".
  void definition_list(cmark_node* para) {
    // Consecutive definition paragraphs share one "dl": the first opens it and the last closes it.
    // Both ends use the same test on the neighbour, which keeps the open and close paired.
    const bool joined = is_definition_list(cmark_node_previous(para));
    if (!joined) open("dl");
    std::string part = "dt";
    open(part);
    for (cmark_node* c = cmark_node_first_child(para); c; c = cmark_node_next(c)) {
      const auto type = cmark_node_get_type(c);
      if (type == CMARK_NODE_SOFTBREAK) {
        cmark_node* next = cmark_node_next(c);
        if (starts_definition(next)) {
          close(part);
          part = "dd";
          open(part);
          text(literal(next).substr(2));
          // The text node has just been written without its ": ", so the loop moves past it. Any
          // formatted nodes after it on the line follow through walk().
          c = next;
        } else if (part == "dt") {
          // A further line before the first definition is another term, so it gets a "dt" of its
          // own. After a definition, such a line continues that definition.
          close(part);
          open(part);
        } else {
          text("\n");
        }
        continue;
      }
      // A nested walk over this child alone; its tokens land in the same document, inside the open
      // "dt" or "dd".
      walk(c);
    }
    close(part);
    if (!is_definition_list(cmark_node_next(para))) close("dl");
  }

  void visit(cmark_event_type ev, cmark_node* node, cmark_iter* it) {
    const bool entering = ev == CMARK_EVENT_ENTER;
    if (!entering && node == skip_exit_) {
      skip_exit_ = nullptr;
      return;
    }
    const cmark_node_type type = cmark_node_get_type(node);
    // The extension node types are variables set when the extensions are registered, not
    // constants, so they cannot be cases of the switch below.
    if (type == CMARK_NODE_TABLE) return table(entering);
    if (type == CMARK_NODE_TABLE_ROW) return row(node, entering);
    if (type == CMARK_NODE_TABLE_CELL) return cell(node, entering);
    if (type == CMARK_NODE_STRIKETHROUGH) return entering ? open("del") : close("del");
    switch (type) {
      case CMARK_NODE_DOCUMENT:
        // Closed only here because all footnote definitions share one section, and its end is not
        // known before the document ends.
        if (!entering && footnotes_open_) {
          close("ol");
          close("section");
        }
        break;
      case CMARK_NODE_BLOCK_QUOTE: {
        auto a = alerts_.find(node);
        if (a == alerts_.end()) return entering ? open("blockquote") : close("blockquote");
        if (!entering) return close("div");
        open("div", {{"class", std::string("markdown-alert markdown-alert-") + a->second->kind}});
        open("p", {{"class", "markdown-alert-title"}});
        text(a->second->title);
        close("p");
        break;
      }
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(node) == CMARK_BULLET_LIST) return entering ? open("ul") : close("ul");
        if (!entering) return close("ol");
        // A list that starts at 1 needs no attribute; one beginning "3." gets start="3".
        if (const int start = cmark_node_get_list_start(node); start != 1) {
          open("ol", {{"start", std::to_string(start)}});
        } else {
          open("ol");
        }
        break;
      case CMARK_NODE_ITEM:
        if (!entering) return close("li");
        open("li");
        // A task item is an ordinary list item that belongs to the task list extension, so the
        // owner is compared rather than the type.
        if (node->extension == ext_.tasklist) {
          std::vector<Attr> attrs{{"type", "checkbox"}};
          if (cmark_gfm_extensions_get_tasklist_item_checked(node)) attrs.push_back({"checked", ""});
          attrs.push_back({"disabled", ""});
          single("input", std::move(attrs));
          text(" ");
        }
        break;
      case CMARK_NODE_HEADING: {
        const std::string tag = "h" + std::to_string(cmark_node_get_heading_level(node));
        return entering ? open(tag) : close(tag);
      }
      case CMARK_NODE_CODE_BLOCK: {
        const std::string_view info = cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "";
        // The language is the first word of the info string: "js title=x" gives "js". With no
        // blank, find_first_of returns npos and the minimum takes the whole string.
        const std::string_view lang = info.substr(0, std::min(info.size(), info.find_first_of(" \t\n\r\f")));
        std::string_view body = literal(node);
        // A fence marked "math" gets the same span as "$$…$$", so both spellings look alike to
        // whatever draws the formulas.
        if (lang == "math") {
          while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
          open("p");
          open("span", {{"class", "math math-display"}});
          text(body);
          close("span");
          close("p");
          break;
        }
        open("pre");
        if (lang.empty()) {
          open("code");
        } else {
          open("code", {{"class", "language-" + std::string(lang)}});
        }
        text(body);
        close("code");
        close("pre");
        break;
      }
      case CMARK_NODE_HTML_BLOCK: {
        // The markup is passed on as text, never as elements, and the flag lets the caller know
        // that there was some.
        doc.raw_html = true;
        std::string_view body = literal(node);
        while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        open("p", {{"class", "raw-html"}});
        text(body);
        close("p");
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK: single("hr"); break;
      case CMARK_NODE_PARAGRAPH: {
        if (entering && is_definition_list(node)) {
          definition_list(node);
          return skip(node, it);
        }
        // Computed on both enter and exit from the same unchanged parents, so a left-out "p" is
        // left out at both ends.
        const bool bare = tight(node);
        if (entering) {
          if (!bare) open("p");
          break;
        }
        if (bare) break;
        cmark_node* parent = cmark_node_parent(node);
        // Puts the links back on the last line of the note's text. A note that ends in a list or
        // code block gets them when its definition closes.
        if (cmark_node_get_type(parent) == CMARK_NODE_FOOTNOTE_DEFINITION && !cmark_node_next(node)) {
          text(" ");
          backref(parent);
        }
        close("p");
        break;
      }
      case CMARK_NODE_TEXT: text(literal(node)); break;
      case CMARK_NODE_LINEBREAK: single("br"); break;
      case CMARK_NODE_SOFTBREAK: text("\n"); break;
      case CMARK_NODE_CODE: {
        const void* mark = cmark_node_get_user_data(node);
        if (mark == &kMathInline || mark == &kMathDisplay) {
          open("span", {{"class", mark == &kMathInline ? "math math-inline" : "math math-display"}});
          text(literal(node));
          close("span");
        } else {
          open("code");
          text(literal(node));
          close("code");
        }
        break;
      }
      case CMARK_NODE_HTML_INLINE:
        doc.raw_html = true;
        text(literal(node));
        break;
      case CMARK_NODE_STRONG: return entering ? open("strong") : close("strong");
      case CMARK_NODE_EMPH: return entering ? open("em") : close("em");
      case CMARK_NODE_LINK: {
        const std::string_view url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
        // The same answer comes on enter and exit, so a refused link writes neither "a" tag.
        if (!link_allowed(url)) break;  // the link's text stays, as text
        if (!entering) return close("a");
        std::vector<Attr> attrs{{"href", href(url)}};
        if (const char* title = cmark_node_get_title(node); title && *title) attrs.push_back({"title", title});
        open("a", std::move(attrs));
        break;
      }
      case CMARK_NODE_IMAGE: {
        if (!entering) break;
        const std::string_view url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
        const char* title = cmark_node_get_title(node);
        const std::string alt = plain(node);
        // Only Links::Any produces an "img" that the page would load. Under the stricter rule an
        // accepted address becomes a link with the description as its text, and a refused one
        // leaves just the description.
        if (links_ == Links::Any) {
          std::vector<Attr> attrs{{"src", href(url)}, {"alt", alt}};
          if (title && *title) attrs.push_back({"title", title});
          single("img", std::move(attrs));
        } else if (is_safe_link(url)) {
          open("a", {{"href", href(url)}});
          text(alt);
          close("a");
        } else {
          text(alt);
        }
        // plain() has already gathered the description, so visiting the children would write it a
        // second time.
        return skip(node, it);
      }
      case CMARK_NODE_FOOTNOTE_DEFINITION: {
        if (!entering) {
          if (!backref_written_) {
            backref(node);
            text("\n");
          }
          return close("li");
        }
        if (!footnotes_open_) {
          footnotes_open_ = true;
          open("section", {{"class", "footnotes"}, {"data-footnotes", ""}});
          open("ol");
        }
        backref_written_ = false;
        // Must stay equal to the "#fn-" target written for references, with the label encoded by
        // href() in both places.
        open("li", {{"id", "fn-" + href(footnote_text(node))}});
        break;
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE: {
        if (!entering || !node->parent_footnote_def) break;
        // The label comes from the definition because a reference node's own text is its number,
        // which is what the reader sees below.
        const std::string label = href(footnote_text(node->parent_footnote_def));
        std::string id = "fnref-" + label;
        // The first reference has no suffix and the second gets "-2", which matches the links that
        // backref() writes.
        if (node->footnote.ref_ix > 1) id += "-" + std::to_string(node->footnote.ref_ix);
        open("sup", {{"class", "footnote-ref"}});
        open("a", {{"href", "#fn-" + label}, {"id", id}, {"data-footnote-ref", ""}});
        text(footnote_text(node));
        close("a");
        close("sup");
        break;
      }
      default: break;
    }
  }

  void table(bool entering) {
    if (entering) {
      body_open_ = false;
      return open("table");
    }
    if (body_open_) close("tbody");
    body_open_ = false;
    close("table");
  }
  void row(cmark_node* node, bool entering) {
    const bool header = cmark_gfm_extensions_get_table_row_is_header(node);
    if (entering) {
      header_ = header;
      if (header) {
        open("thead");
      } else if (!body_open_) {
        // The body opens at the first row that is not a header, so a table with only a header gets
        // no empty "tbody".
        open("tbody");
        body_open_ = true;
      }
      column_ = 0;
      return open("tr");
    }
    close("tr");
    if (header) close("thead");
    header_ = false;
  }
  void cell(cmark_node* node, bool entering) {
    // Relies on row() having set header_ on entering the row; it stays unchanged until the row's
    // exit, so both tags of a cell agree.
    const char* tag = header_ ? "th" : "td";
    if (!entering) return close(tag);
    // Counted along the row: finding it from the row's first cell again
    // for each cell would make a wide row cost its width squared.
    const int column = column_++;
    cmark_node* table = cmark_node_parent(cmark_node_parent(node));
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table);
    const char* align = nullptr;
    // The bounds check keeps a cell beyond the declared columns from reading past the array. A
    // column without alignment gets no attribute.
    if (aligns && column < cmark_gfm_extensions_get_table_columns(table)) {
      switch (aligns[column]) {
        case 'l': align = "left"; break;
        case 'c': align = "center"; break;
        case 'r': align = "right"; break;
        default: break;
      }
    }
    if (align) {
      open(tag, {{"align", align}});
    } else {
      open(tag);
    }
  }

  Links links_;
  const Extensions& ext_;
  std::unordered_map<cmark_node*, const Alert*> alerts_;
  cmark_node* skip_exit_ = nullptr;
  bool footnotes_open_ = false;
  bool backref_written_ = false;
  bool body_open_ = false;
  bool header_ = false;
  int column_ = 0;
  int depth_ = 0;
};

// Escapes the double quote as well, so the same function serves text and attribute values. The
// apostrophe can stay because attributes are written in double quotes.
void escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

void attributes(std::string& out, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.name;
    // Applies to "data-" names only: "checked" is also empty but is written as checked="".
    if (a.value.empty() && a.name.starts_with("data-")) continue;  // a flag, written bare
    out += "=\"";
    if (a.name == "href" || a.name == "src" || a.name == "id") {
      // Already percent-encoded: only "&" and "'" are left to write as HTML.
      for (char c : a.value) {
        if (c == '&') {
          out += "&amp;";
        } else if (c == '\'') {
          out += "&#x27;";
        } else if (c == '"' || c == '<' || c == '>') {
          // Normally already percent-encoded; these characters are still escaped, so no value can
          // end the attribute early.
          escape(out, std::string_view(&c, 1));
        } else {
          out += c;
        }
      }
    } else {
      escape(out, a.value);
    }
    out += '"';
  }
}

}  // namespace

bool is_safe_link(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://") ||
         starts_with_nocase(url, "mailto:") || url.starts_with('#');
}

// The order matters: the extensions are attached before the text is fed, and alerts are found
// before the walk because finding them changes the tree. The walker holds pointers into that tree,
// so it is freed only afterwards. The tokens own their strings and outlive it.
Doc parse(std::string_view text, Links links) {
  const Extensions& ext = extensions();
  memo = MathMemo{};
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8);
  for (cmark_syntax_extension* e : {ext.table, ext.strikethrough, ext.tasklist, ext.math})
    cmark_parser_attach_syntax_extension(parser, e);
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(parser);
  Walker walker(links, ext, find_alerts(root));
  walker.walk(root);
  cmark_node_free(root);
  cmark_parser_free(parser);
  memo = MathMemo{};
  // A member of a local object is not moved by a plain return, so without std::move all the tokens
  // would be copied.
  return std::move(walker.doc);
}

std::string to_html(const Doc& doc) {
  std::string out;
  auto line = [&out] {
    // Adds a line break only where none stands and never at the very start, so nested blocks do
    // not leave empty lines between their tags.
    if (!out.empty() && out.back() != '\n') out += '\n';
  };
  for (const Token& t : doc.tokens) {
    switch (t.kind) {
      case Kind::Open:
        if (is_block(t.tag)) line();
        out += '<';
        out += t.tag;
        attributes(out, t.attrs);
        out += '>';
        // A quote around "a" comes out as "<blockquote>", "<p>a</p>" and "</blockquote>", each on
        // its own line.
        if (opens_line(t.tag)) out += '\n';
        break;
      case Kind::Close:
        if (opens_line(t.tag)) line();
        out += "</";
        out += t.tag;
        out += '>';
        if (is_block(t.tag)) out += '\n';
        break;
      case Kind::Text: escape(out, t.text); break;
      case Kind::Void:
        if (is_block(t.tag)) line();
        out += '<';
        out += t.tag;
        attributes(out, t.attrs);
        out += " />";
        if (t.tag == "hr" || t.tag == "br") out += '\n';
        break;
    }
  }
  return out;
}

}  // namespace web::markdown
