#pragma once
// Self-update records and rules shared by the daemon and its tests:
//  - the release manifest the release server publishes (`Manifest`, its
//    installers `Asset` and embedded signatures `ReleaseSignature`), read
//    only, by the strict JSON engine;
//  - the version order (`compare_versions`, `newer`): three unsigned 64-bit
//    numbers; a text that cannot be read is never newer;
//  - the two signature schemes (`signing::check`, `signing::verify`): a
//    detached Ed25519 signature over the downloaded bytes, always required,
//    and optional embedded signatures over the canonical body;
//  - the updater's public state and the outcome of the last installation, as
//    clients see them. Both are written only: compact with keys in declaration
//    order (HTTP bodies) or sorted (RPC results and the `update_changed` event).
//
// Everything here is pure and may run on any thread. `signing::check` and
// `signing::verify` report a refused manifest as a `tw::Error` whose text is
// the reason (see the functions).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/system.hpp"

namespace tw_protocol::update {

// The running version.
inline constexpr std::string_view kCurrentVersion = system::kDaemonVersion;
inline constexpr std::string_view kUpdatesOffMessage = "update checks are off (update_url is empty)";

struct UpdateOutcome {
  std::string result;  // "updated" or "rolled_back"
  std::string from;
  std::string to;
  std::int64_t at = 0;
};

struct UpdateInfo {
  std::string current{kCurrentVersion};
  bool enabled = false;
  // "idle", "manual", "up_to_date", "available", "waiting", "installing" or "error".
  std::string status = "idle";
  std::optional<std::string> latest;     // written as null when none
  std::optional<std::int64_t> checked_at;
  std::optional<std::string> message;
  std::optional<std::string> stage;      // left out when none
  std::optional<system::F32> progress;   // a fraction 0..1; left out when none
  bool requested = false;
  std::optional<UpdateOutcome> last;     // left out when none
  std::optional<std::uint64_t> size;     // left out when none
  std::vector<std::string> notes;        // left out when empty
  std::vector<std::string> notes_en;     // left out when empty
};

// ---- Release manifest ----

struct Asset {
  std::string url;
  std::string sha256;  // hexadecimal digest of the file
  std::uint64_t size = 0;
};

struct ReleaseSignature {
  std::string key_id;  // the signer's public key as base64 text
  std::string sig;     // base64 of the 64-byte Ed25519 signature
};

struct Manifest {
  std::string version;
  std::string released_at;  // free text, never interpreted
  std::optional<std::int64_t> expires;  // ms since the epoch; stale from then on
  std::optional<std::vector<ReleaseSignature>> signatures;  // absent and null are none
  std::string notes;     // Turkish, one note per line
  std::string notes_en;  // English
  std::optional<Asset> mac;
  std::optional<Asset> windows;
  std::optional<Asset> windows_x86;
};

void read_json(json::Reader& r, Asset& v);
void write_json(json::Writer& w, const Asset& v);
void read_json(json::Reader& r, ReleaseSignature& v);
void write_json(json::Writer& w, const ReleaseSignature& v);
void read_json(json::Reader& r, Manifest& v);
void write_json(json::Writer& w, const Manifest& v);

// ---- Version order ----

using VersionParts = std::array<std::uint64_t, 3>;

struct CompareVersions {
  // The (major, minor, patch) of a version text: white space trimmed, leading
  // lower-case "v"s dropped, anything from the first "-" or "+" ignored, then
  // one to three dot-separated runs of ASCII digits, each fitting in 64 bits
  // unsigned; missing pieces are 0. None for anything else.
  static std::optional<VersionParts> parts(std::string_view text);
  // The order of the two triples; equal when either text cannot be read.
  std::strong_ordering operator()(std::string_view a, std::string_view b) const;
};
inline constexpr CompareVersions compare_versions{};

// True only when both texts can be read and `a` is the higher version.
bool newer(std::string_view a, std::string_view b);

// ---- Signatures ----

namespace signing {

inline constexpr std::string_view kDetachedLabel = "tarnwell-update-v1";
inline constexpr std::string_view kEmbeddedLabel = "tarnwell-update-body-v2";

// Checks an Ed25519 signature (standard base64, canonical padding) over
// `message` with the public key text (base64 of 32 bytes). Both texts are
// trimmed. The key is examined first. Throws tw::Error with
// "invalid base64 in release public key", "release public key must be 32
// bytes", "invalid base64 in signature", "signature must be 64 bytes" or
// "signature does not verify".
void check(std::string_view message, std::string_view signature, std::string_view key);

// The canonical body of a manifest text for the embedded scheme: the text
// read as a JSON value (a repeated key keeps its last value), the top-level
// "signatures" removed, written compact with keys in ascending byte order at
// every depth. Throws the reader's error, or "expected a manifest object".
std::string canonical_body(std::string_view body);

// Checks the detached signature over "tarnwell-update-v1\n" + `body`, reads
// the manifest ("bad manifest: {reader's message}"), and when it carries
// `signatures`, checks the first entry whose `key_id` equals `key` byte for
// byte over "tarnwell-update-body-v2\n" + the canonical body ("missing
// release signature" when there is none). Returns the manifest.
Manifest verify(std::string_view body, std::string_view signature, std::string_view key);

}  // namespace signing

// ---- The updater's state ----

// The state an updater starts with: "manual" when `update_url` is empty
// after trimming, else "idle".
UpdateInfo initial_info(bool auto_update, std::string_view update_url);

void read_json(json::Reader& r, UpdateOutcome& v);
void write_json(json::Writer& w, const UpdateOutcome& v);
void read_json(json::Reader& r, UpdateInfo& v);
void write_json(json::Writer& w, const UpdateInfo& v);

}  // namespace tw_protocol::update
