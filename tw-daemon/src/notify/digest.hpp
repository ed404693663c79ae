#pragma once
// The daily digest's pure parts: which phones are due now, the computer's
// local midnight, and the ledger of the days already decided. The pass
// itself is `Notifier::digest` (digest.cpp); tests and the benchmark call
// these directly.
//
// Time zones: a phone's zone is an IANA name read through date/tz; an empty
// name, or one that names no zone, means the computer's own zone, which is
// always read through the C library (TZ honoured, as the usage rows' days).
// Nothing here throws.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace date {
class time_zone;
}

namespace tarnwell::notify {

// The zone of the tz database with exactly this IANA name (letter case
// included); none for an empty or unknown name. The one lookup of zone names:
// also away mode's, the job schedules' and the usage limits'.
const date::time_zone* find_zone(std::string_view name);

// Device id → the device-local date ("%Y-%m-%d") of its last decided digest.
using DigestLedger = std::map<std::string, std::string, std::less<>>;

// A phone due for its digest, with its local date.
struct DigestDue {
  std::string device_id;
  std::string date;
  bool operator==(const DigestDue&) const = default;
};

// The phones of `pairs` (device id, zone name) whose local time at
// `now_ms` (Unix milliseconds) lies in 18:00..18:59 and whose ledger entry
// is not that local date, in the order of `pairs`.
std::vector<DigestDue> digest_due(const std::vector<std::pair<std::string, std::string>>& pairs, int64_t now_ms,
                                  const DigestLedger& sent);

// The start of the computer's local day of `now_ms`, in Unix milliseconds;
// 0 when that midnight is not exactly one instant (skipped or repeated by a
// clock change).
int64_t local_midnight_ms(int64_t now_ms);

// The ledger in `text`: empty when missing or not one JSON object of texts
// (only white space may follow it).
DigestLedger read_digest_ledger(const std::optional<std::string>& text);
// The ledger as compact JSON.
std::string write_digest_ledger(const DigestLedger& ledger);

// The key of the ledger's setting.
inline constexpr std::string_view kDigestSent = "notify.digest_sent";

}  // namespace tarnwell::notify
