#pragma once
// Away sessions as the notifier runs them (notify/away.cpp, away_clock.cpp).
//
// A phone starts, changes and ends its away session through
// `Notifier::set_away` and `end_away`; the away clock (`Notifier::away_clock`,
// every 5 s) ends the sessions whose end time passed, pushes the queued
// "While you were away" summaries of the outbox and, during a short break,
// one "Done" notice per finished task. Every change of a session holds the
// notifier's away lock from its first read of the session row to the
// `away_changed` event and the live-activity refresh that follow.
//
// Here: how the end of a "sleep" session is found, the phone's next local
// 08:00. A zone is seen only through its UTC offset at an instant, so tests
// can hand in zones of their own (`Notifier::Seams::zones`); the daemon's
// lookup is the system's tz database, matched by exact name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tarnwell::notify {

// The UTC offset in seconds in force at a UTC instant (seconds since the epoch).
using ZoneOffset = std::function<std::int64_t(std::int64_t utc_s)>;
// A zone by its exact IANA name; none when there is no such zone.
using ZoneLookup = std::function<std::optional<ZoneOffset>(std::string_view name)>;

// The system's tz database (date/tz over /usr/share/zoneinfo).
ZoneLookup system_zones();

// The first local 08:00 of `zone` later than `now_ms`, searched on the local
// day of `now_ms` and the two days after it. A day whose clocks jump over
// 08:00 ends at the first minute after it that exists (up to 10:59); when
// 08:00 occurs twice the earlier instant is taken. Throws tw::Error "invalid
// time" (now out of the representable years), "invalid date" (day arithmetic
// overflows) or "cannot find next local 08:00".
std::int64_t next_local_eight(const ZoneOffset& zone, std::int64_t now_ms);

}  // namespace tarnwell::notify
