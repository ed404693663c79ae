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

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <list>
#include <map>
#include <mutex>

#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/http/ws.hpp"
#include "tw-protocol/src/base/continuation.hpp"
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

// Whom a connection counts as (registry lock).
enum class Standing { anonymous, signed_in, gone };

// One accepted connection; its coroutine and its deadline run on `strand`.
struct Conn {
  Conn(tcp::socket s, asio::strand<asio::any_io_executor> st)
      : strand(std::move(st)), sock(std::move(s)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;
  tw::Timer timer;
  tw::SteadyClock::time_point deadline_at{};  // of the deadline in force
  bool deadline_on = false;                   // a deadline is in force
  bool timer_armed = false;                   // the timer waits, until `armed_at`
  tw::SteadyClock::time_point armed_at{};
  uint64_t arm_generation = 0;  // of the timer's wait in force
  asio::ip::address key;    // `limit_key` of the peer
  // The rest under the registry lock.
  Standing standing = Standing::anonymous;
  bool probation = false;  // admitted on the signed-in band: one request, and only when signed in to stay
  bool reading = false;  // waiting for a head, listed below
  std::list<std::weak_ptr<Conn>>::iterator reading_at;  // in its address's list, or the signed-in one
  std::list<std::weak_ptr<Conn>>::iterator waiting_at;  // in the anonymous waiters (anonymous only)
  bool in_session = false;  // listed as a WebSocket session
  std::list<std::weak_ptr<Conn>>::iterator session_at;

  // Closes the socket; any pending read or write ends. On the strand.
  void close() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    timer.cancel();
  }
  // Closes the connection unless the deadline is renewed or cleared first. On the strand.
  // Renewing or clearing only notes the new deadline: the timer is not
  // cancelled and armed again for every request (each a hand-over between
  // threads); when it fires before the deadline in force it waits again
  // for that one, and when none is in force it stops.
  void deadline(std::chrono::nanoseconds limit, const std::shared_ptr<Conn>& self) {
    deadline_at = tw::SteadyClock::now() + limit;
    deadline_on = true;
    // A deadline earlier than the wait's (a head's after a body's) moves the timer.
    if (!timer_armed || deadline_at < armed_at) arm(self);
  }
  void clear_deadline() { deadline_on = false; }
  void arm(const std::shared_ptr<Conn>& self) {
    const uint64_t gen = ++arm_generation;
    timer_armed = true;
    armed_at = deadline_at;
    timer.expires_at(deadline_at);
    std::weak_ptr<Conn> weak = self;
    timer.async_wait(asio::bind_executor(strand, [weak, gen](const error_code& ec) {
      auto c = weak.lock();
      if (!c || c->arm_generation != gen) return;  // a later wait replaced this one
      c->timer_armed = false;
      if (ec || !c->deadline_on) return;
      if (tw::SteadyClock::now() >= c->deadline_at)
        c->close();
      else
        c->arm(c);
    }));
  }
};

// The process's descriptor limit (RLIMIT_NOFILE, soft).
size_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(rl.rlim_cur);
}

// Every live connection: the anonymous ones waiting for a head (per address
// and, oldest first, all together), the signed-in ones waiting, the WebSocket
// sessions, and the bytes held for request bodies.
struct Registry {
  Registry(asio::any_io_executor ex, Limits l, std::shared_ptr<Load> ld) : idle(ex), limits(l), load(std::move(ld)) {}
  std::mutex mu;
  size_t total = 0;      // every connection whose task has not ended
  size_t anonymous = 0;  // of them, anonymous and not closed for a newcomer
  size_t signed_in = 0;
  size_t probation = 0;  // anonymous connections on the signed-in band
  size_t body_bytes = 0;         // of the shared budget
  size_t signed_body_bytes = 0;  // of the signed-in connections' own
  bool stopping = false;
  std::map<asio::ip::address, std::list<std::weak_ptr<Conn>>> reading;
  std::list<std::weak_ptr<Conn>> waiting;         // anonymous readers, oldest first
  std::list<std::weak_ptr<Conn>> signed_reading;  // signed-in readers
  std::list<std::weak_ptr<Conn>> sessions;        // connections that became WebSocket sessions
  tw::Timer idle;  // cancelled (on the serving strand) when the last connection ends
  Limits limits;
  std::shared_ptr<Load> load;

  static void close_later(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] { c->close(); });
  }
  void publish() {
    load->connections.store(total, std::memory_order_relaxed);
    load->waiting.store(waiting.size(), std::memory_order_relaxed);
    load->signed_in.store(signed_in, std::memory_order_relaxed);
    load->body_bytes.store(body_bytes + signed_body_bytes, std::memory_order_relaxed);
  }

  // Unlists `c` as a reader; an anonymous one stops counting when `gone`.
  void unlist(Conn& c) {
    if (c.reading) {
      c.reading = false;
      if (c.standing == Standing::signed_in) {
        signed_reading.erase(c.reading_at);
      } else {
        auto it = reading.find(c.key);
        it->second.erase(c.reading_at);
        if (it->second.empty()) reading.erase(it);
        waiting.erase(c.waiting_at);
      }
    }
  }
  // Takes `c` out of every count for good (its task ends, or it is closed for a newcomer).
  void retire(Conn& c) {
    unlist(c);
    if (c.standing == Standing::anonymous) --anonymous;
    if (c.standing == Standing::anonymous && c.probation) --probation;
    if (c.standing == Standing::signed_in) --signed_in;
    c.standing = Standing::gone;
  }
  // The oldest anonymous reader, retired, to be closed by the caller; null when none.
  std::shared_ptr<Conn> evict_oldest(std::list<std::weak_ptr<Conn>>& from) {
    while (!from.empty()) {
      auto c = from.front().lock();
      if (!c) {
        from.pop_front();  // its task is ending and unlists it
        continue;
      }
      retire(*c);
      return c;
    }
    return nullptr;
  }

  // The oldest anonymous reader on the signed-in band, retired; null when none.
  std::shared_ptr<Conn> evict_oldest_on_probation() {
    for (auto& w : waiting)
      if (auto c = w.lock(); c && c->probation) {
        retire(*c);
        return c;
      }
    return nullptr;
  }

  // Admits a newly accepted connection on descriptor `fd`, or says no (the
  // caller closes it). A descriptor in the reserve is never held (an
  // anonymous reader is closed so that the next newcomer finds room below
  // it). On the signed-in band a newcomer is held on probation, and at most
  // half the band's worth of such readers wait at once, so that there is
  // always room there for the owner's next connection. Past the anonymous
  // cap the oldest anonymous reader is closed for the newcomer.
  bool admit(const std::shared_ptr<Conn>& c, size_t fd) {
    std::shared_ptr<Conn> evicted;
    bool admitted = false;
    {
      std::lock_guard l(mu);
      if (stopping) return false;
      const size_t limit = descriptor_limit();
      const size_t reserved = limits.reserved_descriptors;
      const size_t band = reserved + limits.signed_in_descriptors;
      const bool in_reserve = limit != SIZE_MAX && fd + reserved >= limit;
      const bool in_band = !in_reserve && limit != SIZE_MAX && fd + band >= limit;
      const bool crowded = anonymous >= limits.max_connections;
      if (in_reserve) {
        evicted = evict_oldest_on_probation();
        if (!evicted) evicted = evict_oldest(waiting);
      } else {
        if (in_band && probation >= std::max<size_t>(limits.signed_in_descriptors / 2, 1))
          evicted = evict_oldest_on_probation();
        if (crowded && !evicted) evicted = evict_oldest(waiting);
        admitted = !crowded || evicted;
      }
      if (admitted) {
        ++total;
        ++anonymous;
        if (in_band) {
          c->probation = true;
          ++probation;
        }
        list_reader(c, evicted);
        publish();
      }
    }
    if (evicted) close_later(evicted);
    return admitted;
  }

  // Lists `c` as waiting for a head. An anonymous one may close the oldest
  // reader of its address (returned in `evicted` when none was closed yet).
  void list_reader(const std::shared_ptr<Conn>& c, std::shared_ptr<Conn>& evicted) {
    if (c->standing == Standing::signed_in) {
      c->reading_at = signed_reading.insert(signed_reading.end(), c);
      c->reading = true;
      return;
    }
    auto& list = reading[c->key];
    if (list.size() >= limits.max_reading_per_address) {
      if (auto oldest = evict_oldest(list)) {
        if (evicted) close_later(evicted);
        evicted = std::move(oldest);
      }
    }
    auto& same = reading[c->key];  // the eviction may have emptied and erased it
    c->reading_at = same.insert(same.end(), c);
    c->waiting_at = waiting.insert(waiting.end(), c);
    c->reading = true;
  }

  // Lists `c` for its next head; false when the server is stopping or `c`
  // was closed for a newcomer.
  bool start_reading(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> evicted;
    {
      std::lock_guard l(mu);
      if (stopping || c->standing == Standing::gone) return false;
      list_reader(c, evicted);
      publish();
    }
    if (evicted) close_later(evicted);
    return true;
  }
  // A head arrived (or the read failed): `c` no longer waits for one.
  // False when `c` was closed for a newcomer meanwhile.
  bool stop_reading(Conn& c) {
    std::lock_guard l(mu);
    unlist(c);
    publish();
    return c.standing != Standing::gone;
  }
  // `c` showed a live session cookie: it is signed in from now on, unless
  // `max_signed_in` are already.
  void sign_in(Conn& c) {
    std::lock_guard l(mu);
    if (c.standing != Standing::anonymous || signed_in >= limits.max_signed_in) return;
    c.standing = Standing::signed_in;
    --anonymous;
    if (c.probation) --probation;
    ++signed_in;
    publish();
  }
  // Whether `c` counts as signed in.
  bool is_signed_in(const Conn& c) {
    std::lock_guard l(mu);
    return c.standing == Standing::signed_in;
  }
  // Whether `c` is an anonymous connection on the signed-in band.
  bool on_probation(const Conn& c) {
    std::lock_guard l(mu);
    return c.probation && c.standing == Standing::anonymous;
  }
  // Takes `bytes` of body budget for `c`; false when they do not fit.
  bool take_body(const Conn& c, size_t bytes, bool& from_signed) {
    std::lock_guard l(mu);
    from_signed = false;
    if (body_bytes + bytes <= limits.body_bytes) {
      body_bytes += bytes;
    } else if (c.standing == Standing::signed_in && signed_body_bytes + bytes <= limits.signed_in_body_bytes) {
      signed_body_bytes += bytes;
      from_signed = true;
    } else {
      ++load->deferred;
      return false;
    }
    publish();
    return true;
  }
  void give_body(size_t bytes, bool from_signed) {
    std::lock_guard l(mu);
    (from_signed ? signed_body_bytes : body_bytes) -= bytes;
    publish();
  }
  // The connection's task has ended.
  void end(Conn& c) {
    std::lock_guard l(mu);
    retire(c);
    --total;
    publish();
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
      auto take = [&](std::list<std::weak_ptr<Conn>>& list) {
        for (auto& w : list)
          if (auto c = w.lock()) idle_conns.push_back(std::move(c));
      };
      for (auto& [addr, list] : reading) take(list);
      take(signed_reading);
      for (auto& c : idle_conns) unlist(*c);
    }
    for (auto& c : idle_conns) close_later(c);
  }
};

// Body budget held for one request; given back when it goes.
struct BodyLease {
  BodyLease() = default;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { release(); }
  void release() {
    if (reg && bytes > 0) reg->give_body(bytes, from_signed);
    reg = nullptr;
  }
  Registry* reg = nullptr;
  size_t bytes = 0;
  bool from_signed = false;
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
  // The answer's writes go out on this thread as the task's continuation
  // (tw::continued), not handed to another thread each.
  if (head_only) {
    std::tie(ec, std::ignore) = co_await tw::continued<void(error_code, std::size_t)>(
        [&](auto handler) { bhttp::async_write_header(c.sock, sr, std::move(handler)); });
  } else {
    std::tie(ec, std::ignore) = co_await tw::continued<void(error_code, std::size_t)>(
        [&](auto handler) { bhttp::async_write(c.sock, sr, std::move(handler)); });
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

// Whether the request carries a live panel session cookie (read-only: the
// session gate slides the expiry when a route needs it).
bool carries_sign_in(const Panel& panel, const auth::Headers& headers) {
  if (!panel.auth) return false;
  auto cookie = auth::session_cookie(headers);
  return cookie && panel.auth->live(auth::token_hash(*cookie));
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
      if (!reg->stop_reading(*c)) break;  // closed for a newcomer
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
      // A connection signed in already stays so: its cookie is not hashed and
      // looked up again for every request (the session gate still checks it).
      if (!reg->is_signed_in(*c) && carries_sign_in(*panel, req.headers)) reg->sign_in(*c);
      // An anonymous connection on the signed-in band gets one request
      // without a body, then the band is free again.
      const bool probation = reg->on_probation(*c);

      const size_t limit = body_limit(req.method, req.path());
      BodyLease lease;
      if (parser.content_length() && *parser.content_length() > limit) {
        req.body_too_large = true;
      } else if (!parser.is_done() && probation) {
        req.body_deferred = true;
      } else if (!parser.is_done()) {
        // The body's whole size is held from here (Beast reserves a declared
        // length at once), so it is counted before a byte is read.
        const size_t bytes = parser.content_length() ? static_cast<size_t>(*parser.content_length()) : limit;
        if (bytes > reg->limits.small_body && !reg->take_body(*c, bytes, lease.from_signed)) {
          req.body_deferred = true;
        } else {
          if (bytes > reg->limits.small_body) {
            lease.reg = reg.get();
            lease.bytes = bytes;
          }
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
      }
      const bool unread = req.body_too_large || req.body_deferred;
      const bool keep_alive = !unread && !probation && parser.get().keep_alive();
      if (!unread) req.body = std::move(parser.get().body());

      const bool head_only = req.method == "HEAD";
      auto op = handle(*panel, std::move(req));
      Response res = co_await std::move(op);
      lease.release();  // the body went with the request
      if (res.upgrade) {
        auto up = websocket(c, reg, panel, parser.get(), std::move(res));
        co_await std::move(up);
        break;
      }
      auto wop = write_response(*c, head_only, std::move(res), keep_alive);
      co_await std::move(wop);
      if (unread) {
        // Read what the client still sends (within limits) so that closing
        // does not reset the connection before it has read the answer.
        error_code ignored;
        c->sock.shutdown(tcp::socket::shutdown_send, ignored);
        c->deadline(reg->limits.body_deadline, c);
        std::array<char, 16 * 1024> sink;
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
  reg->end(*c);
  error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  asio::post(serving, [reg] {
    std::lock_guard l(reg->mu);
    if (reg->total == 0) reg->idle.cancel();
  });
}

}  // namespace

asio::ip::address limit_key(const asio::ip::address& peer) {
  asio::ip::address a = peer;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || (a.is_v4() && a.to_v4().to_bytes()[0] == 127)) return asio::ip::address_v4::loopback();
  return a;
}

tw::Task<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Panel> panel, Limits limits,
                     std::shared_ptr<Load> load) {
  // Runs on the caller's strand: the idle wait below and the connections'
  // last word are serialised there.
  asio::any_io_executor serving = co_await asio::this_coro::executor;
  if (!load) load = std::make_shared<Load>();
  auto reg = std::make_shared<Registry>(serving, limits, load);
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
    // Descriptors are handed out lowest first, so the new one's number
    // tells how full the process's table is.
    const auto fd = static_cast<size_t>(sock.native_handle());
    ++load->accepted;
    auto c = std::make_shared<Conn>(std::move(sock), asio::strand<asio::any_io_executor>(io.get_executor()));
    c->key = limit_key(peer.address());
    if (!reg->admit(c, fd)) {
      error_code ignored;
      c->sock.close(ignored);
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
