#pragma once
// Windows over a whole X11 screen for tests: `cover_screen` makes and maps
// one (an event logger listens on it), `Painter` shows a test pattern in one,
// `EventLogger` logs the input that reaches one. Include it after every other header: Xlib's macros (None,
// Bool, Status) clash with names used elsewhere.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnwell::testing {

// A mapped window over the whole default screen, outside any window
// manager's control, selecting `events` (StructureNotify is added to wait for
// the map).
inline Window cover_screen(::Display* d, long events) {
  const int s = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = events | StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, s), 0, 0, static_cast<unsigned>(DisplayWidth(d, s)),
                           static_cast<unsigned>(DisplayHeight(d, s)), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapWindow(d, w);
  XEvent ev;
  do XWindowEvent(d, w, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  return w;
}

// A window over the whole screen that shows a test pattern.
class Painter {
 public:
  explicit Painter(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) return;
    const int s = DefaultScreen(d_);
    w_ = static_cast<unsigned>(DisplayWidth(d_, s));
    h_ = static_cast<unsigned>(DisplayHeight(d_, s));
    win_ = cover_screen(d_, 0);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
  }
  ~Painter() {
    if (!d_) return;
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The pattern for `shift` as RGB bytes: smooth gradients and a few blocks.
  std::vector<uint8_t> pattern(int shift) const {
    std::vector<uint8_t> rgb(static_cast<size_t>(w_) * h_ * 3);
    for (unsigned y = 0; y < h_; ++y)
      for (unsigned x = 0; x < w_; ++x) {
        uint8_t* p = &rgb[(static_cast<size_t>(y) * w_ + x) * 3];
        const bool block = ((x + static_cast<unsigned>(shift) * 4) / 80 + y / 80) % 5 == 0;
        p[0] = static_cast<uint8_t>(block ? 230 : x * 255 / w_);
        p[1] = static_cast<uint8_t>(block ? 40 : y * 255 / h_);
        p[2] = static_cast<uint8_t>(block ? 90 : (x + y + static_cast<unsigned>(shift) * 6) / 4 % 256);
      }
    return rgb;
  }
  // Shows the pattern; the server has drawn it when this returns.
  void paint(int shift) {
    const auto rgb = pattern(shift);
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(w_) * h_ * 4));
    for (size_t i = 0; i < static_cast<size_t>(w_) * h_; ++i) {
      data[i * 4 + 0] = static_cast<char>(rgb[i * 3 + 2]);
      data[i * 4 + 1] = static_cast<char>(rgb[i * 3 + 1]);
      data[i * 4 + 2] = static_cast<char>(rgb[i * 3 + 0]);
      data[i * 4 + 3] = 0;
    }
    const int s = DefaultScreen(d_);
    XImage* img = XCreateImage(d_, DefaultVisual(d_, s), 24, ZPixmap, 0, data, w_, h_, 32, 0);
    XPutImage(d_, win_, gc_, img, 0, 0, 0, 0, w_, h_);
    XDestroyImage(img);  // frees data
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  unsigned w_ = 0, h_ = 0;
  Window win_ = 0;
  GC gc_{};
};

inline std::string event_mods(unsigned state) {
  std::string out;
  if (state & ControlMask) out += 'C';
  if (state & ShiftMask) out += 'S';
  if (state & Mod1Mask) out += 'A';
  if (state & Mod4Mask) out += 'W';
  if (state & Button1Mask) out += '1';
  return out.empty() ? "" : " " + out;
}

// The event logger: a window over the whole screen with the input focus that
// logs the keys (with modifiers held), buttons (with their points) and pointer
// moves reaching it.
class EventLogger {
 public:
  explicit EventLogger(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) return;
    w_ = tarnwell::testing::cover_screen(
        d_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    take();
  }
  ~EventLogger() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  ::Display* display() const { return d_; }
  Window window() const { return w_; }

  // Everything that reached the window so far: the input call has waited for
  // the server, and this round trip comes back after the events it made.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      switch (ev.type) {
        case KeyPress:
        case KeyRelease: {
          char buf[16];
          KeySym ks = NoSymbol;
          XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
          if (IsModifierKey(ks)) break;
          std::string name = ks == NoSymbol ? "#" + std::to_string(ev.xkey.keycode) : XKeysymToString(ks);
          out.push_back((ev.type == KeyPress ? "kd " : "ku ") + name + event_mods(ev.xkey.state));
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          out.push_back((ev.type == ButtonPress ? "bd " : "bu ") + std::to_string(ev.xbutton.button) + " @" +
                        std::to_string(ev.xbutton.x_root) + "," + std::to_string(ev.xbutton.y_root) +
                        event_mods(ev.xbutton.state));
          break;
        case MotionNotify:
          out.push_back("mv " + std::to_string(ev.xmotion.x_root) + "," + std::to_string(ev.xmotion.y_root) +
                        event_mods(ev.xmotion.state));
          break;
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        default:
          break;
      }
    }
    return out;
  }

  // The keysym the server maps to `keycode` now (plain level).
  unsigned long keysym_at(unsigned keycode) const {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(keycode), 1, &per);
    unsigned long out = syms && per > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return out;
  }

 private:
  ::Display* d_;
  Window w_ = 0;
};

}  // namespace tarnwell::testing
