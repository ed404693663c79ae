#pragma once
// The panel's logic that needs no browser, compiled both into the
// WebAssembly module and natively for the tests: the reconnection delays,
// the texts of failed calls and sign-ins, the client-side routes, the
// bilingual hint and what the update card shows. Everything is a pure
// function of its arguments; nothing here throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web::core {

// Delay before reconnection attempt `n` (counted from 0 since the last
// connection opened): 500 ms × 2^min(n, 5), at most 15,000 ms.
int reconnect_delay_ms(int attempt);

// Texts of failed daemon calls, shown where the call was made.
inline constexpr std::string_view kNoConnection = "bağlantı yok";
inline constexpr std::string_view kSendFailed = "gönderilemedi";
inline constexpr std::string_view kConnectionLost = "bağlantı kesildi";
inline constexpr std::string_view kUnreachable = "sunucuya ulaşılamadı";
std::string http_failure(int status);                   // "HTTP 500"
std::string unexpected_answer(std::string_view reason);  // "beklenmeyen yanıt: ..."

// Sign-in answers.
inline constexpr std::string_view kWrongPassword = "Parola yanlış.";
inline constexpr std::string_view kNoPassword =
    "Henüz parola belirlenmemiş. Bilgisayarda `tarnwell set-password` komutunu çalıştır.";
// The text for a failed POST /api/auth/login: 401, 409, 429 (with the
// `retry-after` header's seconds, shown in whole minutes rounded up), or the
// general HTTP failure.
std::string login_failure(int status, std::string_view retry_after);

// The hint on reaching the panel signed in: English when the browser's
// language begins with "en", else Turkish.
std::string_view open_hint(std::string_view language);

// Client-side routes.
enum class Screen { Agents, NewAgent, Chat, Jobs, Machine, Pair, Setup };
struct Route {
  Screen screen = Screen::Agents;
  std::string id;  // the agent of /chat/:id
  bool operator==(const Route&) const = default;
};
// Unknown paths show the agent list.
Route parse_route(std::string_view path);
std::string route_path(const Route& route);

// What the update card shows for the daemon's update state (the fields of
// its update record the card reads).
struct UpdateState {
  std::string status;
  std::optional<std::string> latest;
  std::optional<std::string> stage;
  std::optional<double> progress;  // a fraction 0..1
  std::optional<std::string> last_result;  // "updated" or "rolled_back"
  std::optional<std::string> last_from, last_to;
  bool operator==(const UpdateState&) const = default;
};
struct UpdateCard {
  bool shown = false;
  std::string title;       // "Tarnwell 1.2.0 hazır"
  std::string line;        // progress or outcome
  bool install = false;    // the "Güncelle" button
  bool download = false;   // the "İndir" link
};
UpdateCard update_card(const UpdateState& state);
inline constexpr std::string_view kDownloadPage = "https://tarnwell.app/download";

}  // namespace web::core
