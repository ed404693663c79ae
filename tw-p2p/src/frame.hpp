#pragma once
// Frames of the phone link: every stream carries a 4-byte big-endian payload
// length followed by the payload. A zero length is a valid empty frame; a
// clean end of stream exactly between frames is "no frame" (an orderly end).
//
// The codec works on one direction of a stream through two small seams the
// transport implements (`RecvStream`, `SendStream`); tests drive it with a
// scripted in-memory stream. Each operation uses its stream half exclusively
// for its duration and keeps no state between calls; one task reads a half,
// one task writes a half.
//
// Errors are tw::Error exceptions: stream failures pass through unchanged,
// an announced length over the reader's cap is "peer sent an oversized frame
// ({n} bytes)" (no payload byte is read), a payload over the standard cap is
// "frame too large ({n} bytes)" (nothing is written). After any read error
// the stream has no resynchronisation point and must be given up.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_p2p {

// Payload bytes of a frame (binary; JSON frames hold UTF-8 text).
using Bytes = std::string;

// The receive half of a stream.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Reads at least one and at most buf.size() bytes (buf is never empty);
  // 0 means the peer finished the stream cleanly. A reset or lost
  // connection is thrown as a tw::Error.
  virtual tw::Task<std::size_t> read_some(std::span<char> buf) = 0;
  // Tells the peer to stop sending with an application `code`; its writes
  // then fail and bytes not yet read are dropped. Never fails.
  virtual void stop(std::uint64_t code) = 0;
};

// The send half of a stream.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Writes all of `bytes` or throws (stream stopped by the peer, connection
  // lost); bytes already sent stay sent.
  virtual tw::Task<void> write_all(std::span<const char> bytes) = 0;
  // Ends the stream cleanly after the bytes written so far: the peer reads
  // them, then 0. A stream already ended or a lost connection fails.
  virtual void finish() = 0;
  // Abandons the stream with an application `code`: the peer's reads fail
  // with it, bytes not yet read may be dropped. Never fails.
  virtual void reset(std::uint64_t code) = 0;
};

// The standard cap of a frame: 32 MiB. Writing always applies it.
inline constexpr std::size_t kMaxFrame = 33'554'432;
// Caps of the hello frame and of the phone's hello proof.
inline constexpr std::size_t kMaxHelloFrame = 16'384;
inline constexpr std::size_t kProofFrame = 96;

// Fills `buf` completely; an end of stream before that fails with
// "stream ended inside a frame".
tw::Task<void> read_exact(RecvStream& rx, std::span<char> buf);

// One frame of at most `cap` payload bytes, or nullopt when the stream ends
// cleanly before its first header byte. The payload grows only with bytes
// actually received (through a 4 KiB scratch area), never by the announced
// length, so a peer that announces a large frame and stalls costs only what
// it sent.
tw::Task<std::optional<Bytes>> read_limited_frame(RecvStream& rx, std::size_t cap);
// read_limited_frame with the standard cap.
tw::Task<std::optional<Bytes>> read_frame(RecvStream& rx);

// Writes the header, then the payload (two writes, not joined).
tw::Task<void> write_frame(SendStream& tx, std::string_view payload);
// Appends the same frame (header and payload) to `out`, for a writer that
// sends several queued frames with one write; the same cap and error as
// write_frame (`out` unchanged then).
void append_frame(std::string& out, std::string_view payload);

// A record written compactly (keys in declaration order) as one frame.
template <class T>
tw::Task<void> write_json(SendStream& tx, const T& record) {
  std::string text;
  text.reserve(128);
  tw_protocol::json::append_text(text, record);
  co_await write_frame(tx, text);
}

// One frame with the standard cap read whole as a record (JSON white space
// around the value is allowed, anything else after it fails); nullopt when
// the stream ended cleanly. Parse failures are the JSON reader's errors.
template <class T>
tw::Task<std::optional<T>> read_json(RecvStream& rx) {
  std::optional<Bytes> payload = co_await read_frame(rx);
  if (!payload) co_return std::nullopt;
  co_return tw_protocol::json::read_text<T>(*payload);
}

// A forward-only cursor over a borrowed binary payload. Each read returns an
// owned copy of what it took.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // A text with a one-byte length prefix: "truncated" when the length byte
  // or the text is missing (the cursor then stays past the length byte);
  // text that is not UTF-8 fails, past the text, with "invalid utf-8
  // sequence of {n} bytes from index {i}" (n ill-formed bytes at byte i of
  // the text) or "incomplete utf-8 byte sequence from index {i}" (the text
  // ends inside a sequence begun at i).
  std::string string();
  std::size_t remaining() const noexcept { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace tw_p2p
