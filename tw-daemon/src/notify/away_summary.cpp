// The away summary: cutting the agents' timelines into tasks, filing each
// task and each finished job run, the status of a phone's session, and the
// English reading of the stored Turkish sentences.
#include "tw-daemon/src/notify/away_summary.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::away {

namespace tl = tw_protocol::timeline;
namespace ag = tw_protocol::agent;
namespace jobs = tw_protocol::rpc::jobs;
namespace format = notify::format;
using tw_protocol::away::AwayTask;
using tw_protocol::language::Language;

namespace {

// The stored waiting sentence of a plan, and its English twin.
constexpr std::string_view kPlanTr = "Planını onaylamanı bekliyor: ";
// Must stay the counterpart of `kPlanTr`: `localize_summary` cuts that prefix off and puts this
// one in its place.
constexpr std::string_view kPlanEn = "Waiting for plan approval: ";

// `a - b` held between 0 and the largest value: 5 minus 8 gives 0, and a huge `a` minus a negative
// `b` gives the maximum instead of overflowing.
std::int64_t minus_floor0(std::int64_t a, std::int64_t b) {
  if (b > a) return 0;
  // a >= b: the difference fits unless it spans most of the range.
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

// Caps at the largest value, so a far-off time plus `kQuietMs` does not overflow. Only the upper
// end is guarded; `b` must not take the sum below the minimum.
std::int64_t plus_sat(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

bool unanswered(const tl::TimelineItem& item) {
  const auto* p = item.kind.get_if<tl::PermissionItem>();
  return p && !p->resolution;
}

// The sentence of a request waiting for the owner, in Turkish.
std::string waiting_sentence(const tl::PermissionItem& p, const std::string& folder) {
  switch (p.kind) {
    case tl::PermissionKind::Tool:
      // A sentence already stored with the request wins; otherwise one is composed from the
      // request and the folder.
      if (p.human) return p.human->sentence;
      return notify::texts::human(Language::Turkish, p, folder).sentence;
    case tl::PermissionKind::Plan: {
      const tl::ToolDetail::Plan* plan = p.detail ? p.detail->get_if<tl::ToolDetail::Plan>() : nullptr;
      // Without a detail, or with one of another kind, the request's title stands in for the plan
      // text.
      return std::string(kPlanTr) + format::first_sentence(plan ? plan->text : p.title);
    }
    case tl::PermissionKind::Question:
      return format::first_sentence(p.questions.empty() ? p.title : p.questions.front().question);
  }
  return {};
}

std::string task_name(const ag::AgentSummary& agent) {
  if (agent.short_name) return *agent.short_name;
  // The empty text offers no words to pick, so the name comes from the folder word and the local
  // creation time.
  return names::fallback("", names::repo(std::filesystem::path(agent.cwd)),
                                 notify::local_hhmm(agent.created_at));
}

}  // namespace

// Counts distinct paths of completed edits and writes: two edits and one write of the same path
// count once. Paths are compared as exact strings.
std::uint32_t file_count(std::span<const tl::TimelineItem> items) {
  std::set<std::string_view> paths;
  for (const auto& item : items) {
    const auto* call = item.kind.get_if<tl::ToolCall>();
    if (!call || call->status != tl::ToolStatus::Completed) continue;
    if (const auto* e = call->detail.get_if<tl::ToolDetail::Edit>())
      paths.insert(e->path);
    else if (const auto* w = call->detail.get_if<tl::ToolDetail::Write>())
      paths.insert(w->path);
  }
  return static_cast<std::uint32_t>(std::min<std::size_t>(paths.size(), std::numeric_limits<std::uint32_t>::max()));
}

// Files one stretch of a timeline as at most one task, in `waiting`, `stopped` or `done`. `closed`
// means `summary` cut the stretch because a later one follows; the agent's present status then
// belongs to that later stretch and is not consulted.
void append(AwaySummary& out, const ag::AgentSummary& agent, std::span<const tl::TimelineItem> items,
            std::int64_t start, std::int64_t now, bool closed, bool was_active) {
  if (items.empty()) return;

  // The facts of the stretch, in one pass.
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  // These pointers end up at the last match in list order and point into `items`, so they are
  // valid only while the span's storage is.
  const tl::TimelineItem* pending = nullptr;
  const tl::TimelineItem* user = nullptr;
  const tl::TimelineItem* turn_item = nullptr;
  const tl::TurnSummary* turn = nullptr;
  const std::string* answer = nullptr;
  const tl::TimelineItem* failure = nullptr;
  const std::string* failure_text = nullptr;
  std::optional<std::int64_t> newest_user;  // the latest created_at of any owner message
  for (const auto& item : items) {
    latest = std::max(latest, item.updated_at);
    if (unanswered(item)) pending = &item;
    if (item.kind.get_if<tl::KindUserMessage>()) {
      user = &item;
      newest_user = newest_user ? std::max(*newest_user, item.created_at) : item.created_at;
    }
    if (const auto* t = item.kind.get_if<tl::TurnSummary>()) {
      turn_item = &item;
      turn = t;
    }
    if (const auto* a = item.kind.get_if<tl::KindAssistantMessage>())
      if (!tw::trim_unicode(a->text).empty()) answer = &a->text;
    if (const auto* e = item.kind.get_if<tl::KindError>()) {
      failure = &item;
      failure_text = &e->message;
    }
    if (const auto* n = item.kind.get_if<tl::KindNotice>())
      if (n->code && *n->code == "rate_limited") {
        failure = &item;
        failure_text = &n->text;
      }
  }

  // The last turn end answers the last owner message only if it is not older: a message at 1000
  // and a turn end at 5000 is finished, but a further message at 6000 reopens it.
  const bool finished = turn && (!user || turn_item->created_at >= user->created_at);
  const bool clean = finished && turn->outcome == tl::TurnOutcome::Completed && !turn->continues &&
                     !(newest_user && *newest_user > turn_item->created_at);
  // A failure counts only while nothing newer has overtaken it: one from before the last owner
  // message or the last turn end was got over and does not make the task stopped.
  const bool after_owner = failure && (!user || failure->updated_at >= user->created_at);
  const bool after_turn = failure && (!turn_item || failure->updated_at >= turn_item->created_at);

  // A job's agent reports through the job's run, unless it waits for the owner.
  if (agent.job_id && !pending) return;

  // Untouched during the session: only a completion just before it counts.
  if (latest < start && !was_active && !pending) {
    // The turn must have completed no more than `kQuietMs` before the session began; older work is
    // left out.
    const bool just_before = finished && turn->outcome == tl::TurnOutcome::Completed &&
                             plus_sat(turn_item->created_at, kQuietMs) >= start;
    if (!just_before) return;
  }

  // Signs of a stop, tried in order: a failed or interrupted last turn, then a failure nothing has
  // overtaken, then, for the open stretch only, an agent in Error or Closed. The last one is
  // waived after a clean finish, so an agent closed after completing its work can still be filed
  // as done.
  bool stopped = false;
  if (finished && (turn->outcome == tl::TurnOutcome::Failed || turn->outcome == tl::TurnOutcome::Interrupted))
    stopped = true;
  else if (after_owner && after_turn)
    stopped = true;
  else if (!closed && (agent.status == ag::AgentStatus::Error || agent.status == ag::AgentStatus::Closed))
    stopped = !clean;

  std::vector<AwayTask>* list = nullptr;
  // The order decides: an open request outranks a failure, and a failure outranks a clean finish.
  if (pending) {
    list = &out.waiting;
  } else if (stopped) {
    list = &out.stopped;
  } else if (clean) {
    if (closed) {
      list = &out.done;
    } else if (agent.status == ag::AgentStatus::Idle || agent.status == ag::AgentStatus::Closed) {
      // The wait runs from the later of the agent's last update and the turn end, so activity
      // after the turn starts it again.
      const std::int64_t quiet_since = std::max(agent.updated_at, turn_item->created_at);
      if (minus_floor0(now, quiet_since) >= kQuietMs) list = &out.done;
    }
  }
  if (!list) return;

  AwayTask task;
  // The first item's id stays the same while the stretch grows, so `away_notices` can claim the
  // task by it.
  task.task_id = items.front().id;
  task.short_name = task_name(agent);
  task.agent_id = agent.id;
  task.job_id = agent.job_id;
  if (pending) {
    const auto& p = *pending->kind.get_if<tl::PermissionItem>();
    task.sentence = waiting_sentence(p, agent.cwd);
    task.time = pending->created_at;
    task.digest = p.digest;
    task.request_id = p.request_id;
    task.request_kind = p.kind;
  } else {
    // The agent's last non-blank message is preferred even for a stopped task; the failure text is
    // used only when there is none. With neither, the sentence stays empty.
    if (answer)
      task.sentence = format::first_sentence(*answer);
    else if (failure && after_owner)
      task.sentence = format::first_sentence(*failure_text);
    task.time = finished ? turn_item->created_at : latest;
  }
  task.duration_ms = minus_floor0(task.time, items.front().created_at);
  task.files_changed = file_count(items);
  list->push_back(std::move(task));
}

// Cuts each agent's items into stretches for `append`, adds the finished job runs, then sorts and
// words the result in Turkish. A session that already has a stored summary gets that one back
// unchanged, whatever `now` is.
AwaySummary summary(const store::Store& store, std::string_view device_id, std::int64_t now) {
  const std::optional<Session> row = store.away(device_id);
  if (!row) return AwaySummary{};
  if (row->summary) return *row->summary;

  AwaySummary out;
  out.session = row->state;
  out.ended_at = row->ended_at;
  out.auto_allowed = {row->edits, row->tests};
  const std::int64_t start = row->state.started_at;

  for (const ag::AgentSummary& agent : store.list_agents(true)) {
    const std::vector<tl::TimelineItem> items = store.away_items(agent.id);
    std::optional<std::int64_t> mark;  // created_at of the last turn end that does not continue
    std::set<std::string> open_requests;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const tl::TimelineItem& item = items[i];
      const bool owner = item.kind.get_if<tl::KindUserMessage>() != nullptr;
      // A new task begins at an owner message sent at least `kQuietMs` after the last final turn
      // end. A quicker follow-up, or one sent while a request is open, stays in the same task.
      if (mark && owner && item.created_at >= plus_sat(*mark, kQuietMs) && open_requests.empty()) {
        append(out, agent, std::span(items).subspan(begin, i - begin), start, now, true, false);
        begin = i;
      }
      if (owner) {
        mark.reset();
      } else if (const auto* p = item.kind.get_if<tl::PermissionItem>()) {
        // Ids are never removed, so an unresolved request prevents further cuts for this agent and
        // stays in the last stretch, where `append` finds it.
        if (!p->resolution) open_requests.insert(p->request_id);
      } else if (const auto* t = item.kind.get_if<tl::TurnSummary>()) {
        if (!t->continues) mark = item.created_at;
      }
    }
    const bool was_active = std::find(row->active.begin(), row->active.end(), agent.id) != row->active.end();
    // The last stretch is open, so the agent's status and its activity at the session's start
    // count here.
    append(out, agent, std::span(items).subspan(begin), start, now, false, was_active);
  }

  for (const jobs::JobRun& run : store.list_runs(std::nullopt, std::numeric_limits<std::uint32_t>::max())) {
    if (!run.finished_at || run.status == jobs::RunStatus::running) continue;
    // Both ends are included: a run finishing exactly at `start` or `now` is reported.
    if (*run.finished_at < start || *run.finished_at > now) continue;
    const std::optional<jobs::Job> job = store.job(run.job_id);
    if (!job) continue;
    AwayTask task;
    task.task_id = run.id;
    task.short_name = job->spec.name;
    task.agent_id = run.agent_id;
    task.job_id = run.job_id;
    if (run.output && !tw::trim_unicode(*run.output).empty())
      task.sentence = format::first_sentence(*run.output);
    else if (run.error)
      task.sentence = format::first_sentence(*run.error);
    task.time = *run.finished_at;
    task.duration_ms = minus_floor0(*run.finished_at, run.started_at);
    // Counts over all the items returned for the run's agent, not only those within the session.
    if (run.agent_id) task.files_changed = file_count(store.away_items(*run.agent_id));
    (run.status == jobs::RunStatus::succeeded ? out.done : out.stopped).push_back(std::move(task));
  }

  // Newest first; tasks with equal times keep the order in which they were added.
  for (std::vector<AwayTask>* list : {&out.waiting, &out.done, &out.stopped})
    std::stable_sort(list->begin(), list->end(), [](const AwayTask& a, const AwayTask& b) { return a.time > b.time; });
  out.sentence = notify::texts::summary_sentence(Language::Turkish, out.done.size(), out.waiting.size(),
                                                 out.stopped.size());
  return out;
}

// Rewrites only the overall sentence and the waiting tool and plan requests. Questions and the
// sentences of done and stopped tasks keep their stored wording.
AwaySummary localize_summary(bool english, AwaySummary s) {
  if (!english || !s.session) return s;
  s.sentence = notify::texts::summary_sentence(Language::English, s.done.size(), s.waiting.size(), s.stopped.size());
  for (AwayTask& t : s.waiting) {
    if (!t.request_kind) continue;
    if (*t.request_kind == tl::PermissionKind::Tool) {
      t.sentence = std::string(notify::texts::permission_sentence(Language::English, std::nullopt, t.sentence));
    } else if (*t.request_kind == tl::PermissionKind::Plan && t.sentence.starts_with(kPlanTr)) {
      // Both the prefix length and `substr` count bytes, so the Turkish letters do not shift the
      // cut. A sentence without the prefix is left alone.
      t.sentence = std::string(kPlanEn) + t.sentence.substr(kPlanTr.size());
    }
  }
  return s;
}

AwayStatus status(const store::Store& store, std::string_view device_id) {
  const std::optional<Session> row = store.away(device_id);
  const AwaySummary s = summary(store, device_id, store::now_ms());
  AwayStatus out;
  // The state is reported only while the session is open; the counts below still come from the
  // summary after it has ended.
  if (row && !row->ended_at) out.state = row->state;
  out.auto_allowed = s.auto_allowed;
  out.waiting = static_cast<std::uint32_t>(s.waiting.size());
  out.done = static_cast<std::uint32_t>(s.done.size());
  out.stopped = static_cast<std::uint32_t>(s.stopped.size());
  return out;
}

}  // namespace tarnwell::away
