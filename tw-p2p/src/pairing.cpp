/*
 * Makes and tidies pairing codes, writes endpoint addresses as JSON and packs a pairing offer into
 * a compact URI. PairingOffer::payload joins a fixed head, the relay, the computer name and a few
 * private addresses into one binary string, which to_uri encodes as base32. Variable parts carry a
 * one-byte length or count in front, so each is limited before it is appended. Field order and
 * widths are the format itself: a change to them changes what a reader must expect.
 */
#include "tw-p2p/src/pairing.hpp"

#include <algorithm>

#include "tw-protocol/src/base/random.hpp"

namespace tw_p2p {

std::string new_pairing_code(const ByteSource& source) {
  std::array<std::uint8_t, 32> pool{};
  // Starting at the end makes the first pass fill the pool. The same test refills it when rejected
  // bytes have used up all 32.
  std::size_t used = pool.size();
  std::string code;
  code.reserve(8);
  while (code.size() < 8) {
    if (used == pool.size()) {
      source(std::span<std::uint8_t>(pool));
      used = 0;
    }
    const std::uint8_t b = pool[used++];
    if (b >= 248) continue;  // 248 = 8 x 31: the rest keeps every symbol equally likely
    code.push_back(kCodeAlphabet[b % 31]);
  }
  return code;
}

std::string new_pairing_code() {
  return new_pairing_code([](std::span<std::uint8_t> out) { tw::random_bytes(out.data(), out.size()); });
}

std::string format_code(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  std::string out(code.substr(0, 4));
  out.push_back('-');
  out.append(code.substr(4));
  return out;
}

// Keeps ASCII letters and digits only, so "ab3d-9k" becomes "AB3D9K" and the dash from format_code
// disappears again.
std::string normalize_code(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string base32_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  // Bits already written stay in the upper part and are masked off. At most 4 are pending when a
  // byte arrives, so the 12 bits in use always fit.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // Left-over bits are filled with zeros on the right and no padding sign follows: the single byte
  // 0xFF gives 31 and then 28, "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

namespace {

std::string socket_text(const IpAddr& a) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (a.ip.is_v6()) return "[" + a.ip.to_string() + "]:" + std::to_string(a.port);
  return a.ip.to_string() + ":" + std::to_string(a.port);
}

}  // namespace

bool is_private_v4(const boost::asio::ip::address& ip) {
  if (!ip.is_v4()) return false;
  const auto o = ip.to_v4().to_bytes();
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte left out. While it is a continuation byte, the cut would split a
  // character and moves back: "aé" (3 bytes) with max 2 becomes "a".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

void write_json(tw_protocol::json::Writer& w, const EndpointAddr& v) {
  w.begin_object();
  w.plain_key("id");
  w.string(tw::hex(v.id.data(), v.id.size()));
  w.plain_key("addrs");
  w.begin_array();
  for (const auto& a : v.addrs) {
    w.begin_object();
    if (const auto* r = std::get_if<RelayAddr>(&a)) {
      w.plain_key("Relay");
      w.string(r->url);
    } else if (const auto* ip = std::get_if<IpAddr>(&a)) {
      w.plain_key("Ip");
      w.string(socket_text(*ip));
    } else {
      w.plain_key("Custom");
      w.value(std::get<CustomAddr>(a).fields);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string offer_head(std::uint8_t format, const EndpointAddr& addr, std::string_view code) {
  std::string out;
  out.push_back(static_cast<char>(format));
  out.append(reinterpret_cast<const char*>(addr.id.data()), addr.id.size());
  std::string code_bytes = normalize_code(code);
  // Pads a short code with spaces and cuts a long one, so the code field is always 8 bytes.
  code_bytes.resize(8, ' ');
  out += code_bytes;
  return out;
}

// The result is a view into `addr` and must not outlive it; it is empty when no relay is listed.
std::string_view first_relay(const EndpointAddr& addr, std::size_t max) {
  for (const auto& a : addr.addrs)
    if (const auto* r = std::get_if<RelayAddr>(&a)) return std::string_view(r->url).substr(0, max);
  return {};
}

void append_addresses(std::string& out, const std::vector<IpAddr>& lan) {
  out.push_back(static_cast<char>(lan.size()));
  for (const IpAddr& ip : lan) {
    // to_v4 throws for an IPv6 address, so the list must hold IPv4 only, as payload() ensures.
    // Port 4433 is written as 0x11 0x51.
    const auto o = ip.ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(o.data()), o.size());
    out.push_back(static_cast<char>(ip.port >> 8));
    out.push_back(static_cast<char>(ip.port & 0xFF));
  }
}

std::string PairingOffer::payload() const {
  std::string out = offer_head(2, addr, code);
  const std::string_view relay = first_relay(addr, 255);
  out.push_back(static_cast<char>(relay.size()));
  out.append(relay);

  std::string_view name = cut_utf8(computer_name, 40);
  out.push_back(static_cast<char>(name.size()));
  out.append(name);

  std::vector<IpAddr> lan;
  for (const auto& a : addr.addrs) {
    const auto* ip = std::get_if<IpAddr>(&a);
    // The first two private IPv4 addresses in list order are taken; other direct addresses stay
    // out of the offer.
    if (ip && is_private_v4(ip->ip) && lan.size() < 2) lan.push_back(*ip);
  }
  append_addresses(out, lan);
  return out;
}

// Base32 yields only capital letters and the digits 2 to 7, so nothing needs escaping in the URI.
std::string PairingOffer::to_uri() const { return "tarnwell://pair/" + base32_encode(payload()); }

}  // namespace tw_p2p
