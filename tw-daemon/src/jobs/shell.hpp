#pragma once
// The pieces of the shell job body that stand on their own: reading the
// tail of one output stream within a fixed memory bound (`read_tail`) and
// joining the two streams into a run's output (`combine_output`). The body
// itself is `Jobs::run_shell` (jobs.hpp, shell.cpp).
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::jobs::shell {

// The shell when the captured environment names none.
inline constexpr std::string_view kDefaultShell = "/bin/zsh";
// Bytes kept of each output stream (its last ones).
inline constexpr std::size_t kStreamKept = 131'072;
// Bytes asked for by one read.
inline constexpr std::size_t kReadSize = 16'384;
// Bytes kept of the joined output (its last ones).
inline constexpr std::size_t kJoinedKept = 65'536;
// Put before joined output whose start was cut (25 bytes).
inline constexpr std::string_view kCutMarker = "\u2026 [earlier output cut]\n";

// What a read of one stream used, for the memory bound's checks.
struct TailStats {
  std::size_t peak_capacity = 0;  // the largest the buffer's capacity grew
  std::size_t total = 0;          // bytes read in all
};

// Reads `stream` to its end and returns at most its last `limit` bytes, raw.
// The buffer never holds more than twice `limit` plus one read. A read error
// ends the stream like its end does (what was read stays). Cancellable.
tw::Task<std::string> read_tail(boost::asio::posix::stream_descriptor& stream, std::size_t limit,
                                TailStats* stats = nullptr);

// Standard output, then (when standard error is not empty) a line feed if the
// output so far is non-empty and does not end with one, then standard error;
// each decoded as UTF-8 with invalid sequences replaced by U+FFFD. Longer
// than 65,536 bytes: the cut marker and the last 65,536 bytes, the cut moved
// forward to a character boundary.
std::string combine_output(std::string_view out, std::string_view err);

}  // namespace tarnwell::jobs::shell
