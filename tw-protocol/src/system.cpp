/*
 * Defines the JSON forms of the system records and the small computations that belong to them. A
 * key table per record feeds the macros in the middle, and nested records, lists and F32 values
 * are reached through their own read_json and write_json. F32 is written by hand, because its
 * number has to go through a text form to stay short. The remaining functions build the feature
 * list, rank processes, judge whether a device is stale and read release notes; they work on their
 * arguments and constant tables alone.
 */
#include "tw-protocol/src/system.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tw_protocol::system {

namespace json = tw_protocol::json;
using json::defaulted;
using json::non_empty;
using json::nullable;
using json::omitted;
using json::required;

namespace {

// A word's position is the enumerator's value, so the order must follow DeviceRole. parse_role
// spells the same words out again; a new role has to be added in both places.
const json::Enum<DeviceRole> kDeviceRole{"DeviceRole", {"full", "approve", "view"}};

// "stale" is written only when true.
bool flag_empty(const bool& b) { return !b; }

// Makes a field definition for a flag that is written only when set. It starts from an ordinary
// defaulted field, so a missing key is accepted on reading, and then replaces the test that
// decides whether the value counts as empty.
template <auto M>
json::FieldDef only_true(std::string_view key) {
  using C = typename json::detail::member<M>::Class;
  json::FieldDef f = json::field<M>(key, json::Presence::Default);
  // The record arrives as an untyped pointer and is cast back to the class that owns M. The
  // definition may therefore stand only in the table of that class.
  f.empty = [](const void* o) { return flag_empty(static_cast<const C*>(o)->*M); };
  return f;
}

// With no optional member set, the text ends in "owner_name":null,"push_sender_key":null and has
// no default_mode key.
const json::Record<ServerInfo> kServerInfo{"ServerInfo", {
    required<&ServerInfo::protocol>("protocol"),
    required<&ServerInfo::version>("version"),
    required<&ServerInfo::hostname>("hostname"),
    required<&ServerInfo::home_dir>("home_dir"),
    required<&ServerInfo::started_at>("started_at"),
    required<&ServerInfo::features>("features"),
    nullable<&ServerInfo::owner_name>("owner_name"),
    nullable<&ServerInfo::push_sender_key>("push_sender_key"),
    omitted<&ServerInfo::default_mode>("default_mode"),
}};
const json::Record<DiskInfo> kDiskInfo{"DiskInfo", {
    required<&DiskInfo::mount>("mount"),
    required<&DiskInfo::used>("used"),
    required<&DiskInfo::total>("total"),
}};
const json::Record<ProcessInfo> kProcessInfo{"ProcessInfo", {
    required<&ProcessInfo::pid>("pid"),
    required<&ProcessInfo::name>("name"),
    required<&ProcessInfo::cpu_percent>("cpu_percent"),
    required<&ProcessInfo::memory>("memory"),
}};
// Required governs reading only: cpu_percent is an F32, so a non-finite value is still written as
// null under its key.
const json::Record<SystemSnapshot> kSystemSnapshot{"SystemSnapshot", {
    required<&SystemSnapshot::hostname>("hostname"),
    required<&SystemSnapshot::os_version>("os_version"),
    required<&SystemSnapshot::uptime_secs>("uptime_secs"),
    required<&SystemSnapshot::cpu_percent>("cpu_percent"),
    required<&SystemSnapshot::cpu_count>("cpu_count"),
    required<&SystemSnapshot::load_avg>("load_avg"),
    required<&SystemSnapshot::memory_used>("memory_used"),
    required<&SystemSnapshot::memory_total>("memory_total"),
    required<&SystemSnapshot::disks>("disks"),
    nullable<&SystemSnapshot::battery_percent>("battery_percent"),
    required<&SystemSnapshot::top_processes>("top_processes"),
    required<&SystemSnapshot::taken_at>("taken_at"),
}};
const json::Record<DirEntry> kDirEntry{"DirEntry", {
    required<&DirEntry::name>("name"),
    required<&DirEntry::path>("path"),
    required<&DirEntry::is_dir>("is_dir"),
    required<&DirEntry::is_git_repo>("is_git_repo"),
}};
const json::Record<DirListing> kDirListing{"DirListing", {
    required<&DirListing::path>("path"),
    nullable<&DirListing::parent>("parent"),
    required<&DirListing::entries>("entries"),
}};
const json::Record<DailyStats> kDailyStats{"DailyStats", {
    required<&DailyStats::day>("day"),
    required<&DailyStats::turns>("turns"),
    required<&DailyStats::input_tokens>("input_tokens"),
    required<&DailyStats::output_tokens>("output_tokens"),
    required<&DailyStats::cost_usd>("cost_usd"),
}};
// approval_key_weak has three visible states, since false is written and only none drops the key.
// For stale, false and a missing key mean the same.
const json::Record<DeviceInfo> kDeviceInfo{"DeviceInfo", {
    required<&DeviceInfo::id>("id"),
    required<&DeviceInfo::name>("name"),
    required<&DeviceInfo::platform>("platform"),
    required<&DeviceInfo::paired_at>("paired_at"),
    nullable<&DeviceInfo::last_seen_at>("last_seen_at"),
    required<&DeviceInfo::online>("online"),
    required<&DeviceInfo::role>("role"),
    omitted<&DeviceInfo::approval_key_weak>("approval_key_weak"),
    only_true<&DeviceInfo::stale>("stale"),
}};
const json::Record<PendingDevice> kPendingDevice{"PendingDevice", {
    required<&PendingDevice::id>("id"),
    required<&PendingDevice::device_id>("device_id"),
    required<&PendingDevice::name>("name"),
    required<&PendingDevice::platform>("platform"),
    nullable<&PendingDevice::number>("number"),
    required<&PendingDevice::expires_at>("expires_at"),
}};
// An offer that is open and has no pending device is written with the first five keys alone.
const json::Record<PairingOfferInfo> kPairingOfferInfo{"PairingOfferInfo", {
    required<&PairingOfferInfo::uri>("uri"),
    required<&PairingOfferInfo::code>("code"),
    required<&PairingOfferInfo::expires_at>("expires_at"),
    required<&PairingOfferInfo::qr_svg>("qr_svg"),
    required<&PairingOfferInfo::computer_name>("computer_name"),
    only_true<&PairingOfferInfo::closed>("closed"),
    omitted<&PairingOfferInfo::pending>("pending"),
}};
const json::Record<LimitWindow> kLimitWindow{"LimitWindow", {
    required<&LimitWindow::kind>("kind"),
    nullable<&LimitWindow::scope>("scope"),
    required<&LimitWindow::used_percent>("used_percent"),
    nullable<&LimitWindow::resets_at>("resets_at"),
}};
const json::Record<ProviderLimits> kProviderLimits{"ProviderLimits", {
    required<&ProviderLimits::provider>("provider"),
    nullable<&ProviderLimits::plan>("plan"),
    required<&ProviderLimits::windows>("windows"),
    nullable<&ProviderLimits::error>("error"),
    required<&ProviderLimits::fetched_at>("fetched_at"),
}};
const json::Record<ReleaseItem> kReleaseItem{"ReleaseItem", {
    omitted<&ReleaseItem::title_en>("title_en"),
    omitted<&ReleaseItem::body_en>("body_en"),
    omitted<&ReleaseItem::icon>("icon"),
    required<&ReleaseItem::title>("title"),
    defaulted<&ReleaseItem::body>("body"),
}};
const json::Record<ReleaseNote> kReleaseNote{"ReleaseNote", {
    required<&ReleaseNote::version>("version"),
    required<&ReleaseNote::date>("date"),
    required<&ReleaseNote::items>("items"),
}};

// The array size must equal the number of words. Too many words do not compile, but a size that is
// too large leaves empty entries at the end, which server_features would pass on as empty feature
// names.
constexpr std::array<std::string_view, 28> kFixedFeatures{
    "away", "jobs", "permissions", "text_delta_offsets", "p2p", "notify", "trust", "screen", "queue",
    "screen_stream", "limits", "clipboard", "images", "acp", "interests", "background", "task_output",
    "journal", "release_notes", "update", "update_manifest_v2", "provider_switch", "steer",
    "respond_digest", "command_len", "local_ticket", "device_approval", "pairing_confirm"};
constexpr std::array<std::string_view, 5> kPushFeatures{"push", "live_activity", "live_computer", "live_sealed",
                                                        "seal_v2"};

}  // namespace

// These stand outside the unnamed namespace because they define the functions declared in the
// header, while the tables they use stay local.
TW_JSON_ENUM(DeviceRole, kDeviceRole)
TW_JSON_RECORD(ServerInfo, kServerInfo)
TW_JSON_RECORD(DiskInfo, kDiskInfo)
TW_JSON_RECORD(ProcessInfo, kProcessInfo)
TW_JSON_RECORD(SystemSnapshot, kSystemSnapshot)
TW_JSON_RECORD(DirEntry, kDirEntry)
TW_JSON_RECORD(DirListing, kDirListing)
TW_JSON_RECORD(DailyStats, kDailyStats)
TW_JSON_RECORD(DeviceInfo, kDeviceInfo)
TW_JSON_RECORD(PendingDevice, kPendingDevice)
TW_JSON_RECORD(PairingOfferInfo, kPairingOfferInfo)
TW_JSON_RECORD(LimitWindow, kLimitWindow)
TW_JSON_RECORD(ProviderLimits, kProviderLimits)
TW_JSON_RECORD(ReleaseItem, kReleaseItem)
TW_JSON_RECORD(ReleaseNote, kReleaseNote)

void read_json(json::Reader& r, F32& v) {
  // Reads at double precision and rounds to the nearest float, so 12.3 becomes the same float that
  // write_json turns back into 12.3.
  double d = 0;
  json::read_json(r, d);
  v.v = static_cast<float>(d);
}

void write_json(json::Writer& w, F32 v) {
  // JSON has no number for NaN or infinity, so null stands in for them.
  if (!std::isfinite(v.v)) {
    w.null();
    return;
  }
  // The shortest text that reads back as this float, as a double.
  char buf[32];
  // Without a precision argument to_chars gives the fewest digits that identify the float, which
  // fit easily in 32 bytes. For 12.3f the text is "12.3", and parsing it gives the double nearest
  // to 12.3; a direct cast would carry the float's rounding error into the output. The text has no
  // terminating zero, so res.ptr marks its end.
  auto res = std::to_chars(buf, buf + sizeof buf, v.v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  w.number(d);
}

std::string_view role_name(DeviceRole r) { return kDeviceRole.name(r); }

std::optional<DeviceRole> parse_role(std::string_view text) {
  if (text == "full") return DeviceRole::Full;
  if (text == "approve") return DeviceRole::Approve;
  if (text == "view") return DeviceRole::View;
  return std::nullopt;
}

// The order is fixed words, sharing word, push words. With both flags set the list has 28 + 1 + 5
// = 34 entries; with only the push gateway it has 33.
std::vector<std::string> server_features(bool sharing, bool push_gateway) {
  std::vector<std::string> out(kFixedFeatures.begin(), kFixedFeatures.end());
  if (sharing) out.emplace_back("shared_watch");
  if (push_gateway) out.insert(out.end(), kPushFeatures.begin(), kPushFeatures.end());
  return out;
}

namespace {

// The IEEE 754 total order of a float as a signed integer key: -NaN < -inf <
// ... < -0 < +0 < ... < +inf < +NaN. A plain `>` is no strict weak order
// once a NaN appears, which leaves a sort's result undefined.
std::int32_t total_order_key(float f) {
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // For a negative float the shift gives -1, and the unsigned shift turns that into the mask
  // 0x7FFFFFFF; for a positive one the mask is 0. Flipping the lower 31 bits reverses the order
  // among negatives, whose raw bits grow with magnitude. So -2.0f (0xC0000000) becomes 0xBFFFFFFF,
  // which is below 0xC07FFFFF, the key of -1.0f.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// Sorts its own copy in descending order, so the caller's list is untouched if it was not moved
// in. Processes with equal load keep their incoming order, and a positive NaN ranks above
// infinity.
std::vector<ProcessInfo> top_processes(std::vector<ProcessInfo> all) {
  std::stable_sort(all.begin(), all.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    return total_order_key(a.cpu_percent.v) > total_order_key(b.cpu_percent.v);
  });
  // The size test matters: resize on a shorter list would pad it with blank processes.
  if (all.size() > kTopProcesses) all.resize(kTopProcesses);
  return all;
}

bool device_is_stale(bool online, std::optional<std::int64_t> last_seen_at, std::int64_t paired_at,
                     std::int64_t now_ms) {
  // One millisecond less than 90 days, to go with the strict comparison below: a gap of
  // 7,775,999,999 is not stale, 7,776,000,000 is.
  constexpr std::int64_t kStaleAfterMs = 7'775'999'999;
  if (online) return false;
  std::int64_t since = last_seen_at.value_or(paired_at);
  // Saturating: a clock far before `since` is not stale.
  if (now_ms <= since) return false;
  // The difference is taken unsigned because two int64 values can lie further apart than int64 can
  // hold. The check above guarantees that it is positive.
  return static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(since) > static_cast<std::uint64_t>(kStaleAfterMs);
}

// Notes and their items are read through the tables above, so one item without a title fails the
// whole read.
std::vector<ReleaseNote> read_release_notes(std::string_view text) {
  return json::read_text<std::vector<ReleaseNote>>(text);
}

}  // namespace tw_protocol::system
