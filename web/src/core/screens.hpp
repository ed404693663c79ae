#pragma once
// What the system and setup screens show, as pure functions of the daemon's
// records (compiled into the WebAssembly module and natively for the
// tests): sizes, uptime, gauge heat, the permission rows and their pills,
// the restart text and the install lines. Nothing here throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::core {

// ---- System screen ----

// A byte size with the units "B", "KB", "MB", "GB", "TB" (1024 apart):
// "512 B", "1.5 KB", "12 GB" (one decimal below 10).
std::string format_bytes(uint64_t bytes);
// The subtitle's uptime: whole days followed by " gündür açık"; under a day,
// hours and minutes ("5 sa 12 dk açık").
std::string uptime_text(uint64_t seconds);
// The load averages after "yük ": "yük 1.25 0.80 0.50".
std::string load_text(const std::vector<double>& load);
// "%42" (Turkish writes the sign first); one decimal below 10.
std::string percent_text(double percent);
// A gauge turns warm from 70 % and hot from 90 %.
enum class Heat { Normal, Warm, Hot };
Heat heat(double percent);
std::string_view heat_class(Heat h);  // "", "warm", "hot"

// ---- Setup screen ----

enum class Pill { Granted, Required, NotAsked };
std::string_view pill_label(Pill p);  // "Verildi", "Gerekli", "Sorulmadı"
Pill grant_pill(bool granted);
// Automation: true granted, false refused (required), none not asked yet.
Pill automation_pill(std::optional<bool> automation);

struct SetupAction {
  std::string_view name;   // the action posted
  std::string_view label;  // the button
};
struct PermissionRow {
  std::string_view key;      // the status member
  std::string_view title;
  std::string_view purpose;
  SetupAction actions[2];
};
// The four rows in their order: accessibility, screen recording, full disk
// access, automation.
extern const PermissionRow kPermissionRows[4];
inline constexpr std::string_view kFullDiskHint = "Ayarları aç. Tarnwell’u Finder’dan Tam Disk Erişimi listesine sürükle.";
inline constexpr std::string_view kNotThisMac = "İzinleri bu Mac’te aç.";

// The status fields the restart text is chosen from.
struct RestartInputs {
  bool grants_missing = false;  // some of the three grants is false
  bool screen_recording = false;
  std::optional<bool> screen_capture_works;
  bool managed = false;
  bool restart_needed = false;
  bool restarting = false;
  bool restart_tried = false;
  bool operator==(const RestartInputs&) const = default;
};
struct RestartView {
  std::string_view text;  // empty: nothing to say
  bool button = false;    // "Yeniden başlat"
};
// The restart text: an automatic restart under way; a grant the daemon will
// only see after a restart (already tried: re-add it in System Settings;
// not run by launchd: quit and reopen by hand; else the button); a screen
// that cannot be read although granted; otherwise, while grants are
// missing, the reminder to restart after granting.
RestartView restart_view(const RestartInputs& in);
inline constexpr std::string_view kRestarting = "Tarnwell yeniden başlatılıyor";

// The install line of a provider card on macOS; empty for other providers.
std::string_view install_command(std::string_view provider);
// The maker's page for a provider card; empty for other providers.
std::string_view provider_page(std::string_view provider);

}  // namespace web::core
