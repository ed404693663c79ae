// The panel's browser-free logic (see panel.hpp).
#include "web/src/core/panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace web::core {

int reconnect_delay_ms(int attempt) {
  // The clamp keeps the shift between 0 and 5, since a negative or very large one is undefined.
  // Attempt 4 waits 8,000 ms; attempt 5 would give 16,000 and is held at 15,000.
  const int n = std::clamp(attempt, 0, 5);
  return std::min(500 << n, 15000);
}

std::string http_failure(int status) { return "HTTP " + std::to_string(status); }
std::string unexpected_answer(std::string_view reason) { return "beklenmeyen yanıt: " + std::string(reason); }

std::string login_failure(int status, std::string_view retry_after) {
  switch (status) {
    case 401:
      return std::string(kWrongPassword);
    case 409:
      return std::string(kNoPassword);
    case 429: {
      std::string text = "Çok fazla hatalı deneme, biraz bekle";
      // strtol needs a terminated string, which a view does not promise, hence the copy.
      std::string digits(retry_after);
      char* end = nullptr;
      const long seconds = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
      // The wait is added only when the whole header is a positive number; an HTTP date or an
      // empty value leaves the plain text. "90" gives (90 + 59) / 60 = 2 dk.
      if (seconds > 0 && end && *end == '\0') text += " (" + std::to_string((seconds + 59) / 60) + " dk)";
      return text;
    }
    default:
      return http_failure(status);
  }
}

std::string_view open_hint(std::string_view language) {
  // Only the language part may match: "en", "EN" and "en-US" do, while a longer code such as "enm"
  // gets the Turkish text.
  if (language.size() >= 2 && (language[0] == 'e' || language[0] == 'E') && (language[1] == 'n' || language[1] == 'N') &&
      (language.size() == 2 || language[2] == '-' || language[2] == '_'))
    return "Open the panel from the Tarnwell menu or run tarnwell open.";
  return "Paneli Tarnwell menüsünden aç veya tarnwell open komutunu çalıştır.";
}

Route parse_route(std::string_view path) {
  // The query and fragment go first, so that slashes before them count as trailing:
  // "/chat/a1/?x=1" becomes "/chat/a1". A lone "/" is kept.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/new") return {Screen::NewAgent, {}};
  if (path == "/jobs") return {Screen::Jobs, {}};
  if (path == "/machine") return {Screen::Machine, {}};
  if (path == "/pair") return {Screen::Pair, {}};
  if (path == "/setup") return {Screen::Setup, {}};
  constexpr std::string_view chat = "/chat/";
  // The id must be a single segment: "/chat/a/b" falls through to the agent list, and so does
  // "/chat/", which has already lost its slash. The id is taken as written, without
  // percent-decoding.
  if (path.starts_with(chat) && path.size() > chat.size() && path.find('/', chat.size()) == std::string_view::npos)
    return {Screen::Chat, std::string(path.substr(chat.size()))};
  return {Screen::Agents, {}};
}

std::string route_path(const Route& r) {
  switch (r.screen) {
    case Screen::Agents: return "/";
    case Screen::NewAgent: return "/new";
    case Screen::Chat: return "/chat/" + r.id;
    case Screen::Jobs: return "/jobs";
    case Screen::Machine: return "/machine";
    case Screen::Pair: return "/pair";
    case Screen::Setup: return "/setup";
  }
  return "/";
}

UpdateCard update_card(const UpdateState& s) {
  UpdateCard card;
  const std::string version = s.latest.value_or("");
  card.title = version.empty() ? "Tarnwell" : "Tarnwell " + version;
  // The daemon's current status is tried before the last result. Without a version to name,
  // "available" and "manual" show no offer and fall through to the last result.
  if (s.status == "available" && !version.empty()) {
    card.shown = true;
    card.title += " hazır";
    card.install = true;
  } else if (s.status == "manual" && !version.empty()) {
    card.shown = true;
    card.download = true;
  } else if (s.status == "waiting") {
    card.shown = true;
    card.line = "İşlerin bitmesi bekleniyor";
  } else if (s.status == "installing" || s.status == "downloading" || s.status == "verifying") {
    card.shown = true;
    // While installing, the separate stage field picks the line, and a missing one reads as
    // "Kuruluyor". In the other two states the status is itself the stage.
    const std::string stage = s.status == "installing" ? s.stage.value_or("installing") : s.status;
    if (stage == "downloading") {
      const double fraction = std::clamp(s.progress.value_or(0.0), 0.0, 1.0);
      // Rounded down, so 0.999 shows %99 and %100 waits for the full fraction.
      card.line = "İndiriliyor %" + std::to_string(static_cast<int>(std::floor(fraction * 100.0)));
    } else if (stage == "verifying") {
      card.line = "Doğrulanıyor";
    } else if (stage == "restarting") {
      card.line = "Yeniden başlıyor";
    } else {
      card.line = "Kuruluyor";
    }
  } else if (s.status == "error") {
    card.shown = true;
    card.line = "Güncelleme başarısız";
  } else if (s.last_result == "updated" && s.last_to) {
    card.shown = true;
    // The line names the version here, so the title drops the latest one set above.
    card.title = "Tarnwell";
    card.line = *s.last_to + " kuruldu";
  } else if (s.last_result == "rolled_back" && s.last_from) {
    card.shown = true;
    card.title = "Tarnwell";
    card.line = *s.last_from + " sürümüne geri dönüldü";
  }
  return card;
}

}  // namespace web::core
