/*
 * Gives access to the computer's displays, clipboard and still pictures, and converts fractions of
 * a display into pixels. Display bounds come from X11, while clipboard text and the notice go
 * through outside tools run with time limits. A still is captured first and its size is then read
 * from the JPEG itself. The only state kept between calls is the time of the last watching notice
 * and its test replacement, both behind one mutex.
 */
#include "tw-daemon/src/screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/src/mac_tools.hpp"
#include "platform/src/run_tool.hpp"
#include "platform/src/screen_probe.hpp"
#include "platform/src/x11.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::screen {
namespace {

constexpr std::size_t kMaxDisplays = 16;
constexpr int kStillQuality = 60;

struct Notice {
  std::mutex mu;
  std::optional<tw::SteadyClock::time_point> last;  // under mu
  std::function<void()> replacement;                // under mu
};
Notice& notice() {
  static Notice n;
  return n;
}

// Both handlers are needed: the outer one covers a thread that cannot be started, the inner one a
// tool that fails, since an exception leaving a thread would end the program.
void notify_now() {
  try {
    std::thread([] {
      try {
        const auto& tools = tw::platform::mac_tools();
        tw::platform::ToolOptions opts;
        opts.quiet = true;
        opts.timeout = std::chrono::seconds(30);
        tw::platform::run_tool(tools.notify_send, {"Tarnwell", std::string(kNoticeText)}, opts);
      } catch (const std::exception&) {
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread: the notice is skipped.
  }
}

const std::vector<std::string> kClipboardArgs{"-selection", "clipboard"};

}  // namespace

bool capture_works() { return tw::platform::capture_works(); }

std::vector<Bounds> displays() {
  std::vector<Bounds> out;
  try {
    tw::platform::x11::Display d;
    for (const auto& m : d.monitors()) {
      if (out.size() == kMaxDisplays) break;
      out.push_back({double(m.x), double(m.y), double(m.width), double(m.height)});
    }
  } catch (const std::exception&) {
    // Drops the displays read before the failure, so callers get the full list or none.
    out.clear();
  }
  return out;
}

uint32_t display_count() { return std::max<uint32_t>(1, static_cast<uint32_t>(displays().size())); }

Bounds main_display() {
  tw::platform::x11::Display d;
  const auto monitors = d.monitors();
  // With no monitor listed, the whole X11 display starting at 0,0 stands in.
  if (monitors.empty()) return {0, 0, double(d.width()), double(d.height())};
  const auto& m = monitors.front();  // the primary comes first
  return {double(m.x), double(m.y), double(m.width), double(m.height)};
}

std::optional<std::string> clipboard() {
  tw::platform::ToolOptions opts;
  opts.env = {"LANG=en_US.UTF-8"};
  opts.max_out = kClipboardLimit;
  opts.timeout = std::chrono::seconds(10);
  auto args = kClipboardArgs;
  args.push_back("-o");
  const auto res = tw::platform::run_tool(tw::platform::mac_tools().xclip, args, opts);
  // Tested before the exit status, so that too much text gets its own message however xclip ended.
  if (res.out_over) throw tw::Error("the clipboard holds more than 1 MB of text");
  if (!res.ok()) {
    // No owner, or an owner without text (an image): "target … not available".
    if (res.exited && res.status == 1 && res.err.find("not available") != std::string::npos) return std::nullopt;
    throw tw::Error("xclip failed");
  }
  if (res.out.empty()) return std::nullopt;
  return tw::lossy_utf8(res.out);
}

void set_clipboard(std::string_view text) {
  tw::platform::ToolOptions opts;
  opts.env = {"LANG=en_US.UTF-8"};
  opts.input = std::string(text);
  opts.quiet = true;  // xclip stays behind to serve the selection
  opts.timeout = std::chrono::seconds(10);
  auto args = kClipboardArgs;
  args.push_back("-i");
  // xclip takes the selection in a child it leaves behind, and the request
  // may reach the server after the parent has exited: until then the old
  // owner still answers. Wait (briefly) for the owner to change.
  std::optional<tw::platform::x11::Display> display;
  uint32_t before = 0;
  try {
    display.emplace();
    // Has to be read before xclip runs; the wait below looks for a change from this value.
    before = display->selection_owner("CLIPBOARD");
  } catch (const std::exception&) {
    display.reset();  // xclip reports the missing display itself
  }
  const auto res = tw::platform::run_tool(tw::platform::mac_tools().xclip, args, opts);
  // A tool that quit before taking all the text holds only part of it, or none.
  if (res.input_error) throw tw::sys_error(res.input_error).context("xclip failed");
  if (!res.ok()) throw tw::Error("xclip failed");
  // Without a display there is no owner to compare, so xclip's exit status has to be enough.
  if (!display) return;
  // The limit runs on tw::SteadyClock (virtual in tests); the real-time
  // backstop only ends a wait whose virtual clock nobody moves.
  const auto deadline = tw::SteadyClock::now() + kClipboardOwnerWait;
  // 5 times 2 s, so 10 s of real time.
  const auto backstop = std::chrono::steady_clock::now() + 5 * kClipboardOwnerWait;
  while (display->selection_owner("CLIPBOARD") == before) {
    if (tw::SteadyClock::now() >= deadline || std::chrono::steady_clock::now() >= backstop)
      throw tw::Error("xclip failed", {"it did not take the clipboard within 2 s"});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // an outside process: real time
  }
}

void announce_watching() {
  Notice& n = notice();
  std::lock_guard lk(n.mu);
  const auto now = tw::SteadyClock::now();
  const bool due = !n.last || now - *n.last > kNoticeQuiet;
  // Updated even when no notice is due: calls at 0, 20 and 40 s show one notice, and the next
  // needs a gap of more than 30 s.
  n.last = now;
  if (!due) return;
  if (n.replacement) {
    // Runs with the mutex held, so a replacement must not call back into `announce_watching`.
    n.replacement();
  } else {
    notify_now();
  }
}

Still still_frame(uint32_t display, uint32_t bound) {
  Still s;
  try {
    s.jpeg = tw::platform::still_jpeg(display, bound, kStillQuality);
  } catch (const tw::Error& e) {
    throw e.context("screen capture failed (is Screen Recording allowed for Tarnwell?)");
  }
  const Size size = jpeg_size(s.jpeg, bound);
  s.width = size.width;
  s.height = size.height;
  return s;
}

Size jpeg_size(std::string_view b, uint32_t bound) {
  const Size fallback{bound, bound * 10 / 16};
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(b[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<uint32_t>((byte(i) << 8) | byte(i + 1)); };
  if (b.size() < 12) return fallback;
  // Skips the two-byte start marker.
  std::size_t at = 2;
  for (;;) {
    if (at + 9 > b.size() || byte(at) != 0xFF) return fallback;
    // After the marker come two bytes of length and one of precision, then the height and the
    // width.
    if ((byte(at + 1) & 0xFC) == 0xC0) return {u16(at + 7), u16(at + 5)};
    // The length counts its own two bytes: a segment at 2 with length 16 ends at 20.
    const std::size_t next = at + 2 + u16(at + 2);
    if (next + 10 > b.size()) return fallback;
    at = next;
  }
}

namespace detail {
void set_notifier_for_testing(std::function<void()> notify) {
  Notice& n = notice();
  std::lock_guard lk(n.mu);
  n.replacement = std::move(notify);
  // Makes the next call count as the first, so tests do not affect each other.
  n.last.reset();
}
}  // namespace detail

namespace {
double round_half_away(double v) { return std::round(v); }
}  // namespace

Point map_point(const Bounds& d, double x, double y) {
  // NaN is replaced first because clamp would let it through. On a display at x 1920 that is 1280
  // wide, 0.25 gives 2240.
  const double fx = std::clamp(std::isnan(x) ? 0.0 : x, 0.0, 1.0);
  const double fy = std::clamp(std::isnan(y) ? 0.0 : y, 0.0, 1.0);
  return {round_half_away(d.x + fx * d.width), round_half_away(d.y + fy * d.height)};
}

Pixels scroll_pixels(const Bounds& d, double dx, double dy) {
  auto one = [](double f, double size) {
    const double v = round_half_away(std::clamp(std::isnan(f) ? 0.0 : f, -4.0, 4.0) * size);
    // Limited before the cast, because converting a double outside the 32-bit range is undefined.
    // A fraction of 10 on a size of 900 counts as 4 and gives 3600.
    return static_cast<std::int32_t>(std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
  };
  return {one(dx, d.width), one(dy, d.height)};
}

}  // namespace tarnwell::screen
