/*
 * Keeps 32-byte secrets in the platform keychain and settles which copy of a secret counts. The
 * wrappers in the platform namespace turn Keychain failures into an empty result or a log line, so
 * resolve learns whether a write worked by reading the item back. It prefers a readable Keychain
 * item, then the caller's copy, then a generated secret. Marker settings carry the handover across
 * runs: the fallback copy is given up once a different version has read the item.
 */
#include "tw-daemon/src/keystore.hpp"

#include <climits>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/src/keychain.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::keystore {
namespace fs = std::filesystem;
namespace kc = tw::platform::keychain;

namespace platform {
namespace {

// Serialises every Keychain call of the process.
std::mutex g_keychain_lock;
std::atomic<bool> g_reported{false};

void report(int status) {
  if (status == kc::status_ok || status == kc::status_item_not_found) return;
  // The exchange tests and sets the flag in one step, so of two threads failing together just one
  // logs.
  if (g_reported.exchange(true)) return;
  tw::log::write(tw::log::Level::info, "tarnwell::keystore::platform",
                 "login Keychain unavailable; using the existing key storage", {{"status", std::to_string(status)}});
}

}  // namespace

std::optional<Secret> get(std::string_view name) {
  kc::Found found;
  {
    std::lock_guard lock(g_keychain_lock);
    found = kc::find(service, name);
  }
  // A wrong length becomes a decode failure, so the item is reported and never copied into the
  // fixed array, which a longer one would overrun.
  if (found.status == kc::status_ok && found.data.size() != Secret{}.size()) found.status = kc::status_decode;
  report(found.status);
  if (found.status != kc::status_ok) return std::nullopt;
  Secret s;
  std::copy(found.data.begin(), found.data.end(), s.begin());
  return s;
}

void set(std::string_view name, const Secret& secret) {
  int status;
  {
    std::lock_guard lock(g_keychain_lock);
    status = kc::store(service, name, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  }
  report(status);
}

void remove(std::string_view name) {
  int status;
  {
    std::lock_guard lock(g_keychain_lock);
    status = kc::remove(service, name);
  }
  report(status);
}

bool eligible(const fs::path& db_path) {
  if (!is_default_database(db_path)) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return false;
  return !kc::root_folder().empty();
}

void reset_reported_for_testing() { g_reported = false; }

}  // namespace platform

namespace {

fs::path user_home() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/");
}

// Resolves the parent folder alone, so the database file need not exist yet. A bare file name or a
// missing parent gives none. The caller has already checked the file name, which is why it can be
// fixed here.
std::optional<fs::path> canonical_form(const fs::path& p) {
  if (!p.has_parent_path()) return std::nullopt;
  std::error_code ec;
  fs::path parent = fs::canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / "tarnwell.db";
}

}  // namespace

bool is_default_database(const fs::path& path) {
  fs::path def = user_home() / ".tarnwell" / "tarnwell.db";
  // Comparing the text first also recognises the default path before its folder has been created,
  // when resolving it would fail.
  if (path == def || path.native() == def.native()) return true;
  if (!path.has_filename() || path.filename() != def.filename()) return false;
  auto a = canonical_form(path);
  if (!a) return false;
  auto b = canonical_form(def);
  return b && *a == *b;
}

std::optional<Secret> decode_seed(std::string_view text) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Secret s;
  // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    s[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return s;
}

std::string written_marker(std::string_view name) { return "keychain.written:" + std::string(name); }
std::string moved_marker(std::string_view name) { return "keychain.moved:" + std::string(name); }

Resolved resolve(MarkerSettings& settings, std::string_view name, const std::optional<Secret>& existing,
                 std::string_view version, const std::function<Secret()>& generate) {
  const std::string w_key = written_marker(name), m_key = moved_marker(name);
  std::optional<std::string> written = settings.get_setting(w_key);
  std::optional<std::string> moved = settings.get_setting(m_key);
  const bool flag = settings.keychain();

  if (flag) {
    if (auto k = platform::get(name)) {
      // The Keychain item wins over a differing fallback copy, and false makes the caller keep a
      // copy with the winning value.
      if (existing && !tw::equal_ct({reinterpret_cast<const char*>(existing->data()), existing->size()},
                                    {reinterpret_cast<const char*>(k->data()), k->size()}))
        return {*k, false};
      if (!written) {
        settings.set_setting(w_key, version);
        return {*k, moved.has_value()};
      }
      if (*written == version) return {*k, moved.has_value()};
      // Reached when another version recorded the item. With "written" at 1.4, a restart of 1.4
      // keeps the fallback copy; 1.5 reading the item sets "moved" to 1.4 and releases it.
      settings.set_setting(m_key, *written);
      return {*k, true};
    }
  }

  Secret secret;
  if (existing) {
    secret = *existing;
  } else if (moved) {
    // Generating here would silently replace a secret that still exists in the Keychain, so this
    // case fails instead.
    throw tw::errorf(
        "this computer's {} key is in the login Keychain, which this build cannot read; start the signed Tarnwell app",
        name);
  } else {
    secret = generate();
  }
  if (flag) {
    platform::set(name, secret);
    // platform::set returns no status, so the marker is written only after an identical value is
    // read back.
    if (auto back = platform::get(name); back && *back == secret) settings.set_setting(w_key, version);
  }
  return {secret, false};
}

}  // namespace tarnwell::keystore
