// What the system and setup screens show (see screens.hpp).
#include "web/src/core/screens.hpp"

#include <cstdio>
#include <iterator>

namespace web::core {

namespace {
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
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return std::to_string(bytes) + " B";
  // 1.04 shows as "1 KB", not "1.0 KB".
  const double shown = v < 10 ? static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10 : v;
  return one_decimal(shown) + " " + units[u];
}

std::string uptime_text(uint64_t seconds) {
  const uint64_t days = seconds / 86400;
  if (days > 0) return std::to_string(days) + " gündür açık";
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

RestartView restart_view(const RestartInputs& in) {
  if (in.restarting) return {"İzin alındı; Tarnwell yeniden başlıyor", false};
  if (in.restart_needed) {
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

}  // namespace web::core
