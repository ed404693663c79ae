// The panel's WebSocket transport: the writer, the reader with its silence
// limit, and the session between them.
#include "tw-daemon/src/http/ws.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tw-protocol/src/base/continuation.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

namespace {

// What the reader, the writer and the silence timer share; touched only on
// the connection's strand.
struct Conn {
  Conn(Stream& s, asio::any_io_executor ex, std::chrono::nanoseconds limit)
      : ws(s), silence(std::move(ex)), silence_limit(limit) {}
  Stream& ws;
  tw::Timer silence;
  std::chrono::nanoseconds silence_limit;
  tw::SteadyClock::time_point last_frame{};  // when the last frame arrived
  bool silence_armed = false;                // the timer waits for a deadline
  bool silence_over = false;                 // the timer was cancelled for good
  bool session_over = false;
  // The sign-in has ended: set by the watch (on another strand) before it
  // cancels the session, so the writer sees it before the queue closes.
  std::atomic<bool> signed_out{false};

  void close_socket() {
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  // A frame arrived: the client has another `silence_limit` to send the next.
  // The frame's time is noted; the timer is not moved for it (a cancel and a
  // new wait per frame, each a hand-over between threads), but when it
  // fires at an older deadline it waits again for the one in force, so the
  // socket still closes exactly `silence_limit` after the last frame.
  static void alive(const std::shared_ptr<Conn>& self) {
    self->last_frame = tw::SteadyClock::now();
    if (!self->silence_armed && !self->silence_over) arm(self);
  }
  static void arm(const std::shared_ptr<Conn>& self) {
    self->silence_armed = true;
    self->silence.expires_at(self->last_frame + self->silence_limit);
    std::weak_ptr<Conn> weak = self;
    self->silence.async_wait([weak](const error_code& ec) {
      auto c = weak.lock();
      if (!c) return;
      c->silence_armed = false;
      if (ec || c->silence_over) return;
      if (tw::SteadyClock::now() >= c->last_frame + c->silence_limit)
        c->close_socket();
      else
        arm(c);
    });
  }
  void stop_silence() {
    silence_over = true;
    silence.cancel();
  }
};

tw::Task<void> reader(std::shared_ptr<Conn> c, session::InboundSender in) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A Close, the end of the stream, an over-long message, invalid UTF-8
    // in a text, or the silence limit closing the socket.
    if (ec) break;
    Conn::alive(c);
    if (c->session_over) break;
    if (!c->ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buf.data());
    auto op = in.send(std::move(text));
    if (!co_await std::move(op)) break;  // the session has ended
  }
}

// What wakes the writer: the queue (a text, or its end) and the ping timer
// ring one bell, so a text costs one hand-over and no race to unwind. The
// timer's handler may run after the writer has gone and reaches only this.
struct Wake {
  tw::sync::Bell bell;
  bool timing = false;  // the ping timer waits (on the connection's strand)
};

tw::Task<void> writer(std::shared_ptr<Conn> c, session::OutboundReceiver out, std::chrono::nanoseconds ping_interval) {
  auto next_ping = tw::SteadyClock::now();
  auto wake = std::make_shared<Wake>();
  out.on_ready([wake] { wake->bell.ring(); });
  tw::Timer ping_timer(co_await asio::this_coro::executor);
  for (;;) {
    const bool ping_due = tw::SteadyClock::now() >= next_ping;
    const bool queue_ready = out.ready();
    if (!ping_due && !queue_ready) {
      // The next ping is armed once; texts in between leave it.
      if (!wake->timing) {
        wake->timing = true;
        ping_timer.expires_at(next_ping);
        ping_timer.async_wait([wake](const error_code& ec) {
          if (ec) return;
          wake->timing = false;
          wake->bell.ring();
        });
      }
      auto rung = wake->bell.wait();
      co_await std::move(rung);
      continue;
    }
    if (c->signed_out.load()) {
      // Nothing more for a client that is no longer signed in.
      websocket::close_reason reason(websocket::close_code::policy_error, "signed out");
      auto [ec] = co_await c->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
      (void)ec;
      break;
    }
    if (ping_due && (!queue_ready || tw::random_below(2) == 0)) {
      next_ping = tw::SteadyClock::now() + ping_interval;
      websocket::ping_data empty;
      auto [ec] = co_await c->ws.async_ping(empty, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    auto text = out.try_recv();
    if (!text) {
      // Closed and empty: the session has ended and everything it queued is out.
      websocket::close_reason reason(websocket::close_code::normal);
      auto [ec] = co_await c->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
      (void)ec;
      break;
    }
    c->ws.text(true);
    // Its frames (4 KiB each) go out one after another on this thread.
    auto [ec, n] = co_await tw::continued<void(error_code, std::size_t)>(
        [&](auto handler) { c->ws.async_write(asio::buffer(*text), std::move(handler)); });
    (void)n;
    if (ec) break;
  }
  out.on_ready(nullptr);
  ping_timer.cancel();
  c->close_socket();
}

// Returns once the sign-in has ended, after marking the connection.
tw::Task<void> watch(SignedOut signed_out, std::shared_ptr<Conn> c) {
  auto ended = signed_out();
  co_await std::move(ended);
  c->signed_out.store(true);
}

// Runs `body`; its end (or failure) drops `done`.
tw::Task<void> holding(tw::Task<void> body, tw::sync::Sender<int> done) {
  try {
    co_await std::move(body);
  } catch (const std::exception&) {
  }
  (void)done;
}

}  // namespace

void prepare(Stream& ws, std::vector<std::pair<std::string, std::string>> headers) {
  ws.read_message_max(kMessageMax);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
}

tw::Task<void> serve(Stream& ws, Session session, Limits limits, SignedOut signed_out) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(ws, ex, limits.silence_limit);
  // Beast answers Pings itself and hands Pongs only to this callback: every
  // control frame counts as a sign of life.
  std::weak_ptr<Conn> weak = c;
  ws.control_callback([weak](websocket::frame_type, beast::string_view) {
    if (auto live = weak.lock()) Conn::alive(live);
  });
  Conn::alive(c);

  auto [in_tx, in_rx] = session::inbound_queue();
  auto [out_tx, out_rx] = session::outbound_queue();
  auto [done_tx, done_rx] = tw::sync::channel<int>(2);
  tw::spawn(ex, holding(reader(c, std::move(in_tx)), done_tx), "panel websocket reader");
  tw::spawn(ex, holding(writer(c, std::move(out_rx), limits.ping_interval), done_tx), "panel websocket writer");
  done_tx = {};

  try {
    auto op = session(std::move(in_rx), std::move(out_tx));
    if (signed_out) {
      // The first to end decides; a session cut short by the watch ends as
      // if its transport had gone.
      auto race = tw::first_of(std::move(op), watch(std::move(signed_out), c));
      co_await std::move(race);
    } else {
      co_await std::move(op);
    }
  } catch (const std::exception&) {
  }
  // The session's end closed the outbound queue: the writer drains it and
  // closes; the reader hands nothing more on.
  c->session_over = true;
  for (;;) {
    auto ended = co_await done_rx.recv();
    if (!ended) break;
  }
  ws.control_callback();
  c->stop_silence();
}

}  // namespace tarnwell::ws
