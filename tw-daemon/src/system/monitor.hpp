#pragma once
// The system monitor (`tarnwell::system::SystemMonitor`): one
// system-information reader (platform/src/system_info.hpp) kept for the
// daemon's life behind a mutex, so that CPU figures are measured between
// consecutive snapshots. Start-up creates it once, with one CPU refresh, and
// keeps it in `App`.
//
// `snapshot` blocks for the whole refresh of every process (milliseconds),
// holding the mutex, so it runs on the blocking pool (handlers.hpp), never
// on a runtime thread. A reader failure leaves the snapshot as a thrown
// error; the mutex is released on the way out and the next snapshot works.
#include <memory>
#include <mutex>

#include "platform/src/system_info.hpp"
#include "tw-protocol/src/system.hpp"

namespace tarnwell::system {

class SystemMonitor {
 public:
  // Takes the reader and refreshes its CPU usage once.
  explicit SystemMonitor(std::unique_ptr<tw::platform::SystemInfo> reader);
  // The monitor over this machine's reader.
  static std::shared_ptr<SystemMonitor> create();

  // Refreshes CPU, memory and every process, and reads the rest: the 12
  // busiest processes (stable, by CPU use in total order), the disks mounted
  // at "/" or under "/Volumes/", load average, host name, OS version,
  // uptime; `battery_percent` is always null. Blocking.
  tw_protocol::system::SystemSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<tw::platform::SystemInfo> reader_;
};

// Whether a mount point is shown: exactly "/" or beginning "/Volumes/".
bool shown_mount(std::string_view mount);

}  // namespace tarnwell::system
