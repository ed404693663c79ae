// Verifying a release manifest of 1 MiB that carries embedded signatures:
// the detached check over the raw bytes, the strict manifest read, the
// canonical body and the embedded check. The raw baseline does the same work
// with bare nlohmann-json (parse, compact dump of its sorted objects) and two
// bare libsodium verifications; "ratio" is the cost of our layer.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/update.hpp"

namespace crypto = tw_protocol::push::crypto;
namespace up = tw_protocol::update;

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Fixture {
  crypto::SigningKey signer{crypto::random<32>()};
  std::string key = crypto::encode_b64(crypto::bytes(signer.public_key()));
  std::string body;
  std::string detached;
  crypto::Signature detached_raw{};
  crypto::Signature embedded_raw{};

  Fixture() {
    // About 1 MiB of release entries the daemon does not know, as a release
    // server might list its history: texts with non-ASCII, numbers, nesting.
    std::string unsigned_body = R"({"version":"1.4.0","released_at":"2026-12-01T10:00:00Z","notes":"Yeni s\u00fcr\u00fcm","history":[)";
    for (int i = 0; unsigned_body.size() < (1u << 20) - 200; ++i) {
      if (i) unsigned_body += ',';
      unsigned_body += R"({"version":"0.)" + std::to_string(i) + R"(.0","size":)" + std::to_string(1000003 * i) +
                       R"(,"ratio":)" + std::to_string(i) + R"(.25,"title":"G\u00fcncelleme \u00e7\u0131kt\u0131 )" +
                       std::to_string(i) + R"(","tags":["mac","win"],"z":null,"a":true})";
    }
    unsigned_body += R"(],"mac":{"url":"https://example.test/T.dmg","sha256":"00","size":123}})";
    const std::string canonical = up::signing::canonical_body(unsigned_body);
    embedded_raw = signer.sign("tarnwell-update-body-v2\n" + canonical);
    body = R"({"signatures":[{"key_id":")" + key + R"(","sig":")" + crypto::encode_b64(crypto::bytes(embedded_raw)) +
           "\"}]," + unsigned_body.substr(1);
    detached_raw = signer.sign("tarnwell-update-v1\n" + body);
    detached = crypto::encode_b64(crypto::bytes(detached_raw));
  }
};

void BM_VerifyManifest1MiB(benchmark::State& state) {
  const Fixture f;
  const crypto::PublicKey pk = f.signer.public_key();
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(up::signing::verify(f.body, f.detached, f.key)); },
      [&] {
        const std::string first = "tarnwell-update-v1\n" + f.body;
        benchmark::DoNotOptimize(
            crypto_sign_verify_detached(f.detached_raw.data(), u8(first), first.size(), pk.data()));
        nlohmann::json v = nlohmann::json::parse(f.body);
        v.erase("signatures");
        const std::string second = "tarnwell-update-body-v2\n" + v.dump();
        benchmark::DoNotOptimize(
            crypto_sign_verify_detached(f.embedded_raw.data(), u8(second), second.size(), pk.data()));
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_VerifyManifest1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
