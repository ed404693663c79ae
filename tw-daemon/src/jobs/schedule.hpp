#pragma once
// Schedules and their fire times: our own cron parser and matcher
// (`parse_cron`), the next instant a schedule fires after a given one
// (`next_fire`, the only way a schedule becomes instants) and the next few
// fire times for a client editing a schedule (`preview`).
//
// All instants are i64 milliseconds since the Unix epoch. Cron schedules are
// searched in the local wall-clock time of an IANA zone (date/tz over the
// system's zone files, names exact and case-sensitive). Every call parses the
// expression and looks the zone up afresh; nothing is cached between calls.
// Plain functions of their arguments (`preview` also reads the wall clock),
// safe from any thread. Every failure is a tw::Error carrying one line of
// text meant for the user.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::jobs {

// A compiled five-field cron expression: minute, hour, day of month, month,
// day of week. Sets are bit masks (bit n: value n). `L` in the day of month
// is the month's last day; `nL` in the day of week the month's last weekday
// n; `n#k` its k-th weekday n (k 1..5).
struct CronExpr {
  uint64_t minutes = 0;  // bits 0..59
  uint32_t hours = 0;    // bits 0..23
  uint32_t days = 0;     // bits 1..31
  bool last_day = false;
  uint16_t months = 0;          // bits 1..12
  uint8_t weekdays = 0;         // bits 0..6, Sunday 0
  uint8_t last_weekdays = 0;    // bits 0..6: the last such weekday of the month
  uint8_t nth_weekdays[7] = {};  // per weekday, bits 1..5: its k-th occurrence
  // The field was written `*` or `?`. When both day fields are restricted a
  // day matching either of them matches; otherwise the restricted one decides.
  bool days_star = true;
  bool weekdays_star = true;

  bool operator==(const CronExpr&) const = default;
};

// Trims `expr` and compiles it: five fields (a sixth, seconds, is refused),
// `*`, `?`, numbers, ranges, steps after `*`, a number or a range, lists,
// month and weekday names in any letter case (a range ending in "sun" ends
// on 7), `L`, `#`, and the shorthands @yearly, @annually, @monthly, @weekly,
// @daily and @hourly. Throws "invalid cron expression: " + the reason
// ("CronPattern cannot be an empty string.", "Invalid pattern: ...",
// "Pattern contains illegal characters: ..." or "Component error: ...").
CronExpr parse_cron(std::string_view expr);

// The next time `schedule` fires strictly after `after`: none for a manual
// schedule and for a once schedule whose instant is not after `after`. A cron
// schedule is searched from the local time of `after` plus one second (its
// fraction kept) up to the year 5000; a local time repeated when the clocks
// go back gives its earlier instant unless that is not after `after`, then
// the later one; a skipped local time gives the first existing one of the
// next 3,600 local seconds. Throws the errors of `parse_cron`, "unknown
// timezone: " + the name as given, "time out of range", "no next run:
// CronScheduler time search limit exceeded." or "no next run: CronScheduler
// encountered an invalid time.".
std::optional<int64_t> next_fire(const tw_protocol::rpc::jobs::Schedule& schedule, int64_t after);

// Up to `count` consecutive fire times from the current wall-clock time, in
// ascending order; fewer when the schedule has no more. Throws the first
// error of `next_fire`.
std::vector<int64_t> preview(const tw_protocol::rpc::jobs::Schedule& schedule, size_t count);

// Whether `name` (trimmed) names a zone of the time-zone database.
bool known_zone(std::string_view name);

}  // namespace tarnwell::jobs
