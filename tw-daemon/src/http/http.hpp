#pragma once
// The panel's HTTP server: the connection loop on the `listen` address
// (server.cpp, the only file that sees Beast), the route table with its
// guard, session gate and handlers (routes.cpp), and the front end's
// embedded files with the content security policy computed from them
// (assets.cpp).
//
// Requests reach the routes as plain `Request` values and leave as
// `Response` values, so the router can be driven without a socket.
//
// Tasks: `serve` runs the accept loop; each connection is a coroutine on a
// strand of its own, handling one request at a time (keep-alive). The
// request head must arrive within `Limits::head_deadline`.
//
// What a local client can hold (every address on this machine, 127.0.0.0/8,
// ::1 and their IPv4-mapped forms, counts as one client address, since each
// of them reaches the port):
// - A connection is anonymous until one of its requests carries a live
//   panel session cookie; then it is signed in (at most
//   `Limits::max_signed_in` at once) and no anonymous newcomer displaces it.
// - Per client address at most `Limits::max_reading_per_address` anonymous
//   connections wait for a request head; a new one closes the oldest such.
// - At most `Limits::max_connections` anonymous connections in all: past
//   it a newcomer takes the place of the oldest anonymous connection
//   waiting for a head, or is closed when there is none.
// - No connection is held on the top `reserved_descriptors` of the
//   process's limit (RLIMIT_NOFILE; descriptors are handed out lowest
//   first, so a new one's number tells how full the table is): they stay
//   for the control socket, the store and the agents' programs. Below them,
//   `signed_in_descriptors` form a band kept for signed-in connections: a
//   newcomer there is on probation (at most half the band waits at once,
//   the oldest closed first) and gets one request without a body unless
//   that request signs it in.
// - Request bodies over `Limits::small_body` are counted against a budget
//   (`body_bytes`, and `signed_in_body_bytes` more for signed-in
//   connections) before they are read, by their declared length or, when
//   chunked, by their route's limit; a body that does not fit is not read
//   and answers 503 "too many request bodies at once". Smaller bodies are
//   bounded by the connection caps.
// Closing the acceptor stops accepting, closes idle connections and lets the
// ones serving a request finish; `serve` returns when none is left.
//
// Errors: nothing here throws to its caller; handler failures answer 500
// with an empty body. Refusals are plain-text bodies of short lower-case
// messages ("unknown host" 421, "cross-origin request refused" 403, ...).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell {
struct App;
}

namespace tarnwell::http {

using tcp = boost::asio::ip::tcp;

// Body limits: 2 MiB for every JSON body, 2 KiB on the consent route.
inline constexpr size_t kBodyLimit = 2'097'152;
inline constexpr size_t kConsentBodyLimit = 2'048;
// The answer (503) to a body the server has no room for now.
inline constexpr std::string_view kBusyText = "too many request bodies at once";

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, query included
  auth::Headers headers;
  std::string body;
  tcp::endpoint peer;
  bool body_too_large = false;  // the body passed its route's limit and was not read
  bool body_deferred = false;   // the server held too many bodies to read this one

  // The target without its query; "/" when empty.
  std::string_view path() const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The route accepts a WebSocket: the server completes the handshake,
  // sending `headers` with its 101 answer, and serves the panel session.
  bool upgrade = false;

  // Replaces every value of `name` (lower case) with `value`.
  void set(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// One file of the front end, compiled into the executable.
struct Asset {
  std::string_view path;  // relative, "/" separators, no leading "/"
  std::optional<uint64_t> created;
  std::optional<uint64_t> modified;
  std::string_view sha256;  // 32 bytes
  std::string_view content;
};

// A table of assets sorted by path in byte order.
class Assets {
 public:
  explicit Assets(std::span<const Asset> sorted) : table_(sorted) {}
  // The front end built into this executable (empty in a build without it).
  static Assets embedded();
  // Exact, case-sensitive lookup; backslashes read as slashes.
  const Asset* get(std::string_view path) const;

 private:
  std::span<const Asset> table_;
};

// The content security policy of pages served from `assets`: one sha256
// source per inline script of its index.html.
std::string content_security_policy(const Assets& assets);
std::string content_security_policy();
// The media type for a served file name ("application/octet-stream" when unknown).
std::string_view content_type(std::string_view name);
// The GET fallback: a file of the table, else index.html, else 404 "panel not built".
Response asset(const Assets& assets, std::string_view path);

// What the routes need, fixed at start-up.
struct Panel {
  std::shared_ptr<App> app;
  std::shared_ptr<auth::Auth> auth;
  config::Config config;  // allowed_hosts, trust_proxy_headers
  std::string csp;
  Assets assets = Assets::embedded();
};

// The guard, then the route table (405 before the session gate), then the handler.
tw::Task<Response> handle(const Panel& panel, Request request);

// The pairing endpoints, behind the session gate: the offer (GET keeps the
// code, POST draws a new one; 500 "pairing code does not fit in a QR code:
// ..."), the waiting phone (JSON null when none), and the owner's decision
// (204, or 409 with the phone link's refusal).
tw::Task<Response> pairing_offer(const Panel& panel, bool fresh);
tw::Task<Response> pair_offer(const Panel& panel);
tw::Task<Response> open_pair_offer(const Panel& panel);
Response pending_pairing(const Panel& panel);
Response pairing_decision(const Panel& panel, std::string_view id, bool approve);
Response confirm_pairing(const Panel& panel, const Request& req);
Response refuse_pairing(const Panel& panel, const Request& req);

// The body limit of a request by its method and path.
size_t body_limit(std::string_view method, std::string_view path);

struct Limits {
  std::chrono::nanoseconds head_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds body_deadline = std::chrono::seconds(30);
  size_t max_connections = 256;  // anonymous ones
  size_t max_reading_per_address = 32;
  size_t max_signed_in = 64;
  size_t reserved_descriptors = 32;   // never used for a connection
  size_t signed_in_descriptors = 32;  // below those, kept from anonymous connections
  size_t body_bytes = 32u << 20;
  size_t signed_in_body_bytes = 16u << 20;
  size_t small_body = 64u << 10;  // bodies up to this size are not counted
};

// What the server holds now, for tests and benchmarks; updated as it changes.
struct Load {
  std::atomic<size_t> accepted{0};     // sockets accepted, ever (held or closed at once)
  std::atomic<size_t> connections{0};
  std::atomic<size_t> waiting{0};      // anonymous connections waiting for a head
  std::atomic<size_t> signed_in{0};
  std::atomic<size_t> body_bytes{0};  // counted against the budgets
  std::atomic<size_t> deferred{0};    // bodies refused for want of room, ever
};

// The key under which the per-address limits count a peer: the address
// itself, an IPv4-mapped IPv6 address as IPv4, and every loopback address
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) as 127.0.0.1.
boost::asio::ip::address limit_key(const boost::asio::ip::address& peer);

// Serves `panel` on `acceptor` until the acceptor is closed and the last
// connection has ended. Run it on a strand; close the acceptor on that strand.
tw::Task<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Panel> panel, Limits limits = {},
                     std::shared_ptr<Load> load = nullptr);

}  // namespace tarnwell::http
