#pragma once
// In-memory stream halves for the codec tests: a receive half that hands out
// scripted chunks (at most one chunk per read, split when the reader's
// buffer is smaller) and then finishes cleanly or fails, and a send half
// that records every write. Both complete at once, so a task built on them
// runs to its end in one io_context::run().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw-p2p/src/frame.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tw_p2p_test {

struct ScriptRecv : tw_p2p::RecvStream {
  std::optional<std::uint64_t> stop_code;
  void stop(std::uint64_t code) override { stop_code = code; }
  std::deque<std::string> chunks;
  // After the last chunk: empty finishes cleanly, otherwise the error text.
  std::string fail_with;
  // Called once when the script has run out, before finishing or failing.
  std::function<void()> at_end;
  std::size_t delivered = 0;
  std::size_t reads = 0;
  std::size_t offset = 0;  // into the first chunk

  ScriptRecv() = default;
  explicit ScriptRecv(std::vector<std::string> parts, std::string fail = {})
      : chunks(parts.begin(), parts.end()), fail_with(std::move(fail)) {}

  tw::Task<std::size_t> read_some(std::span<char> buf) override {
    ++reads;
    while (!chunks.empty() && chunks.front().empty()) chunks.pop_front();
    if (chunks.empty()) {
      if (at_end) std::exchange(at_end, nullptr)();
      if (!fail_with.empty()) throw tw::Error(fail_with);
      co_return 0;
    }
    const std::string& c = chunks.front();
    const std::size_t n = std::min(c.size() - offset, buf.size());
    std::copy_n(c.data() + offset, n, buf.data());
    offset += n;
    if (offset == c.size()) {
      chunks.pop_front();
      offset = 0;
    }
    delivered += n;
    co_return n;
  }
};

struct RecordSend : tw_p2p::SendStream {
  bool finished = false;
  std::optional<std::uint64_t> reset_code;
  void finish() override { finished = true; }
  void reset(std::uint64_t code) override { reset_code = code; }
  std::vector<std::string> writes;
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  tw::Task<void> write_all(std::span<const char> bytes) override {
    writes.emplace_back(bytes.data(), bytes.size());
    co_return;
  }
};

// Runs a task to its end on a private io_context; rethrows its exception.
template <class T>
T run(tw::Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The 4-byte big-endian header of a frame of `n` bytes.
inline std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

inline std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace tw_p2p_test
