#pragma once
// The key store: the daemon's long-lived secrets, each a named 32-byte value,
// kept in the login Keychain (on Linux our private file store, see
// platform/src/keychain.hpp). Callers keep their own fallback copy (a settings
// row, a key file); `resolve` decides which copy wins and, through two marker
// settings per key, when the fallback copy may be deleted.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::keystore {

using Secret = std::array<unsigned char, 32>;

// The Keychain service every item is filed under.
inline constexpr std::string_view service = "ai.kelvane.tarnwell";

namespace platform {

// The item named `name`; none when it is missing, unusable or not exactly 32
// bytes. Never fails: a failure other than "not found" is reported once per
// process.
std::optional<Secret> get(std::string_view name);
// Adds or replaces the item. A failure is only reported (once per process);
// callers that need certainty read the item back.
void set(std::string_view name, const Secret& secret);
// Deletes the item if there is one. A failure other than "not found" is reported once.
void remove(std::string_view name);
// Whether this process may use the Keychain for the database at `db_path`.
// On Linux: only for the default database, and only when the running
// executable can be found and the private item folder has a place (a home
// folder). Never fails.
bool eligible(const std::filesystem::path& db_path);

// Lets the next failure be reported again (tests).
void reset_reported_for_testing();

}  // namespace platform

// Whether `path` is the default database, ~/.tarnwell/tarnwell.db (HOME, else
// "/"), as given or after resolving both parent folders.
bool is_default_database(const std::filesystem::path& path);

// A fallback copy written as 64 hexadecimal digits (white space around it allowed).
std::optional<Secret> decode_seed(std::string_view text);

// The settings `resolve` keeps its markers in, and the store's Keychain flag.
// The store adapts itself to this (store/secrets.hpp); tests use a map.
class MarkerSettings {
 public:
  virtual ~MarkerSettings() = default;
  virtual std::optional<std::string> get_setting(std::string_view key) = 0;
  virtual void set_setting(std::string_view key, std::string_view value) = 0;
  virtual bool keychain() const = 0;
};

struct Resolved {
  Secret secret{};
  // True: the secret lives in the Keychain alone now; delete the fallback copy.
  // False: keep (or rewrite) the fallback copy with `secret`.
  bool keychain_only = false;
};

std::string written_marker(std::string_view name);  // "keychain.written:<name>"
std::string moved_marker(std::string_view name);    // "keychain.moved:<name>"

// Decides the secret named `name` from the Keychain item, the caller's
// fallback copy `existing` and the markers, making a new one with `generate`
// only when neither exists and the secret never moved into the Keychain.
// Settings errors propagate; a secret that moved into a Keychain this build
// cannot read, with no fallback copy, fails.
Resolved resolve(MarkerSettings& settings, std::string_view name, const std::optional<Secret>& existing,
                 std::string_view version, const std::function<Secret()>& generate);

}  // namespace tarnwell::keystore
