// The built-in release notes and the start-up record of the running version.
#include "tw-daemon/src/release_notes.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::release_notes {

namespace {

using tw_protocol::system::ReleaseNote;

// Newest first. Each item: an icon the client shows, a Turkish title and
// body, and the same in English.
constexpr std::string_view kNotesText = R"json([
  {
    "version": "1.0.0",
    "date": "2026-11-20",
    "items": [
      {
        "icon": "lock",
        "title": "Anahtarlar Keychain'de",
        "body": "Tarnwell'in gizli anahtarları artık dosyalarda değil, sistemin anahtar zincirinde duruyor.",
        "title_en": "Keys in the Keychain",
        "body_en": "Tarnwell's secret keys now live in the system keychain instead of files."
      },
      {
        "icon": "shield-check",
        "title": "Ajanlar için daha sıkı sınırlar",
        "body": "Ajanların okuyup yazabildiği yerler ve çalıştırabildiği komutlar daha dar tutuluyor.",
        "title_en": "Tighter limits for agents",
        "body_en": "Agents are held to a narrower set of places they can touch and commands they can run."
      },
      {
        "icon": "smartphone",
        "title": "Telefonun dışarıda kalmaz",
        "body": "Bağlantılar dolduğunda eşlenmiş telefonun için her zaman bir yer ayrılıyor.",
        "title_en": "Your phone is not crowded out",
        "body_en": "When connections fill up, a place is always kept for your paired phone."
      },
      {
        "icon": "bell",
        "title": "Çevrimdışı bildirimi",
        "body": "Ajanlar çalışırken bilgisayar bağlantıyı kaybederse telefonun bunu haber veriyor.",
        "title_en": "Offline notice",
        "body_en": "If the computer drops off while agents are working, your phone tells you."
      }
    ]
  }
])json";

using Triple = std::array<std::uint64_t, 3>;

// "major.minor.patch" of plain decimal numbers; none for anything else.
std::optional<Triple> read_version(std::string_view text) {
  Triple out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = i + 1 < out.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(dot == text.size() ? dot : dot + 1);
  }
  return out;
}

}  // namespace

const std::vector<ReleaseNote>& NOTES() {
  static const std::vector<ReleaseNote> table = [] {
    try {
      return tw_protocol::system::read_release_notes(kNotesText);
    } catch (...) {
      return std::vector<ReleaseNote>{};
    }
  }();
  return table;
}

std::optional<ReleaseNote> note_of(std::string_view version) {
  for (const auto& n : NOTES())
    if (n.version == version) return n;
  return std::nullopt;
}

std::vector<ReleaseNote> since(const std::optional<std::string>&) { return {}; }

void record_start(const store::Store& store) {
  const std::optional<std::string> last = store.setting("last_version");
  if (last == kRunningVersion) return;
  bool older = !last;
  if (last) {
    const auto was = read_version(*last);
    const auto now = read_version(kRunningVersion);
    older = was && now && *was < *now;
  }
  if (older && note_of(kRunningVersion)) {
    tw::log::event(tw::log::Level::info, "tarnwell::release_notes",
                   {tw::log::field("from", last ? std::string_view(*last) : std::string_view("?")),
                    tw::log::field("to", kRunningVersion)},
                   "updated; phones will be told");
    store.set_setting("update_announce", kRunningVersion);
  }
  store.set_setting("last_version", kRunningVersion);
}

}  // namespace tarnwell::release_notes
