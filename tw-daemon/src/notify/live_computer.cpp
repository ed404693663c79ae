// The computer-wide live activity: its content (`live::computer_state`,
// `computer_snapshot`), its per-phone state, and when it starts, goes on and
// ends (`live_computer`, `computer_refresh`).
#include "tw-daemon/src/notify/live_computer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "tw-daemon/src/notify/texts.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace tarnwell::notify {

namespace ag = tw_protocol::agent;
using tw_protocol::json::Value;
using namespace std::chrono_literals;

namespace {

// Runs the one activity that covers all interactive agents: when it starts, goes on and ends, and
// what it shows. live_computer lists the agents, chooses a step under the state lock, then takes a
// computer_snapshot and hands it to live_dispatch. The snapshot joins store data with in-memory
// records and lets the pure computer_state lay them out; computer_content_state then completes
// that content for one phone. The record under kComputer is shared by these steps and touched only
// inside with_state, with store reads kept outside the lock.
constexpr double kLifetime = 28'800;        // s: an activity older than this starts anew
constexpr auto kContinuesFor = 120s;        // an agent whose turn continues keeps the activity this long
// Must stay longer than kContinuesFor, so that the second look finds the window over: a turn ends
// at 0 s, the look is scheduled at 10 s and runs at 135 s, past the 120 s limit.
constexpr auto kRecheckAfter = 125s;        // the one look again while such an agent idles
constexpr std::string_view kComputer = LiveTarget::kComputerKey;

// Whole seconds, rounded down (1,999 ms gives 1); a clock at or before 1970 gives 0.
double unix_seconds() {
  const std::int64_t ms = tw::now_ms();
  return static_cast<double>(ms > 0 ? ms / 1000 : 0);
}

bool active_status(ag::AgentStatus s) {
  return s == ag::AgentStatus::Starting || s == ag::AgentStatus::Running || s == ag::AgentStatus::NeedsInput;
}

// An interactive agent taking part in the computer activity now.
bool active(const ag::AgentSummary& a) { return !a.job_id && active_status(a.status); }

// JSON has no NaN or infinity, so a start that is not finite is sent as null.
void put_started(Value& plain, double started) {
  if (std::isfinite(started))
    plain["started"] = started;
  else
    plain["started"] = nullptr;
}

}  // namespace

// ---- The content ----

std::string_view live::turn_phase(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed:
      return "done";
    case TurnOutcome::Failed:
      return "failed";
    case TurnOutcome::Interrupted:
      return "stopped";
  }
  return "done";
}

live::LiveContent live::computer_state(const std::vector<ag::AgentSummary>& active,
                                       const std::map<std::string, double>& starts, const ComputerLive& computer,
                                       const std::optional<ag::AgentSummary>& last_agent, double started,
                                       const std::map<std::string, std::string>& names, std::string_view host,
                                       bool ending, const std::optional<std::string>& focus) {
  LiveContent out;
  Value& plain = out.plain;
  LiveSealed& s = out.sealed;
  s.computer = clip(host, kComputerMax);

  // An ending activity reports zero counts and returns before any agent line, request or tool
  // activity is filled in. The last turn's agent gives the title when it could be read; with no
  // last turn the phase is "done".
  if (ending) {
    plain["phase"] = std::string(computer.last_turn ? turn_phase(computer.last_turn->outcome) : "done");
    put_started(plain, started);
    plain["runningCount"] = 0u;
    plain["waitingCount"] = 0u;
    if (last_agent) {
      plain["agent"] = last_agent->id;
      s.title = agent_title(*last_agent, names);
      s.provider = provider_word(last_agent->provider);
    }
    return out;
  }

  std::vector<const ag::AgentSummary*> waiting;
  for (const auto& a : active)
    if (a.attention) waiting.push_back(&a);

  const ag::AgentSummary* featured = nullptr;
  // The choice narrows step by step: the agent asked for, even if it only runs; the stored focus,
  // but only while it waits; the latest waiting agent; the sole active one. With two running and
  // none waiting nobody is featured, and the phase is "running".
  if (focus) {
    for (const auto& a : active)
      if (a.id == *focus) featured = &a;
  }
  if (!featured && computer.focus) {
    for (const ag::AgentSummary* a : waiting)
      if (a->id == *computer.focus) featured = a;
  }
  if (!featured) {
    // The waiting agent updated last; on equal times the later in the list.
    for (const ag::AgentSummary* a : waiting)
      if (!featured || a->updated_at >= featured->updated_at) featured = a;
  }
  if (!featured && active.size() == 1) featured = &active.front();

  plain["phase"] = std::string(featured && featured->attention ? live::attention_phase(featured->attention->kind) : "running");
  put_started(plain, started);
  // The waiting agents are a subset of the active ones, so this cannot wrap below zero: 3 active
  // with 1 waiting gives 2 and 1.
  plain["runningCount"] = static_cast<std::uint64_t>(active.size() - waiting.size());
  plain["waitingCount"] = static_cast<std::uint64_t>(waiting.size());

  if (featured) {
    plain["agent"] = featured->id;
    s.title = agent_title(*featured, names);
    s.provider = provider_word(featured->provider);
    if (featured->activity) {
      s.kind = featured->activity->kind;
      s.target = clip(featured->activity->target, kTargetMax);
    }
    if (const auto& at = featured->attention) {
      plain["request"] = at->request_id;
      s.digest = at->digest;
      set_command(s, at->title, at->command_len);
    }
  }

  // Waiting agents first, then the earliest started (unknown starts last),
  // then the list's order.
  std::vector<const ag::AgentSummary*> lines;
  // These pointers refer into the caller's list, so sorting moves no summaries and leaves that
  // list's order alone.
  for (const auto& a : active) lines.push_back(&a);
  auto start_of = [&](const ag::AgentSummary* a) -> std::optional<double> {
    auto it = starts.find(a->id);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  };
  std::stable_sort(lines.begin(), lines.end(), [&](const ag::AgentSummary* x, const ag::AgentSummary* y) {
    const bool wx = x->attention.has_value(), wy = y->attention.has_value();
    if (wx != wy) return wx;
    const std::optional<double> sx = start_of(x), sy = start_of(y);
    if (sx.has_value() != sy.has_value()) return sx.has_value();
    // A plain "<" on doubles is no valid sort order once a NaN appears; strong_order is total.
    // Equal starts compare as not less, and the stable sort keeps their order. A running agent
    // started at 100, a waiting one and a running one without a start come out as waiting, 100,
    // unknown.
    if (sx) return std::strong_order(*sx, *sy) < 0;
    return false;
  });
  // Only the lines are capped; the counts above cover the whole list, so 5 agents give 3 lines and
  // counts that add up to 5.
  for (std::size_t i = 0; i < lines.size() && i < kComputerLines; ++i) {
    const ag::AgentSummary& a = *lines[i];
    tw_protocol::push::LiveLine line;
    line.id = a.id;
    line.title = agent_title(a, names);
    line.provider = provider_word(a.provider);
    if (a.activity) {
      line.kind = a.activity->kind;
      line.target = clip(a.activity->target, kLineTargetMax);
    }
    line.started = start_of(&a);
    if (a.attention) line.waiting = true;
    s.agents.push_back(std::move(line));
  }
  return out;
}

std::optional<live::LiveContent> Notifier::computer_snapshot(bool ending, const std::optional<std::string>& focus) {
  std::vector<ag::AgentSummary> kept;
  try {
    for (auto& a : store_.list_agents(false))
      if (active(a)) kept.push_back(std::move(a));
  } catch (...) {
    // A failed read gives no content at all, so the caller sends nothing instead of claiming that
    // no agent runs.
    return std::nullopt;
  }

  double started = 0;
  std::map<std::string, double> starts;
  live::ComputerLive computer;
  // Everything needed from the records is copied in one lock hold, so the values agree with each
  // other and the store reads below run without the lock. The lookups use find, so a snapshot
  // never creates a record; without a recorded start the current time stands in.
  with_state([&](State& s) {
    auto it = s.live.agents.find(std::string(kComputer));
    started = it != s.live.agents.end() && it->second.started ? *it->second.started : unix_seconds();
    for (const auto& a : kept) {
      auto own = s.live.agents.find(a.id);
      if (own != s.live.agents.end() && own->second.started) starts.emplace(a.id, *own->second.started);
    }
    computer = s.live.computer;
  });
  // Changes the local copy only; the stored focus stays as it was.
  if (focus) computer.focus = focus;

  std::optional<ag::AgentSummary> last_agent;
  if (computer.last_turn) last_agent = find_agent(computer.last_turn->agent_id);

  std::map<std::string, std::string> names;
  auto name = [&](const std::string& id) {
    try {
      if (std::optional<std::string> n = store_.notification_name(id)) names.insert_or_assign(id, std::move(*n));
    } catch (...) {
      // Left out: the line falls back to the agent's own name.
    }
  };
  for (const auto& a : kept) name(a.id);
  // The last turn's agent may no longer be active, and so not among `kept`, yet the ending content
  // shows its title.
  if (last_agent) name(last_agent->id);

  return live::computer_state(kept, starts, computer, last_agent, started, names, host_, ending, focus);
}

Value Notifier::computer_content_state(const Value& plain, const gw::LiveSealed& sealed,
                                       const store::PushTarget& phone) const {
  // The summary depends on the phone's language, so each call works on its own copy and leaves the
  // shared content untouched.
  gw::LiveSealed copy = sealed;
  const auto phase = plain.is_object() ? plain.find("phase") : plain.end();
  if (phase != plain.end() && phase->is_string() &&
      (*phase == "done" || *phase == "failed" || *phase == "stopped")) {
    // Reading the bookkeeping under its lock leaves the notifier unchanged.
    const std::optional<live::LastTurn> turn =
        const_cast<Notifier*>(this)->with_state([](State& s) { return s.live.computer.last_turn; });
    // Clearing first means that a finished phase without a recorded last turn carries no summary,
    // whatever the caller passed in.
    copy.summary.reset();
    if (turn) copy.summary = texts::live_summary(phone.language, turn->duration_ms, turn->files);
  }
  // Has to come before sealed_state, which encrypts the copy.
  add_away(plain, copy, phone);
  return live::sealed_state(plain, std::move(copy), phone);
}

// ---- The lifecycle ----

void Notifier::live_computer() {
  if (!gateway_) return;
  try {
    // No work is done unless at least one phone uses the computer-wide mode; a failing store read
    // ends the call quietly.
    const std::vector<store::PushTarget> targets = store_.push_targets();
    if (std::none_of(targets.begin(), targets.end(), [&](const auto& t) { return computer_mode(t.device_id); }))
      return;
  } catch (...) {
    return;
  }
  std::vector<ag::AgentSummary> agents;
  try {
    agents = store_.list_agents(false);
  } catch (...) {
    return;
  }
  const bool any_active = std::any_of(agents.begin(), agents.end(), [](const auto& a) { return active(a); });

  enum class Go { Update, End, Stop, Recheck };
  // The step is chosen and its bookkeeping written in one lock hold, so two calls cannot both
  // start the activity or both schedule the look again.
  const Go go = with_state([&](State& s) {
    const Instant now = tw::SteadyClock::now();
    bool continuing = false;
    for (const auto& a : agents) {
      if (a.job_id || active_status(a.status)) continue;
      auto own = s.live.agents.find(a.id);
      if (own == s.live.agents.end()) continue;
      const live::AgentLive& rec = own->second;
      // The limit is exclusive: a continuing turn that ended 119 s ago keeps the activity, one
      // that ended 120 s ago does not.
      if (rec.started && rec.continues && rec.turn_ended_at && now - *rec.turn_ended_at < kContinuesFor) {
        continuing = true;
        break;
      }
    }
    live::AgentLive& rec = s.live.agents[std::string(kComputer)];
    const double at = unix_seconds();
    if (any_active) {
      // True without a start and from exactly 28,800 s on: an activity begun at 1,000 goes on at
      // 29,799 and starts anew at 29,800. The device lists describe one activity, so they must be
      // emptied here, or phones would count as already started.
      if (!(rec.started && at - *rec.started < kLifetime)) {
        rec.started = at;
        rec.start_sent.clear();
        rec.delivered.clear();
        rec.outcome.reset();
        s.live.computer.focus.reset();
      }
      return Go::Update;
    }
    // Nothing ends while a turn continues. The first call in that time sets `pending` and
    // schedules the look again; further calls find it set and stop, as does a call when no
    // activity ever started.
    if (continuing || !rec.started) {
      if (rec.started && !rec.pending) {
        rec.pending = true;
        return Go::Recheck;
      }
      return Go::Stop;
    }
    return Go::End;
  });
  if (go == Go::Stop) return;
  if (go == Go::Recheck) {
    tw::spawn(ex_, live_later(shared_from_this(), std::string(kComputer), kRecheckAfter), "computer activity re-check");
    return;
  }
  const bool ending = go == Go::End;
  // Taken after the lock is released, because the snapshot reads the store and takes the lock
  // itself.
  std::optional<live::LiveContent> content = computer_snapshot(ending, std::nullopt);
  if (!content) return;
  live_dispatch(LiveTarget::whole_computer(), std::move(content->plain), std::move(content->sealed), ending, false,
                true);
}

void Notifier::computer_refresh(const std::optional<std::string>& agent_id) {
  const bool running = with_state([&](State& s) {
    auto it = s.live.agents.find(std::string(kComputer));
    if (it == s.live.agents.end() || !it->second.started) return false;
    // Forgetting the last content makes the next dispatch go out even if nothing changed. A call
    // without an agent id keeps the present focus, and without a started activity the whole call
    // does nothing.
    it->second.last.reset();
    if (agent_id) s.live.computer.focus = agent_id;
    return true;
  });
  if (running) live_computer();
}

}  // namespace tarnwell::notify
