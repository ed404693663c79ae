// Away mode's delivery policy: fixed word lists per mode, first match wins,
// made into one row of decisions per known kind when the program is built;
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
constexpr bool among(std::string_view kind, const std::array<std::string_view, N>& kinds) noexcept {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

constexpr std::array<std::string_view, 14> kControlled{
    "plan",        "question",    "permission",  "turn_done",   "rate_limit",   "job_output",   "job_failed",
    "job_missed",  "job_skipped", "agent_error", "host_online", "host_offline", "away_summary", "device_paired"};
constexpr std::array<std::string_view, 4> kAlways{"test", "resolved", "away_summary", "device_paired"};
constexpr std::array<std::string_view, 4> kJobs{"job_output", "job_failed", "job_missed", "job_skipped"};
constexpr std::array<std::string_view, 3> kRequests{"plan", "question", "permission"};

// The rule, by name. The table below is made from it when the program is
// built, so a kind's row always says what the rule says.
constexpr AwayDelivery decide(std::optional<AwayMode> mode, std::string_view kind) noexcept {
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

constexpr Kind row_of(std::string_view kind) noexcept {
  Kind k;
  k.by_mode = {decide(std::nullopt, kind), decide(AwayMode::ShortBreak, kind), decide(AwayMode::Meeting, kind),
               decide(AwayMode::Sleep, kind), decide(static_cast<AwayMode>(0xff), kind)};
  k.controlled = among(kind, kControlled);
  return k;
}

// Shorter names first, then byte order: most lookups end on the length.
constexpr bool before(std::string_view a, std::string_view b) noexcept {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Every name the rule mentions (any other name decides as an unknown kind).
constexpr auto kNames = [] {
  std::array<std::string_view, 17> names{"plan",        "question",    "permission",   "turn_done",    "rate_limit",
                                          "job_output",  "job_failed",  "job_missed",   "job_skipped",  "agent_error",
                                          "host_online", "host_offline", "away_summary", "device_paired", "test",
                                          "resolved",    "digest"};
  std::sort(names.begin(), names.end(), before);
  return names;
}();
static_assert(std::adjacent_find(kNames.begin(), kNames.end()) == kNames.end(), "a name listed twice");
static_assert(std::all_of(kControlled.begin(), kControlled.end(),
                          [](std::string_view k) { return std::binary_search(kNames.begin(), kNames.end(), k, before); }));
static_assert(std::all_of(kAlways.begin(), kAlways.end(),
                          [](std::string_view k) { return std::binary_search(kNames.begin(), kNames.end(), k, before); }));

constexpr auto kRows = [] {
  std::array<Kind, kNames.size()> rows{};
  for (std::size_t i = 0; i < kNames.size(); ++i) rows[i] = row_of(kNames[i]);
  return rows;
}();
constexpr Kind kUnknown = row_of("");

}  // namespace

Kind kind_of(std::string_view kind) noexcept {
  const auto at = std::lower_bound(kNames.begin(), kNames.end(), kind, before);
  if (at == kNames.end() || *at != kind) return kUnknown;
  return kRows[static_cast<std::size_t>(at - kNames.begin())];
}

bool controls(std::string_view kind) noexcept { return kind_of(kind).controlled; }

AwayDelivery delivery(std::optional<AwayMode> mode, const Kind& kind) noexcept {
  if (!mode) return kind.by_mode[0];
  switch (*mode) {
    case AwayMode::ShortBreak:
      return kind.by_mode[1];
    case AwayMode::Meeting:
      return kind.by_mode[2];
    case AwayMode::Sleep:
      return kind.by_mode[3];
  }
  return kind.by_mode[4];
}

AwayDelivery delivery(std::optional<AwayMode> mode, std::string_view kind) noexcept {
  return delivery(mode, kind_of(kind));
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
