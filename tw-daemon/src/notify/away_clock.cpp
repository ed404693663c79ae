// The away clock's passes: the outbox of "While you were away" summaries,
// pushed straight to each phone's first push target, and the short-break
// "Done" notices, one per finished agent task and session, delivered like
// any other notification. The clock task itself is in timers.cpp.
#include <fmt/format.h>

#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::notify {

namespace aw = tw_protocol::away;

namespace {

constexpr std::uint64_t kSummaryKeepS = 86'400;
constexpr std::uint64_t kDoneTtlS = 3'600;

bool english(Language lang) { return lang == Language::English; }

// Rounds down to whole seconds. Zero and negative input give 0, because casting a negative value
// to unsigned would yield a huge time: 1999 becomes 1, -5 becomes 0.
std::uint64_t seconds_of(std::int64_t ms) { return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000); }

// The "While you were away" notification of `summary` in `lang`.
gw::NotificationContent summary_content(Language lang, const store::AwayOutboxEntry& row,
                                        const std::string& computer_id) {
  const aw::AwaySummary& s = row.summary;
  gw::NotificationContent c;
  c.kind = "away_summary";
  c.title = english(lang) ? "While you were away" : "Sen yokken";
  c.subtitle = english(lang) ? fmt::format("{} done · {} waiting for you", s.done.size(), s.waiting.size())
                             : fmt::format("{} bitti · {} kararını bekliyor", s.done.size(), s.waiting.size());
  c.body = texts::away_body(lang, s);
  c.thread = "away";
  c.category = "TW_AWAY_SUMMARY";
  // Derived from the session's start, so each attempt at the same row carries the same id.
  // `retry_away_summaries` hands the same string to `seal_for`.
  c.notification_id = fmt::format("away:{}", row.started_at);
  c.computer_id = computer_id;
  return c;
}

// The "Done" notice of one finished task in `lang`.
gw::NotificationContent done_content(Language lang, const aw::AwayTask& task, const std::string& computer_id) {
  gw::NotificationContent c;
  c.kind = "turn_done";
  c.title = task.short_name;
  // The duration is raised to at least 0 before the cast, which would turn a negative one into an
  // enormous unsigned number.
  c.subtitle = fmt::format("{} · {}", english(lang) ? "Done" : "Bitti",
                           texts::duration(lang, static_cast<std::uint64_t>(std::max<std::int64_t>(task.duration_ms, 0))));
  c.body = task.sentence;
  c.thread = fmt::format("chat:{}", task.agent_id.value_or(""));
  c.category = "TW_DONE";
  c.agent_id = task.agent_id;
  c.computer_id = computer_id;
  return c;
}

}  // namespace

// Handles the rows one after another, waiting for each post. A row is acknowledged only once its
// post has returned an outcome other than Unregistered; one that is skipped or whose post throws
// stays pending for a later call and does not hold up the rows after it.
tw::Task<void> Notifier::retry_away_summaries() {
  std::vector<store::AwayOutboxEntry> rows;
  try {
    rows = store_.pending_away();
  } catch (...) {
    co_return;
  }
  if (!gateway_ || rows.empty()) co_return;
  std::vector<store::PushTarget> targets;
  try {
    targets = store_.push_targets();
  } catch (...) {
    co_return;
  }
  for (const store::AwayOutboxEntry& row : rows) {
    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&](const store::PushTarget& t) { return t.device_id == row.device_id; });
    if (target == targets.end()) continue;  // no registration yet: a later tick
    gw::NotificationContent content = summary_content(target->language, row, computer_id_);
    enrich(content, 1);
    const std::optional<Sealed> sealed = seal_for(content, *target, fmt::format("away:{}", row.started_at));
    // Nothing was sealed for this target, so nothing is sent and the row stays unacknowledged.
    if (!sealed) continue;

    gw::GatewayPush push;
    push.handle = target->handle;
    push.push_type = gw::PushType::Alert;
    push.priority = 10;
    // The notification lasts a day from the session's end, not from this push.
    push.expiration = seconds_of(row.summary.ended_at.value_or(row.started_at)) + kSummaryKeepS;
    push.collapse_id = sealed->collapse_id;
    push.interruption_level = gw::InterruptionLevel::Active;
    push.fallback_key = std::string(kFallback);
    push.key_id = sealed->key_id;
    push.ciphertext_b64 = sealed->ciphertext_b64;
    push.seal_v2 = sealed->seal_v2;

    // Declared outside the `try` because it is read after it; the value set here is replaced by
    // the awaited one before any use.
    gw::PushOutcome outcome = gw::PushOutcome::Sent;
    try {
      // Both the call and the await sit in the `try`, so a failure to start the post and a failure
      // reported on resumption both end in the handler and cost only this row. `push` is moved
      // from here and must not be read afterwards.
      auto posted = post_(gateway_, std::move(push));
      outcome = co_await std::move(posted);
    } catch (...) {
      tw::log::event(tw::log::Level::warn, kTarget, {tw::log::field("device", row.device_id)},
                     "away summary pending: {}", tw::to_error(std::current_exception()).chain());
      continue;
    }
    try {
      // An unregistered handle would fail again on each attempt, so it is cleared and the row
      // kept. A store error in either branch is swallowed so that the remaining rows still get
      // their turn.
      if (outcome == gw::PushOutcome::Unregistered)
        store_.clear_push_handle(row.device_id);  // the row waits for a new registration
      else
        store_.ack_away(row.device_id, row.started_at);
    } catch (...) {
    }
  }
}

// The summary is computed afresh on each call, so a finished task shows up in it again and again;
// `claim_away_done` is what keeps a phone to one notice per task.
void Notifier::away_notices() {
  if (!gateway_) return;
  std::vector<store::DeviceRow> devices;
  try {
    devices = store_.list_devices();
  } catch (...) {
    return;
  }
  for (const store::DeviceRow& d : devices) {
    if (away::mode(store_, d.id) != aw::AwayMode::ShortBreak) continue;
    aw::AwaySummary s;
    try {
      s = away::summary(store_, d.id, store::now_ms());
    } catch (...) {
      continue;
    }
    for (const aw::AwayTask& task : s.done) {
      if (!task.agent_id || task.job_id) continue;  // job runs are told by their own notices
      bool fresh = false;
      try {
        // The claim comes before the delivery, and an exception counts as not claimed: in doubt
        // the phone gets no notice rather than a second one.
        fresh = store_.claim_away_done(d.id, task.task_id);
      } catch (...) {
        fresh = false;
      }
      if (!fresh) continue;
      DeliveryOptions options;
      options.key = fmt::format("task:{}:done", task.task_id);
      options.ttl = kDoneTtlS;
      options.sound = false;
      options.level = gw::InterruptionLevel::Active;
      options.category = NotifyCategory::TurnDone;
      options.priority = 10;
      // The content is built through a callback because the language depends on the target
      // `deliver` picks. The lambda holds `task` by reference, so it may run only during this
      // iteration.
      deliver([&](Language lang) { return done_content(lang, task, computer_id_); }, std::move(options), d.id);
    }
  }
}

void Notifier::deliver(const std::function<gw::NotificationContent(Language)>& build, DeliveryOptions options,
                       const std::string& device_id) {
  // The lambda in second place selects the overload that filters targets by predicate, so this
  // does not call itself.
  deliver(build, [&](const store::PushTarget& t) { return t.device_id == device_id; }, std::move(options));
}

}  // namespace tarnwell::notify
