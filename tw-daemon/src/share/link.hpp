#pragma once
// The share link: the one bidirectional stream two daemons of a shared
// session talk over, inside a peer-to-peer connection with the label
// "tarnwell-share/1". Each message is one `Wire` record sent as a frame: a
// 4-byte big-endian length N (never 0), then N bytes of compact JSON.
//
// Limits on N: a frame written here holds at most 262,144 bytes; a frame
// read holds at most 16,384 bytes until the session opens (and as the first
// frame of a connection) and 262,144 bytes after. The length is checked
// before the body's buffer exists, so a peer can make us hold at most one
// frame of the current limit.
//
// `write_wire`, `read_wire` and `read_hello` are the stream operations the
// handshakes use directly. A `Link` owns an established stream pair after
// the handshake: a writer task that drains a bounded outgoing queue (512)
// and a reader task that checks sizes and a receive rate (at most 600
// messages in a 10-second window on tw::SteadyClock) and reports
// `LinkEvent`s through the event channel its owner created (capacity 128):
// any number of `Frame` events, then exactly one `Closed` or `Broken`,
// unless the owner stopped taking events first. The reader closes the
// connection with code 0 and "bye" before its last event.
//
// Ownership: the session owns the `Link`; the reader task holds a second
// handle of the connection and the other half of the open flag. Dropping
// the `Link` lets the writer send what is queued, finish the stream and end;
// the reader goes on until the stream or the connection ends.
//
// Errors: tw::Error. `BadFrame` (a tw::Error) marks the errors that prove
// the other computer broke the framing (too long, empty, not a `Wire`
// message); everything else is the transport's failure, possibly with the
// context "frame cut short". Log target: "tarnwell::share::link".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "tw-p2p/src/endpoint.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::share::link {

using tw_protocol::share::Wire;

// The protocol label of share connections.
inline constexpr std::string_view kLabel = "tarnwell-share/1";
inline constexpr std::size_t kMaxWrite = 262'144;
inline constexpr std::size_t kClosedLimit = 16'384;  // before the session opens, and first frames
inline constexpr std::size_t kOpenLimit = 262'144;   // once the session is open
inline constexpr std::size_t kQueue = 512;           // outgoing messages of a link
inline constexpr std::size_t kEvents = 128;          // events waiting for the manager
inline constexpr std::chrono::seconds kRateWindow{10};
inline constexpr std::uint32_t kRateMax = 600;       // messages in one window
inline constexpr std::chrono::seconds kHelloLimit{10};

// The other computer broke the framing. Its display form is the text.
class BadFrame : public tw::Error {
 public:
  explicit BadFrame(std::string text) : tw::Error(std::move(text)) {}
  // `BadFrame("…")`, the text quoted.
  std::string debug() const;
};

// Writes one message: fails with "frame too large ({} bytes)" and writes
// nothing when its JSON exceeds 262,144 bytes; otherwise the length, then
// the body (two writes); a write error passes through.
tw::Task<void> write_wire(tw_p2p::SendStream& tx, const Wire& message);
// Reads one frame of at most `limit` bytes: the message, or nullopt when the
// stream finished cleanly before the first byte of a frame. `BadFrame` with
// "frame of {} bytes (limit {})" or "invalid shared frame: {}"; a failure
// inside the body with the context "frame cut short".
tw::Task<std::optional<Wire>> read_wire(tw_p2p::RecvStream& rx, std::size_t limit);
// The first frame of a new connection: 16,384 bytes within 10 seconds;
// "no first frame in time", "closed before the first frame", other errors
// as read_wire gives them.
tw::Task<Wire> read_hello(tw_p2p::RecvStream& rx);

struct LinkEvent {
  enum class Kind : std::uint8_t { Frame, Closed, Broken };
  Kind kind = Kind::Closed;
  std::uint64_t link = 0;       // the link number that produced it
  std::optional<Wire> message;  // Frame only
};
using EventSender = tw::sync::Sender<LinkEvent>;
using EventReceiver = tw::sync::Receiver<LinkEvent>;
// The event channel of one link (capacity 128).
inline std::pair<EventSender, EventReceiver> event_channel() { return tw::sync::channel<LinkEvent>(kEvents); }

class Link {
 public:
  // Starts the writer and reader tasks on `ex`. `open` is the initial state
  // of the open flag (true for a link attached to an already open session).
  static Link start(boost::asio::any_io_executor ex, std::shared_ptr<tw_p2p::Connection> conn, std::uint64_t number,
                    std::unique_ptr<tw_p2p::SendStream> send, std::unique_ptr<tw_p2p::RecvStream> recv, bool open,
                    EventSender events);

  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;
  // Closes the outgoing queue: the writer sends what is queued and finishes.
  ~Link() = default;

  // Queues a message without waiting; false (the message dropped) when 512
  // wait already or the writer has ended. Safe under any lock.
  bool send(Wire message) const;
  // Messages waiting for the writer.
  std::size_t queued() const { return out_.size(); }
  std::uint64_t number() const { return number_; }
  const std::shared_ptr<tw_p2p::Connection>& connection() const { return conn_; }
  // The session opened: frames of up to 262,144 bytes from now on.
  void set_open() const { open_->store(true); }
  bool is_open() const { return open_->load(); }

 private:
  Link() = default;
  std::shared_ptr<tw_p2p::Connection> conn_;
  tw::sync::Sender<Wire> out_;
  std::shared_ptr<std::atomic<bool>> open_;
  std::uint64_t number_ = 0;
};

}  // namespace tarnwell::share::link
