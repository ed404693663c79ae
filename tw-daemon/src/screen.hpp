#pragma once
// The screen outside the live stream: whether capture works at all (for the
// setup status), the displays and their bounds, still frames as JPEG, the
// clipboard's text, and the notice shown on the computer while a phone
// watches its screen.
//
// Everything here but `announce_watching` and `jpeg_size` blocks (a round
// trip to the display server or a system tool): call it on the blocking
// pool. Failures throw tw::Error with the message shown to the phone;
// `capture_works` and `display_count` never fail, `announce_watching` never
// reports anything.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::screen {

// True when a screenshot of the whole display can be taken in memory.
bool capture_works();

// One display's bounds in global pixels.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Bounds&) const = default;
};
// The active displays, primary first, at most 16; empty when they cannot be read.
std::vector<Bounds> displays();
// How many displays are active; 1 when they cannot be read or none are.
uint32_t display_count();
// The primary display; throws when the display server cannot be reached.
Bounds main_display();

// The clipboard may hold at most this much text.
inline constexpr std::size_t kClipboardLimit = 1'048'576;
// The clipboard's text (invalid UTF-8 replaced by U+FFFD, nothing trimmed);
// none when it holds no text. Fails with "cannot run xclip" (cause: the
// system's reason), "xclip failed" or "the clipboard holds more than 1 MB of
// text".
std::optional<std::string> clipboard();
// Puts `text` on the clipboard and waits until xclip owns it (at most
// `kClipboardOwnerWait` on tw::SteadyClock). Fails with "cannot run xclip" or
// "xclip failed" (with the system's reason as cause when xclip did not take
// all the text, "it did not take the clipboard within 2 s" when the owner
// never changed).
void set_clipboard(std::string_view text);
inline constexpr std::chrono::seconds kClipboardOwnerWait{2};

// Shows "Ekran bir telefondan izleniyor." (title "Tarnwell") on the computer
// when this is the first call or more than 30 s have passed since the
// previous one; every call restarts the 30 s. Returns at once: the
// notification runs on a detached thread and its failure goes unnoticed.
void announce_watching();
inline constexpr std::chrono::seconds kNoticeQuiet{30};
inline constexpr std::string_view kNoticeText = "Ekran bir telefondan izleniyor.";

// A still picture of one display.
struct Still {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};
// Display `display` (0 means 1), its larger side at most `bound` pixels,
// JPEG quality 60; the size read back from the JPEG (`jpeg_size`). Fails with
// "screen capture failed (is Screen Recording allowed for Tarnwell?)" and
// the reason as cause.
Still still_frame(uint32_t display, uint32_t bound);

// The picture size written in a JPEG's start-of-frame segment (markers C0 to
// C3); when it cannot be found, the fallback (bound, bound * 10 / 16).
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
Size jpeg_size(std::string_view jpeg, uint32_t bound);

// The longest text a phone may type on the screen, in bytes.
inline constexpr std::size_t kMaxText = 2000;

// A point given as fractions of `display` (each limited to 0..1) in global
// pixels, rounded half away from zero.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
Point map_point(const Bounds& display, double x, double y);
// Scroll amounts given as fractions of the display's size (limited to
// -4..4) in whole pixels within the 32-bit range.
struct Pixels {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Pixels&) const = default;
};
Pixels scroll_pixels(const Bounds& display, double dx, double dy);

namespace detail {
// Replaces the notification itself (the detached thread and its tool) for
// tests; nullptr restores it. Forgets the last call as well.
void set_notifier_for_testing(std::function<void()> notify);
}  // namespace detail

}  // namespace tarnwell::screen
