// The HTTP connection loop on Beast: accepting, the connection caps, the
// request-head deadline, body limits, keep-alive and HEAD.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <list>
#include <map>
#include <mutex>

#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/http/ws.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// What is read and dropped after refusing an over-long body.
constexpr size_t kDrainLimit = 8 * 1024 * 1024;

struct Registry;

// One accepted connection; its coroutine and its deadline run on `strand`.
struct Conn {
  Conn(tcp::socket s, asio::strand<asio::any_io_executor> st)
      : strand(std::move(st)), sock(std::move(s)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;
  tw::Timer timer;
  uint64_t generation = 0;  // of the deadline in force
  asio::ip::address address;
  std::list<std::weak_ptr<Conn>>::iterator reading_at;
  bool reading = false;  // listed in the registry as reading a head (registry lock)
  std::list<std::weak_ptr<Conn>>::iterator session_at;
  bool in_session = false;  // listed in the registry as a WebSocket session (registry lock)

  // Closes the socket; any pending read or write ends. On the strand.
  void close() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    timer.cancel();
  }
  // Closes the connection unless the deadline is renewed or cleared first. On the strand.
  void deadline(std::chrono::nanoseconds limit, const std::shared_ptr<Conn>& self) {
    const uint64_t gen = ++generation;
    timer.expires_after(limit);
    std::weak_ptr<Conn> weak = self;
    timer.async_wait(asio::bind_executor(strand, [weak, gen](const error_code& ec) {
      auto c = weak.lock();
      if (!ec && c && c->generation == gen) c->close();
    }));
  }
  void clear_deadline() {
    ++generation;
    timer.cancel();
  }
};

// Every live connection, and per address those still reading a head.
struct Registry {
  Registry(asio::any_io_executor ex, Limits l) : idle(ex), limits(l) {}
  std::mutex mu;
  size_t total = 0;
  bool stopping = false;
  std::map<asio::ip::address, std::list<std::weak_ptr<Conn>>> reading;
  std::list<std::weak_ptr<Conn>> sessions;  // connections that became WebSocket sessions
  tw::Timer idle;  // cancelled (on the serving strand) when the last connection ends
  Limits limits;

  static void close_later(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] { c->close(); });
  }

  // Lists `c` as reading a head; closes the oldest reader of its address when over the cap.
  // False when the server is stopping.
  bool start_reading(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> evicted;
    {
      std::lock_guard l(mu);
      if (stopping) return false;
      auto& list = reading[c->address];
      if (list.size() >= limits.max_reading_per_address) {
        evicted = list.front().lock();
        if (evicted) evicted->reading = false;
        list.pop_front();
      }
      c->reading_at = list.insert(list.end(), c);
      c->reading = true;
    }
    if (evicted) close_later(evicted);
    return true;
  }
  void stop_reading(Conn& c) {
    std::lock_guard l(mu);
    unlist(c);
  }
  void unlist(Conn& c) {
    if (!c.reading) return;
    c.reading = false;
    auto it = reading.find(c.address);
    it->second.erase(c.reading_at);
    if (it->second.empty()) reading.erase(it);
  }
  // Lists `c` as a WebSocket session, closed when the server stops; false
  // when it is stopping already.
  bool start_session(const std::shared_ptr<Conn>& c) {
    std::lock_guard l(mu);
    if (stopping) return false;
    c->session_at = sessions.insert(sessions.end(), c);
    c->in_session = true;
    return true;
  }
  void end_session(Conn& c) {
    std::lock_guard l(mu);
    if (!c.in_session) return;
    c.in_session = false;
    sessions.erase(c.session_at);
  }
  // Closes idle readers and WebSocket sessions, and refuses new heads from here on.
  void stop() {
    std::vector<std::shared_ptr<Conn>> idle_conns;
    {
      std::lock_guard l(mu);
      stopping = true;
      for (auto& w : sessions)
        if (auto c = w.lock()) {
          c->in_session = false;
          idle_conns.push_back(std::move(c));
        }
      sessions.clear();
      for (auto& [addr, list] : reading)
        for (auto& w : list)
          if (auto c = w.lock()) {
            c->reading = false;
            idle_conns.push_back(std::move(c));
          }
      reading.clear();
    }
    for (auto& c : idle_conns) close_later(c);
  }
};

tw::Task<void> write_response(Conn& c, bool head_only, Response res, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(res.status);
  for (auto& [name, value] : res.headers) out.insert(name, value);
  const size_t length = res.body.size();
  if (!head_only) out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.content_length(length);
  bhttp::response_serializer<bhttp::string_body> sr(out);
  if (head_only) sr.split(true);
  error_code ec;
  if (head_only) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(c.sock, sr, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(c.sock, sr, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) throw boost::system::system_error(ec);
}

tw::Task<void> bad_request(Conn& c) {
  static constexpr std::string_view reply =
      "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 11\r\n"
      "connection: close\r\n\r\nbad request";
  co_await asio::async_write(c.sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// Completes the WebSocket handshake of GET /ws (its answer carrying `res`'s
// headers) and runs the panel session over it.
tw::Task<void> websocket(std::shared_ptr<Conn> c, std::shared_ptr<Registry> reg, std::shared_ptr<const Panel> panel,
                         const bhttp::request<bhttp::string_body>& head, Response res) {
  ws::Stream stream(c->sock);
  ws::prepare(stream, std::move(res.headers));
  c->deadline(reg->limits.head_deadline, c);
  auto [ec] = co_await stream.async_accept(head, asio::as_tuple(asio::use_awaitable));
  c->clear_deadline();
  if (ec || !reg->start_session(c)) co_return;
  ws::Session run_session = [app = panel->app](session::InboundReceiver in, session::Outbound out) {
    return session::run(app, session::Peer::local(), std::move(in), std::move(out));
  };
  // The session gate let the upgrade through on this cookie's sign-in; the
  // connection lasts only as long as that sign-in does.
  ws::SignedOut signed_out;
  auth::Headers headers;
  for (const auto& field : head) headers.add(field.name_string(), field.value());
  if (auto cookie = auth::session_cookie(headers); cookie && panel->auth) {
    signed_out = [auth = panel->auth, hash = auth::token_hash(*cookie)] { return auth::until_signed_out(auth, hash); };
  }
  auto op = ws::serve(stream, std::move(run_session), {}, std::move(signed_out));
  co_await std::move(op);
  reg->end_session(*c);
}

tw::Task<void> connection(std::shared_ptr<Conn> c, std::shared_ptr<Registry> reg, std::shared_ptr<const Panel> panel,
                          asio::any_io_executor serving) {
  beast::flat_buffer buf;
  try {
    // The accept loop listed the connection for its first head.
    for (bool first = true;; first = false) {
      if (!first && !reg->start_reading(c)) break;
      c->deadline(reg->limits.head_deadline, c);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);  // checked per route below
      auto [ec, n] = co_await bhttp::async_read_header(c->sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      reg->stop_reading(*c);
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted && ec != asio::error::eof &&
            c->sock.is_open() && buf.size() > 0) {
          auto refuse = bad_request(*c);
          co_await std::move(refuse);
        }
        break;
      }
      c->clear_deadline();

      Request req;
      const auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      for (const auto& field : head) req.headers.add(field.name_string(), field.value());
      error_code peer_ec;
      req.peer = c->sock.remote_endpoint(peer_ec);
      if (peer_ec) break;

      const size_t limit = body_limit(req.method, req.path());
      if (parser.content_length() && *parser.content_length() > limit) {
        req.body_too_large = true;
      } else if (!parser.is_done()) {
        parser.body_limit(limit);
        c->deadline(reg->limits.body_deadline, c);
        auto [bec, bn] = co_await bhttp::async_read(c->sock, buf, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        c->clear_deadline();
        if (bec == bhttp::error::body_limit)
          req.body_too_large = true;
        else if (bec)
          break;
      }
      const bool keep_alive = !req.body_too_large && parser.get().keep_alive();
      if (!req.body_too_large) req.body = std::move(parser.get().body());

      const bool head_only = req.method == "HEAD";
      const bool too_large = req.body_too_large;
      auto op = handle(*panel, std::move(req));
      Response res = co_await std::move(op);
      if (res.upgrade) {
        auto up = websocket(c, reg, panel, parser.get(), std::move(res));
        co_await std::move(up);
        break;
      }
      auto wop = write_response(*c, head_only, std::move(res), keep_alive);
      co_await std::move(wop);
      if (too_large) {
        // Read what the client still sends (within limits) so that closing
        // does not reset the connection before it has read the answer.
        error_code ignored;
        c->sock.shutdown(tcp::socket::shutdown_send, ignored);
        c->deadline(reg->limits.body_deadline, c);
        std::vector<char> sink(64 * 1024);
        for (size_t drained = 0; drained < kDrainLimit;) {
          auto [dec, dn] = co_await c->sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (dec) break;
          drained += dn;
        }
        break;
      }
      if (!keep_alive) break;
    }
  } catch (const boost::system::system_error&) {
    // The peer went away or a deadline closed the socket.
  }
  c->clear_deadline();
  {
    std::lock_guard l(reg->mu);
    reg->unlist(*c);
    --reg->total;
  }
  error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  asio::post(serving, [reg] {
    std::lock_guard l(reg->mu);
    if (reg->total == 0) reg->idle.cancel();
  });
}

}  // namespace

tw::Task<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Panel> panel, Limits limits) {
  // Runs on the caller's strand: the idle wait below and the connections'
  // last word are serialised there.
  asio::any_io_executor serving = co_await asio::this_coro::executor;
  auto reg = std::make_shared<Registry>(serving, limits);
  auto& io = static_cast<asio::io_context&>(asio::query(serving, asio::execution::context));
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors and the like: give the system a moment.
      tw::Timer pause(serving);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    error_code aec;
    auto peer = sock.remote_endpoint(aec);
    if (aec) continue;
    // Requests and answers are small and each waits for the other: without
    // this, Nagle's algorithm holds a frame back until the peer's delayed
    // acknowledgement (some 40 ms) whenever a write follows an unacknowledged one.
    sock.set_option(tcp::no_delay(true), aec);
    {
      std::lock_guard l(reg->mu);
      if (reg->total >= limits.max_connections) {
        error_code ignored;
        sock.close(ignored);
        continue;
      }
      ++reg->total;
    }
    auto c = std::make_shared<Conn>(std::move(sock), asio::strand<asio::any_io_executor>(io.get_executor()));
    c->address = peer.address();
    if (!reg->start_reading(c)) {
      std::lock_guard l(reg->mu);
      --reg->total;
      continue;
    }
    tw::spawn(c->strand, connection(c, reg, panel, serving), "panel connection");
  }

  // Stop: no new heads; idle connections close, busy ones finish their request.
  reg->stop();
  for (;;) {
    {
      std::lock_guard l(reg->mu);
      if (reg->total == 0) break;
      reg->idle.expires_at(tw::SteadyClock::time_point::max());
    }
    co_await reg->idle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tarnwell::http
