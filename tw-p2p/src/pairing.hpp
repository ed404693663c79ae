#pragma once
// Pairing codes, base32 and the pairing offer a phone scans.
//
// A code is eight symbols of "ABCDEFGHJKMNPQRSTUVWXYZ23456789" (no I, L, O,
// 0, 1) drawn without bias, shown as XXXX-XXXX and compared in its
// normalised form (ASCII letters and digits, upper case). The share
// invitations draw, show and normalise their codes with the same functions.
//
// The offer is a binary record (format byte 2, endpoint key, code, relay,
// computer name, up to two private IPv4 addresses) in base32 behind
// "tarnwell://pair/". It also defines the endpoint address record the hello
// answer carries as "current_addr".
//
// Nothing here fails on valid input; the OS random source used for codes
// ends the process when it fails (libsodium aborts).
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tw-protocol/src/json/json.hpp"

namespace tw_p2p {

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Fills its argument with random bytes.
using ByteSource = std::function<void(std::span<std::uint8_t>)>;

// A fresh 8-symbol code. Bytes come in pools of 32 from `source`; bytes of
// 248 or more are discarded, the rest taken modulo 31.
std::string new_pairing_code(const ByteSource& source);
// The same from the OS random source.
std::string new_pairing_code();
// "ABCD-EFGH" for a text of exactly 8 bytes; any other text unchanged.
std::string format_code(std::string_view code);
// The ASCII letters (upper-cased) and digits of `text`, everything else dropped.
std::string normalize_code(std::string_view text);
// RFC 4648 base32, upper case, without padding.
std::string base32_encode(std::string_view bytes);
// Whether `ip` is an IPv4 address of 10/8, 172.16/12 or 192.168/16.
bool is_private_v4(const boost::asio::ip::address& ip);
// At most `max` bytes of `s`, the cut moved back to the start of a character.
std::string_view cut_utf8(std::string_view s, std::size_t max);

// The peer-to-peer endpoint's address: its public key and the ways to reach it.
using PublicKey = std::array<std::uint8_t, 32>;
struct RelayAddr {
  std::string url;
};
struct IpAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};
// An address kind of the endpoint library, kept as the library wrote it.
struct CustomAddr {
  tw_protocol::json::Value fields;
};
using TransportAddr = std::variant<RelayAddr, IpAddr, CustomAddr>;
struct EndpointAddr {
  PublicKey id{};
  std::vector<TransportAddr> addrs;  // in the endpoint's order
};
// {"id":"<64 hex>","addrs":[{"Relay":"url"},{"Ip":"10.0.0.2:7000"},{"Custom":{...}}]};
// IPv6 socket addresses are bracketed.
void write_json(tw_protocol::json::Writer& w, const EndpointAddr& v);

// The start every offer payload shares: the format byte, the endpoint key
// and the code normalised, then cut or space-padded to 8 bytes.
std::string offer_head(std::uint8_t format, const EndpointAddr& addr, std::string_view code);
// The address's first relay URL cut to `max` bytes; empty when it has none.
std::string_view first_relay(const EndpointAddr& addr, std::size_t max);

// The count byte, then per address its 4 IPv4 bytes and its port big-endian.
void append_addresses(std::string& out, const std::vector<IpAddr>& lan);

// What a phone needs to reach this daemon and pair.
struct PairingOffer {
  EndpointAddr addr;
  std::string code;           // as drawn; normalised and padded to 8 when written
  std::string computer_name;  // cut to 40 bytes on a character boundary when written

  // The binary payload: 2, key, code (8 bytes, space-padded), relay URL
  // (first relay, at most 255 bytes), name, private IPv4 addresses (at most
  // two, from 10/8, 172.16/12 and 192.168/16).
  std::string payload() const;
  // "tarnwell://pair/" + base32 of the payload.
  std::string to_uri() const;
};

}  // namespace tw_p2p
