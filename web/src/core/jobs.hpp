#pragma once
// What the jobs screen shows of the daemon's job and run records, as pure
// functions (compiled into the WebAssembly module and natively for the
// tests): the labels of schedules, actions, run states, triggers and
// notification choices, the cron presets, the next-run line, a run's
// one-line summary, and the editor's time limit in minutes. Nothing here
// throws; an unknown word gets the word itself back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web::core {

// "Tekrarlı", "Bir kez:" (the time follows), "Sadece elle" for "cron",
// "once", "manual".
std::string_view schedule_label(std::string_view type);
// "Ajan görevi" for "agent", "Komut" for "shell".
std::string_view action_label(std::string_view type);
// "Çalışıyor", "Başarılı", "Başarısız", "İptal edildi", "Atlandı".
std::string_view run_status_label(std::string_view status);
// "elle", "zamanlı", "kaçırılan" for "manual", "schedule", "catch_up".
std::string_view trigger_label(std::string_view trigger);

struct Choice {
  std::string_view value;  // the daemon's word or expression
  std::string_view label;
};
// The three notification choices, in the order the editor lists them.
extern const Choice kNotifyChoices[3];
// The cron presets of the editor: expression and label.
extern const Choice kCronPresets[5];
// The label of a notification word; the word itself when unknown.
std::string_view notify_label(std::string_view notify);

// The next-run line of a job: "Duraklatıldı" when it is disabled; "Sonraki "
// and `next_time` (the formatted next run) when it has one; "Hiç çalışmadı"
// when it never ran; "Planlandı" for a recurring job waiting for its time;
// else nothing.
struct NextRunInputs {
  bool enabled = true;
  std::string_view schedule_type;
  std::optional<std::string> next_time;
  bool ran = false;
};
std::string next_run_text(const NextRunInputs& in);

// A run's one-line summary: its error, else the last non-blank line of its
// output, else the exit code ("çıkış 3"), else nothing; at most 120
// characters (cut at a UTF-8 boundary with "…").
std::string run_summary(const std::optional<std::string>& error, const std::optional<std::string>& output,
                        std::optional<int32_t> exit_code);

// The editor's time limit: minutes shown for a job's `timeout_secs` (360
// when it has none, rounded up to whole minutes), and the seconds saved for
// the minutes typed (none when the text is not a whole number from 1 to
// 525,600).
inline constexpr uint64_t kDefaultLimitMinutes = 360;
uint64_t limit_minutes(std::optional<uint64_t> timeout_secs);
std::optional<uint64_t> limit_secs(std::string_view minutes_text);
// The missed-run switch: "run_once" when on, "skip" when off.
std::string_view missed_word(bool run_once);

}  // namespace web::core
