// What the system and setup screens show: sizes, uptime, gauge heat, the
// pills and the restart text chosen from the status.
#include <gtest/gtest.h>

#include "web/src/core/screens.hpp"

namespace web::core {
namespace {

TEST(MachineScreen, Texts) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1 KB");
  EXPECT_EQ(format_bytes(1536), "1.5 KB");
  EXPECT_EQ(format_bytes(17ull << 30), "17 GB");
  EXPECT_EQ(format_bytes(3ull << 40), "3 TB");
  EXPECT_EQ(format_bytes(5000ull << 40), "5000 TB");
  EXPECT_EQ(uptime_text(3 * 86400 + 5), "3 gündür açık");
  EXPECT_EQ(uptime_text(5 * 3600 + 12 * 60), "5 sa 12 dk açık");
  EXPECT_EQ(load_text({1.25, 0.8, 0.5}), "yük 1.25 0.80 0.50");
  EXPECT_EQ(percent_text(42.4), "%42");
  EXPECT_EQ(percent_text(3.14), "%3.1");
  EXPECT_EQ(percent_text(-1), "%0");
  EXPECT_EQ(heat(69.9), Heat::Normal);
  EXPECT_EQ(heat(70), Heat::Warm);
  EXPECT_EQ(heat(90), Heat::Hot);
}

TEST(SetupScreen, Pills) {
  EXPECT_EQ(pill_label(grant_pill(true)), "Verildi");
  EXPECT_EQ(pill_label(grant_pill(false)), "Gerekli");
  EXPECT_EQ(pill_label(automation_pill(std::nullopt)), "Sorulmadı");
  EXPECT_EQ(pill_label(automation_pill(false)), "Gerekli");
  EXPECT_EQ(pill_label(automation_pill(true)), "Verildi");
  EXPECT_EQ(kPermissionRows[2].actions[1].name, "reveal_app");
  EXPECT_EQ(install_command("claude"), "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(install_command("codex"), "npm install -g @openai/codex");
}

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
  RestartInputs tried{.managed = true, .restart_needed = true, .restart_tried = true};
  RestartInputs blind{.screen_recording = true, .screen_capture_works = false, .managed = true};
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

}  // namespace
}  // namespace web::core
