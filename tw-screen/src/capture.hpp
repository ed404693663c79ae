#pragma once
// Capture of one monitor as a live H.264 stream. A `Capture` grabs the
// monitor (`tw::platform::capture`) at the frame rate on a thread of its own,
// skips pictures that did not change, converts BGRX to I420 (scaled to the
// encoded size), encodes with x264 and pushes packets into its owner's
// bounded queue without ever waiting: a full queue drops the packet, cuts the
// bit rate and makes the stream wait for the next keyframe, which is forced.
//
// Ownership: the owner holds the `Capture` and the queue's receiving end;
// dropping the `Capture` stops and joins the thread. `Shared` is the state
// both sides read: its counters and flags are atomic, `last_change` has its
// own mutex. x264 and the converter are used on the capture thread only.
//
// Errors: `build` throws tw::Error ("no such display", "cannot read the
// display size", "cannot create the H.264 encoder (…)", or the display's own
// error); a display lost while running ends the capture (`stopped`, `ended`)
// with a warning "screen capture stopped: …" in the log (target
// tw_screen::x11).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-screen/src/packet.hpp"

namespace tw_screen {

// What the caller asks for.
struct CaptureOptions {
  uint32_t display = 0;     // 1-based position among the monitors (primary first); 0 means 1
  uint32_t max_width = 0;   // upper bound of the encoded width, taken within 320..3840
  uint32_t frame_rate = 0;  // frames per second, taken within 1..60
  uint32_t bitrate = 0;     // initial and highest bit rate (bit/s); at least 400000
};

inline constexpr uint32_t kMinBitrate = 400000;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The encoded size of a monitor of `pixels`: scaled down (never up) to fit
// `max_width` (within 320..3840), both sides even and the aspect kept.
Size encoded_size(Size pixels, uint32_t max_width);

struct Shared {
  tw::SteadyClock::time_point start;
  tw::sync::Sender<Packet> packets;

  std::mutex change_mu;
  tw::SteadyClock::time_point last_change;  // under change_mu

  std::atomic<uint64_t> frames{0};   // frame packets queued
  std::atomic<uint64_t> dropped{0};  // packets or frames discarded
  std::atomic<uint64_t> bytes{0};    // frame payload bytes queued
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 1;
  std::atomic<uint32_t> bitrate{kMinBitrate};
  uint32_t ceiling = kMinBitrate;
  std::atomic<bool> waiting_for_keyframe{true};
  std::atomic<bool> force_keyframe{true};
  std::atomic<bool> stopped{false};
  std::atomic<bool> rate_changed{false};  // the encoder still has to take `bitrate`

  // Queues without waiting; false when the queue is closed or full (full:
  // counted, the rate cut to 70 % but not below 400000, a keyframe forced).
  bool push(Packet packet);
  // Takes a new bit rate; the encoder applies it before its next picture.
  void set_bitrate(uint32_t value);
  // One encoded picture: drops non-key frames while waiting for a keyframe,
  // queues Config before a keyframe, then the frame; raises the rate by 15 %
  // at most every 3 s up to the ceiling.
  void on_encoded(bool keyframe, std::vector<uint8_t> data, const Packet::Config& config);

  // `ended` support: the sender is dropped when the capture stops.
  std::mutex end_mu;
  std::optional<tw::sync::Sender<char>> end_signal;
  tw::sync::Receiver<char> end_wait;
  void stop();
};

class Capture {
 public:
  // How pictures are taken: by the capture's own thread at the frame rate,
  // or only when the owner calls `step` (tests, benchmarks).
  enum class Pace { thread, manual };

  static Capture build(const CaptureOptions& options, tw::sync::Sender<Packet> packets, Pace pace = Pace::thread);
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();

  // A keyframe as soon as possible, even when the screen does not change:
  // the last picture is encoded again unless a newer one takes the request.
  void request_keyframe();
  // Completes when the capture has stopped (at once if it has).
  tw::Task<void> ended();

  const Shared& shared() const { return *shared_; }
  Shared& shared() { return *shared_; }

  // Manual pace: a pending keyframe request, then one grab (encoded when the
  // picture changed). True when a picture went to the encoder.
  bool step();

  struct Worker;

 private:
  Capture() = default;
  void stop_thread();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace tw_screen
