// Phone-link wire costs: reading frames of 1 KiB and 1 MiB through the codec
// (bytes per second, and the ratio to a plain chunked read of the same
// bytes into a string), and
// checking signed device approvals (verifications per second, and the ratio
// to one raw OpenSSL ECDSA verification).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tw-daemon/src/approval.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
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
  void stop(std::uint64_t) override { rest = {}; }
};

// Reads frames until the stream ends, as a session's reader does.
tw::Task<void> read_all(MemoryRecv& rx, std::size_t& got) {
  got = 0;
  while (auto frame = co_await tw_p2p::read_frame(rx)) got += frame->size();
}

// The plain read: the payload appended to a fresh string in 4 KiB pieces,
// as any reader must that does not trust the announced length.
double raw_read_ns(const std::string& wire, std::size_t size) {
  constexpr int kRounds = 50;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    for (std::size_t frame = 0; frame < wire.size(); frame += size + 4) {
      std::string payload;
      for (std::size_t at = frame + 4; at < frame + 4 + size; at += 4096)
        payload.append(wire.data() + at, std::min<std::size_t>(4096, frame + 4 + size - at));
      benchmark::DoNotOptimize(payload);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void BM_FrameRead(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  // 1 MiB of frames per pass, so starting the reading task is not what is measured.
  std::string wire;
  for (std::size_t total = 0; total < 1024 * 1024; total += size) {
    wire += {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
             static_cast<char>(size)};
    wire.append(size, 'x');
  }
  boost::asio::io_context io;
  MemoryRecv rx;
  std::size_t got = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    rx.rest = wire;
    boost::asio::co_spawn(io, read_all(rx, got), boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(got);
  }
  const double ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * got));
  state.counters["vs_raw_read"] = ours / raw_read_ns(wire, size);
}
BENCHMARK(BM_FrameRead)->Arg(1024)->Arg(1024 * 1024);

using Phone = tw_daemon_test::P256Phone;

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
