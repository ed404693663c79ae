// What the system and setup screens show (see screens.hpp).
#include "web/src/core/screens.hpp"

#include "web/src/core/texts.hpp"

#include <cstdio>
#include <iterator>

namespace web::core {

namespace {
// Expects a value that is not negative. The test against 10 comes first, so the cast to an integer
// only sees small numbers; whole values lose their ".0".
std::string one_decimal(double v) {
  char buf[32];
  if (v < 10 && v != static_cast<double>(static_cast<uint64_t>(v))) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  }
  return buf;
}
}  // namespace

std::string format_bytes(uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // Stops at the last unit, so larger amounts stay in TB with a growing number.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return std::to_string(bytes) + " B";
  // 1.04 shows as "1 KB", not "1.0 KB".
  const double shown = v < 10 ? static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10 : v;
  // 1536 bytes is 1.5 and shows "1.5 KB". A value of 9.96 is rounded to 10 beforehand, so it
  // prints as "10", not "10.0".
  return one_decimal(shown) + " " + units[u];
}

std::string uptime_text(uint64_t seconds) {
  const uint64_t days = seconds / 86400;
  if (days > 0) return std::to_string(days) + " gündür açık";
  // 7500 seconds gives "2 sa 5 dk açık"; from one full day on, hours and minutes are dropped.
  return std::to_string(seconds / 3600) + " sa " + std::to_string(seconds % 3600 / 60) + " dk açık";
}

std::string load_text(const std::vector<double>& load) {
  std::string out = "yük";
  for (double l : load) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.2f", l);
    out += buf;
  }
  return out;
}

std::string percent_text(double percent) {
  if (percent < 0) percent = 0;
  // Rounds halves up before formatting, since printf on its own rounds an exact half to the even
  // neighbour: 44.5 shows %45, not %44.
  const double shown = percent < 10 ? static_cast<double>(static_cast<int64_t>(percent * 10 + 0.5)) / 10
                                    : static_cast<double>(static_cast<int64_t>(percent + 0.5));
  return "%" + one_decimal(shown);
}

Heat heat(double percent) {
  if (percent >= 90) return Heat::Hot;
  if (percent >= 70) return Heat::Warm;
  return Heat::Normal;
}

std::string_view heat_class(Heat h) {
  switch (h) {
    case Heat::Warm: return "warm";
    case Heat::Hot: return "hot";
    case Heat::Normal: break;
  }
  return "";
}

std::string_view pill_label(Pill p) {
  switch (p) {
    case Pill::Granted: return "Verildi";
    case Pill::Required: return "Gerekli";
    case Pill::NotAsked: break;
  }
  return "Sorulmadı";
}

Pill grant_pill(bool granted) { return granted ? Pill::Granted : Pill::Required; }

Pill automation_pill(std::optional<bool> automation) {
  // No value means the question was never answered, which is kept apart from a refusal.
  if (!automation) return Pill::NotAsked;
  return grant_pill(*automation);
}

const PermissionRow kPermissionRows[4] = {
    {"accessibility", "Erişilebilirlik", "Fare ve klavye",
     {{"request_accessibility", "İzin iste"}, {"open_accessibility", "Ayarları aç"}}},
    {"screen_recording", "Ekran kaydı", "Ekranı telefonda izle",
     {{"request_screen_recording", "İzin iste"}, {"open_screen_recording", "Ayarları aç"}}},
    {"full_disk_access", "Tam disk erişimi", "Korumalı klasörlere erişim",
     {{"open_full_disk_access", "Ayarları aç"}, {"reveal_app", "Uygulamayı göster"}}},
    {"automation", "Otomasyon", "AppleScript ile uygulama denetimi",
     {{"request_automation", "İzin iste"}, {"open_automation", "Ayarları aç"}}},
};

// The first matching case wins, from a restart under way down to a grant still missing. In each of
// these cases the second value is true only when `managed` is; otherwise the text has to tell the
// user what to do by hand.
RestartView restart_view(const RestartInputs& in) {
  if (in.restarting) return {"İzin alındı; Tarnwell yeniden başlıyor", false};
  if (in.restart_needed) {
    // A restart that was already tried did not help, so this advice replaces the call to restart
    // again.
    if (in.restart_tried) return {"Sistem Ayarları’nda Tarnwell’u listeden kaldır ve yeniden ekle.", in.managed};
    if (!in.managed) return {"Tarnwell’u bu bilgisayarda kapatıp aç.", false};
    return {"İzni uygulamak için Tarnwell’u yeniden başlat.", true};
  }
  if (in.screen_recording && in.screen_capture_works == false) {
    if (!in.managed) return {"Tarnwell’u bu bilgisayarda kapatıp aç.", false};
    return {"Ekran henüz okunamıyor. Tarnwell’u yeniden başlat.", true};
  }
  if (in.grants_missing) return {"İzni verdikten sonra Tarnwell’u yeniden başlat.", in.managed};
  return {};
}

std::string_view install_command(std::string_view provider) {
  if (provider == "claude") return "npm install -g @anthropic-ai/claude-code";
  if (provider == "codex") return "npm install -g @openai/codex";
  return "";
}

std::string_view provider_page(std::string_view provider) {
  if (provider == "claude") return "https://docs.anthropic.com/en/docs/claude-code/overview";
  if (provider == "codex") return "https://github.com/openai/codex";
  return "";
}

// ---- Devices screen ----

const RoleChoice kRoles[3] = {{"full", txt::kRoleFull}, {"approve", txt::kRoleApprove}, {"view", txt::kRoleView}};

std::string role_label(std::string_view role) {
  for (const RoleChoice& r : kRoles)
    if (r.value == role) return std::string(r.label);
  return std::string(role);
}

std::string_view approval_key_label(std::optional<bool> weak) {
  if (!weak) return txt::kNoApprovalKey;
  return *weak ? txt::kSoftwareKey : txt::kBiometricKey;
}

std::string presence_text(const Presence& p, int64_t now_ms) {
  if (p.online) return std::string(txt::kOnlineNow);
  if (p.stale) return std::string(txt::kLongSilent);
  // A device with no recorded contact counts from the time it was paired.
  const int64_t seen = p.last_seen_at.value_or(p.paired_at);
  const int64_t ago = now_ms > seen ? (now_ms - seen) / 1000 : 0;  // seconds; a clock behind counts as now
  std::string when;
  if (ago < 60) {
    when = "az önce";
  } else if (ago < 3600) {
    when = std::to_string(ago / 60) + " dk önce";
  } else if (ago < 86400) {
    when = std::to_string(ago / 3600) + " sa önce";
  } else {
    when = std::to_string(ago / 86400) + " gün önce";
  }
  return std::string(txt::kLastSeen) + " " + when;
}

std::string day_text(int64_t at_ms, int utc_offset_minutes) {
  // Integer division rounds towards zero, so the remainder test takes one more off for times
  // before 1970: -1 ms is second -1, and the next line puts it on day -1, 31.12.1969.
  const int64_t local_s = at_ms / 1000 - (at_ms % 1000 < 0 ? 1 : 0) + int64_t{utc_offset_minutes} * 60;
  int64_t days = local_s / 86400 - (local_s % 86400 < 0 ? 1 : 0);
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // An era is 400 years, always 146,097 days. Day 719468 falls in era 4, with 135,080 days left
  // over.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 135,080 that is (135080 - 92 + 3 - 0) /
  // 365 = 369, and the day of that year is 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five of them span 153 days. Day 306 gives month 10 and
  // day 1, so January.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year: 369 + 1600 + 1 = 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04lld", static_cast<int>(day), static_cast<int>(month),
                static_cast<long long>(year));
  return buf;
}

std::string device_count_text(std::size_t n) { return std::to_string(n) + " " + std::string(txt::kDeviceCount); }

CardState card_state(const CardInputs& in) {
  // The order decides: a used code stays Used even after the card closes or its time runs out, and
  // a closed one does not turn to Expired.
  if (!in.offered) return CardState::Loading;
  if (in.code_taken) return CardState::Used;
  if (in.closed) return CardState::Closed;
  if (code_left_ms(in.expires_at, in.now_ms) == 0) return CardState::Expired;
  return CardState::Open;
}

int64_t code_left_ms(int64_t expires_at, int64_t now_ms) {
  const int64_t left = expires_at - now_ms;
  if (left <= 0) return 0;
  // Capped at the code's full life, so a local clock that runs behind cannot show more time than a
  // code has.
  return left > kCodeLifeMs ? kCodeLifeMs : left;
}

std::string countdown_text(int64_t left_ms) {
  // Rounded up, so the last millisecond still shows 0:01 and 0:00 appears just when card_state
  // turns to Expired. 59,001 ms shows 1:00.
  const int64_t s = left_ms <= 0 ? 0 : (left_ms + 999) / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02d", static_cast<long long>(s / 60), static_cast<int>(s % 60));
  return buf;
}

}  // namespace web::core
