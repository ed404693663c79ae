/*
 * Writes a ShareOffer as invitation text and reads one back. Writing drops or shortens what does
 * not fit, while reading checks the fields in payload order and throws at the first bad one. Both
 * directions put the relay through the same may_travel rule, so a relay that the writer would
 * leave out is also ignored when it arrives. A view moves forward over the decoded payload as
 * fields are consumed, and it must end up empty.
 */
#include "tw-p2p/src/share.hpp"

#include <sodium.h>


#include <algorithm>

#include "tw-p2p/src/frame.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/url.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tw_p2p::share {

namespace {

constexpr std::uint8_t kVersion = 1;

// Covers U+0000 to U+001F, then U+007F to U+009F, which is DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view s) {
  // next_code_point moves `i` past the character it returns, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();)
    if (is_control(tw::next_code_point(s, i))) return true;
  return false;
}

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    // `at` keeps the start of the character, so its bytes are copied unchanged rather than encoded
    // again.
    if (!is_control(tw::next_code_point(s, i))) out.append(s.substr(at, i - at));
  }
  return out;
}

bool is_alpha_num(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A host name of non-empty labels of letters, digits, '-' and '_', whose
// last label a URL parser would not read as a number (an IPv4 part), and
// without punycode labels, which a URL parser decodes and may refuse.
bool plain_host_name(std::string_view host) {
  if (host.empty()) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // Refuses an empty host part such as the one in "a..b" or after the final dot of "localhost.".
    // It also means `last` is not empty when the number tests below run.
    if (label.empty()) return false;
    // OR with 0x20 folds an ASCII letter to lower case, so "XN--" is caught as well as "xn--".
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-')
      return false;
    for (char c : label)
      if (!is_alpha_num(c) && c != '-' && c != '_') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const bool decimal = last.find_first_not_of("0123456789") == std::string_view::npos;
  // A bare "0x" counts as hexadecimal too, since no character follows that could disprove it. So
  // "relay.0x1f" is refused here and "relay.12" by the decimal test.
  const bool hexadecimal = last.size() >= 2 && last[0] == '0' && (last[1] | 0x20) == 'x' &&
                           last.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
  return !decimal && !hexadecimal;
}

bool port_in_range(std::string_view port) {
  // Five digits reach at most 99999, which fits `unsigned`, so the length test must come before
  // the sum. An empty port gives 0 and passes.
  if (port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= 65535;
}

// Applies the relay rule to a parsed URL: the scheme, user info, port and path are tested first,
// then the host decides whether it is loopback. https passes with any accepted host, http just
// with a loopback one.
bool may_travel(const boost::urls::url_view& url) {
  using boost::urls::host_type;
  const bool https = url.scheme_id() == boost::urls::scheme::https;
  const bool http = url.scheme_id() == boost::urls::scheme::http;
  if (!(https || http) || !url.has_authority() || url.has_userinfo()) return false;
  if (url.has_port() && !port_in_range(url.port())) return false;
  // Boost.URL 1.81 reads "1.2.3.4.5" as the address 1.2.3.4 and the path ".5".
  const std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  bool loopback = false;
  switch (url.host_type()) {
    case host_type::ipv4:
      loopback = url.host_ipv4_address().to_bytes()[0] == 127;
      break;
    case host_type::ipv6:
      loopback = url.host_ipv6_address().is_loopback();
      break;
    case host_type::name: {
      // The host is taken still encoded, so a percent escape fails plain_host_name on its '%'
      // instead of being decoded into another name.
      const std::string_view host = url.encoded_host();
      if (!plain_host_name(host)) return false;
      std::string lower(host);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      loopback = lower == "localhost";
      break;
    }
    default:
      return false;
  }
  return https || loopback;
}

// The UTF-8 check's error for `bytes`, through the one length-prefixed reader.
void check_utf8(std::string_view bytes) {
  // The length goes into one byte, so `bytes` must not exceed 255; the caller passes 8. The string
  // read is discarded, as just the exception matters.
  std::string field(1, static_cast<char>(bytes.size()));
  field.append(bytes);
  Reader(field).string();
}

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// RFC 4648 base32 of any letter case; fails "invite is corrupted" outside
// the alphabet or when the text is not what the encoder writes.
std::string base32_decode(std::string_view body) {
  std::string upper(body);
  std::string out;
  out.reserve(upper.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    unsigned v;
    if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
    else if (c >= '2' && c <= '7') v = static_cast<unsigned>(c - '2' + 26);
    else throw tw::Error("invite is corrupted");
    // Each character adds five bits, and a byte leaves from the top once eight are held. For "MZ",
    // 12 and 25 give 409 with 10 bits; 409 >> 2 is 102, the byte 'f', and two bits remain. Older
    // bits shifted out of `acc` have already been written.
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Encoding again exposes leftover bits that are not zero and surplus characters. "MY" and "MZ"
  // both decode to 'f', but the encoder writes "MY", so "MZ" is refused.
  if (base32_encode(out) != upper) throw tw::Error("invite is corrupted");
  return out;
}

}  // namespace

bool relay_may_travel(std::string_view text) {
  const auto parsed = tw::parse_absolute_url(text);
  return parsed && may_travel(*parsed);
}

std::string ShareOffer::to_uri() const {
  std::string out = offer_head(kVersion, addr, code);
  std::string_view relay = first_relay(addr, kMaxRelayBytes);
  // Tested after the cut to 255 bytes, so the text that is judged is exactly the text that is
  // written. An empty relay still writes its length byte, 0.
  if (!relay_may_travel(relay)) relay = {};
  out.push_back(static_cast<char>(relay.size()));
  out.append(relay);

  // Invalid UTF-8 is replaced first so that the control filter sees whole characters. The cut
  // comes last, so removed characters use up none of the 40 bytes.
  const std::string clean = without_controls(tw::lossy_utf8(name));
  const std::string_view cut = cut_utf8(clean, kMaxNameBytes);
  out.push_back(static_cast<char>(cut.size()));
  out.append(cut);

  std::vector<IpAddr> lan;
  for (const auto& a : addr.addrs) {
    const auto* ip = std::get_if<IpAddr>(&a);
    if (ip && is_private_v4(ip->ip)) lan.push_back(*ip);
  }
  // Sorting makes the two chosen addresses independent of their order in `addr`. The comparison
  // relies on the private IPv4 filter above, since to_v4 throws for an IPv6 address.
  std::sort(lan.begin(), lan.end(), [](const IpAddr& x, const IpAddr& y) {
    const auto xb = x.ip.to_v4().to_bytes(), yb = y.ip.to_v4().to_bytes();
    return xb != yb ? xb < yb : x.port < y.port;
  });
  if (lan.size() > 2) lan.resize(2);
  append_addresses(out, lan);
  return std::string(kInvitePrefix) + base32_encode(out);
}

ShareOffer ShareOffer::parse(std::string_view text) {
  // Checked before trimming and decoding, so the input size bounds all later work.
  if (text.size() > kMaxInviteText) throw tw::Error("shared invite is too large");
  const std::string_view trimmed = tw::trim_unicode(text);
  if (!trimmed.starts_with(kInvitePrefix)) throw tw::Error("not a tarnwell share invite");
  // `payload` owns the bytes that `p` views, so it must live until parsing ends. The prefix is
  // matched with its exact case; just the base32 body may vary.
  const std::string payload = base32_decode(trimmed.substr(kInvitePrefix.size()));
  std::string_view p = payload;

  if (p.empty()) throw tw::Error("truncated");
  // The version is checked before the length, so a short payload of another version reports the
  // version and not "truncated".
  if (byte_at(p, 0) != kVersion) throw tw::Error("invite is from another version; update the app");
  if (p.size() < 33) throw tw::Error("truncated");
  ShareOffer offer;
  std::copy(p.begin() + 1, p.begin() + 33, offer.addr.id.begin());
  // sodium_init returns 1 when the library is already set up, so just a negative result is a
  // failure.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(offer.addr.id.data()) != 1)
    throw tw::Error("bad endpoint id", {"not a valid ed25519 public key"});
  p.remove_prefix(33);

  if (p.size() < 8) throw tw::Error("truncated");
  const std::string_view code = p.substr(0, 8);
  // Runs before the alphabet test so that broken UTF-8 gives its own error instead of "bad invite
  // code".
  check_utf8(code);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) throw tw::Error("bad invite code");
  offer.code = std::string(code);
  p.remove_prefix(8);

  // The fields after the code, through the length-prefixed reader.
  Reader reader(p);
  const std::string relay = reader.string();
  offer.name = reader.string();
  if (offer.name.size() > kMaxNameBytes || has_control(offer.name)) throw tw::Error("bad name");
  if (!relay.empty()) {
    const auto parsed = tw::parse_absolute_url(relay);
    if (!parsed) throw tw::Error("bad relay url", {parsed.error().message()});
    // A well-formed URL that may not travel is skipped without an error, and the guest is left
    // with the addresses. The relay is added here, ahead of them, to keep the order promised for
    // `addr`.
    if (may_travel(*parsed)) offer.addr.addrs.push_back(RelayAddr{relay});
  }
  // The reader advanced its own position, so `p` is moved to match: with 30 bytes at the start and
  // 13 remaining, it skips 17.
  p = p.substr(p.size() - reader.remaining());

  if (p.empty()) throw tw::Error("truncated");
  const std::size_t count = byte_at(p, 0);
  if (count > 2) throw tw::Error("too many addresses");
  p.remove_prefix(1);
  std::vector<IpAddr> seen;
  for (std::size_t i = 0; i < count; ++i) {
    if (p.size() < 6) throw tw::Error("truncated");
    const boost::asio::ip::address_v4 v4(
        boost::asio::ip::address_v4::bytes_type{byte_at(p, 0), byte_at(p, 1), byte_at(p, 2), byte_at(p, 3)});
    // The port's high byte comes first: 0x1F and 0x90 give 0x1F90, which is 8080.
    const IpAddr ip{boost::asio::ip::address(v4), static_cast<std::uint16_t>(byte_at(p, 4) << 8 | byte_at(p, 5))};
    if (!is_private_v4(ip.ip)) throw tw::Error("address is not on a local network");
    p.remove_prefix(6);
    // A repeated address still counts towards `count` and uses its six bytes, but it is stored
    // once.
    if (std::none_of(seen.begin(), seen.end(), [&](const IpAddr& s) { return s.ip == ip.ip && s.port == ip.port; }))
      seen.push_back(ip);
  }
  if (!p.empty()) throw tw::Error("invite has trailing data");
  for (const IpAddr& ip : seen) offer.addr.addrs.push_back(ip);
  return offer;
}

}  // namespace tw_p2p::share
