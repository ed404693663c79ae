#pragma once
// The panel's WebSocket transport: one client session per connection of
// GET /ws. This header sees Beast; only the HTTP server, the transport itself
// and their tests include it.
//
// `serve` runs three tasks over an accepted stream: the writer (sends each
// text of the session's outbound queue as a text message, an empty Ping at
// once and every `ping_interval`, and a Close once the queue is closed and
// empty; when a text and a Ping are both due it picks one at random), the
// reader (puts each text message on the session's inbound queue, waiting
// while the queue is full or its byte budget spent; binary messages, Pings
// and Pongs are dropped but count as signs of life; `silence_limit` without
// any frame closes the socket) and the session itself. When the session
// ends the reader stops handing texts on and the writer drains what is
// queued, closes, and `serve` returns once both have ended.
//
// A connection may also be watched (`SignedOut`): when the watch returns,
// the sign-in the connection was opened with has ended, so the session is
// cancelled, nothing more it queued is sent, and the socket closes with
// code 1008 (policy violation) and the reason "signed out".
//
// Tasks: `serve` must run on the strand that owns the stream (the stream's
// reads, writes and the silence timer all complete there). The stream and
// the socket under it belong to the caller and must outlive the call.
//
// Errors: nothing escapes `serve`; a failed read or write ends the
// connection, and with it the session.
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tw-daemon/src/session/session.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::ws {

// A WebSocket over a socket the HTTP connection keeps (closing that socket
// ends every pending operation of the stream).
using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;

// The largest message a client may send (32 MiB).
inline constexpr std::size_t kMessageMax = std::size_t{32} << 20;

struct Limits {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(20);
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(60);
};

// Runs one session over its two queues (the real one is `session::run` with
// `Peer::local()`); tests put a scripted session loop here.
using Session = std::function<tw::Task<void>(session::InboundReceiver, session::Outbound)>;

// Sets what every panel WebSocket needs before the handshake: the message
// limit and the server's answer headers (`headers`, names in lower case).
void prepare(Stream& ws, std::vector<std::pair<std::string, std::string>> headers);

// Returns when the connection's sign-in has ended (never, to keep it); it
// is cancelled when the session ends first.
using SignedOut = std::function<tw::Task<void>()>;

// Serves one WebSocket whose handshake has completed; returns when the
// session, the reader and the writer have all ended.
tw::Task<void> serve(Stream& ws, Session session, Limits limits = {}, SignedOut signed_out = {});

}  // namespace tarnwell::ws
