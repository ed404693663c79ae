#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tw-agent/src/tools.hpp"

namespace tw_agent {
namespace {

using nlohmann::json;
using TD = ToolDetail;

TEST(ClaudeDetail, ByToolName) {
  // This is the diff for a one-line edit from a to b. MultiEdit makes one diff per list entry and
  // joins them with a newline, so two such edits give this text twice with "\n" between. The
  // entries 1 and 2 are no objects and give two empty diffs, which leaves just the "\n".
  const std::string edit_diff = "--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-a\n+b\n";
  struct Case {
    const char* name;
    const char* input;
    ToolDetail want;
  };
  // A field of the wrong type counts as absent: a description of 7 becomes nullopt, and a
  // file_path of 5 lets notebook_path take its place. Absent main texts such as command or path
  // become "", while optional ones such as a preview become nullopt. Tool names are matched with
  // regard to case, so "bash" falls to Other. After the "mcp__" prefix the next "__" ends the
  // server name, and later ones stay in the tool name: "mcp__srv__tool__more" gives "srv" and
  // "tool__more".
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"ls -l","description":"list"})", TD::Shell{"ls -l", "list", {}, {}, {}}},
      {"Bash", R"({"command":"ls","description":7})", TD::Shell{"ls", std::nullopt, {}, {}, {}}},
      {"Bash", R"(["not","an","object"])", TD::Shell{"", std::nullopt, {}, {}, {}}},
      {"Read", R"({"file_path":"/a","notebook_path":"/b"})", TD::Read{"/a"}},
      {"Read", R"({"file_path":5,"notebook_path":"/b"})", TD::Read{"/b"}},
      {"Read", R"({})", TD::Read{""}},
      {"Write", R"({"file_path":"/w","content":"hello"})", TD::Write{"/w", "hello"}},
      {"Write", R"({"file_path":"/w"})", TD::Write{"/w", std::nullopt}},
      {"Edit", R"({"file_path":"x.txt","old_string":"a\n","new_string":"b\n"})", TD::Edit{"x.txt", edit_diff}},
      {"Edit", R"({"file_path":"x.txt","old_string":"same","new_string":"same"})", TD::Edit{"x.txt", ""}},
      {"Edit", R"({"file_path":"x.txt"})", TD::Edit{"x.txt", ""}},
      {"MultiEdit", R"({"file_path":"x.txt","edits":{"old_string":"a\n","new_string":"b\n"}})",
       TD::Edit{"x.txt", std::nullopt}},
      {"MultiEdit",
       R"({"file_path":"x.txt","edits":[{"old_string":"a\n","new_string":"b\n"},{"old_string":"a\n","new_string":"b\n"}]})",
       TD::Edit{"x.txt", edit_diff + "\n" + edit_diff}},
      {"MultiEdit", R"({"file_path":"x.txt","edits":[1,2]})", TD::Edit{"x.txt", "\n"}},
      {"MultiEdit", R"({"file_path":"x.txt","edits":[]})", TD::Edit{"x.txt", ""}},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb","new_source":"x = 1"})", TD::Edit{"/n.ipynb", "x = 1"}},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb"})", TD::Edit{"/n.ipynb", std::nullopt}},
      {"Grep", R"({"pattern":"fo+"})", TD::Search{"fo+", "grep"}},
      {"Glob", R"({"pattern":"**/*.rs"})", TD::Search{"**/*.rs", "glob"}},
      {"WebSearch", R"({"query":"weather"})", TD::Search{"weather", "web"}},
      {"WebFetch", R"({"url":"https://example.org"})", TD::Fetch{"https://example.org"}},
      {"Task", R"({"description":"d","prompt":"p"})", TD::SubAgent{"d", std::nullopt}},
      {"Agent", R"({"prompt":"p"})", TD::SubAgent{"p", std::nullopt}},
      {"Task", R"({})", TD::SubAgent{"", std::nullopt}},
      {"ExitPlanMode", R"({"plan":"1. do it"})", TD::Plan{"1. do it"}},
      {"mcp__computer__screenshot", R"({"b":1,"a":2})",
       TD::Mcp{"computer", "screenshot", "{\n  \"a\": 2,\n  \"b\": 1\n}", std::nullopt}},
      {"mcp__", R"({})", TD::Mcp{"", "", "{}", std::nullopt}},
      {"mcp__srv", R"({})", TD::Mcp{"srv", "", "{}", std::nullopt}},
      {"mcp__srv__tool__more", R"({})", TD::Mcp{"srv", "tool__more", "{}", std::nullopt}},
      {"mcp_x_foo", R"({})", TD::Other{"{}", std::nullopt}},
      {"mcp", R"({})", TD::Other{"{}", std::nullopt}},
      {"bash", R"({"command":"ls"})", TD::Other{"{\n  \"command\": \"ls\"\n}", std::nullopt}},
      {"TodoWrite", R"({"todos":[]})", TD::Other{"{\n  \"todos\": []\n}", std::nullopt}},
      {"Unknown", "null", TD::Other{std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    EXPECT_EQ(claude_detail(c.name, json::parse(c.input)), c.want);
  }
}

TEST(ClaudeDetail, LongTextsAreCut) {
  // The marker takes 16 bytes: 1 for the newline, 3 for the ellipsis, 1 for the space and 11 for
  // the bracketed word. That leaves 65,536 - 16 = 65,520 bytes for the text itself.
  const std::string marker = "\n\xe2\x80\xa6 [truncated]";
  json input = {{"file_path", "/w"}, {"content", std::string(70'000, 'a')}};
  auto d = claude_detail("Write", input);
  const auto* w = d.get_if<TD::Write>();
  // The preview is dereferenced below, so the test has to stop here when the kind is wrong or the
  // preview is absent.
  ASSERT_TRUE(w && w->preview);
  EXPECT_EQ(w->preview->size(), 65'536u);
  EXPECT_EQ(w->preview->substr(0, 65'520), std::string(65'520, 'a'));
  EXPECT_EQ(w->preview->substr(65'520), marker);

  // A cut never splits a character: 3-byte characters around the cut point.
  std::string euro = "a";
  // The leading "a" shifts the characters to offsets 1, 4, 7 and so on. One of them covers bytes
  // 65,518 to 65,520, so a cut after 65,520 bytes would split it. Without the "a" that cut would
  // fall on a boundary, as 65,520 is divisible by 3, and the test would prove nothing.
  for (int i = 0; i < 30'000; ++i) euro += "\xe2\x82\xac";
  d = claude_detail("NotebookEdit", json{{"notebook_path", "n"}, {"new_source", euro}});
  const auto* e = d.get_if<TD::Edit>();
  ASSERT_TRUE(e && e->diff);
  EXPECT_EQ(e->diff->size(), 65'518u + marker.size());  // back to the start of the character at 65,518

  // MultiEdit cuts the joined whole.
  json edits = json::array();
  // Each edit's diff is a little over 30,000 bytes and fits the limit alone; the three together do
  // not. A limit applied per edit would leave some 90,000 bytes here.
  for (int i = 0; i < 3; ++i) edits.push_back({{"old_string", ""}, {"new_string", std::string(30'000, 'x') + "\n"}});
  d = claude_detail("MultiEdit", json{{"file_path", "m"}, {"edits", edits}});
  e = d.get_if<TD::Edit>();
  ASSERT_TRUE(e && e->diff);
  EXPECT_EQ(e->diff->size(), 65'536u);
}

TEST(WithOutput, AttachesToTheKindsThatShowOutput) {
  struct Case {
    ToolDetail in;
    std::optional<std::string> output;
    ToolDetail want;
  };
  // The output replaces what was there, and nullopt clears it: the second row loses "old". Other
  // fields, such as the exit code 2, stay as they are. Read, Edit, Write, Search, Fetch and Plan
  // have no place for an output and come back unchanged.
  const std::vector<Case> cases = {
      {TD::Shell{"ls", "d", "/x", "old", 2}, "new", TD::Shell{"ls", "d", "/x", "new", 2}},
      {TD::Shell{"ls", std::nullopt, {}, "old", {}}, std::nullopt, TD::Shell{"ls", std::nullopt, {}, std::nullopt, {}}},
      {TD::SubAgent{"d", std::nullopt}, "done", TD::SubAgent{"d", "done"}},
      {TD::Mcp{"s", "t", "{}", std::nullopt}, "out", TD::Mcp{"s", "t", "{}", "out"}},
      {TD::Other{"{}", "x"}, "y", TD::Other{"{}", "y"}},
      {TD::Read{"/a"}, "contents", TD::Read{"/a"}},
      {TD::Edit{"/a", "diff"}, "ok", TD::Edit{"/a", "diff"}},
      {TD::Write{"/a", "p"}, "ok", TD::Write{"/a", "p"}},
      {TD::Search{"q", "grep"}, "hits", TD::Search{"q", "grep"}},
      {TD::Fetch{"u"}, "page", TD::Fetch{"u"}},
      {TD::Plan{"p"}, "ok", TD::Plan{"p"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(with_output(cases[i].in, cases[i].output), cases[i].want);
  }
  auto long_out = with_output(TD::Shell{"x", {}, {}, {}, {}}, std::string(70'000, 'o'));
  EXPECT_EQ(long_out.get_if<TD::Shell>()->output->size(), 65'536u);
}

TEST(ClaudeTodos, ReadsTheList) {
  using S = TodoStatus;
  struct Case {
    const char* input;
    std::optional<std::vector<TodoItem>> want;
  };
  const std::vector<Case> cases = {
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"in_progress"},{"content":"c","status":"completed"}]})",
       std::vector<TodoItem>{{"a", S::Pending}, {"b", S::InProgress}, {"c", S::Completed}}},
      {R"({"todos":[{"content":"x","status":"done"},{"status":"Completed"},5]})",
       std::vector<TodoItem>{{"x", S::Pending}, {"", S::Pending}, {"", S::Pending}}},
      {R"({"todos":[]})", std::vector<TodoItem>{}},
      {R"({})", std::nullopt},
      {R"({"todos":{}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(claude_todos(json::parse(c.input)), c.want);
  }
}

}  // namespace
}  // namespace tw_agent
