// Notifications of scheduled job runs: a routine's result or failure, a
// missed run made up once, a run skipped because the previous one was still
// going. Each outcome of a run is told once.
#include <fmt/format.h>

#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/notify/items.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/notify/texts.hpp"

namespace tarnwell::notify {

namespace jobs = tw_protocol::rpc::jobs;

using items::tr_en;

namespace {

// Outcomes remembered before the set starts over.
constexpr std::size_t kOnceLimit = 10'000;
// A run has no status of its own for a timeout; run_content recognises one by this start of the
// error text. The wording must match what is written into JobRun::error.
constexpr std::string_view kTimedOut = "timed out after";

}  // namespace

// Chooses the notice for an outcome, or nullopt for none. The trigger is looked at before the
// policy, so a successful catch-up run is told under every policy, while a failed one follows the
// failure rule. Success otherwise needs `always`; failure and cancellation are told unless the
// policy is `never`; a skipped run is told whatever the policy.
std::optional<std::string_view> items::run_kind(jobs::RunStatus status, jobs::RunTrigger trigger,
                                                jobs::NotifyPolicy policy) {
  using jobs::RunStatus;
  switch (status) {
    case RunStatus::running:
      return std::nullopt;
    case RunStatus::succeeded:
      if (trigger == jobs::RunTrigger::catch_up) return "job_missed";
      if (policy == jobs::NotifyPolicy::always) return "job_output";
      return std::nullopt;
    case RunStatus::failed:
    case RunStatus::canceled:
      if (policy == jobs::NotifyPolicy::never) return std::nullopt;
      return "job_failed";
    case RunStatus::skipped:
      return "job_skipped";
  }
  // Reached only by a value outside the cases above, which is then not told.
  return std::nullopt;
}

// The last branch takes every kind not named before it, so a new kind needs its own branch or it
// will read as a skipped routine. `skipped` is used by that branch alone.
gw::NotificationContent items::run_content(Language lang, std::string_view kind, const jobs::JobRun& run,
                                           const jobs::Job& job, std::uint32_t skipped,
                                           const std::string& computer_id) {
  const std::string name = format::clip(job.spec.name, kRoutineName);
  gw::NotificationContent c;
  c.v = 1;
  c.kind = std::string(kind);
  c.thread = fmt::format("routine:{}", job.id);
  c.job_id = job.id;
  c.agent_id = run.agent_id;
  c.computer_id = computer_id;
  if (kind == "job_output") {
    c.title = name;
    c.subtitle = tr_en(lang, "Hazır", "Ready");
    c.body = texts::routine_output(lang, run.output);
    c.category = "TW_ROUTINE_OUTPUT";
  } else if (kind == "job_failed") {
    // A run without an error text is not a timeout. For a canceled run the flag has no effect,
    // since routine_failure looks at the cancellation first.
    const bool timed_out = run.error && run.error->size() >= kTimedOut.size() && run.error->starts_with(kTimedOut);
    c.title = name;
    c.subtitle = tr_en(lang, "Çalışmadı", "Run failed");
    c.body = texts::routine_failure(lang, run.error, run.status == jobs::RunStatus::canceled, timed_out,
                                    job.spec.timeout_secs.value_or(kDefaultRunLimitSecs), job.next_run_at);
    c.category = "TW_ROUTINE_FAILED";
  } else if (kind == "job_missed") {
    c.title = tr_en(lang, "Kaçırılan rutin çalıştırıldı", "Missed routine ran");
    c.subtitle = name;
    c.body = tr_en(lang, "Bilgisayar kapalıyken kaçan çalışma, açılınca bir kez yapıldı.",
                   "The computer ran the missed routine once when it came back online.");
  } else {
    c.title = tr_en(lang, "Rutin atlandı", "Routine skipped");
    c.subtitle = name;
    c.body = texts::skipped_body(lang, skipped, local_hhmm(run.started_at));
  }
  return c;
}

// The steps are ordered: the outcome is marked as seen, the job is loaded, the skip count is
// updated, and only then is it decided whether to tell. The outcome stays marked even when one of
// the later steps returns early.
void Notifier::on_run(const jobs::JobRun& run) {
  if (run.status == jobs::RunStatus::running) return;
  // The status is part of the key, so one run can be told for two different outcomes but not twice
  // for the same one.
  const std::string key = fmt::format("{}:{}", run.id, jobs::to_string(run.status));
  const bool fresh = with_state([&](State& s) {
    // The set is emptied as a whole once it holds more than the limit; an outcome seen before that
    // counts as new if it comes again.
    if (s.once.size() > kOnceLimit) s.once.clear();
    return s.once.insert(key).second;
  });
  if (!fresh) return;

  std::optional<jobs::Job> job;
  try {
    job = store_.job(run.job_id);
  } catch (...) {
    return;
  }
  if (!job) return;

  const bool skipped = run.status == jobs::RunStatus::skipped;
  // Counts skips in a row for each job. Two skips give 2, any finished run erases the entry, and
  // the next skip gives 1 again. This happens before the kind is chosen, so a success that is not
  // told resets the count too. At the maximum the counter stays put instead of wrapping to 0.
  const std::uint32_t count = with_state([&](State& s) -> std::uint32_t {
    if (!skipped) {
      s.counts.erase(job->id);
      return 0;
    }
    std::uint32_t& n = s.counts[job->id];
    if (n < UINT32_MAX) ++n;
    return n;
  });

  const std::optional<std::string_view> kind = items::run_kind(run.status, run.trigger, job->spec.notify);
  if (!kind) return;
  DeliveryOptions o;
  o.sound = false;
  o.level = gw::InterruptionLevel::Passive;
  o.priority = 5;
  // Skips have their own key for each job, so they do not share one with the job's results; a
  // made-up missed run uses the key of the results.
  o.key = fmt::format("{}:{}", skipped ? "routine-skip" : "routine", job->id);
  if (*kind == "job_output") {
    o.ttl = 43'200;
    o.category = NotifyCategory::JobOutput;
  } else if (*kind == "job_failed") {
    o.ttl = 86'400;
    o.category = NotifyCategory::JobFailed;
  } else {
    // Shared by job_missed and job_skipped, the two kinds left at this point.
    o.ttl = 0;
    o.category = NotifyCategory::JobMissed;
  }
  deliver([&](Language lang) { return items::run_content(lang, *kind, run, *job, count, computer_id_); },
          [](const store::PushTarget&) { return true; }, std::move(o));
}

}  // namespace tarnwell::notify
