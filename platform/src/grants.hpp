#pragma once
// The privacy grants the setup page shows. macOS keeps them per application
// (Accessibility, Screen Recording, Full Disk Access); Linux has no such
// grants, so the Linux reader reports what this process can actually do.
#include <filesystem>
#include <memory>
#include <string>

#include "tw-protocol/src/json/json.hpp"

namespace tw::platform {

struct Grants {
  bool accessibility = false;
  bool screen_recording = false;
  bool full_disk_access = false;
};

// One question per grant, so tests can stand in for the system.
class GrantReader {
 public:
  virtual ~GrantReader() = default;
  virtual bool accessibility() const = 0;
  virtual bool screen_recording() const = 0;
  virtual bool full_disk_access() const = 0;
};

// The reader of this system. On Linux:
// - accessibility and screen_recording: an X11 display named by $DISPLAY
//   whose local socket exists (X11 lets any client of the display capture it
//   and synthesise input; there is nothing further to grant);
// - full_disk_access: the privacy database under the home folder can be
//   opened, else (when it cannot be examined) "Library/Safari" can be listed;
//   neither exists on Linux, so this is false there.
std::unique_ptr<GrantReader> system_grants(const std::filesystem::path& home);

Grants read_grants(const GrantReader& reader);

// {"accessibility":…,"screen_recording":…,"full_disk_access":…}
std::string grants_json(const Grants& grants);
// The same record for the JSON engine: all three members required.
void read_json(tw_protocol::json::Reader& r, Grants& v);
void write_json(tw_protocol::json::Writer& w, const Grants& v);

// The X11 socket for a display name such as ":0" or ":1.0"; empty for remote
// or malformed names.
std::filesystem::path x11_socket(const std::string& display);

}  // namespace tw::platform
