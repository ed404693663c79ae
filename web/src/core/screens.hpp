#pragma once
// What the system, setup and devices screens show, as pure functions of the
// daemon's records (compiled into the WebAssembly module and natively for
// the tests): sizes, uptime, gauge heat, the permission rows and their
// pills, the restart text, the install lines, the device labels and the
// pairing card's state and countdown. Nothing here throws.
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

// ---- Devices screen ----

// The three device roles in the order the role choice lists them.
struct RoleChoice {
  std::string_view value;  // the daemon's word: "full", "approve", "view"
  std::string_view label;
};
extern const RoleChoice kRoles[3];
// The label of a role word; the word itself when it is none of the three.
std::string role_label(std::string_view role);
// The approval key: none (the record leaves `approval_key_weak` out),
// a key in the phone's secure hardware (false) or a software key (true).
std::string_view approval_key_label(std::optional<bool> weak);

// What the daemon's device record says about its presence.
struct Presence {
  bool online = false;
  bool stale = false;                   // silent for 90 days (the daemon judges)
  std::optional<int64_t> last_seen_at;  // Unix ms
  int64_t paired_at = 0;                // Unix ms, counted from when never seen
};
// "Şu an bağlı"; "90 gündür bağlanmadı"; else "Son görülme " and how long
// ago on the page's clock `now_ms`: "az önce" under a minute, then
// "N dk önce", "N sa önce", "N gün önce" (whole units, rounded down).
std::string presence_text(const Presence& p, int64_t now_ms);
// A day as "17.12.2026" for Unix ms `at` shifted by `utc_offset_minutes`
// (the page's zone at that instant; east of UTC positive).
std::string day_text(int64_t at_ms, int utc_offset_minutes);
// "3 cihaz".
std::string device_count_text(std::size_t n);

// The pairing card.
enum class CardState {
  Loading,  // no offer yet: a placeholder
  Closed,   // pairing closed: "Eşleştirme kapalı" and "Eşleştirmeyi aç"
  Open,     // the QR picture, the code and the ring
  Used,     // a phone took the shown code: "Kod kullanıldı" over it, "Yeni kod"
  Expired,  // the ring reached zero: "Yeni kod"
};
struct CardInputs {
  bool offered = false;     // an offer has been received
  bool closed = false;      // the offer said so
  bool code_taken = false;  // a phone arrived with the shown code since it was drawn
  int64_t expires_at = 0;   // Unix ms of the shown code
  int64_t now_ms = 0;       // the page's clock
};
CardState card_state(const CardInputs& in);
// Milliseconds left of the code, between 0 and the code's five minutes.
int64_t code_left_ms(int64_t expires_at, int64_t now_ms);
inline constexpr int64_t kCodeLifeMs = 300000;
// The ring's countdown "4:05", seconds rounded up (so it reads "0:00" only
// at the end).
std::string countdown_text(int64_t left_ms);

}  // namespace web::core
