// Away sessions: starting, changing, ending and expiring them under the
// notifier's away lock, the event and live-activity refresh after each
// change, and the search for a phone's next local 08:00.
#include "tw-daemon/src/notify/away.hpp"

#include <date/tz.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/digest.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::notify {

namespace aw = tw_protocol::away;
namespace ag = tw_protocol::agent;
namespace ev = tw_protocol::rpc::event;

namespace {

constexpr std::int64_t kMeetingMs = 3'600'000;
constexpr std::int64_t kDay = 86'400;
// The local minutes searched on a day: 08:00, and when the clocks jump over
// it, each minute after it up to 10:59.
constexpr std::int64_t kFirstMinute = 8 * 60;
constexpr std::int64_t kLastMinute = 10 * 60 + 59;
// The seconds of the years date/tz represents (-32767 to 32767), roughly.
constexpr std::int64_t kSecondsLimit = 32'767LL * 31'556'952LL;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The instants (UTC seconds) at which the local clock of `zone` reads
// `local`, earliest first: none when it is skipped, two when it repeats.
std::vector<std::int64_t> instants(const ZoneOffset& zone, std::int64_t local) {
  std::vector<std::int64_t> out;
  for (std::int64_t probe : {local - kDay, local, local + kDay}) {
    const std::int64_t offset = zone(probe);
    const std::int64_t at = local - offset;
    if (zone(at) == offset && std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool at_work(ag::AgentStatus s) {
  return s == ag::AgentStatus::Starting || s == ag::AgentStatus::Running || s == ag::AgentStatus::NeedsInput;
}

}  // namespace

ZoneLookup system_zones() {
  return [](std::string_view name) -> std::optional<ZoneOffset> {
    const date::time_zone* zone = find_zone(name);
    if (!zone) return std::nullopt;
    return ZoneOffset([zone](std::int64_t utc_s) -> std::int64_t {
      return zone->get_info(date::sys_seconds{std::chrono::seconds{utc_s}}).offset.count();
    });
  };
}

std::int64_t next_local_eight(const ZoneOffset& zone, std::int64_t now_ms) {
  const std::int64_t now_s = floor_div(now_ms, 1000);
  if (now_s < -kSecondsLimit || now_s > kSecondsLimit) throw tw::Error("invalid time");
  const std::int64_t today = floor_div(now_s + zone(now_s), kDay);
  for (std::int64_t day = today; day <= today + 2; ++day) {
    if (day > kSecondsLimit / kDay || day < -kSecondsLimit / kDay) throw tw::Error("invalid date");
    for (std::int64_t minute = kFirstMinute; minute <= kLastMinute; ++minute) {
      const std::vector<std::int64_t> at = instants(zone, day * kDay + minute * 60);
      if (at.empty()) continue;  // skipped: try the next minute
      const std::int64_t ms = at.front() * 1000;
      if (ms > now_ms) return ms;
      // 08:00 exists but has passed: the next day. A later replacement
      // minute that has passed: the next minute.
      if (minute == kFirstMinute) break;
    }
  }
  throw tw::Error("cannot find next local 08:00");
}

aw::AwayStatus Notifier::set_away(const std::string& device_id, const aw::SetAway& request) {
  std::lock_guard lock(away_mu_);
  const std::int64_t now = store::now_ms();
  const std::optional<away::Session> row = store_.away(device_id);
  if (row && !row->ended_at) {
    const aw::AwayState& s = row->state;
    const bool in_time = !s.until || *s.until > now;
    const bool same = request.mode == s.mode && request.safe_steps == s.safe_steps && request.source == s.source &&
                      (!request.until || (s.until && *request.until == *s.until));
    if (in_time && same) return away::status(store_, device_id);
  }

  const std::string zone_name = store_.notify_timezone(device_id);
  std::optional<std::int64_t> until;
  if (request.until) {
    if (*request.until <= now) throw tw::Error("until must be in the future");
    until = request.until;
  } else if (request.mode == aw::AwayMode::Meeting) {
    if (now > std::numeric_limits<std::int64_t>::max() - kMeetingMs) throw tw::Error("until must be in the future");
    until = now + kMeetingMs;
  } else if (request.mode == aw::AwayMode::Sleep) {
    const std::optional<ZoneOffset> zone = zones_(zone_name);
    if (!zone) throw tw::Error("invalid phone timezone");
    until = next_local_eight(*zone, now);
  }

  const aw::AwayState state{request.mode, now, until, request.safe_steps, request.source};
  end_away_inner(device_id);
  store_.set_away(device_id, state);
  away_changed(device_id);
  return away::status(store_, device_id);
}

void Notifier::end_away(const std::string& device_id) {
  std::lock_guard lock(away_mu_);
  end_away_inner(device_id);
}

void Notifier::end_away_inner(const std::string& device_id) {
  const std::optional<away::Session> row = store_.away(device_id);
  if (!row || row->ended_at) return;
  const std::int64_t now = store::now_ms();
  aw::AwaySummary summary = away::summary(store_, device_id, now);
  // An overdue session ends at its planned time, not when it is noticed.
  const std::optional<std::int64_t>& until = row->state.until;
  summary.ended_at = until && now >= *until ? *until : now;
  if (store_.end_away(device_id, row->state.started_at, summary)) away_changed(device_id);
}

void Notifier::expire_away() {
  std::vector<store::DeviceRow> devices;
  try {
    devices = store_.list_devices();
  } catch (...) {
    return;
  }
  for (const store::DeviceRow& d : devices) {
    std::optional<away::Session> row;
    try {
      row = store_.away(d.id);
    } catch (...) {
      continue;
    }
    if (!row || row->ended_at || !row->state.until || store::now_ms() < *row->state.until) continue;
    try {
      std::lock_guard lock(away_mu_);
      // Only the session found overdue ends: a request may have replaced it
      // since it was read.
      const std::optional<away::Session> again = store_.away(d.id);
      if (again && !again->ended_at && again->state == row->state) end_away_inner(d.id);
    } catch (...) {
      tw::log::event(tw::log::Level::warn, kTarget, {tw::log::field("device", d.id)}, "cannot expire away session: {}",
                     tw::to_error(std::current_exception()).chain());
    }
  }
}

void Notifier::away_changed(const std::string& device_id) {
  signal_changed();
  const aw::AwayStatus status = away::status(store_, device_id);
  away_hub_.global(tw_protocol::rpc::Event{ev::AwayChanged{device_id, status}});

  const std::vector<ag::AgentSummary> agents = store_.list_agents(false);
  for (const ag::AgentSummary& a : agents) {
    // The next update must not be skipped as unchanged: the away line changed.
    const bool started = with_state([&](State& s) {
      const auto it = s.live.agents.find(a.id);
      if (it == s.live.agents.end()) return false;
      it->second.last.reset();
      return it->second.started.has_value();
    });
    if (!started) continue;
    std::optional<ag::AgentSummary> now;
    try {
      if (auto found = store_.agent(a.id)) now = std::move(found->first);
    } catch (...) {
      continue;
    }
    if (now && at_work(now->status)) live_send(*now, false, false, false);
  }
  computer_refresh(std::nullopt);
}

}  // namespace tarnwell::notify
