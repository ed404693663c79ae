// Capture + convert + encode of one X11 screen per frame, on a private Xvfb
// at 1280x800 and 1920x1080: a still screen (grab and compare only) and full
// motion (every frame a new whole-screen picture, painted outside the timed
// part). Reports frames per second ("fps") and, as the raw baseline timed in
// the same binary, the bare shared-memory grab of the same screen ("raw_ns",
// "ratio" = our frame over the bare grab).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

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
  tw::platform::x11::Display display;
  tw::platform::x11::ShmGrabber grabber(display, 0, 0, width, height);
  const int64_t n = static_cast<int64_t>(state.iterations());
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) grabber.grab();
  const double raw_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  state.counters["fps"] = ours_ns > 0 ? static_cast<double>(n) * 1e9 / ours_ns : 0;
  state.counters["raw_ns"] = n > 0 ? raw_ns / static_cast<double>(n) : 0;
  state.counters["ratio"] = raw_ns > 0 ? ours_ns / raw_ns : 0;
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
