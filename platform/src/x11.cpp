#include "platform/src/x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tw-protocol/src/base/error.hpp"

namespace tw::platform::x11 {
namespace {

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// Keysyms of the modifier keys the input functions press.
constexpr uint32_t kNoSymbol = 0;

}  // namespace

uint32_t keysym_of(char32_t c) {
  if (c == 0x08 || c == 0x09 || c == 0x0a || c == 0x0d || c == 0x1b) return 0xff00u | static_cast<uint32_t>(c);
  if (c == 0x7f) return 0xffff;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
  return 0x01000000u | static_cast<uint32_t>(c);
}

uint32_t intern_atom(xcb_connection_t* c, std::string_view name) {
  auto ck = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, ck, nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

Display::Display(const std::string& name) {
  const char* chosen = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  const std::string shown = chosen ? chosen : "";
  if (!chosen || !*chosen) throw Error("cannot open the X11 display (DISPLAY is not set)");
  int screen = 0;
  c_ = xcb_connect(chosen, &screen);
  if (!c_ || xcb_connection_has_error(c_)) {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
    throw errorf("cannot open the X11 display {}", shown);
  }
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c_);
    c_ = nullptr;
    throw errorf("cannot open the X11 display {} (no such screen)", shown);
  }
  root_ = it.data->root;
  width_ = it.data->width_in_pixels;
  height_ = it.data->height_in_pixels;
  depth_ = it.data->root_depth;
  min_keycode_ = setup->min_keycode;
  max_keycode_ = setup->max_keycode;
}

Display::~Display() {
  if (c_) xcb_disconnect(c_);
}

bool Display::ok() const { return c_ && !xcb_connection_has_error(c_); }

bool Display::has_xtest() const {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_test_id);
  if (!ext || !ext->present) return false;
  Reply<xcb_test_get_version_reply_t> v(xcb_test_get_version_reply(c_, xcb_test_get_version(c_, 2, 2), nullptr));
  return v != nullptr;
}

bool Display::has_shm() const {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
  return ext && ext->present;
}

uint32_t Display::selection_owner(const std::string& name) const {
  const uint32_t atom = intern_atom(c_, name);
  if (atom == XCB_ATOM_NONE) return 0;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom), nullptr));
  return owner ? owner->owner : 0;
}

std::vector<Monitor> Display::monitors() const {
  std::vector<Monitor> out;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
  if (ext && ext->present) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    if (v && (v->major_version > 1 || v->minor_version >= 5)) {
      Reply<xcb_randr_get_monitors_reply_t> r(
          xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const auto* m = it.data;
          if (m->width == 0 || m->height == 0) continue;
          out.push_back(Monitor{m->x, m->y, m->width, m->height, m->primary != 0});
        }
      }
    }
  }
  if (out.empty()) out.push_back(Monitor{0, 0, width_, height_, true});
  std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (out.size() > 16) out.resize(16);
  return out;
}

void Display::key(uint8_t keycode, bool press) {
  xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void Display::button(uint8_t button, bool press) {
  xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                      0);
}

void Display::move(int32_t x, int32_t y) {
  auto clamp16 = [](int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); };
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, clamp16(x), clamp16(y), 0);
}

void Display::sync() {
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), &err));
  std::free(err);
  if (!r) throw Error("the X11 display closed the connection");
}

void Display::load_keymap() {
  const uint8_t count = static_cast<uint8_t>(max_keycode_ - min_keycode_ + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_keycode_, count), nullptr));
  if (!r) throw Error("cannot read the X11 keymap");
  per_code_ = r->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
  keymap_.assign(syms, syms + n);
}

std::optional<KeyPlace> Display::find(uint32_t keysym) {
  if (keymap_.empty()) load_keymap();
  if (per_code_ == 0) return std::nullopt;
  const size_t codes = keymap_.size() / per_code_;
  for (int level = 0; level < std::min<int>(2, per_code_); ++level) {
    for (size_t i = 0; i < codes; ++i) {
      if (keymap_[i * per_code_ + static_cast<size_t>(level)] == keysym)
        return KeyPlace{static_cast<uint8_t>(min_keycode_ + i), level == 1};
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> Display::spare_keycode() {
  if (keymap_.empty()) load_keymap();
  if (per_code_ == 0) return std::nullopt;
  const size_t codes = keymap_.size() / per_code_;
  for (size_t i = codes; i-- > 0;) {  // from the top: the low codes are the real keys
    bool empty = true;
    for (size_t l = 0; l < per_code_ && empty; ++l) empty = keymap_[i * per_code_ + l] == kNoSymbol;
    if (empty) return static_cast<uint8_t>(min_keycode_ + i);
  }
  return std::nullopt;
}

void Display::bind(uint8_t keycode, uint32_t keysym) {
  if (keymap_.empty()) load_keymap();
  std::vector<xcb_keysym_t> row(per_code_, kNoSymbol);
  if (per_code_ > 0) row[0] = keysym;
  if (per_code_ > 1) row[1] = keysym;
  auto cookie = xcb_change_keyboard_mapping_checked(c_, 1, keycode, per_code_, row.data());
  if (xcb_generic_error_t* err = xcb_request_check(c_, cookie)) {
    std::free(err);
    throw errorf("cannot bind keycode {}", keycode);
  }
  const size_t at = static_cast<size_t>(keycode - min_keycode_) * per_code_;
  if (at + per_code_ <= keymap_.size()) std::copy(row.begin(), row.end(), keymap_.begin() + static_cast<long>(at));
}

// ---------------------------------------------------------------- ShmGrabber

ShmGrabber::ShmGrabber(Display& display, int32_t x, int32_t y, uint32_t width, uint32_t height)
    : display_(display), x_(x), y_(y), width_(width), height_(height) {
  if (!display.has_shm()) throw Error("the X11 display has no shared-memory extension");
  if (display.depth() != 24 && display.depth() != 32)
    throw errorf("the X11 display has depth {}, not 24 or 32", display.depth());
  if (width == 0 || height == 0) throw Error("cannot grab an empty rectangle");
  const size_t size = static_cast<size_t>(width) * height * 4;
  shmid_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid_ < 0) throw sys_error(errno, "shmget");
  void* at = ::shmat(shmid_, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    ::shmctl(shmid_, IPC_RMID, nullptr);
    throw sys_error(err, "shmat");
  }
  data_ = static_cast<uint8_t*>(at);
  xcb_connection_t* c = display.connection();
  seg_ = xcb_generate_id(c);
  auto cookie = xcb_shm_attach_checked(c, seg_, static_cast<uint32_t>(shmid_), 0);
  xcb_generic_error_t* err = xcb_request_check(c, cookie);
  // Marked for removal now: the segment goes away with its last user, even
  // if this process dies.
  ::shmctl(shmid_, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    ::shmdt(data_);
    throw Error("the X11 display refused the shared-memory segment");
  }
}

ShmGrabber::~ShmGrabber() {
  if (display_.ok()) {
    xcb_shm_detach(display_.connection(), seg_);
    xcb_flush(display_.connection());
  }
  ::shmdt(data_);
}

void ShmGrabber::grab() {
  xcb_connection_t* c = display_.connection();
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, display_.root(), static_cast<int16_t>(x_), static_cast<int16_t>(y_),
                        static_cast<uint16_t>(width_), static_cast<uint16_t>(height_), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
      &err));
  std::free(err);
  if (!r) throw Error("cannot read the screen");
}

}  // namespace tw::platform::x11
