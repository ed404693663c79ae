// Push crypto hot paths: sealing a full-size notification (v1 and v2), the
// v2 collapse id, and signing a gateway request text. Each runs beside the
// bare libsodium call it wraps; "ratio" is the cost of our layer (for v2 and
// the collapse id that includes the HKDF key derivation on every call).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "bench/ratio.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace crypto = tw_protocol::push::crypto;

namespace {

constexpr std::size_t kPayload = 2300;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The bare AEAD into a reused buffer.
struct RawSeal {
  // One key and nonce are made per object and given to both sides of a benchmark, so the two
  // encrypt the same input.
  crypto::Key key = crypto::random<32>();
  crypto::Nonce nonce = crypto::random<12>();
  std::string plaintext = std::string(kPayload, 'p');
  // The 16 extra bytes hold the Poly1305 tag, which this call appends to the ciphertext: 2,300
  // bytes in, 2,316 out.
  std::string out = std::string(kPayload + 16, '\0');
  void operator()(std::string_view aad) {
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n, u8(plaintext),
                                              plaintext.size(), u8(aad), aad.size(), nullptr, nonce.data(),
                                              key.data());
    benchmark::DoNotOptimize(out.data());
  }
};

void BM_SealV1(benchmark::State& state) {
  RawSeal raw;
  tw_bench::against_raw(
      state,
      [&] { benchmark::DoNotOptimize(crypto::seal_aad(raw.key, raw.nonce, "tarnwell-push-v1", raw.plaintext)); },
      [&] { raw("tarnwell-push-v1"); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_SealV1);

void BM_SealV2(benchmark::State& state) {
  RawSeal raw;
  const tw_protocol::push::SealV2 seal{"permission", "computer-id-of-this-mac", 41};
  // Built once, outside the timing. The raw side gets this finished text, while the measured call
  // is handed `seal` itself.
  const std::string aad = crypto::push_aad(seal);
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(crypto::seal_v2_with_nonce(raw.key, seal, raw.nonce, raw.plaintext)); },
      [&] { raw(aad); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_SealV2);

void BM_CollapseIdV2(benchmark::State& state) {
  const crypto::Key key = crypto::random<32>();
  const std::string id = "req:0190f5b2-7c4e-7a10-9d2b-3f1e2a4b5c6d";
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(crypto::collapse_id_v2(key, id)); },
      [&] {
        // The bare MAC is keyed with `key` directly and stays as raw bytes in `mac`, so whatever
        // else `collapse_id_v2` does to make its id counts as the layer's cost.
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, key.data(), key.size());
        crypto_auth_hmacsha256_update(&st, u8(id), id.size());
        crypto_auth_hmacsha256_final(&st, mac);
        benchmark::DoNotOptimize(mac);
      });
}
BENCHMARK(BM_CollapseIdV2);

void BM_SignRequest(benchmark::State& state) {
  const crypto::SigningKey key(crypto::random<32>());
  const std::string body(kPayload, 'b');
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // Only the raw side signs this ready text; the measured side builds the same message again on
  // every call, so the ratio includes that work.
  const std::string text = crypto::request_message("POST", "/v1/push", 1700000000, nonce, body);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  // The raw key pair comes from its own seed. The signatures differ from those of `key`, but the
  // cost of Ed25519 signing depends on the message length and not on the key's value.
  const crypto::Key seed = crypto::random<32>();
  crypto_sign_seed_keypair(pk, sk, seed.data());
  tw_bench::against_raw(
      state,
      [&] { benchmark::DoNotOptimize(key.sign(crypto::request_message("POST", "/v1/push", 1700000000, nonce, body))); },
      [&] {
        // The length pointer may be null because an Ed25519 signature is always 64 bytes.
        crypto_sign_detached(sig, nullptr, u8(text), text.size(), sk);
        benchmark::DoNotOptimize(sig);
      });
  // libsodium's wipe is used since a plain memset just before the function returns could be
  // optimised away.
  sodium_memzero(sk, sizeof sk);
}
BENCHMARK(BM_SignRequest);

}  // namespace
