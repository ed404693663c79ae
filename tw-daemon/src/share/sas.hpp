#pragma once
// The digests of a shared session: the labelled digest rule every compared
// or signed value is built with, the twelve digits both people compare, the
// guest's nonce commitment, the resume and terms digests, the capped grant
// bytes and the hex text of keys, nonces and signatures.
//
// Labelled digest: SHA-256 over the label's ASCII bytes, one zero byte, then
// the fields in the digest's order. A variable-length field goes in with a
// 4-byte big-endian length (`prefixed`); a fixed-width one goes in raw. The
// fields are fed one by one into a running state, never joined first.
//
// Everything here is a pure function over its arguments: no lock, no I/O,
// callable from any thread. Decoders report bad input as an absent result
// and never throw; nothing else here fails.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "tw-protocol/src/share_common.hpp"

namespace tarnwell::share::sas {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;
using GrantBytes = std::array<std::uint8_t, tw_protocol::share::kCapabilityCount>;

inline constexpr std::string_view kSasLabel = "tarnwell-share-sas/1";
inline constexpr std::string_view kResumeLabel = "tarnwell-share-resume/1";
inline constexpr std::string_view kAcceptLabel = "tarnwell-share-accept/1";
inline constexpr std::string_view kLogLabel = "tarnwell-share-log/1";
inline constexpr std::string_view kChainLabel = "tarnwell-share-chain/1";
// Not a digest label: the prefix of a session-key certificate (keys.hpp).
inline constexpr std::string_view kSessionKeyLabel = "tarnwell-share-session-key/1";

// Lower-case hex, two digits per byte; empty for no bytes.
std::string hex(std::string_view bytes);
std::string hex(std::span<const std::uint8_t> bytes);
// Hex of either case decoding to exactly 32 (64) bytes; absent for an odd
// length, a character that is not a hex digit, or another byte count.
std::optional<Bytes32> unhex32(std::string_view text);
std::optional<Bytes64> unhex64(std::string_view text);

// ---- The labelled digest rule ----

// Starts `st` with the label and its zero byte.
void begin(crypto_hash_sha256_state& st, std::string_view label);
// One variable-length field: its length as 4 bytes big-endian, then its bytes.
void prefixed(crypto_hash_sha256_state& st, std::string_view field);
void prefixed(crypto_hash_sha256_state& st, std::span<const std::uint8_t> field);
// One fixed-width field, as it is.
void raw(crypto_hash_sha256_state& st, std::span<const std::uint8_t> field);
void raw_u32(crypto_hash_sha256_state& st, std::uint32_t v);  // big-endian
void raw_i64(crypto_hash_sha256_state& st, std::int64_t v);   // big-endian, two's complement
Bytes32 finish(crypto_hash_sha256_state& st);
// Plain SHA-256, no label.
Bytes32 sha256(std::string_view bytes);

// ---- The twelve digits ----

// Always in this order, whichever side computes.
struct SasInputs {
  std::string session_id;  // the host's id
  Bytes32 host_endpoint{};
  Bytes32 guest_endpoint{};
  Bytes32 host_session{};
  Bytes32 guest_session{};
  Bytes32 host_nonce{};
  Bytes32 guest_nonce{};
};
// The 12 decimal digits of the inputs: the first 8 digest bytes as a
// big-endian number modulo 10^12.
std::string digits(const SasInputs& in);
// `n` modulo 10^12 as exactly 12 digits, zero-padded on the left.
std::string twelve_digits(std::uint64_t n);
// Runs of four characters from the left joined by one space.
std::string grouped(std::string_view text);

// ---- Commitment ----

// The guest's commitment to its nonce: hex of plain SHA-256 of the nonce.
std::string commitment(const Bytes32& nonce);
// Whether `commitment` (hex of either case) is the hash of `nonce`,
// compared in constant time.
bool commit_matches(std::string_view commitment, const Bytes32& nonce);

// ---- Resume and terms ----

inline constexpr std::uint8_t kResumeRequest = 1;  // the guest's request
inline constexpr std::uint8_t kResumeAnswer = 0;   // the host's answer
Bytes32 resume_digest(std::string_view session_id, std::int64_t at_ms, std::uint8_t direction);

// What both sides sign when the terms are accepted. The grants go in capped
// whatever the caller passes; the rules' update time takes no part.
struct TermsInputs {
  std::string session_id;
  Bytes32 host_endpoint{};
  Bytes32 guest_endpoint{};
  Bytes32 host_session{};
  Bytes32 guest_session{};
  tw_protocol::share::SessionRules rules;  // version and text; not its update time
  tw_protocol::share::Grants host_grants;
  tw_protocol::share::Grants guest_grants;
  std::int64_t ends_at = 0;
};
Bytes32 accept_digest(const TermsInputs& in);

// One level number per capability, in capability order.
GrantBytes grant_bytes(const tw_protocol::share::Grants& grants);
// Read and edit as they are; command, git, delete and network 1 for ask or
// allow, 0 for off; screen always 0.
GrantBytes capped(GrantBytes bytes);

}  // namespace tarnwell::share::sas
