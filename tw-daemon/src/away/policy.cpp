// Away mode's delivery policy: fixed word lists per mode, first match wins;
// and the queries of the stored periods.
#include "tw-daemon/src/away/policy.hpp"

#include <algorithm>
#include <array>

namespace tarnwell::away {

std::optional<AwayMode> mode(const store::Store& store, std::string_view device_id) noexcept {
  try {
    std::optional<Session> s = store.away(device_id);
    if (!s || s->ended_at) return std::nullopt;
    return s->state.mode;
  } catch (...) {
    return std::nullopt;
  }
}

bool active(const store::Store& store) {
  for (const auto& d : store.list_devices()) {
    const std::optional<Session> s = store.away(d.id);
    if (s && !s->ended_at) return true;
  }
  return false;
}

namespace policy {
namespace {

template <std::size_t N>
bool among(std::string_view kind, const std::array<std::string_view, N>& kinds) noexcept {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

constexpr std::array<std::string_view, 14> kControlled{
    "plan",        "question",    "permission",  "turn_done",   "rate_limit",   "job_output",   "job_failed",
    "job_missed",  "job_skipped", "agent_error", "host_online", "host_offline", "away_summary", "device_paired"};
constexpr std::array<std::string_view, 4> kAlways{"test", "resolved", "away_summary", "device_paired"};
constexpr std::array<std::string_view, 4> kJobs{"job_output", "job_failed", "job_missed", "job_skipped"};
constexpr std::array<std::string_view, 3> kRequests{"plan", "question", "permission"};

}  // namespace

bool controls(std::string_view kind) noexcept { return among(kind, kControlled); }

AwayDelivery delivery(std::optional<AwayMode> mode, std::string_view kind) noexcept {
  if (among(kind, kAlways)) return kNormal;
  if (!mode) return among(kind, kJobs) ? kSilent : kNormal;
  switch (*mode) {
    case AwayMode::Sleep:
      return kHeld;
    case AwayMode::Meeting:
      return among(kind, kRequests) || among(kind, kJobs) ? kSilent : kHeld;
    case AwayMode::ShortBreak:
      if (among(kind, kJobs)) return kSilent;
      if (kind == "rate_limit" || kind == "digest") return kHeld;
      if (kind == "turn_done") return kTaskOnly;
      return kNormal;
  }
  return kHeld;  // a mode this build does not know
}

bool keeps(AwayDelivery value, std::string_view key) noexcept {
  switch (value) {
    case AwayDelivery::Normal:
    case AwayDelivery::Silent:
      return true;
    case AwayDelivery::TaskResultsOnly:
      return key.size() >= 5 && key.starts_with("task:");
    case AwayDelivery::Held:
      break;
  }
  return false;
}

}  // namespace policy
}  // namespace tarnwell::away
