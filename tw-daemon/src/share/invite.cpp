/*
 * Creates a single-use code, renders it for display and judges the codes presented against it. An
 * offer built from the invitation feeds `info`, while `check` alone changes the state afterwards.
 */
#include "tw-daemon/src/share/invite.hpp"

#include <algorithm>

#include "tw-daemon/src/qr.hpp"
#include "tw-p2p/src/pairing.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::share::invite {

Invite Invite::make(std::int64_t now_ms) {
  Invite i;
  i.code = tw_p2p::new_pairing_code();
  i.expires_at = std::max<std::int64_t>(now_ms, 0) + kLifeMs;
  return i;
}

tw_p2p::share::ShareOffer Invite::offer(const tw_p2p::EndpointAddr& addr, std::string_view computer_name) const {
  return tw_p2p::share::ShareOffer{code, std::string(computer_name), addr};
}

tw_protocol::share::ShareInviteInfo Invite::info(const tw_p2p::share::ShareOffer& offer) const {
  tw_protocol::share::ShareInviteInfo out;
  out.uri = offer.to_uri();
  out.qr_svg = qr::picture(out.uri, false, "invite does not fit in a QR code");
  out.code = tw_p2p::format_code(code);
  out.expires_at = expires_at;
  return out;
}

Check Invite::check(std::string_view presented, std::int64_t now_ms) {
  if (now_ms < locked_until) return Check::Locked;
  const bool equal = tw::equal_ct(tw_p2p::normalize_code(presented), code);
  // The expiry instant itself is already too late. A correct code that is late or already used
  // falls through and counts as a failure.
  if (!closed && equal && now_ms < expires_at) {
    closed = true;
    return Check::Accepted;
  }
  // Attempts during the lock return earlier and are not counted. Testing for equality locks only
  // once: a fifth failure at 1,000,000 locks until 1,030,000, and later ones are just refused.
  // Stopping at the maximum keeps the counter from wrapping round to five again.
  if (tries < std::numeric_limits<std::uint32_t>::max()) {
    ++tries;
    if (tries == kMaxTries) {
      closed = true;
      locked_until = now_ms + kLockMs;
    }
  }
  return Check::Refused;
}

}  // namespace tarnwell::share::invite
