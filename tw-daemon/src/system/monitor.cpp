/*
 * Builds system snapshots from one long-lived reader. The constructor takes a first CPU sample;
 * each snapshot then refreshes that same reader under the mutex and copies its figures into a new
 * record.
 */
#include "tw-daemon/src/system/monitor.hpp"

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::system {

namespace ts = tw_protocol::system;

SystemMonitor::SystemMonitor(std::unique_ptr<tw::platform::SystemInfo> reader) : reader_(std::move(reader)) {
  reader_->refresh_cpu();
}

std::shared_ptr<SystemMonitor> SystemMonitor::create() {
  return std::make_shared<SystemMonitor>(tw::platform::open_system_info());
}

// The trailing slash matters: "/Volumes/Disk" is shown, "/Volumes" itself is not.
bool shown_mount(std::string_view mount) { return mount == "/" || mount.starts_with("/Volumes/"); }

ts::SystemSnapshot SystemMonitor::snapshot() const {
  // Held until the record is complete, because an overlapping call would refresh the shared reader
  // between the reads below and mix two samples.
  std::lock_guard<std::mutex> lock(mu_);
  auto& r = *reader_;
  r.refresh_cpu();
  r.refresh_memory();
  r.refresh_processes();

  ts::SystemSnapshot out;
  std::vector<ts::ProcessInfo> all;
  for (auto& p : r.processes())
    all.push_back(ts::ProcessInfo{p.pid, tw::lossy_utf8(p.name), p.cpu_percent, p.memory});
  out.top_processes = ts::top_processes(std::move(all));

  for (auto& d : r.disks()) {
    if (!shown_mount(d.mount)) continue;
    // With 500 total and 120 available, used is 380; when available exceeds total, used is 0
    // instead of a wrong difference.
    out.disks.push_back(ts::DiskInfo{tw::lossy_utf8(d.mount), d.total >= d.available ? d.total - d.available : 0, d.total});
  }

  const auto load = r.load_average();
  out.load_avg = {load[0], load[1], load[2]};
  out.hostname = r.host_name();
  out.os_version = r.os_version();
  out.uptime_secs = r.uptime_secs();
  out.cpu_percent = r.global_cpu_usage();
  out.cpu_count = r.cpu_count();
  out.memory_used = r.used_memory();
  out.memory_total = r.total_memory();
  out.battery_percent = std::nullopt;
  out.taken_at = store::now_ms();
  return out;
}

}  // namespace tarnwell::system
