#pragma once
// How away mode shapes notifications: the kinds it controls, what a phone
// in each away mode gets of a kind (normal, silent, held, or only task
// notices), and a phone's current away mode as stored.
//
// `controls` and `delivery` are pure. `mode` reads the store and never
// fails: an unreadable store counts as "not away".
#include <cstdint>
#include <optional>
#include <string_view>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/away.hpp"

namespace tarnwell::away {

using tw_protocol::away::AwayMode;

// The mode of the device's running away period; none when it has none,
// when its period ended, or when the store cannot be read.
std::optional<AwayMode> mode(const store::Store& store, std::string_view device_id) noexcept;

namespace policy {

// What a phone gets of a notification.
inline constexpr std::uint8_t kNormal = 0;
inline constexpr std::uint8_t kSilent = 1;    // delivered without sound
inline constexpr std::uint8_t kHeld = 2;      // not delivered
inline constexpr std::uint8_t kTaskOnly = 3;  // delivered only under a "task:" collapse key

// Whether away mode decides about notifications of `kind` (the phone's
// category switches are then not consulted).
bool controls(std::string_view kind) noexcept;

// The delivery value of `kind` for a phone in `mode` (none: not away).
std::uint8_t delivery(std::optional<AwayMode> mode, std::string_view kind) noexcept;

}  // namespace policy
}  // namespace tarnwell::away
