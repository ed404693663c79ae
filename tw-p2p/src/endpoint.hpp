#pragma once
// The peer-to-peer endpoint: the only transport the phone link and the share
// link see. An endpoint is identified by its Ed25519 key, reachable through
// relays and direct socket addresses (its `EndpointAddr`, the record the
// hello answer carries as "current_addr"), dials other endpoints by address
// and protocol label and accepts their connections. A connection carries
// bidirectional and unidirectional streams whose halves are the frame
// codec's `SendStream` and `RecvStream`.
//
// Implementations: the in-process `Fabric` (fabric.hpp) for tests and the
// QUIC endpoint. Both pass the typed contract suite in
// tw-p2p/tests/endpoint_contract.hpp, which is what callers may rely on.
//
// Ownership: endpoints and connections are shared (`std::shared_ptr`).
// Dropping the last handle of a connection closes it with code 0; its
// streams do not keep it open (their operations then fail). Dropping an
// endpoint closes it. Stream halves are owned by one task each.
//
// Threads: every operation may be called from any task; waits are
// cancellable (Asio per-operation cancellation), so they can be raced with
// `tw::within` / `tw::first_of`. Nothing here holds a lock across a wait.
//
// Errors are tw::Error exceptions with short texts: "endpoint is closed",
// "no route to endpoint {id}", "connection refused: no protocol {label}",
// "handshake failed", and on streams and connections the close text of
// `CloseInfo::text` ("connection closed by peer: code 1: bye", "connection
// lost", ...), "stream reset by peer (code N)", "stream stopped by peer (code
// N)", "stream already finished".
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tw-p2p/src/frame.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-p2p/src/pairing.hpp"

namespace tw_p2p {

// ---- Keys and addresses -----------------------------------------------------------

// An endpoint key in its text form: 64 lower-case hex digits.
std::string key_text(const PublicKey& key);
// The key of a text form (hex digits of either case); fails with "invalid
// endpoint key: {text}".
PublicKey parse_key(std::string_view text);

// The endpoint's secret: a 32-byte Ed25519 seed, wiped on destruction.
class SecretKey {
 public:
  // A fresh key from the OS random source.
  static SecretKey generate();
  explicit SecretKey(const proof::SecretKey& seed) : seed_(seed) {}
  SecretKey(const SecretKey& o) : seed_(o.seed_) {}
  SecretKey& operator=(const SecretKey& o);
  ~SecretKey();

  const proof::SecretKey& seed() const { return seed_; }
  PublicKey public_key() const { return proof::public_key(seed_); }

 private:
  proof::SecretKey seed_{};
};

// A relay server's URL: http or https with a host. Two relay URLs are the
// same relay exactly when their texts are equal.
class RelayUrl {
 public:
  // The URL, or nullopt when `text` is not an absolute http/https URL with a
  // host. An empty path becomes "/" ("https://r.example" and
  // "https://r.example/" are one relay).
  static std::optional<RelayUrl> parse(std::string_view text);
  const std::string& text() const { return text_; }
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;

 private:
  std::string text_;
};

// The relay routes of an address, in its order (entries whose text does not
// parse are left out).
std::vector<RelayUrl> relay_urls(const EndpointAddr& addr);
// Whether the address lists `url` (by text).
bool has_relay(const EndpointAddr& addr, const RelayUrl& url);
// Appends a relay route unless the address already lists it.
void add_relay_route(EndpointAddr& addr, const RelayUrl& url);

// ---- Endpoint configuration and status -------------------------------------------

struct EndpointConfig {
  std::vector<RelayUrl> relays;       // the relay set to connect to
  bool address_lookup = false;        // publish and look up addresses publicly
  std::optional<SecretKey> secret;    // none: a fresh random key
  std::vector<std::string> labels;    // protocol labels accepted
  std::vector<RelayUrl> public_relays;  // the public relays the fallback may add
};

struct RelayState {
  RelayUrl url;
  bool connected = false;
};
// The endpoint's relay connections. `version` grows with every change; a
// closed endpoint's status has `closed` set and changes no more.
struct RelayStatus {
  std::uint64_t version = 0;
  std::vector<RelayState> relays;  // the relay set, in the order added
  bool closed = false;
  bool connected(const RelayUrl& url) const;
  bool any_connected() const;
};

// ---- Connections ------------------------------------------------------------------

// How a connection ended, as seen by one side.
struct CloseInfo {
  enum class Side { Local, Peer };
  enum class Kind { Application, Transport, Lost };
  Side side = Side::Local;
  Kind kind = Kind::Application;
  std::uint64_t code = 0;
  std::string reason;
  // "connection closed locally: code 0: bye", "connection closed by peer:
  // code 1: hello rejected", "transport error by peer: code 2: handshake
  // failed", "connection lost".
  std::string text() const;
  friend bool operator==(const CloseInfo&, const CloseInfo&) = default;
};

// A network path of a connection: its number, the remote transport address
// (relay, IP or another kind) and whether it carries the traffic now.
struct PathInfo {
  std::uint64_t id = 0;
  TransportAddr remote;
  bool selected = false;
};
// The path a connection switched to.
struct PathEvent {
  std::uint64_t id = 0;
  TransportAddr remote;
};
// A subscription to path switches; ends (nullopt) when the connection ends.
class PathEvents {
 public:
  virtual ~PathEvents() = default;
  virtual tw::Task<std::optional<PathEvent>> next() = 0;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The other side's authenticated key.
  virtual PublicKey remote_id() const = 0;
  // The protocol label both sides agreed on.
  virtual const std::string& label() const = 0;
  // A number that tells this connection from every other of the process.
  virtual std::uint64_t stable_id() const = 0;

  // Streams. The peer sees a stream in accept_* once it was opened; waits
  // fail with the close text once the connection has ended.
  virtual tw::Task<BiStream> open_bi() = 0;
  virtual tw::Task<BiStream> accept_bi() = 0;
  virtual tw::Task<std::unique_ptr<SendStream>> open_uni() = 0;
  virtual tw::Task<std::unique_ptr<RecvStream>> accept_uni() = 0;

  // Closes with an application code and reason (the peer sees both); a
  // connection already ended stays as it ended.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Waits until the connection has ended and says how.
  virtual tw::Task<CloseInfo> closed() = 0;
  // How it ended, or nullopt while it lives.
  virtual std::optional<CloseInfo> close_info() const = 0;

  virtual std::vector<PathInfo> paths() const = 0;
  virtual std::unique_ptr<PathEvents> path_events() = 0;
};

// An incoming connection before its handshake.
class Incoming {
 public:
  virtual ~Incoming() = default;
  // The protocol label the dialer asked for (one of the endpoint's labels).
  virtual const std::string& label() const = 0;
  // Completes the handshake; fails with "handshake failed" (or the close
  // text when the dialer went away). Called once.
  virtual tw::Task<std::shared_ptr<Connection>> handshake() = 0;
};

// ---- Endpoint ---------------------------------------------------------------------

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  virtual PublicKey id() const = 0;
  virtual const SecretKey& secret() const = 0;
  // Key, the first relay of the set that is connected (at most one), then
  // the direct socket addresses.
  virtual EndpointAddr addr() const = 0;

  virtual RelayStatus relay_status() const = 0;
  // The first status newer than `seen` (at once when there is one); a
  // closed endpoint's status is returned at once.
  virtual tw::Task<RelayStatus> relay_status_change(std::uint64_t seen) = 0;
  // Changes the relay set of the running endpoint; dropped quietly while
  // the endpoint closes or once it is closed.
  virtual void add_relay(const RelayUrl& url) = 0;
  virtual void remove_relay(const RelayUrl& url) = 0;
  virtual const std::vector<RelayUrl>& public_relays() const = 0;
  // True once a relay of the set is connected, false when `limit` passed
  // first or the endpoint closed.
  tw::Task<bool> online(std::chrono::nanoseconds limit);

  // The protocol labels accepted from now on.
  virtual void set_labels(std::vector<std::string> labels) = 0;
  // Dials `addr` with `label`: a direct address of it first, else a relay
  // it lists. The caller bounds it with its own time limit.
  virtual tw::Task<std::shared_ptr<Connection>> connect(EndpointAddr addr, std::string label) = 0;
  // The next incoming connection; nullptr once the endpoint is closed.
  virtual tw::Task<std::unique_ptr<Incoming>> accept() = 0;
  // Whether a throw-away endpoint (fresh key, only `url` as relay, no
  // address lookup) comes online within `limit`. A bind failure is false.
  virtual tw::Task<bool> probe_relay(RelayUrl url, std::chrono::nanoseconds limit) = 0;

  // Closes every connection (code 0, "endpoint closed"), ends accept and
  // the relay status, and returns once closed. Closing twice is harmless.
  virtual tw::Task<void> close() = 0;
  // Returns once the endpoint is closed.
  virtual tw::Task<void> closed() = 0;
  virtual bool is_closed() const = 0;
};

// ---- Router -----------------------------------------------------------------------

// Serves one protocol label of a router.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Waits for the handshake of an incoming connection. The default only
  // completes it.
  virtual tw::Task<std::shared_ptr<Connection>> on_accepting(Incoming& incoming);
  // Serves one connection to its end. An exception is logged at debug level
  // and goes no further.
  virtual tw::Task<void> accept(std::shared_ptr<Connection> conn) = 0;
  // Called once when the router shuts down, before it waits for the tasks
  // of accept. The default does nothing.
  virtual tw::Task<void> shutdown();
  virtual std::string debug_text() const = 0;
};

// Accepts the endpoint's connections and hands each to the handler of its
// label in a task of its own (on_accepting, then accept).
class Router {
 public:
  using Handlers = std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>>;
  // Sets the endpoint's labels to those of `handlers` and starts accepting.
  static std::shared_ptr<Router> start(boost::asio::any_io_executor ex, std::shared_ptr<Endpoint> endpoint,
                                       Handlers handlers);
  ~Router();

  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }
  // Closes the endpoint (which closes its connections), calls every
  // handler's shutdown and waits until the accept loop and every
  // connection task have ended. A second call waits as well.
  tw::Task<void> shutdown();

  struct State;

 private:
  Router() = default;
  std::shared_ptr<Endpoint> endpoint_;
  Handlers handlers_;
  std::shared_ptr<State> st_;
};

}  // namespace tw_p2p
