// The walk, the outline, element refs, search and text collection, over the
// scripted desktop.
#include <gtest/gtest.h>

#include <cctype>

#include "test_env.hpp"
#include "tw-daemon/src/computer/computer.hpp"
#include "tw-daemon/src/computer/scripted.hpp"

namespace tarnwell::computer::TW_UNIT_ID {
namespace {

using namespace std::chrono_literals;
using El = ScriptedEl;
using tarnwell::testing::error_of;

// Limits set high enough that the small scripted trees stay inside them. A test that wants a limit
// to bite lowers just that one: max_nodes through the parameter, budget or deep_depth on the
// returned struct.
WalkOptions options(std::size_t max_nodes = 6000) {
  WalkOptions o;
  o.budget = 2500ms;
  o.max_nodes = max_nodes;
  o.deep_depth = 90;
  return o;
}

// Ref numbers come from one process-wide counter: shown relative to `base`.
std::string relative(const std::string& text, uint64_t base) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Refs are printed in two forms, "[ref=e12]" on an element's own line and "[label](e12)" for a
    // link inside running text. npos is the largest size_t, so std::min picks whichever form comes
    // next, and gives npos only when neither is left.
    std::size_t a = text.find("[ref=e", at), b = text.find("](e", at);
    std::size_t hit = std::min(a, b);
    if (hit == std::string::npos) break;
    // Skips the matched prefix: "[ref=e" is 6 characters, "](e" is 3. With base 40, "[ref=e42]"
    // becomes "[ref=e2]". Both numbers must change if the printed forms do.
    std::size_t digits = hit + (hit == a ? 6 : 3);
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text, at, digits - at);
    // A prefix with no digits after it is copied as it stands, because stoull throws on an empty
    // string. The subtraction is unsigned, so base must be read before the refs in the text were
    // given out; an older ref would wrap to a huge number.
    if (end > digits) out += std::to_string(std::stoull(text.substr(digits, end - digits)) - base);
    at = end;
  }
  out.append(text, at);
  return out;
}

struct Rendered {
  std::string text;
  bool truncated = false;
};

// Walks `root` of the scripted desktop and renders it, refs numbered from e1.
Rendered render_raw(ScriptedDesktop& d, Computer<ScriptedDesktop>& c, std::string_view root,
                    std::size_t max_lines = 1000) {
  // The refs come from the engine's own table, so calling this twice on the same engine keeps the
  // numbers of elements already seen. The numbers in the result are still the raw process-wide
  // ones; callers pass the text through relative() when they compare it. A walk that yields no
  // root gives empty text.
  auto w = c.walk(d.el(root), options());
  Outline<El> o(c.refs(), max_lines);
  if (w.root) o.node(*w.root, 0, "");
  return {o.out, o.truncated};
}

// A fresh engine over `script`, its "root" rendered with refs numbered from e1.
Rendered render(std::string_view script, std::size_t max_lines = 1000) {
  ScriptedDesktop d(script);
  Computer<ScriptedDesktop> c(d);
  // Read before anything is rendered, so the first element given a ref gets base + 1 and shows as
  // e1. This holds only while nothing else in the process hands out refs in between.
  const uint64_t base = LAST_REF.load();
  Rendered r = render_raw(d, c, "root", max_lines);
  r.text = relative(r.text, base);
  return r;
}

// One look through the main rules together: the heading takes its label from its text and does not
// repeat it, the unlabelled group vanishes while the unlabelled toolbar keeps its line, and the
// link joins the texts around it, with the full stop attached without a space. The link still uses
// up a number, e6. "editable" is not printed as a state.
TEST(ComputerOutline, Example) {
  const char* script = R"({"focus": "subject", "roots": [
    {"id": "root", "role": "window", "label": "Inbox", "children": [
      {"role": "toolbar", "children": [{"role": "button", "label": "Reply", "flags": ["disabled"]}]},
      {"role": "heading", "level": 2, "children": [{"role": "text", "value": "Today"}]},
      {"id": "subject", "role": "textbox", "label": "Subject", "value": "Weekly notes", "flags": ["editable"]},
      {"role": "group", "children": [
        {"role": "text", "value": "Read the"},
        {"role": "link", "label": "terms", "children": [{"role": "text", "value": "terms"}]},
        {"role": "text", "value": "."}]}]}]})";
  EXPECT_EQ(render(script).text,
            "- window \"Inbox\" [ref=e1]\n"
            "  - toolbar [ref=e2]\n"
            "    - button \"Reply\" [ref=e3] [disabled]\n"
            "  - heading \"Today\" [ref=e4] [level=2]\n"
            "  - textbox \"Subject\" [ref=e5] [focused]: Weekly notes\n"
            "  - text: Read the [terms](e6).\n");
}

// One row of the table below. The window around the children is the same for each row, so a row
// states only what differs.
struct Case {
  const char* name;
  const char* children;  // JSON list: the children of a window "W"
  const char* lines;     // expected lines below the window's
  // Id of the element that has the focus; null leaves the "focus" key out of the script.
  const char* focus = nullptr;
};

TEST(ComputerOutline, Cases) {
  // Expected refs start at e2 because the window takes e1. Elements that get no line of their own,
  // such as an unlabelled group or a text, use no number, so a wrong number here often means that
  // a hidden element was given a ref. In the state words case the flags are listed in roughly the
  // reverse of the expected order, which shows that the output order does not follow the script.
  const std::vector<Case> cases = {
      {"equal texts apart give one line",
       R"([{"role": "group", "children": [{"role": "text", "value": "Hello"}]},
           {"role": "group", "children": [{"role": "text", "value": " Hello "}]}])",
       "  - text: Hello\n"},
      {"equal texts side by side are one run",
       R"([{"role": "text", "value": "Hello"}, {"role": "text", "value": "Hello"}])",
       "  - text: Hello Hello\n"},
      {"a text equal to its parent's label",
       R"([{"role": "list", "label": "Fruits", "children": [{"role": "text", "value": "Fruits"},
                                                             {"role": "button", "label": "Add"}]}])",
       "  - list \"Fruits\" [ref=e2]\n    - button \"Add\" [ref=e3]\n"},
      {"a blank text", R"([{"role": "text", "value": "  ", "label": " "}])", ""},
      {"a text's label when its value is blank", R"([{"role": "text", "value": " ", "label": "Shown"}])",
       "  - text: Shown\n"},
      {"an unlabelled group moves its children up",
       R"([{"role": "group", "children": [{"role": "group", "children": [{"role": "button", "label": "A"}]}]}])",
       "  - button \"A\" [ref=e2]\n"},
      {"a focused unlabelled group keeps its line",
       R"([{"id": "g", "role": "group", "children": [{"role": "button", "label": "A"}]}])",
       "  - group [ref=e2] [focused]\n    - button \"A\" [ref=e3]\n", "g"},
      {"an unlabelled childless button still shows", R"([{"role": "button"}])", "  - button [ref=e2]\n"},
      {"an unlabelled childless heading does not", R"([{"role": "heading", "level": 1}])", ""},
      {"an unlabelled editable field shows", R"([{"role": "textbox", "flags": ["editable"]}])",
       "  - textbox [ref=e2]\n"},
      {"a button labelled by its text",
       R"([{"role": "button", "children": [{"role": "text", "value": "OK"}]}])", "  - button \"OK\" [ref=e2]\n"},
      {"a list of items holding buttons has no leaf label",
       R"([{"role": "list", "children": [
            {"role": "cell", "children": [{"role": "button", "label": "One"}]},
            {"role": "cell", "children": [{"role": "button", "label": "Two"}]}]}])",
       "  - list [ref=e2]\n    - cell [ref=e3]\n      - button \"One\" [ref=e4]\n    - cell [ref=e5]\n"
       "      - button \"Two\" [ref=e6]\n"},
      {"image labels when there are no texts",
       R"([{"role": "button", "children": [{"role": "img", "label": " Star "}, {"role": "img", "label": "Big"}]}])",
       "  - button \"Star Big\" [ref=e2]\n"},
      {"an image repeating its parent's label",
       R"([{"role": "link", "label": "Home", "children": [{"role": "img", "label": "Home"},
                                                            {"role": "img", "label": "Logo"}]},
           {"role": "cell", "label": "Save", "children": [{"role": "img", "label": "Save"}]}])",
       "  - link \"Home\" [ref=e2]\n    - img \"Logo\" [ref=e3]\n  - cell \"Save\" [ref=e4]\n"},
      {"a password field",
       R"([{"role": "textbox", "label": "Password", "value": "hunter2", "flags": ["secure", "editable"]}])",
       "  - textbox \"Password\" [ref=e2] [password]\n"},
      {"a value equal to the label", R"([{"role": "textbox", "label": "Name", "value": " Name", "flags": ["editable"]}])",
       "  - textbox \"Name\" [ref=e2]\n"},
      {"two links alone render one by one",
       R"([{"role": "link", "label": "A"}, {"role": "link", "label": "B"}])",
       "  - link \"A\" [ref=e2]\n  - link \"B\" [ref=e3]\n"},
      {"running text with punctuation",
       R"J([{"role": "text", "value": "See"}, {"role": "link", "label": "the [docs]"},
           {"role": "text", "value": ", then"}, {"role": "link", "children": [{"role": "text", "value": "go"}]},
           {"role": "text", "value": "! (or not)"}, {"role": "text", "value": ")"}])J",
       "  - text: See [the docs](e2), then [go](e3)! (or not))\n"},
      {"a focused link breaks the run",
       R"([{"role": "text", "value": "Go"}, {"id": "l", "role": "link", "label": "here"}, {"role": "text", "value": "now"}])",
       "  - text: Go\n  - link \"here\" [ref=e2] [focused]\n  - text: now\n", "l"},
      {"a link with a button inside is no inline text",
       R"([{"role": "text", "value": "Go"},
           {"role": "link", "label": "x", "children": [{"role": "button", "label": "B"}]}])",
       "  - text: Go\n  - link \"x\" [ref=e2]\n    - button \"B\" [ref=e3]\n"},
      {"state words in bit order, level, url and value",
       R"([{"role": "row", "label": "R", "value": "v", "url": "https://a.example/", "level": 3,
            "flags": ["password", "collapsed", "expanded", "mixed", "checked", "selected", "disabled"]},
           {"role": "document", "label": "Doc", "url": "https://b.example/", "value": "text here"}])",
       "  - row \"R\" [ref=e2] [level=3] [disabled] [selected] [checked] [mixed] [expanded] [collapsed] [password] "
       "[url=https://a.example/]\n"
       "  - document \"Doc\" [ref=e3] [url=https://b.example/]: text here\n"},
      {"labels and values are clipped and quoted",
       R"([{"role": "button", "label": "say \"hi\"\n  there"}])", "  - button \"say \\\"hi\\\" there\" [ref=e2]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Splices the row into a full script. The focus key sits beside "roots", not inside the
    // window, so the window's list has to be closed before it is added.
    std::string script = std::string(R"({"roots": [{"id": "root", "role": "window", "label": "W", "children": )") +
                         c.children + "}]" + (c.focus ? std::string(R"(, "focus": ")") + c.focus + "\"" : "") + "}";
    // The whole text is compared, so an extra line fails as surely as a missing one. A row with
    // empty lines expects the window alone.
    EXPECT_EQ(render(script).text, std::string("- window \"W\" [ref=e1]\n") + c.lines);
  }
}

TEST(ComputerOutline, LeafLabelStopsPastTwoHundredBytes) {
  // Sizes chosen around the limit: 150 + 50 is exactly 200 and still makes a label, 150 + 51 is
  // one byte too many. The space that joins the two texts is not part of that sum.
  const std::string a(150, 'a'), b(50, 'b'), c(51, 'c');
  // Each text sits in a group of its own. Side by side they would form one run and the second case
  // would print one text line instead of two.
  auto script = [&](const std::string& second) {
    return R"({"roots": [{"id": "root", "role": "heading", "children": [
      {"role": "group", "children": [{"role": "text", "value": ")" + a + R"("}]},
      {"role": "group", "children": [{"role": "text", "value": ")" + second + R"("}]}]}]})";
  };
  // The label is accepted at 200 bytes but then clipped for display: 150 a's, a space and 9 b's
  // make 160 characters, followed by the ellipsis.
  EXPECT_EQ(render(script(b)).text, "- heading \"" + a + " " + b.substr(0, 9) + "\u2026\" [ref=e1]\n");
  // Past the limit the heading gets no label at all rather than a shortened one, and its texts are
  // printed below it so that nothing is lost.
  EXPECT_EQ(render(script(c)).text, "- heading [ref=e1]\n  - text: " + a + "\n  - text: " + c + "\n");
}

TEST(ComputerOutline, MaxLines) {
  std::string kids;
  for (int i = 0; i < 30; ++i)
    kids += std::string(i ? "," : "") + R"({"role": "list", "label": "L)" + std::to_string(i) +
            R"(", "children": [{"role": "button", "label": "B"}]})";
  auto r = render(R"({"roots": [{"id": "root", "role": "window", "label": "W", "children": [)" + kids + "]}]}", 20);
  EXPECT_TRUE(r.truncated);
  std::vector<std::string> lines;
  // Collects only lines that end in a newline, so a last line cut off halfway would not be counted
  // and the size check below would fail.
  for (std::size_t at = 0, nl; (nl = r.text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[18], "    - button \"B\" [ref=e19]");
  EXPECT_EQ(lines[19], "  - list \"L9\" [ref=e20]");  // its button is refused
  // Exactly max_lines lines is not truncated.
  EXPECT_FALSE(render(R"({"roots": [{"id": "root", "role": "button", "label": "x"}]})", 1).truncated);
}

// ---- The walk ----

TEST(ComputerWalk, NodeLimitKeepsWhatWasRead) {
  ScriptedDesktop d(R"({"roots": [{"id": "root", "role": "list", "children": [
    {"id": "a", "role": "button", "children": [{"id": "a1", "role": "text"}]},
    {"id": "b", "role": "button"}, {"id": "c", "role": "button"}]}]})");
  Computer<ScriptedDesktop> c(d);
  // The walk goes depth first, so the three reads are spent on root, a and a1. Reading level by
  // level would have kept b and lost a1.
  auto r = c.walk(d.el("root"), options(3));
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.count, 3u);
  ASSERT_TRUE(r.root);
  ASSERT_EQ(r.root->children.size(), 1u);
  EXPECT_EQ(r.root->children[0].children.size(), 1u);
  // Later siblings are not even tried.
  EXPECT_EQ(d.calls(), (std::vector<std::string>{"focused_element", "read_el root children", "read_el a children",
                                                 "read_el a1 children"}));
}

TEST(ComputerWalk, BudgetOnTheVirtualClock) {
  // Not passed to anything; it takes effect by being alive while the walk runs, so it is not an
  // unused variable. The script's read costs move this clock, which keeps the test exact and free
  // of real waiting.
  tw::VirtualClock clock;
  ScriptedDesktop d(R"({"read_cost_ms": 100, "roots": [{"id": "root", "role": "list", "children": [
    {"id": "a", "role": "button"}, {"id": "b", "role": "button", "cost_ms": 0},
    {"id": "c", "role": "button"}, {"id": "d", "role": "button"}]}]})");
  Computer<ScriptedDesktop> c(d);
  auto o = options();
  // Between two read starts, at 200 and 300 ms, so the outcome does not hang on whether the limit
  // itself is included.
  o.budget = 250ms;
  auto r = c.walk(d.el("root"), o);
  // root at 0, a at 100, b at 200 (free), c at 200; d would start at 300.
  EXPECT_TRUE(r.truncated);
  // The budget is checked before a read, not after: c starts at 200 and is kept although it
  // finishes at 300, past the 250 ms. What was read before the cut stays in the tree.
  EXPECT_EQ(r.count, 4u);
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.root->children.size(), 3u);
}

TEST(ComputerWalk, DeepNodesKeptWithoutChildren) {
  ScriptedDesktop d(R"({"roots": [{"id": "root", "role": "group", "children": [
    {"id": "mid", "role": "group", "children": [{"id": "deep", "role": "group", "children": [{"id": "below", "role": "button"}]}]}]}]})");
  Computer<ScriptedDesktop> c(d);
  auto o = options();
  // The root is depth 0, so mid is 1 and deep is 2. The node at the limit is still read and kept,
  // but its children are not asked for.
  o.deep_depth = 2;
  auto r = c.walk(d.el("root"), o);
  // Stopping at the depth limit does not count as truncation, unlike running out of nodes or time.
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.count, 3u);
  ASSERT_TRUE(r.root);
  const auto& deep = r.root->children.at(0).children.at(0);
  EXPECT_TRUE(deep.children.empty());
  // A read that also asks for children is recorded with " children" at the end. Its absence shows
  // that the children were not requested, rather than fetched and thrown away.
  EXPECT_EQ(d.calls().back(), "read_el deep");
}

TEST(ComputerWalk, FailuresMarkersFocusAndClip) {
  ScriptedDesktop d(R"J({"focus": "f", "roots": [
    {"id": "root", "role": "window", "frame": [500, 500, 10, 10], "flags": ["focused"], "children": [
      {"id": "gone", "role": "group", "fail": "the element is gone", "children": [{"id": "x", "role": "button"}]},
      {"id": "mark", "role": "marker"},
      {"id": "f", "role": "button", "frame": [10, 10, 20, 20]},
      {"id": "out", "role": "group", "frame": [200, 10, 20, 20], "children": [{"id": "y", "role": "button"}]},
      {"id": "zero", "role": "button", "frame": [300, 300, 0, 0]},
      {"id": "thin", "role": "button", "frame": [10, 10, 1, 20]},
      {"id": "touch", "role": "button", "frame": [100, 10, 20, 20]},
      {"id": "noframe", "role": "button"}]},
    {"id": "rootmark", "role": "marker"},
    {"id": "bad", "role": "window", "fail": "cannot read the element (AX error -25204)"}]})J");
  Computer<ScriptedDesktop> c(d);
  auto o = options();
  // Covers x and y from 0 to 100. "out" lies wholly outside, and "touch" begins at x = 100, so it
  // shares only an edge and is dropped too. "thin" is inside but one unit wide, and is dropped for
  // that. "zero" and "noframe" have no usable frame to judge by, so they are kept, although "zero"
  // is placed at 300, 300.
  o.clip = Rect{0, 0, 100, 100};
  auto r = c.walk(d.el("root"), o);
  ASSERT_TRUE(r.root);  // the root is never clipped
  EXPECT_FALSE(r.root->info.has(flag::focused));  // the read's own bit is replaced
  std::vector<std::string> kept;
  for (const auto& n : r.root->children) kept.push_back(d.name(n.el));
  // The failed element and the marker are left out without ending the walk: their later siblings
  // are still read.
  EXPECT_EQ(kept, (std::vector<std::string>{"f", "zero", "noframe"}));
  EXPECT_TRUE(r.root->children[0].info.has(flag::focused));
  EXPECT_FALSE(r.truncated);
  // The root and its eight children make nine; x and y are missing from the count.
  EXPECT_EQ(r.count, 9u);  // failed reads count; children of left-out elements are never read
  // A marker is left out even when it is the root, which leaves the result without a root. Callers
  // have to test for that before using it.
  EXPECT_FALSE(c.walk(d.el("rootmark"), o).root);
  auto bad = c.walk(d.el("bad"), o);
  EXPECT_FALSE(bad.root);
  EXPECT_EQ(bad.count, 1u);
}

// ---- Refs ----

TEST(ComputerRefs, StableAcrossLooks) {
  ScriptedDesktop d(R"({"roots": [{"id": "root", "role": "window", "label": "W", "children": [
    {"id": "b", "role": "button", "label": "Go"}]}]})");
  Computer<ScriptedDesktop> c(d);
  const uint64_t base = LAST_REF.load();
  // Uses render_raw because both looks must share one engine and its ref table; render() would
  // build a new one each time.
  const std::string first = render_raw(d, c, "root").text;
  // Changes what the element says but not which element it is, so the ref has to survive.
  d.set_label("b", "Went");
  const std::string second = render_raw(d, c, "root").text;
  EXPECT_EQ(LAST_REF.load(), base + 2);  // no new numbers the second time
  EXPECT_EQ(relative(second, base), "- window \"W\" [ref=e1]\n  - button \"Went\" [ref=e2]\n");
  EXPECT_NE(first, second);
  const auto& e = c.refs().get("e" + std::to_string(base + 2));
  EXPECT_EQ(d.name(e.el), "b");
  EXPECT_EQ(e.info.label, "Went");  // the latest description
}

TEST(ComputerRefs, SharedHashesAndLatestInfo) {
  Refs<El> refs;
  Info one, two;
  one.label = "one";
  two.label = "two";
  // Two different elements with the same second value, 7, the shared hash of the test's name. The
  // table must compare the elements themselves; going by the hash alone would merge them and send
  // an action to the wrong one.
  const El a{1, 7}, b{2, 7};
  const uint64_t ra = refs.add(a, one), rb = refs.add(b, one);
  EXPECT_NE(ra, rb);
  // Adding a known element returns its old number and replaces its description. The entry of the
  // other element with that hash must stay untouched.
  EXPECT_EQ(refs.add(b, two), rb);
  EXPECT_EQ(refs.get("e" + std::to_string(rb)).info.label, "two");
  EXPECT_EQ(refs.get("e" + std::to_string(ra)).info.label, "one");
  EXPECT_EQ(refs.get("e" + std::to_string(ra)).el, a);
}

TEST(ComputerRefs, WrittenForms) {
  Refs<El> refs;
  const uint64_t n = refs.add(El{12, 12}, Info{});
  const std::string num = std::to_string(n);
  // Spaces around the ref are trimmed, then "ref=" and "e" may each be repeated or absent, and a
  // plus sign before the digits is accepted. All of these must lead to the same element.
  for (const std::string& ok : {"e" + num, "ref=e" + num, num, "+" + num, " +" + num + " ", "ref=ref=e" + num,
                                "ee" + num, "\te" + num + "\n", "ref=" + num})
    EXPECT_EQ(refs.get(ok).el, (El{12, 12})) << ok;
  // A number that has not been given out yet. It gets the "unknown ref" message, whereas one at or
  // below the counter that is missing from the table is reported as expired.
  const uint64_t past = LAST_REF.load() + 1000;
  const std::string big = "e" + std::to_string(past);
  struct Case {
    std::string text;
    std::string error;
  };
  // Text that is no number is told apart from a number that leads nowhere. A capital E and square
  // brackets are not stripped, so they fail as digits. "e" leaves nothing to parse, while a lone
  // "+" is an invalid digit. Twenty nines exceed the 64-bit maximum of 18446744073709551615.
  // Messages repeat the text as it was typed, which is why " e0 " keeps its spaces.
  const std::vector<Case> cases = {
      {"E12", R"("E12" is not a ref; refs look like e12: invalid digit found in string)"},
      {"[ref=e1]", R"("[ref=e1]" is not a ref; refs look like e12: invalid digit found in string)"},
      {"-12", R"("-12" is not a ref; refs look like e12: invalid digit found in string)"},
      {"e12x", R"("e12x" is not a ref; refs look like e12: invalid digit found in string)"},
      {"e", R"("e" is not a ref; refs look like e12: cannot parse integer from empty string)"},
      {"+", R"("+" is not a ref; refs look like e12: invalid digit found in string)"},
      {"e99999999999999999999", R"("e99999999999999999999" is not a ref; refs look like e12: number too large to fit in target type)"},
      {"say \"e1\"", R"("say \"e1\"" is not a ref; refs look like e12: invalid digit found in string)"},
      {"e0", "e0 is from an earlier look that has expired; take a new snapshot"},
      {" e0 ", " e0  is from an earlier look that has expired; take a new snapshot"},
      {big, "unknown ref " + big + "; take a new snapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { refs.get(c.text); }), c.error) << c.text;
}

TEST(ComputerRefs, EarlierEngineAndFullTable) {
  Refs<El> earlier;
  // The counter is shared by all tables, so a number from one table cannot be mistaken for an
  // element of another: here it is simply missing, and reported as expired.
  const uint64_t old = earlier.add(El{1, 1}, Info{});
  Refs<El> refs;
  EXPECT_EQ(error_of([&] { refs.get("e" + std::to_string(old)); }),
            "e" + std::to_string(old) + " is from an earlier look that has expired; take a new snapshot");

  const uint64_t first = refs.add(El{0, 0}, Info{});
  // Starts at 1 because element 0 is already in, which fills the table to exactly kMaxEntries
  // without going over.
  for (uint32_t i = 1; i < Refs<El>::kMaxEntries; ++i) refs.add(El{i, i}, Info{});
  EXPECT_EQ(refs.size(), Refs<El>::kMaxEntries);
  EXPECT_EQ(refs.add(El{0, 0}, Info{}), first);  // still known: no new number, nothing dropped
  // A new element in a full table clears it and is then the only entry. This needs an element not
  // added above, so kMaxEntries may not exceed 50,000 or this one would already be known.
  const uint64_t next = refs.add(El{50'000, 50'000}, Info{});
  EXPECT_EQ(refs.size(), 1u);
  EXPECT_EQ(error_of([&] { refs.get("e" + std::to_string(first)); }),
            "e" + std::to_string(first) + " is from an earlier look that has expired; take a new snapshot");
  // After the clearing, even an element seen before gets a new number. Giving it the old one back
  // would make a ref just reported as expired work again.
  const uint64_t again = refs.add(El{0, 0}, Info{});
  EXPECT_GT(again, next);
  EXPECT_EQ(refs.get("e" + std::to_string(again)).el, (El{0, 0}));
}

// ---- Search, text and documents ----

Node<El> tree(ScriptedDesktop& d, std::string_view root) {
  // The engine lives only for this call; the tree is moved out and does not need it. The root is
  // used unchecked, so pass only elements that the walk keeps. The desktop stays with the caller,
  // who needs it to turn elements back into names.
  Computer<ScriptedDesktop> c(d);
  return std::move(*c.walk(d.el(root), options()).root);
}

TEST(ComputerSearch, MatchesRolesAndPaths) {
  ScriptedDesktop d(R"({"roots": [{"id": "root", "role": "window", "label": "Mail", "children": [
    {"role": "list", "label": "Messages", "children": [
      {"role": "group", "label": "ignored wrapper", "children": [
        {"role": "row", "label": "Row \"1\"", "children": [
          {"id": "open", "role": "button", "label": "Open ÉCOLE"},
          {"id": "t", "role": "text", "value": "open me"}]}]}]},
    {"id": "pw", "role": "textbox", "label": "Password", "value": "open sesame", "flags": ["secure"]},
    {"id": "v", "role": "textbox", "label": "Search", "value": "Open files"}]}]})");
  Node<El> n = tree(d, "root");
  // Turns each hit into "id @ path" so that one comparison covers which elements matched, their
  // order and the path shown.
  auto find = [&](std::string needle, std::optional<std::string> role) {
    std::vector<std::string> path;
    std::vector<Hit<El>> hits;
    search(n, needle, role, path, hits);
    // The search uses path as a stack of the ancestors it is inside, so each level must take off
    // what it put on. A leftover entry would show up in the paths of later hits.
    EXPECT_TRUE(path.empty());
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(d.name(h.el) + " @ " + h.path);
    return out;
  };
  // Labels and values both count, and case does not. The path shows at most the last two ancestors
  // here: open sits under window, list, group and row, but the group is skipped and the window
  // falls off the front. "pw" is absent although its value starts with "open".
  EXPECT_EQ(find("open", std::nullopt),
            (std::vector<std::string>{"open @ list \"Messages\" > row \"Row \\\"1\\\"\"",
                                      "t @ list \"Messages\" > row \"Row \\\"1\\\"\"", "v @ window \"Mail\""}));
  // The role narrows the hits but not the path: list and row still appear although only buttons
  // were asked for.
  EXPECT_EQ(find("open", std::string("button")), (std::vector<std::string>{"open @ list \"Messages\" > row \"Row \\\"1\\\"\""}));
  EXPECT_EQ(find("\u00e9cole", std::nullopt).size(), 1u);  // full Unicode lower case
  EXPECT_TRUE(find("sesame", std::nullopt).empty());        // never a password's value
}

TEST(ComputerSearch, CollectTextAndDocuments) {
  ScriptedDesktop d(R"({"roots": [{"id": "root", "role": "window", "label": "W", "children": [
    {"role": "text", "value": "Hello"}, {"role": "text", "value": " Hello "},
    {"role": "textbox", "label": "Name", "value": "Ada", "flags": ["editable"]},
    {"role": "textbox", "label": "Empty", "flags": ["editable"]},
    {"role": "textbox", "label": "Password", "value": "x", "flags": ["secure", "editable"], "children": [{"role": "text", "value": "hidden"}]},
    {"role": "button", "label": "Leaf"},
    {"role": "list", "label": "Parent", "children": [{"role": "text", "value": "Child"}]},
    {"role": "group", "children": [{"role": "document", "url": "https://inner.example/"}]},
    {"role": "document", "url": "https://second.example/", "children": [{"role": "text", "value": "x"}]}]}]})");
  Node<El> n = tree(d, "root");
  std::vector<std::string> texts;
  collect_text(n, texts);
  // " Hello " is trimmed and dropped as a repeat. A field gives its value rather than its label,
  // an element without children gives its label, and a list with children gives only what is
  // inside it. The password field adds nothing, not even its child text. The order matters: the
  // final "x" comes from the second document; one leaking from the password field would stand
  // before "Leaf".
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "Ada", "Leaf", "Child", "x"}));
  // The inner document has no children, and being nested in a group does not hide it. The last
  // child is a document with text in it, so searched alone it gives false.
  EXPECT_TRUE(has_empty_document(n));
  EXPECT_FALSE(has_empty_document(n.children.back()));
  // The first url in tree order wins, even though the second document is nearer the root.
  EXPECT_EQ(find_url(n), "https://inner.example/");
  EXPECT_EQ(find_url(n.children.front()), std::nullopt);
}

TEST(ComputerScripted, BadScriptsAndRecordedCalls) {
  // In turn: broken JSON, a list where an object is expected, an unknown flag, a frame with two
  // numbers, a repeated id, and a focus on an element that does not exist. Each must throw in the
  // constructor, so that a typing error in a script cannot pass as an odd desktop.
  for (const char* bad : {"[", "[]", R"({"roots": [{"flags": ["shiny"]}]})", R"({"roots": [{"frame": [1, 2]}]})",
                          R"({"roots": [{"id": "a"}, {"id": "a"}]})", R"({"focus": "nobody"})"}) {
    try {
      ScriptedDesktop d(bad);
      // Records the failure without leaving the loop, so the remaining scripts are still tried.
      ADD_FAILURE() << bad;
    } catch (const tw::Error& e) {
      // Two openings are accepted because a script can be well formed and still name a missing
      // element, as the focus case does.
      EXPECT_TRUE(std::string(e.message()).starts_with("bad desktop script: ") ||
                  std::string(e.message()).starts_with("no scripted element"))
          << e.message();
    }
  }
  ScriptedDesktop d(R"({"frontmost": 20, "apps": [
    {"name": "Mail", "pid": 10, "windows": [{"id": "m1", "role": "window", "label": "Inbox"}]},
    {"name": "Notes", "pid": 20, "windows": [{"id": "n1", "role": "window", "label": "A", "children": [
      {"id": "field", "role": "textbox", "flags": ["editable"], "actions": ["AXPress"]}]},
      {"id": "n2", "role": "window", "label": "B"}]}]})");
  auto apps = d.apps(true);
  ASSERT_EQ(apps.size(), 2u);
  // The frontmost app comes first although the script lists Mail before it.
  EXPECT_EQ(apps[0], (App{"Notes", {"A", "B"}, 20, true}));
  EXPECT_EQ(apps[1], (App{"Mail", {"Inbox"}, 10, false}));
  // The field is nested inside a window, so its pid and window have to be found through the
  // elements above it.
  EXPECT_EQ(d.pid_of(d.el("field")), 20);
  EXPECT_EQ(d.window_of(d.el("field")), d.el("n1"));
  // Typing changes the scripted element itself, so a later read sees the new value. The window
  // below is not editable and refuses with false instead of throwing.
  EXPECT_TRUE(d.type_into(d.el("field"), "hi", true));
  EXPECT_EQ(d.info(d.el("field")).value, "hi");
  EXPECT_FALSE(d.type_into(d.el("n2"), "hi", false));
  d.activate(10, d.el("m1"));
  EXPECT_EQ(d.frontmost(), 10);
  EXPECT_EQ(d.windows(d.app(10)), (std::vector<El>{d.el("m1")}));
  EXPECT_EQ(error_of([&] { d.app(99); }), "no such app");
  // The failed lookup is recorded as well, so a test can see attempts and not just successes.
  EXPECT_EQ(d.calls().back(), "app 99");
}

}  // namespace
}  // namespace tarnwell::computer::TW_UNIT_ID
