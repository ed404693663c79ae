/*
 * Turns a monitor's picture into H.264 packets and fits the bit rate to how fast the owner empties
 * its queue. `build` opens grabber, converter and encoder; after that `Worker::run` or `step`
 * drives one path: grab, compare, convert, `encode`, `Shared::on_encoded`, `push`. Feedback
 * returns through flags on `Shared`: a refused packet asks for a lower rate and a keyframe,
 * `request_keyframe` for a keyframe, and the next `encode` takes both requests. `Worker::mu`
 * guards `reencode` and `quit` and is not held while grabbing or encoding.
 */
#include "tw-screen/src/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/src/x11_capture.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

namespace tw_screen {
namespace {

// The log target keeps the name it had when the capture lived in x11/, so
// filters written for it still match.
constexpr std::string_view kTarget = "tw_screen::x11";
constexpr auto kRiseEvery = std::chrono::seconds(3);

// Rounds half the scaled side and doubles it, since 4:2:0 chroma needs even sides. 768 at a scale
// of 1000/1366 is 562.2, so the half is 281 and the side 562; an odd 1001 at scale 1 becomes 1002,
// one more than the monitor has. A side that rounds to 0 gives 2.
uint32_t even_side(uint32_t pixels, double scale) {
  const double half = std::round(static_cast<double>(pixels) * scale / 2.0);
  const auto side = static_cast<uint32_t>(half * 2.0);
  return side < 3 ? 2 : side;
}

}  // namespace

Size encoded_size(Size pixels, uint32_t max_width) {
  const uint32_t w = std::clamp<uint32_t>(max_width, 320, 3840);
  const double scale = pixels.width == 0 ? 1.0 : std::min(static_cast<double>(w) / pixels.width, 1.0);
  return Size{even_side(pixels.width, scale), even_side(pixels.height, scale)};
}

// ---------------------------------------------------------------- Shared

bool Shared::push(Packet packet) {
  if (packets.try_send(std::move(packet))) return true;
  if (packets.is_closed()) return false;
  dropped.fetch_add(1);
  waiting_for_keyframe = true;
  force_keyframe = true;
  {
    std::lock_guard lk(change_mu);
    // A drop restarts the 3 s wait, so the rate does not climb again right after a cut.
    last_change = tw::SteadyClock::now();
  }
  // Widened to 64 bits because the product can pass 32 bits. 1000000 becomes 700000, then 490000,
  // then 343000, which the floor lifts to 400000.
  const uint64_t cut = static_cast<uint64_t>(bitrate.load()) * 7 / 10;
  set_bitrate(static_cast<uint32_t>(std::max<uint64_t>(cut, kMinBitrate)));
  return false;
}

void Shared::set_bitrate(uint32_t value) {
  // The value goes in before the flag: `encode` clears the flag and then reads the rate, so a
  // change in between is either read at once or still flagged for the next picture.
  bitrate = value;
  rate_changed = true;
}

void Shared::on_encoded(bool keyframe, std::vector<uint8_t> data, const Packet::Config& config) {
  // After a gap a non-key frame refers to pictures the receiver never got, so it cannot be decoded
  // properly.
  if (!keyframe && waiting_for_keyframe) {
    dropped.fetch_add(1);
    return;
  }
  if (keyframe && !push(Packet{config})) return;
  const size_t size = data.size();
  if (!push(Packet{Packet::Frame{keyframe, std::move(data)}})) return;
  // Cleared only once the frame itself is queued; a Config that fits while its frame does not
  // leaves the stream waiting.
  if (keyframe) waiting_for_keyframe = false;
  frames.fetch_add(1);
  bytes.fetch_add(size);
  const uint32_t now_rate = bitrate.load();
  if (now_rate < ceiling) {
    std::lock_guard lk(change_mu);
    const auto now = tw::SteadyClock::now();
    if (now - last_change >= kRiseEvery) {
      last_change = now;
      const uint64_t raised = static_cast<uint64_t>(now_rate) * 115 / 100;
      set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(ceiling, raised)));
    }
  }
}

void Shared::stop() {
  stopped = true;
  std::lock_guard lk(end_mu);
  // Dropping the sender is what ends the wait in `wait_end`; a second call finds the optional
  // empty and changes nothing.
  end_signal.reset();
}

// ---------------------------------------------------------------- Worker

struct Capture::Worker {
  std::shared_ptr<Shared> shared;
  std::unique_ptr<tw::platform::capture::MonitorGrabber> grabber;
  SwsContext* sws = nullptr;
  x264_t* encoder = nullptr;
  x264_picture_t picture{};
  bool picture_allocated = false;
  bool have_picture = false;
  std::vector<uint8_t> previous;
  Packet::Config config;
  int64_t pts = 0;

  // Between the owner and the thread.
  std::mutex mu;
  std::condition_variable cv;
  bool reencode = false;
  bool quit = false;

  explicit Worker(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  ~Worker() {
    if (encoder) x264_encoder_close(encoder);
    if (picture_allocated) x264_picture_clean(&picture);
    if (sws) sws_freeContext(sws);
  }

  void open_encoder() {
    const Shared& s = *shared;
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
      throw tw::Error("cannot create the H.264 encoder (no preset)");
    p.i_log_level = X264_LOG_NONE;
    p.i_width = static_cast<int>(s.width);
    p.i_height = static_cast<int>(s.height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = s.frame_rate;
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    // Counted in encoded pictures: 300 at 30 fps, which lasts longer than 10 s when unchanged
    // screens are skipped.
    p.i_keyint_max = static_cast<int>(10 * s.frame_rate);
    p.i_bframe = 0;
    p.b_repeat_headers = 0;  // the parameter sets travel in Config packets
    p.b_annexb = 0;          // 4-byte big-endian lengths in place of start codes
    p.vui.i_colorprim = 6;   // BT.601, as the converter writes it
    p.vui.i_transfer = 6;
    p.vui.i_colmatrix = 6;
    p.vui.b_fullrange = 0;
    apply_rate(p, s.bitrate.load());
    if (x264_param_apply_profile(&p, "high") < 0) throw tw::Error("cannot create the H.264 encoder (no High profile)");
    encoder = x264_encoder_open(&p);
    if (!encoder) throw tw::Error("cannot create the H.264 encoder (x264_encoder_open failed)");
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0)
      throw tw::Error("cannot create the H.264 encoder (no headers)");
    // The NAL pointers are good only until the next encoder call: copy now.
    for (int i = 0; i < count; ++i) {
      // Skips the 4-byte length in front of each NAL unit, as Config carries the sets bare.
      const auto* begin = nals[i].p_payload + 4;
      const auto* end = nals[i].p_payload + nals[i].i_payload;
      if (nals[i].i_type == NAL_SPS) config.sps.assign(begin, end);
      if (nals[i].i_type == NAL_PPS) config.pps.assign(begin, end);
    }
    if (config.sps.empty() || config.pps.empty())
      throw tw::Error("cannot create the H.264 encoder (no parameter sets)");
    config.width = s.width;
    config.height = s.height;
    if (x264_picture_alloc(&picture, X264_CSP_I420, p.i_width, p.i_height) < 0)
      throw tw::Error("cannot create the H.264 encoder (no picture)");
    picture_allocated = true;
  }

  static void apply_rate(x264_param_t& p, uint32_t bitrate) {
    // x264 takes kbit/s, so 699602 becomes 699. The buffer below holds one second at that rate.
    const int kbit = static_cast<int>(bitrate / 1000);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbit;
    p.rc.i_vbv_max_bitrate = kbit;
    p.rc.i_vbv_buffer_size = kbit;
  }

  // The last converted picture to the encoder.
  void encode() {
    Shared& s = *shared;
    if (s.rate_changed.exchange(false)) {
      x264_param_t p;
      x264_encoder_parameters(encoder, &p);
      apply_rate(p, s.bitrate.load());
      if (x264_encoder_reconfig(encoder, &p) < 0) tw::log::debug(kTarget, "encoder bit rate not applied");
    }
    // Taken with an exchange before encoding, so a request made during the encode stays set for
    // the next picture.
    const bool force = s.force_keyframe.exchange(false);
    picture.i_type = force ? X264_TYPE_IDR : X264_TYPE_AUTO;
    picture.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder, &nals, &count, &picture, &out);
    if (size < 0) {
      tw::log::debug(kTarget, "encode failed: {}", size);
      // Puts the request back, or the stream could go on waiting for a keyframe that is no longer
      // asked for.
      if (force) s.force_keyframe = true;
      return;
    }
    if (size == 0 || count == 0) return;
    // One contiguous run of NAL units; copied before the next encoder call.
    std::vector<uint8_t> data(nals[0].p_payload, nals[0].p_payload + size);
    // x264 can start a keyframe on its own, so the output's flag decides, not `force`.
    s.on_encoded(out.b_keyframe != 0, std::move(data), config);
  }

  // One grab; encoded when it differs from the previous one.
  bool grab_and_encode() {
    grabber->grab();
    const uint8_t* pixels = grabber->data();
    const size_t size = static_cast<size_t>(grabber->stride()) * grabber->height();
    if (have_picture && previous.size() == size && std::memcmp(previous.data(), pixels, size) == 0) return false;
    previous.assign(pixels, pixels + size);
    const uint8_t* src[] = {pixels};
    const int src_stride[] = {static_cast<int>(grabber->stride())};
    sws_scale(sws, src, src_stride, 0, static_cast<int>(grabber->height()), picture.img.plane, picture.img.i_stride);
    have_picture = true;
    encode();
    return true;
  }

  void reencode_last() {
    // A grab made since the request may have taken the flag already; a second keyframe would then
    // be wasted.
    if (have_picture && shared->force_keyframe.load()) encode();
  }

  void run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1)) / shared->frame_rate;
    auto next = clock::now();
    std::unique_lock lk(mu);
    while (!quit) {
      cv.wait_until(lk, next, [&] { return quit || reencode; });
      if (quit) break;
      const bool again = std::exchange(reencode, false);
      // Released for the slow work, so `request_keyframe` and `stop_thread` can set their flags
      // during a grab or an encode.
      lk.unlock();
      try {
        if (again) {
          reencode_last();
        } else if (clock::now() >= next) {
          grab_and_encode();
          next += period;
          // Ticks missed in a stall are skipped, not made up in a burst: at 60 fps, a grab that
          // ends 50 ms late puts the next one a full period from now.
          if (next < clock::now()) next = clock::now() + period;
        }
      } catch (const std::exception& e) {
        tw::log::warn(kTarget, "screen capture stopped: {}", e.what());
        shared->stop();
        return;
      }
      lk.lock();
    }
  }
};

// ---------------------------------------------------------------- Capture

Capture Capture::build(const CaptureOptions& options, tw::sync::Sender<Packet> packets, Pace pace) {
  auto shared = std::make_shared<Shared>();
  auto worker = std::make_unique<Worker>(shared);
  worker->grabber = std::make_unique<tw::platform::capture::MonitorGrabber>(options.display);
  const tw::platform::capture::MonitorGrabber& m = *worker->grabber;
  const Size out = encoded_size(Size{m.width(), m.height()}, options.max_width);

  shared->start = tw::SteadyClock::now();
  shared->last_change = shared->start;
  shared->packets = std::move(packets);
  // Size, frame rate and bit rate must be in place before `open_encoder`, which reads them from
  // `Shared`.
  shared->width = out.width;
  shared->height = out.height;
  shared->frame_rate = std::clamp<uint32_t>(options.frame_rate, 1, 60);
  shared->bitrate = std::max(options.bitrate, kMinBitrate);
  shared->ceiling = shared->bitrate;
  auto [signal, wait] = tw::sync::channel<char>(1);
  shared->end_signal.emplace(std::move(signal));
  shared->end_wait = std::move(wait);

  worker->sws = sws_getContext(static_cast<int>(m.width()), static_cast<int>(m.height()), AV_PIX_FMT_BGR0,
                               static_cast<int>(out.width), static_cast<int>(out.height), AV_PIX_FMT_YUV420P,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!worker->sws) throw tw::Error("cannot create the picture converter");
  worker->open_encoder();

  Capture c;
  c.shared_ = std::move(shared);
  c.worker_ = std::move(worker);
  // Started last, when everything the thread uses is ready. It holds a bare Worker pointer, which
  // stays valid when the Capture is moved because the Worker itself stays put.
  if (pace == Pace::thread) c.thread_ = std::thread([w = c.worker_.get()] { w->run(); });
  return c;
}

Capture::Capture(Capture&&) noexcept = default;

Capture& Capture::operator=(Capture&& o) noexcept {
  if (this != &o) {
    // Assigning over a joinable std::thread would terminate the program, so the old thread is
    // joined first.
    stop_thread();
    shared_ = std::move(o.shared_);
    worker_ = std::move(o.worker_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Capture::~Capture() { stop_thread(); }

void Capture::stop_thread() {
  // Nothing to do for a moved-from Capture, whose worker pointer is null.
  if (!worker_) return;
  {
    std::lock_guard lk(worker_->mu);
    // Set under the mutex so the thread cannot miss it between testing its condition and going to
    // sleep.
    worker_->quit = true;
  }
  worker_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  shared_->stop();
  worker_.reset();
}

void Capture::request_keyframe() {
  shared_->waiting_for_keyframe = true;
  shared_->force_keyframe = true;
  {
    std::lock_guard lk(worker_->mu);
    worker_->reencode = true;
  }
  worker_->cv.notify_all();
}

namespace {
// The shared_ptr is held in the coroutine frame, so `Shared` outlives the Capture while someone
// still waits.
tw::Task<void> wait_end(std::shared_ptr<Shared> shared) { co_await shared->end_wait.wait_ready(); }
}  // namespace

tw::Task<void> Capture::ended() { return wait_end(shared_); }

bool Capture::step() {
  bool again = false;
  {
    std::lock_guard lk(worker_->mu);
    again = std::exchange(worker_->reencode, false);
  }
  if (again) worker_->reencode_last();
  // The result covers this grab alone: a keyframe encoded again on a still screen still returns
  // false.
  return worker_->grab_and_encode();
}

}  // namespace tw_screen
