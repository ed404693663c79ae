/*
 * Makes the short-lived Ed25519 keys that sign a shared session's digests, and checks signatures
 * and the certificates that tie such a key to an endpoint key. verify checks the key and decodes
 * the signature before handing both to verify_valid; certified takes the same path over the
 * message that certify signed. Each copy of a SessionKey holds its own secret bytes and wipes them
 * when destroyed.
 */
#include "tw-daemon/src/share/keys.hpp"

#include <cstring>

#include <sodium.h>

#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::share::keys {

namespace {

void ensure_sodium() {
  // The function-local static makes sodium_init run once, even when several threads arrive
  // together.
  static const int ok = sodium_init();
  (void)ok;
}

std::string as_text(const Bytes32& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The certificate message: label, zero byte, the session public key.
std::string certificate_message(const Bytes32& session_key) {
  // certify and certified both build the message here, so they cannot differ. The zero byte ends
  // the label before the raw key bytes.
  std::string m(sas::kSessionKeyLabel);
  m.push_back('\0');
  m += as_text(session_key);
  return m;
}

}  // namespace

SessionKey SessionKey::generate() {
  Bytes32 seed{};
  tw::random_bytes(seed.data(), seed.size());
  SessionKey k = from_seed(seed);
  // The seed alone rebuilds the secret key, so this stack copy is wiped too.
  sodium_memzero(seed.data(), seed.size());
  return k;
}

SessionKey SessionKey::from_seed(const Bytes32& seed) {
  ensure_sodium();
  SessionKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_, seed.data());
  return k;
}

SessionKey::SessionKey(const SessionKey& o) : public_(o.public_) { std::memcpy(secret_, o.secret_, sizeof secret_); }

SessionKey& SessionKey::operator=(const SessionKey& o) {
  if (this != &o) {
    std::memcpy(secret_, o.secret_, sizeof secret_);
    public_ = o.public_;
  }
  return *this;
}

SessionKey::~SessionKey() { sodium_memzero(secret_, sizeof secret_); }

std::string SessionKey::public_hex() const { return sas::hex(public_); }

std::string SessionKey::sign(const Bytes32& digest) const {
  sas::Bytes64 sig{};
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_);
  return sas::hex(sig);
}

bool valid_key(const Bytes32& key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify(const Bytes32& key, std::string_view message, std::string_view signature) {
  if (!valid_key(key)) return false;
  const std::optional<sas::Bytes64> sig = sas::unhex64(signature);
  if (!sig) return false;
  return verify_valid(key, message, *sig);
}

bool verify_valid(const Bytes32& key, std::string_view message, const sas::Bytes64& signature) {
  // libsodium's verifier is the strict one: small-order R and S >= L refused.
  return tw_p2p::proof::verify(key, message, signature);
}

std::string certify(const tw_p2p::SecretKey& endpoint, const Bytes32& session_key) {
  return sas::hex(tw_p2p::proof::sign(endpoint.seed(), certificate_message(session_key)));
}

bool certified(const Bytes32& endpoint_key, const Bytes32& session_key, std::string_view signature) {
  return verify(endpoint_key, certificate_message(session_key), signature);
}

}  // namespace tarnwell::share::keys
