#pragma once
// The invitation to a shared session: what a guest needs to reach the host
// and prove it holds the invitation, as one line of text.
//
// "tarnwell://share/" followed by base32 (RFC 4648, no padding; written in
// upper case, read in any case) of a binary payload: version 1, the host
// endpoint's 32-byte Ed25519 key, the 8-byte code, the relay URL (one
// length byte, at most 255 bytes, empty for none), the host computer's name
// (one length byte, at most 40 bytes of UTF-8, no control character), then
// a count (0 to 2) of 6-byte private IPv4 socket addresses (address bytes,
// port big-endian). Nothing may follow.
//
// Only a relay that cannot steer the guest elsewhere travels: https, or
// http to this computer (127.0.0.0/8, ::1, localhost) for loopback tests,
// with a plain host name or IP address. `to_uri` writes an empty relay for
// any other; `parse` drops any other (the offer then has no relay URL), and
// fails "bad relay url" only for a text that is not a URL at all.
//
// Both operations are pure and callable from any thread. `to_uri` cannot
// fail; `parse` throws tw::Error with one of the texts listed at it.
#include <string>
#include <string_view>

#include "tw-p2p/src/pairing.hpp"

namespace tw_p2p::share {

inline constexpr std::string_view kInvitePrefix = "tarnwell://share/";
inline constexpr std::size_t kMaxInviteText = 16384;
inline constexpr std::size_t kMaxNameBytes = 40;
inline constexpr std::size_t kMaxRelayBytes = 255;

struct ShareOffer {
  std::string code;  // after parse: 8 characters of A-Z, 0-9
  std::string name;  // after parse: at most 40 bytes, no control character
  EndpointAddr addr; // after parse: the relay (when any) first, then the addresses

  // The URI. The code is normalised and cut or space-padded to 8; control
  // characters leave the name, which is then cut to 40 bytes on a character
  // boundary (invalid UTF-8 first becomes U+FFFD); the first relay is cut to
  // 255 bytes and written only when it may travel (above); the private IPv4
  // addresses are sorted by address, then port, and the first two written.
  std::string to_uri() const;

  // Reads an invitation. Fails with "shared invite is too large" (over
  // 16384 bytes before trimming), "not a tarnwell share invite", "invite is
  // corrupted" (outside the alphabet, or a body no encoder writes), "invite
  // is from another version; update the app", "truncated", "bad endpoint
  // id" (cause: why the key is refused), "bad invite code", the UTF-8
  // check's error, "bad name", "bad relay url" (cause: the URL parser's
  // error), "too many addresses", "address is not on a local network" or
  // "invite has trailing data". An address written twice is kept once.
  static ShareOffer parse(std::string_view text);
};

// Whether a relay URL may travel in an invitation (see above). A text that
// is not an absolute URL is not.
bool relay_may_travel(std::string_view url);

}  // namespace tw_p2p::share
