#pragma once
// How away mode shapes notifications: what a phone in each away mode gets of
// a notification kind (`delivery`), and the kinds whose delivery away mode
// decides instead of the phone's category switches (`controls`).
//
// Both are pure, allocate nothing and never fail. Kinds are compared byte
// for byte; any other text (another letter case included) is an unknown kind.
// A caller that decides for many phones looks the kind up once (`kind_of`)
// and asks with the `Kind` it got: the same answers, without the name.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tw-daemon/src/away/periods.hpp"

namespace tarnwell::away {

// What one phone gets of a notification, in this order.
enum class AwayDelivery : std::uint8_t {
  Normal,           // delivered as usual, with sound when asked
  Silent,           // delivered without sound
  Held,             // not delivered, and not kept for later
  TaskResultsOnly,  // delivered only under a key beginning "task:", else held
};

namespace policy {

inline constexpr AwayDelivery kNormal = AwayDelivery::Normal;
inline constexpr AwayDelivery kSilent = AwayDelivery::Silent;
inline constexpr AwayDelivery kHeld = AwayDelivery::Held;
inline constexpr AwayDelivery kTaskOnly = AwayDelivery::TaskResultsOnly;

// What the policy decides for one notification kind, in every mode.
struct Kind {
  // Not away, short break, meeting, sleep, and a mode this build does not know.
  std::array<AwayDelivery, 5> by_mode{};
  bool controlled = false;
};

// The decisions for `kind` (one lookup in a table of the known kinds).
Kind kind_of(std::string_view kind) noexcept;

// Whether away mode decides about notifications of `kind` (the phone's
// category switches are then not consulted).
bool controls(std::string_view kind) noexcept;
inline bool controls(const Kind& kind) noexcept { return kind.controlled; }

// The delivery of `kind` to a phone in `mode` (none: not away).
AwayDelivery delivery(std::optional<AwayMode> mode, std::string_view kind) noexcept;
AwayDelivery delivery(std::optional<AwayMode> mode, const Kind& kind) noexcept;

// Whether a phone given `value` receives the notification with identity
// `key`: Held never, TaskResultsOnly only for keys beginning "task:".
bool keeps(AwayDelivery value, std::string_view key) noexcept;

}  // namespace policy
}  // namespace tarnwell::away
