#pragma once
// A system-information reader: processes, CPUs, memory, disks, load average,
// host name, OS version and uptime, as the system snapshot needs them.
//
// `SystemInfo` is the interface; `open_system_info()` gives the Linux reader
// over /proc (/proc/stat, /proc/meminfo, /proc/uptime, /proc/[pid]/stat and
// statm, the mounts of /proc/self/mounts through statvfs, /etc/os-release).
// CPU use is measured between two refreshes of the same instance, so one
// instance is kept for the daemon's life. An instance is not thread-safe:
// its owner serialises calls. Reads that fail give empty or zero figures;
// nothing here throws for a missing or unreadable system file.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

struct ProcessSample {
  uint32_t pid = 0;
  std::string name;         // raw bytes as the system gives them
  float cpu_percent = 0;    // since the previous process refresh; 100 = one CPU busy
  uint64_t memory = 0;      // resident bytes
};

struct DiskSample {
  std::string mount;        // raw bytes, escapes of the mount table decoded
  uint64_t total = 0;       // bytes
  uint64_t available = 0;   // bytes available to unprivileged users
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  virtual void refresh_cpu() = 0;
  virtual void refresh_memory() = 0;
  // Re-reads every process, dropping those that ended. A process seen for
  // the first time reports 0 % until the next refresh.
  virtual void refresh_processes() = 0;

  // Whole-machine CPU use in percent (0 to 100) between the last two CPU refreshes.
  virtual float global_cpu_usage() const = 0;
  virtual uint64_t cpu_count() const = 0;
  virtual uint64_t used_memory() const = 0;
  virtual uint64_t total_memory() const = 0;
  // The processes of the last refresh, in ascending pid order.
  virtual std::vector<ProcessSample> processes() const = 0;
  // The mounted file systems read afresh (pseudo file systems left out), in
  // mount-table order; a mount point mounted over keeps its last entry.
  virtual std::vector<DiskSample> disks() const = 0;
  // Zeros when unreadable.
  virtual std::array<double, 3> load_average() const = 0;
  // Empty when unknown.
  virtual std::string host_name() const = 0;
  virtual std::string os_version() const = 0;
  virtual uint64_t uptime_secs() const = 0;
};

// The reader of this machine, with nothing loaded yet.
std::unique_ptr<SystemInfo> open_system_info();

// Parsing of the Linux files, exposed for tests.
namespace linux_proc {
// The fields of /proc/[pid]/stat after the command name: name, user + system
// ticks, start time in ticks. False when the text is not of that form.
bool parse_pid_stat(std::string_view text, std::string& name, uint64_t& ticks, uint64_t& start);
// A mount-table field with its octal escapes ("\040" for a space) decoded.
std::string unescape_mount(std::string_view field);
// PRETTY_NAME of an os-release text (quotes and backslash escapes removed),
// else NAME followed by VERSION_ID, else "".
std::string os_release_name(std::string_view text);
}  // namespace linux_proc

}  // namespace tw::platform
