#pragma once
// The pure pieces of the agent-item and job-run notifications (items.cpp,
// runs.cpp): reading a usage-limit notice's resume time, the counter of the
// day's answered requests, which job-run outcome is told and how, and the
// content of a job-run notification.
//
// Everything here is pure and never fails; the notifier's own steps (which
// read the store, keep the bookkeeping and deliver) are members of
// `Notifier` (notifier.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/language.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::notify::items {

using tw_protocol::language::Language;
namespace jobs = tw_protocol::rpc::jobs;

// The setting that counts the requests the owner answered today.
inline constexpr std::string_view kAnsweredToday = "notify.answered_today";
// A run's default time limit when its job sets none.
inline constexpr std::uint64_t kDefaultRunLimitSecs = 21'600;
// Routine names in a job-run notification.
inline constexpr std::size_t kRoutineName = 60;

// The text of `lang`: `tr` for Turkish, `en` for every other language.
inline const char* tr_en(Language lang, const char* tr, const char* en) {
  return lang == Language::Turkish ? tr : en;
}

// When a usage limit ends, read from a "rate_limited" notice's text: after
// "reset_at=" a millisecond Unix time shown as local "HH:MM"; otherwise the
// first word that, stripped of everything but digits and ":" at both ends,
// reads as a clock time "HH:MM" (hour at most 23, minute at most 59). None
// when the text names no such time.
std::optional<std::string> resume_time(std::string_view text);

// The value of "notify.answered_today" after one more answer on `today`
// ("%Y-%m-%d"): "{today} {n}" where n is one more than the stored count of
// the same day; a missing, unreadable or older value counts from 0.
std::string answered_today(const std::optional<std::string>& stored, std::string_view today);

// The notification an ended run gets: "job_output", "job_failed",
// "job_missed", "job_skipped", or none (a running run, or one the job's
// notify setting keeps quiet).
std::optional<std::string_view> run_kind(jobs::RunStatus status, jobs::RunTrigger trigger,
                                         jobs::NotifyPolicy policy);

// The notification of `kind` (one `run_kind` gives) about `run` of `job`
// in `lang`; `skipped` is the job's count of skipped runs in a row.
tw_protocol::push::NotificationContent run_content(Language lang, std::string_view kind, const jobs::JobRun& run,
                                                   const jobs::Job& job, std::uint32_t skipped,
                                                   const std::string& computer_id);

}  // namespace tarnwell::notify::items
