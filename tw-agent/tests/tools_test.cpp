/*
 * Checks the JSON helpers and the unified diff that turn tool data into display text. Small cases
 * use tables of exact results; larger and random ones are compared with independent references:
 * the JSON library's own writer, a dynamic-programming count of edits, and the diff and patch
 * commands, which must be installed. The random generators have fixed seeds, so a failing input
 * comes back on the next run. Previews and diffs are both held to 65,536 bytes, marker included.
 */
#include "tw-agent/src/tools.hpp"

#include <cstdio>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tw-agent/tests/test_files.hpp"

#include "tw-protocol/src/base/files.hpp"

namespace tw_agent {
namespace {

using tw_agent_test::put;
using tw_agent_test::run_command;

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ToolJson, StrField) {
  const json v = json::parse(R"({"a":"x","n":1,"z":null})");
  EXPECT_EQ(str_field(v, "a"), "x");
  EXPECT_EQ(str_field(v, "n"), std::nullopt);
  EXPECT_EQ(str_field(v, "z"), std::nullopt);
  EXPECT_EQ(str_field(v, "missing"), std::nullopt);
  // A value that is no object gives nullopt instead of an exception, even when an array holds the
  // key as an element.
  EXPECT_EQ(str_field(json::array({"a"}), "a"), std::nullopt);
}

TEST(ToolJson, ContentText) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  // A plain string is returned whole, even when empty. In an array, text parts and an "[image]"
  // placeholder are joined by newlines, and entries that give no text are skipped. The result is
  // nullopt when no entry gave anything, which differs from "" for a text part that is itself
  // empty.
  const std::vector<Case> cases = {
      {R"("whole text")", "whole text"},
      {R"("")", ""},
      {R"([{"type":"image","source":{}},{"type":"text","text":"hi"}])", "[image]\nhi"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\nb"},
      {R"([])", std::nullopt},
      {R"([{"type":"text"},{"type":"text","text":5},1,"s",{"type":"other","text":"x"}])", std::nullopt},
      {R"([{"type":"text","text":""}])", ""},
      {R"(42)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"type":"text","text":"obj"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(content_text(json::parse(c.content)), c.want);
  }
}

TEST(ToolJson, PreviewJson) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  // A top-level null has no preview. Keys come out sorted, because the library's default object
  // type is an ordered map, and empty containers stay on one line at any depth.
  const std::vector<Case> cases = {
      {"null", std::nullopt},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("s")", R"("s")"},
      {"12", "12"},
      {"true", "true"},
      {R"({"z":1,"a":"x"})", "{\n  \"a\": \"x\",\n  \"z\": 1\n}"},
      {R"({"k":[1,{"b":[]}],"e":{}})", "{\n  \"e\": {},\n  \"k\": [\n    1,\n    {\n      \"b\": []\n    }\n  ]\n}"},
      {R"({"q":"a\"b\nc"})", "{\n  \"q\": \"a\\\"b\\nc\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(preview_json(json::parse(c.value)), c.want);
  }
}

TEST(ToolJson, PreviewJsonIsCut) {
  auto p = preview_json(json(std::string(70'000, 'x')));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 65'536u);
  EXPECT_EQ(p->substr(65'520), "\n\xe2\x80\xa6 [truncated]");
}

// Deep nesting is written without exhausting the stack or the memory, and
// gives the same text as the library's writer where that one copes.
TEST(ToolJson, PreviewJsonOfDeepAndRandomValues) {
  const std::string marker = "\n\xe2\x80\xa6 [truncated]";
  // Indentation grows by two blanks per level, so the full text takes about 2 * depth * depth
  // bytes: 50 MB for 5,000 levels and 180 GB for 300,000. The writer therefore has to stop at the
  // limit rather than build the whole text and cut it.
  for (size_t depth : {300'000u, 5'000u}) {
    SCOPED_TRACE(depth);
    json deep = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    auto p = preview_json(deep);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 65'536u);
    EXPECT_EQ(p->substr(0, 6), "[\n  [\n");
    EXPECT_EQ(p->substr(65'520), marker);
  }
  std::mt19937 rng(42);
  std::function<json(int)> random_value = [&](int depth) -> json {
    // Beyond depth 4 the choice is limited to the five scalar cases, which ends the recursion.
    // With at most three children per container, a value has at most 3^5 = 243 leaves and its text
    // stays well below the cut.
    switch (rng() % (depth > 4 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return int64_t(rng()) - int64_t(rng());
      case 3: return double(rng()) / 7.0;
      case 4: {
        std::string s;
        // One byte at a time is picked from 11, so the multi-byte characters are often torn and
        // the string is invalid UTF-8. The comparison below needs the replace handler for this, as
        // the library's strict mode throws on such text.
        for (int i = int(rng() % 6); i > 0; --i) s += "a\"\\\n\t\x01\xc3\xa9\xe2\x82\xac"[rng() % 11];
        return s;
      }
      case 5: {
        json a = json::array();
        for (int i = int(rng() % 4); i > 0; --i) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        for (int i = int(rng() % 4); i > 0; --i) o["k" + std::to_string(rng() % 10) + "\"\xc3\xa9"] = random_value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    json v = random_value(0);
    // For a top-level null the library writes "null" while preview_json gives nullopt, so the two
    // cannot be compared.
    if (v.is_null()) continue;
    EXPECT_EQ(preview_json(v), v.dump(2, ' ', false, json::error_handler_t::replace)) << v.dump();
  }
  json big = json::array();
  for (int i = 0; i < 20'000; ++i) big.push_back({{"key", i}});
  EXPECT_EQ(preview_json(big), big.dump(2).substr(0, 65'520) + marker);
}

// ---- unified diff ---------------------------------------------------------

std::string get(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(UnifiedDiff, ExactForms) {
  struct Case {
    const char* name;
    const char* old_text;
    const char* new_text;
    const char* want;
  };
  // A side without lines is written as "0,0", and a count of 1 is left out, as in "+1". The note
  // about a missing newline follows the line it belongs to, and "a" differs from "a\n", so adding
  // a final newline shows as one removal and one addition.
  const std::vector<Case> cases = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"from empty", "", "x\n", "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1 @@\n+x\n"},
      {"to empty", "x\ny\n", "", "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"missing final newline", "a\nb", "a\nc",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"newline added at end", "a", "a\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_diff("f.txt", c.old_text, c.new_text), c.want);
  }
}

// Cases with a single shortest edit script, so the output must equal GNU diff's.
TEST(UnifiedDiff, AgreesWithDiffU) {
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string old_text, new_text;
  };
  const std::vector<Case> cases = {
      {"two hunks far apart", lines(1, 30), lines(1, 4) + "four and a half\n" + lines(5, 25) + lines(27, 30)},
      {"changes 6 lines apart share a hunk", lines(1, 20), lines(1, 5) + lines(7, 12) + lines(14, 20)},
      {"changes 7 lines apart split", lines(1, 20), lines(1, 5) + lines(7, 13) + lines(15, 20)},
      {"change at start and end", lines(1, 10), "first\n" + lines(2, 9) + "last"},
      {"insert in middle", lines(1, 9), lines(1, 4) + "new a\nnew b\n" + lines(5, 9)},
      {"crlf lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
  };
  tw::TempDir dir("tw-diff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / "old", c.old_text);
    put(dir / "new", c.new_text);
    // The labels replace the temporary paths and file times in the header, and -d asks for a
    // minimal script, so the text can be compared byte for byte.
    std::string want = run_command("diff -u -d --label a/src/x.rs --label b/src/x.rs " + (dir / "old").string() + " " +
                           (dir / "new").string());
    // These cases all differ, so an empty result means that the diff command did not run.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(unified_diff("src/x.rs", c.old_text, c.new_text), want);
  }
}

// Unlike the shared helper of the same name, this one keeps the line ends: "a\nb" gives "a\n" and
// "b". A last line with a newline thus differs from one without, as it does in the diff.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// Number of +/- lines of a shortest edit script, by dynamic programming.
size_t shortest_edits(const std::string& a, const std::string& b) {
  auto x = lines_of(a), y = lines_of(b);
  std::vector<std::vector<size_t>> lcs(x.size() + 1, std::vector<size_t>(y.size() + 1, 0));
  // Cell [i][j] holds the longest common subsequence of the lines from i and j onward. It needs
  // the cells after it, so the table is filled from the end; the extra row and column of zeros
  // stand for the empty remainder.
  for (size_t i = x.size(); i-- > 0;)
    for (size_t j = y.size(); j-- > 0;)
      lcs[i][j] = x[i] == y[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  // Lines outside the common subsequence are removed or added. With three lines on each side and
  // two in common that is 3 + 3 - 4 = 2.
  return x.size() + y.size() - 2 * lcs[0][0];
}

size_t changed_lines(const std::string& diff) {
  size_t n = 0;
  std::istringstream in(diff);
  for (std::string line; std::getline(in, line);) {
    // The file header is not an edit. This test is by text alone, so it relies on inputs in which
    // no removed line begins with "-- a/" and no added one with "++ b/".
    if (line.rfind("--- a/", 0) == 0 || line.rfind("+++ b/", 0) == 0) continue;
    n += !line.empty() && (line[0] == '-' || line[0] == '+');
  }
  return n;
}

// Random edits: every diff is a shortest script and applies with `patch -p1`.
TEST(UnifiedDiff, RandomDiffsApplyWithPatch) {
  std::mt19937 rng(7);
  auto random_text = [&](int n) {
    std::string s;
    // Six different words over up to 40 lines give many repeats, and so many ways to align the two
    // texts.
    for (int i = 0; i < n; ++i) s += "w" + std::to_string(rng() % 6) + "\n";
    if (n && rng() % 4 == 0) s.pop_back();  // sometimes no final newline
    return s;
  };
  tw::TempDir dir("tw-patch");
  fs::create_directories(dir / "work");
  std::string patch;
  std::vector<std::string> wants;
  for (int i = 0; i < 120; ++i) {
    std::string old_text = random_text(int(rng() % 40));
    // The new text has at least one line, because get() returns an empty text for an absent file
    // too and could not tell the two apart.
    std::string new_text = random_text(int(rng() % 40) + 1);
    std::string name = "f" + std::to_string(i) + ".txt";
    put(dir / "work" / name, old_text);
    std::string d = unified_diff(name, old_text, new_text);
    EXPECT_EQ(changed_lines(d), shortest_edits(old_text, new_text)) << old_text << "\n=>\n" << new_text;
    // Equal texts add nothing to the patch, and their file must then come through unchanged. The
    // others are applied together by one run of patch.
    patch += d;
    wants.push_back(new_text);
  }
  put(dir / "all.patch", patch);
  // The exit status is echoed because run_command returns just the output. --batch keeps patch
  // from waiting for an answer, and -p1 strips the "a/" and "b/" of the headers.
  std::string out = run_command("cd " + (dir / "work").string() + " && patch -p1 --batch --no-backup-if-mismatch -s < ../all.patch 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(get(dir / "work" / ("f" + std::to_string(i) + ".txt")), wants[size_t(i)]) << i;
  }
}

TEST(UnifiedDiff, ShortestScriptOnLargeInput) {
  // 5000 lines with every 10th replaced: exactly 500 deletions and 500 insertions.
  std::string a, b;
  for (int i = 0; i < 5000; ++i) {
    a += "l" + std::to_string(i) + "\n";
    b += (i % 10 == 0 ? "m" : "l") + std::to_string(i) + "\n";
  }
  // The expected number follows from the construction, since shortest_edits would need a table of
  // some 25 million cells for this input.
  EXPECT_EQ(changed_lines(unified_diff("big", a, b)), 1000u);
}

TEST(UnifiedDiff, CutToLimit) {
  std::string big;
  for (int i = 0; i < 20'000; ++i) big += "line " + std::to_string(i) + "\n";
  std::string d = unified_diff("p", "", big);
  EXPECT_EQ(d.size(), 65'536u);
  EXPECT_EQ(d.substr(65'520), "\n\xe2\x80\xa6 [truncated]");
}

}  // namespace
}  // namespace tw_agent
