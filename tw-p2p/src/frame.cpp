/*
 * Moves length-prefixed payloads over a stream half and picks text out of a payload in memory. On
 * the way in, the four header bytes are collected first, the length is checked against the cap,
 * and only then does the payload grow chunk by chunk through read_exact. On the way out,
 * write_frame and append_frame build the same header. A successful read stops right behind its
 * payload, so frames can be read one after another.
 */
#include "tw-p2p/src/frame.hpp"

#include <algorithm>
#include <array>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tw_p2p {

tw::Task<void> read_exact(RecvStream& rx, std::span<char> buf) {
  while (!buf.empty()) {
    std::size_t n = co_await rx.read_some(buf);
    if (n == 0) throw tw::Error("stream ended inside a frame");
    buf = buf.subspan(n);
  }
}

tw::Task<std::optional<Bytes>> read_limited_frame(RecvStream& rx, std::size_t cap) {
  std::array<char, 4> header{};
  // Only this first read may meet a clean end. If it brings 1 to 3 header bytes, read_exact
  // fetches the rest and treats an end as an error.
  std::size_t got = co_await rx.read_some(std::span<char>(header));
  if (got == 0) co_return std::nullopt;
  if (got < header.size()) co_await read_exact(rx, std::span<char>(header).subspan(got));
  // Read as unsigned, a header byte of 0x80 or more stays positive; 00 00 01 02 gives 258.
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (len > cap) throw tw::errorf("peer sent an oversized frame ({} bytes)", len);
  Bytes payload;
  std::array<char, 4096> scratch;
  while (payload.size() < len) {
    // Asking for no more than is left keeps the next frame's bytes in the stream: a 5000-byte
    // payload is read as 4096, then 904.
    const std::size_t want = std::min<std::size_t>(len - payload.size(), scratch.size());
    auto chunk = std::span<char>(scratch).first(want);
    co_await read_exact(rx, chunk);
    payload.append(chunk.data(), chunk.size());
  }
  co_return payload;
}

tw::Task<std::optional<Bytes>> read_frame(RecvStream& rx) { return read_limited_frame(rx, kMaxFrame); }

tw::Task<void> write_frame(SendStream& tx, std::string_view payload) {
  // This check comes before the cast, so the length always fits the four header bytes.
  if (payload.size() > kMaxFrame) throw tw::errorf("frame too large ({} bytes)", payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> header{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                   static_cast<char>(len >> 8), static_cast<char>(len)};
  co_await tx.write_all(std::span<const char>(header));
  co_await tx.write_all(std::span<const char>(payload.data(), payload.size()));
}

void append_frame(std::string& out, std::string_view payload) {
  if (payload.size() > kMaxFrame) throw tw::errorf("frame too large ({} bytes)", payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                          static_cast<char>(len)};
  out.append(header, sizeof header);
  out.append(payload);
}

std::string Reader::string() {
  if (rest_.empty()) throw tw::Error("truncated");
  const std::size_t n = static_cast<unsigned char>(rest_[0]);
  rest_.remove_prefix(1);
  if (rest_.size() < n) throw tw::Error("truncated");
  std::string_view text = rest_.substr(0, n);
  rest_.remove_prefix(n);
  if (const auto fault = tw::first_utf8_fault(text)) {
    // A fault of length 0 marks text that stops in the middle of a sequence; other lengths count
    // the ill-formed bytes.
    if (fault->length == 0) throw tw::errorf("incomplete utf-8 byte sequence from index {}", fault->index);
    throw tw::errorf("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
  }
  return std::string(text);
}

}  // namespace tw_p2p
