// Cron expressions and fire times (see schedule.hpp).
#include "tw-daemon/src/jobs/schedule.hpp"

#include <date/tz.h>

#include <array>
#include <bit>
#include <chrono>
#include <string>

#include "tw-daemon/src/notify/digest.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::jobs {
namespace {

namespace rj = tw_protocol::rpc::jobs;
using std::chrono::milliseconds;
using std::chrono::seconds;

[[noreturn]] void invalid(std::string_view why) { throw tw::Error("invalid cron expression: " + std::string(why)); }

// ---- Parsing ---------------------------------------------------------------------

enum class Field { minute, hour, day, month, weekday };

struct FieldInfo {
  std::string_view name;
  int min;
  int max;
};

// Indexed by `Field`, so the order must match the enum. Both bounds are inclusive. Day of week
// reaches 7 because 0 and 7 both mean Sunday.
constexpr FieldInfo kFields[] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12}, {"day of week", 0, 7}};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The index is the weekday number with Sunday as 0, the same numbering as
// date::weekday::c_encoding, which the matching uses.
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// One field's values as bits, with the day fields' extra forms.
struct FieldSet {
  // Bit v stands for the value v, so minute 59 is the highest bit in use.
  uint64_t bits = 0;
  bool last = false;       // day of month: `L`
  uint8_t last_wd = 0;     // day of week: `nL`
  // Indexed by weekday, with bit k for the k-th occurrence: "5#2", the second Friday, sets nth[5]
  // to 4.
  uint8_t nth[7] = {};     // day of week: `n#k`
};

// Parses one field: `parse` checks the characters and splits the text at commas, `element` reads
// each entry, and their values are merged into `set_`. `text_` is a view, so the expression must
// outlive the parser.
class FieldParser {
 public:
  FieldParser(Field f, std::string_view text) : f_(f), info_(kFields[static_cast<int>(f)]), text_(text) {}

  FieldSet parse() {
    for (char c : text_)
      if (!digit(c) && !letter(c) && c != '*' && c != '?' && c != ',' && c != '-' && c != '/' && c != '#')
        fail_illegal();
    // Letters: names of months and weekdays, `L` in the day fields.
    for (char c : text_)
      if (letter(c) && f_ != Field::month && f_ != Field::weekday && !(f_ == Field::day && upper(c) == 'L'))
        fail_illegal();
    std::string_view rest = text_;
    for (;;) {
      const size_t comma = rest.find(',');
      // Empty entries are passed on too, so "1,,2" and a trailing comma are rejected by `element`
      // instead of being ignored.
      element(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return set_;
  }

 private:
  [[noreturn]] void fail_illegal() const { invalid("Pattern contains illegal characters: " + std::string(text_)); }
  [[noreturn]] void fail_pattern(std::string_view why) const {
    invalid(fmt::format("Invalid pattern: {} in the {} field \"{}\"", why, info_.name, text_));
  }
  [[noreturn]] void fail_component(std::string_view why) const {
    invalid(fmt::format("Component error: {} in the {} field \"{}\"", why, info_.name, text_));
  }

  // A number or (month, day of week) a name; `range_end`: a Sunday named at
  // the end of a range is 7.
  int value(std::string_view v, bool range_end) const {
    if (v.empty()) fail_pattern("a value is missing");
    if (digit(v[0])) {
      // Four digits at most keep `n` within 9,999, so it cannot overflow. Leading zeros count, so
      // "00005" is refused as well.
      if (v.size() > 4) fail_component(fmt::format("value {} is out of range {}-{}", v, info_.min, info_.max));
      int n = 0;
      for (char c : v) {
        if (!digit(c)) fail_pattern(fmt::format("\"{}\" is not a number", v));
        n = n * 10 + (c - '0');
      }
      if (n < info_.min || n > info_.max)
        fail_component(fmt::format("value {} is out of range {}-{}", n, info_.min, info_.max));
      return n;
    }
    const std::string u = upper(v);
    if (f_ == Field::month)
      for (size_t i = 0; i < kMonthNames.size(); ++i)
        if (u == kMonthNames[i]) return static_cast<int>(i) + 1;
    if (f_ == Field::weekday)
      for (size_t i = 0; i < kDayNames.size(); ++i)
        if (u == kDayNames[i]) return (i == 0 && range_end) ? 7 : static_cast<int>(i);
    fail_component(fmt::format("unknown name \"{}\"", v));
  }

  void add(int from, int to, int step) {
    for (int v = from; v <= to; v += step) {
      // Folds Sunday's second number into bit 0, so matching needs to look at 0 to 6 only. "1/2"
      // in the day of week runs over 1, 3, 5 and 7 and so includes Sunday.
      const int bit = (f_ == Field::weekday && v == 7) ? 0 : v;
      set_.bits |= uint64_t{1} << bit;
    }
  }

  void element(std::string_view e) {
    if (e.empty()) fail_pattern("an empty list entry");
    std::string_view base = e;
    std::optional<int> step;
    if (const size_t slash = e.find('/'); slash != std::string_view::npos) {
      base = e.substr(0, slash);
      const std::string_view s = e.substr(slash + 1);
      if (s.empty() || s.size() > 4) fail_pattern("a step needs a number");
      int n = 0;
      for (char c : s) {
        if (!digit(c)) fail_pattern("a step needs a number");
        n = n * 10 + (c - '0');
      }
      // A step of 0 would keep the loop in `add` from ever ending.
      if (n == 0) fail_component("a step of 0");
      step = n;
      if (base.empty()) fail_pattern("a step needs a start");
    }
    const std::string u = upper(base);
    // The month's last day, its last weekday n, its k-th weekday n.
    if (f_ == Field::day && u == "L") {
      if (step) fail_pattern("L takes no step");
      set_.last = true;
      return;
    }
    // "FRIL" or "5L" is the month's last Friday. The excluded characters send "1-5L" on to the
    // range branch, where "5L" fails as not a number. A lone "L" fails as an unknown name.
    if (f_ == Field::weekday && u.size() > 1 && u.back() == 'L' && u.find_first_of("-*?#") == std::string::npos) {
      if (step) fail_pattern("L takes no step");
      const int wd = value(base.substr(0, base.size() - 1), false);
      set_.last_wd |= static_cast<uint8_t>(1u << (wd == 7 ? 0 : wd));
      return;
    }
    if (const size_t hash = u.find('#'); hash != std::string::npos) {
      if (f_ != Field::weekday) fail_illegal();
      if (step) fail_pattern("# takes no step");
      const int wd = value(base.substr(0, hash), false);
      const std::string_view k = base.substr(hash + 1);
      // One digit from 1 to 5: no weekday occurs more than five times in a month. The fifth is
      // missing in some months, which then have no match from this entry.
      if (k.size() != 1 || k[0] < '1' || k[0] > '5') fail_component("the weekday's occurrence must be 1 to 5");
      set_.nth[wd == 7 ? 0 : wd] |= static_cast<uint8_t>(1u << (k[0] - '0'));
      return;
    }
    // Catches forms such as "15L" or "L-3" in the day of month.
    if (f_ == Field::day && u.find('L') != std::string::npos) fail_pattern("L stands alone");
    if (base == "*" || base == "?") {
      add(info_.min, info_.max, step.value_or(1));
      return;
    }
    if (base.find_first_of("*?") != std::string_view::npos) fail_pattern("a wildcard stands alone");
    int from, to;
    if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
      from = value(base.substr(0, dash), false);
      // A second dash stays in this part, so "1-5-7" fails because "5-7" is not a number.
      to = value(base.substr(dash + 1), true);
      if (from > to) fail_component(fmt::format("the range {}-{} runs backwards", from, to));
    } else {
      from = value(base, false);
      to = step ? info_.max : from;  // "5/15": from 5 to the end, every 15
    }
    add(from, to, step.value_or(1));
  }

  Field f_;
  FieldInfo info_;
  std::string_view text_;
  FieldSet set_;
};

// The field texts of a shorthand, or none.
std::optional<std::string_view> shorthand(std::string_view word) {
  const std::string u = upper(word);
  if (u == "@YEARLY" || u == "@ANNUALLY") return "0 0 1 1 *";
  if (u == "@MONTHLY") return "0 0 1 * *";
  if (u == "@WEEKLY") return "0 0 * * 0";
  if (u == "@DAILY") return "0 0 * * *";
  if (u == "@HOURLY") return "0 * * * *";
  return std::nullopt;
}

// ---- Matching --------------------------------------------------------------------

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The lowest set bit at or above `from`, or -1.
int next_bit(uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined.
  if (from >= 64) return -1;
  const uint64_t rest = bits >> from;
  return rest == 0 ? -1 : from + std::countr_zero(rest);
}

// When both day fields are restricted, either one is enough, as is usual in cron: "0 0 13 * 5"
// matches every 13th and every Friday. With one of them a star, the other alone decides.
bool day_matches(const CronExpr& e, const date::year_month_day& ymd, unsigned weekday) {
  const unsigned d = static_cast<unsigned>(ymd.day());
  const unsigned last = static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day());
  const bool dom = ((e.days >> d) & 1u) != 0 || (e.last_day && d == last);
  // A weekday is the month's last when a week later falls outside the month: with 30 days, that is
  // the 24th to the 30th.
  const bool dow = ((e.weekdays >> weekday) & 1u) != 0 || (((e.last_weekdays >> weekday) & 1u) != 0 && d + 7 > last) ||
                   ((e.nth_weekdays[weekday] >> ((d - 1) / 7 + 1)) & 1u) != 0;
  if (e.days_star && e.weekdays_star) return true;
  if (e.days_star) return dow;
  if (e.weekdays_star) return dom;
  return dom || dow;
}

// Ends the search for dates that never occur, such as 30 February, which would otherwise go on
// without end.
constexpr int kLastYear = 5000;
constexpr int64_t kDay = 86'400;

// The earliest local time (seconds, no fraction) at or after the whole
// minute `t` (local seconds) that matches `e`.
int64_t next_match(const CronExpr& e, int64_t t) {
  for (;;) {
    const int64_t day_no = floor_div(t, kDay);
    const date::local_days day{date::days{day_no}};
    const date::year_month_day ymd{day};
    if (static_cast<int>(ymd.year()) > kLastYear) throw tw::Error("no next run: CronScheduler time search limit exceeded.");
    if (((e.months >> static_cast<unsigned>(ymd.month())) & 1u) == 0) {
      const date::year_month next = date::year_month{ymd.year(), ymd.month()} + date::months{1};
      // local_days counts whole days, hence the factor. Adding a month to December carries into
      // the next year.
      t = date::local_days{next / 1}.time_since_epoch().count() * kDay;
      continue;
    }
    if (!day_matches(e, ymd, date::weekday{day}.c_encoding())) {
      t = (day_no + 1) * kDay;
      continue;
    }
    const int64_t in_day = t - day_no * kDay;
    int hour = static_cast<int>(in_day / 3600);
    int minute = static_cast<int>(in_day % 3600 / 60);
    for (;;) {
      const int h = next_bit(e.hours, hour);
      if (h < 0) break;
      // A later hour starts again from minute 0. For "15 9,17 * * *" at 09:20, hour 9 has no
      // minute left, the search goes on from hour 10, finds 17 and yields 17:15.
      if (h != hour) minute = 0;
      const int m = next_bit(e.minutes, minute);
      if (m >= 0) return day_no * kDay + h * 3600 + m * 60;
      hour = h + 1;
      minute = 0;
    }
    // No time is left on this day; the next one starts at midnight and has its month and day
    // checked afresh.
    t = (day_no + 1) * kDay;
  }
}

bool matches_at(const CronExpr& e, int64_t local_s) {
  // Expressions have no seconds, so only a whole minute can match.
  if (floor_div(local_s, 60) * 60 != local_s) return false;
  const int64_t day_no = floor_div(local_s, kDay);
  const int64_t in_day = local_s - day_no * kDay;
  const date::local_days day{date::days{day_no}};
  const date::year_month_day ymd{day};
  return ((e.months >> static_cast<unsigned>(ymd.month())) & 1u) != 0 && ((e.hours >> (in_day / 3600)) & 1u) != 0 &&
         ((e.minutes >> (in_day % 3600 / 60)) & 1u) != 0 && day_matches(e, ymd, date::weekday{day}.c_encoding());
}

// Where `after` may lie: the years date/tz can represent.
const int64_t kMinMs = date::sys_days{date::year::min() / 1 / 1}.time_since_epoch().count() * kDay * 1000;
// The last millisecond of the last year: the start of the following day less 1.
const int64_t kMaxMs = (date::sys_days{date::year::max() / 12 / 31}.time_since_epoch().count() + 1) * kDay * 1000 - 1;

// Works on the zone's wall clock: `after` is converted to local time, the match is searched there,
// and the result is converted back. The last step deals with local times that occur twice or not
// at all when the clocks change.
int64_t cron_next(const rj::ScheduleCron& cron, int64_t after) {
  const CronExpr expr = parse_cron(cron.expr);
  const date::time_zone* zone = notify::find_zone(tw::trim_unicode(cron.timezone));
  if (!zone) throw tw::Error("unknown timezone: " + cron.timezone);
  if (after < kMinMs || after > kMaxMs) throw tw::Error("time out of range");

  const date::sys_time<milliseconds> at{milliseconds{after}};
  const int64_t local_after = zone->to_local(at).time_since_epoch().count();
  // The search starts one second later, so that a match at `after` itself is not returned again.
  const int64_t start = local_after + 1000;
  const int64_t start_s = floor_div(start, 1000);
  // The milliseconds left over, kept only when the starting second itself matches: from
  // 11:59:59.250 the start is 12:00:00.250, and a noon job gets exactly that time.
  int64_t frac = start - start_s * 1000;
  int64_t cand_s;
  if (matches_at(expr, start_s)) {
    cand_s = start_s;
  } else {
    // Otherwise the search goes on from the next whole minute: a start of 12:00:01 continues at
    // 12:01:00.
    cand_s = next_match(expr, floor_div(start_s, 60) * 60 + 60);
    frac = 0;
  }

  // The local candidate as an instant; a skipped local time moves on to the
  // first existing one of the next 3,600 seconds.
  int64_t local_s = cand_s;
  for (;;) {
    const date::local_seconds ls{seconds{local_s}};
    const date::local_info info = zone->get_info(ls);
    // Local time is UTC plus the offset, so 09:00 at +2 h is 07:00 UTC.
    if (info.result == date::local_info::unique) return (local_s - info.first.offset.count()) * 1000 + frac;
    if (info.result == date::local_info::ambiguous) {
      const int64_t earlier = (local_s - info.first.offset.count()) * 1000 + frac;
      // The clocks went back and this local time occurs twice. The first occurrence is taken
      // unless `after` is already past it, as when `after` lies in the repeated hour.
      if (earlier > after) return earlier;
      return (local_s - info.second.offset.count()) * 1000 + frac;
    }
    // The transition's instant plus the new offset is the first local time after the gap. When
    // clocks jump from 02:00 to 03:00, a 02:30 job moves to 03:00.
    const int64_t gap_end = info.second.begin.time_since_epoch().count() + info.second.offset.count();
    // At least one second forward, so the loop always advances.
    const int64_t next = std::max(local_s + 1, gap_end);
    if (next > cand_s + 3600) throw tw::Error("no next run: CronScheduler encountered an invalid time.");
    local_s = next;
  }
}

}  // namespace

CronExpr parse_cron(std::string_view text) {
  std::string_view trimmed = tw::trim_unicode(text);
  if (trimmed.empty()) invalid("CronPattern cannot be an empty string.");
  if (trimmed.front() == '@')
    if (auto s = shorthand(trimmed)) trimmed = *s;

  std::vector<std::string_view> fields;
  for (size_t i = 0; i < trimmed.size();) {
    while (i < trimmed.size() && ascii_space(trimmed[i])) ++i;
    const size_t b = i;
    while (i < trimmed.size() && !ascii_space(trimmed[i])) ++i;
    if (i > b) fields.push_back(trimmed.substr(b, i - b));
  }
  // Six fields get their own message, since the sixth is probably a leading seconds field.
  if (fields.size() == 6)
    invalid("Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.");
  if (fields.size() != 5)
    invalid(
        "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and "
        "optional second).");

  CronExpr e;
  e.minutes = FieldParser(Field::minute, fields[0]).parse().bits;
  // The narrowing loses nothing: hours end at bit 23, days at 31, months at 12 and weekdays, with
  // 7 folded into 0, at 6.
  e.hours = static_cast<uint32_t>(FieldParser(Field::hour, fields[1]).parse().bits);
  const FieldSet days = FieldParser(Field::day, fields[2]).parse();
  e.days = static_cast<uint32_t>(days.bits);
  e.last_day = days.last;
  e.months = static_cast<uint16_t>(FieldParser(Field::month, fields[3]).parse().bits);
  const FieldSet weekdays = FieldParser(Field::weekday, fields[4]).parse();
  e.weekdays = static_cast<uint8_t>(weekdays.bits);
  e.last_weekdays = weekdays.last_wd;
  for (int i = 0; i < 7; ++i) e.nth_weekdays[i] = weekdays.nth[i];
  e.days_star = fields[2] == "*" || fields[2] == "?";
  e.weekdays_star = fields[4] == "*" || fields[4] == "?";
  return e;
}

std::optional<int64_t> next_fire(const rj::Schedule& schedule, int64_t after) {
  if (std::holds_alternative<rj::ScheduleManual>(schedule)) return std::nullopt;
  if (const auto* once = std::get_if<rj::ScheduleOnce>(&schedule)) {
    // Strictly later, so a one-time job that fires at its own time has no next one afterwards.
    if (once->at > after) return once->at;
    return std::nullopt;
  }
  return cron_next(std::get<rj::ScheduleCron>(schedule), after);
}

std::vector<int64_t> preview(const rj::Schedule& schedule, size_t count) {
  int64_t cursor = std::max<int64_t>(tw::now_ms(), 0);
  std::vector<int64_t> out;
  while (out.size() < count) {
    const std::optional<int64_t> next = next_fire(schedule, cursor);
    if (!next) break;
    out.push_back(*next);
    // Each fire time is the starting point for the next, which works because results lie after
    // `after`. A one-time schedule gives one entry at most, a manual one none.
    cursor = *next;
  }
  return out;
}

// Trims as `cron_next` does, so a zone name accepted on saving is looked up in the same form
// later.
bool known_zone(std::string_view name) { return notify::find_zone(tw::trim_unicode(name)) != nullptr; }

}  // namespace tarnwell::jobs
