// Notifications of agent timeline items: a permission, plan or question
// request when first seen and its resolution, a finished or failed turn, a
// provider process that died, a reached usage limit; and the turn
// bookkeeping the live activities read.
#include "tw-daemon/src/notify/items.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "tw-daemon/src/notify/detail.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/notify/texts.hpp"

namespace tarnwell::notify {

namespace tl = tw_protocol::timeline;
namespace ag = tw_protocol::agent;

using items::tr_en;

namespace {

// Matched as a prefix of the error's message, so the text after it may vary.
constexpr std::string_view kDeadProcess = "Provider process exited";
constexpr std::string_view kResetAt = "reset_at=";
// The least time between two error notices about the same agent.
constexpr std::chrono::seconds kAgentErrorEvery{600};

// A decimal number that fills the whole text, an optional "+" first (a
// lone sign is not a number).
template <class T>
std::optional<T> whole_number(std::string_view s) {
  // from_chars refuses a leading "+" but takes a "-" for signed types, so "+-5" has to be turned
  // away here.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec and leftover characters leave end short: read as uint8_t, both "300" and
  // "12a" give nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first word of `text` (words split at white space); empty when none.
std::string first_word(std::string_view text) {
  std::string words = format::collapse(text);
  if (const auto space = words.find(' '); space != std::string::npos) words.resize(space);
  return words;
}

// The word as a clock time "HH:MM", once stripped of everything but digits
// and ":" at both ends.
std::optional<std::string> clock_word(std::string_view word) {
  auto keep = [](char c) { return (c >= '0' && c <= '9') || c == ':'; };
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  // "(14:30)." has been stripped to "14:30" and passes; "9:05" with four characters and "14:30:00"
  // with eight are refused.
  if (word.size() != 5 || word[2] != ':') return std::nullopt;
  const auto hour = whole_number<std::uint8_t>(word.substr(0, 2));
  const auto minute = whole_number<std::uint8_t>(word.substr(3, 2));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::string(word);
}

// A store that throws looks the same as an unknown id, so callers handle both with one check and
// no exception leaves the steps through here.
std::optional<ag::AgentSummary> read_agent(const store::Store& store, const std::string& id) {
  try {
    if (auto found = store.agent(id)) return std::move(found->first);
  } catch (...) {
  }
  return std::nullopt;
}

bool keep_all(const store::PushTarget&) { return true; }

DeliveryOptions options(std::string key, std::uint64_t ttl, bool sound, gw::InterruptionLevel level,
                        NotifyCategory category) {
  DeliveryOptions o;
  o.key = std::move(key);
  o.ttl = ttl;
  o.sound = sound;
  o.level = level;
  o.category = category;
  o.priority = 10;
  return o;
}

// What every notification about an agent carries.
gw::NotificationContent about_agent(std::string kind, const std::string& agent_id, const std::string& computer_id) {
  // Title, subtitle and body keep their defaults; the caller fills in what its kind needs.
  gw::NotificationContent c;
  c.v = 1;
  c.kind = std::move(kind);
  c.thread = fmt::format("chat:{}", agent_id);
  c.computer_id = computer_id;
  c.agent_id = agent_id;
  return c;
}

// The word naming a provider whose process died.
std::string process_word(const ag::Provider& provider) {
  switch (provider.kind()) {
    case ag::Provider::Claude:
      return "Claude";
    case ag::Provider::Codex:
      return "Codex";
    case ag::Provider::Custom:
      break;
  }
  return std::string(provider.id());
}

std::string resolved_body(Language lang, const tl::PermissionResolution& r) {
  // Tested before the decision, so a resolution by anyone but "user" reads as expired even when it
  // carries an allow.
  if (r.by != "user") return tr_en(lang, "Süresi doldu", "Expired");
  if (r.decision.get_if<tl::DecisionAllow>()) return tr_en(lang, "İzin verildi · ajan devam ediyor", "Allowed · agent resumed");
  if (r.decision.get_if<tl::DecisionDeny>()) return tr_en(lang, "Reddedildi", "Denied");
  return tr_en(lang, "Yanıtlandı", "Answered");
}

}  // namespace

// ---- Pure pieces ----

std::optional<std::string> items::resume_time(std::string_view text) {
  // The marker takes precedence over clock times in the text. Its value must be a whole word of
  // digits in milliseconds; if it is malformed, the result is empty and the words are not searched
  // for a clock time instead.
  if (const auto at = text.find(kResetAt); at != std::string_view::npos) {
    const auto ms = whole_number<std::int64_t>(first_word(text.substr(at + kResetAt.size())));
    if (!ms) return std::nullopt;
    std::string shown = local_hhmm(*ms);
    // A time beyond the calendar shows nothing rather than an empty clock.
    if (shown.empty()) return std::nullopt;
    return shown;
  }
  // Collapsing leaves exactly one space between words, so the loop can split at ' ' alone. The
  // first word that passes wins and is given back as written, without any zone conversion: "resets
  // at 14:30 (UTC)" gives "14:30".
  const std::string words = format::collapse(text);
  std::string_view rest = words;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (auto found = clock_word(rest.substr(0, space))) return found;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return std::nullopt;
}

// The stored form is the day, a space and the count. A stored count of 3 for today becomes 4; a
// missing, unreadable or other day's value starts again at 1.
std::string items::answered_today(const std::optional<std::string>& stored, std::string_view today) {
  std::uint64_t count = 0;
  if (stored) {
    const std::string_view value = *stored;
    const auto space = value.find(' ');
    if (space != std::string_view::npos && value.substr(0, space) == today) {
      if (auto n = whole_number<std::uint32_t>(value.substr(space + 1))) count = *n;
    }
  }
  // Adding in 64 bits cannot wrap, and the cap keeps the result readable as uint32_t the next
  // time.
  return fmt::format("{} {}", today, std::min<std::uint64_t>(count + 1, UINT32_MAX));
}

// ---- The steps ----

void Notifier::on_item(const std::string& agent_id, const tl::TimelineItem& item) {
  // The same kind of item arrives for a request and for its answer; only the resolution tells them
  // apart.
  if (const auto* p = item.kind.get_if<tl::PermissionItem>()) {
    if (p->resolution) {
      permission_resolved(agent_id, *p);
    } else {
      permission_requested(agent_id, *p);
    }
  } else if (const auto* turn = item.kind.get_if<tl::TurnSummary>()) {
    turn_ended(agent_id, *turn);
  } else if (const auto* error = item.kind.get_if<tl::KindError>()) {
    // Other errors send nothing from here; a failed turn is reported through its TurnSummary
    // instead.
    if (!error->message.starts_with(kDeadProcess)) return;
    const auto agent = read_agent(store_, agent_id);
    // Agents that belong to a job get no error notice, as in turn_ended.
    if (!agent || agent->job_id) return;
    const std::string word = process_word(agent->provider);
    agent_error(agent_id, word + " süreci beklenmedik şekilde kapandı", word + " exited unexpectedly");
  } else if (const auto* notice = item.kind.get_if<tl::KindNotice>()) {
    if (notice->code == std::optional<std::string>("rate_limited")) rate_limited(agent_id, *notice);
  }
}

void Notifier::permission_requested(const std::string& agent_id, const tl::PermissionItem& item) {
  const std::string& id = item.request_id;
  // An item can be seen again while its request is open; the entry stops a second notification. It
  // stays until permission_resolved takes it out.
  if (with_state([&](State& s) { return s.announced.contains(id); })) return;
  auto agent = store_.reading([&] { return read_agent(store_, agent_id); });
  // Nothing has been recorded yet, so a later sighting of the same request can still be announced.
  if (!agent) return;
  const std::string name =
      agent->short_name ? *agent->short_name
                        : names::fallback("", names::repo(agent->cwd), local_hhmm(agent->created_at));

  // Both languages are built now and kept, so that the resolution can repeat the title and
  // subtitle that were shown with the request, whatever the agent is called by then.
  Announced entry;
  entry.tr = request_content(Language::Turkish, agent_id, name, item);
  entry.en = request_content(Language::English, agent_id, name, item);
  entry.agent_id = agent_id;
  entry.at = tw::SteadyClock::now();
  entry.question = item.kind == tl::PermissionKind::Question;
  // Copied out because the entry is moved into the state before the delivery needs the texts.
  const gw::NotificationContent tr = entry.tr;
  const gw::NotificationContent en = entry.en;
  with_state([&](State& s) { s.announced.insert_or_assign(id, std::move(entry)); });

  const bool question = item.kind == tl::PermissionKind::Question;
  // permission_resolved uses the same "req:" key for its notice, so the two formats must change
  // together.
  DeliveryOptions o = options(fmt::format("req:{}", id), 2'100, true, gw::InterruptionLevel::TimeSensitive,
                              question ? NotifyCategory::Question : NotifyCategory::Permission);
  o.agent = std::move(agent);  // the completion before sealing needs it too
  deliver([&](Language lang) { return lang == Language::Turkish ? tr : en; }, keep_all, std::move(o));
}

void Notifier::permission_resolved(const std::string& agent_id, const tl::PermissionItem& item) {
  const std::string& id = item.request_id;
  // Requires a resolution to be present; on_item checks that before calling.
  const tl::PermissionResolution& resolution = *item.resolution;
  // Taking the entry out forgets the request: a second resolution finds no texts, and the same id
  // arriving unresolved would be announced as new.
  std::optional<Announced> entry = with_state([&](State& s) -> std::optional<Announced> {
    auto node = s.announced.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  });

  // Only the user's own answers count towards the day's number, not expired requests.
  if (resolution.by == "user") {
    std::optional<std::string> stored;
    try {
      stored = store_.setting(items::kAnsweredToday);
    } catch (...) {
      // A failed read counts as nothing stored, so the write below starts the day at 1.
      stored.reset();
    }
    // A failed write costs only the count; the resolved notice still goes out.
    try {
      store_.set_setting(items::kAnsweredToday, items::answered_today(stored, local_day()));
    } catch (...) {
    }
  }

  deliver(
      [&](Language lang) {
        gw::NotificationContent c = about_agent("resolved", agent_id, computer_id_);
        // Without an entry, for instance when the request was never announced by this process, the
        // title stays at its default and the body alone tells the outcome. The subtitle is set to
        // an empty text in either case rather than left unset.
        if (entry) {
          const gw::NotificationContent& told = lang == Language::Turkish ? entry->tr : entry->en;
          c.title = told.title;
          c.subtitle = told.subtitle.value_or("");
        } else {
          c.subtitle = "";
        }
        c.body = resolved_body(lang, resolution);
        c.request_id = id;
        return c;
      },
      keep_all,
      options(fmt::format("req:{}", id), 2'100, false, gw::InterruptionLevel::Passive,
              item.kind == tl::PermissionKind::Question ? NotifyCategory::Question : NotifyCategory::Permission));
}

void Notifier::turn_ended(const std::string& agent_id, const tl::TurnSummary& turn) {
  // Read before entering with_state, so the store is not used inside it. An unknown agent counts
  // as not being a job.
  const bool job = [&] {
    const auto agent = read_agent(store_, agent_id);
    return agent && agent->job_id;
  }();
  // This bookkeeping comes before the returns below, so the live state also learns of job turns,
  // interrupted turns and turns that continue, none of which send a finished notice.
  with_state([&](State& s) {
    live::AgentLive& live = s.live.agents[agent_id];
    live.outcome = turn.outcome;
    live.continues = turn.continues;
    live.turn_ended_at = tw::SteadyClock::now();
    // The computer's last turn skips job turns and turns that go on, so neither replaces the last
    // one that really ended.
    if (!job && !turn.continues) {
      s.live.computer.last_turn = live::LastTurn{turn.duration_ms, agent_id, turn.files.size(), turn.outcome};
    }
  });

  const auto agent = read_agent(store_, agent_id);
  if (!agent || agent->job_id || turn.continues) return;
  switch (turn.outcome) {
    case tl::TurnOutcome::Failed:
      // The turn's error exists in one wording only, so both languages get it.
      agent_error(agent_id, turn.error, turn.error);
      return;
    case tl::TurnOutcome::Interrupted:
      return;
    case tl::TurnOutcome::Completed:
      break;
  }

  std::optional<std::string> last;
  try {
    last = store_.last_assistant_text(agent_id);
  } catch (...) {
    // The notice is still sent without the assistant's text.
    last.reset();
  }
  auto [files, shown] = detail::turn(turn, detail::context(*agent, last));
  // files and shown are copied into the builder, while the other locals are borrowed, so it must
  // not be called after this function has returned.
  deliver(
      [&, files = files, shown = shown](Language lang) {
        gw::NotificationContent c = about_agent("turn_done", agent_id, computer_id_);
        c.subtitle = texts::done_subtitle(lang, turn.duration_ms);
        c.body = texts::done_body(lang, last, files);
        c.category = "TW_DONE";
        c.detail = shown;
        return c;
      },
      keep_all,
      options(fmt::format("chat:{}:done", agent_id), 3'600, false, gw::InterruptionLevel::Active,
              NotifyCategory::TurnDone));
}

void Notifier::agent_error(const std::string& agent_id, const std::optional<std::string>& tr,
                           const std::optional<std::string>& en) {
  const Instant now = tw::SteadyClock::now();
  // Check and time stamp share one with_state call, so they act as one step. Failed turns and dead
  // processes use the same stamp, so a process that dies during a turn gives one notice, not two.
  const bool due = with_state([&](State& s) {
    auto [it, fresh] = s.sent_at.try_emplace(agent_id, now);
    if (fresh) return true;
    // A suppressed error does not move the stamp, so a steady run of errors cannot silence an
    // agent for good: errors at 0, 300 and 700 s send at 0 and 700, and the next can go out from
    // 1,300 s.
    if (now - it->second < kAgentErrorEvery) return false;
    it->second = now;
    return true;
  });
  if (!due) return;
  deliver(
      [&](Language lang) {
        gw::NotificationContent c = about_agent("agent_error", agent_id, computer_id_);
        c.subtitle = tr_en(lang, "Durdu · hata", "Stopped with an error");
        c.body = texts::failed_turn_body(lang, lang == Language::Turkish ? tr : en);
        c.category = "TW_ERROR";
        return c;
      },
      keep_all,
      options(fmt::format("chat:{}:error", agent_id), 21'600, false, gw::InterruptionLevel::Active,
              NotifyCategory::AgentError));
}

void Notifier::rate_limited(const std::string& agent_id, const tl::KindNotice& notice) {
  const auto agent = read_agent(store_, agent_id);
  // Unlike the finished and error notices, this one has no check for a job, so job agents report a
  // reached limit too; an agent with its attention set does not.
  if (!agent || agent->attention) return;
  // Worked out once for both languages; it is empty when the notice names no usable time, and
  // rate_body gets it in that form.
  const std::optional<std::string> resume = items::resume_time(notice.text);
  const std::string label = provider_label(agent->provider);
  deliver(
      [&](Language lang) {
        gw::NotificationContent c = about_agent("rate_limit", agent_id, computer_id_);
        c.subtitle = tr_en(lang, "Hız sınırında", "Rate limit reached");
        c.body = texts::rate_body(lang, label, resume);
        return c;
      },
      keep_all,
      options(fmt::format("chat:{}:rate", agent_id), 0, false, gw::InterruptionLevel::Active,
              NotifyCategory::RateLimit));
}

}  // namespace tarnwell::notify
