/*
 * Ties the notification preference types to JSON through static field tables and decides whether a
 * category is switched on. The tables drive the record codecs, while the map of switches and the
 * set-preferences request have hand-written ones. `is_on` looks for a stored switch under the
 * category's name and falls back to a bit mask, so the name array and the mask must keep the same
 * index order.
 */
#include "tw-protocol/src/notify.hpp"

#include <array>

namespace tw_protocol::json {
// A map of switches: an object whose values are booleans.
void read_json(Reader& r, std::map<std::string, bool>& v);
void write_json(Writer& w, const std::map<std::string, bool>& v);

// Earlier entries are dropped first, and of a repeated key the last value stays.
void read_json(Reader& r, std::map<std::string, bool>& v) {
  v.clear();
  r.begin_object("a map");
  std::string_view key;
  while (r.next_key(key)) {
    // Copied before the value is read, so the entry does not depend on the reader's view staying
    // valid.
    std::string k(key);
    bool b = false;
    read_json(r, b);
    v[std::move(k)] = b;
  }
}

void write_json(Writer& w, const std::map<std::string, bool>& v) {
  w.begin_object();
  for (const auto& [k, b] : v) {
    w.key(k);
    w.boolean(b);
  }
  w.end_object();
}
}  // namespace tw_protocol::json

namespace tw_protocol::notify {

namespace json = tw_protocol::json;
using json::defaulted;
using json::nullable;
using json::required;

namespace {
const json::Record<QuietHours> kQuietHours{"QuietHours", {
    required<&QuietHours::start_min>("start_min"),
    required<&QuietHours::end_min>("end_min"),
}};
const json::Record<NotifyPrefs> kNotifyPrefs{"NotifyPrefs", {
    json::defaulted_optional<&NotifyPrefs::quiet>("quiet"),
    defaulted<&NotifyPrefs::timezone>("timezone"),
    defaulted<&NotifyPrefs::categories>("categories"),
}};
const json::Record<SendTestNotification> kSendTestNotification{"SendTestNotification", {}};
const json::Record<TestNotificationResult> kTestNotificationResult{"TestNotificationResult", {
    required<&TestNotificationResult::sent>("sent"),
    nullable<&TestNotificationResult::reason>("reason"),
}};

// Category names by index; index 9 has none and is always on.
constexpr std::array<std::string_view, 15> kCategoryNames{
    "permission", "question", "reminder", "turn_done", "agent_error", "rate_limit", "job_output", "job_failed",
    "job_missed", "", "host_status", "disk", "digest", "live_activity", "update"};
// Bit i is the default of category i. Bits 3, 5 and 8 are clear, so turn_done, rate_limit and
// job_missed start switched off.
constexpr std::uint32_t kDefaultMask = 0x7ed7;
}  // namespace

TW_JSON_RECORD(QuietHours, kQuietHours)
TW_JSON_RECORD(NotifyPrefs, kNotifyPrefs)
TW_JSON_RECORD(SendTestNotification, kSendTestNotification)
TW_JSON_RECORD(TestNotificationResult, kTestNotificationResult)

void read_json(json::Reader& r, SetNotifyPrefs& v) {
  // The preferences are the params object itself (no array form).
  r.begin_object("struct SetNotifyPrefs");
  kNotifyPrefs.read_members(r, &v.prefs);
}

void write_json(json::Writer& w, const SetNotifyPrefs& v) { write_json(w, v.prefs); }

// Index 9 is answered first because its name is empty, and the range check guards both the array
// and the shift. With no stored switch, category 3 gives 0x7ed7 >> 3 = 0xfda, whose low bit is 0:
// off.
bool NotifyPrefs::is_on(std::uint8_t category) const {
  if (category == 9) return true;
  if (category >= kCategoryNames.size()) return false;
  auto it = categories.find(std::string(kCategoryNames[category]));
  if (it != categories.end()) return it->second;
  return (kDefaultMask >> category) & 1;
}

}  // namespace tw_protocol::notify
