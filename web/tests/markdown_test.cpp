// The panel's Markdown renderer: a table of inputs and the HTML they give
// in the panel (every extension, every link scheme, raw HTML), and inputs
// built to exhaust a recursive renderer. Conformance with the CommonMark
// examples and with cmark-gfm is markdown_conformance.mjs's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "web/src/markdown/markdown.hpp"

namespace web::markdown {
namespace {

struct Case {
  const char* name;
  const char* markdown;
  const char* html;
};

const Case kCases[] = {
    // Extensions.
    {"table with alignment", "| a | b | c |\n|:-|:-:|-:|\n| 1 | 2 | 3 |\n",
     "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"center\">b</th>\n<th align=\"right\">c</th>\n</tr>\n"
     "</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n</tr>\n"
     "</tbody>\n</table>\n"},
    {"task list boxes are disabled", "- [ ] a\n- [x] b\n",
     "<ul>\n<li><input type=\"checkbox\" disabled=\"\" /> a</li>\n"
     "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> b</li>\n</ul>\n"},
    {"strikethrough", "~~a~~ ~b~", "<p><del>a</del> <del>b</del></p>\n"},
    {"footnote", "x[^n]\n\n[^n]: note\n",
     "<p>x<sup class=\"footnote-ref\"><a href=\"#fn-n\" id=\"fnref-n\" data-footnote-ref>1</a></sup></p>\n"
     "<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-n\">\n<p>note <a href=\"#fnref-n\" "
     "class=\"footnote-backref\" data-footnote-backref aria-label=\"Back to content\">↩</a></p>\n</li>\n</ol>\n</section>\n"},
    {"footnote label is escaped", "x[^\"><b>]\n\n[^\"><b>]: n\n",
     "<p>x<sup class=\"footnote-ref\"><a href=\"#fn-%22%3E%3Cb%3E\" id=\"fnref-%22%3E%3Cb%3E\" data-footnote-ref>1</a></sup></p>\n"
     "<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-%22%3E%3Cb%3E\">\n<p>n <a href=\"#fnref-%22%3E%3Cb%3E\" "
     "class=\"footnote-backref\" data-footnote-backref aria-label=\"Back to content\">↩</a></p>\n</li>\n</ol>\n</section>\n"},
    {"alert note", "> [!NOTE]\n> a", "<div class=\"markdown-alert markdown-alert-note\">\n<p class=\"markdown-alert-title\">Not</p>\n<p>a</p>\n</div>\n"},
    {"alert tip", "> [!TIP]\n> a", "<div class=\"markdown-alert markdown-alert-tip\">\n<p class=\"markdown-alert-title\">İpucu</p>\n<p>a</p>\n</div>\n"},
    {"alert important", "> [!IMPORTANT]\n> a",
     "<div class=\"markdown-alert markdown-alert-important\">\n<p class=\"markdown-alert-title\">Önemli</p>\n<p>a</p>\n</div>\n"},
    {"alert warning", "> [!warning]\n> a",
     "<div class=\"markdown-alert markdown-alert-warning\">\n<p class=\"markdown-alert-title\">Uyarı</p>\n<p>a</p>\n</div>\n"},
    {"alert caution", "> [!CAUTION]\n>\n> a",
     "<div class=\"markdown-alert markdown-alert-caution\">\n<p class=\"markdown-alert-title\">Dikkat</p>\n<p>a</p>\n</div>\n"},
    {"alert marker must fill its line", "> [!NOTE] a\n> b", "<blockquote>\n<p>[!NOTE] a\nb</p>\n</blockquote>\n"},
    {"unknown alert stays a quote", "> [!HINT]\n> a", "<blockquote>\n<p>[!HINT]\na</p>\n</blockquote>\n"},
    {"inline math", "a $x_1 * y_2$ b", "<p>a <span class=\"math math-inline\">x_1 * y_2</span> b</p>\n"},
    {"display math", "$$\n\\sum_i <i>\n$$", "<p><span class=\"math math-display\">\\sum_i &lt;i&gt;</span></p>\n"},
    {"math fence", "```math\nx^2\n```", "<p><span class=\"math math-display\">x^2</span></p>\n"},
    {"prices are no math", "$5 and $6, $ a $", "<p>$5 and $6, $ a $</p>\n"},
    {"escaped dollar", "\\$x$", "<p>$x$</p>\n"},
    {"dollars in code", "`$x$`", "<p><code>$x$</code></p>\n"},
    {"definition list", "Term\n: one\n: two\n  more",
     "<dl>\n<dt>Term</dt>\n<dd>one</dd>\n<dd>two\nmore</dd>\n</dl>\n"},
    {"definition lists join", "A\n: a\n\nB *b*\n: b", "<dl>\n<dt>A</dt>\n<dd>a</dd>\n<dt>B <em>b</em></dt>\n<dd>b</dd>\n</dl>\n"},
    {"colon line alone is text", ": not a definition", "<p>: not a definition</p>\n"},
    {"fenced code language", "```c++ extra\nint a<b;\n```", "<pre><code class=\"language-c++\">int a&lt;b;\n</code></pre>\n"},
    {"code language is escaped", "```\"><script>\nx\n```",
     "<pre><code class=\"language-&quot;&gt;&lt;script&gt;\">x\n</code></pre>\n"},
    // Link targets.
    {"http link", "[a](http://x.y/p?q=1&r=2 \"t\")", "<p><a href=\"http://x.y/p?q=1&amp;r=2\" title=\"t\">a</a></p>\n"},
    {"https link", "[a](HTTPS://x.y)", "<p><a href=\"HTTPS://x.y\">a</a></p>\n"},
    {"mailto link", "[a](mailto:b@c.d)", "<p><a href=\"mailto:b@c.d\">a</a></p>\n"},
    {"fragment link", "[a](#b)", "<p><a href=\"#b\">a</a></p>\n"},
    {"autolink", "<https://x.y>", "<p><a href=\"https://x.y\">https://x.y</a></p>\n"},
    {"email autolink", "<b@c.d>", "<p><a href=\"mailto:b@c.d\">b@c.d</a></p>\n"},
    {"javascript link stays text", "[a *b*](javascript:alert(1))", "<p>a <em>b</em></p>\n"},
    {"javascript in capitals", "[a](JaVaScRiPt:alert(1))", "<p>a</p>\n"},
    {"javascript autolink", "<javascript:alert(1)>", "<p>javascript:alert(1)</p>\n"},
    {"entity-encoded javascript", "[a](&#106;avascript:x)", "<p>a</p>\n"},
    {"data link", "[a](data:text/html;base64,PHNjcmlwdD4=)", "<p>a</p>\n"},
    {"vbscript link", "[a](vbscript:x)", "<p>a</p>\n"},
    {"file link", "[a](file:///etc/passwd)", "<p>a</p>\n"},
    {"relative link", "[a](/x)", "<p>a</p>\n"},
    {"reference link", "[a][r]\n\n[r]: javascript:x", "<p>a</p>\n"},
    {"https image becomes a link", "![alt *t*](https://x.y/i.png)", "<p><a href=\"https://x.y/i.png\">alt t</a></p>\n"},
    {"data image stays its text", "![alt](data:image/png;base64,AA)", "<p>alt</p>\n"},
    {"quote in url is encoded", "[a](https://x.y/\"onmouseover=\"x)", "<p><a href=\"https://x.y/%22onmouseover=%22x\">a</a></p>\n"},
    // Raw HTML is text.
    {"inline html", "a <img src=x onerror=alert(1)> b", "<p>a &lt;img src=x onerror=alert(1)&gt; b</p>\n"},
    {"html block", "<script>\nalert(1)\n</script>", "<p class=\"raw-html\">&lt;script&gt;\nalert(1)\n&lt;/script&gt;</p>\n"},
    {"html comment", "<!-- x -->", "<p class=\"raw-html\">&lt;!-- x --&gt;</p>\n"},
    {"entities stay entities", "&lt;b&gt; &amp; &#x3C;", "<p>&lt;b&gt; &amp; &lt;</p>\n"},
    {"invalid utf-8 is replaced", "a\xff" "b", "<p>a\xEF\xBF\xBD" "b</p>\n"},
    // A footnote reference without its note stays text, all of it.
    {"unknown footnote over two lines", "hello [^\nworld] more", "<p>hello [^\nworld] more</p>\n"},
    {"unknown footnote with two-byte letters", "a [^çö\nüş] b", "<p>a [^çö\nüş] b</p>\n"},
    {"unknown footnote over three lines", "[^a\nb\nc]", "<p>[^a\nb\nc]</p>\n"},
};

TEST(Markdown, RendersTheTable) {
  for (const Case& c : kCases) EXPECT_EQ(render_html(c.markdown), c.html) << c.name;
}

// Text that holds a NUL (read as U+FFFD) inside an unknown footnote: every
// text node is valid UTF-8 and the whole text is there.
TEST(Markdown, FootnoteTextIsWholeCharacters) {
  const std::string input("[^\n\0a]", 6);
  const Doc doc = parse(input);
  std::string text;
  for (const Token& t : doc.tokens) {
    if (t.kind != Token::Kind::Text) continue;
    for (unsigned char c : t.text) EXPECT_NE(c, 0u);
    text += t.text;
  }
  EXPECT_EQ(text, "[^\n\xEF\xBF\xBD" "a]");
  EXPECT_EQ(render_html(input), "<p>[^\n\xEF\xBF\xBD" "a]</p>\n");
}

// A table row of `n` cells, each its column number.
std::string md_table_row(int n, int from = 0) {
  std::string row = "|";
  for (int i = 0; i < n; ++i) row += std::to_string(from + i) + "|";
  return row + "\n";
}
std::string md_table_delimiter(int n) {
  std::string row = "|";
  for (int i = 0; i < n; ++i) row += "-|";
  return row + "\n";
}
std::size_t md_count_of(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// Tables are bounded by their width and by the empty cells that fill short
// rows; past either limit the lines stay text, every one of them.
TEST(Markdown, TableLimitsKeepTheText) {
  // 1,000 columns make a table; 1,001 do not.
  std::string html = render_html(md_table_row(1000) + md_table_delimiter(1000) + md_table_row(1000, 5000));
  EXPECT_EQ(md_count_of(html, "<th>"), 1000u);
  EXPECT_EQ(md_count_of(html, "<td>"), 1000u);
  EXPECT_NE(html.find("<td>5999</td>"), std::string::npos);
  html = render_html(md_table_row(1001) + md_table_delimiter(1001) + md_table_row(1001, 5000));
  EXPECT_EQ(md_count_of(html, "<table>"), 0u);
  EXPECT_NE(html.find("|1000|"), std::string::npos);
  EXPECT_NE(html.find("|6000|"), std::string::npos);
  // A body row wider than the limit ends the table and stays text.
  html = render_html(md_table_row(2) + md_table_delimiter(2) + md_table_row(2, 10) + md_table_row(1001, 20));
  EXPECT_EQ(md_count_of(html, "<tr>"), 2u);
  EXPECT_NE(html.find("<p>|20|21|"), std::string::npos);
  EXPECT_NE(html.find("|1020|"), std::string::npos);
  // 1,000 columns and one-cell rows: each row adds 999 empty cells, so the
  // table takes rows until 100,000 are filled in (101 rows) and the rest
  // stays text.
  std::string rows;
  for (int i = 0; i < 300; ++i) rows += "r" + std::to_string(i) + "\n";
  const Doc doc = parse(md_table_row(1000) + md_table_delimiter(1000) + rows);
  std::size_t tr = 0, td = 0;
  std::string texts;
  for (const Token& t : doc.tokens) {
    if (t.kind == Token::Kind::Open && t.tag == "tr") ++tr;
    if (t.kind == Token::Kind::Open && t.tag == "td") ++td;
    if (t.kind == Token::Kind::Text) texts += t.text + " ";
  }
  EXPECT_EQ(tr, 1u + 101u);
  EXPECT_EQ(td, 101u * 1000u);
  for (int i = 0; i < 300; ++i) EXPECT_NE(texts.find("r" + std::to_string(i) + (i < 101 || i == 299 ? " " : "\n")), std::string::npos) << i;
  EXPECT_NE(texts.find("r100 r101\nr102\n"), std::string::npos);
}

TEST(Markdown, RawHtmlIsFlagged) {
  EXPECT_TRUE(parse("a <b>c</b>").raw_html);
  EXPECT_TRUE(parse("<div>\nx\n</div>").raw_html);
  EXPECT_FALSE(parse("a `<b>` c").raw_html);
}

TEST(Markdown, NoTextBecomesMarkup) {
  // Whatever the input, tags come only from the renderer's own set.
  const std::string nasty = "<a href=x>[y](javascript:z)</a> <svg/onload=1> ![q](x\"onerror=1) `</code>`\n\n<style>";
  const Doc doc = parse(nasty);
  for (const Token& t : doc.tokens) {
    if (t.kind == Token::Kind::Text) continue;
    EXPECT_TRUE(t.tag == "p" || t.tag == "code" || t.tag == "a") << t.tag;
    for (const Attr& a : t.attrs)
      if (a.name == "href") {
        EXPECT_TRUE(is_safe_link(a.value)) << a.value;
      }
  }
}

// Ten thousand nested quotes and brackets, a thousand nested list items and
// long runs of openers render without exhausting the stack; elements nest
// at most 64 deep and the text inside deeper ones stays.
TEST(Markdown, DeepNestingRenders) {
  constexpr int kDepth = 10000;
  const std::string quotes = std::string(kDepth, '>') + " a";
  std::string html = render_html(quotes);
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 2 * 64 + 1);
  EXPECT_EQ(md_count_of(html, "<blockquote>"), 64u);
  EXPECT_EQ(md_count_of(html, "</blockquote>"), 64u);
  EXPECT_NE(html.find("<blockquote>\na\n</blockquote>"), std::string::npos);
  const std::string brackets = std::string(kDepth, '[') + "a" + std::string(kDepth, ']');
  EXPECT_EQ(render_html(brackets), "<p>" + brackets + "</p>\n");
  std::string lists;
  for (int i = 0; i < 1000; ++i) lists += std::string(size_t(i) * 2, ' ') + "- x\n";
  html = render_html(lists);
  EXPECT_EQ(std::count(html.begin(), html.end(), '<'), 4 * 32);  // <ul><li></li></ul>, 64 deep
  EXPECT_EQ(md_count_of(html, "x"), 1000u);
  std::string emphasis;
  for (int i = 0; i < kDepth; ++i) emphasis += "*a ";
  EXPECT_FALSE(render_html(emphasis).empty());
  std::string dollars;
  for (int i = 0; i < 20000; ++i) dollars += "$a ";
  EXPECT_EQ(render_html(dollars), "<p>" + dollars.substr(0, dollars.size() - 1) + "</p>\n");
}

}  // namespace
}  // namespace web::markdown
