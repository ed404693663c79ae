// The live screen stream end to end on a private Xvfb at 1280x800: each
// iteration changes the whole screen (outside the timed part), steps the
// capture (grab, convert, encode, queue), and the stream's loop writes the
// packet over an in-process connection to a phone that reads it and
// acknowledges at once. Reports packets per second through the loop
// ("packets_per_s"), the delay from the screen change to the packet's
// arrival at the phone ("p50_us", "p99_us"), and, as the raw baseline timed
// in the same binary, the same frames grabbed, converted and encoded by
// x264 with the stream's settings and nothing else ("raw_ns", "ratio" = our
// frame over the raw one).
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
#include <x264.h>
}

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/src/x11.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw-daemon/src/screen.hpp"
#include "tw-daemon/src/screen_stream.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/src/frame.hpp"

// Xlib last: its macros clash with names in the headers above.
#include "platform/tests/x_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace stream = tarnwell::screen_stream;

constexpr uint32_t kWidth = 1280, kHeight = 800;

// The phone's end: reads packets up to and including the next frame and
// acknowledges everything read so far.
struct Phone {
  std::shared_ptr<tw_p2p::Connection> conn;
  tw_p2p::BiStream s;
  uint64_t received = 0;

  tw::Task<bool> next_frame() {
    for (;;) {
      std::optional<tw_p2p::Bytes> p = co_await tw_p2p::read_frame(*s.recv);
      if (!p) co_return false;
      ++received;
      if (!p->empty() && (*p)[0] == 2) break;  // a frame (Config packets come before keyframes)
    }
    const std::string ack = R"({"t":"ack","n":)" + std::to_string(received) + "}";
    co_await tw_p2p::write_frame(*s.send, ack);
    co_return true;
  }
};

tw::Task<bool> serve(std::shared_ptr<tw_p2p::Endpoint> mac) {
  std::unique_ptr<tw_p2p::Incoming> incoming = co_await mac->accept();
  std::shared_ptr<tw_p2p::Connection> conn = co_await incoming->handshake();
  tw_p2p::BiStream s = co_await conn->accept_bi();
  std::shared_ptr<tw_p2p::RecvStream> rx(std::move(s.recv));
  const tw_p2p::StreamOpen open{1, kWidth, 60, std::nullopt};
  co_await stream::screen(open, *s.send, std::move(rx));
  co_return true;
}

tw::Task<std::string> dial(std::shared_ptr<tw_p2p::Endpoint> phone, tw_p2p::EndpointAddr to, Phone& p) {
  p.conn = co_await phone->connect(std::move(to), "bench");
  p.s = co_await p.conn->open_bi();
  co_await tw_p2p::write_frame(*p.s.send, R"({"t":"ack","n":0})");  // makes the stream known to the Mac
  std::optional<tw_p2p::Bytes> reply = co_await tw_p2p::read_frame(*p.s.recv);
  co_return reply.value_or("<end>");
}

tw::Task<bool> hang_up(Phone& p) {
  p.s.send->finish();
  // Reads until the computer ends the stream; its closing of the connection
  // ends it too.
  try {
    for (;;) {
      auto rest = co_await tw_p2p::read_frame(*p.s.recv);
      if (!rest) break;
    }
  } catch (const tw::Error&) {
  }
  co_return true;
}

// The raw path: shared-memory grab, BGR0 to I420, x264 with the capture's settings.
struct RawEncoder {
  tw::platform::x11::Display display;
  tw::platform::x11::ShmGrabber grabber{display, 0, 0, kWidth, kHeight};
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  x264_t* encoder = nullptr;
  x264_picture_t in{}, out{};
  int64_t pts = 0;

  RawEncoder() {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 60;
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    p.i_keyint_max = 600;
    p.i_bframe = 0;
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 2500;
    x264_param_apply_profile(&p, "high");
    encoder = x264_encoder_open(&p);
    x264_picture_alloc(&in, X264_CSP_I420, kWidth, kHeight);
  }
  ~RawEncoder() {
    x264_picture_clean(&in);
    if (encoder) x264_encoder_close(encoder);
    sws_freeContext(sws);
  }
  int frame() {
    grabber.grab();
    const uint8_t* src[1] = {grabber.data()};
    const int stride[1] = {static_cast<int>(grabber.stride())};
    sws_scale(sws, src, stride, 0, kHeight, in.img.plane, in.img.i_stride);
    in.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    return x264_encoder_encode(encoder, &nals, &count, &in, &out);
  }
};

void BM_ScreenStreamLoop(benchmark::State& state) {
  tarnwell::testing::Xvfb x{std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"};
  if (x.display().empty()) {
    state.SkipWithError("Xvfb is not installed or did not start");
    return;
  }
  tarnwell::testing::ScopedEnv env("DISPLAY", x.display());
  tarnwell::testing::Painter painter(x.display());
  tarnwell::screen::detail::set_notifier_for_testing([] {});
  std::atomic<tw_screen::Capture*> capture{nullptr};
  stream::detail::set_hooks_for_testing({tw_screen::Capture::Pace::manual, [&](tw_screen::Capture& c) { capture = &c; }});

  tw_p2p::Fabric fabric;
  tarnwell::testing::RunningRuntime rt;
  tw_p2p::EndpointConfig mac_config;
  mac_config.secret = tw_p2p::SecretKey::generate();
  auto mac = fabric.bind(std::move(mac_config));
  mac->set_labels({"bench"});
  tw_p2p::EndpointConfig phone_config;
  phone_config.secret = tw_p2p::SecretKey::generate();
  auto phone_end = fabric.bind(std::move(phone_config));
  std::promise<void> served;
  boost::asio::co_spawn(rt.executor(), serve(mac), [&](std::exception_ptr, bool) { served.set_value(); });
  Phone phone;
  const std::string reply = rt.run(dial(phone_end, mac->addr(), phone));
  if (reply.find(R"("kind":"screen")") == std::string::npos || !capture.load()) {
    state.SkipWithError(("the stream did not start: " + reply).c_str());
    return;
  }

  int shift = 0;
  std::vector<double> delays;
  double ours_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    painter.paint(++shift % 16);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    capture.load()->step();
    const bool got = rt.run(phone.next_frame());
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!got) {
      state.SkipWithError("the stream ended");
      break;
    }
    ours_ns += ns;
    delays.push_back(ns);
  }
  rt.run(hang_up(phone));
  served.get_future().wait();
  stream::detail::set_hooks_for_testing({});
  tarnwell::screen::detail::set_notifier_for_testing(nullptr);

  const int64_t n = static_cast<int64_t>(delays.size());
  RawEncoder raw;
  double raw_ns = 0;
  for (int64_t i = 0; i < n; ++i) {
    painter.paint(++shift % 16);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(raw.frame());
    raw_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double q) { return delays.empty() ? 0 : delays[std::size_t(q * double(delays.size() - 1))] / 1e3; };
  state.counters["packets_per_s"] = ours_ns > 0 ? double(phone.received) * 1e9 / ours_ns : 0;
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["raw_ns"] = n > 0 ? raw_ns / double(n) : 0;
  state.counters["ratio"] = raw_ns > 0 ? ours_ns / raw_ns : 0;
}

BENCHMARK(BM_ScreenStreamLoop)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
