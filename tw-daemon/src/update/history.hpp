#pragma once
// The release history and the release key: what the update check holds a
// verified manifest against before it believes it.
//
// `ReleaseHistory` is the highest release accepted so far, kept as compact
// JSON in the setting "update_release_history" so that a stale or replayed
// manifest (signed, but older than one already seen) is refused. It is owned
// by the one check run that loaded it; only that run writes the setting.
// Store failures come out as the store's `tw::Error`, unreadable stored text
// as the JSON reader's `ReadError`, refusals as a `tw::Error` with the reason.
//
// `release_key` chooses the public key text for both signature schemes: the
// configured `update_key`, else the key of the project's release builds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/update.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::update {

inline constexpr std::string_view kReleaseHistorySetting = "update_release_history";

struct ReleaseHistory {
  std::optional<std::string> highest;  // version text as the manifest wrote it
  std::int64_t since = 0;              // ms; when `highest` was last raised or the history made

  // The stored history; when there is none, a new one {highest: null, since:
  // now_ms}, written first.
  static ReleaseHistory load(const store::Store& store, std::int64_t now_ms);

  // Holds a verified manifest against the history at `now_ms`. Refuses one
  // past its `expires` ("no fresh release information"), one whose version
  // or the stored `highest` cannot be read ("invalid release version") and
  // one below `highest` ("release is older than the highest version seen").
  // A higher version not below `running` is written to the setting and then,
  // and only then, becomes `highest`.
  void observe(const store::Store& store, const tw_protocol::update::Manifest& manifest, std::int64_t now_ms,
               std::string_view running);
};

void read_json(tw_protocol::json::Reader& r, ReleaseHistory& v);
void write_json(tw_protocol::json::Writer& w, const ReleaseHistory& v);

// The key text to verify releases with: `configured` trimmed, or the
// built-in release key when that is empty.
std::string release_key(std::string_view configured);

}  // namespace tarnwell::update
