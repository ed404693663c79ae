#pragma once
// Signing keys of a shared session.
//
// A `SessionKey` is a fresh Ed25519 key pair made for one handshake. It
// lives only in memory, in the session that made it (its secret half is
// wiped when the key is destroyed), and signs 32-byte digests (sas.hpp):
// the resume request or answer and the accepted terms. Its public half
// travels as 64 hex digits and is bound to the computer by a certificate:
// the endpoint key's signature over "tarnwell-share-session-key/1", a zero
// byte and the 32 public-key bytes.
//
// Verification is strict: the public key must be a valid point of the main
// subgroup (no small-order or non-canonical encoding), and a signature whose
// R is of small order or whose S is not below the group order is refused.
// Verifiers answer false for any bad input and never throw; signing with a
// valid key cannot fail. A key is used by one task at a time (the session's
// owner, under its lock); the functions keep no state.
#include <string>
#include <string_view>

#include "tw-daemon/src/share/sas.hpp"
#include "tw-p2p/src/endpoint.hpp"

namespace tarnwell::share::keys {

using sas::Bytes32;

class SessionKey {
 public:
  // A fresh key pair from the OS random source.
  static SessionKey generate();
  // The key pair of a 32-byte seed (tests, known vectors).
  static SessionKey from_seed(const Bytes32& seed);

  SessionKey(const SessionKey& o);
  SessionKey& operator=(const SessionKey& o);
  ~SessionKey();

  const Bytes32& public_key() const { return public_; }
  // The public key as 64 lower-case hex digits.
  std::string public_hex() const;
  // The signature over the 32 digest bytes themselves, as 128 hex digits.
  std::string sign(const Bytes32& digest) const;

 private:
  SessionKey() = default;
  unsigned char secret_[64] = {};  // libsodium's secret key: seed then public key
  Bytes32 public_{};
};

// Whether 32 bytes are an Ed25519 public key we accept: a canonical point of
// the main subgroup, not of small order.
bool valid_key(const Bytes32& key);
// Strict Ed25519 verification of `signature` (128 hex digits, either case)
// over `message` by `key`.
bool verify(const Bytes32& key, std::string_view message, std::string_view signature);
// The same for a key the caller has already found `valid_key` and a
// signature already read from its hex digits: a walk over many lines of
// one key checks the key once.
bool verify_valid(const Bytes32& key, std::string_view message, const sas::Bytes64& signature);

// The endpoint key's certificate for a session public key, as 128 hex digits.
std::string certify(const tw_p2p::SecretKey& endpoint, const Bytes32& session_key);
// Whether `signature` certifies `session_key` for the endpoint `endpoint_key`.
bool certified(const Bytes32& endpoint_key, const Bytes32& session_key, std::string_view signature);

}  // namespace tarnwell::share::keys
