/*
 * Turns key names, text, clicks, drags and wheel amounts into XTest events on the X11 display.
 * Every public function opens its own display through `open_trusted`, posts its events and ends
 * with a `sync`, so they have been handled before the connection closes. `key` and `type_text`
 * both press keys through `tap`, which finds the keycode, adds Shift and borrows a spare keycode
 * where the keymap falls short. The one state kept between calls is the last click, which
 * `click_n` reads and updates under its mutex.
 */
#include "platform/src/x11_input.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/src/x11.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tw::platform::input {
namespace {

constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kControlL = 0xffe3;
constexpr uint32_t kAltL = 0xffe9;
constexpr uint32_t kSuperL = 0xffeb;
constexpr uint32_t kTab = 0xff09;
constexpr uint32_t kReturn = 0xff0d;

constexpr auto kDoubleClickTime = std::chrono::milliseconds(500);
// Counted in UTF-16 units, so a character above U+FFFF takes two of the 16.
constexpr std::size_t kChunkUnits = 16;
constexpr auto kChunkPause = std::chrono::milliseconds(4);

struct NamedKey {
  std::string_view name;
  uint32_t keysym;
};
// "delete" shares its keysym with "backspace"; "forward_delete" is the key that deletes ahead.
// Names must be lower case and longer than one character, because `key` sends single characters to
// `is_key_character` instead.
constexpr NamedKey kNamedKeys[] = {
    {"up", 0xff52},        {"down", 0xff54},      {"left", 0xff51},      {"right", 0xff53},
    {"home", 0xff50},      {"end", 0xff57},       {"page_up", 0xff55},   {"page_down", 0xff56},
    {"tab", 0xff09},       {"space", 0x20},       {"enter", 0xff0d},     {"return", 0xff0d},
    {"esc", 0xff1b},       {"escape", 0xff1b},    {"delete", 0xff08},    {"backspace", 0xff08},
    {"forward_delete", 0xffff},
    {"f1", 0xffbe},        {"f2", 0xffbf},        {"f3", 0xffc0},        {"f4", 0xffc1},
    {"f5", 0xffc2},        {"f6", 0xffc3},        {"f7", 0xffc4},        {"f8", 0xffc5},
    {"f9", 0xffc6},        {"f10", 0xffc7},       {"f11", 0xffc8},       {"f12", 0xffc9},
};

// The single characters `key` knows: letters, digits and the unshifted
// punctuation of a US keyboard. Their keysyms are their ASCII codes.
bool is_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("',-./;=[\\]`").find(c) != std::string_view::npos;
}

// The display with XTest, or the permission error.
std::unique_ptr<x11::Display> open_trusted() {
  // An unreachable display and a missing XTest end in the same message, so callers have one
  // failure to recognise.
  std::unique_ptr<x11::Display> d;
  try {
    d = std::make_unique<x11::Display>();
  } catch (const tw::Error&) {
    throw tw::Error("Accessibility permission is missing for Tarnwell");
  }
  if (!d->has_xtest()) throw tw::Error("Accessibility permission is missing for Tarnwell");
  return d;
}

// Used for modifiers, which get no spare keycode: one that the keymap lacks is an error.
uint8_t keycode_of(x11::Display& d, uint32_t keysym) {
  auto place = d.find(keysym);
  if (!place) throw tw::errorf("the keymap has no key for keysym 0x{:x}", keysym);
  return place->keycode;
}

// Presses and releases the key for `keysym` with `held` (modifier keysyms)
// down around it, binding a spare keycode when the keymap lacks the keysym.
// A spare binding is cleared once the server has taken the events.
void tap(x11::Display& d, uint32_t keysym, std::vector<uint32_t> held) {
  auto place = d.find(keysym);
  std::optional<uint8_t> bound;
  if (!place) {
    bound = d.spare_keycode();
    if (!bound) throw tw::errorf("no spare keycode to type keysym 0x{:x}", keysym);
    d.bind(*bound, keysym);
    // The server must have the new binding before the key events arrive, or the keycode would be
    // typed with its old meaning.
    d.sync();
    if (detail::on_bound) detail::on_bound(*bound, keysym);
    place = x11::KeyPlace{*bound, false};
  }
  try {
    // A keysym on the shifted level needs Shift around it: on a US keymap 'A' goes out as Shift
    // down, a down, a up, Shift up. Shift already in `held` is not pressed twice.
    if (place->shifted && std::find(held.begin(), held.end(), kShiftL) == held.end()) held.push_back(kShiftL);
    std::vector<uint8_t> codes;
    // Every modifier is looked up before the first press, so a missing one throws while no key is
    // down.
    for (uint32_t m : held) codes.push_back(keycode_of(d, m));
    for (uint8_t c : codes) d.key(c, true);
    d.key(place->keycode, true);
    d.key(place->keycode, false);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) d.key(*it, false);
    if (bound) {
      // Clearing the binding any earlier could take the keysym away before the key events were
      // handled.
      d.sync();
      d.bind(*bound, 0);
    }
  } catch (...) {
    // Gives the spare keycode back when the connection still works. A second error here is
    // swallowed so that the first one reaches the caller.
    if (bound && d.ok()) {
      try {
        d.bind(*bound, 0);
      } catch (const tw::Error&) {
      }
    }
    throw;
  }
}

int32_t pixel(double v) {
  // NaN and the infinities become 0. Other values round to the nearest pixel, halves away from
  // zero, and stay within the signed 16-bit range of X11 coordinates: 12.5 gives 13 and 40000
  // gives 32767.
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// The last click, to continue a click sequence across calls.
struct LastClick {
  // Held by `click_n` from the comparison to the update, so clicks from several threads go out one
  // whole call at a time.
  std::mutex mu;
  bool right = false;
  int32_t x = 0, y = 0;
  // 0 until the first click, which therefore can't be taken for a continuation.
  uint8_t count = 0;
  tw::SteadyClock::time_point at{};
};
LastClick& last_click() {
  static LastClick last;
  return last;
}

}  // namespace

void key(std::string_view name, const std::vector<std::string>& modifiers) {
  auto d = open_trusted();
  std::string lowered(name);
  // Only ASCII letters are lowered. "F5" works like "f5", and "A" presses plain a: a capital does
  // not add Shift.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::optional<uint32_t> keysym;
  if (lowered.size() == 1) {
    if (is_key_character(lowered[0])) keysym = static_cast<unsigned char>(lowered[0]);
  } else {
    for (const auto& k : kNamedKeys)
      if (k.name == lowered) keysym = k.keysym;
  }
  if (!keysym) throw tw::Error("unknown key " + tw::quote(name));
  std::vector<uint32_t> held;
  // Modifiers are matched as written, without lowering, and an unknown one throws before any event
  // is posted.
  for (const std::string& m : modifiers) {
    uint32_t sym = 0;
    if (m == "cmd" || m == "command" || m == "ctrl" || m == "control")
      sym = kControlL;
    else if (m == "super")
      sym = kSuperL;
    else if (m == "alt" || m == "option")
      sym = kAltL;
    else if (m == "shift")
      sym = kShiftL;
    else
      throw tw::Error("unknown modifier " + tw::quote(m));
    // Several names share a keysym: "cmd" with "ctrl" holds Control once, so it is also released
    // once.
    if (std::find(held.begin(), held.end(), sym) == held.end()) held.push_back(sym);
  }
  tap(*d, *keysym, std::move(held));
  d->sync();
}

void click_n(uint8_t count, bool right, double x, double y) {
  auto d = open_trusted();
  const uint8_t n = std::clamp<uint8_t>(count, 1, 3);
  const int32_t px = pixel(x), py = pixel(y);
  const uint8_t button = right ? 3 : 1;
  auto& last = last_click();
  std::lock_guard lk(last.mu);
  const auto now = tw::SteadyClock::now();
  // Count 2 after count 1 at the same pixel within 500 ms posts one click. A second call with
  // count 2 finds a last count of 2, not 1, and posts two.
  const bool continues = n > 1 && last.count == n - 1 && last.right == right && last.x == px && last.y == py &&
                         now - last.at <= kDoubleClickTime;
  d->move(px, py);
  for (uint8_t i = 0; i < (continues ? 1 : n); ++i) {
    d->button(button, true);
    d->button(button, false);
  }
  d->sync();
  // Recorded only after `sync`, so a call that throws leaves the earlier click in place. The time
  // is the one taken before posting, which makes the 500 ms run from call to call.
  last.right = right;
  last.x = px;
  last.y = py;
  last.count = n;
  last.at = now;
}

void drag(DragPhase phase, double x, double y) {
  auto d = open_trusted();
  d->move(pixel(x), pixel(y));
  // Nothing here remembers a pressed button, so the caller must follow each down with an up.
  if (phase == DragPhase::down) d->button(1, true);
  if (phase == DragPhase::up) d->button(1, false);
  d->sync();
}

void scroll(int32_t dx, int32_t dy, double x, double y) {
  auto d = open_trusted();
  d->move(pixel(x), pixel(y));
  auto wheel = [&](int32_t amount, uint8_t positive, uint8_t negative) {
    if (amount == 0) return;
    // Widened first because the absolute value of INT32_MIN does not fit in 32 bits.
    const int64_t magnitude = std::abs(static_cast<int64_t>(amount));
    // Rounds to the nearest click: 59 pixels give (59 + 20) / 40 = 1 and 60 give 2. An amount of
    // 10 would round to 0 and is raised to 1.
    const int64_t clicks = std::max<int64_t>(1, (magnitude + kScrollPixelsPerClick / 2) / kScrollPixelsPerClick);
    const uint8_t b = amount > 0 ? positive : negative;
    for (int64_t i = 0; i < clicks; ++i) {
      d->button(b, true);
      d->button(b, false);
    }
  };
  // X11 reports wheel turns as buttons: 4 up, 5 down, 6 left, 7 right.
  wheel(dy, 4, 5);
  wheel(dx, 6, 7);
  d->sync();
}

void type_text(std::string_view text) {
  auto d = open_trusted();
  std::vector<char32_t> pending;
  std::size_t units = 0;
  // Types what is pending in chunks, each followed by a sync and a pause. Twenty letters go as 16
  // and 4; with nothing pending it does not pause at all.
  auto flush = [&] {
    std::size_t i = 0;
    while (i < pending.size()) {
      std::size_t chunk = 0;
      for (; i < pending.size(); ++i) {
        const std::size_t u = pending[i] > 0xffff ? 2 : 1;
        // Leaves `i` on the character that did not fit, so it opens the next chunk. After 15
        // letters an emoji of two units would make 17, so it waits and is never split.
        if (chunk + u > kChunkUnits) break;
        chunk += u;
        tap(*d, tw::platform::x11::keysym_of(pending[i]), {});
      }
      d->sync();
      tw::sleep_for(kChunkPause);
    }
    pending.clear();
    units = 0;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = tw::next_code_point(text, at);
    if (c == U'\t' || c == U'\n') {
      // The characters before a Tab or Return must be typed first to keep the order of the text.
      flush();
      tap(*d, c == U'\t' ? kTab : kReturn, {});
      continue;
    }
    pending.push_back(c);
    units += c > 0xffff ? 2 : 1;
  }
  flush();
  d->sync();
}

}  // namespace tw::platform::input
