/*
 * Turns the words and numbers of job and run records into the text the screen shows, and a typed
 * time limit back into seconds. The label functions share one linear lookup over small constant
 * tables. The next-run line and the run summary are chains of fallbacks in which the first source
 * that applies wins, and the two limit functions convert between seconds and minutes. No state is
 * kept between calls.
 */
#include "web/src/core/jobs.hpp"

#include <algorithm>

namespace web::core {

namespace {

// An unknown word comes back as a view of the caller's own text, so the result is valid only as
// long as that text; a match points at static storage.
std::string_view find_label(const Choice* first, const Choice* last, std::string_view value) {
  for (const Choice* c = first; c != last; ++c)
    if (c->value == value) return c->label;
  return value;
}

constexpr Choice kSchedules[] = {{"cron", "Tekrarlı"}, {"once", "Bir kez:"}, {"manual", "Sadece elle"}};
constexpr Choice kActions[] = {{"agent", "Ajan görevi"}, {"shell", "Komut"}};
constexpr Choice kStatuses[] = {{"running", "Çalışıyor"},   {"succeeded", "Başarılı"}, {"failed", "Başarısız"},
                                {"canceled", "İptal edildi"}, {"skipped", "Atlandı"}};
constexpr Choice kTriggers[] = {{"manual", "elle"}, {"schedule", "zamanlı"}, {"catch_up", "kaçırılan"}};

constexpr size_t kSummaryMax = 120;

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

const Choice kNotifyChoices[3] = {{"always", "Her zaman"}, {"on_failure", "Hata olursa"}, {"never", "Asla"}};
const Choice kCronPresets[5] = {{"0 * * * *", "Saat başı"},
                                {"*/15 * * * *", "15 dakikada bir"},
                                {"0 9 * * *", "Her gün 09:00"},
                                {"0 9 * * 1-5", "Hafta içi 09:00"},
                                {"0 9 * * 1", "Pazartesi 09:00"}};

std::string_view schedule_label(std::string_view type) { return find_label(std::begin(kSchedules), std::end(kSchedules), type); }
std::string_view action_label(std::string_view type) { return find_label(std::begin(kActions), std::end(kActions), type); }
std::string_view run_status_label(std::string_view status) {
  return find_label(std::begin(kStatuses), std::end(kStatuses), status);
}
std::string_view trigger_label(std::string_view trigger) {
  return find_label(std::begin(kTriggers), std::end(kTriggers), trigger);
}
std::string_view notify_label(std::string_view notify) {
  return find_label(std::begin(kNotifyChoices), std::end(kNotifyChoices), notify);
}

std::string next_run_text(const NextRunInputs& in) {
  // The order matters: a disabled job says so even when it still has a next time.
  if (!in.enabled) return "Duraklatıldı";
  if (in.next_time) return "Sonraki " + *in.next_time;
  if (!in.ran) return "Hiç çalışmadı";
  if (in.schedule_type == "cron") return "Planlandı";
  return "";
}

std::string run_summary(const std::optional<std::string>& error, const std::optional<std::string>& output,
                        std::optional<int32_t> exit_code) {
  std::string line;
  if (error && !blank(*error)) {
    line = error->substr(0, error->find('\n'));
  } else if (output) {
    std::string_view rest(*output);
    // Walks back from the end, one line per turn. With "ok\ndone\n" the first piece is empty and
    // skipped, and the second, "done", is taken.
    while (!rest.empty()) {
      const size_t end = rest.rfind('\n', rest.size() - 1);
      const std::string_view last = end == std::string_view::npos ? rest : rest.substr(end + 1);
      if (!blank(last)) {
        line = std::string(last);
        break;
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
    }
  }
  if (line.empty() && exit_code) line = "çıkış " + std::to_string(*exit_code);
  if (line.size() > kSummaryMax) {
    // The limit counts bytes, and the ellipsis comes on top of it. The cut steps back over UTF-8
    // continuation bytes: a two-byte letter starting at byte 119 moves it from 120 to 119, so the
    // letter is dropped whole.
    size_t cut = kSummaryMax;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "…";
  }
  return line;
}

uint64_t limit_minutes(std::optional<uint64_t> timeout_secs) {
  if (!timeout_secs) return kDefaultLimitMinutes;
  // 90 seconds gives (90 + 59) / 60 = 2 minutes.
  return (*timeout_secs + 59) / 60;
}

std::optional<uint64_t> limit_secs(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Six characters are enough for 525600, the largest value accepted, and keep the sum below far
  // from overflow. Leading zeros count towards the six.
  if (text.empty() || text.size() > 6) return std::nullopt;
  uint64_t minutes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    minutes = minutes * 10 + static_cast<uint64_t>(c - '0');
  }
  if (minutes < 1 || minutes > 525'600) return std::nullopt;
  return minutes * 60;
}

std::string_view missed_word(bool run_once) { return run_once ? "run_once" : "skip"; }

}  // namespace web::core
