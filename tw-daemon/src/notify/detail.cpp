/*
 * Fills the detail block of a notification and fits the finished content into the byte budget of
 * an encrypted push. `context` starts a block from the agent's state, and `turn` overwrites the
 * turn's figures in a block it is given. `encode` runs last, just before sealing, and shortens the
 * very content it is passed, so a caller serving several phones must give it a copy for each.
 */
#include "tw-daemon/src/notify/detail.hpp"

#include <limits>

#include "tw-daemon/src/notify/format.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::notify::detail {

namespace push = tw_protocol::push;

namespace {
constexpr std::size_t kPathPreview = 160;
constexpr std::size_t kActivityClip = 120;
}  // namespace

push::NotificationDetail context(const tw_protocol::agent::AgentSummary& agent,
                                 const std::optional<std::string>& last_assistant) {
  push::NotificationDetail d;
  d.cwd = format::command_preview(agent.cwd, kPathPreview);
  // An empty first sentence counts as no message, so the current activity can still fill the last
  // action.
  std::string last = last_assistant ? format::first_sentence(*last_assistant) : std::string();
  if (!last.empty())
    d.last_action = std::move(last);
  else if (agent.activity)
    d.last_action = format::clip(agent.activity->target, kActivityClip);
  return d;
}

std::pair<std::size_t, push::NotificationDetail> turn(const tw_protocol::timeline::TurnSummary& summary,
                                                      push::NotificationDetail detail) {
  // Entries already in the block must not mix with this turn's files.
  detail.files.clear();
  for (std::size_t i = 0; i < summary.files.size() && i < kFilesKept; ++i) {
    const auto& f = summary.files[i];
    detail.files.push_back(push::NotificationFile{format::command_preview(f.root, kPathPreview),
                                                  format::command_preview(f.path, kPathPreview), f.added,
                                                  f.removed});
  }
  detail.files_complete = summary.files_complete;
  detail.files_unknown = summary.files_unknown;
  detail.files_work_id = summary.files_work_id;
  detail.tests_passed.reset();
  detail.duration_ms = summary.duration_ms;
  detail.cost_usd = summary.cost_usd;
  detail.tokens.reset();
  if (summary.input_tokens && summary.output_tokens) {
    const std::uint64_t in = *summary.input_tokens;
    const std::uint64_t out = *summary.output_tokens;
    // Compares by subtraction because the sum itself could wrap: with `in` at the maximum minus 2
    // and `out` at 5, the test holds and the maximum is stored.
    detail.tokens = in > std::numeric_limits<std::uint64_t>::max() - out ? std::numeric_limits<std::uint64_t>::max()
                                                                          : in + out;
  }
  // The full count, not the number kept: 8 changed files give 5 entries and a count of 8.
  return {summary.files.size(), std::move(detail)};
}

std::string encode(push::NotificationContent& content) {
  for (;;) {
    // Written anew on each pass, as every removal changes the length. Each pass returns, removes
    // something or throws, so the loop ends.
    std::string text = tw_protocol::json::write_text(content);
    if (text.size() <= kPayloadBudget) return text;
    auto& d = content.detail;
    if (d && d->last_action) {
      d->last_action.reset();
    } else if (d && !d->files.empty()) {
      d->files.pop_back();
    } else if (d && d->command) {
      d->command.reset();
    } else if (d && d->cwd) {
      d->cwd.reset();
    } else if (d) {
      // Reached when only smaller fields such as the duration or cost are left in the detail.
      d.reset();
    } else if (content.question) {
      content.question.reset();
      content.options.clear();
    } else {
      throw tw::Error("notification content exceeds the encrypted APNs budget");
    }
  }
}

}  // namespace tarnwell::notify::detail
