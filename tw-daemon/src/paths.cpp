#include "tw-daemon/src/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace tarnwell::paths {

fs::path daemon_home() {
  if (const char* home = std::getenv("TARNWELL_HOME")) return fs::path(home);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".tarnwell";
  return fs::path("/") / ".tarnwell";
}

fs::path user_home() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  return fs::path("/");
}

Paths Paths::resolve() {
  fs::path home = daemon_home();
  std::string shown = home.string();
  if (!home.empty()) {
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) throw tw::sys_error(ec.value()).context(fmt::format("cannot create the data folder {}", shown));
  }
  // An empty path fails here with "not found", which is the honest answer.
  if (::chmod(home.c_str(), 0700) != 0)
    throw tw::sys_error(errno).context(fmt::format("cannot set the mode of the data folder {}", shown));
  return Paths{std::move(home)};
}

std::string canonical(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) throw tw::sys_error(errno).context(fmt::format("cannot resolve {}", path.string()));
  std::string out = utf8_lossy(resolved);
  std::free(resolved);
  return out;
}

void owner_only_if_exists(const fs::path& path) {
  try {
    tw::owner_only_if_exists(path);
  } catch (const tw::Error& e) {
    throw e.context(fmt::format("cannot restrict {}", path.string()));
  }
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix of the sequence; an invalid one becomes
    // one replacement character and decoding resumes at the offending byte.
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      unsigned char first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
      if (j >= s.size() || byte(j) < first_lo || byte(j) > first_hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
    } else {
      out += replacement;
    }
    i = j;
  }
  return out;
}

}  // namespace tarnwell::paths
