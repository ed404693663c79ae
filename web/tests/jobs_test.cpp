// What the jobs screen shows of job and run records: the labels, the cron
// presets, the next-run line, a run's summary and the time limit in minutes.
#include <gtest/gtest.h>

#include "web/src/core/jobs.hpp"

namespace web::core {
namespace {

TEST(JobsScreen, Labels) {
  // Holds a pointer to the label function, so one table covers all five. The last row shows that
  // words match by case and that an unknown or empty word comes back unchanged.
  struct Case {
    std::string_view (*label)(std::string_view);
    std::string_view word, want;
  };
  const Case cases[] = {
      {schedule_label, "cron", "Tekrarlı"},      {schedule_label, "once", "Bir kez:"},
      {schedule_label, "manual", "Sadece elle"}, {action_label, "agent", "Ajan görevi"},
      {action_label, "shell", "Komut"},          {run_status_label, "running", "Çalışıyor"},
      {run_status_label, "succeeded", "Başarılı"}, {run_status_label, "failed", "Başarısız"},
      {run_status_label, "canceled", "İptal edildi"}, {run_status_label, "skipped", "Atlandı"},
      {trigger_label, "manual", "elle"},         {trigger_label, "schedule", "zamanlı"},
      {trigger_label, "catch_up", "kaçırılan"},  {notify_label, "always", "Her zaman"},
      {notify_label, "on_failure", "Hata olursa"}, {notify_label, "never", "Asla"},
      {run_status_label, "Running", "Running"},  {trigger_label, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.label(c.word), c.want) << c.word;
  // Pins the position as well as the content: moving the presets around fails here.
  EXPECT_EQ(kCronPresets[3].value, "0 9 * * 1-5");
  EXPECT_EQ(kCronPresets[3].label, "Hafta içi 09:00");
}

TEST(JobsScreen, NextRunLine) {
  // Paused wins even though a next time is given.
  EXPECT_EQ(next_run_text({false, "cron", "09:00", true}), "Duraklatıldı");
  EXPECT_EQ(next_run_text({true, "cron", "09:00", true}), "Sonraki 09:00");
  // Without a next time the last flag matters for a manual job: false says it never ran, while
  // true, in the last line, leaves the text empty.
  EXPECT_EQ(next_run_text({true, "manual", std::nullopt, false}), "Hiç çalışmadı");
  EXPECT_EQ(next_run_text({true, "cron", std::nullopt, true}), "Planlandı");
  EXPECT_EQ(next_run_text({true, "manual", std::nullopt, true}), "");
}

TEST(JobsScreen, RunSummary) {
  // The last line with visible text wins, ahead of the exit code. An error, when there is one,
  // comes before both and gives its first line; a blank error is passed over.
  EXPECT_EQ(run_summary(std::nullopt, "one\ntwo\n\n  \n", 0), "two");
  EXPECT_EQ(run_summary("timed out\nmore", "hi\n", std::nullopt), "timed out");
  EXPECT_EQ(run_summary(" ", "hi", std::nullopt), "hi");
  EXPECT_EQ(run_summary(std::nullopt, "\n\n", 3), "çıkış 3");
  EXPECT_EQ(run_summary(std::nullopt, std::nullopt, std::nullopt), "");
  // Cut at 120 bytes, never inside a letter.
  std::string turkish;
  // 80 letters of two bytes are 160 bytes, so the limit falls exactly after the 60th.
  for (int i = 0; i < 80; ++i) turkish += "ş";
  const std::string cut = run_summary(std::nullopt, turkish, std::nullopt);
  EXPECT_EQ(cut, turkish.substr(0, 120) + "…");
  // One byte in front shifts the letters: 59 of them end at byte 119 and the next would straddle
  // 120, so the cut moves back to 119.
  EXPECT_EQ(run_summary(std::nullopt, "x" + turkish, std::nullopt), "x" + turkish.substr(0, 118) + "…");
}

TEST(JobsScreen, TimeLimitInMinutes) {
  // No limit stored shows as six hours. Seconds round up to whole minutes, so 61 shows as 2.
  EXPECT_EQ(limit_minutes(std::nullopt), 360u);
  EXPECT_EQ(limit_minutes(600), 10u);
  EXPECT_EQ(limit_minutes(61), 2u);
  struct Case {
    std::string_view text;
    std::optional<uint64_t> secs;
  };
  // Spaces around the number are allowed. Whole minutes from 1 to 525,600 (365 days) are taken,
  // and anything else gives no value instead of being clamped.
  const Case cases[] = {{"360", 21'600}, {" 5 ", 300}, {"1", 60}, {"525600", 31'536'000}, {"0", std::nullopt},
                        {"525601", std::nullopt}, {"1.5", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt},
                        {"9999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(limit_secs(c.text), c.secs) << c.text;
  EXPECT_EQ(missed_word(true), "run_once");
  EXPECT_EQ(missed_word(false), "skip");
}

}  // namespace
}  // namespace web::core
