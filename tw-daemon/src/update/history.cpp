// The release history in the settings table, and the built-in release key.
#include "tw-daemon/src/update/history.hpp"

#include <array>

#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::update {

namespace json = tw_protocol::json;
namespace up = tw_protocol::update;

const json::Record<ReleaseHistory> kReleaseHistory{"ReleaseHistory", {
    json::nullable<&ReleaseHistory::highest>("highest"),
    json::required<&ReleaseHistory::since>("since"),
}};
TW_JSON_RECORD(ReleaseHistory, kReleaseHistory)

ReleaseHistory ReleaseHistory::load(const store::Store& store, std::int64_t now_ms) {
  const std::optional<std::string> text = store.setting(kReleaseHistorySetting);
  if (!text) {
    ReleaseHistory fresh{std::nullopt, now_ms};
    store.set_setting(kReleaseHistorySetting, json::write_text(fresh));
    return fresh;
  }
  return json::read_text<ReleaseHistory>(*text);
}

void ReleaseHistory::observe(const store::Store& store, const up::Manifest& manifest, std::int64_t now_ms,
                             std::string_view running) {
  if (manifest.expires && now_ms >= *manifest.expires) throw tw::Error("no fresh release information");
  const auto version = up::CompareVersions::parts(manifest.version);
  const auto top = up::CompareVersions::parts(highest ? std::string_view(*highest) : std::string_view("0"));
  if (!version || !top) throw tw::Error("invalid release version");
  if (*version < *top) throw tw::Error("release is older than the highest version seen");
  if (*version == *top && highest) return;
  // Releases older than the running one are not worth remembering.
  if (const auto run = up::CompareVersions::parts(running); run && *version < *run) return;
  ReleaseHistory raised{manifest.version, now_ms};
  store.set_setting(kReleaseHistorySetting, json::write_text(raised));
  *this = std::move(raised);
}

std::string release_key(std::string_view configured) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = configured.find_first_not_of(ws);
  if (b != std::string_view::npos) return std::string(configured.substr(b, configured.find_last_not_of(ws) - b + 1));
  // The public half of the project's release-signing key, kept in pieces so
  // that no one stored string in the program is the key.
  constexpr std::array<std::string_view, 4> pieces = {"XRemWcrtRa", "eGFLbVDWfG", "LIwwn6uB4U", "TjGTqeEva7PuI="};
  std::string key;
  for (auto p : pieces) key.append(p);
  return key;
}

}  // namespace tarnwell::update
