// Self-update's hot paths.
//
// Verifying a release manifest of 1 MiB that carries embedded signatures:
// the detached check over the raw bytes, the strict manifest read, the
// canonical body and the embedded check. The raw baseline does the same work
// with bare nlohmann-json (parse, compact dump of its sorted objects) and two
// bare libsodium verifications; "ratio" is the cost of our layer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-daemon/src/update/fetch.hpp"
#include "tw-daemon/tests/python_peer.hpp"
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

// Downloading a 32 MiB installer from the loopback release server
// (tests/peers/release_server.py, HTTPS) with the update's download client,
// its body gathered into a buffer reserved at the declared size as the
// download does. The raw baseline is bare libcurl fetching the same file
// into nothing, as `curl -o /dev/null` does.
class ReleaseServer : public tarnwell::testing::PythonPeer {
 public:
  ReleaseServer()
      : PythonPeer((std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/peers/release_server.py").string()) {}
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
};

tw::Task<std::size_t> fetch_all(std::shared_ptr<tarnwell::update::Fetcher> client, std::string url, std::size_t size) {
  auto get = client->get(url);
  auto response = co_await std::move(get);
  std::string bytes;
  bytes.reserve(size);
  for (;;) {
    auto next = response->chunk();
    auto piece = co_await std::move(next);
    if (!piece) break;
    bytes += *piece;
  }
  co_return bytes.size();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_DownloadInstaller32MiB(benchmark::State& state) {
  constexpr std::size_t kSize = 32u << 20;
  ReleaseServer server;
  if (!server.ready()) {
    state.SkipWithError("the release server did not start (python3 with the cryptography package?)");
    return;
  }
  server.command({{"op", "blob"}, {"path", "/T.dmg"}, {"size", kSize}});
  const std::string url = server.url("/T.dmg");
  tarnwell::update::FetchOptions options;
  options.connect = std::chrono::seconds(30);
  options.idle = std::chrono::seconds(60);
  options.extra_trust_pem = server.cert_pem();
  const std::string pem = server.cert_pem();
  tw_bench::against_raw(
      state,
      [&] {
        boost::asio::io_context io;
        std::size_t got = 0;
        boost::asio::co_spawn(io, fetch_all(tarnwell::update::Fetcher::create(options), url, kSize),
                              [&](std::exception_ptr e, std::size_t n) {
                                if (!e) got = n;
                              });
        io.run();
        if (got != kSize) state.SkipWithError("short download");
      },
      [&] {
        CURL* e = curl_easy_init();
        curl_blob ca{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
        if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("curl failed");
        curl_easy_cleanup(e);
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadInstaller32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
