#pragma once
// Records that describe the daemon, its host, browsable folders, the day's
// usage, paired and pending devices, the pairing offer, usage limits and
// release notes. Written compact with keys in declaration order (text form)
// or as a value tree (RPC results); release notes are also read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::system {

#define TW_SYSTEM_RECORD(Type)                          \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

// A 32-bit float written in its shortest form (12.3, not 12.300000190734863).
struct F32 {
  float v = 0;
  F32() = default;
  F32(float f) : v(f) {}  // NOLINT: implicit on purpose
  operator float() const { return v; }
};
void read_json(json::Reader& r, F32& v);
void write_json(json::Writer& w, F32 v);

enum class DeviceRole : std::uint8_t { Full, Approve, View };
void read_json(json::Reader& r, DeviceRole& v);
void write_json(json::Writer& w, DeviceRole v);
std::string_view role_name(DeviceRole r);
// The role named exactly "full", "approve" or "view" (lower case); none for
// any other text.
std::optional<DeviceRole> parse_role(std::string_view text);

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kDaemonVersion = "1.0.0";

struct ServerInfo {
  std::uint32_t protocol = kProtocolVersion;
  std::string version{kDaemonVersion};
  std::string hostname;
  std::string home_dir;
  std::int64_t started_at = 0;
  std::vector<std::string> features;
  std::optional<std::string> owner_name;           // written as null when none
  std::optional<std::string> push_sender_key;      // written as null when none
  std::optional<agent::AccessMode> default_mode;   // left out when none
};
// The capability words: 28 fixed ones, then "shared_watch" when sharing is
// available, then the five push words when a push gateway is configured.
std::vector<std::string> server_features(bool sharing, bool push_gateway);

struct DiskInfo {
  std::string mount;
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  F32 cpu_percent;
  std::uint64_t memory = 0;
};
struct SystemSnapshot {
  std::string hostname;
  std::string os_version;
  std::uint64_t uptime_secs = 0;
  F32 cpu_percent;
  std::uint64_t cpu_count = 0;
  std::vector<double> load_avg{0.0, 0.0, 0.0};
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::vector<DiskInfo> disks;
  std::optional<F32> battery_percent;  // never read: always null
  std::vector<ProcessInfo> top_processes;
  std::int64_t taken_at = 0;
};
inline constexpr std::size_t kTopProcesses = 12;
// The busiest processes first, at most 12.
std::vector<ProcessInfo> top_processes(std::vector<ProcessInfo> all);

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_git_repo = false;
};
struct DirListing {
  std::string path;
  std::optional<std::string> parent;  // written as null when none
  std::vector<DirEntry> entries;
};

struct DailyStats {
  std::string day;  // "%Y-%m-%d"
  std::uint32_t turns = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;  // written as null when none
  bool online = false;
  DeviceRole role = DeviceRole::Full;
  std::optional<bool> approval_key_weak;     // left out when the device has no approval key
  bool stale = false;                        // written only when true
};
// Not online and 90 days (7,776,000,000 ms) or more since it was last seen,
// or since it was paired when it was never seen.
bool device_is_stale(bool online, std::optional<std::int64_t> last_seen_at, std::int64_t paired_at,
                     std::int64_t now_ms);

struct PendingDevice {
  std::string id;
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::string> number;  // written as null when none
  std::int64_t expires_at = 0;
};

struct PairingOfferInfo {
  std::string uri;
  std::string code;
  std::int64_t expires_at = 0;
  std::string qr_svg;
  std::string computer_name;
  bool closed = false;                   // written only when true
  std::optional<PendingDevice> pending;  // left out when none
};

struct LimitWindow {
  std::string kind;  // "session" or "week"
  std::optional<std::string> scope;
  double used_percent = 0;
  std::optional<std::int64_t> resets_at;
};
struct ProviderLimits {
  agent::Provider provider;
  std::optional<std::string> plan;
  std::vector<LimitWindow> windows;
  std::optional<std::string> error;
  std::int64_t fetched_at = 0;
};

struct ReleaseItem {
  std::optional<std::string> title_en;  // left out when none
  std::optional<std::string> body_en;   // left out when none
  std::optional<std::string> icon;      // left out when none
  std::string title;                    // required
  std::string body;                     // empty when missing
  bool operator==(const ReleaseItem&) const = default;
};
struct ReleaseNote {
  std::string version;
  std::string date;
  std::vector<ReleaseItem> items;
  bool operator==(const ReleaseNote&) const = default;
};
// Reads the built-in release notes (a JSON array of notes); fails on the
// first broken note with the reader's text and position.
std::vector<ReleaseNote> read_release_notes(std::string_view text);

TW_SYSTEM_RECORD(ServerInfo);
TW_SYSTEM_RECORD(DiskInfo);
TW_SYSTEM_RECORD(ProcessInfo);
TW_SYSTEM_RECORD(SystemSnapshot);
TW_SYSTEM_RECORD(DirEntry);
TW_SYSTEM_RECORD(DirListing);
TW_SYSTEM_RECORD(DailyStats);
TW_SYSTEM_RECORD(DeviceInfo);
TW_SYSTEM_RECORD(PendingDevice);
TW_SYSTEM_RECORD(PairingOfferInfo);
TW_SYSTEM_RECORD(LimitWindow);
TW_SYSTEM_RECORD(ProviderLimits);
TW_SYSTEM_RECORD(ReleaseItem);
TW_SYSTEM_RECORD(ReleaseNote);

#undef TW_SYSTEM_RECORD

}  // namespace tw_protocol::system
