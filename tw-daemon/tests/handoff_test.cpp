// The hand-off text a new provider receives: lines per item kind, clipping,
// the budget with its head, tail and omission marker, and the to-do list.
#include <gtest/gtest.h>

#include "tw-daemon/src/agents/handoff.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell::agents;
namespace tl = tw_protocol::timeline;

tl::TimelineItem item(tl::ItemKind kind) {
  tl::TimelineItem it;
  it.id = "i";
  it.agent_id = "a";
  it.kind = std::move(kind);
  return it;
}

tl::TimelineItem user(std::string text, uint32_t images = 0) {
  return item(tl::KindUserMessage{std::move(text), images, std::nullopt});
}

// A null `exit` means there is no exit code, and the expected line then has no "(exit …)" part.
tl::TimelineItem shell_call(tl::ToolStatus status, std::optional<int32_t> exit, std::optional<std::string> output,
                            std::optional<std::string> error = {}) {
  tl::ToolCall c;
  c.call_id = "c";
  c.name = "Bash";
  c.status = status;
  c.detail = tl::ToolDetail::Shell{"make", std::nullopt, std::nullopt, std::move(output), exit};
  c.error = std::move(error);
  return item(c);
}

// `n` counts repeats of `unit`, not bytes: 4,000 times "ö" is 4,000 characters but 8,000 bytes of
// UTF-8.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Handoff, ClipKeepsFourThousandCharacters) {
  const std::string exact = repeat("ö", 4000);
  // The blanks at both ends must go before the count: with them the text has 4,003 characters and
  // would lose its middle.
  EXPECT_EQ(handoff::clip("  " + exact + "\n"), exact);
  const std::string over = "a" + repeat("ö", 3999) + "z";  // 4,001 characters
  const std::string clipped = handoff::clip(over);
  // One character over costs one "ö" in the middle: 2,000 characters stay on each side, "a" with
  // 1,999 and 1,999 with "z". The marker comes on top of the 4,000.
  EXPECT_EQ(clipped, "a" + repeat("ö", 1999) + " […] " + repeat("ö", 1999) + "z");
}

TEST(Handoff, LinesByKind) {
  tl::PermissionItem waiting;
  waiting.title = "Run make";
  tl::PermissionItem answered = waiting;
  answered.resolution = tl::PermissionResolution{tl::DecisionAllow{}, 1, "user"};
  tl::ToolCall read;
  read.name = "Read";
  read.detail = tl::ToolDetail::Read{"src/a.cpp"};
  tl::ToolCall other;
  other.name = "Frobnicate";
  // Trimmed, this is 700 characters, of which the last 600 are kept, so the expected line has no
  // "x". Trimming comes first, or the closing blank and line feed would take two of the 600
  // places.
  const std::string long_output = "  " + repeat("x", 100) + repeat("y", 600) + " \n";
  struct Case {
    const char* label;
    tl::TimelineItem item;
    std::optional<std::string> want;
  };
  // A null `want` means the item leaves no line. Command output is quoted only when the command
  // went wrong: "fine" at exit 0 is dropped, "out" at exit 2 is kept.
  const Case cases[] = {
      {"user", user(" hi "), "[user] hi"},
      {"user with images", user("look", 2), "[user] look [2 image(s) not carried over]"},
      {"agent", item(tl::KindAssistantMessage{"done", false}), "[agent] done"},
      {"blank agent", item(tl::KindAssistantMessage{" \n", false}), std::nullopt},
      {"reasoning", item(tl::KindReasoning{"hmm", false}), std::nullopt},
      {"waiting", item(waiting), "[waiting for the user] Run make"},
      {"answered", item(answered), std::nullopt},
      {"error", item(tl::KindError{"boom"}), "[error] boom"},
      {"notice", item(tl::KindNotice{tl::NoticeLevel::Info, std::nullopt, "n"}), std::nullopt},
      {"shell ok", shell_call(tl::ToolStatus::Completed, 0, std::string("fine")), "[step] ran `make` (exit 0)"},
      {"shell exit 2", shell_call(tl::ToolStatus::Completed, 2, std::string(" out \n")),
       "[step] ran `make` (exit 2)\n  out"},
      {"shell failed, long output", shell_call(tl::ToolStatus::Failed, std::nullopt, long_output, "killed"),
       "[step] ran `make`\n  …" + repeat("y", 600) + " — failed: killed"},
      {"read", item(read), "[step] read src/a.cpp"},
      {"other", item(other), "[step] used Frobnicate"},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff::line(c.item), c.want) << c.label;
}

TEST(Handoff, PromptBudgetHeadTailAndMarker) {
  const std::string header_start = "You are taking over this conversation from another coding agent (Claude Code); "
                                   "you are Codex. You work in the same folder, /w, with the same access.";
  // Fits: no marker, the to-do list at the end.
  std::vector<tl::TimelineItem> small = {user("one"), item(tl::KindAssistantMessage{"two", false}),
                                         item(tl::KindTodo{{{"first", tl::TodoStatus::Completed},
                                                            {"second", tl::TodoStatus::InProgress},
                                                            {"third", tl::TodoStatus::Pending}}}),
                                         item(tl::KindTodo{{}})};
  // The last list is empty, yet the three entries of the one before it are expected: an empty list
  // does not replace an earlier one.
  const std::string p = handoff::prompt(small, "Claude Code", "Codex", "/w");
  EXPECT_EQ(p.rfind(header_start, 0), 0u);
  EXPECT_NE(p.find("## Conversation so far\n[user] one\n[agent] two\n\n## Latest todo list\n- [x] first\n- [~] "
                   "second\n- [ ] third"),
            std::string::npos)
      << p;
  EXPECT_EQ(p.find("left out"), std::string::npos);

  // 2,000 lines of 100 bytes (with the line feed) do not fit in 60,000.
  std::vector<tl::TimelineItem> many;
  // "[user] " takes 7 bytes, the number 4, the space 1 and the "m"s 87: 99, or 100 with the line
  // feed. Equal lengths let the cuts be computed below.
  for (int i = 0; i < 2000; ++i) many.push_back(user(fmt::format("{:04} {}", i, repeat("m", 87))));
  const std::string q = handoff::prompt(many, "Claude Code", "Codex", "/w");
  const size_t body_at = q.find("## Conversation so far\n") + std::string("## Conversation so far\n").size();
  const size_t header = body_at;
  const size_t budget = 60'000 - header;
  const size_t head_lines = std::min(budget / 3, size_t(8000)) / 100;  // 80
  // 64 bytes are set aside for the marker. Were the header 1,000 bytes, the budget would be
  // 59,000, the tail (59,000 - 8,064) / 100 = 509 lines, and the marker would count 2,000 - 80 -
  // 509 = 1,411 entries.
  const size_t tail_lines = (budget - (head_lines * 100 + 64)) / 100;
  const std::string marker = fmt::format("\n[… {} earlier entries left out …]\n", 2000 - head_lines - tail_lines);
  const size_t marker_at = q.find(marker);
  // The test must stop here on a miss, as the offsets below are taken from `marker_at`.
  ASSERT_NE(marker_at, std::string::npos) << q.substr(body_at + 7900, 300);
  // The marker's own first line feed is the one that ends the last head line, hence the - 1.
  EXPECT_EQ(marker_at - body_at, head_lines * 100 - 1);
  EXPECT_EQ(q.substr(body_at, 12), "[user] 0000 ");
  EXPECT_EQ(q.substr(marker_at - 99, 12), fmt::format("[user] {:04} ", head_lines - 1));
  EXPECT_EQ(q.substr(marker_at + marker.size(), 12), fmt::format("[user] {:04} ", 2000 - tail_lines));
  // Without a to-do list the prompt ends in the last entry's 99 bytes, with no line feed after
  // them.
  EXPECT_EQ(q.substr(q.size() - 99, 12), "[user] 1999 ");
  EXPECT_LE(q.size(), 60'000u);
}

}  // namespace

}  // namespace TW_UNIT_ID
