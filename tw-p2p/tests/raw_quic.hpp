#pragma once
// Raw QUIC peers for the faults a network brings: a plain UDP socket that
// sends and receives datagrams, and a bare client made with ngtcp2 itself
// (not the endpoint's code) that writes real client Initials and nothing
// after them. Blocking, for one test thread each.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tw_p2p_test {

// A plain UDP socket on loopback that sends datagrams to an endpoint and
// waits (up to two seconds of real time) for answers.
class RawPeer {
 public:
  // Bound to `ip` (any loopback address of 127.0.0.0/8), any port.
  explicit RawPeer(std::uint32_t ip = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  sockaddr_in local() const {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    return at;
  }
  ~RawPeer() { ::close(fd_); }
  std::uint16_t port() const {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    return ntohs(at.sin_port);
  }
  void send(std::uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, or nullopt after the wait.
  std::optional<std::string> receive() {
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

// A client of ngtcp2's own, outside the endpoint's code: it makes a real
// first Initial (fresh connection ids, a ClientHello offering `label`) and,
// given the server's Retry, the Initial that carries the token. It never
// gets further, which is what a peer that only wants to hold handshake
// slots does.
class BareClient {
 public:
  BareClient(const sockaddr_in& local, std::uint16_t server_port, const std::string& label)
      : local_(local), label_(label) {
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(server_port);
    remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    path_.local.addrlen = sizeof local_;
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    path_.remote.addrlen = sizeof remote_;
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { tw::random_bytes(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      cid->datalen = len;
      tw::random_bytes(cid->data, len);
      tw::random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now();
    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_streams_bidi = 4;
    tp.initial_max_data = 1 << 16;
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 16;
    tw::random_bytes(dcid.data, dcid.datalen);
    tw::random_bytes(scid.data, scid.datalen);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, this) != 0)
      throw tw::Error("bare client: ngtcp2_conn_client_new failed");
    gnutls_certificate_allocate_credentials(&cred_);
    if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
        gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0)
      throw tw::Error("bare client: TLS set-up failed");
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<BareClient*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(label_.data()), static_cast<unsigned>(label_.size())};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, 0);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }
  ~BareClient() {
    ngtcp2_conn_del(conn_);
    gnutls_deinit(tls_);
    gnutls_certificate_free_credentials(cred_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // The next Initial to send (the first one, or after `take` of a Retry the
  // one with its token).
  std::string initial() {
    std::array<std::uint8_t, 1452> buf;
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, nullptr, nullptr, buf.data(), buf.size(), now());
    if (n <= 0) throw tw::Error("bare client: no Initial to send");
    return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  }
  // Reads a datagram from the server; true when ngtcp2 took it (a Retry is
  // taken without error).
  bool take(const std::string& datagram) {
    ngtcp2_pkt_info pi{};
    return ngtcp2_conn_read_pkt(conn_, &path_, &pi, reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                datagram.size(), now()) == 0;
  }
  // The transport error code of the server's CONNECTION_CLOSE in
  // `datagram`, or nullopt when it is none.
  std::optional<std::uint64_t> close_code(const std::string& datagram) {
    ngtcp2_pkt_info pi{};
    if (ngtcp2_conn_read_pkt(conn_, &path_, &pi, reinterpret_cast<const std::uint8_t*>(datagram.data()),
                             datagram.size(), now()) != NGTCP2_ERR_DRAINING)
      return std::nullopt;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    return ccerr.error_code;
  }

 private:
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  sockaddr_in local_{}, remote_{};
  ngtcp2_path path_{};
  std::string label_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
};

// A Retry packet: long header, type 3 in QUIC version 1.
inline bool is_retry(const std::string& d) { return d.size() > 5 && (static_cast<std::uint8_t>(d[0]) & 0xF0) == 0xF0; }

}  // namespace tw_p2p_test
