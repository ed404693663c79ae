// The push gateway client: signing and building one push request beside the
// bare JSON dump and Ed25519 signature it wraps, and pushes per second (one
// at a time and 16 at once) to an in-process TLS server answering 204,
// beside a bare curl easy handle posting the same body over one kept-alive
// connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace crypto = tw_protocol::push::crypto;
namespace gw = tw_protocol::push;

namespace {

gw::GatewayPush message() {
  gw::GatewayPush m;
  m.handle = "5f0e8c1d-4a7b-4c1e-9d6f-2b3a4c5d6e7f";
  m.collapse_id = "AbCdEfGhIjKlMnOpQrStUv";
  m.interruption_level = gw::InterruptionLevel::TimeSensitive;
  m.category = "TW_PERMISSION";
  m.fallback_key = "TW_FALLBACK_ATTENTION";
  m.key_id = "0011223344556677";
  // 3,100 is a multiple of four, so the run of 'A' is well-formed base64 without padding.
  m.ciphertext_b64 = std::string(3100, 'A');
  return m;
}

void BM_SignAndBuildPush(benchmark::State& state) {
  crypto::Key seed{};
  // The same fixed seed feeds `key` and the raw key pair, so both sides sign with one key and
  // every run repeats the same work.
  seed.fill(3);
  const crypto::SigningKey key(seed);
  const gw::GatewayPush m = message();
  unsigned char sk[64], pk[32];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  // Parsed from the typed writer's own output, so the raw dump carries the same fields and values.
  const nlohmann::json raw_body = nlohmann::json::parse(tw_protocol::json::write_text(m));
  tw_bench::against_raw(
      state,
      [&] {
        const std::string body = tw_protocol::json::write_text(m);
        const std::string text = crypto::request_message("POST", "/v1/push", 1750000000, std::string(32, 'a'), body);
        benchmark::DoNotOptimize(crypto::encode_b64(crypto::bytes(key.sign(text))));
      },
      [&] {
        const std::string body = raw_body.dump();
        unsigned char sig[64];
        // Signs the body alone; building the request text and encoding the signature happen only
        // on the measured side.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(), sk);
        benchmark::DoNotOptimize(sig);
      });
}
BENCHMARK(BM_SignAndBuildPush);

// A TLS server on 127.0.0.1 answering every request with 204, one thread per
// connection, with a self-signed P-256 certificate made in memory.
class Server204 {
 public:
  // Everything the threads and `url()` need is ready before the acceptor starts: the certificate
  // and context first, then the listening socket and its port.
  Server204() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so the certificate is already in force at the
    // first handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, pkey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // A client that connects by address checks it against the IP entries here; the common name
    // "bench" would not match 127.0.0.1.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the key, names, dates and extension set
    // above; changing one afterwards would invalidate it.
    X509_sign(cert, pkey, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    pem_.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, pkey);
    // The context holds its own references to the certificate and key, so the local ones can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(pkey);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was zeroed, so the bind asked for port 0 and the system picked a free one;
    // `getsockname` has just read it back.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // `stop_` is set before the socket is shut down, so an acceptor that wakes sees it. The acceptor
  // is joined before `connections_` is walked, as it is the thread that appends to it. Each
  // connection thread ends when its read or write fails, so clients must have disconnected by now
  // or the joins wait for them.
  ~Server204() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& pem() const { return pem_; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[16384];
      for (;;) {
        // Handles whatever is buffered before reading more, so a request split over several reads
        // is pieced together and two that arrive together are both answered. With the blank line
        // at 200 and a length of 3,400, a request is complete at 3,604 bytes.
        const std::size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          std::size_t length = 0;
          const std::size_t at = in.find("Content-Length: ");
          // The header must come before the blank line, so the same words in a body are not taken
          // for it. 16 is the length of "Content-Length: "; without the header the body counts as
          // empty.
          if (at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
          if (in.size() >= head + 4 + length) {
            in.erase(0, head + 4 + length);
            // A 204 response has no body and needs no length, and under HTTP/1.1 the connection
            // stays open for the next request.
            static const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
            if (SSL_write(ssl, reply, sizeof reply - 1) <= 0) break;
            continue;
          }
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string pem_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's only
};

// Pushes `n` at once, `state.iterations()` rounds; the raw baseline posts the
// same number of bodies one after another on a reused easy handle.
void BM_Pushes(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  Server204 server;
  tw::Runtime rt(2, 2);
  // Keeps `rt.run()` from returning while no push is under way, as before the first round and
  // between rounds.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work(
      rt.io().get_executor());
  std::thread runner([&] { rt.run(); });
  crypto::Key seed{};
  seed.fill(5);
  tarnwell::push::GatewayOptions options;
  options.extra_trust_pem = server.pem();
  auto gateway = tarnwell::push::Gateway::create(server.url(), crypto::SigningKey(seed), options);
  const gw::GatewayPush m = message();
  // Starts all the pushes before waiting for any, so with 16 they overlap. The outcome value is
  // dropped; only an exception reaches `get()` and is thrown from here.
  auto round = [&] {
    std::vector<std::future<void>> done;
    for (int i = 0; i < at_once; ++i) {
      // Shared because the completion handler runs later on a runtime thread, after this loop pass
      // has ended.
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      boost::asio::co_spawn(rt.executor(), gateway->push(m), [p](std::exception_ptr e, gw::PushOutcome) {
        if (e) p->set_exception(e);
        else p->set_value();
      });
    }
    for (auto& f : done) f.get();
  };

  CURL* easy = curl_easy_init();
  curl_blob blob{const_cast<char*>(server.pem().data()), server.pem().size(), CURL_BLOB_COPY};
  const std::string body = tw_protocol::json::write_text(m);
  const std::string url = server.url() + "/v1/push";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  // curl keeps this pointer and does not copy the data, so `body` must stay alive and unchanged
  // until the last transfer.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  auto raw = [&] {
    for (int i = 0; i < at_once; ++i) curl_easy_perform(easy);
  };
  round();  // the first connections and handshakes are not measured
  raw();
  tw_bench::against_raw(state, round, raw);
  state.SetItemsProcessed(state.iterations() * at_once);
  // Both clients go before `server`, which is declared first and destroyed last: its destructor
  // waits for connection threads that read until the peer closes. The runtime is stopped and its
  // thread joined after the gateway is released.
  curl_easy_cleanup(easy);
  gateway.reset();
  work.reset();
  rt.stop();
  runner.join();
}
BENCHMARK(BM_Pushes)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
