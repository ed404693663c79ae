#include "tw-p2p/src/relay_link.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <type_traits>

// Asio's TLS layer is compiled separately (BOOST_ASIO_SEPARATE_COMPILATION):
// this is the one file of the program that uses it.
#include <boost/asio/ssl/impl/src.hpp>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/base/url.hpp"

namespace tw_p2p {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

struct RelayLinks::Stop {
  std::mutex mu;
  bool stopped = false;
  tw::sync::detail::WaitList waiters;
  void set() {
    std::lock_guard lk(mu);
    stopped = true;
    waiters.wake_all();
  }
};

namespace {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Target target_of(const RelayUrl& url) {
  auto parsed = tw::parse_absolute_url(url.text());
  if (!parsed) throw tw::errorf("invalid relay URL {}", url.text());
  Target t;
  t.tls = parsed->scheme() == "https";
  t.host = parsed->host_address();
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

tw::Task<void> wait_stop(std::shared_ptr<RelayLinks::Stop> stop) {
  std::unique_lock lk(stop->mu);
  while (!stop->stopped) co_await stop->waiters.wait(lk);
}

bool stopped(const RelayLinks::Stop& stop) {
  std::lock_guard lk(const_cast<std::mutex&>(stop.mu));
  return stop.stopped;
}

template <class WS>
tw::Task<void> open(WS& socket, const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolved = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  auto& tcp_stream = beast::get_lowest_layer(socket);
  co_await tcp_stream.async_connect(resolved, asio::use_awaitable);
  // Pings wait for their Pongs: no Nagle wait behind an unacknowledged write.
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
    auto& tls = socket.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) throw tw::Error("cannot set the TLS host name");
    tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  const std::string host = t.host + ":" + t.port;
  co_await socket.async_handshake(host, t.target, asio::use_awaitable);
}

// Reads (and drops) whatever the relay sends until the socket closes.
template <class WS>
tw::Task<void> drain(WS& socket) {
  beast::flat_buffer buf;
  for (;;) {
    co_await socket.async_read(buf, asio::use_awaitable);
    buf.consume(buf.size());
  }
}

// Pings every interval; returns once `limit` pings in a row went unanswered.
template <class WS>
tw::Task<void> ping(WS& socket, std::shared_ptr<int> missed, RelayLinkOptions o) {
  for (;;) {
    co_await tw::sleep(o.ping_interval);
    if (*missed >= o.missed_pings) co_return;
    ++*missed;
    co_await socket.async_ping({}, asio::use_awaitable);
  }
}

// One connection to the relay, from dialling to its end.
template <class WS>
tw::Task<void> hold_one(WS& socket, Target t, RelayLinkOptions o, std::function<void(bool)> report) {
  auto opening = open(socket, t);
  if (!co_await tw::within(o.connect_limit, std::move(opening))) throw tw::Error("relay connect timed out");
  auto missed = std::make_shared<int>(0);
  socket.control_callback([missed](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) *missed = 0;
  });
  report(true);
  auto reading = drain(socket);
  auto pinging = ping(socket, missed, o);
  co_await tw::first_of(std::move(reading), std::move(pinging));
}

// The TLS client settings of every relay connection, made once per process:
// loading the system's trust store parses each of its certificates (about a
// million allocations and tens of milliseconds), which every retry of an
// unreachable relay repeated. A link asks for it on the blocking pool, so
// neither the task that adds the link (the daemon's start-up binds its
// endpoint inline) nor a reconnect pays for it. A failed load throws and the
// next dial tries again.
std::shared_ptr<asio::ssl::context> relay_tls() {
  static const std::shared_ptr<asio::ssl::context> ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

tw::Task<void> connect_once(Target t, std::shared_ptr<asio::ssl::context> tls, RelayLinkOptions o,
                            std::function<void(bool)> report) {
  auto ex = co_await asio::this_coro::executor;
  if (t.tls) {
    ws::stream<beast::ssl_stream<beast::tcp_stream>> socket(ex, *tls);
    co_await hold_one(socket, std::move(t), o, std::move(report));
  } else {
    ws::stream<beast::tcp_stream> socket(ex);
    co_await hold_one(socket, std::move(t), o, std::move(report));
  }
}

// Holds the relay until stopped: connect, keep, back off, again.
tw::Task<void> hold(RelayUrl url, RelayLinkOptions o, std::shared_ptr<RelayLinks::OnChange> on_change,
                    std::shared_ptr<RelayLinks::Stop> stop) {
  const Target t = target_of(url);
  auto backoff = o.backoff_min;
  bool up = false;
  auto report = [&url, &up, on_change, stop](bool now) {
    if (now == up || stopped(*stop)) return;
    up = now;
    (*on_change)(url, now);
  };
  std::shared_ptr<asio::ssl::context> tls;  // read at the first TLS dial, kept for the link's life
  while (!stopped(*stop)) {
    try {
      if (t.tls && !tls) tls = co_await tw::run_blocking(relay_tls);
      bool reached = false;
      auto once = connect_once(t, tls, o, [&](bool now) {
        if (now) reached = true;
        report(now);
      });
      co_await std::move(once);
      if (reached) backoff = o.backoff_min;
    } catch (const std::exception& e) {
      tw::log::debug("p2p", "relay {}: {}", url.text(), e.what());
    }
    report(false);
    if (stopped(*stop)) break;
    co_await tw::sleep(backoff);
    backoff = std::min(backoff * 2, o.backoff_max);
  }
}

tw::Task<void> run(RelayUrl url, RelayLinkOptions o, std::shared_ptr<RelayLinks::OnChange> on_change,
                   std::shared_ptr<RelayLinks::Stop> stop) {
  auto holding = hold(std::move(url), o, std::move(on_change), stop);
  auto waiting = wait_stop(stop);
  co_await tw::first_of(std::move(holding), std::move(waiting));
}

}  // namespace

RelayLinks::RelayLinks(asio::any_io_executor ex, RelayLinkOptions options, OnChange on_change)
    : ex_(std::move(ex)), options_(options), on_change_(std::make_shared<OnChange>(std::move(on_change))) {}

RelayLinks::~RelayLinks() { stop(); }

void RelayLinks::add(const RelayUrl& url) {
  std::lock_guard lk(mu_);
  if (stopped_ || links_.count(url.text())) return;
  auto s = std::make_shared<Stop>();
  links_[url.text()] = s;
  tw::spawn(ex_, run(url, options_, on_change_, s), "relay link");
}

void RelayLinks::remove(const RelayUrl& url) {
  std::shared_ptr<Stop> s;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(url.text());
    if (it == links_.end()) return;
    s = std::move(it->second);
    links_.erase(it);
  }
  s->set();
}

void RelayLinks::stop() {
  std::map<std::string, std::shared_ptr<Stop>> links;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    links.swap(links_);
  }
  for (auto& [url, s] : links) s->set();
}

}  // namespace tw_p2p
