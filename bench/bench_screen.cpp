// Capture + convert + encode of one X11 screen per frame, on a private Xvfb
// at 1280x800 and 1920x1080: a still screen (grab and compare only) and full
// motion (every frame a new whole-screen picture, painted outside the timed
// part). Reports frames per second ("fps") and, as the raw baseline timed in
// the same binary, the same work done with the libraries directly ("raw_ns",
// "ratio" = our frame over the raw one): the shared-memory grab compared
// with the last one and, when it changed, converted by libswscale and
// encoded by x264 with the capture's settings; the bare grab stays as the
// floor ("floor_ns", "floor_ratio").
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <x264.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/src/x11.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw-screen/src/capture.hpp"

// Xlib last: its macros clash with names in the headers above.
#include "platform/tests/x_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Screen {
  explicit Screen(const std::string& size) : x(size + "x24") {
    if (x.display().empty()) return;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    painter = std::make_unique<tarnwell::testing::Painter>(x.display());
  }
  tarnwell::testing::Xvfb x;
  std::unique_ptr<tarnwell::testing::Painter> painter;
};

Screen& screen(const std::string& size) {
  static std::map<std::string, std::unique_ptr<Screen>> screens;
  auto& s = screens[size];
  if (!s) s = std::make_unique<Screen>(size);
  ::setenv("DISPLAY", s->x.display().c_str(), 1);
  return *s;
}

// The raw frame: grab, compare with the last grab, and on a change BGR0 to
// I420 and x264 with the capture's settings (30 frames a second, 8 Mbit/s).
struct RawFrame {
  RawFrame(uint32_t width, uint32_t height) : w(static_cast<int>(width)), h(static_cast<int>(height)) {
    sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    p.i_keyint_max = 300;
    p.i_bframe = 0;
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    p.vui.i_colorprim = p.vui.i_transfer = p.vui.i_colmatrix = 6;
    p.vui.b_fullrange = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 8000;
    x264_param_apply_profile(&p, "high");
    encoder = x264_encoder_open(&p);
    x264_picture_alloc(&in, X264_CSP_I420, w, h);
  }
  ~RawFrame() {
    x264_picture_clean(&in);
    if (encoder) x264_encoder_close(encoder);
    sws_freeContext(sws);
  }
  int frame() {
    grabber.grab();
    const size_t bytes = grabber.stride() * static_cast<size_t>(h);
    if (last.size() == bytes && std::memcmp(last.data(), grabber.data(), bytes) == 0) return 0;
    last.assign(grabber.data(), grabber.data() + bytes);
    const uint8_t* src[1] = {grabber.data()};
    const int stride[1] = {static_cast<int>(grabber.stride())};
    sws_scale(sws, src, stride, 0, h, in.img.plane, in.img.i_stride);
    in.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    return x264_encoder_encode(encoder, &nals, &count, &in, &out);
  }
  int w, h;
  tw::platform::x11::Display display;
  tw::platform::x11::ShmGrabber grabber{display, 0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  SwsContext* sws = nullptr;
  x264_t* encoder = nullptr;
  x264_picture_t in{}, out{};
  int64_t pts = 0;
  std::vector<uint8_t> last;
};

void BM_Screen(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const bool motion = state.range(2) != 0;
  Screen& s = screen(std::to_string(width) + "x" + std::to_string(height));
  if (!s.painter || !s.painter->ok()) {
    state.SkipWithError("Xvfb is not installed or did not start");
    return;
  }
  auto [tx, rx] = tw::sync::channel<tw_screen::Packet>(4);
  auto capture = tw_screen::Capture::build({1, 3840, 30, 8'000'000}, tx, tw_screen::Capture::Pace::manual);
  int shift = 0;
  s.painter->paint(shift);
  capture.step();
  double ours_ns = 0;
  for (auto _ : state) {
    if (motion) s.painter->paint(++shift % 16);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(capture.step());
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ours_ns += ns;
    state.SetIterationTime(ns / 1e9);
    while (rx.try_recv()) {
    }
  }
  const int64_t n = static_cast<int64_t>(state.iterations());
  double raw_ns = 0;
  {
    RawFrame raw(width, height);
    benchmark::DoNotOptimize(raw.frame());
    for (int64_t i = 0; i < n; ++i) {
      if (motion) s.painter->paint(++shift % 16);
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(raw.frame());
      raw_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
  }
  tw::platform::x11::Display display;
  tw::platform::x11::ShmGrabber grabber(display, 0, 0, width, height);
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) grabber.grab();
  const double floor_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  state.counters["fps"] = ours_ns > 0 ? static_cast<double>(n) * 1e9 / ours_ns : 0;
  state.counters["raw_ns"] = n > 0 ? raw_ns / static_cast<double>(n) : 0;
  state.counters["ratio"] = raw_ns > 0 ? ours_ns / raw_ns : 0;
  state.counters["floor_ns"] = n > 0 ? floor_ns / static_cast<double>(n) : 0;
  state.counters["floor_ratio"] = floor_ns > 0 ? ours_ns / floor_ns : 0;
  state.counters["kbytes_per_frame"] =
      n > 0 ? static_cast<double>(capture.shared().bytes.load()) / 1000.0 / static_cast<double>(n) : 0;
}

BENCHMARK(BM_Screen)
    ->ArgNames({"w", "h", "motion"})
    ->Args({1280, 800, 0})
    ->Args({1280, 800, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
