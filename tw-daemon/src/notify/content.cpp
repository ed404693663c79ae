// Shaping notification content: the announcement of a pending request, and
// the completion every content gets just before it is sealed.
#include <algorithm>

#include <fmt/format.h>

#include "tw-daemon/src/notify/detail.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::notify {

namespace tl = tw_protocol::timeline;

namespace {

constexpr std::size_t kAgentTitle = 24;
constexpr std::size_t kTitle = 60;
constexpr std::size_t kSummaryArg = 60;
constexpr std::size_t kSubtitle = 28;
constexpr std::size_t kBody = 110;
constexpr std::size_t kJobBody = 140;
constexpr std::size_t kHumanTarget = 48;
constexpr std::size_t kQuestion = 1000;
constexpr std::size_t kCommand = 400;
constexpr std::size_t kCwd = 160;
// Limit of the timeline page read for a request. A permission item outside that page is not found,
// and the detail then goes out without a command.
constexpr uint32_t kItemsSearched = 200;

// Kinds not named here, such as "job_output" and "away_summary", fall through to 0.3. A new kind
// gets that value until it has a line of its own.
double relevance(std::string_view kind) {
  if (kind == "permission" || kind == "plan" || kind == "question" || kind == "device_paired") return 1.0;
  if (kind == "agent_error" || kind == "rate_limit") return 0.8;
  if (kind == "turn_done") return 0.6;
  if (kind == "host_online" || kind == "host_offline") return 0.5;
  if (kind == "digest") return 0.1;
  return 0.3;
}

// Turns the number made by `level_index` in delivery.cpp back into a word; 1 and any number above
// 2 read as "active".
std::string_view level_word(std::uint8_t level) {
  switch (level) {
    case 0:
      return "passive";
    case 2:
      return "time_sensitive";
    default:
      return "active";
  }
}

// A custom provider leaves the switch and is named by its id, so id "x" gives "acp:x".
std::string provider_word(const tw_protocol::agent::Provider& p) {
  using tw_protocol::agent::Provider;
  switch (p.kind()) {
    case Provider::Claude:
      return "claude";
    case Provider::Codex:
      return "codex";
    case Provider::Custom:
      break;
  }
  return fmt::format("acp:{}", p.id());
}

// The newest permission item of the request that carries a detail: same
// request id and digest (both absent counts as equal).
const tl::ToolDetail* request_detail(const std::vector<tl::TimelineItem>& items, const std::string& request_id,
                                     const std::optional<std::string>& digest) {
  // Walks from the back, where the newest items sit, and passes over matching items without a
  // detail. The pointer returned points into `items` and is valid only as long as that vector is
  // unchanged.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* p = it->kind.get_if<tl::PermissionItem>();
    if (p && p->request_id == request_id && p->digest == digest && p->detail) return &*p->detail;
  }
  return nullptr;
}

}  // namespace

// Sets what follows from the request alone. The title is provisional: `enrich` replaces it with
// the agent's stored or fallback name when it finds the agent, and also adds the level, the
// provider and the detail and shortens the texts.
gw::NotificationContent Notifier::request_content(Language lang, const std::string& agent_id,
                                                  const std::string& name, const tl::PermissionItem& item) const {
  gw::NotificationContent c;
  c.v = 1;
  c.title = name;
  c.thread = fmt::format("chat:{}", agent_id);
  c.computer_id = computer_id_;
  c.agent_id = agent_id;
  c.request_id = item.request_id;
  c.request_digest = item.digest;
  const auto* shell = item.detail ? std::get_if<tl::ToolDetail::Shell>(&item.detail->value) : nullptr;
  // Counts the whole command, not the preview shown in the body. `deliver` removes the field again
  // for phones that do not know it.
  if (shell) c.command_len = tw::char_count(shell->command);

  switch (item.kind) {
    case tl::PermissionKind::Tool: {
      c.kind = "permission";
      c.category = "TW_PERMISSION";
      auto [title, body] = texts::permission(lang, item.detail, item.tool_name);
      c.subtitle = std::move(title);
      // Without a human description the body is the one `texts::permission` wrote. With one it
      // becomes "sentence: target", the target being the shell command or, for other tools, the
      // item's title.
      if (!item.human) {
        c.body = std::move(body);
      } else {
        const std::string_view sentence = texts::permission_sentence(lang, item.human->kind, item.human->sentence);
        const std::string& target = shell ? shell->command : item.title;
        c.body = format::clip(fmt::format("{}: {}", sentence, format::command_preview(target, kHumanTarget)), kBody);
      }
      break;
    }
    case tl::PermissionKind::Plan: {
      c.kind = "plan";
      c.category = "TW_PLAN";
      c.subtitle = texts::plan_subtitle(lang);
      const auto* plan = item.detail ? std::get_if<tl::ToolDetail::Plan>(&item.detail->value) : nullptr;
      c.body = texts::plan_body(lang, plan ? plan->text : item.title);
      break;
    }
    case tl::PermissionKind::Question: {
      c.kind = "question";
      c.category = "TW_QUESTION";
      // Null when the request carries no question; the body then uses the item's title.
      const tl::Question* first = item.questions.empty() ? nullptr : &item.questions.front();
      const std::string& text = first ? first->question : item.title;
      std::vector<std::string> offered;
      // Answers are offered only for a single question with one choice and at most three options.
      // The size test must come first, since it is what guarantees that `first` is not null. Two
      // questions, or one with four options, leave `offered` empty.
      if (item.questions.size() == 1 && !first->multi_select && first->options.size() <= 3) {
        for (const auto& o : first->options) offered.push_back(o.label);
      }
      c.subtitle = texts::question_subtitle(lang);
      c.body = texts::question_body(lang, text, offered);
      // The longer question text travels only together with offered answers; `detail::encode` also
      // drops the two together when the content is too long.
      if (!offered.empty()) c.question = format::clip(first->question, kQuestion);
      c.options = std::move(offered);
      break;
    }
  }
  return c;
}

// Does all the reading `enrich` needs and no writing, so that `deliver_to` can run it inside its
// read transaction. A failed read leaves its field empty instead of stopping the notification.
Notifier::EnrichReads Notifier::enrich_reads(const gw::NotificationContent& c,
                                             const std::optional<tw_protocol::agent::AgentSummary>& at_hand) const {
  EnrichReads r;
  if (!c.agent_id) return r;
  // The caller's agent saves a store read, but only if it is the agent the content is about.
  if (at_hand && at_hand->id == *c.agent_id) {
    r.agent = at_hand;
  } else {
    try {
      if (auto found = store_.agent(*c.agent_id)) r.agent = std::move(found->first);
    } catch (...) {
      r.agent.reset();
    }
  }
  // `enrich` builds no detail in these cases, so the timeline reads would be wasted.
  if (!r.agent || c.detail || c.kind == "resolved") return r;
  // Timeline rows only: the naming that comes after them writes agent rows.
  try {
    r.last = store_.last_assistant_text(r.agent->id);
  } catch (...) {
    r.last.reset();
  }
  if (c.request_id) {
    try {
      r.items = store_.items_before(r.agent->id, std::nullopt, kItemsSearched).items;
    } catch (...) {
      r.items.clear();
    }
  }
  return r;
}

// The reading is over before the other overload starts, because that one may write the agent's
// name.
void Notifier::enrich(gw::NotificationContent& c, std::uint8_t level) const {
  EnrichReads reads = store_.reading([&] { return enrich_reads(c, std::nullopt); });
  enrich(c, level, std::move(reads));
}

void Notifier::enrich(gw::NotificationContent& c, std::uint8_t level, EnrichReads reads) const {
  c.level = std::string(level_word(level));
  c.relevance = relevance(c.kind);
  // The id depends on the request alone: every content about request "r1" gets "req:r1", whatever
  // its kind.
  if (c.request_id) c.notification_id = fmt::format("req:{}", *c.request_id);

  if (const std::optional<tw_protocol::agent::AgentSummary>& agent = reads.agent) {
    c.provider = provider_word(agent->provider);
    c.provider_label = provider_label(agent->provider);
    // Contents of a job keep the title they came with; for the others the agent's name replaces
    // it.
    if (!c.job_id) {
      const std::string repo = names::repo(agent->cwd);
      const std::string fallback = names::fallback("", repo, local_hhmm(agent->created_at));
      try {
        // Naming comes before the name is read back, so a name stored just now is already used. A
        // failure is ignored because the title can still use the fallback.
        store_.name_agent(agent->id, fallback, repo, false);
      } catch (...) {
      }
      std::optional<std::string> name;
      try {
        name = store_.notification_name(agent->id);
      } catch (...) {
        name.reset();
      }
      c.title = name ? std::move(*name) : fallback;
    }
    if (!c.detail && c.kind != "resolved") {
      gw::NotificationDetail d = detail::context(*agent, reads.last);
      if (c.request_id) {
        // The command comes from the stored permission item, matched by id and digest. Without a
        // match the detail keeps the agent's folder and has no command; with one, the shell's own
        // folder, if given, replaces the agent's.
        const tl::ToolDetail* found = request_detail(reads.items, *c.request_id, c.request_digest);
        if (const auto* shell = found ? std::get_if<tl::ToolDetail::Shell>(&found->value) : nullptr) {
          d.command = format::command_preview(shell->command, kCommand);
          if (shell->cwd) d.cwd = format::command_preview(*shell->cwd, kCwd);
        }
      }
      c.detail = std::move(d);
    }
  }

  // Clipping waits until the name is final. Titles of agents get 24, those of jobs and of contents
  // without an agent get 60.
  c.title = format::clip(c.title, c.agent_id && !c.job_id ? kAgentTitle : kTitle);
  // Uses the title after clipping; only a pairing notice names the computer here instead.
  c.summary_arg = c.kind == "device_paired" ? format::clip(host_, kSummaryArg) : c.title;
  // An away summary has only its body clipped; its subtitle, if any, stays as it was built.
  if (c.kind == "away_summary") {
    c.body = format::clip(c.body, kBody);
  } else {
    if (c.subtitle) c.subtitle = format::clip(*c.subtitle, kSubtitle);
    c.body = format::clip(c.body, c.kind == "job_output" ? kJobBody : kBody);
  }
}

}  // namespace tarnwell::notify
