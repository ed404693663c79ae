/*
 * Answers what this process can do by probing the file system on each call, with nothing cached.
 * Accessibility and screen recording share one test, the local X11 socket that DISPLAY names.
 * read_grants puts the three questions to whichever reader it is given, and the result leaves
 * either as text from grants_json or through the record table; both spell the same member names,
 * so a change to one needs the other.
 */
#include "platform/src/grants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace tw::platform {
namespace {

bool x11_display_reachable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  auto socket = x11_socket(display);
  // A display on another host, such as "localhost:10.0", has no local socket path and counts as
  // unreachable.
  if (socket.empty()) return false;
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class LinuxGrants final : public GrantReader {
 public:
  explicit LinuxGrants(std::filesystem::path home) : home_(std::move(home)) {}
  bool accessibility() const override { return x11_display_reachable(); }
  bool screen_recording() const override { return x11_display_reachable(); }
  bool full_disk_access() const override {
    auto tcc = home_ / "Library/Application Support/com.apple.TCC/TCC.db";
    struct stat st {};
    // Once the database can be examined it settles the answer: if it then cannot be opened the
    // result is false, and the Safari folder is not tried.
    if (::stat(tcc.c_str(), &st) == 0) {
      int fd = ::open(tcc.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }
    DIR* dir = ::opendir((home_ / "Library/Safari").c_str());
    if (!dir) return false;
    ::closedir(dir);
    return true;
  }

 private:
  std::filesystem::path home_;
};

namespace json = tw_protocol::json;
const json::Record<Grants> kGrants{"Grants", {
    json::required<&Grants::accessibility>("accessibility"),
    json::required<&Grants::screen_recording>("screen_recording"),
    json::required<&Grants::full_disk_access>("full_disk_access"),
}};

}  // namespace

TW_JSON_RECORD(Grants, kGrants)

std::unique_ptr<GrantReader> system_grants(const std::filesystem::path& home) {
  return std::make_unique<LinuxGrants>(home);
}

Grants read_grants(const GrantReader& reader) {
  // Filled by position, so the order must follow the members of Grants; all are bool, and a swap
  // would still compile.
  return Grants{reader.accessibility(), reader.screen_recording(), reader.full_disk_access()};
}

std::string grants_json(const Grants& g) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"accessibility\":") + b(g.accessibility) + ",\"screen_recording\":" + b(g.screen_recording) +
         ",\"full_disk_access\":" + b(g.full_disk_access) + "}";
}

std::filesystem::path x11_socket(const std::string& display) {
  // Local displays only: ":N" or ":N.S" (or "unix:N").
  std::string rest;
  if (display.rfind("unix:", 0) == 0)
    rest = display.substr(5);
  else if (!display.empty() && display[0] == ':')
    rest = display.substr(1);
  else
    return {};
  // ":1.0" leaves "1.0", one digit is counted and the result ends in "X1"; ":1a" stops at the "a"
  // and is refused.
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || (n < rest.size() && rest[n] != '.')) return {};
  return std::filesystem::path("/tmp/.X11-unix") / ("X" + rest.substr(0, n));
}

}  // namespace tw::platform
