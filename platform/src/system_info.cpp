#include "platform/src/system_info.hpp"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/src/host.hpp"

namespace tw::platform {

namespace {

std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

uint64_t to_u64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Busy and total jiffies of the "cpu" line of /proc/stat, and the number of "cpuN" lines.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  uint64_t count = 0;
};

CpuTimes read_cpu_times() {
  CpuTimes t;
  for_each_line(slurp("/proc/stat"), [&](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    const auto f = fields(line);
    if (f.empty()) return;
    if (f[0] == "cpu") {
      // user nice system idle iowait irq softirq steal (guest time is inside user)
      uint64_t total = 0;
      for (std::size_t i = 1; i < f.size() && i <= 8; ++i) total += to_u64(f[i]);
      const uint64_t idle = (f.size() > 4 ? to_u64(f[4]) : 0) + (f.size() > 5 ? to_u64(f[5]) : 0);
      t.total = total;
      t.busy = total >= idle ? total - idle : 0;
    } else {
      ++t.count;
    }
  });
  if (t.count == 0) {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    t.count = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return t;
}

// File-system types that are not disks.
const std::set<std::string, std::less<>>& pseudo_types() {
  static const std::set<std::string, std::less<>> types = {
      "autofs",  "binfmt_misc", "bpf",      "cgroup",  "cgroup2", "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs",   "fusectl",  "hugetlbfs", "mqueue", "nsfs",    "proc",    "pstore",
      "ramfs",   "rpc_pipefs",  "securityfs", "sysfs", "tmpfs",   "tracefs", "selinuxfs"};
  return types;
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  void refresh_cpu() override {
    const CpuTimes now = read_cpu_times();
    cpu_count_ = now.count;
    if (have_cpu_ && now.total > cpu_.total) {
      const double busy = static_cast<double>(now.busy >= cpu_.busy ? now.busy - cpu_.busy : 0);
      cpu_percent_ = static_cast<float>(std::clamp(busy * 100.0 / static_cast<double>(now.total - cpu_.total), 0.0, 100.0));
    }
    cpu_ = now;
    have_cpu_ = true;
  }

  void refresh_memory() override {
    uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
    bool have_available = false;
    for_each_line(slurp("/proc/meminfo"), [&](std::string_view line) {
      const auto f = fields(line);
      if (f.size() < 2) return;
      const uint64_t bytes = to_u64(f[1]) * 1024;
      if (f[0] == "MemTotal:") total = bytes;
      else if (f[0] == "MemAvailable:") available = bytes, have_available = true;
      else if (f[0] == "MemFree:") free = bytes;
      else if (f[0] == "Buffers:") buffers = bytes;
      else if (f[0] == "Cached:") cached = bytes;
    });
    if (!have_available) available = free + buffers + cached;
    total_memory_ = total;
    used_memory_ = total >= available ? total - available : 0;
  }

  void refresh_processes() override {
    const CpuTimes now = read_cpu_times();
    const uint64_t cpus = std::max<uint64_t>(now.count, 1);
    // Jiffies of one CPU that passed since the last process refresh.
    const double elapsed =
        have_proc_cpu_ && now.total > proc_cpu_total_ ? static_cast<double>(now.total - proc_cpu_total_) / static_cast<double>(cpus) : 0.0;
    const long page = ::sysconf(_SC_PAGESIZE);

    std::map<uint32_t, Tracked> next;
    DIR* d = ::opendir("/proc");
    if (d != nullptr) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        uint32_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        const std::string base = "/proc/" + std::string(name);
        Tracked t;
        if (!linux_proc::parse_pid_stat(slurp((base + "/stat").c_str()), t.sample.name, t.ticks, t.start)) continue;
        t.sample.pid = pid;
        const std::string statm_text = slurp((base + "/statm").c_str());
        const auto statm = fields(statm_text);
        if (statm.size() >= 2 && page > 0) t.sample.memory = to_u64(statm[1]) * static_cast<uint64_t>(page);
        auto prev = procs_.find(pid);
        if (prev != procs_.end() && prev->second.start == t.start && elapsed > 0 && t.ticks >= prev->second.ticks)
          t.sample.cpu_percent = static_cast<float>(static_cast<double>(t.ticks - prev->second.ticks) * 100.0 / elapsed);
        next.emplace(pid, std::move(t));
      }
      ::closedir(d);
    }
    procs_ = std::move(next);
    proc_cpu_total_ = now.total;
    have_proc_cpu_ = true;
  }

  float global_cpu_usage() const override { return cpu_percent_; }
  uint64_t cpu_count() const override { return cpu_count_; }
  uint64_t used_memory() const override { return used_memory_; }
  uint64_t total_memory() const override { return total_memory_; }

  std::vector<ProcessSample> processes() const override {
    std::vector<ProcessSample> out;
    out.reserve(procs_.size());
    for (const auto& [pid, t] : procs_) out.push_back(t.sample);
    return out;
  }

  std::vector<DiskSample> disks() const override {
    std::vector<DiskSample> out;
    for_each_line(slurp("/proc/self/mounts"), [&](std::string_view line) {
      const auto f = fields(line);
      if (f.size() < 3 || pseudo_types().count(f[2]) != 0) return;
      std::string mount = linux_proc::unescape_mount(f[1]);
      struct statvfs st;
      if (::statvfs(mount.c_str(), &st) != 0 || st.f_blocks == 0) return;
      const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
      std::erase_if(out, [&](const DiskSample& s) { return s.mount == mount; });
      out.push_back(DiskSample{std::move(mount), uint64_t(st.f_blocks) * unit, uint64_t(st.f_bavail) * unit});
    });
    return out;
  }

  std::array<double, 3> load_average() const override {
    std::array<double, 3> out{0, 0, 0};
    double v[3];
    if (::getloadavg(v, 3) == 3) out = {v[0], v[1], v[2]};
    return out;
  }

  std::string host_name() const override { return tw::platform::host_name(); }
  std::string os_version() const override { return linux_proc::os_release_name(slurp("/etc/os-release")); }

  uint64_t uptime_secs() const override {
    const std::string text = slurp("/proc/uptime");
    const auto f = fields(text);
    if (f.empty()) return 0;
    return to_u64(f[0].substr(0, f[0].find('.')));
  }

 private:
  struct Tracked {
    ProcessSample sample;
    uint64_t ticks = 0;
    uint64_t start = 0;
  };

  bool have_cpu_ = false;
  CpuTimes cpu_;
  float cpu_percent_ = 0;
  uint64_t cpu_count_ = 0;
  uint64_t used_memory_ = 0;
  uint64_t total_memory_ = 0;
  bool have_proc_cpu_ = false;
  uint64_t proc_cpu_total_ = 0;
  std::map<uint32_t, Tracked> procs_;
};

}  // namespace

std::unique_ptr<SystemInfo> open_system_info() { return std::make_unique<LinuxSystemInfo>(); }

namespace linux_proc {

bool parse_pid_stat(std::string_view text, std::string& name, uint64_t& ticks, uint64_t& start) {
  // "pid (comm) state ppid ...": the name may hold spaces and ")", so it ends at the last ")".
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  const auto f = fields(text.substr(close + 1));
  // After the name: state(0) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime(11) stime(12) cutime cstime priority nice threads itrealvalue starttime(19)
  if (f.size() < 20) return false;
  name.assign(text.substr(open + 1, close - open - 1));
  ticks = to_u64(f[11]) + to_u64(f[12]);
  start = to_u64(f[19]);
  return true;
}

std::string unescape_mount(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string os_release_name(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  for_each_line(text, [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with("#")) return;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char q = raw.front();
      for (std::size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
        if (raw[i] == '\\' && q == '"' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value.assign(raw);
    }
    values[std::string(line.substr(0, eq))] = std::move(value);
  });
  if (auto it = values.find("PRETTY_NAME"); it != values.end() && !it->second.empty()) return it->second;
  auto name = values.find("NAME");
  if (name == values.end() || name->second.empty()) return {};
  auto version = values.find("VERSION_ID");
  return version == values.end() || version->second.empty() ? name->second : name->second + " " + version->second;
}

}  // namespace linux_proc

}  // namespace tw::platform
