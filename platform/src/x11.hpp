#pragma once
// The X11 display as the rest of the system sees it: one xcb connection per
// `tw::platform::x11::Display`, with the monitors (RandR), synthetic input
// (XTest), the core keymap and shared-memory screen grabs (MIT-SHM).
//
// Ownership: a `Display` owns its connection and closes it when dropped; an
// `ShmGrabber` owns its segment and must not outlive the `Display` it was made
// from. Neither is thread-safe: use one from one thread at a time.
//
// Errors: opening throws tw::Error ("cannot open the X11 display {}"); the
// requests that have a reply throw tw::Error when the server refuses them or
// the connection has failed. Input requests are only queued; `sync` sends them
// and returns once the server has handled everything sent before it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace tw::platform::x11 {

// One monitor in root-window pixels.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
};

// Core modifier masks, as they appear in the state field of input events.
inline constexpr uint16_t kShiftMask = 1u << 0;
inline constexpr uint16_t kControlMask = 1u << 2;
inline constexpr uint16_t kMod1Mask = 1u << 3;  // Alt
inline constexpr uint16_t kMod4Mask = 1u << 6;  // Super

// Where a keysym sits in the keymap: the keycode and whether Shift selects it.
struct KeyPlace {
  uint8_t keycode = 0;
  bool shifted = false;
};

// The keysym X11 uses for a Unicode scalar: Latin-1 keysyms for printable
// Latin-1, the 0x01000000 range for everything else.
uint32_t keysym_of(char32_t c);

// The atom named `name` on connection `c`, made when missing (an
// InternAtom round trip); XCB_ATOM_NONE (0) when the server refuses.
uint32_t intern_atom(xcb_connection_t* c, std::string_view name);

class Display {
 public:
  // Connects to `name`, or to $DISPLAY when `name` is empty.
  explicit Display(const std::string& name = {});
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  xcb_connection_t* connection() const { return c_; }
  // True while the connection is usable.
  bool ok() const;

  uint32_t root() const { return root_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint8_t depth() const { return depth_; }

  bool has_xtest() const;
  bool has_shm() const;

  // The window owning the selection `name` ("CLIPBOARD", "PRIMARY"); 0 when
  // nobody owns it or the server does not answer.
  uint32_t selection_owner(const std::string& name) const;

  // The active monitors, primary first, then in the server's order; at most
  // 16. A server without RandR monitors reports the whole screen as one.
  std::vector<Monitor> monitors() const;

  // ---- input (XTest); queued until `sync` or the next request with a reply.
  void key(uint8_t keycode, bool press);
  void button(uint8_t button, bool press);
  void move(int32_t x, int32_t y);
  // Sends what is queued and waits until the server has handled it.
  void sync();

  // ---- keymap
  // Where `keysym` is typed (unshifted preferred); none when the keymap lacks it.
  std::optional<KeyPlace> find(uint32_t keysym);
  // A keycode with no keysym at all, for a temporary binding; none when full.
  std::optional<uint8_t> spare_keycode();
  // Binds `keysym` to `keycode` on both the plain and the shifted level
  // (empty keysym 0 clears the code).
  void bind(uint8_t keycode, uint32_t keysym);
  // Drops the cached keymap so the next `find` reads it again.
  void forget_keymap() { keymap_.clear(); }

 private:
  void load_keymap();

  xcb_connection_t* c_ = nullptr;
  uint32_t root_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint8_t depth_ = 0;
  uint8_t min_keycode_ = 8;
  uint8_t max_keycode_ = 255;
  uint8_t per_code_ = 0;
  std::vector<uint32_t> keymap_;  // (max - min + 1) * per_code_ keysyms
};

// Shared-memory grabs of one rectangle of the root window as 32-bit BGRX
// pixels (stride = width * 4).
class ShmGrabber {
 public:
  // Throws when the server has no MIT-SHM, the depth is not 24 or 32, or the
  // segment cannot be made.
  ShmGrabber(Display& display, int32_t x, int32_t y, uint32_t width, uint32_t height);
  ~ShmGrabber();
  ShmGrabber(const ShmGrabber&) = delete;
  ShmGrabber& operator=(const ShmGrabber&) = delete;

  // Reads the rectangle into `data()`; throws when the server refuses.
  void grab();
  const uint8_t* data() const { return data_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t stride() const { return width_ * 4; }

 private:
  Display& display_;
  int32_t x_, y_;
  uint32_t width_, height_;
  int shmid_ = -1;
  uint32_t seg_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace tw::platform::x11
