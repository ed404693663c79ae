// The QUIC endpoint over loopback: handshakes per second, the round trip of
// a 100-byte frame (p50 and p99), and MiB/s on one stream. Each reports its
// ratio to a baseline of the same work in the same binary ("ratio"): a TLS
// 1.3 handshake of GnuTLS itself with our priorities and Ed25519
// certificates on both sides (over a socket pair, both sides on one thread,
// no network); the frame sealed with AES-128-GCM and its header masked,
// echoed over UDP by a thread that opens and seals it again; and the same
// bytes as 1,200-byte datagrams each sealed and opened with AES-128-GCM over
// a Unix datagram socket pair (reliable, so it needs no acknowledgements or
// flow control). The first baselines, which do far less than QUIC must (a
// plain UDP datagram round trip; a plain TCP loopback stream), stay as
// "floor_ns" and "floor_ratio".
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/evp.h>

#include "tw-p2p/src/frame.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tw_p2p::BiStream;
using tw_p2p::Connection;
using tw_p2p::Endpoint;

// An io_context on a thread of its own.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    thread.join();
  }
};

// Endpoints on one loop; the benchmark's tasks run on another and the
// benchmark thread waits for them.
struct Pair {
  Loop net, tasks;
  std::shared_ptr<Endpoint> server, client;
  Pair() {
    tw_p2p::QuicOptions o;
    o.host = "127.0.0.1";
    tw_p2p::EndpointConfig s;
    s.labels = {"bench/1"};
    server = tw_p2p::bind_quic(net.io.get_executor(), std::move(s), o);
    client = tw_p2p::bind_quic(net.io.get_executor(), {}, o);
  }
  ~Pair() {
    wait([](Pair& p) -> tw::Task<void> {
      co_await p.client->close();
      co_await p.server->close();
    }(*this));
  }
  template <class T>
  T wait(tw::Task<T> task) {
    return asio::co_spawn(tasks.io, std::move(task), asio::use_future).get();
  }
};

// Accepts one connection and completes its handshake.
tw::Task<std::shared_ptr<Connection>> accept_one(Pair& p) {
  auto incoming = co_await p.server->accept();
  if (!incoming) throw tw::Error("endpoint closed");
  co_return co_await incoming->handshake();
}

// Dials and accepts one connection: (the dialler's side, the server's).
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(Pair& p) {
  auto dial = asio::co_spawn(p.tasks.io, p.client->connect(p.server->addr(), "bench/1"), asio::use_future);
  auto at_server = p.wait(accept_one(p));
  return {dial.get(), std::move(at_server)};
}

// ---- Raw baselines ------------------------------------------------------------------

// A UDP echo on loopback: one datagram there and back.
struct UdpEcho {
  int a = ::socket(AF_INET, SOCK_DGRAM, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr_b{};
  std::thread echo;
  UdpEcho() {
    addr_b.sin_family = AF_INET;
    addr_b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(b, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    socklen_t len = sizeof addr_b;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&addr_b), &len);
    echo = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0 || (n == 1 && buf[0] == 'q')) return;
        ::sendto(b, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    const char q = 'q';
    ::sendto(a, &q, 1, 0, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    echo.join();
    ::close(a);
    ::close(b);
  }
  void round_trip(std::size_t n) {
    char buf[2048] = {};
    ::sendto(a, buf, n, 0, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    (void)::recv(a, buf, sizeof buf, 0);
  }
};

// One short packet's protection as a QUIC endpoint applies it: AES-128-GCM
// over the payload with a nonce from the packet number, then one AES block
// of the sealed bytes as the mask of the header; `open` undoes both.
struct PacketProtection {
  unsigned char key[16] = {7}, hp[16] = {9};
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* mask = EVP_CIPHER_CTX_new();
  std::uint64_t number = 0;
  PacketProtection() {
    EVP_EncryptInit_ex(mask, EVP_aes_128_ecb(), nullptr, hp, nullptr);
  }
  ~PacketProtection() {
    EVP_CIPHER_CTX_free(aead);
    EVP_CIPHER_CTX_free(mask);
  }
  void header_mask(unsigned char* packet, std::size_t n) {
    unsigned char sample[16] = {}, out[32];
    std::memcpy(sample, packet + 9, std::min<std::size_t>(16, n > 9 ? n - 9 : 0));
    int len = 0;
    EVP_EncryptUpdate(mask, out, &len, sample, 16);
    for (int i = 0; i < 5; ++i) packet[i] ^= out[i];
  }
  // `packet`: 9 header bytes, the payload, room for the tag; the size sealed.
  std::size_t seal(unsigned char* packet, std::size_t payload) {
    unsigned char iv[12] = {};
    const std::uint64_t pn = ++number;
    std::memcpy(iv + 4, &pn, sizeof pn);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(aead, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(aead, nullptr, &len, packet, 9);
    EVP_EncryptUpdate(aead, packet + 9, &len, packet + 9, static_cast<int>(payload));
    EVP_EncryptFinal_ex(aead, packet + 9 + len, &fin);
    EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_GET_TAG, 16, packet + 9 + payload);
    header_mask(packet, 9 + payload + 16);
    return 9 + payload + 16;
  }
  bool open(unsigned char* packet, std::size_t n, std::uint64_t pn) {
    if (n < 9 + 16) return false;
    header_mask(packet, n);
    unsigned char iv[12] = {};
    std::memcpy(iv + 4, &pn, sizeof pn);
    int len = 0, fin = 0;
    EVP_DecryptInit_ex(aead, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(aead, nullptr, &len, packet, 9);
    EVP_DecryptUpdate(aead, packet + 9, &len, packet + 9, static_cast<int>(n - 9 - 16));
    EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_SET_TAG, 16, packet + n - 16);
    return EVP_DecryptFinal_ex(aead, packet + 9 + len, &fin) > 0;
  }
};

// The frame's round trip with the packet protection of both ways: sealed
// here, opened and sealed again by the echo thread, opened here.
struct SealedUdpEcho {
  int a = ::socket(AF_INET, SOCK_DGRAM, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr_b{};
  PacketProtection mine, echoes;
  std::thread echo;
  SealedUdpEcho() {
    addr_b.sin_family = AF_INET;
    addr_b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(b, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    socklen_t len = sizeof addr_b;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&addr_b), &len);
    echo = std::thread([this] {
      unsigned char buf[2048];
      for (std::uint64_t pn = 1;; ++pn) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 1) return;
        if (!echoes.open(buf, static_cast<std::size_t>(n), pn)) return;
        const std::size_t out = echoes.seal(buf, static_cast<std::size_t>(n) - 9 - 16);
        ::sendto(b, buf, out, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~SealedUdpEcho() {
    const char q = 'q';
    ::sendto(a, &q, 1, 0, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    echo.join();
    ::close(a);
    ::close(b);
  }
  void round_trip(std::size_t n) {
    unsigned char buf[2048] = {};
    const std::size_t out = mine.seal(buf, n);
    ::sendto(a, buf, out, 0, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    const ssize_t got = ::recv(a, buf, sizeof buf, 0);
    if (got <= 0 || !mine.open(buf, static_cast<std::size_t>(got), mine.number)) std::abort();
  }
};

// Seconds to move `bytes` through a TCP loopback connection.
double tcp_seconds(std::size_t bytes) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&at), &len);
  ::listen(ls, 1);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
  const int s = ::accept(ls, nullptr, nullptr);
  const auto t0 = Clock::now();
  std::thread writer([c, bytes] {
    std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(64 * 1024);
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(c);
  ::close(s);
  ::close(ls);
  return secs;
}

// GnuTLS with the endpoint's priorities, an Ed25519 self-signed certificate
// per side, the client's certificate required: one TLS 1.3 handshake of the
// same kind as QUIC's, without QUIC, packets or a network.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

struct TlsIdentity {
  gnutls_certificate_credentials_t cred = nullptr;
  TlsIdentity() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[1] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    const time_t now = ::time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 3600);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
    gnutls_certificate_allocate_credentials(&cred);
    if (gnutls_certificate_set_x509_key(cred, &crt, 1, key) < 0) throw tw::Error("tls baseline: no credentials");
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  ~TlsIdentity() { gnutls_certificate_free_credentials(cred); }
};

// Accepts any certificate (the endpoint compares the key itself; the
// baseline only has the certificate parsed, as the endpoint does).
int tls_accept_any(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return -1;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  const int rv = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER);
  gnutls_x509_crt_deinit(crt);
  return rv < 0 ? -1 : 0;
}

// One handshake between a client and a server session over a socket pair,
// both driven on this thread until each has finished.
void tls_handshake(const TlsIdentity& server_id, const TlsIdentity& client_id) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) throw tw::Error("tls baseline: socketpair");
  gnutls_session_t sides[2] = {nullptr, nullptr};
  gnutls_init(&sides[0], GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK);
  gnutls_init(&sides[1], GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("bench/1")), 7};
  for (int i = 0; i < 2; ++i) {
    gnutls_priority_set_direct(sides[i], kTlsPriority, nullptr);
    gnutls_credentials_set(sides[i], GNUTLS_CRD_CERTIFICATE, (i == 0 ? client_id : server_id).cred);
    gnutls_session_set_verify_function(sides[i], tls_accept_any);
    gnutls_alpn_set_protocols(sides[i], &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_transport_set_int(sides[i], fds[i]);
  }
  gnutls_certificate_server_set_request(sides[1], GNUTLS_CERT_REQUIRE);
  bool done[2] = {false, false};
  while (!done[0] || !done[1]) {
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      const int rv = gnutls_handshake(sides[i]);
      if (rv == 0) done[i] = true;
      else if (gnutls_error_is_fatal(rv)) throw tw::errorf("tls baseline: {}", gnutls_strerror(rv));
    }
  }
  for (auto* s : sides) gnutls_deinit(s);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Seconds to move `bytes` as 1,200-byte datagrams, each sealed with
// AES-128-GCM (a fresh nonce per datagram) and opened by a reader thread,
// over a Unix datagram socket pair.
double sealed_datagram_seconds(std::size_t bytes) {
  constexpr std::size_t kDatagram = 1200, kTag = 16, kPlain = kDatagram - kTag;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) throw tw::Error("datagram baseline: socketpair");
  unsigned char key[16] = {7};
  const auto t0 = Clock::now();
  std::thread reader([&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    unsigned char in[kDatagram], out[kDatagram];
    for (std::size_t got = 0, seq = 0; got < bytes; ++seq) {
      const ssize_t n = ::recv(fds[1], in, sizeof in, 0);
      if (n <= static_cast<ssize_t>(kTag)) return;
      unsigned char iv[12] = {};
      std::memcpy(iv, &seq, sizeof seq);
      int len = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n - kTag));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, in + n - kTag);
      int fin = 0;
      if (EVP_DecryptFinal_ex(ctx, out + len, &fin) <= 0) std::abort();
      got += static_cast<std::size_t>(n) - kTag;
    }
    EVP_CIPHER_CTX_free(ctx);
  });
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  std::string plain(kPlain, 'x');
  unsigned char sealed[kDatagram];
  for (std::size_t sent = 0, seq = 0; sent < bytes; ++seq) {
    const std::size_t n = std::min(kPlain, bytes - sent);
    unsigned char iv[12] = {};
    std::memcpy(iv, &seq, sizeof seq);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, sealed, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, sealed + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, sealed + n);
    if (::send(fds[0], sealed, n + kTag, 0) < 0) break;
    sent += n;
  }
  EVP_CIPHER_CTX_free(ctx);
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fds[0]);
  ::close(fds[1]);
  return secs;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<long>(p * double(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// ---- Benchmarks ---------------------------------------------------------------------

void BM_QuicHandshake(benchmark::State& state) {
  Pair p;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto conns = connect(p);
    benchmark::DoNotOptimize(conns.first.get());
  }
  const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  UdpEcho raw;
  const auto t1 = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) raw.round_trip(1200);
  const double base = std::chrono::duration<double>(Clock::now() - t1).count();
  TlsIdentity server_id, client_id;
  const auto t2 = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) tls_handshake(server_id, client_id);
  const double same = std::chrono::duration<double>(Clock::now() - t2).count();
  state.counters["handshakes_per_s"] = benchmark::Counter(double(state.iterations()) / ours);
  state.counters["floor_ns"] = base * 1e9 / double(state.iterations());
  state.counters["floor_ratio"] = base > 0 ? ours / base : 0;
  state.counters["raw_ns"] = same * 1e9 / double(state.iterations());
  state.counters["ratio"] = same > 0 ? ours / same : 0;
}
BENCHMARK(BM_QuicHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

tw::Task<void> echo_frames(BiStream& s, int n) {
  for (int i = 0; i < n; ++i) {
    auto f = co_await tw_p2p::read_frame(*s.recv);
    if (!f) co_return;
    co_await tw_p2p::write_frame(*s.send, *f);
  }
}

void BM_QuicFrameRoundTrip(benchmark::State& state) {
  Pair p;
  auto conns = connect(p);
  BiStream mine = p.wait(conns.first->open_bi());
  const std::string payload(100, 'x');
  std::vector<double> ns;
  BiStream theirs;
  // The server's side echoes every frame back.
  std::promise<void> echo_done;
  bool first = true;
  for (auto _ : state) {
    const auto t = Clock::now();
    p.wait(tw_p2p::write_frame(*mine.send, payload));
    if (first) {
      theirs = p.wait(conns.second->accept_bi());
      asio::co_spawn(p.tasks.io, echo_frames(theirs, 1 << 30), [&](std::exception_ptr) { echo_done.set_value(); });
      first = false;
    }
    auto back = p.wait(tw_p2p::read_frame(*mine.recv));
    benchmark::DoNotOptimize(back);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
  }
  mine.send->finish();
  echo_done.get_future().wait();
  UdpEcho raw;
  std::vector<double> raw_ns;
  for (std::size_t i = 0; i < ns.size(); ++i) {
    const auto t = Clock::now();
    raw.round_trip(104);
    raw_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
  }
  const double p50 = percentile(ns, 0.5);
  state.counters["p50_us"] = p50 / 1e3;
  state.counters["p99_us"] = percentile(ns, 0.99) / 1e3;
  SealedUdpEcho sealed;
  std::vector<double> sealed_ns;
  for (std::size_t i = 0; i < ns.size(); ++i) {
    const auto t = Clock::now();
    sealed.round_trip(104);
    sealed_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
  }
  const double raw50 = percentile(raw_ns, 0.5);
  const double same50 = percentile(sealed_ns, 0.5);
  state.counters["floor_ns"] = raw50;
  state.counters["floor_ratio"] = raw50 > 0 ? p50 / raw50 : 0;
  state.counters["raw_ns"] = same50;
  state.counters["ratio"] = same50 > 0 ? p50 / same50 : 0;
}
BENCHMARK(BM_QuicFrameRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

tw::Task<std::size_t> drain(tw_p2p::RecvStream& rx) {
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  for (;;) {
    const std::size_t n = co_await rx.read_some(buf);
    if (n == 0) co_return got;
    got += n;
  }
}

tw::Task<void> pour(tw_p2p::SendStream& tx, std::size_t bytes) {
  const std::string chunk(256 * 1024, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    co_await tx.write_all(std::span<const char>(chunk.data(), std::min(chunk.size(), bytes - sent)));
  tx.finish();
}

void BM_QuicStreamThroughput(benchmark::State& state) {
  constexpr std::size_t kBytes = 32u << 20;
  Pair p;
  auto conns = connect(p);
  double ours = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    BiStream mine = p.wait(conns.first->open_bi());
    auto sending = asio::co_spawn(p.tasks.io, pour(*mine.send, kBytes), asio::use_future);
    BiStream theirs = p.wait(conns.second->accept_bi());
    const std::size_t got = p.wait(drain(*theirs.recv));
    sending.get();
    benchmark::DoNotOptimize(got);
    ours += std::chrono::duration<double>(Clock::now() - t).count();
  }
  double base = 0;
  for (int64_t i = 0; i < state.iterations(); ++i) base += tcp_seconds(kBytes);
  const double mib = double(kBytes) / (1 << 20) * double(state.iterations());
  double same = 0;
  for (int64_t i = 0; i < state.iterations(); ++i) same += sealed_datagram_seconds(kBytes);
  state.counters["MiB_per_s"] = mib / ours;
  state.counters["floor_MiB_per_s"] = mib / base;
  state.counters["floor_ratio"] = base > 0 ? ours / base : 0;
  state.counters["raw_MiB_per_s"] = mib / same;
  state.counters["ratio"] = same > 0 ? ours / same : 0;
}
BENCHMARK(BM_QuicStreamThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
