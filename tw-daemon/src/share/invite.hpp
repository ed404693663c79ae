#pragma once
// The invitation of a shared session: a single-use code of eight symbols,
// valid for five minutes, that the host shows as a URI and a QR code and
// the guest presents in its first handshake message.
//
// The invitation lives in the host's session record and is only read and
// changed under the share manager's lock, so it needs no lock of its own.
// `check` counts failed attempts: the fifth closes the invitation and locks
// it for 30 seconds, after which it refuses every code for good. A used
// invitation is closed too; nothing reopens one.
//
// `offer` and `check` cannot fail; `info` throws tw::Error "invite does not
// fit in a QR code" (the encoder's error as its cause).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::share::invite {

inline constexpr std::int64_t kLifeMs = 300'000;
inline constexpr std::uint32_t kMaxTries = 5;
inline constexpr std::int64_t kLockMs = 30'000;

enum class Check : std::uint8_t { Accepted, Refused, Locked };

struct Invite {
  std::string code;  // plain form, 8 symbols
  std::int64_t expires_at = 0;
  std::int64_t locked_until = 0;
  std::uint32_t tries = 0;  // stops at its largest value
  bool closed = false;

  // A fresh invitation made at `now_ms` (a clock before 1970 counts as 0).
  static Invite make(std::int64_t now_ms);

  // What the URI carries: copies of the code and the name, and the address.
  tw_p2p::share::ShareOffer offer(const tw_p2p::EndpointAddr& addr, std::string_view computer_name) const;
  // The form shown to clients: the URI, its QR code (no quiet zone), the
  // code as XXXX-XXXX and the expiry.
  tw_protocol::share::ShareInviteInfo info(const tw_p2p::share::ShareOffer& offer) const;
  // Checks a presented code at `now_ms` (only letters and digits count, in
  // any case, compared in constant time) and counts a failure.
  Check check(std::string_view presented, std::int64_t now_ms);
};

}  // namespace tarnwell::share::invite
