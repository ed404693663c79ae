// The usage-limit readers, their parsers and the cache.
#include "tw-daemon/src/limits/limits.hpp"

#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "tw-agent/src/env.hpp"
#include "tw-daemon/src/notify/digest.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/providers.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::limits {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Applies to each provider's exchange separately; looking up the program is not counted.
constexpr auto kReadLimit = 30s;
constexpr int64_t kCacheMs = 60'000;
// How far back a dated reset may lie before parse_reset moves it to the next year.
constexpr int64_t kDayMs = 86'400'000;
// The separator between usage and reset time, two bytes in UTF-8, so code that skips it must use
// its size and not 1.
constexpr std::string_view kMiddleDot = "\xC2\xB7";

// An unsigned number with an optional leading "+" and nothing else.
std::optional<uint32_t> read_unsigned(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed here; a second one still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "5x", and a number beyond 32 bits comes back as an
  // error, not wrapped.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number, the whole text (an optional leading "+").
std::optional<double> read_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars would accept a minus after the removed plus, so "+-5" has to be refused here. A
    // plain "-5" passes.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

using LocalSecs = date::local_seconds;

// The instant (ms) of a local date-time in `zone` (UTC when null): the
// earlier one when it occurs twice, none when it is skipped.
std::optional<int64_t> resolve(const date::time_zone* zone, LocalSecs local) {
  // The first offset is the one valid before a clock change, which gives the earlier instant. When
  // New York's clocks go back, 01:30 occurs at UTC-4 and again at UTC-5; using -4 gives 05:30 UTC
  // and not 06:30.
  const int64_t secs = local.time_since_epoch().count();
  if (!zone) return secs * 1000;
  const date::local_info info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  return (secs - info.first.offset.count()) * 1000;
}

// Refuses dates the calendar lacks, such as February 30. Hour and minute are not checked, so the
// caller must have limited them to 23 and 59.
std::optional<LocalSecs> local_at(date::year_month_day ymd, uint32_t hour, uint32_t minute) {
  if (!ymd.ok()) return std::nullopt;
  return LocalSecs{date::local_days{ymd}} + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// Gives 1 to 12 and matches the exact English spelling with its capital; "jan" is not found.
std::optional<unsigned> month_of(std::string_view abbr) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i)
    if (abbr == kMonths[i]) return i + 1;
  return std::nullopt;
}

// The starting point of every record; a clock set before 1970 is stored as 0.
ProviderLimits empty_record(Provider p) {
  ProviderLimits rec;
  rec.provider = std::move(p);
  rec.fetched_at = std::max<int64_t>(tw::now_ms(), 0);
  return rec;
}

// The daemon's environment with the provider's variables laid over it.
tw_agent::EnvMap program_env(const Programs& programs, const Provider& p) {
  // The provider's variables are laid on last, so they win over a variable of the same name in the
  // daemon's own environment.
  tw_agent::EnvMap env = tw_agent::own_environment();
  for (auto& [k, v] : programs.env_for(p)) env[k] = v;
  return env;
}

// The system error's text of a failure (its last cause), else its message.
std::string system_text(const tw::Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

// The lookup runs through run_blocking to keep it off the runtime. The lambda holds its own copies
// of both values, so they stay alive while it runs.
tw::Task<std::optional<fs::path>> find_program(std::shared_ptr<Programs> programs, Provider p) {
  auto work = [programs, p] { return programs->binary(p); };
  auto found = co_await tw::run_blocking(std::move(work));
  co_return found;
}

// Runs Claude Code once without interaction and parses the text it prints. A missing program, a
// failed run, a timeout and an unusable answer are reported in rec.error, so the caller still gets
// a record to show.
tw::Task<ProviderLimits> read_claude(std::shared_ptr<Programs> programs) {
  ProviderLimits rec = empty_record(Provider::claude());
  auto program = co_await find_program(programs, Provider::claude());
  if (!program) {
    rec.error = "Claude Code is not installed";
    co_return rec;
  }
  tw_agent::RunSpec spec;
  spec.program = *program;
  // With JSON output the usage text arrives in the "result" string of one object, which is
  // unpacked below.
  spec.args = {"-p", "/usage", "--output-format", "json", "--no-session-persistence"};
  spec.env = program_env(*programs, Provider::claude());
  spec.cwd = paths::user_home();
  spec.limit = kReadLimit;
  std::optional<tw_agent::RunResult> run;
  try {
    auto r = co_await tw_agent::run_collect(std::move(spec));
    run = std::move(r);
  } catch (const tw::Error& e) {
    // Depends on the wording of run_collect's message: if "failed to start" changes there, the
    // prefix silently disappears here.
    rec.error = e.message().starts_with("failed to start") ? "cannot run Claude Code: " + system_text(e)
                                                           : system_text(e);
    co_return rec;
  }
  // Tested before the output is parsed, so a partial answer is not taken for a complete one.
  if (run->timed_out) {
    rec.error = "Claude Code did not answer";
    co_return rec;
  }
  std::string text;
  // Parsing without exceptions: invalid JSON gives a value that is not an object, text stays
  // empty, and the record ends with "no usage limits reported".
  const auto out = nlohmann::json::parse(run->out, nullptr, false);
  if (out.is_object()) {
    auto it = out.find("result");
    if (it != out.end() && it->is_string()) text = it->get<std::string>();
  }
  rec.windows = parse_claude_usage(text, tw::now_ms());
  if (rec.windows.empty()) {
    // When no window was recognised, the first line of what Claude Code said instead becomes the
    // error, so its own explanation reaches the user.
    const std::string_view first = tw::trim_ascii(std::string_view(text).substr(0, text.find('\n')));
    rec.error = text.empty() ? std::string("no usage limits reported") : std::string(first);
  }
  co_return rec;
}

// The three lines Codex's app server is sent, each one line of JSON.
constexpr std::string_view kCodexLines[] = {
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tarnwell","version":"1.0.0"}}})",
    R"({"method":"initialized"})",
    R"({"id":2,"method":"account/rateLimits/read"})",
};

// Shared by read_codex and codex_exchange, and held by shared_ptr so that each side keeps it alive
// for itself. The exchange sets either answer or failure; if neither is set and it did not finish,
// the time limit struck.
struct CodexRun {
  std::shared_ptr<tw_agent::ChildProc> proc;
  // Empty until the process has been spawned, and reset again before the process is killed.
  std::optional<tw_agent::StdoutLines> out;
  // The windows and the plan name, as parse_codex_limits returns them.
  std::optional<std::pair<std::vector<LimitWindow>, std::optional<std::string>>> answer;
  std::optional<std::string> failure;
};

// Sends all three lines without waiting for the reply to the first, then reads until the reply
// with id 2 arrives. It sets no time limit itself; read_codex wraps it in one.
tw::Task<void> codex_exchange(std::shared_ptr<CodexRun> run) {
  for (std::string_view line : kCodexLines) {
    auto wrote = run->proc->write_line(std::string(line));
    co_await std::move(wrote);
  }
  for (;;) {
    auto line = co_await run->out->next();
    if (!line) {
      run->failure = "Codex closed without answering";
      co_return;
    }
    const auto msg = nlohmann::json::parse(*line, nullptr, false);
    // Output that is not a JSON object, notifications without an id and the reply to "initialize"
    // are passed over.
    if (!msg.is_object()) continue;
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_number_unsigned() || id->get<uint64_t>() != 2) continue;
    // Nothing more is needed from the server once this reply is in hand. read_codex signals the
    // group again, which also covers the ways out that do not pass here.
    run->proc->signal_group(SIGKILL);
    if (auto err = msg.find("error"); err != msg.end()) {
      // Kept when the error carries no message text.
      std::string text = "rate limits unavailable";
      if (err->is_object()) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) text = m->get<std::string>();
      }
      run->failure = std::move(text);
      co_return;
    }
    auto result = msg.find("result");
    // A reply without "result" is parsed as null, which yields no windows and ends as "no usage
    // limits reported".
    run->answer = parse_codex_limits(result == msg.end() ? nlohmann::json(nullptr) : *result);
    co_return;
  }
}

// Starts Codex's app server, lets codex_exchange talk to it within the limit, stops it, and only
// then turns the shared state into a record.
tw::Task<ProviderLimits> read_codex(std::shared_ptr<Programs> programs) {
  ProviderLimits rec = empty_record(Provider::codex());
  auto program = co_await find_program(programs, Provider::codex());
  if (!program) {
    rec.error = "Codex is not installed";
    co_return rec;
  }
  auto run = std::make_shared<CodexRun>();
  const auto ex = co_await boost::asio::this_coro::executor;
  try {
    auto spawned = tw_agent::ChildProc::spawn(ex, *program, {"app-server"}, paths::user_home(),
                                              program_env(*programs, Provider::codex()));
    run->proc = std::move(spawned.proc);
    run->out.emplace(std::move(spawned.out));
  } catch (const tw::Error& e) {
    rec.error = system_text(e);
    co_return rec;
  }
  bool finished = false;
  try {
    // False means the limit passed. Exceptions are merely noted in run->failure, because C++ does
    // not allow co_await inside a handler and the cleanup below has to await the kill.
    finished = co_await tw::within(kReadLimit, codex_exchange(run));
  } catch (const tw::Error& e) {
    run->failure = e.chain();
  } catch (const std::exception& e) {
    run->failure = e.what();
  }
  // Nothing outlives the read: the app server is killed, whatever happened.
  run->out.reset();
  // Signals the whole group, so that helpers started by the server end too, before the process
  // itself is stopped and awaited.
  run->proc->signal_group(SIGKILL);
  auto stopped = run->proc->kill();
  co_await std::move(stopped);
  // An exception also leaves finished false, so failure is tested as well; otherwise the real
  // cause would be reported as a missing answer.
  if (!finished && !run->failure) {
    rec.error = "Codex did not answer";
  } else if (run->failure) {
    rec.error = std::move(run->failure);
  } else if (run->answer) {
    rec.windows = std::move(run->answer->first);
    // The plan is kept even when no window came with it.
    rec.plan = std::move(run->answer->second);
    if (rec.windows.empty()) rec.error = "no usage limits reported";
  }
  co_return rec;
}

// Takes its arguments by value so that the spawned task owns them. If read_claude throws, the
// reply is not sent and Limits::get puts an error record in its place.
tw::Task<void> read_claude_into(std::shared_ptr<Programs> programs,
                                tw::sync::ReplySender<ProviderLimits> reply) {
  auto rec = co_await read_claude(std::move(programs));
  reply.send(std::move(rec));
}

// Lets the readers reach the provider registry through the Programs interface. It shares ownership
// of the registry, as lookups run on through run_blocking.
class RegistryPrograms : public Programs {
 public:
  explicit RegistryPrograms(std::shared_ptr<providers::Providers> r) : registry_(std::move(r)) {}
  std::optional<fs::path> binary(const Provider& p) const override { return registry_->binary(p); }
  tw_agent::EnvMap env_for(const Provider& p) const override { return registry_->env_for(p); }

 private:
  std::shared_ptr<providers::Providers> registry_;
};

}  // namespace

// Reads texts such as "3pm (Europe/Istanbul)" or "Jan 5 at 3:30pm (UTC)". In the first case at
// 10:00 UTC, Istanbul's clock shows 13:00, so the result is 15:00 there, 12:00 UTC the same day;
// at 12:30 UTC it would be the next day's. Anything unreadable gives nothing.
std::optional<int64_t> parse_reset(std::string_view r, int64_t now_ms) {
  // 1. The zone in the last parentheses.
  std::string_view when = tw::trim_ascii(r);
  // Stays null when no zone is given, and the time is then read as UTC.
  const date::time_zone* zone = nullptr;
  if (auto open = r.rfind('('); open != std::string_view::npos) {
    when = tw::trim_ascii(r.substr(0, open));
    std::string_view name = r.substr(open + 1);
    while (!name.empty() && name.back() == ')') name.remove_suffix(1);
    zone = notify::find_zone(tw::trim_ascii(name));
  }
  // 2. Date and clock.
  std::optional<std::string_view> date_text;
  // Without " at " the whole text is the clock time, and the date is worked out in step 6.
  std::string_view clock_text = when;
  if (auto at = when.find(" at "); at != std::string_view::npos) {
    date_text = tw::trim_ascii(when.substr(0, at));
    clock_text = tw::trim_ascii(when.substr(at + 4));
  }
  // 3. The clock time.
  std::string clock(clock_text);
  for (char& c : clock)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  enum { none, am, pm } half = none;
  if (clock.size() > 1 && clock.ends_with("pm")) {
    clock.resize(clock.size() - 2);
    half = pm;
  } else if (clock.ends_with("am")) {
    clock.resize(clock.size() - 2);
    half = am;
  }
  const std::string_view rest = tw::trim_ascii(clock);
  std::optional<uint32_t> hour, minute;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    hour = read_unsigned(rest.substr(0, colon));
    minute = read_unsigned(rest.substr(colon + 1));
  } else {
    // A bare "3pm" means the full hour.
    hour = read_unsigned(rest);
    minute = 0;
  }
  if (!hour || !minute) return std::nullopt;
  // 12am becomes 0, 12pm stays 12 and 3pm becomes 15. Without a suffix the hour is taken as a
  // 24-hour one.
  if (half == am) *hour %= 12;
  if (half == pm) *hour = *hour % 12 + 12;
  // Also guards local_at, which adds hour and minute unchecked; "24:00" is refused here.
  if (*hour >= 24 || *minute >= 60) return std::nullopt;
  // 4. Now on the zone's wall clock.
  const auto now_s = date::floor<std::chrono::seconds>(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now_ms)));
  const int64_t offset = zone ? zone->get_info(now_s).offset.count() : 0;
  const LocalSecs local_now{now_s.time_since_epoch() + std::chrono::seconds(offset)};
  // The date must be the zone's, not UTC's: at 22:30 UTC it is already 01:30 of the next day in
  // Istanbul.
  const date::year_month_day today{date::floor<date::days>(local_now)};

  if (date_text) {
    // 5. "Jan 5": this year's date, or next year's when it lies over a day back.
    const std::string_view d = *date_text;
    const auto space = d.find(' ');
    // Ensures the three characters taken as the month are all there. Only those count, so "January
    // 5" works too.
    if (space == std::string_view::npos || space < 3) return std::nullopt;
    const auto month = month_of(d.substr(0, 3));
    const auto day = read_unsigned(tw::trim_ascii(d.substr(space + 1)));
    // The date library keeps a day in one byte, so 257 could turn into 1 and pass as valid. Values
    // from 32 to 255 are caught by the calendar check in local_at.
    if (!month || !day || *day > 255) return std::nullopt;
    auto at_year = [&](date::year y) -> std::optional<int64_t> {
      auto local = local_at(date::year_month_day{y, date::month{*month}, date::day{*day}}, *hour, *minute);
      if (!local) return std::nullopt;
      return resolve(zone, *local);
    };
    auto candidate = at_year(today.year());
    if (!candidate) return std::nullopt;
    // On December 30, "Jan 2 at 9am" lies almost a year back and moves to the next January. On
    // January 6 at 10:00, "Jan 5 at 11am" is 23 hours back and stays a past time.
    if (*candidate < now_ms - kDayMs) candidate = at_year(today.year() + date::years(1));
    return candidate;
  }
  // 6. Today at that time, or tomorrow when it has passed.
  auto candidate = resolve(zone, *local_at(today, *hour, *minute));
  // A time that the zone skips today gives nothing; it is not shifted to a nearby one.
  if (!candidate) return std::nullopt;
  if (*candidate < now_ms) {
    // Steps one calendar day and resolves again instead of adding 24 hours, so the wall-clock time
    // stays right across a clock change.
    const date::year_month_day tomorrow{date::sys_days{today} + date::days(1)};
    candidate = resolve(zone, *local_at(tomorrow, *hour, *minute));
  }
  return candidate;
}

// Reads lines such as "Current week (Opus): 12% used · resets Jan 5 at 3pm (UTC)", here giving
// kind "week", scope "Opus" and 12 percent. A line that does not fit is skipped and the others
// still count, in their original order.
std::vector<LimitWindow> parse_claude_usage(std::string_view text, int64_t now_ms) {
  std::vector<LimitWindow> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // After the last line start moves past the end, which stops the loop; the "<=" in its
    // condition lets a final empty piece through, and the prefix test drops it.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = tw::trim_ascii(line);
    if (!line.starts_with("Current ")) continue;
    const std::string_view rest = line.substr(8);
    // The first colon ends the heading, so one in a time such as "3:30pm" stays in the tail.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view head = rest.substr(0, colon);
    const std::string_view tail = rest.substr(colon + 1);

    LimitWindow w;
    std::string_view kind = tw::trim_ascii(head);
    if (auto paren = head.find(" ("); paren != std::string_view::npos) {
      kind = tw::trim_ascii(head.substr(0, paren));
      std::string_view scope = head.substr(paren + 2);
      while (!scope.empty() && scope.back() == ')') scope.remove_suffix(1);
      scope = tw::trim_ascii(scope);
      // The lowered copy serves only the comparison; the scope is stored in its original spelling.
      // "All models" is the general case and leaves the scope unset.
      std::string lowered(scope);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lowered != "all models") w.scope = std::string(scope);
    }
    if (kind != "session" && kind != "week") continue;
    w.kind = std::string(kind);

    std::string_view usage = tw::trim_ascii(tail);
    std::optional<std::string_view> resets;
    if (auto dot = tail.find(kMiddleDot); dot != std::string_view::npos) {
      usage = tw::trim_ascii(tail.substr(0, dot));
      resets = tw::trim_ascii(tail.substr(dot + kMiddleDot.size()));
    }
    // Takes what stands before the percent sign, or the whole usage text when there is none, so
    // "12% used" and "12" both give 12.
    const auto percent = read_float(tw::trim_ascii(usage.substr(0, usage.find('%'))));
    if (!percent) continue;
    w.used_percent = *percent;
    // "resets " has 7 characters. If the time after it cannot be read, the window is kept without
    // a reset time.
    if (resets && resets->size() >= 7 && resets->starts_with("resets ")) w.resets_at = parse_reset(resets->substr(7), now_ms);
    out.push_back(std::move(w));
  }
  return out;
}

// Accepts any JSON value: a wrong type or missing key drops only the part it concerns, and a null
// result gives no windows and no plan.
std::pair<std::vector<LimitWindow>, std::optional<std::string>> parse_codex_limits(const nlohmann::json& result) {
  std::vector<LimitWindow> windows;
  std::optional<std::string> plan;
  if (!result.is_object()) return {windows, plan};
  auto limits_it = result.find("rateLimits");
  if (limits_it == result.end() || !limits_it->is_object()) return {windows, plan};
  const nlohmann::json& limits = *limits_it;
  if (auto p = limits.find("planType"); p != limits.end() && p->is_string()) plan = p->get<std::string>();
  for (const char* name : {"primary", "secondary"}) {
    auto it = limits.find(name);
    if (it == limits.end() || !it->is_object()) continue;
    auto used = it->find("usedPercent");
    if (used == it->end() || !used->is_number()) continue;
    LimitWindow w;
    w.used_percent = used->get<double>();
    w.kind = "session";
    // 1440 minutes are one day: a window of 300 minutes is a "session" and one of 10080 a "week".
    // A missing or non-integer length stays "session".
    if (auto mins = it->find("windowDurationMins"); mins != it->end()) {
      if (mins->is_number_unsigned() && mins->get<uint64_t>() >= 1440) w.kind = "week";
    }
    if (auto reset = it->find("resetsAt"); reset != it->end() && reset->is_number_integer()) {
      int64_t ms = 0;
      // Seconds become milliseconds, 1,700,000,000 turning into 1,700,000,000,000. The JSON
      // library stores non-negative integers as unsigned, so those are compared with the largest
      // value that can be multiplied, and negative ones go through the overflow check. A value
      // that does not fit leaves the reset time unset.
      const bool fits = reset->is_number_unsigned()
                            ? reset->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX / 1000)
                            : !__builtin_mul_overflow(reset->get<int64_t>(), int64_t{1000}, &ms);
      if (fits) w.resets_at = reset->is_number_unsigned() ? static_cast<int64_t>(reset->get<uint64_t>()) * 1000 : ms;
    }
    windows.push_back(std::move(w));
  }
  return {windows, plan};
}

std::shared_ptr<Programs> registry_programs(std::shared_ptr<providers::Providers> registry) {
  return std::make_shared<RegistryPrograms>(std::move(registry));
}

Limits::Limits(std::shared_ptr<Programs> programs) : programs_(std::move(programs)) {}

// Reads afresh each time, neither using nor filling the cache; codex() does the same.
tw::Task<ProviderLimits> Limits::claude() {
  auto rec = co_await read_claude(programs_);
  co_return rec;
}

tw::Task<ProviderLimits> Limits::codex() {
  auto rec = co_await read_codex(programs_);
  co_return rec;
}

// The lock is held during the whole read, so callers arriving meanwhile wait and are then served
// from the new cache instead of starting programs of their own. With refresh set they read again
// after waiting.
tw::Task<std::vector<ProviderLimits>> Limits::get(bool refresh) {
  auto guard = co_await mu_.lock();
  if (!refresh && cache_) {
    const int64_t now = tw::now_ms();
    // An entry 59,999 ms old is still served and one of 60,000 ms is read again. If the clock was
    // set back, the age would be negative and the entry counts as fresh.
    if (now < cache_->read_ms || now - cache_->read_ms < kCacheMs) co_return cache_->list;
  }
  // Both readers at once: Claude Code in a task of its own, Codex here.
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [reply, claude_rec] = tw::sync::oneshot<ProviderLimits>();
  tw::spawn(ex, read_claude_into(programs_, std::move(reply)), "usage limits of Claude Code");
  auto codex_rec = co_await read_codex(programs_);
  // Awaited only after Codex is done; as the two overlap, the call takes about as long as the
  // slower one.
  auto claude_got = co_await claude_rec.recv();
  ProviderLimits claude_final = claude_got ? std::move(*claude_got) : empty_record(Provider::claude());
  if (!claude_got) claude_final.error = "Claude Code did not answer";
  // Records with errors are cached like the others, so a failure is repeated for up to a minute
  // unless refresh is set. The order is Claude Code, then Codex, and the age counts from the end
  // of the read.
  cache_ = Entry{tw::now_ms(), {std::move(claude_final), std::move(codex_rec)}};
  co_return cache_->list;
}

}  // namespace tarnwell::limits
