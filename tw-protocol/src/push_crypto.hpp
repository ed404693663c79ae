#pragma once
// Every cryptographic building block of the push path, and the byte-string
// checks the device approvals share with it:
//  - the texts the daemon signs for the push gateway (`request_message`) and
//    the bytes a phone signs to register (`registration_message`);
//  - sealing a payload for one phone: v1 is `seal_aad` under the phone's
//    content key with additional data "tarnwell-push-v1", v2 seals under a key
//    derived from it (HKDF-SHA256, info "tarnwell-push-v2/seal") and binds the
//    `SealV2` header (`push_aad`); both give nonce ‖ ciphertext ‖ 16-byte tag
//    (ChaCha20-Poly1305, IETF form with a 96-bit nonce);
//  - collapse ids: the first 22 characters of URL-safe base64 of an
//    HMAC-SHA256, so the phone can replace a notification without learning
//    its key;
//  - small helpers used across the daemon: `hex`, `sha256`, `verify`,
//    `unb64`, `random`, standard base64, and the Ed25519 `SigningKey`.
//
// Everything here is pure apart from `random` and keeps no state; every
// function may run on any thread at the same time. Failures are
// `CryptoError`s (tw::Error) whose `kind()` tells them apart:
// "invalid base64 in {name}", "{name} must be {n} bytes",
// "signature does not verify". Functions documented as unable to fail do not
// throw for inputs of the stated sizes. A failing system random source ends
// the process (libsodium aborts); it is never reported as an error.
//
// libsodium does SHA-256, HMAC, Ed25519, ChaCha20-Poly1305 and base64;
// OpenSSL 3's EVP_KDF "HKDF" does HKDF-SHA256 (libsodium 1.0.18 has none).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/error.hpp"

namespace tw_protocol::push {
struct SealV2;
}

namespace tw_protocol::push::crypto {

using Key = std::array<std::uint8_t, 32>;        // content keys, derived keys, Ed25519 seeds
using Nonce = std::array<std::uint8_t, 12>;
using PublicKey = std::array<std::uint8_t, 32>;  // Ed25519
using Signature = std::array<std::uint8_t, 64>;  // Ed25519
using Digest = std::array<std::uint8_t, 32>;     // SHA-256, HMAC-SHA256

class CryptoError : public tw::Error {
 public:
  enum class Kind : std::uint8_t { Base64, Length, BadSignature, BadCiphertext };
  CryptoError(Kind kind, std::string message) : tw::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  static CryptoError invalid_base64(std::string_view label);                      // "invalid base64 in {label}"
  static CryptoError wrong_length(std::string_view label, std::size_t expected);  // "{label} must be {n} bytes"
  static CryptoError bad_signature();                                             // "signature does not verify"
  static CryptoError bad_ciphertext();                                            // "ciphertext does not decrypt"

 private:
  Kind kind_;
};

// A byte array seen as a byte string.
template <std::size_t N>
std::string_view bytes(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// ---- Helpers used across the daemon ----

// Lower-case hexadecimal, two characters per byte; empty input gives "".
std::string hex(std::string_view bytes);
Digest sha256(std::string_view bytes);
// Ed25519 verification (libsodium's strict form). Any signature that does not
// verify, and a public key that is no valid point, throws `BadSignature`.
void verify(const PublicKey& key, std::string_view message, const Signature& sig);

// The bytes of `text` (white space around it removed first), which must be
// standard base64 of exactly `len` bytes with canonical padding. `label`
// names the value in the error. Only ASCII white space is removed.
std::string decode_b64_len(std::string_view text, std::size_t len, std::string_view label);
// `decode_b64_len` after removing Unicode white space (U+00A0, U+2028, ...)
// from both ends: `Base64` for a text that is not canonical padded standard
// base64, `Length` when it decodes to other than N bytes.
std::string unb64(std::size_t n, std::string_view name, std::string_view text);
template <std::size_t N>
std::array<std::uint8_t, N> unb64(std::string_view name, std::string_view text) {
  const std::string raw = unb64(N, name, text);
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(raw[i]);
  return out;
}
// Standard base64 with padding.
std::string encode_b64(std::string_view bytes);
// URL-safe base64 ("-", "_") without padding.
std::string encode_b64url(std::string_view bytes);

// N bytes from the operating system's secure random source.
template <std::size_t N>
std::array<std::uint8_t, N> random();
extern template std::array<std::uint8_t, 12> random<12>();
extern template std::array<std::uint8_t, 32> random<32>();

// ---- Primitives (exposed for their standard vectors) ----

Digest hmac_sha256(std::string_view key, std::string_view message);
// HKDF-SHA256 (extract, then expand) to `length` bytes (at most 8160); an
// empty salt is the RFC's default salt of 32 zero bytes.
std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length);

// An Ed25519 key pair derived from its 32-byte seed. The secret half is wiped
// when the value goes; it is never written anywhere by this type.
class SigningKey {
 public:
  explicit SigningKey(const Key& seed);
  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();
  const PublicKey& public_key() const noexcept { return public_; }
  // The deterministic signature over `message`.
  Signature sign(std::string_view message) const;

 private:
  std::array<std::uint8_t, 64> secret_;  // libsodium's form: seed ‖ public key
  PublicKey public_;
};

// ---- Signed texts ----

// Six lines joined by "\n" (none after the last): "tarnwell-push-req-v1",
// method, path, `ts` in decimal, nonce, hex SHA-256 of the body (of zero
// bytes for an empty body).
std::string request_message(std::string_view method, std::string_view path, std::uint64_t ts, std::string_view nonce,
                            std::string_view body);
// "tarnwell-push-register-v1" "\n", the sender key, SHA-256 of the token with
// A-Z lower-cased, the environment byte (0 sandbox, 1 production), the topic,
// "\n", `ts` as 8 bytes big-endian.
std::string registration_message(const PublicKey& sender, std::string_view token, std::uint8_t env,
                                 std::string_view topic, std::uint64_t ts);

// ---- Sealing ----

// Nonce ‖ ChaCha20-Poly1305 ciphertext of `plaintext` ‖ tag, authenticating
// `aad`: 28 bytes more than the plaintext.
std::string seal_aad(const Key& key, const Nonce& nonce, std::string_view aad, std::string_view plaintext);
// "tarnwell-push-v2", then kind and computer id each after its byte length
// (8 bytes big-endian), then the counter (8 bytes big-endian).
std::string push_aad(const SealV2& seal);
// `seal_aad` under HKDF(content key, info "tarnwell-push-v2/seal") with
// `push_aad(seal)` as additional data.
std::string seal_v2_with_nonce(const Key& content_key, const SealV2& seal, const Nonce& nonce,
                               std::string_view plaintext);

// ---- Collapse ids ----

// The first 22 characters of unpadded URL-safe base64 of HMAC-SHA256(key, id).
std::string collapse_id(const Key& key, std::string_view id);
// `collapse_id` under HKDF(content key, info "tarnwell-push-v2/collapse").
std::string collapse_id_v2(const Key& content_key, std::string_view id);

}  // namespace tw_protocol::push::crypto
