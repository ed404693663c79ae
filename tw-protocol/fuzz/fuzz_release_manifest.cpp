// libFuzzer target for release manifests as the update check downloads
// them: the input is a manifest body, signed here with a fixed key so that
// the reader behind the signature check is reached. Any body must give a
// manifest or a tw::Error, never a crash; the canonical body of the
// embedded scheme reads back to itself.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/update.hpp"

namespace {

namespace up = tw_protocol::update;
namespace crypto = tw_protocol::push::crypto;

struct ManifestFuzzKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_text;
  ManifestFuzzKey() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    key_text = crypto::encode_b64(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return crypto::encode_b64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ManifestFuzzKey key;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string signature = key.sign(std::string(up::signing::kDetachedLabel) + "\n" + std::string(body));
  try {
    (void)up::signing::verify(body, signature, key.key_text);
  } catch (const tw::Error&) {
  }
  std::string canonical;
  try {
    canonical = up::signing::canonical_body(body);
  } catch (const std::exception&) {
    return 0;
  }
  if (up::signing::canonical_body(canonical) != canonical) std::abort();
  return 0;
}
