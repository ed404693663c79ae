#include "tw-daemon/src/share/scope.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "platform/src/keychain.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text_case.hpp"

namespace fs = std::filesystem;

namespace tarnwell::share::scope {

namespace {

using Parts = std::vector<std::string>;

constexpr std::string_view kSecretEqual[] = {".ssh",   ".aws",  ".gnupg", ".azure", ".kube",   ".docker", ".netrc",
                                             "_netrc", ".npmrc", ".pypirc", ".pgpass", ".envrc", ".password-store",
                                             ".git-credentials"};
constexpr std::string_view kSecretStart[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".env."};
constexpr std::string_view kSecretEnd[] = {".env", ".pem", ".p8",       ".p12",         ".pfx", ".key",
                                           ".jks", ".keystore", ".keychain", ".keychain-db", ".kdbx"};

// Below the home folder, in lower case.
const std::vector<Parts>& private_locations() {
  static const std::vector<Parts> table = {
      {".config"},
      {".tarnwell"},
      {".claude"},
      {".claude.json"},
      {".codex"},
      {".gemini"},
      {"library", "keychains"},
      {"library", "cookies"},
      {"library", "safari"},
      {"library", "mail"},
      {"library", "messages"},
      {"library", "containers"},
      {"library", "group containers"},
      {"library", "application support", "google"},
      {"library", "application support", "arc"},
      {"library", "application support", "firefox"},
      {"library", "application support", "bravesoftware"},
      {"library", "application support", "microsoft edge"},
      {"library", "application support", "chromium"},
      {"library", "application support", "1password"},
      {"library", "application support", "bitwarden"},
      {".mozilla"},
      {".local", "share", "keyrings"},
      {"appdata"},
  };
  return table;
}

bool secret_name(std::string_view part) {
  for (std::string_view n : kSecretEqual)
    if (part == n) return true;
  for (std::string_view n : kSecretStart)
    if (part.starts_with(n)) return true;
  for (std::string_view n : kSecretEnd)
    if (part.ends_with(n)) return true;
  return false;
}

bool begins_with(const Parts& whole, std::size_t from, const Parts& prefix) {
  if (whole.size() < from || whole.size() - from < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), whole.begin() + static_cast<std::ptrdiff_t>(from));
}

// `path` resolved by the system, or `path` normalised when that fails.
fs::path resolved_or_normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? normalize(path) : out;
}

// A path, then its system resolution when that differs.
std::vector<Parts> forms_of(const fs::path& path) {
  std::vector<Parts> out{parts(normalize(path))};
  std::error_code ec;
  const fs::path again = fs::canonical(path, ec);
  if (!ec) {
    Parts p = parts(normalize(again));
    if (p != out.front()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

fs::path normalize(const fs::path& path) {
  std::vector<fs::path> kept;
  bool absolute = false;
  for (const fs::path& c : path) {
    if (c == "/") {
      absolute = true;
    } else if (c.empty() || c == ".") {
      continue;
    } else if (c == "..") {
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(c);
    } else {
      kept.push_back(c);
    }
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (const fs::path& c : kept) out /= c;
  return out;
}

Parts parts(const fs::path& path) {
  Parts out;
  for (const fs::path& c : path) {
    if (c.empty() || c == ".") continue;
    out.push_back(c == "/" ? "/" : tw::lower_case(c.string()));
  }
  return out;
}

bool holds_secrets(const fs::path& canonical, const fs::path& canonical_home) {
  const Parts folder_parts = parts(canonical);
  for (const std::string& p : folder_parts)
    if (secret_name(p)) return true;
  for (std::size_t i = 0; i + 1 < folder_parts.size(); ++i)
    if (folder_parts[i] == ".git" && folder_parts[i + 1] == "config") return true;
  for (const Parts& home_form : forms_of(canonical_home)) {
    if (!begins_with(folder_parts, 0, home_form)) continue;
    for (const Parts& location : private_locations())
      if (begins_with(folder_parts, home_form.size(), location)) return true;
  }
  // This computer's own secrets live in the key store folder.
  if (const fs::path store = tw::platform::keychain::root_folder(); !store.empty()) {
    for (const Parts& store_form : forms_of(store))
      if (begins_with(folder_parts, 0, store_form)) return true;
  }
  return false;
}

Scope::Scope(std::string_view folder) {
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && *home_env ? fs::path(home_env) : fs::path("/");

  if (folder.empty() || folder.front() != '/') throw tw::Error("the shared folder must be an absolute path");
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(folder), ec);
  if (ec) throw tw::Error("the shared folder does not exist", {tw::sys_error(ec.value()).message()});
  if (!fs::is_directory(fs::status(canonical, ec)) || ec) throw tw::Error("the shared folder is not a folder");
  if (!canonical.has_relative_path()) throw tw::Error("a whole disk cannot be shared");

  const fs::path canonical_home = resolved_or_normal(home);
  const Parts folder_parts = parts(canonical);
  if (begins_with(parts(canonical_home), 0, folder_parts))
    throw tw::Error("the home folder, or a folder above it, cannot be shared");

  if (holds_secrets(canonical, canonical_home)) throw tw::Error("this folder holds secrets and cannot be shared");
  root_ = canonical;
}

}  // namespace tarnwell::share::scope
