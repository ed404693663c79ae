/*
 * Carries QUIC connections over UDP with ngtcp2, using GnuTLS for the handshake and an Ed25519 key
 * as each endpoint's identity. Datagrams go from receive_loop through on_datagram, which looks up
 * the connection id, to read_into; ngtcp2 then calls back into functions that fill ConnCore and
 * StreamCore and wake waiting coroutines. In the other direction, stream handles queue bytes and
 * flush turns them into packets. The endpoint's one mutex guards this state, and the helpers that
 * send, receive or serve callbacks expect it to be held. A connection ends in steps: end records
 * the reason, linger absorbs late packets, retire removes its ids.
 */
#include "tw-p2p/src/quic.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace tw_p2p {

namespace quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using WaitList = tw::sync::detail::WaitList;
using Lock = std::unique_lock<std::mutex>;

// Length of the ids this endpoint picks for itself. A short-header packet doesn't state its id
// length, so the decoder has to be told it; random_cid and both ngtcp2_pkt_decode_version_cid
// calls must agree on this value or known connections would no longer be found.
constexpr std::size_t kCidLen = 18;
// How long a Retry token admits its client.
constexpr std::chrono::seconds kRetryTokenLife{10};
// Size of the buffers packets are built in. ngtcp2 gets it as the room available, so it is also
// the upper bound on a datagram sent from here.
constexpr std::size_t kMaxPacket = 1452;
// no_application_protocol (120) as a QUIC CRYPTO_ERROR.
constexpr std::uint64_t kNoProtocol = 0x100 + 120;
// QUIC runs on TLS 1.3 alone and has no use for its middlebox compatibility mode, hence the
// version and the last flag. The single signature algorithm matches peer_key, which accepts
// nothing but Ed25519 certificates.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Shared by all endpoints of the process, each of which has its own mutex, so the counter is
// atomic. It starts at 1, which keeps 0 as the value of a ConnCore that has no id yet.
std::atomic<std::uint64_t> next_stable_id{1};

// ngtcp2's time: the real monotonic clock in nanoseconds.
ngtcp2_tstamp now_ts() {
  // arm_timer turns ngtcp2's expiry straight back into a steady_clock time point, so both must
  // count from the same epoch of the same clock.
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Takes the bytes with an explicit length, because an id is binary and may contain zero bytes.
std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  tw::random_bytes(cid.data, kCidLen);
  return cid;
}

// Copies the address out, since ngtcp2_addr merely points at storage owned by someone else. The
// copy is capped at the size of an IPv6 socket address; the address family comes along with the
// copied bytes, and resize then sets the true length.
udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_in6)));
  ep.resize(a.addrlen);
  return ep;
}

IpAddr to_ip(const udp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return IpAddr{ip, ep.port()};
}

// ---- Identity ------------------------------------------------------------------------

// The endpoint's certificate and key, made once at bind.
struct Identity {
  // GnuTLS sessions keep a pointer to these credentials instead of a copy, so the identity has to
  // outlive the sessions that setup_tls creates.
  gnutls_certificate_credentials_t cred = nullptr;
  ~Identity() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// GnuTLS reports failure with negative values; zero and positive results pass. The message speaks
// of binding because these checks run while bind_quic builds the identity.
void check_tls(int rv, const char* what) {
  if (rv < 0) throw tw::errorf("cannot bind endpoint: {}: {}", what, gnutls_strerror(rv));
}

// Wraps the raw Ed25519 key in a self-signed certificate, since TLS carries keys in certificates.
// The peer reads the key back with peer_key; the names and dates inside serve the format and
// aren't what identifies the endpoint. Throws when a GnuTLS step fails, with the guard below
// releasing what was already made.
std::unique_ptr<Identity> make_identity(const SecretKey& secret) {
  auto id = std::make_unique<Identity>();
  PublicKey pub = secret.public_key();
  proof::SecretKey seed = secret.seed();
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references because both handles are still null here and receive their values later. It
  // runs on success and on a throw from check_tls alike, and it also wipes the local copy of the
  // secret seed.
  struct Cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    proof::SecretKey& seed;
    ~Cleanup() {
      if (key) gnutls_x509_privkey_deinit(key);
      if (crt) gnutls_x509_crt_deinit(crt);
      sodium_memzero(seed.data(), seed.size());
    }
  } cleanup{key, crt, seed};
  check_tls(gnutls_x509_privkey_init(&key), "key");
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  // An Ed25519 public key has one coordinate, so it goes in as x and y stays null.
  check_tls(gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "key");
  check_tls(gnutls_x509_crt_init(&crt), "certificate");
  check_tls(gnutls_x509_crt_set_version(crt, 3), "certificate");
  std::array<unsigned char, 8> serial{};
  tw::random_bytes(serial.data(), serial.size());
  // Clears the top bit so that the serial reads as a positive DER integer: a first byte of 0x9C
  // becomes 0x1C.
  serial[0] &= 0x7F;
  check_tls(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "certificate");
  const std::time_t now = std::time(nullptr);
  // Starts a day in the past so that a peer whose clock is somewhat behind does not see a
  // certificate from the future. verify_cb on this side does not look at the dates.
  check_tls(gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600), "certificate");
  check_tls(gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 24 * 3600), "certificate");
  const std::string cn = key_text(pub);
  check_tls(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()), "certificate");
  check_tls(gnutls_x509_crt_set_key(crt, key), "certificate");
  // The certificate is its own issuer. GnuTLS ties Ed25519 signatures to SHA-512, so another
  // digest here would make signing fail.
  check_tls(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), "certificate");
  check_tls(gnutls_certificate_allocate_credentials(&id->cred), "credentials");
  // The credentials take their own copies of certificate and key, which is why the guard can free
  // both handles when this function returns.
  check_tls(gnutls_certificate_set_x509_key(id->cred, &crt, 1, key), "credentials");
  return id;
}

// The Ed25519 key of the peer's first certificate, or nullopt for anything
// else (no certificate, another key type, a malformed one).
std::optional<PublicKey> peer_key(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return std::nullopt;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  // The order matters: the key type is asked of an imported certificate, and the raw key is read
  // once the type is known. The size test protects the fixed 32-byte copy below.
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, nullptr) >= 0 && curve == GNUTLS_ECC_CURVE_ED25519 &&
      x.size == 32) {
    PublicKey k{};
    std::memcpy(k.data(), x.data, 32);
    out = k;
  }
  // GnuTLS allocates x, and it may be set even when the curve or size test after it failed, so it
  // is freed outside the branch.
  if (x.data) gnutls_free(x.data);
  gnutls_x509_crt_deinit(crt);
  return out;
}

// ---- State ---------------------------------------------------------------------------

struct EpCore;
struct ConnCore;

// State of one stream, shared by its Send and Recv handles and the ngtcp2 callbacks. It can
// outlive its entry in ConnCore::streams, because the handles hold it too; `closed` then tells
// them that ngtcp2 no longer knows the id.
struct StreamCore {
  std::int64_t id = 0;
  bool bidi = true;
  // Receiving.
  std::deque<std::string> rbuf;
  // Bytes of rbuf.front() that a reader has already taken; a partly read chunk stays at the front.
  std::size_t rbuf_off = 0;
  bool fin_recv = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending half
  bool read_stopped = false;                // we stopped reading
  WaitList readers;
  // Sending: chunks stay put until acknowledged (ngtcp2 keeps pointers
  // into them); a deque never moves its elements on push_back/pop_front.
  std::deque<std::string> chunks;
  // Bytes of chunks.front() already acknowledged. The chunk is freed when this reaches its size.
  std::size_t front_acked = 0;
  // The next byte to give to ngtcp2, as chunk index and offset in it. Chunks before send_idx have
  // been handed over and wait for acknowledgement.
  std::size_t send_idx = 0, send_off = 0;
  std::size_t buffered = 0;  // bytes written and not yet acknowledged
  // Bytes not yet handed to ngtcp2. They are counted in `buffered` as well, so unsent is at most
  // buffered.
  std::size_t unsent = 0;
  // Set when the writer is done; fin_sent follows once ngtcp2 has accepted the end mark together
  // with the last byte. Queued data may still lie between the two.
  bool fin_pending = false;
  bool fin_sent = false;
  bool write_done = false;  // finished or reset by us
  std::optional<std::uint64_t> stop_code;  // the peer asked us to stop
  bool peer_stopped = false;               // seen before its code is known
  WaitList writers;
  bool closed = false;

  // Whether flush has something to offer for this stream. A finished stream with no bytes left
  // still qualifies until its end mark is out, and write_done does not matter here because data
  // queued before finish must still go.
  bool pending() const { return !closed && !stop_code && !peer_stopped && (unsent > 0 || (fin_pending && !fin_sent)); }
  // Advances the send cursor over n bytes that ngtcp2 took; n must not exceed unsent. With chunks
  // of 10 and 5 bytes and the cursor at offset 4 of the first, n = 8 uses up the remaining 6,
  // moves to chunk 1 and stops at offset 2.
  void sent(std::size_t n) {
    unsent -= n;
    while (n > 0) {
      const std::size_t left = chunks[send_idx].size() - send_off;
      const std::size_t take = std::min(left, n);
      send_off += take;
      n -= take;
      if (send_off == chunks[send_idx].size()) {
        ++send_idx;
        send_off = 0;
      }
    }
  }
  // Releases acknowledged bytes from the front. With two fully sent chunks of 10 and 5 bytes, n =
  // 12 frees the first and leaves front_acked at 2; send_idx drops from 2 to 1 because indices
  // count from the front of the deque. An acknowledgement arriving after drop_send finds no chunks
  // and changes nothing.
  void acked(std::size_t n) {
    while (n > 0 && !chunks.empty()) {
      const std::size_t take = std::min(chunks.front().size() - front_acked, n);
      front_acked += take;
      buffered -= take;
      n -= take;
      if (front_acked == chunks.front().size()) {
        chunks.pop_front();
        front_acked = 0;
        if (send_idx > 0) --send_idx;
      }
    }
  }
  // Used when the sending half is over: reset by us, stopped by the peer, or closed. The cursors
  // and counts are zeroed together with the chunks, since they have meaning solely in relation to
  // them.
  void drop_send() {
    chunks.clear();
    front_acked = send_idx = send_off = buffered = unsent = 0;
  }
};

// One subscriber's path events. After `ended` is set nothing more is added, but Events::next still
// delivers what is queued before it reports the end.
struct PathQueue {
  std::deque<PathEvent> events;
  bool ended = false;
  WaitList waiters;
};

// Kept behind a unique_ptr in EpCore::socks so that its address stays put when the vector grows:
// receive_loop holds a raw pointer to it, and paths given to ngtcp2 point into `local`.
struct Socket {
  explicit Socket(asio::any_io_executor ex) : sock(ex) {}
  udp::socket sock;
  udp::endpoint local;
};

// One connection. The endpoint's map holds it once per connection id, and handles hold it as well,
// so it can live on after retire has taken it out of the map.
struct ConnCore {
  // A plain pointer, since the endpoint's map owns connections and a shared pointer back would
  // form a cycle.
  EpCore* ep = nullptr;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // The GnuTLS session stores a pointer to this member, so a ConnCore must not move after
  // setup_tls.
  ngtcp2_crypto_conn_ref ref{};
  std::string label;
  std::string want_label;  // what the dialler asked for
  std::optional<PublicKey> expect;  // the dialled key
  PublicKey remote{};
  std::uint64_t stable_id = 0;
  // A server connection starts with two ids, its own and the one the client first chose;
  // new_cid_cb adds more. retire walks this list to clean the map, so the two must be changed
  // together.
  std::vector<std::string> cids;  // keys in the endpoint's map
  bool handshake_done = false;
  bool counted = false;  // counts against the endpoint's handshake cap
  bool validated = false;   // its Initial carried a valid Retry token
  bool progressed = false;  // a Handshake packet came from the client
  std::string addr_key;     // the client's IP address, for the per-address cap
  ngtcp2_tstamp stall_at = 0;  // dropped then unless it progressed; 0: never
  bool queued = false;   // handed to accept
  // Filled once, by end. Its presence is the flag that the connection is over, and the handles
  // test it before they touch `conn`.
  std::optional<CloseInfo> close;
  std::string close_pkt;  // our CONNECTION_CLOSE, repeated while closing
  // The peer closed first. QUIC wants silence in this state, so read_into sends no answer then.
  bool draining = false;
  bool retired = false;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> accept_bi, accept_uni;
  WaitList accept_waiters, open_waiters, hs_waiters, close_waiters;
  // The paths used so far, oldest first, with the current one marked selected. Path 0 is the one
  // the connection began on, which is why next_path starts at 1.
  std::vector<PathInfo> paths;
  std::uint64_t next_path = 1;
  std::vector<std::weak_ptr<PathQueue>> subs;
  // Serves two purposes in turn: ngtcp2's expiry while the connection lives, and the linger period
  // after it closed.
  std::unique_ptr<asio::steady_timer> timer;

  // The ngtcp2 connection uses the TLS session as its native handle, so it is deleted first.
  ~ConnCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

struct EpCore {
  EpCore(asio::any_io_executor e, SecretKey s, QuicOptions o) : ex(std::move(e)), secret(std::move(s)), opts(std::move(o)) {}
  asio::any_io_executor ex;
  SecretKey secret;
  PublicKey id{};
  QuicOptions opts;
  std::unique_ptr<Identity> identity;
  // Key from which stateless reset tokens are derived. The same id gives the same token, so
  // answer_unknown can produce it without any record of the connection.
  std::array<std::uint8_t, 32> reset_secret{};
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Socket>> socks;
  std::map<std::string, std::shared_ptr<ConnCore>> conns;  // by connection id
  // Weak list for work that visits each connection once, such as rebind and close_now; `conns`
  // would yield a connection once per id.
  std::vector<std::weak_ptr<ConnCore>> all;
  std::size_t handshakes = 0;
  // Server-side handshakes in progress by client IP address.
  struct AddrSlots {
    std::size_t unvalidated = 0, validated = 0;
  };
  std::map<std::string, AddrSlots> addr_slots;
  // Seals Retry tokens; drawn at bind, never leaves the process.
  std::array<std::uint8_t, 32> retry_secret{};
  std::uint64_t retries = 0;
  // Server connections whose handshake has completed and that wait for accept.
  std::deque<std::shared_ptr<ConnCore>> incoming;
  WaitList accept_waiters;
  std::vector<std::string> labels;
  std::vector<RelayUrl> relays;
  std::map<std::string, bool> relay_up;  // by URL text
  std::unique_ptr<RelayLinks> links;
  std::vector<RelayUrl> public_relays;
  // Grows with each relay change. Starting at 1 means a caller who passes 0 to relay_status_change
  // gets the current status without waiting.
  std::uint64_t version = 1;
  WaitList status_waiters;
  bool closed = false;
  WaitList closed_waiters;

  ~EpCore() {
    sodium_memzero(reset_secret.data(), reset_secret.size());
    sodium_memzero(retry_secret.data(), retry_secret.size());
  }
};

// ---- Sending and ending (endpoint mutex held) ---------------------------------------

void arm_timer(const std::shared_ptr<ConnCore>& c);
// Runs the connection's timers that are due at `ts`; false once they ended it.
bool handle_due(const std::shared_ptr<ConnCore>& c, ngtcp2_tstamp ts);
void retire(ConnCore& c);

// Chooses the socket by local port, because after rebind there are several and a path must leave
// from its own. With sockets on ports 7000 and 7001, a path from 7001 uses the second; an unknown
// port falls back to the first. With no open socket the datagram is dropped silently.
void send_on(EpCore& ep, const ngtcp2_addr& local, const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t n) {
  const udp::endpoint from = to_endpoint(local);
  Socket* s = ep.socks.empty() ? nullptr : ep.socks.front().get();
  for (auto& x : ep.socks)
    if (x->local.port() == from.port()) s = x.get();
  if (!s || !s->sock.is_open()) return;
  boost::system::error_code ec;
  s->sock.send_to(asio::buffer(data, n), to_endpoint(remote), 0, ec);  // a lost datagram is QUIC's to repair
}

void wake_all(ConnCore& c) {
  c.accept_waiters.wake_all();
  c.open_waiters.wake_all();
  c.hs_waiters.wake_all();
  c.close_waiters.wake_all();
  for (auto& [id, s] : c.streams) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
  // A stream that the peer opened and that already closed has left `streams` but may still sit in
  // this queue, so the queue is visited separately.
  for (auto& s : c.accept_bi) s->readers.wake_all();
  for (auto& w : c.subs) {
    if (auto q = w.lock()) {
      q->ended = true;
      q->waiters.wake_all();
    }
  }
  c.subs.clear();
}

// Gives the connection's handshake slot back (its handshake ended).
void release_slot(ConnCore& c) {
  // Makes the call repeatable: handshake_completed_cb releases the slot, and end calls here again
  // when the connection finishes later. Without the flag the shared count would drop twice.
  if (!c.counted) return;
  c.counted = false;
  --c.ep->handshakes;
  auto it = c.ep->addr_slots.find(c.addr_key);
  if (it == c.ep->addr_slots.end()) return;
  // `validated` must keep the value it had when the slot was taken, or the wrong counter goes
  // down.
  std::size_t& n = c.validated ? it->second.validated : it->second.unvalidated;
  if (n > 0) --n;
  // An address without handshakes loses its entry, so the map does not grow with the number of
  // addresses seen over time.
  if (it->second.validated == 0 && it->second.unvalidated == 0) c.ep->addr_slots.erase(it);
}

// Records how the connection ended and wakes everyone waiting on it.
void end(ConnCore& c, CloseInfo info) {
  // The first reason wins; a later close or loss does not overwrite it. This function leaves ids
  // and timer alone, so callers follow it with linger or retire.
  if (c.close) return;
  c.close = std::move(info);
  release_slot(c);
  wake_all(c);
}

// Stays around for three probe timeouts to absorb (or answer) late packets.
void linger(const std::shared_ptr<ConnCore>& c) {
  if (!c->timer || c->retired) return;
  const auto pto = std::chrono::nanoseconds(c->conn ? ngtcp2_conn_get_pto(c->conn) : 0);
  // Setting a new expiry also cancels the wait started by arm_timer. A probe timeout of 50 ms
  // gives 150 ms here; one of 2 ms would give 6 ms and is raised to the 10 ms floor.
  c->timer->expires_after(std::max<std::chrono::nanoseconds>(3 * pto, std::chrono::milliseconds(10)));
  // The connection owns the timer, so a shared pointer in the handler would keep the connection
  // alive through its own timer.
  std::weak_ptr<ConnCore> w = c;
  c->timer->async_wait([w](boost::system::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    // Declared after `c`, so the mutex is released before this reference, possibly the last one,
    // goes away.
    Lock lk(c->ep->mu);
    retire(*c);
  });
}

// Ends the connection from our side with `ccerr`, sending CONNECTION_CLOSE.
void close_with(const std::shared_ptr<ConnCore>& c, const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  // The closing packet is built before end and linger run, and a copy is kept for read_into to
  // repeat. ngtcp2 may have nothing to write; then close_pkt stays empty and the connection still
  // ends locally.
  if (c->close || c->retired) return;
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    c->close_pkt.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    send_on(*c->ep, ps.path.local, ps.path.remote, buf.data(), static_cast<std::size_t>(n));
  }
  end(*c, std::move(info));
  linger(c);
}

// ccerr points at the bytes of `reason` without copying them, so they must stay valid until
// close_with returns. CloseInfo gets a copy of its own.
void close_app(const std::shared_ptr<ConnCore>& c, std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(c, ccerr, CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Application, code, std::string(reason)});
}

// A library error on our side: CONNECTION_CLOSE with the TLS alert when the
// handshake failed, else the transport code of the error.
void close_liberr(const std::shared_ptr<ConnCore>& c, int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The alert is carried as 0x100 plus its number: alert 120 gives 0x178, the value of kNoProtocol
  // that connect looks for in the close code.
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  std::string reason = c->handshake_done ? ngtcp2_strerror(rv) : "handshake failed";
  close_with(c, ccerr, CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Transport, ccerr.error_code, reason});
}

// Writes every packet the connection has to send now and re-arms its timer.
void flush(const std::shared_ptr<ConnCore>& c) {
  if (c->close || c->retired) return;
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_tstamp ts = now_ts();
  // Streams that can't move forward in this call. Without it the search below would pick the same
  // stream again and the loop would not end. It starts empty with each flush, so a blocked stream
  // is tried again next time.
  std::set<std::int64_t> blocked;
  for (;;) {
    StreamCore* s = nullptr;
    // The map is ordered by id, so the lowest stream with something to send goes first.
    for (auto& [id, st] : c->streams) {
      if (st->pending() && !blocked.count(id)) {
        s = st.get();
        break;
      }
    }
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0, total = 0;
    // Lets ngtcp2 leave a packet open while it has room, reported as NGTCP2_ERR_WRITE_MORE, so
    // that frames of several streams share one datagram. The same buffer must be passed again
    // until a length comes back.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      // Works on copies of the cursor, since ngtcp2 may take less than is offered; `took` moves
      // the real one. With 40 chunks waiting, 16 are offered now and the others in later rounds.
      std::size_t idx = s->send_idx, off = s->send_off;
      while (nvec < vec.size() && idx < s->chunks.size()) {
        const std::string& ch = s->chunks[idx];
        vec[nvec].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(ch.data())) + off;
        vec[nvec].len = ch.size() - off;
        total += vec[nvec].len;
        ++nvec;
        ++idx;
        off = 0;
      }
      // The end mark goes along when the offer reaches the last unsent byte. If 16 vectors were
      // not enough, total is smaller than unsent and the mark has to wait.
      if (s->fin_pending && !s->fin_sent && total == s->unsent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays negative when no stream data was accepted, which `took` must tell apart from 0: a bare
    // end mark is accepted with 0 bytes.
    ngtcp2_ssize ndatalen = -1;
    // Without a stream the id is -1; the call is still needed for handshake data, acknowledgements
    // and window updates.
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf.data(), buf.size(), &ndatalen,
                                                          flags, s ? s->id : -1, vec.data(), nvec, ts);
    auto took = [&] {
      if (!s || ndatalen < 0) return;
      s->sent(static_cast<std::size_t>(ndatalen));
      // A partial take leaves the end mark out of the packet, so it counts as sent solely when the
      // whole offer was accepted.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(ndatalen) == total) s->fin_sent = true;
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->write_done) {
        // We did not shut it: the peer sent STOP_SENDING and ngtcp2 has
        // reset our half (its code normally arrived through stop_seen).
        s->peer_stopped = true;
        s->drop_send();
        s->writers.wake_all();
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Flow control or the stream's state stops this one for now; others may still have room in
        // the same packet.
        if (s) blocked.insert(s->id);
        continue;
      }
      // The data is in the open packet already, so it must be counted now. Otherwise the next
      // round would offer the same bytes again.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        took();
        continue;
      }
      close_liberr(c, static_cast<int>(nwrite));
      return;
    }
    took();
    // Nothing left to write, or congestion control allows no more at the moment. An arriving
    // packet or the timer leads back here.
    if (nwrite == 0) break;
    send_on(*c->ep, ps.path.local, ps.path.remote, buf.data(), static_cast<std::size_t>(nwrite));
  }
  // Writing changes ngtcp2's deadlines, for example for loss detection, so the timer is set after
  // the last packet.
  arm_timer(c);
}

// A server-side handshake still waiting for the client's first Handshake
// packet: it ends at `stall_at`.
bool stalling(const ConnCore& c) { return c.stall_at != 0 && !c.progressed && !c.handshake_done; }

void arm_timer(const std::shared_ptr<ConnCore>& c) {
  if (!c->timer || c->close || c->retired) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
  // The stall limit is unknown to ngtcp2, so the earlier of the two deadlines is used.
  if (stalling(*c)) expiry = std::min(expiry, c->stall_at);
  // ngtcp2's way of saying that no timer is needed.
  if (expiry == UINT64_MAX) {
    c->timer->cancel();
    return;
  }
  const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(expiry)};
  // Replaces any wait in progress, whose handler then sees an error code and returns. A deadline
  // already in the past fires at once.
  c->timer->expires_at(at);
  std::weak_ptr<ConnCore> w = c;
  c->timer->async_wait([w](boost::system::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    Lock lk(c->ep->mu);
    if (c->close || c->retired) return;
    // An expired timer usually means something must be sent, such as a probe, so a write follows
    // unless the connection ended.
    if (handle_due(c, now_ts())) flush(c);
  });
}

bool handle_due(const std::shared_ptr<ConnCore>& c, ngtcp2_tstamp ts) {
  // Ends the handshake without a packet to the client. The time is compared again because the same
  // timer also fires for ngtcp2's earlier deadlines.
  if (stalling(*c) && ts >= c->stall_at) {
    end(*c, CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Transport, 0, "handshake failed"});
    retire(*c);
    return false;
  }
  const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
  // Idle expiry is silent by QUIC's rules: both sides reach it by themselves, so there is no
  // CONNECTION_CLOSE and no linger.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(*c, CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Lost, 0, ""});
    retire(*c);
    return false;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(*c, CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Transport, 0, "handshake failed"});
    retire(*c);
    return false;
  }
  if (rv != 0) {
    close_liberr(c, rv);
    return false;
  }
  return true;
}

// Drops the connection from the endpoint (ids, timer); nothing is sent.
void retire(ConnCore& c) {
  if (c.retired) return;
  c.retired = true;
  // Covers connections dropped without a recorded reason, so waiters are woken and the handshake
  // slot is returned.
  if (!c.close) end(c, CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Lost, 0, ""});
  if (c.timer) c.timer->cancel();
  // Erasing may drop the last reference to `c`: hold it until the end.
  std::shared_ptr<ConnCore> keep;
  for (const auto& k : c.cids) {
    auto it = c.ep->conns.find(k);
    // The map entry is checked against this connection, since the key may have been given to
    // another one meanwhile.
    if (it != c.ep->conns.end() && it->second.get() == &c) {
      keep = std::move(it->second);
      c.ep->conns.erase(it);
    }
  }
  c.cids.clear();
  auto& all = c.ep->all;
  // Also sweeps out entries whose connection is already gone.
  all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& w) {
              auto p = w.lock();
              return !p || p.get() == &c;
            }),
            all.end());
  if (keep) {
    // Destroyed after the mutex is released, by whoever drops it last.
    asio::post(c.ep->ex, [keep = std::move(keep)] {});
  }
}

// ---- ngtcp2 callbacks (endpoint mutex held) -------------------------------------------

ConnCore& core(void* user_data) { return *static_cast<ConnCore*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { tw::random_bytes(dest, len); }

// Finds the owning shared pointer for the bare reference that ngtcp2 passes back. It works through
// the registered ids, so it gives null before register_cid has run and after retire.
std::shared_ptr<ConnCore> shared_of(ConnCore& c) {
  for (const auto& k : c.cids) {
    auto it = c.ep->conns.find(k);
    if (it != c.ep->conns.end() && it->second.get() == &c) return it->second;
  }
  return nullptr;
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  ConnCore& c = core(ud);
  cid->datalen = cidlen;
  tw::random_bytes(cid->data, cidlen);
  // The peer learns this token with the id. Should this endpoint lose the connection,
  // answer_unknown derives the same token from the id alone, and the peer recognises the reset.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(), c.ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto self = shared_of(c);
  if (!self) return NGTCP2_ERR_CALLBACK_FAILURE;
  const std::string k = cid_key(*cid);
  // Packets may arrive under the new id as soon as the peer knows it, so it is entered in the map
  // before ngtcp2 announces it.
  c.ep->conns[k] = self;
  c.cids.push_back(k);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore& c = core(ud);
  const std::string k = cid_key(*cid);
  auto it = c.ep->conns.find(k);
  if (it != c.ep->conns.end() && it->second.get() == &c) {
    // Never the last reference while ngtcp2 runs: the caller holds one.
    c.ep->conns.erase(it);
  }
  c.cids.erase(std::remove(c.cids.begin(), c.cids.end(), k), c.cids.end());
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnCore& c = core(ud);
  gnutls_datum_t alpn{};
  // A handshake without an agreed protocol is failed here, including when a server has no labels
  // set.
  if (gnutls_alpn_get_selected_protocol(c.tls, &alpn) != 0 || alpn.size == 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.label.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  // The dialler also insists on getting the label it asked for.
  if (!c.server && c.label != c.want_label) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.handshake_done = true;
  release_slot(c);
  c.hs_waiters.wake_all();
  // The label has to be set by now, because Incoming copies it when accept builds it. `queued`
  // keeps the connection from entering the queue twice.
  if (c.server && !c.queued) {
    if (auto self = shared_of(c)) {
      c.queued = true;
      c.ep->incoming.push_back(std::move(self));
      c.ep->accept_waiters.wake_all();
    }
  }
  return 0;
}

// Serves streams opened from either side; whether the stream is bidirectional is encoded in the id
// itself.
std::shared_ptr<StreamCore> add_stream(ConnCore& c, std::int64_t id) {
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  s->bidi = ngtcp2_is_bidi_stream(id);
  c.streams[id] = s;
  return s;
}

// Null for a stream that has closed; the callbacks treat that as nothing to do.
StreamCore* stream_of(ConnCore& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

// Crypto data at the Handshake level shows that the client has our first
// flight: its handshake progresses.
int recv_crypto_cb(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                   std::size_t len, void* ud) {
  // Switches off the stall limit, see `stalling`. The data itself goes on to the library's own
  // handler.
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) core(ud).progressed = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  ConnCore& c = core(ud);
  auto s = add_stream(c, id);
  (s->bidi ? c.accept_bi : c.accept_uni).push_back(s);
  c.accept_waiters.wake_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  ConnCore& c = core(ud);
  StreamCore* s = stream_of(c, id);
  if (!s || s->read_stopped) {
    // Nobody reads it: give the window back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // An empty frame that merely carries the end mark must not be queued, or read_some would return
  // 0 bytes for it. The receive window isn't widened here: read_some does so, which lets a slow
  // reader hold back the sender.
  if (len > 0) s->rbuf.emplace_back(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  s->readers.wake_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* ud, void*) {
  ConnCore& c = core(ud);
  if (StreamCore* s = stream_of(c, id)) {
    // Acknowledged bytes make room under the send_buffer limit, so a writer waiting in write_all
    // can go on.
    s->acked(static_cast<std::size_t>(len));
    s->writers.wake_all();
  }
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  ConnCore& c = core(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto s = it->second;
  // rbuf is left alone, so a reader can still fetch bytes that came before the close; the handles
  // check this flag before passing the id to ngtcp2.
  s->closed = true;
  (void)flags;
  (void)code;
  s->drop_send();
  s->readers.wake_all();
  s->writers.wake_all();
  c.streams.erase(it);
  // A finished stream of the peer gives back one unit of its stream allowance. Without this the
  // peer could open no more after using up the initial 128.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  ConnCore& c = core(ud);
  if (StreamCore* s = stream_of(c, id)) {
    s->reset_code = code;
    // Unread data is discarded with the reset; read_some checks reset_code before the buffer, so
    // the reader gets the error.
    s->rbuf.clear();
    s->readers.wake_all();
  }
  return 0;
}

// ngtcp2 0.12 has no callback for a received STOP_SENDING: its code is
// taken from the frame log, the one place the library reports it. Only
// that line is formatted; every other log call returns at the first test.
void stop_seen(void* ud, const char* format, ...) {
  if (!std::strstr(format, "STOP_SENDING(")) return;
  std::array<char, 512> line;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(line.data(), line.size(), format, ap);
  va_end(ap);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had, so it is limited to what fits in
  // the buffer.
  const std::string_view text(line.data(), std::min<std::size_t>(static_cast<std::size_t>(n), line.size() - 1));
  // Frames we send are logged too; " rx " selects the received ones.
  if (text.find(" rx ") == std::string_view::npos) return;
  const std::size_t at_id = text.find("id=0x");
  // Searches from the end, so an earlier "(0x" in the line isn't taken for the code. A line with
  // "id=0x4" that ends in "(0x7)" gives stream 4 and code 7; strtoull stops at the first character
  // that is no hex digit.
  const std::size_t at_code = text.rfind("(0x");
  if (at_id == std::string_view::npos || at_code == std::string_view::npos) return;
  const std::int64_t id = static_cast<std::int64_t>(std::strtoull(line.data() + at_id + 5, nullptr, 16));
  const std::uint64_t code = std::strtoull(line.data() + at_code + 3, nullptr, 16);
  ConnCore& c = core(ud);
  if (StreamCore* s = stream_of(c, id); s && !s->stop_code) {
    s->stop_code = code;
    s->writers.wake_all();
  }
}

// Serves both stream kinds, which share one waiter list; `open` tries again after waking and waits
// once more if its kind is still blocked.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  core(ud).open_waiters.wake_all();
  return 0;
}

// Nothing to do: an enlarged stream window arrives in a packet, and read_into calls flush after
// reading it, which tries previously blocked streams again.
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int path_validation_cb(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* ud) {
  ConnCore& c = core(ud);
  // A path that failed validation is not used, so the list stays as it is.
  if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
  const IpAddr remote = to_ip(to_endpoint(path->remote));
  // On the server, validating the address already in use adds no path. On the client the same
  // remote does count, because the local side may have moved.
  auto sel = std::find_if(c.paths.begin(), c.paths.end(), [](const PathInfo& p) { return p.selected; });
  if (sel != c.paths.end()) {
    const auto* ip = std::get_if<IpAddr>(&sel->remote);
    // A client's own move keeps the remote: it is still a new path.
    if (ip && ip->ip == remote.ip && ip->port == remote.port && c.server) return 0;
  }
  const std::uint64_t id = c.next_path++;
  for (auto& p : c.paths) p.selected = false;
  // Older entries stay in the list with selected cleared, so at most one is marked.
  c.paths.push_back(PathInfo{id, remote, true});
  for (auto& w : c.subs) {
    if (auto q = w.lock()) {
      q->events.push_back(PathEvent{id, remote});
      q->waiters.wake_all();
    }
  }
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

// Checks the peer's certificate during the handshake: an Ed25519 key, and
// for the dialler exactly the dialled one.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnCore& c = *static_cast<ConnCore*>(ref->user_data);
  auto key = peer_key(session);
  if (!key) return -1;
  if (c.expect && sodium_memcmp(key->data(), c.expect->data(), key->size()) != 0) return -1;
  c.remote = *key;
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // The two sides differ just in how the first packet's keys are set up; the other entries are the
  // same.
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = recv_crypto_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.extend_max_local_streams_uni = extend_streams_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.path_validation = path_validation_cb;
  return cb;
}

void settings_of(const EpCore& ep, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // The log hook is how stop codes reach us, see stop_seen; without it a stopped stream would be
  // noticed through the write error in flush, with no code.
  s.log_printf = stop_seen;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ep.opts.handshake_timeout).count());
  const std::uint64_t window = ep.opts.stream_window;
  // A connection may buffer sixteen full streams, but at least 4 MiB: a stream window of 64 KiB
  // gives 1 MiB and is raised to 4 MiB, one of 1 MiB gives 16 MiB.
  const std::uint64_t conn_window = std::max<std::uint64_t>(window * 16, 4u << 20);
  // Equal to the initial windows set below, so ngtcp2's automatic tuning has no room to grow them.
  s.max_stream_window = window;
  s.max_window = conn_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = window;
  p.initial_max_stream_data_bidi_remote = window;
  p.initial_max_stream_data_uni = window;
  p.initial_max_data = conn_window;
  p.initial_max_streams_bidi = 128;
  p.initial_max_streams_uni = 128;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ep.opts.idle_timeout).count());
  // How many of the peer's ids we are ready to hold. A spare one is needed before rebind can move
  // a connection.
  p.active_connection_id_limit = 7;
}

// The TLS session of a new connection.
void setup_tls(EpCore& ep, ConnCore& c) {
  // QUIC does not use TLS's EndOfEarlyData message, and session tickets are turned off, so a new
  // connection runs a full handshake.
  const unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  // On this and the later throws the session, if made, is freed by ConnCore's destructor.
  if (gnutls_init(&c.tls, flags) != 0) throw tw::Error("handshake failed");
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) throw tw::Error("handshake failed");
  if (gnutls_priority_set_direct(c.tls, kPriority, nullptr) != 0) throw tw::Error("handshake failed");
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, ep.identity->cred) != 0) throw tw::Error("handshake failed");
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_cb);
  // Both ngtcp2's GnuTLS glue and verify_cb find the connection through this reference, so it must
  // be in place before any handshake data is processed.
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  std::vector<gnutls_datum_t> alpn;
  // The conditional yields a temporary copy of the labels, kept alive by this reference until the
  // function returns. The entries in `alpn` point into that copy.
  const std::vector<std::string>& labels = c.server ? ep.labels : std::vector<std::string>{};
  if (c.server) {
    // ALPN stores a name's length in one byte and allows no empty names, so labels outside 1 to
    // 255 bytes are left out.
    for (const auto& l : labels)
      if (!l.empty() && l.size() < 256)
        alpn.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(l.data())),
                                      static_cast<unsigned>(l.size())});
  } else {
    alpn.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(c.want_label.data()),
                                  static_cast<unsigned>(c.want_label.size())});
  }
  // Mandatory means that a handshake without a common label fails with the no_application_protocol
  // alert. With no usable labels ALPN stays unset, and handshake_completed_cb refuses instead.
  if (!alpn.empty()) gnutls_alpn_set_protocols(c.tls, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
}

std::shared_ptr<ConnCore> new_core(EpCore& ep, bool server) {
  auto c = std::make_shared<ConnCore>();
  c->ep = &ep;
  c->server = server;
  c->stable_id = next_stable_id++;
  c->timer = std::make_unique<asio::steady_timer>(ep.ex);
  return c;
}

// Enters an id in the map and in the connection's own list at once. It has to run before ngtcp2
// processes packets, because new_cid_cb finds the owner through these entries.
void register_cid(EpCore& ep, const std::shared_ptr<ConnCore>& c, const ngtcp2_cid& cid) {
  const std::string k = cid_key(cid);
  ep.conns[k] = c;
  c->cids.push_back(k);
}

// ---- Receiving (endpoint mutex held) ---------------------------------------------------

void read_into(const std::shared_ptr<ConnCore>& c, const ngtcp2_path& path, const std::uint8_t* data, std::size_t n) {
  if (c->retired) return;
  // Late packets for a connection we closed are answered with the stored CONNECTION_CLOSE, in case
  // the first was lost. After a close by the peer nothing is sent.
  if (c->close) {
    if (!c->draining && !c->close_pkt.empty())
      send_on(*c->ep, path.local, path.remote, reinterpret_cast<const std::uint8_t*>(c->close_pkt.data()),
              c->close_pkt.size());
    return;
  }
  // Timers already due run first. A process that was stopped or starved
  // finds its peer's packets queued beside an idle deadline long past: the
  // peer has given the connection up by now, and reading them first would
  // keep it alive here, with round-trip samples as long as the stop that
  // stretch the idle limit to three times their probe timeout.
  const ngtcp2_tstamp ts = now_ts();
  if (ngtcp2_conn_get_expiry(c->conn) <= ts && !handle_due(c, ts)) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, ts);
  if (rv == 0) {
    // Sends acknowledgements and whatever the callbacks made possible.
    flush(c);
    return;
  }
  // The peer's CONNECTION_CLOSE arrived. `draining` is set first so that packets still on the way
  // get no answer during linger.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
    CloseInfo info;
    info.side = CloseInfo::Side::Peer;
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::Application
                                                                                   : CloseInfo::Kind::Transport;
    info.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    c->draining = true;
    end(*c, std::move(info));
    linger(c);
    return;
  }
  // ngtcp2 asks for a silent drop, so there is no closing packet and no linger.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    retire(*c);
    return;
  }
  close_liberr(c, rv);
}

// The per-address key of a client: its IP address (v4-mapped as v4).
std::string addr_key(const ngtcp2_addr& remote) {
  const auto ip = to_ip(to_endpoint(remote)).ip;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = ip.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

ngtcp2_duration ns_of(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

// The original destination id sealed in the Initial's Retry token, when the
// token is ours, fresh and was given to this address and port for this
// Initial's destination id.
std::optional<ngtcp2_cid> verified_retry(const EpCore& ep, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, ep.retry_secret.data(),
                                       ep.retry_secret.size(), hd.version, path.remote.addr, path.remote.addrlen,
                                       &hd.dcid, ns_of(kRetryTokenLife), now_ts()) != 0)
    return std::nullopt;
  return odcid;
}

// Answers an Initial with a Retry: a token for its address, no state kept.
void send_retry(EpCore& ep, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd) {
  // The client uses this id as the destination of its next Initial. It is sealed in the token with
  // the client's first choice, so verified_retry can check both later with nothing stored here.
  const ngtcp2_cid scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), ep.retry_secret.data(), ep.retry_secret.size(), hd.version,
                                         path.remote.addr, path.remote.addrlen, &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kMaxPacket> buf;
  const ngtcp2_ssize len = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                     token.data(), static_cast<std::size_t>(tokenlen));
  if (len <= 0) return;
  send_on(ep, path.local, path.remote, buf.data(), static_cast<std::size_t>(len));
  ++ep.retries;
}

// Handles datagrams that match no connection. An unsupported version gets a version negotiation,
// an Initial may get a Retry or open a connection, and a short header gets a stateless reset.
// Other input is dropped without an answer.
void answer_unknown(EpCore& ep, const ngtcp2_path& path, const std::uint8_t* data, std::size_t n) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  std::array<std::uint8_t, kMaxPacket> buf;
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only for datagrams big enough to be a client's first flight.
    if (n < 1200) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    tw::random_bytes(&unused, 1);
    // The client's two ids are swapped, so that its own source id becomes the destination of the
    // answer.
    const ngtcp2_ssize len = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (len > 0) send_on(ep, path.local, path.remote, buf.data(), static_cast<std::size_t>(len));
    return;
  }
  if (rv != 0) return;  // garbage
  // The top bit of the first byte marks a long header.
  if (data[0] & 0x80) {
    // A long header: a client's Initial opens a connection.
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    if (ep.closed) return;
    // The Initial's address, proved when it carries our Retry token.
    std::optional<ngtcp2_cid> odcid;
    // The first byte tells Retry tokens from other kinds. An Initial with some other token is
    // treated like one without.
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      odcid = verified_retry(ep, path, hd);
      if (!odcid) {
        // The client takes no second Retry: tell it to start afresh.
        const ngtcp2_ssize len = ngtcp2_crypto_write_connection_close(
            buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
        if (len > 0) send_on(ep, path.local, path.remote, buf.data(), static_cast<std::size_t>(len));
        return;
      }
    }
    const std::string addr = addr_key(path.remote);
    // Handshakes in progress from this address, counted apart for proven and unproven ones, so
    // that packets with a forged source can't use up the share of a client that proved its
    // address.
    auto held = ep.addr_slots.find(addr);
    const std::size_t mine = held == ep.addr_slots.end() ? 0
                             : odcid                     ? held->second.validated
                                                         : held->second.unvalidated;
    // Say retry_from is 4, max_handshakes 64 and handshakes_per_addr 2. With 4 handshakes running,
    // an Initial without a token gets a Retry; one with a verified token gets in until 64 are
    // running or its address holds 2. Beyond that it is dropped silently. The min keeps
    // max_handshakes in force even if retry_from is set higher.
    if (odcid) {
      if (ep.handshakes >= ep.opts.max_handshakes || mine >= ep.opts.handshakes_per_addr) return;
    } else if (ep.handshakes >= std::min(ep.opts.retry_from, ep.opts.max_handshakes) ||
               mine >= ep.opts.handshakes_per_addr) {
      send_retry(ep, path, hd);
      return;
    }
    auto c = new_core(ep, true);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings_of(ep, s, p);
    if (odcid) {
      // A client compares these transport parameters with the ids it saw, so after a Retry they
      // must name its very first destination id and the id our Retry gave it.
      p.original_dcid = *odcid;
      p.retry_scid = hd.dcid;
      p.retry_scid_present = 1;
      s.token = hd.token;
    } else {
      p.original_dcid = hd.dcid;
    }
    const ngtcp2_cid scid = random_cid();
    p.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep.reset_secret.data(),
                                                     ep.reset_secret.size(), &scid) != 0)
      return;
    const ngtcp2_callbacks cb = callbacks(true);
    // Until the counters and ids are set below, a failure just returns: the local pointer is the
    // sole owner and frees everything.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) return;
    try {
      setup_tls(ep, *c);
    } catch (const tw::Error&) {
      return;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    // Half the idle limit, so a quiet connection sends something well before either side gives up:
    // 30 s idle means a ping after 15 s.
    ngtcp2_conn_set_keep_alive_timeout(c->conn, p.max_idle_timeout / 2);
    c->paths.push_back(PathInfo{0, to_ip(to_endpoint(path.remote)), true});
    // Counted after the last step that can fail, so release_slot has exactly one slot to give
    // back.
    c->counted = true;
    c->validated = odcid.has_value();
    c->addr_key = addr;
    c->stall_at = now_ts() + ns_of(ep.opts.handshake_stall);
    ++ep.handshakes;
    auto& slots = ep.addr_slots[addr];
    ++(odcid ? slots.validated : slots.unvalidated);
    register_cid(ep, c, scid);
    // The client goes on using the id it chose until it has seen ours, so repeated or further
    // Initials must find this connection too.
    register_cid(ep, c, hd.dcid);
    ep.all.push_back(c);
    read_into(c, path, data, n);
    return;
  }
  // A short header for a connection we do not know: a stateless reset,
  // smaller than what came so that two endpoints cannot loop.
  if (n < 43 || vc.dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), ep.reset_secret.data(), ep.reset_secret.size(), &cid) != 0)
    return;
  std::array<std::uint8_t, 64> rnd;
  tw::random_bytes(rnd.data(), rnd.size());
  // Leaves the reset two bytes shorter than the packet it answers, or shorter still. For n = 43
  // that is 25 random bytes plus the 16-byte token, 41 in all; for n = 1200 the limit of 64
  // applies and the reset has 80 bytes.
  const std::size_t randlen = std::min<std::size_t>(rnd.size(), n - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  const ngtcp2_ssize len = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rnd.data(), randlen);
  if (len > 0) send_on(ep, path.local, path.remote, buf.data(), static_cast<std::size_t>(len));
}

void on_datagram(EpCore& ep, Socket& sock, const udp::endpoint& from, const std::uint8_t* data, std::size_t n) {
  if (n == 0 || ep.closed) return;
  ngtcp2_path path{};
  // The path points into the socket's stored address and the caller's `from`, so both must last
  // for the whole call. ngtcp2's type lacks const, hence the casts.
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(sock.local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(sock.local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv == 0) {
    auto it = ep.conns.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != ep.conns.end()) {
      auto c = it->second;  // held while ngtcp2 may drop its ids
      read_into(c, path, data, n);
      return;
    }
  }
  answer_unknown(ep, path, data, n);
}

// Reads one socket until the endpoint closes. The shared pointer keeps the Socket alive, since
// sockets get closed but stay in EpCore::socks.
tw::Task<void> receive_loop(std::shared_ptr<EpCore> ep, Socket* sock) {
  // Larger than any UDP datagram, so nothing is cut off.
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    try {
      co_await sock->sock.async_wait(udp::socket::wait_read, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    // Taken after the wait and released at the end of each round, so the mutex isn't held while
    // the coroutine sleeps.
    Lock lk(ep->mu);
    if (ep->closed || !sock->sock.is_open()) co_return;
    // Handles up to 64 datagrams per wake-up, then lets others have the mutex. Failed reads count
    // as well, so a socket that keeps reporting errors can't hold it forever.
    for (int i = 0; i < 64; ++i) {
      boost::system::error_code ec;
      const std::size_t n = sock->sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) continue;  // e.g. an ICMP error surfaced on the socket
      on_datagram(*ep, *sock, from, buf.data(), n);
    }
  }
}

// Expects the endpoint mutex to be held, as it extends `socks`. Each step runs if the ones before
// it succeeded, and a failure closes the socket through its unique_ptr.
Socket* open_socket(EpCore& ep, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) throw tw::errorf("cannot bind endpoint: invalid address {}", host);
  auto s = std::make_unique<Socket>(ep.ex);
  const udp::endpoint at(addr, port);
  s->sock.open(at.protocol(), ec);
  // Must come before bind. It lets one IPv6 socket take IPv4 traffic too, in v4-mapped form.
  if (!ec && addr.is_v6()) s->sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s->sock.bind(at, ec);
  if (!ec) s->sock.non_blocking(true, ec);
  // Asked from the system, because port 0 lets it choose the real port.
  if (!ec) s->local = s->sock.local_endpoint(ec);
  if (ec) throw tw::errorf("cannot bind endpoint: {}", ec.message());
  ep.socks.push_back(std::move(s));
  return ep.socks.back().get();
}

// ---- Streams and connections --------------------------------------------------------

[[noreturn]] void throw_closed(const ConnCore& c) { throw tw::Error(c.close->text()); }

// What both stream handles hold. The shared pointers keep endpoint, connection and stream state in
// memory for as long as a handle exists, even after the connection was retired.
class StreamEnd {
 public:
  StreamEnd(std::shared_ptr<EpCore> ep, std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s)
      : ep_(std::move(ep)), c_(std::move(c)), s_(std::move(s)) {}

 protected:
  std::shared_ptr<EpCore> ep_;
  std::shared_ptr<ConnCore> c_;
  std::shared_ptr<StreamCore> s_;
};

class Send final : public SendStream, StreamEnd {
 public:
  using StreamEnd::StreamEnd;
  ~Send() override {
    Lock lk(ep_->mu);
    // Dropping the handle without finish or reset ends the stream normally: queued bytes are still
    // sent, followed by the end mark.
    if (s_->write_done || c_->close || s_->closed) return;
    s_->write_done = true;
    s_->fin_pending = true;
    flush(c_);
  }

  // Returns once the bytes are copied into the send buffer, not when the peer has them. The
  // caller's span must stay valid until then, because writing can pause when the buffer is full.
  tw::Task<void> write_all(std::span<const char> bytes) override {
    // Local references, since the coroutine may resume after the handle itself is gone.
    auto ep = ep_;
    auto c = c_;
    auto s = s_;
    Lock lk(ep->mu);
    std::size_t at = 0;
    // At least 1, or a configured size of 0 would leave the writer waiting forever.
    const std::size_t cap = std::max<std::size_t>(ep->opts.send_buffer, 1);
    for (;;) {
      // Checked again after each wait and each flush, as either may have ended the connection or
      // stream. The checks come before the length test, so even an empty write reports a dead
      // stream.
      if (c->close) throw_closed(*c);
      if (s->stop_code || s->peer_stopped)
        throw tw::errorf("stream stopped by peer (code {})", s->stop_code.value_or(0));
      if (s->write_done || s->closed) throw tw::Error("stream already finished");
      if (at == bytes.size()) break;
      if (s->buffered >= cap) {
        co_await s->writers.wait(lk);
        continue;
      }
      // With a cap of 100, 70 bytes buffered and 50 to write, 30 go in now and the other 20 after
      // acknowledgements make room.
      const std::size_t n = std::min(cap - s->buffered, bytes.size() - at);
      s->chunks.emplace_back(bytes.data() + at, n);
      s->buffered += n;
      s->unsent += n;
      at += n;
      flush(c);
    }
  }

  void finish() override {
    Lock lk(ep_->mu);
    if (c_->close) throw_closed(*c_);
    if (s_->write_done || s_->closed) throw tw::Error("stream already finished");
    s_->write_done = true;
    s_->fin_pending = true;
    flush(c_);
  }

  void reset(std::uint64_t code) override {
    Lock lk(ep_->mu);
    // A stream that is already finished or over isn't reset, so repeated calls are harmless.
    if (s_->write_done || c_->close || s_->closed) return;
    s_->write_done = true;
    s_->drop_send();
    ngtcp2_conn_shutdown_stream_write(c_->conn, s_->id, code);
    s_->writers.wake_all();
    flush(c_);
  }
};

class Recv final : public RecvStream, StreamEnd {
 public:
  using StreamEnd::StreamEnd;
  ~Recv() override { stop(0); }

  // Returns what is queued, up to the size of buf, and waits when nothing is; 0 means the peer
  // finished. Pass a non-empty buf, since with data queued an empty one would also give 0. Once
  // the connection is closed this throws, even if bytes are left.
  tw::Task<std::size_t> read_some(std::span<char> buf) override {
    auto ep = ep_;
    auto c = c_;
    auto s = s_;
    Lock lk(ep->mu);
    for (;;) {
      if (c->close) throw_closed(*c);
      if (s->reset_code) throw tw::errorf("stream reset by peer (code {})", *s->reset_code);
      if (s->read_stopped) throw tw::Error("stream already stopped");
      if (!s->rbuf.empty()) {
        std::size_t n = 0;
        // One call may span chunks: with 5 and 8 bytes queued and room for 10, it takes the first
        // chunk whole and 5 bytes of the second, leaving rbuf_off at 5.
        while (n < buf.size() && !s->rbuf.empty()) {
          const std::string& front = s->rbuf.front();
          const std::size_t take = std::min(buf.size() - n, front.size() - s->rbuf_off);
          std::copy_n(front.data() + s->rbuf_off, take, buf.data() + n);
          n += take;
          s->rbuf_off += take;
          if (s->rbuf_off == front.size()) {
            s->rbuf.pop_front();
            s->rbuf_off = 0;
          }
        }
        // The window grows by what the reader took, no sooner.
        if (!s->closed) ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, n);
        // Applies to closed streams too, because their bytes still count against the connection's
        // window. The flush after it carries the window update to the peer.
        ngtcp2_conn_extend_max_offset(c->conn, n);
        flush(c);
        co_return n;
      }
      // Tested after the buffer, so the end is reported when the last byte has been read.
      if (s->fin_recv) co_return 0;
      if (s->closed) throw tw::Error("stream reset by peer (code 0)");
      co_await s->readers.wait(lk);
    }
  }

  void stop(std::uint64_t code) override {
    Lock lk(ep_->mu);
    // Lets the destructor call this after an explicit stop without a second effect.
    if (s_->read_stopped) return;
    s_->read_stopped = true;
    std::size_t dropped = 0;
    for (const auto& b : s_->rbuf) dropped += b.size();
    dropped -= s_->rbuf_off;
    s_->rbuf.clear();
    s_->rbuf_off = 0;
    s_->readers.wake_all();
    if (c_->close || c_->retired) return;
    ngtcp2_conn_extend_max_offset(c_->conn, dropped);
    // Asking the peer to stop makes sense just while it may still send, so a finished, reset or
    // closed stream is skipped.
    if (!s_->closed && !s_->fin_recv && !s_->reset_code) ngtcp2_conn_shutdown_stream_read(c_->conn, s_->id, code);
    flush(c_);
  }
};

class Events final : public PathEvents {
 public:
  Events(std::shared_ptr<EpCore> ep, std::shared_ptr<PathQueue> q) : ep_(std::move(ep)), q_(std::move(q)) {}
  // Delivers queued events first, and nullopt when the connection has ended and the queue is
  // empty.
  tw::Task<std::optional<PathEvent>> next() override {
    auto ep = ep_;
    auto q = q_;
    Lock lk(ep->mu);
    while (q->events.empty() && !q->ended) co_await q->waiters.wait(lk);
    if (q->events.empty()) co_return std::nullopt;
    PathEvent e = std::move(q->events.front());
    q->events.pop_front();
    co_return e;
  }

 private:
  std::shared_ptr<EpCore> ep_;
  std::shared_ptr<PathQueue> q_;
};

class Conn final : public Connection {
 public:
  Conn(std::shared_ptr<EpCore> ep, std::shared_ptr<ConnCore> c) : ep_(std::move(ep)), c_(std::move(c)) {}
  // Dropping the handle closes the connection with code 0; after an earlier close this does
  // nothing.
  ~Conn() override { close(0, ""); }

  // This and the next two getters read without the mutex: their values are settled before a Conn
  // is made.
  PublicKey remote_id() const override { return c_->remote; }
  const std::string& label() const override { return c_->label; }
  std::uint64_t stable_id() const override { return c_->stable_id; }

  tw::Task<BiStream> open_bi() override {
    auto s = co_await open(true);
    // Both handles share one StreamCore but end separately: dropping one finishes or stops its own
    // direction and leaves the other open.
    BiStream out{std::make_unique<Send>(ep_, c_, s), std::make_unique<Recv>(ep_, c_, s)};
    co_return out;
  }
  tw::Task<std::unique_ptr<SendStream>> open_uni() override {
    auto s = co_await open(false);
    std::unique_ptr<SendStream> out = std::make_unique<Send>(ep_, c_, s);
    co_return out;
  }
  tw::Task<BiStream> accept_bi() override {
    auto s = co_await take(true);
    BiStream out{std::make_unique<Send>(ep_, c_, s), std::make_unique<Recv>(ep_, c_, s)};
    co_return out;
  }
  tw::Task<std::unique_ptr<RecvStream>> accept_uni() override {
    auto s = co_await take(false);
    std::unique_ptr<RecvStream> out = std::make_unique<Recv>(ep_, c_, s);
    co_return out;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    Lock lk(ep_->mu);
    if (c_->close || c_->retired) return;
    close_app(c_, code, reason);
  }

  tw::Task<CloseInfo> closed() override {
    auto ep = ep_;
    auto c = c_;
    Lock lk(ep->mu);
    while (!c->close) co_await c->close_waiters.wait(lk);
    co_return *c->close;
  }

  std::optional<CloseInfo> close_info() const override {
    Lock lk(ep_->mu);
    return c_->close;
  }

  std::vector<PathInfo> paths() const override {
    Lock lk(ep_->mu);
    return c_->paths;
  }

  // Reports paths validated from now on; earlier ones are in paths(). For a closed connection the
  // queue starts out ended, so next returns nullopt instead of waiting.
  std::unique_ptr<PathEvents> path_events() override {
    auto q = std::make_shared<PathQueue>();
    Lock lk(ep_->mu);
    if (c_->close)
      q->ended = true;
    else
      c_->subs.push_back(q);
    return std::make_unique<Events>(ep_, std::move(q));
  }

  void lose() {
    Lock lk(ep_->mu);
    // Drops the connection without a packet, so the peer finds out through its own timeouts.
    retire(*c_);
  }

 private:
  tw::Task<std::shared_ptr<StreamCore>> open(bool bidi) {
    auto ep = ep_;
    auto c = c_;
    Lock lk(ep->mu);
    for (;;) {
      if (c->close) throw_closed(*c);
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        // No packet goes out here. The peer learns of the stream from its first data or end mark,
        // so its accept does not return before something is written or finished.
        auto s = add_stream(*c, id);
        co_return s;
      }
      // Being out of stream allowance is the one error worth waiting for; extend_streams_cb wakes
      // us when the peer grants more.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) throw tw::errorf("cannot open stream: {}", ngtcp2_strerror(rv));
      co_await c->open_waiters.wait(lk);
    }
  }

  tw::Task<std::shared_ptr<StreamCore>> take(bool bidi) {
    auto ep = ep_;
    auto c = c_;
    Lock lk(ep->mu);
    auto& q = bidi ? c->accept_bi : c->accept_uni;
    for (;;) {
      // Tested before the queue, so streams still waiting there are no longer handed out after a
      // close.
      if (c->close) throw_closed(*c);
      if (!q.empty()) break;
      co_await c->accept_waiters.wait(lk);
    }
    auto s = std::move(q.front());
    q.pop_front();
    co_return s;
  }

  std::shared_ptr<EpCore> ep_;
  std::shared_ptr<ConnCore> c_;
};

// A connection that passed its handshake but that the caller hasn't taken yet. Ownership of `c_`
// decides the outcome: handshake moves it into a Conn, and if it is still here at destruction the
// peer is refused.
class Incoming final : public tw_p2p::Incoming {
 public:
  Incoming(std::shared_ptr<EpCore> ep, std::shared_ptr<ConnCore> c)
      : ep_(std::move(ep)), c_(std::move(c)), label_(c_->label) {}
  // Dropped before `handshake`: the dialler is turned away.
  ~Incoming() override {
    if (!c_) return;
    Lock lk(ep_->mu);
    close_app(c_, 0, "connection refused");
  }
  const std::string& label() const override { return label_; }

  tw::Task<std::shared_ptr<Connection>> handshake() override {
    if (!c_) throw tw::Error("handshake already run");
    auto c = std::move(c_);
    {
      Lock lk(ep_->mu);
      // The peer may have gone while the connection waited. TLS itself finished before accept
      // returned this object, so no network wait is needed.
      if (c->close) throw tw::Error(c->close->text());
    }
    std::shared_ptr<Connection> conn = std::make_shared<Conn>(ep_, std::move(c));
    co_return conn;
  }

 private:
  std::shared_ptr<EpCore> ep_;
  std::shared_ptr<ConnCore> c_;
  std::string label_;
};

// ---- Endpoint ---------------------------------------------------------------------

std::vector<IpAddr> direct_addrs(const EpCore& ep) {
  std::vector<IpAddr> out;
  if (ep.socks.empty()) return out;
  const udp::endpoint local = ep.socks.front()->local;
  // Bound to a concrete address, the socket can be reached there and nowhere else, so the
  // interfaces aren't consulted.
  if (!local.address().is_unspecified()) {
    out.push_back(to_ip(local));
    return out;
  }
  const bool v6 = local.address().is_v6();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::vector<IpAddr> loopback;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Some interfaces are listed without an address.
    if (!i->ifa_addr) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      const asio::ip::address_v6 a6(b);
      // A link-local address has meaning just on its own link and needs an interface name with it,
      // so it is no use to a peer.
      if (a6.is_link_local()) continue;
      a = a6;
    } else {
      continue;
    }
    (a.is_loopback() ? loopback : out).push_back(IpAddr{a, local.port()});
  }
  freeifaddrs(list);
  // Loopback is offered when the machine has no other address, which still allows connections
  // within it.
  if (out.empty()) out = std::move(loopback);
  return out;
}

class Ep final : public Endpoint {
 public:
  explicit Ep(std::shared_ptr<EpCore> c) : c_(std::move(c)) {}
  ~Ep() override { close_now(); }

  PublicKey id() const override { return c_->id; }
  const SecretKey& secret() const override { return c_->secret; }

  EndpointAddr addr() const override {
    Lock lk(c_->mu);
    EndpointAddr a;
    a.id = c_->id;
    // Names the first relay that is up, in configured order, followed by the direct addresses.
    // With no relay up the direct ones stand alone.
    for (const auto& r : c_->relays) {
      if (up(r)) {
        a.addrs.push_back(RelayAddr{r.text()});
        break;
      }
    }
    for (auto& ip : direct_addrs(*c_)) a.addrs.push_back(std::move(ip));
    return a;
  }

  RelayStatus relay_status() const override {
    Lock lk(c_->mu);
    return status_locked();
  }
  // `seen` is the version the caller last got. At version 3, passing 2 returns immediately and
  // passing 3 waits for the next change. Closing counts as a change, so no caller is left waiting.
  tw::Task<RelayStatus> relay_status_change(std::uint64_t seen) override {
    auto c = c_;
    Lock lk(c->mu);
    while (c->version <= seen && !c->closed) co_await c->status_waiters.wait(lk);
    co_return status_locked();
  }
  void add_relay(const RelayUrl& url) override {
    Lock lk(c_->mu);
    if (c_->closed || std::find(c_->relays.begin(), c_->relays.end(), url) != c_->relays.end()) return;
    c_->relays.push_back(url);
    // The state callback set in bind_quic takes this same mutex, so it must not run from inside
    // this call.
    c_->links->add(url);
    bump();
  }
  void remove_relay(const RelayUrl& url) override {
    Lock lk(c_->mu);
    auto it = std::find(c_->relays.begin(), c_->relays.end(), url);
    if (c_->closed || it == c_->relays.end()) return;
    c_->relays.erase(it);
    // Forgets the state, so a relay added again counts as down until it reports.
    c_->relay_up.erase(url.text());
    c_->links->remove(url);
    bump();
  }
  const std::vector<RelayUrl>& public_relays() const override { return c_->public_relays; }

  // Affects connections that arrive later; setup_tls reads the labels when it creates a server
  // session.
  void set_labels(std::vector<std::string> labels) override {
    Lock lk(c_->mu);
    c_->labels = std::move(labels);
  }

  // Dials the first usable IP address and returns when the handshake is complete. Expects the peer
  // to hold the key `addr.id`; verify_cb fails the handshake otherwise.
  tw::Task<std::shared_ptr<Connection>> connect(EndpointAddr addr, std::string label) override {
    auto ep = c_;
    Lock lk(ep->mu);
    if (ep->closed) throw tw::Error("endpoint is closed");
    Socket& sock = *ep->socks.front();
    const bool v6 = sock.local.address().is_v6();
    std::optional<udp::endpoint> to;
    for (const auto& a : addr.addrs) {
      const auto* ip = std::get_if<IpAddr>(&a);
      if (!ip) continue;
      if (ip->ip.is_v4() && !v6) to = udp::endpoint(ip->ip, ip->port);
      else if (v6 && ip->ip.is_v4())
        to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ip->ip.to_v4()), ip->port);
      else if (v6)
        to = udp::endpoint(ip->ip, ip->port);
      if (to) break;
    }
    if (!to) throw tw::errorf("no route to endpoint {}", key_text(addr.id));
    if (label.empty() || label.size() > 255) throw tw::errorf("connection refused: no protocol {}", label);
    auto c = new_core(*ep, false);
    c->want_label = label;
    c->expect = addr.id;
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings_of(*ep, s, p);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(sock.local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(sock.local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(to->data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(to->size());
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    const ngtcp2_callbacks cb = callbacks(false);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get()) != 0)
      throw tw::Error("handshake failed");
    setup_tls(*ep, *c);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, p.max_idle_timeout / 2);
    c->paths.push_back(PathInfo{0, to_ip(*to), true});
    // Must precede the first flush: answers come to this id, and new_cid_cb finds the connection
    // through it.
    register_cid(*ep, c, scid);
    ep->all.push_back(c);
    // Sends the first Initial; from here on receive_loop and the timer drive the handshake.
    flush(c);
    try {
      while (!c->handshake_done && !c->close) co_await c->hs_waiters.wait(lk);
    } catch (...) {
      // Abandoned by the caller's limit: the server sees it go.
      close_app(c, 0, "connect abandoned");
      throw;
    }
    if (c->close) {
      const CloseInfo info = *c->close;
      // The server's alert for an unknown label gets its own message, so callers can tell it from
      // a handshake that failed for other reasons.
      if (info.kind == CloseInfo::Kind::Transport && info.code == kNoProtocol)
        throw tw::errorf("connection refused: no protocol {}", label);
      if (info.kind == CloseInfo::Kind::Transport || info.kind == CloseInfo::Kind::Lost)
        throw tw::Error("handshake failed");
      throw tw::Error(info.text());
    }
    // Released before the handle exists, because Conn's destructor locks this mutex.
    lk.unlock();
    std::shared_ptr<Connection> conn = std::make_shared<Conn>(ep, std::move(c));
    co_return conn;
  }

  tw::Task<std::unique_ptr<tw_p2p::Incoming>> accept() override {
    auto ep = c_;
    Lock lk(ep->mu);
    for (;;) {
      if (ep->closed) co_return nullptr;
      while (!ep->incoming.empty()) {
        auto c = std::move(ep->incoming.front());
        ep->incoming.pop_front();
        // A connection may have ended while queued; it is skipped and the next one is tried. A
        // null result means the endpoint is closed.
        if (c->close) continue;
        lk.unlock();
        std::unique_ptr<tw_p2p::Incoming> in = std::make_unique<Incoming>(ep, std::move(c));
        co_return in;
      }
      co_await ep->accept_waiters.wait(lk);
    }
  }

  tw::Task<bool> probe_relay(RelayUrl url, std::chrono::nanoseconds limit) override {
    struct Probe {
      std::mutex mu;
      bool up = false;
      WaitList waiters;
    };
    // Shared with the callback and the waiting task, so a late report still finds valid memory.
    auto probe = std::make_shared<Probe>();
    // A separate set of links, so the test leaves the endpoint's own relays and status untouched.
    RelayLinks links(c_->ex, c_->opts.relay, [probe](const RelayUrl&, bool up) {
      std::lock_guard lk(probe->mu);
      probe->up = up;
      probe->waiters.wake_all();
    });
    links.add(url);
    // The probe is passed as a parameter because the lambda object is gone when the coroutine
    // runs, and captures would go with it.
    auto online = [](std::shared_ptr<Probe> p) -> tw::Task<void> {
      Lock lk(p->mu);
      while (!p->up) co_await p->waiters.wait(lk);
    }(probe);
    const bool ok = co_await tw::within(limit, std::move(online));
    links.stop();
    co_return ok;
  }

  tw::Task<void> close() override {
    close_now();
    co_return;
  }
  tw::Task<void> closed() override {
    auto c = c_;
    Lock lk(c->mu);
    while (!c->closed) co_await c->closed_waiters.wait(lk);
  }
  bool is_closed() const override {
    Lock lk(c_->mu);
    return c_->closed;
  }

  std::uint16_t port() const {
    Lock lk(c_->mu);
    return c_->socks.empty() ? 0 : c_->socks.front()->local.port();
  }

  std::size_t handshakes() const {
    Lock lk(c_->mu);
    return c_->handshakes;
  }

  std::uint64_t retries() const {
    Lock lk(c_->mu);
    return c_->retries;
  }

  // Opens another socket on the same address with a port chosen by the system, and moves dialled
  // connections to it. The earlier socket stays open, so packets still on their way to it are
  // read. Returns the new port, or 0 when no connection moved.
  std::uint16_t rebind() {
    Lock lk(c_->mu);
    if (c_->closed) throw tw::Error("endpoint is closed");
    Socket* s = open_socket(*c_, c_->socks.front()->local.address().to_string(), 0);
    tw::spawn(c_->ex, receive_loop(c_, s), "quic receive");
    ngtcp2_path path{};
    bool moved = false;
    for (auto& w : c_->all) {
      auto c = w.lock();
      // In QUIC the client is the side that may move, so accepted connections are left alone.
      if (!c || c->server || c->close || c->retired) continue;
      const ngtcp2_path* cur = ngtcp2_conn_get_path(c->conn);
      path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(s->local.data());
      path.local.addrlen = static_cast<ngtcp2_socklen>(s->local.size());
      // Keeps the current remote address; just our end of the path changes.
      path.remote = cur->remote;
      // Refused until the handshake is confirmed and the peer has given a
      // spare connection id.
      if (ngtcp2_conn_initiate_immediate_migration(c->conn, &path, now_ts()) == 0) {
        flush(c);
        moved = true;
      }
    }
    return moved ? s->local.port() : 0;
  }

 private:
  RelayStatus status_locked() const {
    RelayStatus st;
    st.version = c_->version;
    st.closed = c_->closed;
    for (const auto& r : c_->relays) st.relays.push_back(RelayState{r, !c_->closed && up(r)});
    return st;
  }
  bool up(const RelayUrl& r) const {
    auto it = c_->relay_up.find(r.text());
    return it != c_->relay_up.end() && it->second;
  }
  void bump() {
    ++c_->version;
    c_->status_waiters.wake_all();
  }

  void close_now() {
    Lock lk(c_->mu);
    if (c_->closed) return;
    // Every live connection hears code 0 first.
    std::vector<std::shared_ptr<ConnCore>> live;
    for (auto& w : c_->all)
      if (auto c = w.lock()) live.push_back(std::move(c));
    for (auto& c : live) {
      if (!c->close && !c->retired) close_app(c, 0, "endpoint closed");
      // Follows at once instead of after a linger, since the sockets are about to close.
      retire(*c);
    }
    c_->closed = true;
    c_->links->stop();
    bump();
    c_->incoming.clear();
    c_->accept_waiters.wake_all();
    c_->closed_waiters.wake_all();
    for (auto& s : c_->socks) {
      boost::system::error_code ec;
      // Comes after the closing packets went out. It also ends the pending wait in receive_loop,
      // which then returns.
      s->sock.close(ec);
    }
    // Dropped after the mutex: a connection may hold the last references.
    asio::post(c_->ex, [live = std::move(live)] {});
  }

  std::shared_ptr<EpCore> c_;
};

}  // namespace quic

std::shared_ptr<Endpoint> bind_quic(boost::asio::any_io_executor ex, EndpointConfig config, QuicOptions options) {
  // Has to run before keys or random bytes are made; a negative result means failure, while 1 just
  // means it was already initialised.
  if (sodium_init() < 0) throw tw::Error("cannot bind endpoint: libsodium failed to start");
  SecretKey secret = config.secret ? *config.secret : SecretKey::generate();
  auto c = std::make_shared<quic::EpCore>(ex, std::move(secret), std::move(options));
  c->id = c->secret.public_key();
  c->relays = std::move(config.relays);
  c->public_relays = std::move(config.public_relays);
  c->labels = std::move(config.labels);
  tw::random_bytes(c->reset_secret.data(), c->reset_secret.size());
  tw::random_bytes(c->retry_secret.data(), c->retry_secret.size());
  // Throws if GnuTLS fails, before a socket is open or a task is running.
  c->identity = quic::make_identity(c->secret);
  quic::Socket* s = nullptr;
  {
    quic::Lock lk(c->mu);
    s = quic::open_socket(*c, c->opts.host, c->opts.port);
  }
  tw::spawn(ex, quic::receive_loop(c, s), "quic receive");
  // The endpoint core owns the links, so a shared pointer in their callback would keep both alive
  // forever.
  std::weak_ptr<quic::EpCore> weak = c;
  c->links = std::make_unique<RelayLinks>(ex, c->opts.relay, [weak](const RelayUrl& url, bool up) {
    auto c = weak.lock();
    if (!c) return;
    quic::Lock lk(c->mu);
    // A report may arrive after its relay was removed or the endpoint closed; storing it would
    // bring back an entry that remove_relay erased.
    if (c->closed || std::find(c->relays.begin(), c->relays.end(), url) == c->relays.end()) return;
    c->relay_up[url.text()] = up;
    ++c->version;
    c->status_waiters.wake_all();
  });
  {
    quic::Lock lk(c->mu);
    for (const auto& r : c->relays) c->links->add(r);
  }
  return std::make_shared<quic::Ep>(std::move(c));
}

// The port of the first socket, which stays the same after a rebind. Throws for an endpoint of
// another kind.
std::uint16_t local_port(const Endpoint& ep) {
  const auto* e = dynamic_cast<const quic::Ep*>(&ep);
  if (!e) throw tw::Error("not a QUIC endpoint");
  return e->port();
}

namespace quic_test {

// Makes this side vanish without a word, so a test can watch how the peer copes with a lost
// connection.
void lose(Connection& conn) {
  auto* c = dynamic_cast<quic::Conn*>(&conn);
  if (!c) throw tw::Error("not a QUIC connection");
  c->lose();
}

std::uint16_t port(const Endpoint& ep) { return local_port(ep); }

std::uint16_t rebind(Endpoint& ep) {
  auto* e = dynamic_cast<quic::Ep*>(&ep);
  if (!e) throw tw::Error("not a QUIC endpoint");
  return e->rebind();
}

std::size_t handshakes(const Endpoint& ep) {
  const auto* e = dynamic_cast<const quic::Ep*>(&ep);
  if (!e) throw tw::Error("not a QUIC endpoint");
  return e->handshakes();
}

std::uint64_t retries(const Endpoint& ep) {
  const auto* e = dynamic_cast<const quic::Ep*>(&ep);
  if (!e) throw tw::Error("not a QUIC endpoint");
  return e->retries();
}

}  // namespace quic_test

}  // namespace tw_p2p
