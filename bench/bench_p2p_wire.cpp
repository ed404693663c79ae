// Phone-link wire costs: reading frames of 1 KiB and 1 MiB through the codec
// (bytes per second, and the ratio to a plain copy of the same bytes), and
// checking signed device approvals (verifications per second, and the ratio
// to one raw OpenSSL ECDSA verification).
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tw-daemon/src/approval.hpp"
#include "tw-p2p/src/frame.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace json = tw_protocol::json;
namespace crypto = tw_protocol::push::crypto;
using Clock = std::chrono::steady_clock;

// A receive half over bytes in memory, handing out what the reader asks for.
struct MemoryRecv : tw_p2p::RecvStream {
  std::string_view rest;
  tw::Task<std::size_t> read_some(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), rest.size());
    std::memcpy(buf.data(), rest.data(), n);
    rest.remove_prefix(n);
    co_return n;
  }
};

tw::Task<void> read_one(MemoryRecv& rx, std::size_t& got) {
  auto frame = co_await tw_p2p::read_frame(rx);
  got = frame ? frame->size() : 0;
}

// The plain baseline: the same bytes copied into a fresh string.
double raw_copy_ns(const std::string& wire) {
  constexpr int kRounds = 200;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::string copy(wire.data() + 4, wire.size() - 4);
    benchmark::DoNotOptimize(copy);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void BM_FrameRead(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  std::string wire = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
  wire.append(size, 'x');
  boost::asio::io_context io;
  MemoryRecv rx;
  std::size_t got = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    rx.rest = wire;
    boost::asio::co_spawn(io, read_one(rx, got), boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(got);
  }
  const double ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["vs_raw_copy"] = ours / raw_copy_ns(wire);
}
BENCHMARK(BM_FrameRead)->Arg(1024)->Arg(1024 * 1024);

struct Phone {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ~Phone() { EVP_PKEY_free(key); }
  std::string point() const {
    unsigned char p[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, p, sizeof p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  std::string der(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
    unsigned char out[80];
    std::size_t len = sizeof out;
    EVP_DigestSign(md, out, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  std::string rs(std::string_view message) const {
    const std::string d = der(message);
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(d.size()));
    unsigned char out[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<const char*>(out), 64);
  }
};

// Raw OpenSSL: one ECDSA verification with the key and DER signature ready.
double raw_verify_ns(const Phone& phone) {
  const std::string message = "tarnwell benchmark message";
  const std::string der = phone.der(message);
  constexpr int kRounds = 200;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, phone.key, nullptr);
    int ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    benchmark::DoNotOptimize(ok);
    EVP_MD_CTX_free(md);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

// A phone's signed screen.click checked by Challenges (decode, nonce lookup,
// canonical params, message, key import, verification). Issuing the nonce
// and signing happen outside the timing.
void BM_ApprovalVerify(benchmark::State& state) {
  Phone phone;
  const std::string key = crypto::encode_b64(phone.point());
  const json::Value params = json::parse(R"({"x":640,"y":400,"button":"left","display":1})");
  tarnwell::approval::Challenges challenges;
  double ours = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string nonce = challenges.issue("phone");
    const std::string raw = crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::memcpy(n.data(), raw.data(), n.size());
    const tw_protocol::approval::ApprovalProof proof{
        nonce, crypto::encode_b64(phone.rs(tw_protocol::approval::message("screen.click", params, n)))};
    state.ResumeTiming();
    const auto start = Clock::now();
    challenges.verify("phone", key, "screen.click", params, proof);
    ours += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["vs_raw_verify"] = ours / static_cast<double>(state.iterations()) / raw_verify_ns(phone);
}
BENCHMARK(BM_ApprovalVerify);

}  // namespace
