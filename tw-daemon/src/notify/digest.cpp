// The daily digest: which phones are due, the computer's figures of the day,
// the notification, and the ledger that sends it once per phone and day.
#include "tw-daemon/src/notify/digest.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <set>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::notify {

namespace {

namespace tl = tw_protocol::timeline;
namespace jobs = tw_protocol::rpc::jobs;

// The digest goes out in the phone's 18:00 hour.
constexpr int kWindowFirst = 18 * 60;
constexpr int kWindowLast = 18 * 60 + 59;
constexpr std::uint32_t kRunScan = 500;
constexpr std::uint32_t kItemScan = 1000;

std::string day_text(int year, unsigned month, unsigned day) { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

int64_t floor_secs(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// The computer's own wall clock at `secs`, through the C library.
bool computer_time(int64_t secs, std::tm& out) {
  const std::time_t t = static_cast<std::time_t>(secs);
  return ::localtime_r(&t, &out) != nullptr;
}

}  // namespace

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  // The library answers an unknown name only by throwing, and a phone's
  // unknown zone is asked about on every tick: the names the loaded
  // database does not hold are remembered (per thread, a bounded few; the
  // database is loaded once and never reloaded), so each is thrown for once.
  constexpr std::size_t kUnknownKept = 64;
  thread_local std::set<std::string, std::less<>> unknown;
  if (unknown.find(name) != unknown.end()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
  }
  try {
    (void)date::get_tzdb();  // a database that did not load is no answer about the name
    if (unknown.size() >= kUnknownKept) unknown.clear();
    unknown.emplace(name);
  } catch (...) {
  }
  return nullptr;
}

namespace {

// Local date and minute of the day at `now_ms` in `zone` (the computer's
// own zone when it names none); false when the time cannot be converted.
bool local_stamp(std::string_view zone, int64_t now_ms, std::string& date, int& minute) {
  const int64_t secs = floor_secs(now_ms);
  if (const date::time_zone* z = find_zone(zone)) {
    try {
      const auto local = z->to_local(date::sys_seconds{std::chrono::seconds{secs}});
      const auto day = date::floor<date::days>(local);
      const date::year_month_day ymd{day};
      date = day_text(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
      minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
      return true;
    } catch (...) {
      return false;
    }
  }
  std::tm tm{};
  if (!computer_time(secs, tm)) return false;
  date = day_text(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  minute = tm.tm_hour * 60 + tm.tm_min;
  return true;
}

// The computer's figures of the day, shared by every phone of one pass.
struct DayFigures {
  bool active = false;
  std::uint32_t turns = 0;
  std::uint32_t errors = 0;
  std::uint64_t files = 0;
  std::uint64_t tokens = 0;
  double cost = 0;
  std::uint64_t agents = 0;
  std::uint64_t routines = 0;
};

bool finished(jobs::RunStatus s) {
  return s == jobs::RunStatus::succeeded || s == jobs::RunStatus::failed || s == jobs::RunStatus::canceled;
}

DayFigures day_figures(const store::Store& store, int64_t now_ms) {
  DayFigures f;
  tw_protocol::rpc::DailyStats usage;
  try {
    usage = store.daily_usage(store::local_day_key(now_ms));
  } catch (...) {
    return f;  // no activity: nothing is sent
  }
  f.turns = usage.turns;
  f.tokens = usage.input_tokens + usage.output_tokens;
  f.cost = usage.cost_usd;
  const int64_t cutoff = local_midnight_ms(now_ms);

  std::vector<jobs::JobRun> runs;
  try {
    runs = store.list_runs(std::nullopt, kRunScan);
  } catch (...) {
    runs.clear();
  }
  bool any_run = false;
  for (const auto& r : runs) {
    if (!finished(r.status) || r.started_at < cutoff) continue;
    any_run = true;
    if (r.status == jobs::RunStatus::failed) ++f.errors;
  }
  if (f.turns == 0 && !any_run) return f;

  std::vector<tw_protocol::agent::AgentSummary> agents;
  try {
    agents = store.list_agents(true);
  } catch (...) {
    agents.clear();
  }
  std::set<std::pair<std::string, std::string>> edited;  // (folder, path)
  for (const auto& a : agents) {
    store::ItemPage page;
    try {
      page = store.items_before(a.id, std::nullopt, kItemScan);
    } catch (...) {
      continue;
    }
    for (const auto& item : page.items) {
      if (item.created_at < cutoff) continue;
      if (const auto* call = item.kind.get_if<tl::ToolCall>()) {
        if (const auto* e = call->detail.get_if<tl::ToolDetail::Edit>()) edited.emplace(a.cwd, e->path);
        if (const auto* w = call->detail.get_if<tl::ToolDetail::Write>()) edited.emplace(a.cwd, w->path);
      } else if (const auto* end = item.kind.get_if<tl::TurnSummary>()) {
        if (end->outcome == tl::TurnOutcome::Failed) ++f.errors;
      }
    }
  }
  f.files = edited.size();
  f.active = true;

  try {
    f.agents = store.list_agents(false).size();
  } catch (...) {
    f.agents = 0;
  }
  try {
    f.routines = store.list_jobs().size();
  } catch (...) {
    f.routines = 0;
  }
  return f;
}

}  // namespace

std::vector<DigestDue> digest_due(const std::vector<std::pair<std::string, std::string>>& pairs, int64_t now_ms,
                                  const DigestLedger& sent) {
  std::vector<DigestDue> out;
  std::string date;
  int minute = 0;
  for (const auto& [device, zone] : pairs) {
    if (!local_stamp(zone, now_ms, date, minute)) continue;
    if (minute < kWindowFirst || minute > kWindowLast) continue;
    if (auto it = sent.find(device); it != sent.end() && it->second == date) continue;
    out.push_back({device, date});
  }
  return out;
}

int64_t local_midnight_ms(int64_t now_ms) {
  const int64_t now = floor_secs(now_ms);
  std::tm today{};
  if (!computer_time(now, today)) return 0;
  // Midnight written as if it were UTC; each offset in force around it
  // gives one candidate instant, which counts when it reads back as exactly
  // that midnight.
  const int64_t midnight =
      std::chrono::duration_cast<std::chrono::seconds>(
          date::sys_days{date::year{today.tm_year + 1900} / static_cast<unsigned>(today.tm_mon + 1) /
                         static_cast<unsigned>(today.tm_mday)}
              .time_since_epoch())
          .count();
  std::set<long> offsets{today.tm_gmtoff};
  for (int64_t probe : {midnight - 129'600, midnight - 43'200, midnight, midnight + 43'200}) {
    std::tm tm{};
    if (computer_time(probe, tm)) offsets.insert(tm.tm_gmtoff);
  }
  std::set<int64_t> found;
  for (long offset : offsets) {
    const int64_t t = midnight - offset;
    std::tm tm{};
    if (!computer_time(t, tm)) continue;
    if (tm.tm_gmtoff == offset && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 &&
        tm.tm_mday == today.tm_mday && tm.tm_mon == today.tm_mon && tm.tm_year == today.tm_year)
      found.insert(t);
  }
  return found.size() == 1 ? *found.begin() * 1000 : 0;
}

DigestLedger read_digest_ledger(const std::optional<std::string>& text) {
  DigestLedger out;
  if (!text) return out;
  tw_protocol::json::Value v;
  try {
    v = tw_protocol::json::parse(*text);
  } catch (...) {
    return out;
  }
  if (!v.is_object()) return out;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::string write_digest_ledger(const DigestLedger& ledger) {
  tw_protocol::json::Value v = tw_protocol::json::Value::object();
  for (const auto& [device, date] : ledger) v[device] = date;
  return tw_protocol::json::dump(v);
}

void Notifier::digest() {
  std::vector<store::PushTarget> targets;
  try {
    targets = store_.push_targets();
  } catch (...) {
    return;  // the phones stay due on the next tick
  }
  DigestLedger sent;
  try {
    sent = read_digest_ledger(store_.setting(kDigestSent));
  } catch (...) {
    sent.clear();
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(targets.size());
  for (const auto& t : targets) pairs.emplace_back(t.device_id, t.prefs.timezone);
  const int64_t now = store::now_ms();
  const std::vector<DigestDue> due = digest_due(pairs, now, sent);
  if (due.empty()) return;

  const DayFigures f = day_figures(store_, now);
  auto build = [&](Language lang) {
    gw::NotificationContent c;
    c.v = 1;
    c.kind = "digest";
    c.title = lang == Language::Turkish ? "Bugün" : "Today";
    c.subtitle = texts::digest_subtitle(lang, f.agents, f.routines);
    c.body = texts::digest_body(lang, f.turns, f.errors, f.files, f.tokens, f.cost);
    c.thread = "digest";
    c.category = "TW_DIGEST";
    c.computer_id = computer_id_;
    return c;
  };
  for (const DigestDue& d : due) {
    // Decided for the day whether or not anything goes out.
    sent[d.device_id] = d.date;
    if (!f.active) continue;
    // No expiry, no sound, passive, priority 5.
    const DeliveryOptions options{fmt::format("digest:{}", d.date), 0, false, gw::InterruptionLevel::Passive,
                                  NotifyCategory::Digest, 5};
    deliver(build, [&](const store::PushTarget& t) { return t.device_id == d.device_id; }, options);
  }
  try {
    store_.set_setting(kDigestSent, write_digest_ledger(sent));
  } catch (...) {
    // The phones stay due and may hear again on the next tick.
  }
}

}  // namespace tarnwell::notify
