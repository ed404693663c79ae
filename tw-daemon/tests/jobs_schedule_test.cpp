// Cron expressions and fire times: the accepted forms and the exact failure
// texts as tables, real zones across their clock changes, the ends of the
// time range, the preview on a virtual clock, and a cross-check of 2,000
// generated expressions against npm `cron-parser` (tests/peers/cron-next.mjs).
#include <gtest/gtest.h>

#include <date/tz.h>

#include <climits>
#include <filesystem>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/src/jobs/schedule.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace fs = std::filesystem;
using tarnwell::jobs::next_fire;
using tarnwell::jobs::parse_cron;
using tarnwell::jobs::preview;
using tarnwell::testing::error_of;

// A wall-clock time without a zone. Whether it exists once, twice or not at all is decided only
// when at() applies a zone.
struct Local {
  int y;
  unsigned mo, d;
  int h, mi, s = 0, ms = 0;
};

// The instant of a wall-clock time in `zone`; a repeated time gives its
// earlier instant unless `later`.
int64_t at(const std::string& zone, Local t, bool later = false) {
  // The time of day is added in local time, without any clock-change rule; the zone comes in only
  // at to_sys().
  const auto local = date::local_days{date::year{t.y} / t.mo / t.d} + std::chrono::hours{t.h} +
                     std::chrono::minutes{t.mi} + std::chrono::seconds{t.s} + std::chrono::milliseconds{t.ms};
  // Passing a choice keeps to_sys() from throwing on a repeated time.
  const auto sys = date::locate_zone(zone)->to_sys(local, later ? date::choose::latest : date::choose::earliest);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

rj::Schedule cron(std::string expr, std::string zone) { return rj::ScheduleCron{std::move(expr), std::move(zone)}; }

// `n` consecutive fire times after `after`.
std::vector<int64_t> times(const rj::Schedule& s, int64_t after, int n) {
  // Feeds each result back in as the next start. The list is shorter than `n` when the schedule
  // has no further fire time.
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i) {
    const std::optional<int64_t> next = next_fire(s, after);
    if (!next) break;
    // A result at or before its start would make this chain repeat itself or run backwards.
    EXPECT_GT(*next, after);
    out.push_back(*next);
    after = *next;
  }
  return out;
}

// Gives "no error" when next_fire() does not throw, so a missing failure shows up as a text
// mismatch.
std::string next_error(const rj::Schedule& s, int64_t after) {
  return error_of([&] { next_fire(s, after); });
}

const Local kMonday{2025, 3, 3, 10, 7, 30};  // a Monday in UTC

}  // namespace

TEST(JobSchedule, AcceptedForms) {
  struct Case {
    // Some rows show rules that are easy to break. "50/5" runs from 50 to the end of the field:
    // 50, 55. "1-10/4" gives 1, 5, 9. When day and weekday are both restricted, either one is
    // enough: "0 9 13 * 5" fires on Friday the 7th, Thursday the 13th and Friday the 14th.
    // "fri-sun" runs across the end of the week, "5L" is the last Friday of the month and "1#2"
    // its second Monday.
    std::string expr;
    std::vector<Local> want;  // UTC, after kMonday
  } cases[] = {
      {"*/15 * * * *", {{2025, 3, 3, 10, 15}, {2025, 3, 3, 10, 30}, {2025, 3, 3, 10, 45}, {2025, 3, 3, 11, 0}}},
      {"5 4 * * *", {{2025, 3, 4, 4, 5}, {2025, 3, 5, 4, 5}}},
      {"0 0 1,15 * *", {{2025, 3, 15, 0, 0}, {2025, 4, 1, 0, 0}}},
      {"0 22 * * 1-2", {{2025, 3, 3, 22, 0}, {2025, 3, 4, 22, 0}, {2025, 3, 10, 22, 0}}},
      {"1-10/4 11 * * *", {{2025, 3, 3, 11, 1}, {2025, 3, 3, 11, 5}, {2025, 3, 3, 11, 9}, {2025, 3, 4, 11, 1}}},
      {"50/5 10 * * *", {{2025, 3, 3, 10, 50}, {2025, 3, 3, 10, 55}, {2025, 3, 4, 10, 50}}},
      {"0 0 1 jan,JUL *", {{2025, 7, 1, 0, 0}, {2026, 1, 1, 0, 0}}},
      {"0 0 * * MON", {{2025, 3, 10, 0, 0}, {2025, 3, 17, 0, 0}}},
      {"0 0 ? * ?", {{2025, 3, 4, 0, 0}, {2025, 3, 5, 0, 0}}},
      {"0 0 * * 7", {{2025, 3, 9, 0, 0}, {2025, 3, 16, 0, 0}}},
      {"0 0 * * 0", {{2025, 3, 9, 0, 0}, {2025, 3, 16, 0, 0}}},
      {"0 0 * * fri-sun", {{2025, 3, 7, 0, 0}, {2025, 3, 8, 0, 0}, {2025, 3, 9, 0, 0}, {2025, 3, 14, 0, 0}}},
      {"0 0 * * sun-tue", {{2025, 3, 4, 0, 0}, {2025, 3, 9, 0, 0}, {2025, 3, 10, 0, 0}}},
      {"0 9 13 * 5", {{2025, 3, 7, 9, 0}, {2025, 3, 13, 9, 0}, {2025, 3, 14, 9, 0}, {2025, 3, 21, 9, 0}}},
      {"0 0 L * *", {{2025, 3, 31, 0, 0}, {2025, 4, 30, 0, 0}}},
      {"0 0 * * 5L", {{2025, 3, 28, 0, 0}, {2025, 4, 25, 0, 0}}},
      {"0 0 * * 1#2", {{2025, 3, 10, 0, 0}, {2025, 4, 14, 0, 0}}},
      {"0 0 29 2 *", {{2028, 2, 29, 0, 0}}},
      {"  0 9 * * *  ", {{2025, 3, 4, 9, 0}}},
      {"@daily", {{2025, 3, 4, 0, 0}, {2025, 3, 5, 0, 0}}},
      {"@HOURLY", {{2025, 3, 3, 11, 0}, {2025, 3, 3, 12, 0}}},
      {"@weekly", {{2025, 3, 9, 0, 0}}},
      {"@Monthly", {{2025, 4, 1, 0, 0}}},
      {"@yearly", {{2026, 1, 1, 0, 0}}},
      {"@annually", {{2026, 1, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> want;
    for (const Local& l : c.want) want.push_back(at("UTC", l));
    // As many fire times are requested as the row lists, and they must be consecutive, so an extra
    // fire in between fails as surely as a missing one.
    EXPECT_EQ(times(cron(c.expr, "UTC"), at("UTC", kMonday), static_cast<int>(want.size())), want) << c.expr;
  }
  // Parsed patterns compare by meaning, not by text: a shorthand equals its long form, and 7 and 0
  // are the same Sunday.
  EXPECT_EQ(parse_cron("@daily"), parse_cron("0 0 * * *"));
  EXPECT_EQ(parse_cron("0 0 * * 7"), parse_cron("0 0 * * 0"));
}

TEST(JobSchedule, FailureTexts) {
  const std::string pre = "invalid cron expression: ";
  // Shared by four fields, seven fields and an unknown shorthand. Six fields have a text of their
  // own, because the sixth would be seconds.
  const std::string five_or_six = pre +
                                  "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, "
                                  "month, day of week, and optional second).";
  struct Case {
    // The rows also fix which check reports a bad pattern: "x" as an hour is an illegal character,
    // while "foo" as a month is a component error, as are values out of range, a reversed range
    // and a zero step.
    std::string expr;
    std::string want;  // the whole text, or its beginning when it ends in "..."
  } cases[] = {
      {"", pre + "CronPattern cannot be an empty string."},
      {" \t ", pre + "CronPattern cannot be an empty string."},
      {"0 0 * * * *",
       pre + "Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration."},
      {"0 0 * *", five_or_six},
      {"0 0 * * * * *", five_or_six},
      {"@fortnightly", five_or_six},
      {"0 0 * * %", pre + "Pattern contains illegal characters: ..."},
      {"0 x * * *", pre + "Pattern contains illegal characters: ..."},
      {"0 0 W * *", pre + "Pattern contains illegal characters: ..."},
      {"60 * * * *", pre + "Component error: ..."},
      {"0 24 * * *", pre + "Component error: ..."},
      {"0 0 0 * *", pre + "Component error: ..."},
      {"0 0 * 13 *", pre + "Component error: ..."},
      {"0 0 * * 8", pre + "Component error: ..."},
      {"5-1 * * * *", pre + "Component error: ..."},
      {"*/0 * * * *", pre + "Component error: ..."},
      {"0 0 * foo *", pre + "Component error: ..."},
      {"0 0 * * 1#6", pre + "Component error: ..."},
      {"1,,2 * * * *", pre + "Invalid pattern: ..."},
      {"*/ * * * *", pre + "Invalid pattern: ..."},
      {"0 0 L/2 * *", pre + "Invalid pattern: ..."},
  };
  for (const Case& c : cases) {
    const std::string got = error_of([&] { parse_cron(c.expr); });
    if (c.want.ends_with("...")) {
      // Cuts off the three dots, leaving the beginning that the message must have.
      const std::string head = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(got.substr(0, head.size()), head) << c.expr << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.expr;
    }
    // next_fire() must pass the parser's text on unchanged.
    EXPECT_EQ(next_error(cron(c.expr, "UTC"), 0), got) << c.expr;
  }

  // Zones: exact and case-sensitive names, the name given back untrimmed.
  EXPECT_EQ(next_error(cron("* * * * *", "europe/istanbul"), 0), "unknown timezone: europe/istanbul");
  // Two spaces after the colon: one belongs to the message, the other to the name as it was given.
  EXPECT_EQ(next_error(cron("* * * * *", " Mars/Olympus "), 0), "unknown timezone:  Mars/Olympus ");
  EXPECT_EQ(next_error(cron("* * * * *", ""), 0), "unknown timezone: ");
  // Surrounding spaces are ignored in the lookup. Istanbul is ahead of UTC, so at instant 0 its
  // midnight of 1 January is already past and the next one is 2 January.
  EXPECT_EQ(next_fire(cron("0 0 * * *", " Europe/Istanbul "), 0), at("Europe/Istanbul", {1970, 1, 2, 0, 0}));
  EXPECT_TRUE(next_fire(cron("0 0 * * *", "US/Eastern"), 0));  // an alias name

  // 30 February parses but never fires.
  EXPECT_NO_THROW(parse_cron("0 0 30 2 *"));
  // The parser accepts the pattern, so this failure comes from the search, which gives up and does
  // not run forever.
  EXPECT_EQ(next_error(cron("0 0 30 2 *", "UTC"), 0), "no next run: CronScheduler time search limit exceeded.");
  // The ends of the time range.
  EXPECT_EQ(next_error(cron("* * * * *", "UTC"), INT64_MAX), "time out of range");
  // Both extremes are reported as errors, with no wrapped-around result.
  EXPECT_EQ(next_error(cron("* * * * *", "UTC"), INT64_MIN), "time out of range");
  // Past the year 5000 nothing is searched.
  EXPECT_EQ(next_error(cron("* * * * *", "UTC"), at("UTC", {5001, 1, 1, 0, 0})),
            "no next run: CronScheduler time search limit exceeded.");
}

TEST(JobSchedule, ManualOnceAndTheInstantItself) {
  // No value means that the schedule has no next run; this is not an error.
  EXPECT_EQ(next_fire(rj::ScheduleManual{}, 0), std::nullopt);
  // Strictly after: a one-time schedule does not fire again when the search starts at its own
  // instant.
  EXPECT_EQ(next_fire(rj::ScheduleOnce{1000}, 1000), std::nullopt);
  EXPECT_EQ(next_fire(rj::ScheduleOnce{1000}, 999), 1000);
  EXPECT_EQ(next_fire(rj::ScheduleOnce{1000}, 5000), std::nullopt);

  const rj::Schedule hourly = cron("0 * * * *", "UTC");
  // Exactly on a fire time: the following one.
  EXPECT_EQ(next_fire(hourly, at("UTC", {2025, 3, 3, 10, 0})), at("UTC", {2025, 3, 3, 11, 0}));
  // One second before the hour the very next second matches, so the hour is not passed over.
  EXPECT_EQ(next_fire(hourly, at("UTC", {2025, 3, 3, 9, 59, 59})), at("UTC", {2025, 3, 3, 10, 0}));
  // A start point that matches keeps its fraction of a second.
  EXPECT_EQ(next_fire(hourly, at("UTC", {2025, 3, 3, 9, 59, 59, 500})), at("UTC", {2025, 3, 3, 10, 0, 0, 500}));
  // The next match is an hour away, and this time the result is a whole second without the 500 ms.
  EXPECT_EQ(next_fire(hourly, at("UTC", {2025, 3, 3, 10, 0, 0, 500})), at("UTC", {2025, 3, 3, 11, 0}));
  // Before 1970.
  EXPECT_EQ(next_fire(cron("0 0 1 1 *", "UTC"), at("UTC", {1969, 6, 1, 0, 0})), at("UTC", {1970, 1, 1, 0, 0}));
}

TEST(JobSchedule, RealZones) {
  // Expected values come from at(), so they follow the zone data and no offsets are written down
  // here. Where a time occurs twice, a last argument of true selects the second pass.
  const std::string ny = "America/New_York";
  // Clocks forward (2025-03-09 02:00 -> 03:00): the skipped 02:30 fires at
  // the end of the gap, the next day at 02:30 again.
  EXPECT_EQ(times(cron("30 2 * * *", ny), at(ny, {2025, 3, 9, 0, 0}), 2),
            (std::vector<int64_t>{at(ny, {2025, 3, 9, 3, 0}), at(ny, {2025, 3, 10, 2, 30})}));
  // Clocks back (2025-11-02 02:00 -> 01:00): 01:30 fires at its first pass only.
  EXPECT_EQ(times(cron("30 1 * * *", ny), at(ny, {2025, 11, 2, 0, 0}), 2),
            (std::vector<int64_t>{at(ny, {2025, 11, 2, 1, 30}), at(ny, {2025, 11, 3, 1, 30})}));
  // A search starting inside the second pass of the repeated hour takes the
  // later instant: the earlier lies before `after`.
  EXPECT_EQ(next_fire(cron("30 1 * * *", ny), at(ny, {2025, 11, 2, 1, 10}, true)),
            at(ny, {2025, 11, 2, 1, 30}, true));
  // Local time moves on: from 01:50 of the first pass the next is 02:00.
  EXPECT_EQ(next_fire(cron("*/20 * * * *", ny), at(ny, {2025, 11, 2, 1, 50})), at(ny, {2025, 11, 2, 2, 0}));

  // Lord Howe Island moves by 30 minutes (2025-10-05 02:00 -> 02:30; 2025-04-06 02:00 -> 01:30).
  const std::string lh = "Australia/Lord_Howe";
  // 02:00 is the first skipped minute, so it fires at the end of the half-hour gap, 02:30; the
  // next day it is back at 02:00.
  EXPECT_EQ(times(cron("0 2 * * *", lh), at(lh, {2025, 10, 5, 0, 0}), 2),
            (std::vector<int64_t>{at(lh, {2025, 10, 5, 2, 30}), at(lh, {2025, 10, 6, 2, 0})}));
  // Going back from 02:00 to 01:30 makes 01:45 occur twice; only its first pass fires, and the
  // next fire is a day later.
  EXPECT_EQ(times(cron("45 1 * * *", lh), at(lh, {2025, 4, 6, 0, 0}), 2),
            (std::vector<int64_t>{at(lh, {2025, 4, 6, 1, 45}), at(lh, {2025, 4, 7, 1, 45})}));

  // Samoa skipped 2011-12-30 entirely: no existing time within an hour.
  EXPECT_EQ(next_error(cron("0 12 30 12 *", "Pacific/Apia"), at("UTC", {2011, 12, 28, 0, 0})),
            "no next run: CronScheduler encountered an invalid time.");
  // From the same start the 31st does exist in Apia, so the search succeeds past the missing day.
  EXPECT_EQ(next_fire(cron("0 12 31 12 *", "Pacific/Apia"), at("UTC", {2011, 12, 28, 0, 0})),
            at("Pacific/Apia", {2011, 12, 31, 12, 0}));

  // Istanbul: a Friday 10:00 local gives Monday 09:00 local, 06:00 UTC.
  EXPECT_EQ(next_fire(cron("0 9 * * 1-5", "Europe/Istanbul"), at("Europe/Istanbul", {2025, 3, 7, 10, 0})),
            at("UTC", {2025, 3, 10, 6, 0}));
}

// Every result lies strictly after `after`, also for starts every 7.5
// minutes through the clock changes of these zones.
TEST(JobSchedule, AlwaysAfterThroughClockChanges) {
  // Each sweep starts at 22:00 local time on the evening before a change.
  struct Sweep {
    std::string zone;
    Local from;
  } sweeps[] = {{"America/New_York", {2025, 11, 1, 22, 0}}, {"America/New_York", {2025, 3, 8, 22, 0}},
                {"Australia/Lord_Howe", {2025, 4, 5, 22, 0}}, {"Australia/Lord_Howe", {2025, 10, 4, 22, 0}}};
  for (const Sweep& s : sweeps)
    for (const char* expr : {"*/20 * * * *", "30 1 * * *", "0,30 * * * *", "45 1 * * *", "15 2 * * *"}) {
      const rj::Schedule sched = cron(expr, s.zone);
      const int64_t start = at(s.zone, s.from);
      // Eight hours from 22:00 reach well past the change around 02:00, giving 64 starts per
      // expression.
      for (int64_t after = start; after < start + 8 * 3'600'000; after += 450'000) {
        const std::optional<int64_t> next = next_fire(sched, after);
        // Ends the test on an empty result, because the lines below read the value.
        ASSERT_TRUE(next) << expr;
        EXPECT_GT(*next, after) << expr << " in " << s.zone << " after " << after;
        // A daily expression may have to wait a whole day, and the day New York's clocks go back
        // has 25 hours.
        EXPECT_LE(*next, after + 25 * 3'600'000) << expr;
      }
    }
}

TEST(JobSchedule, PreviewFromTheClock) {
  // preview() takes its start from the current time, fixed here at 10:07:30.
  tw::VirtualClock clock(at("UTC", kMonday));
  std::vector<int64_t> want;
  // Minutes after 10:00, so 60 and 75 stand for 11:00 and 11:15.
  for (int m : {15, 30, 45, 60, 75}) want.push_back(at("UTC", {2025, 3, 3, 10, 0}) + m * 60'000);
  EXPECT_EQ(preview(cron("*/15 * * * *", "UTC"), 5), want);
  EXPECT_EQ(preview(rj::ScheduleManual{}, 5), std::vector<int64_t>{});
  // One millisecond in the past is enough for an empty preview.
  EXPECT_EQ(preview(rj::ScheduleOnce{at("UTC", kMonday) - 1}, 5), std::vector<int64_t>{});
  // Five times are requested but only one exists; the list is simply shorter.
  EXPECT_EQ(preview(rj::ScheduleOnce{at("UTC", kMonday) + 1}, 5), std::vector<int64_t>{at("UTC", kMonday) + 1});
  // A pattern that never fires is an error here too, unlike an expired one-time schedule.
  EXPECT_EQ(error_of([] { preview(cron("0 0 30 2 *", "UTC"), 5); }),
            "no next run: CronScheduler time search limit exceeded.");
  clock.set_wall_ms(-5000);  // before 1970: from 0
  // Midnight at instant 0 itself does not count, so the first fire is a day later, at 86,400,000
  // ms.
  EXPECT_EQ(preview(cron("0 0 * * *", "UTC"), 1), std::vector<int64_t>{86'400'000});
}

// ---- Cross-check against npm cron-parser ---------------------------------------

namespace {

// Expressions both matchers read alike: no six fields, no "fri-sun", no day
// field that is restricted yet covers every value, no day that never comes,
// and (New York) no hour the clock changes skip or repeat.
class Generator {
 public:
  // A fixed seed repeats the same expressions on every run with the same standard library; how the
  // distributions map the raw numbers is left to the implementation.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string expr(bool avoid_change_hours) {
    if (pick(40) == 0) {
      static const char* shorthands[] = {"@hourly", "@daily", "@weekly", "@monthly", "@yearly"};
      return shorthands[pick(5)];
    }
    // For New York the hours start at 3, because its clock changes touch the hours from 01:00 to
    // 03:00. Minutes and hours never become a bare "*"; a full range is written out, such as
    // "0-59".
    return field(0, 59, false) + " " + (avoid_change_hours ? field(3, 23, false) : field(0, 23, false)) + " " +
           day_field() + " " + month_field() + " " + weekday_field();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Both ends are included, and `lo` must not exceed `hi`.
  int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // "*" (only when the range is the whole field), a number, a range, a
  // step, or a list of them.
  std::string field(int lo, int hi, bool whole) {
    switch (pick(6)) {
      case 0:
        return whole ? "*" : std::to_string(lo) + "-" + std::to_string(hi);
      case 1: {
        // The upper end is drawn from `a` upwards, because the parser refuses a reversed range
        // such as "5-1". Both ends may be equal.
        const int a = in(lo, hi);
        return std::to_string(a) + "-" + std::to_string(in(a, hi));
      }
      case 2:
        // The step goes up to half the span: 2 to 29 for minutes 0-59, 2 to 10 for hours 3-23.
        // std::max keeps the bounds in order for a very short field.
        return (whole ? std::string("*") : std::to_string(lo) + "-" + std::to_string(hi)) + "/" +
               std::to_string(in(2, std::max(2, (hi - lo) / 2)));
      case 3:
        return list(lo, hi, in(2, 4));
      case 4:
        // The step may lead past the end of the field; "50/20" in the minutes then matches 50
        // alone.
        return std::to_string(in(lo, hi)) + "/" + std::to_string(in(2, 20));
      default:
        return std::to_string(in(lo, hi));
    }
  }
  // `n` distinct values (cron-parser refuses a value listed twice).
  std::string list(int lo, int hi, int n) {
    // The set drops repeated draws and sorts the values. The target size is capped at the number
    // of values in the range; without that the loop could never end for a short range.
    std::set<int> values;
    while (static_cast<int>(values.size()) < std::min(n, hi - lo + 1)) values.insert(in(lo, hi));
    std::string out;
    for (int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
  }
  std::string day_field() {
    // Three draws in eight leave the day open, and two give a list of one or two days.
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        return "*";
      case 3:
        return "L";
      case 4: {
        const int a = in(1, 20);
        // Ends at day 28 at the latest, so each month has all its days, and covers nine days at
        // most.
        return std::to_string(a) + "-" + std::to_string(in(a, a + 8));
      }
      case 5:
        // Steps from day 1, which each month has; a step of at least 2 keeps the field from
        // covering every day.
        return "*/" + std::to_string(in(2, 10));
      default:
        // Nothing above 28, so no combination with a month yields a day that never comes.
        return list(1, 28, in(1, 2));
    }
  }
  std::string month_field() {
    static const char* names[] = {"jan", "FEB", "Mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    // Half of the draws leave the month open.
    switch (pick(6)) {
      case 0:
        return names[pick(12)];
      case 1: {
        const int a = in(1, 11);
        return std::to_string(a) + "-" + std::to_string(in(a, 12));
      }
      case 2:
        return list(1, 12, 2);
      default:
        return "*";
    }
  }
  std::string weekday_field() {
    static const char* names[] = {"sun", "MON", "Tue", "wed", "thu", "fri", "sat"};
    // Four draws in ten leave the weekday open.
    switch (pick(10)) {
      case 0:
        return names[pick(7)];
      case 1: {
        const int a = in(0, 5);
        // At most five days, so the range never covers the whole week. The upper end may be 7,
        // which is Sunday: "5-7" is Friday to Sunday.
        return std::to_string(a) + "-" + std::to_string(in(a, std::min(a + 4, 7)));
      }
      case 2:
        return std::to_string(in(0, 7));
      case 3:
        // Stops at 6, since 0 and 7 together would name Sunday twice.
        return list(0, 6, 2);
      case 4:
        return std::to_string(in(0, 6)) + "L";
      case 5:
        // Only up to the fourth, which every month has; a fifth one is missing in many months.
        return std::to_string(in(0, 6)) + "#" + std::to_string(in(1, 4));
      default:
        return "*";
    }
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(JobSchedule, AgreesWithCronParser) {
  const fs::path peers = fs::path(TW_SOURCE_DIR) / "tests/peers";
  // Without the installed peer the test is skipped and does not fail.
  if (!fs::exists(peers / "node_modules/cron-parser/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";

  struct Case {
    std::string expr;
    std::string zone;
    int64_t after;
  };
  constexpr int kCases = 2000;
  Generator gen(20251217);
  std::mt19937_64 rng(7);
  // Drawn in whole seconds and multiplied by 1000 below, so no start carries a fraction of a
  // second that next_fire() could hand on.
  const int64_t lo = at("UTC", {2017, 1, 1, 0, 0}) / 1000, hi = at("UTC", {2035, 1, 1, 0, 0}) / 1000;
  const char* zones[] = {"UTC", "Europe/Istanbul", "America/New_York"};
  std::vector<Case> cases;
  std::string input;
  const int64_t k2037 = at("UTC", {2037, 1, 1, 0, 0});
  for (int i = 0; i < kCases; ++i) {
    const std::string zone = zones[i % 3];
    Case c{gen.expr(zone == "America/New_York"), zone,
           std::uniform_int_distribution<int64_t>(lo, hi)(rng) * 1000};
    // One JSON object per line. The count of 20 must match the loop that computes our own times.
    input += nlohmann::json{{"expr", c.expr}, {"tz", c.zone}, {"after", c.after}, {"count", 20}}.dump() + "\n";
    cases.push_back(std::move(c));
  }
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("tw-cron-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tw_agent_test::put(dir / "cases.jsonl", input);
  // Error output is merged in, so when node fails its message appears in the line-count check
  // below.
  const std::string out = tw_agent_test::run_command("node " + (peers / "cron-next.mjs").string() + " < " +
                                                     (dir / "cases.jsonl").string() + " 2>&1");
  // Removed before any assertion can leave the test early.
  fs::remove_all(dir);
  const std::vector<std::string> lines = tw_agent_test::lines_of(out);
  // Answers are matched to cases by position, so a different number of lines makes the comparison
  // meaningless.
  ASSERT_EQ(lines.size(), cases.size()) << out.substr(0, 2000);

  int compared = 0, mismatched = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const nlohmann::json theirs = nlohmann::json::parse(lines[i]);
    std::vector<int64_t> ours;
    std::string our_error;
    try {
      int64_t after = c.after;
      for (int n = 0; n < 20; ++n) {
        const std::optional<int64_t> next = next_fire(cron(c.expr, c.zone), after);
        // Inside the try block an ASSERT still leaves the whole test; only a tw::Error is caught
        // and reported per case.
        ASSERT_TRUE(next);
        ASSERT_GT(*next, after);
        ours.push_back(*next);
        after = *next;
      }
    } catch (const tw::Error& e) {
      our_error = e.message();
    }
    // The generator writes only expressions both sides should accept, so an error on either side
    // counts as a mismatch, even when both fail.
    if (theirs.contains("error") || !our_error.empty()) {
      ADD_FAILURE() << c.expr << " in " << c.zone << ": ours " << (our_error.empty() ? "ok" : our_error)
                    << ", cron-parser " << lines[i];
      ++mismatched;
      continue;
    }
    // Counted before the times are compared, so `compared` falls short only through errors.
    ++compared;
    // The system's zone files carry transitions up to 2037 only, and
    // date/tz does not extend them by the zone's rule: compare up to then.
    std::vector<int64_t> want = theirs["times"].get<std::vector<int64_t>>();
    // Both lists are cut at the same instant, so they still have to agree in length as well as in
    // values.
    std::erase_if(ours, [&](int64_t t) { return t >= k2037; });
    std::erase_if(want, [&](int64_t t) { return t >= k2037; });
    if (ours != want) {
      // Every mismatch is counted, but the details are printed only while the count is at most
      // ten.
      if (++mismatched <= 10)
        ADD_FAILURE() << c.expr << " in " << c.zone << " after " << c.after << ": ours "
                      << nlohmann::json(ours).dump() << ", cron-parser " << lines[i];
    }
  }
  EXPECT_EQ(mismatched, 0);
  // Makes sure that every generated case got as far as the comparison.
  EXPECT_EQ(compared, kCases);
}

}  // namespace TW_UNIT_ID
