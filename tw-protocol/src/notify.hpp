#pragma once
// Notification preferences of a paired phone and the records of the
// notify.set_prefs and notify.test methods.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::notify {

// The category of a notification: the index of the phone's switch that
// decides about it (`NotifyPrefs::is_on`). Index 9 has no switch and is
// always on.
enum class NotifyCategory : std::uint8_t {
  Permission = 0,
  Question = 1,
  Reminder = 2,
  TurnDone = 3,
  AgentError = 4,
  RateLimit = 5,
  JobOutput = 6,
  JobFailed = 7,
  JobMissed = 8,
  Always = 9,
  HostStatus = 10,
  Disk = 11,
  Digest = 12,
  LiveActivity = 13,
  Update = 14,
};

struct QuietHours {
  std::uint32_t start_min = 0;
  std::uint32_t end_min = 0;
  bool operator==(const QuietHours&) const = default;
};
struct NotifyPrefs {
  std::optional<QuietHours> quiet;
  std::string timezone;
  std::map<std::string, bool> categories;  // written in ascending key order
  bool operator==(const NotifyPrefs&) const = default;
  // Whether notifications of category index `category` are switched on.
  bool is_on(std::uint8_t category) const;
  bool is_on(NotifyCategory category) const { return is_on(static_cast<std::uint8_t>(category)); }
};
// notify.set_prefs: the preferences themselves, read from an object.
struct SetNotifyPrefs {
  NotifyPrefs prefs;
};
struct SendTestNotification {};
struct TestNotificationResult {
  bool sent = false;
  std::optional<std::string> reason;  // written as null when none
};

void read_json(json::Reader& r, QuietHours& v);
void write_json(json::Writer& w, const QuietHours& v);
void read_json(json::Reader& r, NotifyPrefs& v);
void write_json(json::Writer& w, const NotifyPrefs& v);
void read_json(json::Reader& r, SetNotifyPrefs& v);
void write_json(json::Writer& w, const SetNotifyPrefs& v);
void read_json(json::Reader& r, SendTestNotification& v);
void write_json(json::Writer& w, const SendTestNotification& v);
void read_json(json::Reader& r, TestNotificationResult& v);
void write_json(json::Writer& w, const TestNotificationResult& v);

}  // namespace tw_protocol::notify
