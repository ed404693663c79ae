// What the system, setup and devices screens show: sizes, uptime, gauge
// heat, the pills and the restart text chosen from the status, the device
// labels and the pairing card's state and countdown.
#include <gtest/gtest.h>

#include "web/src/core/screens.hpp"

namespace web::core {
namespace {

// Sizes step by 1024 and drop a zero decimal: 1536 / 1024 gives "1.5 KB", but 1024 gives "1 KB".
// TB is the last unit, so larger values keep counting in it.
TEST(MachineScreen, Texts) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1 KB");
  EXPECT_EQ(format_bytes(1536), "1.5 KB");
  // The ull suffix makes the shift 64 bits wide; 17 << 30 does not fit in an int.
  EXPECT_EQ(format_bytes(17ull << 30), "17 GB");
  EXPECT_EQ(format_bytes(3ull << 40), "3 TB");
  EXPECT_EQ(format_bytes(5000ull << 40), "5000 TB");
  // From days on, the smaller units are left out; below that, hours and minutes are both shown.
  EXPECT_EQ(uptime_text(3 * 86400 + 5), "3 gündür açık");
  EXPECT_EQ(uptime_text(5 * 3600 + 12 * 60), "5 sa 12 dk açık");
  EXPECT_EQ(load_text({1.25, 0.8, 0.5}), "yük 1.25 0.80 0.50");
  // 42.4 is shown whole while 3.14 keeps one decimal, and negative values are held at zero.
  EXPECT_EQ(percent_text(42.4), "%42");
  EXPECT_EQ(percent_text(3.14), "%3.1");
  EXPECT_EQ(percent_text(-1), "%0");
  // The limits belong to the hotter step: exactly 70 is already warm and exactly 90 is hot.
  EXPECT_EQ(heat(69.9), Heat::Normal);
  EXPECT_EQ(heat(70), Heat::Warm);
  EXPECT_EQ(heat(90), Heat::Hot);
}

TEST(SetupScreen, Pills) {
  EXPECT_EQ(pill_label(grant_pill(true)), "Verildi");
  EXPECT_EQ(pill_label(grant_pill(false)), "Gerekli");
  // The automation grant has three states: an empty optional means the question was not put yet,
  // which differs from a refusal.
  EXPECT_EQ(pill_label(automation_pill(std::nullopt)), "Sorulmadı");
  EXPECT_EQ(pill_label(automation_pill(false)), "Gerekli");
  EXPECT_EQ(pill_label(automation_pill(true)), "Verildi");
  // Checked by position, so reordering the rows or their actions breaks this line.
  EXPECT_EQ(kPermissionRows[2].actions[1].name, "reveal_app");
  EXPECT_EQ(install_command("claude"), "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(install_command("codex"), "npm install -g @openai/codex");
}

// Missing grants, a restart under way, a needed restart and an unreadable screen each have their
// own text. The button appears only where managed is set.
TEST(SetupScreen, RestartText) {
  struct Case {
    RestartInputs in;
    std::string_view text;
    bool button;
  };
  RestartInputs granted;
  RestartInputs missing{.grants_missing = true};
  RestartInputs missing_managed{.grants_missing = true, .managed = true};
  RestartInputs restarting{.restart_needed = true, .restarting = true};
  RestartInputs needed{.managed = true, .restart_needed = true};
  RestartInputs needed_terminal{.restart_needed = true};
  // After a restart that did not help, the advice changes from restarting to removing the app from
  // the list and adding it again.
  RestartInputs tried{.managed = true, .restart_needed = true, .restart_tried = true};
  RestartInputs blind{.screen_recording = true, .screen_capture_works = false, .managed = true};
  // screen_capture_works is left unset here and gives no text, unlike the explicit false in blind:
  // only a known failure is reported.
  RestartInputs capture_unknown{.screen_recording = true};
  const Case cases[] = {
      {granted, "", false},
      {capture_unknown, "", false},
      {missing, "İzni verdikten sonra Tarnwell’u yeniden başlat.", false},
      {missing_managed, "İzni verdikten sonra Tarnwell’u yeniden başlat.", true},
      {restarting, "İzin alındı; Tarnwell yeniden başlıyor", false},
      {needed, "İzni uygulamak için Tarnwell’u yeniden başlat.", true},
      {needed_terminal, "Tarnwell’u bu bilgisayarda kapatıp aç.", false},
      {tried, "Sistem Ayarları’nda Tarnwell’u listeden kaldır ve yeniden ekle.", true},
      {blind, "Ekran henüz okunamıyor. Tarnwell’u yeniden başlat.", true},
  };
  for (const Case& c : cases) {
    const RestartView v = restart_view(c.in);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.button, c.button) << c.text;
  }
}

TEST(DevicesScreen, RoleAndKeyLabels) {
  EXPECT_EQ(role_label("full"), "Tam erişim");
  EXPECT_EQ(role_label("approve"), "Onay verebilir");
  EXPECT_EQ(role_label("view"), "Görüntüleyebilir");
  EXPECT_EQ(role_label("owner"), "owner");  // a word from a newer daemon is shown as it is
  // The size is asserted first because the next lines read fixed positions.
  ASSERT_EQ(std::size(kRoles), 3u);
  EXPECT_EQ(kRoles[0].value, "full");
  EXPECT_EQ(kRoles[2].value, "view");
  EXPECT_EQ(approval_key_label(std::nullopt), "Onay anahtarı yok");
  // The flag is true for a software key and false for a biometric one; an empty optional means no
  // key at all.
  EXPECT_EQ(approval_key_label(false), "Biyometrik onay");
  EXPECT_EQ(approval_key_label(true), "Yazılım anahtarı");
  EXPECT_EQ(device_count_text(0), "0 cihaz");
  EXPECT_EQ(device_count_text(2), "2 cihaz");
}

// now is a fixed number, so the results do not depend on the machine's clock.
TEST(DevicesScreen, Presence) {
  constexpr int64_t now = 1'800'000'000'000;
  constexpr int64_t min = 60'000, hour = 60 * min, day = 24 * hour;
  struct Case {
    Presence p;
    std::string_view text;
  };
  // Online wins over everything, even a stale flag, and stale wins over the dates. Otherwise the
  // age is rounded down in its largest unit: 5 minutes and 1 ms gives 5 dk, 89 days and an hour
  // gives 89 gün. Less than a minute, or a time in the future, reads as just now.
  const Case cases[] = {
      {{.online = true, .last_seen_at = now - 200 * day}, "Şu an bağlı"},
      {{.online = true, .stale = true}, "Şu an bağlı"},
      {{.stale = true, .last_seen_at = now - 90 * day}, "90 gündür bağlanmadı"},
      {{.stale = true, .paired_at = now - 400 * day}, "90 gündür bağlanmadı"},
      {{.last_seen_at = now - 59'999}, "Son görülme az önce"},
      {{.last_seen_at = now + 5 * min}, "Son görülme az önce"},  // the page's clock behind the daemon's
      {{.last_seen_at = now - 5 * min - 1}, "Son görülme 5 dk önce"},
      {{.last_seen_at = now - 3 * hour}, "Son görülme 3 sa önce"},
      {{.last_seen_at = now - 89 * day - hour}, "Son görülme 89 gün önce"},
      {{.paired_at = now - 2 * day}, "Son görülme 2 gün önce"},  // never seen: counted from pairing
  };
  for (const Case& c : cases) EXPECT_EQ(presence_text(c.p, now), c.text);
}

// The second argument is the offset from UTC in minutes, added before the day is taken.
TEST(DevicesScreen, DayText) {
  EXPECT_EQ(day_text(0, 0), "01.01.1970");
  EXPECT_EQ(day_text(1'797'465'600'000, 0), "17.12.2026");        // 2026-12-17 00:00 UTC
  EXPECT_EQ(day_text(1'797'465'600'000 - 1, 0), "16.12.2026");
  EXPECT_EQ(day_text(1'797'465'600'000 - 1, 180), "17.12.2026");  // Istanbul is three hours ahead
  EXPECT_EQ(day_text(1'797'465'600'000, -60), "16.12.2026");
  EXPECT_EQ(day_text(951'782'400'000, 0), "29.02.2000");
  // One millisecond before the epoch belongs to the previous day, so the division has to round
  // down; rounding toward zero would give 01.01.1970.
  EXPECT_EQ(day_text(-1, 0), "31.12.1969");
}

TEST(DevicesScreen, PairingCard) {
  constexpr int64_t now = 1'800'000'000'000;
  struct Case {
    CardInputs in;
    CardState state;
  };
  // The code is open only while expires_at is later than now; at equality it has expired. A taken
  // code wins over closed, and without an offer the card is still loading.
  const Case cases[] = {
      {{}, CardState::Loading},
      {{.offered = true, .closed = true}, CardState::Closed},
      {{.offered = true, .expires_at = now + 1, .now_ms = now}, CardState::Open},
      {{.offered = true, .expires_at = now, .now_ms = now}, CardState::Expired},
      {{.offered = true, .code_taken = true, .expires_at = now + 1000, .now_ms = now}, CardState::Used},
      {{.offered = true, .closed = true, .code_taken = true}, CardState::Used},  // the closed answer while a phone waits
  };
  // Compared as int so that a failure prints plain numbers.
  for (const Case& c : cases) EXPECT_EQ(static_cast<int>(card_state(c.in)), static_cast<int>(c.state));
  EXPECT_EQ(code_left_ms(now + 1000, now), 1000);
  EXPECT_EQ(code_left_ms(now - 1, now), 0);
  EXPECT_EQ(code_left_ms(now + 3'600'000, now), kCodeLifeMs);  // a clock far behind never shows more than five minutes
  EXPECT_EQ(countdown_text(300000), "5:00");
  // Seconds are rounded up: 245001 ms counts as 246 s, which is 4:06. So 0:00 appears only once no
  // time is left, and 1 ms still shows 0:01.
  EXPECT_EQ(countdown_text(245001), "4:06");
  EXPECT_EQ(countdown_text(1), "0:01");
  EXPECT_EQ(countdown_text(0), "0:00");
  EXPECT_EQ(countdown_text(-5), "0:00");
}

}  // namespace
}  // namespace web::core
