#pragma once
// The live screen stream: a further bidirectional stream of a phone
// connection over which the daemon sends H.264 packets of one display and
// receives the phone's remote control (acknowledgements, keyframe requests,
// clicks, drags, scrolls, keys and text).
//
// `serve` reads the opening message (10 s), has the device authorised for
// "screen.stream" (role and signed approval) and hands over to `screen`,
// which shows the watching notice, starts the capture, replies, and runs
// the loop until either side stops. Per stream: the stream task (the only
// writer of the send half), a control reader (the only reader of the
// receive half, stopped when the stream ends), and at most one input
// message at a time on the blocking pool. The capture meets the stream only
// through its packet queue (3 packets), its atomic counters and flags, and
// its end.
//
// Flow: at most 6 packets are written and not acknowledged; while that
// window is full packets stay in the capture's queue, which overflows and
// makes the capture drop, cut its bit rate and wait for a keyframe. An
// acknowledgement brings a keyframe request when the capture waits for one,
// at most every 500 ms; "keyframe" asks at once.
//
// Errors: `serve` throws what ends the stream abnormally ("stream open timed
// out", "stream closed before it was opened", the reader's parse error, a
// write error); the phone link logs it. Refusals and a capture that cannot
// start are "error" replies, not exceptions. `apply` throws the input's
// tw::Error ("nothing to type", the input layer's messages).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/screen.hpp"
#include "tw-p2p/src/endpoint.hpp"
#include "tw-p2p/src/screen.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-screen/src/capture.hpp"

namespace tarnwell::screen_stream {

inline constexpr std::chrono::seconds kOpenLimit{10};
inline constexpr std::size_t kPacketQueue = 3;
inline constexpr std::size_t kControlQueue = 256;
// Packets written but not acknowledged, at most.
inline constexpr std::uint64_t kWindow = 6;
inline constexpr std::chrono::milliseconds kAckKeyframeGap{500};
// Frames from the phone are small JSON messages (the largest, a text, is
// about 2 KB): a cap far above them and far below the link's 32 MiB.
inline constexpr std::size_t kControlFrameCap = 65'536;

// The capture asked for by an opening message: display 0 becomes 1, width
// 320..3840, 5..60 frames per second, 2,500,000 bit/s below a requested
// width of 1600 and 4,000,000 from it.
tw_screen::CaptureOptions capture_options(const tw_p2p::StreamOpen& open);

// Runs one stream to its end (see above).
tw::Task<void> serve(std::shared_ptr<App> app, std::string device_id, tw_p2p::BiStream stream);

// The authorised stream: notice, capture, reply, loop, closing.
tw::Task<void> screen(tw_p2p::StreamOpen open, tw_p2p::SendStream& tx, std::shared_ptr<tw_p2p::RecvStream> rx);

// Pointer geometry and the typed-text cap, shared with the screen methods.
using screen::kMaxText;
using screen::map_point;
using screen::Pixels;
using screen::Point;
using screen::scroll_pixels;

// One input message on display `display` (0 means 1; a display that is not
// there means the primary one). "ack" and "keyframe" do nothing. Blocking.
void apply(std::uint32_t display, const tw_p2p::ScreenControl& message);

namespace detail {
// How streams make their capture, for tests: the pace, and a look at each
// capture once it is built (called on the stream's task; the capture lives
// until the stream closes). Not thread-safe to change while streams run.
struct Hooks {
  tw_screen::Capture::Pace pace = tw_screen::Capture::Pace::thread;
  std::function<void(tw_screen::Capture&)> on_capture;
};
void set_hooks_for_testing(Hooks hooks);
}  // namespace detail

}  // namespace tarnwell::screen_stream
