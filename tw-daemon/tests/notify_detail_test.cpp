/*
 * Checks the detail block of a notification and how the whole content is cut down to a byte
 * budget. context() supplies the folder and last action, turn() adds a finished turn's files,
 * time, tokens and cost to such a detail, and encode() writes the content as JSON, removing parts
 * in a fixed order until it fits or throwing if it cannot. encode() changes the content it is
 * given, so the tests look at that content as well as at the returned text. Many results are
 * compared as JSON text, which makes the order of the fields count too.
 */
#include "tw-daemon/src/notify/detail.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace TW_UNIT_ID {

namespace detail = tarnwell::notify::detail;
namespace push = tw_protocol::push;
namespace tl = tw_protocol::timeline;

namespace {

const std::string kEll = "\xE2\x80\xA6";

// Without a target the agent gets no activity at all, which is how the cases reach the result with
// only "cwd".
tw_protocol::agent::AgentSummary agent(std::string cwd, std::optional<std::string> target) {
  tw_protocol::agent::AgentSummary a;
  a.cwd = std::move(cwd);
  if (target) a.activity = tw_protocol::agent::Activity{"edit", *target};
  return a;
}

TEST(NotifyDetail, Context) {
  struct Case {
    const char* label;
    tw_protocol::agent::AgentSummary agent;
    std::optional<std::string> last;
    std::string want;
  };
  // This path has 210 characters and no space. Clipping goes back to a space, so nothing of the
  // path is left but the ellipsis. The activity case has 131 characters with a space after the
  // first 100, so it keeps those 100 and adds the ellipsis.
  const std::string long_cwd = "/Users/me/" + std::string(200, 'x');
  const std::vector<Case> cases = {
      {"no text: the activity's target", agent("/p", "src/a.rs"), std::nullopt, R"({"cwd":"/p","last_action":"src/a.rs"})"},
      {"first sentence of the text", agent("/p", "src/a.rs"), "**Fixed** it. Then more.",
       R"({"cwd":"/p","last_action":"Fixed it."})"},
      {"blank text: the activity", agent("/p", "x y"), " \n ", R"({"cwd":"/p","last_action":"x y"})"},
      {"activity clipped to 120", agent("/p", std::string(100, 'a') + " " + std::string(30, 'b')), std::nullopt,
       R"({"cwd":"/p","last_action":")" + std::string(100, 'a') + kEll + "\"}"},
      {"nothing to tell", agent("/p", std::nullopt), std::nullopt, R"({"cwd":"/p"})"},
      {"folder previewed to 160", agent(long_cwd, std::nullopt), std::nullopt, R"({"cwd":")" + kEll + "\"}"},
      {"empty folder", agent("", std::nullopt), std::nullopt, R"({"cwd":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw_protocol::json::write_text(detail::context(c.agent, c.last)), c.want) << c.label;
}

TEST(NotifyDetail, TurnKeepsFiveFilesAndCountsAll) {
  tl::TurnSummary s;
  for (int i = 0; i < 12; ++i)
    s.files.push_back(tl::ChangedFile{i == 1 ? "/other" : "", "f" + std::to_string(i), uint32_t(i), 1});
  s.files_complete = true;
  s.files_unknown = 2;
  s.files_work_id = "w1";
  s.duration_ms = 1500;
  s.cost_usd = 0.5;
  s.input_tokens = 10;
  s.output_tokens = 5;
  push::NotificationDetail d = detail::context(agent("/p", "x"), std::nullopt);
  d.command = "make";
  d.tests_passed = 3;
  // The detail already holds a file before turn() runs. It must be replaced, not joined by the
  // turn's files, while the command, folder and last action stay.
  d.files.push_back(push::NotificationFile{std::nullopt, "old", 1, 1});
  auto [count, out] = detail::turn(s, std::move(d));
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(tw_protocol::json::write_text(out),
            R"({"files_complete":true,"files_unknown":2,"files_work_id":"w1","command":"make","cwd":"/p",)"
            R"("last_action":"x","files":[{"root":"","path":"f0","added":0,"removed":1},)"
            R"({"root":"/other","path":"f1","added":1,"removed":1},{"root":"","path":"f2","added":2,"removed":1},)"
            R"({"root":"","path":"f3","added":3,"removed":1},{"root":"","path":"f4","added":4,"removed":1}],)"
            R"("duration_ms":1500,"tokens":15,"cost_usd":0.5})");
}

TEST(NotifyDetail, TurnTokens) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> in, out, want;
  };
  // A total needs both counts, so one missing side gives none. The sum stops at the maximum and
  // does not wrap: kMax + 1 stays kMax, and kMax - 1 + 1 reaches it exactly.
  const std::vector<Case> cases = {
      {10, 5, 15}, {10, std::nullopt, std::nullopt}, {std::nullopt, 5, std::nullopt},
      {kMax, 1, kMax}, {kMax - 1, 1, kMax}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    tl::TurnSummary s;
    s.input_tokens = c.in;
    s.output_tokens = c.out;
    push::NotificationDetail d;
    // A value set beforehand must be overwritten even when there is no total; otherwise 99 would
    // remain in the rows with a missing count.
    d.tokens = 99;
    EXPECT_EQ(detail::turn(s, d).second.tokens, c.want);
  }
}

// Fills every part that encode() may remove, so that each removal makes the JSON shorter.
push::NotificationContent content(std::size_t files) {
  push::NotificationContent c;
  c.kind = "turn_done";
  c.title = "t";
  c.thread = "chat:a";
  c.computer_id = "c";
  c.question = "Q?";
  c.options = {"yes", "no"};
  push::NotificationDetail d;
  d.command = "make";
  d.cwd = "/p";
  d.last_action = "did x";
  for (std::size_t i = 0; i < files; ++i) d.files.push_back({std::nullopt, "f" + std::to_string(i), 1, 2});
  d.duration_ms = 10;
  c.detail = d;
  return c;
}

std::string text(const push::NotificationContent& c) { return tw_protocol::json::write_text(c); }

// The content padded through its body so that its JSON has `size` bytes.
push::NotificationContent sized(push::NotificationContent c, std::size_t size) {
  c.body.clear();
  // Measured with an empty body; each 'b' then adds exactly one byte because it needs no escaping.
  // The size asked for must not be below this base, or the unsigned subtraction would wrap.
  const std::size_t base = text(c).size();
  c.body.assign(size - base, 'b');
  return c;
}

TEST(NotifyDetail, EncodeKeepsExactlyTheBudget) {
  auto c = sized(content(2), detail::kPayloadBudget);
  const auto before = text(c);
  EXPECT_EQ(detail::encode(c), before);
  ASSERT_TRUE(c.detail && c.detail->last_action);

  // One byte too many costs the whole last action, since parts are removed and not shortened.
  auto over = sized(content(2), detail::kPayloadBudget + 1);
  const std::string out = detail::encode(over);
  EXPECT_LE(out.size(), detail::kPayloadBudget);
  ASSERT_TRUE(over.detail);
  EXPECT_FALSE(over.detail->last_action) << "the last action goes first";
  EXPECT_EQ(over.detail->files.size(), 2u);
  EXPECT_EQ(out, text(over)) << "the removal stays in the content";
}

TEST(NotifyDetail, EncodeRemovesPartsInOrder) {
  // The removals in their order; after step k the content must fit exactly.
  using Step = std::function<void(push::NotificationContent&)>;
  // The order is what encode() must follow: files go one at a time from the end of the list, and
  // the question goes together with its options.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"last action", [](auto& c) { c.detail->last_action.reset(); }},
      {"third file", [](auto& c) { c.detail->files.pop_back(); }},
      {"second file", [](auto& c) { c.detail->files.pop_back(); }},
      {"first file", [](auto& c) { c.detail->files.pop_back(); }},
      {"command", [](auto& c) { c.detail->command.reset(); }},
      {"folder", [](auto& c) { c.detail->cwd.reset(); }},
      {"whole detail", [](auto& c) { c.detail.reset(); }},
      {"question and options", [](auto& c) { c.question.reset(), c.options.clear(); }},
  };
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    // Measure the content with the first k removals done and an empty body,
    // then pad the full content by the room that leaves.
    auto want = content(3);
    for (std::size_t i = 0; i < k; ++i) steps[i].second(want);
    // With this padding the content fits exactly after k removals and is still too long after k -
    // 1, so encode() must stop at step k, neither earlier nor later.
    const std::size_t pad = detail::kPayloadBudget - text(want).size();
    auto c = content(3);
    c.body.assign(pad, 'b');
    want.body = c.body;
    EXPECT_EQ(detail::encode(c), text(want)) << "fits after: " << steps[k - 1].first;
    EXPECT_EQ(text(c), text(want)) << steps[k - 1].first;
  }
}

TEST(NotifyDetail, EncodeFailures) {
  const std::string budget_error = "notification content exceeds the encrypted APNs budget";
  // Options without a question and no detail: nothing can go.
  push::NotificationContent bare = content(0);
  bare.detail.reset();
  bare.question.reset();
  bare.body.assign(3000, 'b');
  // Caught by hand so that the message can be compared; ADD_FAILURE covers the case where nothing
  // is thrown.
  try {
    detail::encode(bare);
    ADD_FAILURE() << "over budget";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), budget_error);
  }
  EXPECT_EQ(bare.options.size(), 2u) << "options stay without a question";

  // An over-long body: detail and question go, then the error.
  auto c = content(4);
  c.body.assign(3000, 'b');
  try {
    detail::encode(c);
    ADD_FAILURE() << "over budget";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), budget_error);
  }
  EXPECT_FALSE(c.detail);
  EXPECT_FALSE(c.question);
  EXPECT_TRUE(c.options.empty());
  // The body is not cut to make room, so a body that is too long ends in the error even after
  // everything removable is gone.
  EXPECT_EQ(c.body.size(), 3000u);
}

}  // namespace

}  // namespace TW_UNIT_ID
