#pragma once
// Synthetic keyboard, pointer and wheel input on the X11 display named by
// $DISPLAY, posted through XTest as if the user typed or clicked. Used by the
// live screen's remote control, the computer-use acting tools and the screen
// and clipboard handlers of the phone session.
//
// Points are root-window pixels of the display (callers map their own
// coordinates first). Each call opens its own connection, posts its events,
// waits until the server has handled them and closes the connection; calls
// block the calling thread (typing pauses 4 ms per chunk) and may come from any
// thread, but serialising input from several sources is the callers' business.
//
// Failures throw tw::Error with the message shown to the caller:
// "Accessibility permission is missing for Tarnwell" when the display cannot
// be reached or offers no XTest (nothing is posted), "unknown key \"…\"" and
// "unknown modifier \"…\"" for `key`. Events posted before a later failure of
// the same call stay posted.
//
// This is the Linux implementation of `tw::platform::input`; a macOS build
// puts one posting the same input through its own event API in its place.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform::input {

// Presses and releases one key, named as in "page_down", "f5", "a" or ";",
// with the named modifiers held: "cmd", "command", "ctrl" and "control" hold
// Control (shortcuts on Linux use Control), "super" the Super key, "alt" and
// "option" Alt, "shift" Shift.
void key(std::string_view name, const std::vector<std::string>& modifiers);

// A click at (x, y) that makes the `count`-th click (1 to 3; 0 counts as 1) of
// a sequence: when the previous call clicked the same button at the same point
// with count - 1 within the double-click time, one more press and release is
// posted; otherwise `count` of them. So calling with 1 and then 2, or once
// with 2, both give a double click.
void click_n(uint8_t count, bool right, double x, double y);

enum class DragPhase : uint8_t { down = 0, move = 1, up = 2 };
// One phase of a left-button drag: down moves to the point and presses, move
// moves with the button held, up moves to the point and releases.
void drag(DragPhase phase, double x, double y);

// Moves to (x, y) and scrolls by whole pixels: dy > 0 up, dy < 0 down, dx > 0
// left, dx < 0 right, as wheel clicks of kScrollPixelsPerClick pixels (at
// least one click for any non-zero amount).
inline constexpr int kScrollPixelsPerClick = 40;
void scroll(int32_t dx, int32_t dy, double x, double y);

// Types `text` (UTF-8; an ill-formed byte types U+FFFD). Tab and line feed
// are the Tab and Return keys; a character the keymap lacks is bound for the
// moment to a spare keycode, typed, and the keycode is cleared again once the
// server has taken the key events. Pauses 4 ms after each chunk of 16 UTF-16
// units.
void type_text(std::string_view text);

namespace detail {
// Called after a spare keycode is bound and before it is typed (tests check
// the binding on the server). Not thread-safe to change while typing.
inline void (*on_bound)(uint8_t keycode, uint32_t keysym) = nullptr;
}  // namespace detail

}  // namespace tw::platform::input
