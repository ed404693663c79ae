// The AT-SPI desktop: AT-SPI for elements, EWMH for applications and windows,
// XTest (through tw::platform::input) for clicks and keys, xclip to read the
// clipboard and our own CLIPBOARD owner to set and restore it.
#include "platform/src/atspi_desktop.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/src/run_tool.hpp"
#include "platform/src/x11.hpp"
#include "platform/src/x11_clipboard.hpp"
#include "platform/src/x11_input.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tw::platform::desktop {

namespace {

using namespace std::chrono_literals;
namespace x11 = tw::platform::x11;

// One wording for a vanished element, shared by check(), pid_of(), read_el(), focus() and
// scroll_into_view(). do_action() uses a longer text that also tells the caller to take a new
// snapshot.
constexpr const char* kGone = "the element is gone";

// ---- AT-SPI helpers -------------------------------------------------------

AtspiAccessible* acc(const El& e) { return static_cast<AtspiAccessible*>(e.object.get()); }

// Takes over one reference of `a`.
El wrap(AtspiAccessible* a) {
  // A null argument gives an empty El, so a failed lookup can be passed straight in. The other
  // methods tell such an El by its null object.
  El e;
  if (!a) return e;
  AtspiObject* o = ATSPI_OBJECT(a);
  // Bus name and object path are copied into strings, so they stay readable without touching the
  // accessible again. Either may be missing and is then left empty.
  if (o->app && o->app->bus_name) e.bus = o->app->bus_name;
  if (o->path) e.path = o->path;
  // The deleter returns the one reference taken over when the last copy of the El goes. A caller
  // must therefore not unref the pointer after wrap(), while copying an El costs no AT-SPI call.
  e.object = std::shared_ptr<void>(a, [](void* p) { g_object_unref(p); });
  return e;
}

// Owns the error a GLib call may set and frees it at the end of the scope, also when an exception
// leaves it. GLib wants the pointer to be null on entry, so the loops below declare a fresh guard
// for each turn instead of reusing one that may already be set.
struct GErrorGuard {
  GError* e = nullptr;
  ~GErrorGuard() {
    if (e) g_error_free(e);
  }
  // Lets a guard be passed as `&err` where a GError** is expected. As a result `&` no longer gives
  // the address of the guard itself.
  GError** operator&() { return &e; }
};

// Whether a D-Bus failure means the object or its application went away.
bool vanished(const GError* e) {
  // Without a message there is nothing to match, so the failure counts as an ordinary one.
  if (!e || !e->message) return false;
  const std::string_view m = e->message;
  // The match is on the message text and is case-sensitive, hence both "UnknownObject" and
  // "Unknown object". D-Bus also reports NoReply when a call times out, so an application that
  // hangs is treated like one that has gone.
  for (std::string_view w : {"UnknownObject", "ServiceUnknown", "does not exist", "not provided by any",
                             "Unknown object", "Unknown method", "UnknownMethod", "disconnected",
                             "NoReply", "No reply", "was not found", "no longer exists"})
    if (m.find(w) != std::string_view::npos) return true;
  return false;
}

// Throws for an AT-SPI failure: "the element is gone" or "{what} ({message})".
void check(GError* e, std::string_view what) {
  // The error stays owned by the caller's guard. Its message is copied into the exception before
  // unwinding frees it.
  if (!e) return;
  if (vanished(e)) throw tw::Error(kGone);
  throw tw::Error(fmt::format("{} ({})", what, e->message ? e->message : "unknown error"));
}

// Copies a GLib-allocated string and frees it. Null becomes "", so a failed call and an empty text
// look alike unless the caller also checks the error.
std::string take_string(char* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

// Folds many AT-SPI roles into a few words. read_el() compares some of these words ("textbox",
// "text") to choose flags and to decide between label and value, so renaming one here changes
// behaviour there. A role not listed becomes "unknown" but is still read.
std::string role_word(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "button";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "textbox";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
      return "text";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
      return "document";
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_GROUPING:
      return "group";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return "window";
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
      return "dialog";
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_NOTIFICATION:
      return "alert";
    case ATSPI_ROLE_APPLICATION:
      return "application";
    case ATSPI_ROLE_CHECK_BOX:
      return "checkbox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "radio";
    case ATSPI_ROLE_COMBO_BOX:
      return "combobox";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "list";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM:
      return "row";
    case ATSPI_ROLE_TABLE:
      return "table";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "tree";
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return "cell";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "menu";
    case ATSPI_ROLE_MENU_BAR:
      return "menubar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "menuitem";
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
      return "scroll area";
    case ATSPI_ROLE_SCROLL_BAR:
      return "scrollbar";
    case ATSPI_ROLE_SLIDER:
      return "slider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "spinbutton";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "progressbar";
    case ATSPI_ROLE_TOOL_BAR:
      return "toolbar";
    case ATSPI_ROLE_HEADING:
      return "heading";
    case ATSPI_ROLE_LINK:
      return "link";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "img";
    case ATSPI_ROLE_PAGE_TAB:
      return "tab";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "tablist";
    case ATSPI_ROLE_SEPARATOR:
      return "separator";
    case ATSPI_ROLE_SPLIT_PANE:
      return "split group";
    case ATSPI_ROLE_ARTICLE:
      return "article";
    default:
      return "unknown";
  }
}

// Toggle buttons belong here although role_word() calls them "button". read_el() uses this to
// report the checked state and also to withhold a value.
bool checkable(AtspiRole r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_RADIO_BUTTON || r == ATSPI_ROLE_TOGGLE_BUTTON ||
         r == ATSPI_ROLE_CHECK_MENU_ITEM || r == ATSPI_ROLE_RADIO_MENU_ITEM;
}

// The roles at which Impl::window_of() stops climbing. Alerts and file choosers count as windows
// here, although role_word() does not call them "window".
bool is_window_role(AtspiRole r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT ||
         r == ATSPI_ROLE_FILE_CHOOSER;
}

// Whole numbers are printed without a fraction: 3.0 gives "3", 0.5 gives "0.5". The 1e15 bound
// keeps the cast in the range of int64_t and within what a double holds exactly. NaN fails the
// first test and infinity the second, so neither is cast.
std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// Holds one reference to an element's state set for the length of a scope. When the set could not
// be fetched, has() answers false for every state, so code that tests for an absent state must
// expect that case too.
struct States {
  AtspiStateSet* set = nullptr;
  explicit States(AtspiAccessible* a) : set(atspi_accessible_get_state_set(a)) {}
  ~States() {
    if (set) g_object_unref(set);
  }
  // Copying is forbidden because the destructor gives back one reference; two copies would give it
  // back twice.
  States(const States&) = delete;
  States& operator=(const States&) = delete;
  bool has(AtspiStateType s) const { return set && atspi_state_set_contains(set, s); }
};

// A failed call and a missing key both give "". The hash table owns its strings, so the value has
// to be copied before the table is released.
std::string attribute(AtspiAccessible* a, const char* key) {
  GErrorGuard err;
  GHashTable* attrs = atspi_accessible_get_attributes(a, &err);
  if (!attrs) return {};
  std::string out;
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key))) out = v;
  g_hash_table_unref(attrs);
  return out;
}

// Uses screen coordinates, so the frame can be used directly as a click position in press() and
// compares with the root coordinates of Impl::frame(). An empty rectangle is passed on as it is;
// press() is what rejects it.
std::optional<Rect> extents(AtspiAccessible* a) {
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (!c) return std::nullopt;
  GErrorGuard err;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
  // The interface pointer is a reference of its own. It is dropped right after the call so that
  // the early return below needs no cleanup.
  g_object_unref(c);
  if (!r) return std::nullopt;
  Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
  g_free(r);
  return out;
}

// None means there is no text interface or the read failed, while an empty field gives "".
// read_el() keeps that difference; type_into() treats both as empty.
std::optional<std::string> text_of(AtspiAccessible* a) {
  AtspiText* t = atspi_accessible_get_text_iface(a);
  if (!t) return std::nullopt;
  GErrorGuard err;
  // The count is in characters, not bytes, and so are the offsets of the call below; the string
  // that comes back may be longer in bytes.
  const int n = atspi_text_get_character_count(t, &err);
  std::optional<std::string> out;
  if (!err.e && n >= 0) {
    char* s = atspi_text_get_text(t, 0, n, &err);
    if (s) out = take_string(s);
  }
  g_object_unref(t);
  return out;
}

// The index of the first action among `names` (lower-case, exact), or -1.
int action_index(AtspiAccessible* a, std::initializer_list<std::string_view> names) {
  // The wanted names are in order of preference, because the outer loop runs over them. With
  // {"click", "press", "activate"}, an element offering "activate" at 0 and "click" at 1 gives 1.
  AtspiAction* act = atspi_accessible_get_action_iface(a);
  if (!act) return -1;
  GErrorGuard err;
  const int n = atspi_action_get_n_actions(act, &err);
  int found = -1;
  for (std::string_view want : names) {
    for (int i = 0; i < n && found < 0; ++i) {
      GErrorGuard e2;
      // Toolkits differ in the case of action names, so the offered name is lowered before
      // comparing. A name that cannot be read becomes "" and the search goes on.
      std::string name = take_string(atspi_action_get_action_name(act, i, &e2));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == want) found = i;
    }
    if (found >= 0) break;
  }
  g_object_unref(act);
  return found;
}

// Runs action `index`; throws "the element is gone; take a new snapshot" for a
// vanished element, answers false for any other failure.
bool do_action(AtspiAccessible* a, int index) {
  AtspiAction* act = atspi_accessible_get_action_iface(a);
  if (!act) return false;
  GErrorGuard err;
  const gboolean ok = atspi_action_do_action(act, index, &err);
  g_object_unref(act);
  // Checked before the plain result, so that a vanished element is reported as such and does not
  // make the caller try some other way of acting on it.
  if (err.e && vanished(err.e)) throw tw::Error("the element is gone; take a new snapshot");
  return ok && !err.e;
}

// libatspi delivers its events through the default GLib main context, as set in the constructor.
// This runs what is pending and returns without waiting, so that reads made after it take account
// of changes already delivered.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// ---- D-Bus: the accessibility bus's screen-reader flag --------------------

// Reads or writes org.a11y.Status.ScreenReaderEnabled on the session bus.
std::optional<bool> screen_reader(DBusConnection* bus, std::optional<bool> set) {
  // With `set` empty the property is read, otherwise written. None means the call failed or the
  // answer was not a boolean.
  const char* iface = "org.a11y.Status";
  const char* prop = "ScreenReaderEnabled";
  DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                set ? "Set" : "Get");
  if (!m) return std::nullopt;
  DBusMessageIter it, var;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
  // Properties.Set takes the value as a variant. It is written through a sub-iterator, which must
  // be closed before the message is sent.
  if (set) {
    // libdbus reads a boolean as a 32-bit dbus_bool_t, so the address of a C++ bool would be too
    // small.
    dbus_bool_t v = *set;
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v);
    dbus_message_iter_close_container(&it, &var);
  }
  DBusError err;
  dbus_error_init(&err);
  // Blocks for at most 1.5 seconds, which limits how long a session bus that does not answer can
  // hold up construction.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, 1500, &err);
  dbus_message_unref(m);
  if (!reply) {
    dbus_error_free(&err);
    return std::nullopt;
  }
  // After a write this is the value written, since any reply means success. For a read it starts
  // out empty and is filled only from a boolean variant.
  std::optional<bool> out = set;
  if (!set && dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &var);
    if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t v = 0;
      dbus_message_iter_get_basic(&var, &v);
      out = v != 0;
    }
  }
  dbus_message_unref(reply);
  return out;
}

// ---- X11 helpers ----------------------------------------------------------

// One property's raw bytes and format; empty when absent.
struct Prop {
  std::string bytes;
  // Bits per item as the X server reports them: 8, 16 or 32, and 0 when the property is absent.
  // prop_u32() relies on it to refuse data that is not a list of 32-bit items.
  uint8_t format = 0;
  xcb_atom_t type = XCB_ATOM_NONE;
};

Prop get_prop(xcb_connection_t* c, uint32_t w, xcb_atom_t prop, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
  Prop out;
  if (prop == XCB_ATOM_NONE) return out;
  // The length is counted in 32-bit units, so this asks for at most 4 MiB in one go; a longer
  // property would be cut there.
  auto ck = xcb_get_property(c, 0, w, prop, type, 0, 1 << 20);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, ck, nullptr);
  if (!r) return out;
  const int len = xcb_get_property_value_length(r);
  // The bytes point into the reply, so they are copied before it is freed. They are raw and may
  // contain NULs, as WM_CLASS does.
  out.bytes.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(std::max(len, 0)));
  out.format = r->format;
  out.type = r->type;
  std::free(r);
  return out;
}

// Gives an empty list for an absent property or one of another format, so callers need only test
// for empty. XCB packs 32-bit items in 4 bytes each: 12 bytes make 3 values.
std::vector<uint32_t> prop_u32(xcb_connection_t* c, uint32_t w, xcb_atom_t prop) {
  const Prop p = get_prop(c, w, prop);
  std::vector<uint32_t> out;
  if (p.format != 32) return out;
  out.resize(p.bytes.size() / 4);
  // Copied with memcpy because the string's buffer is only known to hold bytes, not aligned 32-bit
  // integers.
  if (!out.empty()) std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
  return out;
}

}  // namespace

// Follows the kernel's link to the program file. It fails, and gives none, for a process that has
// ended or that this user may not inspect. A path can hold any bytes, so it is made valid UTF-8.
std::optional<std::string> executable(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return tw::lossy_utf8(p.string());
}

// ---- the platform -----------------------------------------------------------

struct AtspiDesktop::Impl {
  std::unique_ptr<x11::Display> display;
  // Borrowed from `display` and valid only as long as that lives.
  xcb_connection_t* c = nullptr;
  // A private connection, which is null when there is no session bus but the root window names the
  // accessibility bus. Every use must check for that.
  DBusConnection* session = nullptr;
  // True only when this object turned the screen-reader flag on. The destructor then turns it off
  // again, and leaves a flag that was already on as it was.
  bool switched_reader = false;
  // Created by the first paste() and kept afterwards. X stores no clipboard contents itself: the
  // owner has to stay alive to answer requests, also for the contents paste() has put back.
  std::unique_ptr<x11::ClipboardOwner> clipboard;

  // Atoms are numbers valid for one X server, looked up once in the constructor. `active` serves
  // both as the property that names the active window and as the type of the message that asks for
  // a change.
  xcb_atom_t client_list = 0, active = 0, wm_pid = 0, wm_name = 0, utf8 = 0, gtk_id = 0, wm_type = 0,
             type_dock = 0, type_desktop = 0, wm_state = 0, state_hidden = 0;

  // One client window of the window manager.
  struct Win {
    uint32_t id = 0;
    // 0 when neither the window nor the server tells the process; callers skip such windows or
    // treat them as belonging to no app.
    int32_t pid = 0;
  };

  // Client windows top first, normal and dialog windows only.
  std::vector<Win> stack() {
    // The window manager lists its clients from bottom to top, so the loop runs backwards: A, B, C
    // comes out as C, B, A. Without the property the result is empty.
    std::vector<uint32_t> ids = prop_u32(c, display->root(), client_list);
    std::vector<Win> out;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      // Only docks and desktops are dropped by their type. A window that states no type, or
      // another one, is kept.
      const auto types = prop_u32(c, *it, wm_type);
      if (std::any_of(types.begin(), types.end(), [&](uint32_t t) { return t == type_dock || t == type_desktop; }))
        continue;
      const auto states = prop_u32(c, *it, wm_state);
      // Window managers set this state on minimized windows, so an app with nothing but minimized
      // windows does not appear in the result.
      if (std::find(states.begin(), states.end(), state_hidden) != states.end()) continue;
      // Each window costs several round trips to the server, so a caller needing the list more
      // than once should keep it, as apps() does.
      out.push_back({*it, window_pid(*it)});
    }
    return out;
  }

  std::optional<uint32_t> active_window() {
    const auto v = prop_u32(c, display->root(), active);
    // Window 0 is how a window manager says that nothing is active.
    if (v.empty() || v[0] == 0) return std::nullopt;
    return v[0];
  }

  int32_t window_pid(uint32_t w) {
    const auto v = prop_u32(c, w, wm_pid);
    if (!v.empty() && v[0] > 0) return static_cast<int32_t>(v[0]);
    // No _NET_WM_PID (xmessage and other plain X clients): ask the server
    // which local process holds the connection that made the window.
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto ck = xcb_res_query_client_ids(c, 1, &spec);
    xcb_res_query_client_ids_reply_t* r = xcb_res_query_client_ids_reply(c, ck, nullptr);
    // Stays 0 when the server cannot tell, for example because the client runs on another machine.
    int32_t pid = 0;
    if (r) {
      // The reply may hold ids of several kinds; only a local pid that really carries a value is
      // taken.
      for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) >= 1) {
          pid = static_cast<int32_t>(xcb_res_client_id_value_value(it.data)[0]);
          break;
        }
      }
      std::free(r);
    }
    return pid;
  }

  std::string title(uint32_t w) {
    // Asking for the type UTF8_STRING makes the server return no bytes when the property has
    // another type, which leads to the older WM_NAME below. That one may be in another encoding,
    // hence the conversion at the end.
    Prop p = get_prop(c, w, wm_name, utf8);
    if (p.bytes.empty()) p = get_prop(c, w, XCB_ATOM_WM_NAME);
    return tw::lossy_utf8(p.bytes);
  }

  std::string wm_class(uint32_t w) {
    const Prop p = get_prop(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // "instance\0class\0"
    const auto nul = p.bytes.find('\0');
    // Normally the second part is returned: "term\0Term\0" gives "Term". A value without any NUL
    // is returned whole.
    if (nul == std::string::npos) return tw::lossy_utf8(p.bytes);
    std::string cls = p.bytes.substr(nul + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return tw::lossy_utf8(cls);
  }

  std::optional<Rect> frame(uint32_t w) {
    // Both requests go out before either reply is awaited, which saves a round trip. The
    // geometry's own position is relative to the parent, often the window manager's border, so the
    // origin is translated to the root window instead.
    auto gck = xcb_get_geometry(c, w);
    auto tck = xcb_translate_coordinates(c, w, display->root(), 0, 0);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, gck, nullptr);
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(c, tck, nullptr);
    std::optional<Rect> out;
    if (g && t) out = Rect{double(t->dst_x), double(t->dst_y), double(g->width), double(g->height)};
    // Either reply is null when the window has just closed; free() accepts that, and the result is
    // then empty.
    std::free(g);
    std::free(t);
    return out;
  }

  // Asks the window manager to activate `w` (as a pager would).
  void request_active(uint32_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = active;
    // Source 2 says that a pager, acting for the user, makes the request. Window managers may
    // refuse an ordinary application's request in order to prevent focus stealing.
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with the two substructure masks, because that is where a window
    // manager listens. It is only a request: the callers have to look whether the active window
    // really changed.
    xcb_send_event(c, 0, display->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    // XCB buffers requests; flushing sends this one now and not with some later call.
    xcb_flush(c);
  }

  std::string class_of_pid(int32_t pid) {
    // The list is top first, so the topmost window decides the class of an app with several
    // windows. An app without a listed window gives "".
    for (const Win& w : stack())
      if (w.pid == pid) return wm_class(w.id);
    return {};
  }

  std::optional<int32_t> active_pid() {
    auto w = active_window();
    if (!w) return std::nullopt;
    // An active window whose process is unknown gives none, the same answer as no active window at
    // all.
    const int32_t pid = window_pid(*w);
    if (pid <= 0) return std::nullopt;
    return pid;
  }

  // The X window showing an accessible window: same pid, same title, else
  // the pid's topmost window.
  std::optional<uint32_t> x_window_of(int32_t pid, const std::string& name) {
    // Remembers the topmost window of the process as the fallback. If two windows share the wanted
    // title, the upper one wins, since the search stops at the first match.
    std::optional<uint32_t> first;
    for (const Win& w : stack()) {
      if (w.pid != pid) continue;
      if (!first) first = w.id;
      if (!name.empty() && title(w.id) == name) return w.id;
    }
    return first;
  }

  // The accessible application of `pid`, or null (a new reference).
  AtspiAccessible* atspi_app(int32_t pid) {
    pump();
    // The children of the AT-SPI desktop are the applications on the accessibility bus, so one
    // that does not support accessibility is not found here.
    AtspiAccessible* desk = atspi_get_desktop(0);
    if (!desk) return nullptr;
    GErrorGuard err;
    const int n = atspi_accessible_get_child_count(desk, &err);
    AtspiAccessible* found = nullptr;
    for (int i = 0; i < n && !found; ++i) {
      GErrorGuard e2;
      AtspiAccessible* a = atspi_accessible_get_child_at_index(desk, i, &e2);
      if (!a) continue;
      GErrorGuard e3;
      // A child that matches keeps its reference, which passes to the caller, normally into
      // wrap(). The others are released at once, and one that fails to answer is passed over.
      if (static_cast<int32_t>(atspi_accessible_get_process_id(a, &e3)) == pid && !e3.e) {
        found = a;
      } else {
        g_object_unref(a);
      }
    }
    g_object_unref(desk);
    return found;
  }

  int32_t pid_of(const El& e) {
    // An El without an accessible object stands for an X window or a bare pid. The window case may
    // answer 0 when its process is unknown, whereas an accessible that does not answer throws.
    if (!e.object) {
      if (e.window) return window_pid(e.window);
      if (e.pid) return e.pid;
      throw tw::Error(kGone);
    }
    GErrorGuard err;
    const guint pid = atspi_accessible_get_process_id(acc(e), &err);
    if (err.e || pid == 0) throw tw::Error(kGone);
    return static_cast<int32_t>(pid);
  }

  std::optional<El> window_of(const El& e) {
    if (!e.object) {
      if (e.window) return e;
      return std::nullopt;
    }
    // Takes a reference of its own, because the loop releases each node as it climbs while `e`
    // must keep its own. The one left at the window passes to wrap().
    AtspiAccessible* a = static_cast<AtspiAccessible*>(g_object_ref(acc(e)));
    // The depth limit ends the climb should an application report parents that form a circle. An
    // element that is itself a window is returned on the first turn.
    for (int depth = 0; a && depth < 256; ++depth) {
      GErrorGuard err;
      const AtspiRole r = atspi_accessible_get_role(a, &err);
      if (err.e) break;
      if (is_window_role(r)) return wrap(a);
      AtspiAccessible* parent = atspi_accessible_get_parent(a, &err);
      g_object_unref(a);
      a = parent;
    }
    // Reached with a node still held after a failed role read or at the depth limit; past the
    // topmost parent there is nothing left to release.
    if (a) g_object_unref(a);
    return std::nullopt;
  }

  // Name of the accessible window `e` (for matching its X window).
  std::string name_of(const El& e) {
    if (!e.object) return e.window ? title(e.window) : std::string{};
    GErrorGuard err;
    return take_string(atspi_accessible_get_name(acc(e), &err));
  }

  std::optional<uint32_t> x_window_for(const El& e) {
    if (!e.object) return e.window ? std::optional<uint32_t>(e.window) : std::nullopt;
    // AT-SPI does not give the X window id, so the accessible window is matched by process and
    // title through x_window_of(). With no equal title, this settles for the topmost window of
    // that process.
    auto w = window_of(e);
    if (!w) return std::nullopt;
    return x_window_of(pid_of(*w), name_of(*w));
  }
};

AtspiDesktop::AtspiDesktop() : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  const char* disp = std::getenv("DISPLAY");
  // An unset and an empty variable get the same message, which differs from that of a display
  // which is named but cannot be reached.
  if (!disp || !*disp) throw tw::Error("no X display: $DISPLAY is not set");
  try {
    s.display = std::make_unique<x11::Display>();
  } catch (const tw::Error& e) {
    throw tw::Error("no X display", {e.message()});
  }
  s.c = s.display->connection();
  s.client_list = x11::intern_atom(s.c, "_NET_CLIENT_LIST_STACKING");
  s.active = x11::intern_atom(s.c, "_NET_ACTIVE_WINDOW");
  s.wm_pid = x11::intern_atom(s.c, "_NET_WM_PID");
  s.wm_name = x11::intern_atom(s.c, "_NET_WM_NAME");
  s.utf8 = x11::intern_atom(s.c, "UTF8_STRING");
  s.gtk_id = x11::intern_atom(s.c, "_GTK_APPLICATION_ID");
  s.wm_type = x11::intern_atom(s.c, "_NET_WM_WINDOW_TYPE");
  s.type_dock = x11::intern_atom(s.c, "_NET_WM_WINDOW_TYPE_DOCK");
  s.type_desktop = x11::intern_atom(s.c, "_NET_WM_WINDOW_TYPE_DESKTOP");
  s.wm_state = x11::intern_atom(s.c, "_NET_WM_STATE");
  s.state_hidden = x11::intern_atom(s.c, "_NET_WM_STATE_HIDDEN");

  // The accessibility bus is found through the session bus (or the AT_SPI_BUS
  // property of the root window); without either libatspi cannot start.
  DBusError err;
  dbus_error_init(&err);
  // A private connection, because the destructor closes it and libdbus does not allow a shared one
  // to be closed by its users. Failure is not final yet: the root window may still name the
  // accessibility bus.
  s.session = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  const bool root_bus = !get_prop(s.c, s.display->root(), x11::intern_atom(s.c, "AT_SPI_BUS")).bytes.empty();
  if (!s.session && !root_bus) {
    std::string why = err.message ? err.message : "no session bus";
    dbus_error_free(&err);
    throw tw::Error("no accessibility bus", {why});
  }
  dbus_error_free(&err);
  if (s.session) {
    // By default libdbus ends the whole process when a connection made this way is lost. Turned
    // off, so that losing the session bus does not take the program down.
    dbus_connection_set_exit_on_disconnect(s.session, FALSE);
    // The comparison holds only if the flag was read and is off; a failed read is not equal to
    // false, so nothing is written then. Some programs expose their full element tree only while a
    // screen reader is reported.
    if (screen_reader(s.session, std::nullopt) == false) s.switched_reader = screen_reader(s.session, true).has_value();
  }
  // Set before atspi_init() so that events arrive on the context that pump() runs.
  atspi_set_main_context(g_main_context_default());
  // Only a negative result is a failure; 1 means that libatspi was already started in this
  // process.
  if (atspi_init() < 0) throw tw::Error("no accessibility bus", {"AT-SPI did not start"});
}

AtspiDesktop::~AtspiDesktop() {
  auto& s = *impl_;
  // Gives up the clipboard while the display is still open.
  s.clipboard.reset();
  if (s.session) {
    // Must come before the close, as it sends a message over this connection. The order of close
    // and then unref is what libdbus asks for a private connection.
    if (s.switched_reader) screen_reader(s.session, false);
    dbus_connection_close(s.session);
    dbus_connection_unref(s.session);
  }
}

// ---- reading ----------------------------------------------------------------

ElementRead<El> AtspiDesktop::read_el(const El& e, bool with_children) {
  auto& s = *impl_;
  ElementRead<El> out;
  Info& info = out.info;
  // Without an accessible object, a window is described from its X properties and a bare pid as an
  // application whose children are its windows. Only these few fields are filled.
  if (!e.object) {
    if (e.window) {
      // A window counts as gone only if both its process and its geometry are missing; one whose
      // process is merely unknown can still be read.
      if (s.window_pid(e.window) <= 0 && !s.frame(e.window)) throw tw::Error(kGone);
      info.role = "window";
      info.label = s.title(e.window);
      info.frame = s.frame(e.window);
      if (s.active_window() == e.window) info.flags |= flag::focused;
    } else if (e.pid) {
      info.role = "application";
      info.label = s.class_of_pid(e.pid);
      if (with_children) out.children = windows(e);
    } else {
      throw tw::Error(kGone);
    }
    return out;
  }
  pump();
  AtspiAccessible* a = acc(e);
  GErrorGuard err;
  const AtspiRole role = atspi_accessible_get_role(a, &err);
  check(err.e, "cannot read the element");
  const States st(a);
  // A defunct object may still answer calls although its widget has been destroyed, so it is
  // reported as gone.
  if (st.has(ATSPI_STATE_DEFUNCT)) throw tw::Error(kGone);
  info.role = role_word(role);
  const bool secure = role == ATSPI_ROLE_PASSWORD_TEXT;
  if (st.has(ATSPI_STATE_FOCUSED)) info.flags |= flag::focused;
  // Toolkits may set just one of the two states, so an element is disabled only when both are
  // missing. Application objects are exempt.
  if (!st.has(ATSPI_STATE_ENABLED) && !st.has(ATSPI_STATE_SENSITIVE) && role != ATSPI_ROLE_APPLICATION)
    info.flags |= flag::disabled;
  if (st.has(ATSPI_STATE_SELECTED)) info.flags |= flag::selected;
  if (checkable(role)) {
    // The mixed state wins over checked. A toggle button shows its on state as PRESSED, so that
    // counts as checked.
    if (st.has(ATSPI_STATE_INDETERMINATE)) info.flags |= flag::mixed;
    else if (st.has(ATSPI_STATE_CHECKED) || st.has(ATSPI_STATE_PRESSED)) info.flags |= flag::checked;
  }
  // An element that is expanded without being marked expandable still reports expanded. One with
  // neither state gets no flag, which differs from collapsed.
  if (st.has(ATSPI_STATE_EXPANDABLE) || st.has(ATSPI_STATE_EXPANDED))
    info.flags |= st.has(ATSPI_STATE_EXPANDED) ? flag::expanded : flag::collapsed;
  if (secure) info.flags |= flag::secure;
  if ((info.role == "textbox" || role == ATSPI_ROLE_COMBO_BOX) && st.has(ATSPI_STATE_EDITABLE))
    info.flags |= flag::editable;

  GErrorGuard e_name;
  std::string name = take_string(atspi_accessible_get_name(a, &e_name));
  // An unreadable name ends the whole read, whereas failures in the optional parts below only
  // leave their field empty.
  check(e_name.e, "cannot read the element");
  // Value: never for a password field; text for text roles, the number of
  // a range, the chosen item of a combo box.
  if (!secure && !checkable(role) && role != ATSPI_ROLE_HEADING) {
    if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_DOCUMENT_TEXT) {
      info.value = text_of(a);
    } else if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
      GErrorGuard e_v;
      const double d = atspi_value_get_current_value(v, &e_v);
      if (!e_v.e) info.value = number_text(d);
      g_object_unref(v);
    } else if (role == ATSPI_ROLE_COMBO_BOX && !tw::is_blank(name)) {
      // The name of such a combo box is its chosen item. It is moved, not copied, so that the
      // label below comes from the description or the placeholder and does not repeat it.
      info.value = name;
      name.clear();
    }
  }
  // The label is the first that is not blank of name and description, else the placeholder text,
  // which may be empty.
  if (!tw::is_blank(name)) {
    info.label = name;
  } else {
    GErrorGuard e_d;
    std::string desc = take_string(atspi_accessible_get_description(a, &e_d));
    if (!tw::is_blank(desc)) info.label = desc;
    else info.label = attribute(a, "placeholder-text");
  }
  // Static text shows its content as the value: a label named "Total" ends up with the value
  // "Total" and no label. A value already found is left alone.
  if (info.role == "text" && !info.value) {
    info.value = info.label;
    info.label.clear();
  }
  if (role == ATSPI_ROLE_HEADING) {
    const std::string level = attribute(a, "level");
    // Only a single digit from 1 to 6 is accepted; "", "0" or "12" leaves the level unset.
    if (level.size() == 1 && level[0] >= '1' && level[0] <= '6') info.level = static_cast<uint8_t>(level[0] - '0');
  }
  AtspiDocument* doc = role == ATSPI_ROLE_DOCUMENT_WEB ? atspi_accessible_get_document_iface(a) : nullptr;
  if (doc) {
    GErrorGuard e_u;
    // The AT-SPI call takes a non-const pointer, so the key is kept in an array and not passed as
    // a literal.
    char key[] = "DocURL";
    std::string url = take_string(atspi_document_get_document_attribute_value(doc, key, &e_u));
    g_object_unref(doc);
    if (!url.empty() && url != "about:blank") info.url = url;
  }
  info.frame = extents(a);
  if (with_children) {
    GErrorGuard e_c;
    const int n = atspi_accessible_get_child_count(a, &e_c);
    check(e_c.e, "cannot read the element");
    for (int i = 0; i < n; ++i) {
      GErrorGuard e_i;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &e_i);
      // A child that cannot be fetched is skipped, so the list may be shorter than the reported
      // count. wrap() takes over the reference of each child.
      if (child) out.children.push_back(wrap(child));
    }
  }
  return out;
}

std::optional<El> AtspiDesktop::focused_element() {
  auto& s = *impl_;
  auto pid = s.active_pid();
  if (!pid) return std::nullopt;
  AtspiAccessible* app = s.atspi_app(*pid);
  if (!app) return std::nullopt;
  El app_el = wrap(app);
  // AT-SPI has no system-wide focus: look in the application's active window
  // for the focused state, with one Collection query when offered, else a
  // bounded breadth-first search.
  std::optional<El> win;
  // windows() puts active windows first, so this normally ends at the first one. Given an
  // accessible application it returns only accessible windows, so acc(w) is not null here.
  for (El& w : windows(app_el)) {
    const States st(acc(w));
    if (st.has(ATSPI_STATE_ACTIVE)) {
      win = w;
      break;
    }
  }
  if (!win) return std::nullopt;
  AtspiAccessible* root = acc(*win);
  if (AtspiCollection* coll = atspi_accessible_get_collection_iface(root)) {
    AtspiStateSet* want = atspi_state_set_new(nullptr);
    atspi_state_set_add(want, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(want, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                                ATSPI_Collection_MATCH_NONE, FALSE);
    GErrorGuard err;
    // Asks for at most one match, which spares the application from collecting a whole list.
    GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &err);
    std::optional<El> out;
    if (found) {
      // The first reference passes to wrap() and any further ones are released by the loop.
      // g_array_free() frees the array's memory but not the objects it points to.
      if (found->len > 0) out = wrap(g_array_index(found, AtspiAccessible*, 0));
      for (guint i = 1; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
      g_array_free(found, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(want);
    g_object_unref(coll);
    // A query that worked but found nothing is taken as final. Only a failed one goes on to the
    // slow search.
    if (out || !err.e) return out;
  }
  std::vector<El> queue{*win};
  // Elements are reached by index because push_back() may move the vector's storage. At most 2000
  // elements are examined, with up to 200 children of each queued.
  for (size_t i = 0; i < queue.size() && i < 2000; ++i) {
    const States st(acc(queue[i]));
    if (st.has(ATSPI_STATE_FOCUSED)) return queue[i];
    GErrorGuard err;
    const int n = atspi_accessible_get_child_count(acc(queue[i]), &err);
    for (int k = 0; k < n && k < 200; ++k) {
      GErrorGuard e2;
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(acc(queue[i]), k, &e2)) queue.push_back(wrap(c));
    }
  }
  return std::nullopt;
}

std::optional<int32_t> AtspiDesktop::frontmost_pid() { return impl_->active_pid(); }

int32_t AtspiDesktop::frontmost() {
  auto pid = frontmost_pid();
  if (!pid) throw tw::Error("no app is frontmost");
  return *pid;
}

std::optional<El> AtspiDesktop::window_of(const El& e) { return impl_->window_of(e); }

std::vector<El> AtspiDesktop::elements(const El& e, const std::string& attribute) {
  // A vanished element and any other failure give an empty list, so callers cannot tell them from
  // an element that has none. An attribute not handled here also gives an empty list.
  try {
    if (attribute == "AXChildren") return read_el(e, true).children;
    if (attribute == "AXWindows") return windows(e);
    AtspiSelection* sel =
        attribute == "AXSelectedChildren" && e.object ? atspi_accessible_get_selection_iface(acc(e)) : nullptr;
    if (sel) {
      std::vector<El> out;
      GErrorGuard err;
      const int n = atspi_selection_get_n_selected_children(sel, &err);
      for (int i = 0; i < n; ++i) {
        GErrorGuard e2;
        if (AtspiAccessible* c = atspi_selection_get_selected_child(sel, i, &e2)) out.push_back(wrap(c));
      }
      g_object_unref(sel);
      return out;
    }
  } catch (const tw::Error&) {
  }
  return {};
}

bool AtspiDesktop::supports(const El& e, const std::string& action) {
  if (!e.object) return false;
  // The same names as in press_action() and press(), so a yes here means that those find an action
  // to run. Keep the lists equal when changing one.
  if (action == "AXPress") return action_index(acc(e), {"click", "press", "activate"}) >= 0;
  if (action == "AXShowMenu") return action_index(acc(e), {"showmenu", "show menu", "popup", "menu"}) >= 0;
  // Any other action is looked up under its own name in lower case, since action_index() compares
  // with lower-cased names.
  std::string name = action;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return action_index(acc(e), {name}) >= 0;
}

El AtspiDesktop::app(int32_t pid) {
  auto& s = *impl_;
  // An app on the accessibility bus is preferred. One that only has X windows gets an El with just
  // the pid, which read_el() and windows() handle through X.
  if (AtspiAccessible* a = s.atspi_app(pid)) return wrap(a);
  for (const auto& w : s.stack())
    if (w.pid == pid) return El{.pid = pid};
  throw tw::Error("no such app");
}

std::vector<App> AtspiDesktop::apps(bool with_titles) {
  auto& s = *impl_;
  const auto front = s.active_pid();
  const auto active = s.active_window();
  // One list serves the whole method, so that names, order and titles belong to the same moment.
  const auto stack = s.stack();
  std::vector<App> out;
  std::unordered_set<int32_t> seen;
  for (const auto& w : stack) {
    // Keeps the first, thus topmost, window of each process, which also fixes the order of the
    // apps and their names. Windows of an unknown process are left out.
    if (w.pid <= 0 || !seen.insert(w.pid).second) continue;
    App a;
    a.pid = w.pid;
    a.name = s.wm_class(w.id);
    out.push_back(std::move(a));
  }
  if (front) {
    auto it = std::find_if(out.begin(), out.end(), [&](const App& a) { return a.pid == *front; });
    if (it != out.end()) {
      // Moves the frontmost app to the start and shifts those before it by one: A, B, C with C in
      // front becomes C, A, B. This is needed because the active window need not be the topmost
      // one.
      std::rotate(out.begin(), it, it + 1);
      out.front().frontmost = true;
    }
  }
  if (with_titles) {
    for (App& a : out) {
      std::vector<uint32_t> mine;
      for (const auto& w : stack)
        if (w.pid == a.pid) mine.push_back(w.id);
      // The active window's title comes first even when another window of the same app lies above
      // it.
      if (active && std::find(mine.begin(), mine.end(), *active) != mine.end()) {
        mine.erase(std::find(mine.begin(), mine.end(), *active));
        mine.insert(mine.begin(), *active);
      }
      for (size_t i = 0; i < mine.size(); ++i) {
        std::string t = s.title(mine[i]);
        // The first title is kept even when empty, so that the first entry stands for the app's
        // main window. Later ones are dropped when empty or repeated: "", "a", "a" gives "", "a".
        if (i == 0 || (!t.empty() && std::find(a.windows.begin(), a.windows.end(), t) == a.windows.end()))
          a.windows.push_back(std::move(t));
      }
    }
  }
  return out;
}

std::vector<El> AtspiDesktop::windows(const El& app_el) {
  auto& s = *impl_;
  std::vector<El> out;
  // Without an accessible application the windows come from X, with the active one first and the
  // rest in stacking order.
  if (!app_el.object) {
    if (!app_el.pid) return out;
    const auto active = s.active_window();
    for (const auto& w : s.stack()) {
      if (w.pid != app_el.pid) continue;
      El e{.window = w.id};
      if (active == w.id) out.insert(out.begin(), e);
      else out.push_back(e);
    }
    return out;
  }
  pump();
  GErrorGuard err;
  const int n = atspi_accessible_get_child_count(acc(app_el), &err);
  for (int i = 0; i < n; ++i) {
    GErrorGuard e2;
    AtspiAccessible* c = atspi_accessible_get_child_at_index(acc(app_el), i, &e2);
    if (!c) continue;
    // Wrapped before the tests below, so that the reference is also given back for a window that
    // is skipped.
    El e = wrap(c);
    const States st(c);
    if (!st.has(ATSPI_STATE_SHOWING) && !st.has(ATSPI_STATE_VISIBLE)) continue;
    if (st.has(ATSPI_STATE_ACTIVE)) out.insert(out.begin(), std::move(e));
    else out.push_back(std::move(e));
  }
  return out;
}

int32_t AtspiDesktop::pid_of(const El& e) { return impl_->pid_of(e); }

std::vector<Above> AtspiDesktop::windows_above(const El& e) {
  auto& s = *impl_;
  std::vector<Above> out;
  const auto target = s.x_window_for(e);
  if (!target) return out;
  const int32_t pid = s.window_pid(*target);
  // Everything listed before the target lies above it. Windows of the same process are skipped, so
  // an app's own dialogs do not count as covering it.
  for (const auto& w : s.stack()) {  // top first
    if (w.id == *target) break;
    if (w.pid == pid) continue;
    // None here means the window closed after the list was made.
    auto f = s.frame(w.id);
    if (!f) continue;
    out.push_back({w.pid, s.wm_class(w.id), *f});
  }
  return out;
}

std::string AtspiDesktop::screenshot(const Rect& r, uint32_t longest_side) {
  auto& s = *impl_;
  const auto round = [](double v) { return static_cast<int64_t>(std::llround(v)); };
  int64_t x = std::max<int64_t>(0, round(r.x)), y = std::max<int64_t>(0, round(r.y));
  int64_t w = round(r.w), h = round(r.h);
  // Cuts the region at the right and lower screen edges: on a screen 1920 wide, x = 1900 and w =
  // 100 leave 20. A region wholly outside ends up zero or negative and is refused below.
  w = std::min<int64_t>(w, int64_t(s.display->width()) - x);
  h = std::min<int64_t>(h, int64_t(s.display->height()) - y);
  if (w <= 0 || h <= 0 || longest_side == 0) throw tw::Error("screen capture failed (the region is off the screen)");
  std::string out;
  try {
    x11::ShmGrabber grab(*s.display, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint32_t>(w),
                         static_cast<uint32_t>(h));
    grab.grab();
    // Scale down (box average) so that neither side exceeds the limit.
    const double k = std::min(1.0, double(longest_side) / double(std::max(w, h)));
    // With a limit of 1000, a region of 2000 by 1000 gives k = 0.5 and a picture of 1000 by 500.
    // The minimum of 1 matters for thin strips: 3000 by 1 would otherwise round to a height of 0.
    const uint32_t ow = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(double(w) * k)));
    const uint32_t oh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(double(h) * k)));
    std::vector<uint8_t> px(static_cast<size_t>(ow) * oh * 4);
    for (uint32_t oy = 0; oy < oh; ++oy) {
      // Each output row averages the source rows from y0 up to but not including y1. With h = 1000
      // and oh = 500, row 3 covers 6 and 7. At least one row is taken, so the division by n
      // further down cannot be by zero.
      const uint32_t y0 = oy * h / oh, y1 = std::max<uint32_t>(y0 + 1, (oy + 1) * h / oh);
      for (uint32_t ox = 0; ox < ow; ++ox) {
        const uint32_t x0 = ox * w / ow, x1 = std::max<uint32_t>(x0 + 1, (ox + 1) * w / ow);
        // 32 bits hold the sum of about 16.8 million pixels at 255 each, which bounds the size of
        // one averaged block.
        uint32_t sum[3] = {0, 0, 0};
        for (uint32_t yy = y0; yy < y1; ++yy)
          for (uint32_t xx = x0; xx < x1; ++xx) {
            // Rows are stepped by the grabber's stride, which may be more than the width times 4.
            const uint8_t* p = grab.data() + static_cast<size_t>(yy) * grab.stride() + xx * 4;
            sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
          }
        const uint32_t n = (y1 - y0) * (x1 - x0);
        uint8_t* q = &px[(static_cast<size_t>(oy) * ow + ox) * 4];
        // The first three bytes keep their order; the fourth is ignored by the BGRX format given
        // to the encoder.
        q[0] = uint8_t(sum[0] / n), q[1] = uint8_t(sum[1] / n), q[2] = uint8_t(sum[2] / n), q[3] = 0;
      }
    }
    std::unique_ptr<void, void (*)(void*)> tj(tjInitCompress(), [](void* h) { tjDestroy(h); });
    // Starting from null lets TurboJPEG allocate the output itself, so it has to be released with
    // tjFree() once copied.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (!tj || tjCompress2(tj.get(), px.data(), int(ow), int(ow * 4), int(oh), TJPF_BGRX, &jpeg, &size, TJSAMP_420,
                           70, 0) != 0)
      throw tw::Error("cannot encode the picture");
    out.assign(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
  } catch (const tw::Error& e) {
    // Grabbing and encoding errors get one common message with the reason as the cause.
    throw tw::Error("screen capture failed", {e.message()});
  }
  return out;
}

// ---- acting -----------------------------------------------------------------

bool AtspiDesktop::press_action(const El& e) {
  if (!e.object) return false;
  const int i = action_index(acc(e), {"click", "press", "activate"});
  // False means that there is no such action or that it was refused. A vanished element throws
  // instead, from do_action().
  if (i < 0) return false;
  return do_action(acc(e), i);
}

void AtspiDesktop::scroll_into_view(const El& e) {
  AtspiComponent* comp = e.object ? atspi_accessible_get_component_iface(acc(e)) : nullptr;
  if (!comp) throw tw::Error("this element cannot scroll itself into view; scroll its list instead");
  GErrorGuard err;
  const gboolean ok = atspi_component_scroll_to(comp, ATSPI_SCROLL_ANYWHERE, &err);
  g_object_unref(comp);
  // Tested before the general refusal, which would otherwise tell the caller to scroll the list of
  // an element that no longer exists.
  if (err.e && vanished(err.e)) throw tw::Error(kGone);
  if (!ok || err.e)
    throw tw::Error(fmt::format("this element cannot scroll itself into view ({}); scroll its list instead",
                                err.e && err.e->message ? err.e->message : "refused"));
}

void AtspiDesktop::focus(const El& e) {
  // An El that stands only for an X window or a pid has no component and gets the same error as an
  // accessible without one.
  AtspiComponent* comp = e.object ? atspi_accessible_get_component_iface(acc(e)) : nullptr;
  if (!comp) throw tw::Error("cannot focus the element (no component)");
  GErrorGuard err;
  const gboolean ok = atspi_component_grab_focus(comp, &err);
  g_object_unref(comp);
  if (err.e && vanished(err.e)) throw tw::Error(kGone);
  if (!ok || err.e)
    throw tw::Error(fmt::format("cannot focus the element ({})", err.e && err.e->message ? err.e->message : "refused"));
}

void AtspiDesktop::activate(int32_t pid, std::optional<El> e) {
  auto& s = *impl_;
  std::optional<uint32_t> target;
  // Found before anything is raised; an element that has gone therefore throws here, while the
  // user's windows are still untouched.
  if (e) target = s.x_window_for(*e);
  std::optional<uint32_t> any;
  for (const auto& w : s.stack())
    if (w.pid == pid) {
      any = w.id;
      break;
    }
  // An app without a listed window passes if the accessibility bus knows it. It can then only
  // succeed when it is already in front, since there is no window to raise.
  if (!any && !s.atspi_app(pid)) throw tw::Error("no such app");
  // Tests first and looks at the clock afterwards, so the condition is checked at least once. It
  // gives up after 1.5 seconds, in steps of 40 ms.
  const auto poll = [&](auto done) {
    const auto end = tw::SteadyClock::now() + 1500ms;
    for (;;) {
      if (done()) return true;
      if (tw::SteadyClock::now() >= end) return false;
      tw::sleep_for(40ms);
    }
  };
  if (s.active_pid() != pid) {
    if (!any) throw tw::Error("cannot bring the app to the front; nothing was sent to it");
    s.request_active(target.value_or(*any));
    if (!poll([&] { return s.active_pid() == pid; })) {
      // Asks a second time, since a window manager may ignore a request. The error that follows
      // says nothing was sent, which holds because callers send input only after this method
      // returns.
      s.request_active(target.value_or(*any));
      if (!poll([&] { return s.active_pid() == pid; }))
        throw tw::Error("cannot bring the app to the front; nothing was sent to it");
    }
  }
  // The right app may be in front with the wrong window, so the window is checked separately from
  // the process.
  if (target && s.active_window() != target) {
    s.request_active(*target);
    if (!poll([&] { return s.active_window() == target; }))
      throw tw::Error("cannot bring that window to the front; nothing was sent to it");
  }
  // Gives the window a moment to take the keyboard focus before a caller such as press() sends
  // input.
  tw::sleep_for(60ms);
}

void AtspiDesktop::keep_front(int32_t pid, std::optional<std::string> name) {
  auto& s = *impl_;
  // The window to return to, chosen once before watching. Without one there is nothing to raise
  // and the method ends.
  std::optional<uint32_t> mine;
  for (const auto& w : s.stack())
    if (w.pid == pid) {
      mine = w.id;
      break;
    }
  if (!mine) return;
  const std::optional<std::string> want = name ? std::optional(tw::lower_case(*name)) : std::nullopt;
  const auto end = tw::SteadyClock::now() + 2s;
  int restores = 0;
  // Watches for 2 seconds because a launched app may come forward late or more than once. The
  // limit of three restores keeps this from fighting a window that insists.
  while (restores < 3 && tw::SteadyClock::now() < end) {
    tw::sleep_for(80ms);
    const auto front = s.active_pid();
    if (!front || *front == pid) continue;
    // With a name given, only a window whose title and class contain it, or are contained in it,
    // is pushed back. The title "Inbox" with class "Mail" becomes "inbox mail" and matches "mail".
    // A user's switch to an unrelated app is thus left alone.
    if (want) {
      const auto aw = s.active_window();
      const std::string t = aw ? tw::lower_case(s.title(*aw) + " " + s.wm_class(*aw)) : std::string{};
      if (t.empty() || (t.find(*want) == std::string::npos && want->find(t) == std::string::npos)) continue;
    }
    s.request_active(*mine);
    ++restores;
  }
}

namespace {

bool chromium_family(std::string_view exe) {
  // The whole identifier must equal one of the names; merely containing one is not enough.
  const std::string id = identifier(exe);
  for (std::string_view c : {"chromium", "chromium-browser", "chrome", "google-chrome", "google-chrome-stable",
                             "google-chrome-beta", "google-chrome-unstable", "brave", "brave-browser",
                             "microsoft-edge", "microsoft-edge-stable", "msedge", "vivaldi", "vivaldi-bin"})
    if (id == c) return true;
  return false;
}

std::string cmdline(int32_t pid) {
  std::string out;
  if (FILE* f = std::fopen(fmt::format("/proc/{}/cmdline", pid).c_str(), "rb")) {
    // Read in pieces until the end, because files under /proc do not tell their size beforehand.
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  // The arguments are separated by NULs. Turning those into spaces loses the boundaries, so the
  // result is fit for searching but not for splitting.
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

void run_or_fail(const std::string& program, const std::vector<std::string>& args) {
  tw::platform::ToolResult r;
  try {
    r = tw::platform::run_tool(program, args, {.input = std::nullopt, .timeout = std::chrono::milliseconds(30000)});
  } catch (const tw::Error& e) {
    // The first cause, when there is one, is more telling than the general message.
    throw tw::Error(fmt::format("cannot run {}", program), {e.causes().empty() ? e.message() : e.causes().front()});
  }
  if (!r.ok()) {
    // The program's own error output is preferred; the exit status is named only when it printed
    // nothing.
    std::string msg(tw::trim_ascii(tw::lossy_utf8(r.err)));
    if (msg.empty()) msg = fmt::format("{} failed (exit status {})", program, r.status);
    throw tw::Error(msg);
  }
}

}  // namespace

void AtspiDesktop::open(const std::string& target, std::optional<std::string> app_name, bool front) {
  auto& s = *impl_;
  const std::string low = tw::lower_case(target);
  const bool web = target.find("://") != std::string::npos || low.starts_with("www.") || low.starts_with("mailto:");
  // A leading "-" would be read as options by the opener or the browser, and
  // a scheme other than http, https or mailto starts whatever handler is
  // registered for it: both are refused.
  const bool allowed_scheme = low.starts_with("http://") || low.starts_with("https://") ||
                              low.starts_with("mailto:") || low.starts_with("www.");
  if (target.starts_with("-") || (web && !allowed_scheme) || (app_name && app_name->starts_with("-")))
    throw tw::Error(fmt::format("{} is off limits to the computer tools", target));
  const std::string address = low.starts_with("www.") ? "https://" + target : target;
  // Noted before anything is started, since afterwards the new window may already be in front.
  // Empty when the caller wants the new window in front or when no app is active, and then nothing
  // is restored.
  std::optional<int32_t> previous = front ? std::nullopt : s.active_pid();

  if (web && !low.starts_with("mailto:") && !front) {
    // A window of its own in a running Chromium-family browser.
    std::string key = app_name ? tw::lower_case(*app_name) : std::string{};
    if (key.empty()) {
      try {
        // Only a hint: when the tool is missing, slow or fails, the key stays empty and the
        // general opener further down is used.
        auto r = tw::platform::run_tool("xdg-settings", {"get", "default-web-browser"},
                                        {.input = std::nullopt, .timeout = std::chrono::milliseconds(5000)});
        if (r.ok()) key = identifier(std::string(tw::trim_ascii(r.out)));
      } catch (const tw::Error&) {
      }
    }
    if (!key.empty()) {
      for (const App& a : apps(false)) {
        const std::string n = tw::lower_case(a.name);
        const auto exe = executable(a.pid);
        const std::string id = exe ? identifier(*exe) : std::string{};
        // With a name given, it is compared with the window class, either one containing the
        // other. Otherwise the default browser's identifier must equal the class or the program's
        // identifier, or contain the latter.
        const bool match = app_name ? (!n.empty() && (n.find(key) != std::string::npos || key.find(n) != std::string::npos))
                                    : (key == n || key == id || key.find(id) != std::string::npos);
        if (!match || !exe || !chromium_family(*exe)) continue;
        const std::string cmd = cmdline(a.pid);
        // A browser started with its own data directory or for remote debugging is a separate
        // instance. Starting the program again without those options would not reach it, so the
        // general opener is used.
        if (cmd.find("--user-data-dir") != std::string::npos || cmd.find("--remote-debugging") != std::string::npos)
          break;
        try {
          // The "--" ends the options, so the address cannot be read as one. A running browser
          // takes over the request and opens the window itself.
          auto r = tw::platform::run_tool(*exe, {"--new-window", "--", address},
                                          {.input = std::nullopt, .timeout = std::chrono::milliseconds(30000)});
          if (r.ok()) {
            if (previous) keep_front(*previous, a.name);
            return;
          }
        } catch (const tw::Error&) {
        }
        // Only the first suitable browser is tried; if it fails, the general opener below does the
        // work.
        break;
      }
    }
  }

  // The filter for keep_front(). It stays empty for xdg-open, where the app that will answer is
  // not known, and then any app that comes to the front is pushed back.
  std::optional<std::string> keep_name;
  if (web) {
    if (app_name) {
      run_or_fail("gtk-launch", {"--", *app_name, address});
      keep_name = app_name;
    } else {
      run_or_fail("xdg-open", {address});
    }
  } else if (target.starts_with("/")) {
    run_or_fail("xdg-open", {target});
  } else {
    // Neither an address nor an absolute path, so the target is taken as the name of an installed
    // application.
    run_or_fail("gtk-launch", {"--", target});
    keep_name = target;
  }
  if (previous) keep_front(*previous, keep_name);
}

void AtspiDesktop::press(const El& e, uint8_t kind) {
  auto& s = *impl_;
  // Kind 1, the double click, has no counterpart among the actions and goes to the mouse directly.
  // For the others an action is preferred, as it needs neither the pointer nor a raised window.
  if (e.object && kind != 1) {
    const int i = kind == 0 ? action_index(acc(e), {"click", "press", "activate"})
                            : action_index(acc(e), {"showmenu", "show menu", "popup", "menu"});
    if (i >= 0 && do_action(acc(e), i)) return;
  }
  if (e.object) {
    // A failure is ignored because many elements cannot scroll but are visible already. If the
    // element has gone, pid_of() just below reports it.
    try {
      scroll_into_view(e);
    } catch (const tw::Error&) {
    }
  }
  const int32_t pid = s.pid_of(e);
  activate(pid, e);
  std::optional<Rect> f;
  try {
    // The frame is read only after scrolling and raising, since both can move the element.
    f = read_el(e, false).info.frame;
  } catch (const tw::Error&) {
  }
  // Written as !(w > 0) so that NaN is refused as well as zero and negative sizes.
  if (!f || !(f->w > 0) || !(f->h > 0)) throw tw::Error("the element has no position on screen");
  // The centre, rounded to a whole pixel: x = 10 and w = 25 give 22.5 and thus 23.
  const double cx = std::round(f->x + f->w / 2), cy = std::round(f->y + f->h / 2);
  if (kind == 2) {
    tw::platform::input::click_n(1, true, cx, cy);
  } else if (kind == 1) {
    tw::platform::input::click_n(1, false, cx, cy);
    tw::platform::input::click_n(2, false, cx, cy);
  } else {
    tw::platform::input::click_n(1, false, cx, cy);
  }
}

bool AtspiDesktop::type_into(const El& e, const std::string& text, bool clear) {
  if (!e.object) return false;
  pump();
  AtspiAccessible* a = acc(e);
  GErrorGuard err;
  const AtspiRole role = atspi_accessible_get_role(a, &err);
  if (err.e) return false;
  AtspiAccessible* field = nullptr;
  if (role == ATSPI_ROLE_COMBO_BOX) {
    // An editable combo box types into its entry child.
    GErrorGuard e2;
    const int n = atspi_accessible_get_child_count(a, &e2);
    for (int i = 0; i < n && !field; ++i) {
      GErrorGuard e3;
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e3);
      AtspiEditableText* t = c ? atspi_accessible_get_editable_text_iface(c) : nullptr;
      if (t) {
        g_object_unref(t);
        // This child's reference is kept for wrap() below; children without editable text are
        // released.
        field = c;
      } else if (c) {
        g_object_unref(c);
      }
    }
  } else if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT) {
    const States st(a);
    // Entries and password fields qualify as they are, but a general text element only when it is
    // single-line, so larger text areas are refused. The extra reference matches the combo box
    // branch, where `field` is owned too.
    if (st.has(ATSPI_STATE_SINGLE_LINE) || role != ATSPI_ROLE_TEXT) field = static_cast<AtspiAccessible*>(g_object_ref(a));
  }
  if (!field) return false;
  // Not used again, but it releases `field` on every way out of the method.
  El held = wrap(field);
  const States st(field);
  AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(field);
  // A read-only field may offer the interface too, so the EDITABLE state is required as well.
  if (!edit || !st.has(ATSPI_STATE_EDITABLE)) {
    if (edit) g_object_unref(edit);
    return false;
  }
  const std::string old = text_of(field).value_or("");
  // The call replaces the whole content, so appending means writing the old text again: "ab" plus
  // "c" writes "abc".
  const std::string want = clear ? text : old + text;
  GErrorGuard e_set;
  const gboolean ok = atspi_editable_text_set_text_contents(edit, want.c_str(), &e_set);
  g_object_unref(edit);
  if (!ok || e_set.e) return false;
  const auto end = tw::SteadyClock::now() + 500ms;
  for (;;) {
    pump();
    const std::string now = text_of(field).value_or("");
    // Any change counts as success, not only the exact text, because a field may reformat what it
    // gets. If the wanted text equals the old one, there is no change to wait for. Some
    // applications accept the call without acting on it, which ends in false after 500 ms.
    if (now != old || want == old) return true;
    if (tw::SteadyClock::now() >= end) return false;
    tw::sleep_for(25ms);
  }
}

bool AtspiDesktop::paste(const std::string& text) {
  auto& s = *impl_;
  // Save every target of the clipboard (xclip reads one target per run, a
  // large one by INCR).
  x11::ClipboardOwner::Targets saved;
  size_t total = 0;
  const auto read = [](const std::string& target) {
    return tw::platform::run_tool("xclip", {"-selection", "clipboard", "-o", "-t", target},
                                  {.input = std::nullopt, .timeout = std::chrono::milliseconds(3000)});
  };
  tw::platform::ToolResult list;
  try {
    list = read("TARGETS");
  } catch (const tw::Error& e) {
    throw tw::Error("cannot read the clipboard", {e.message()});
  }
  // When the list cannot be had, as with an empty clipboard, nothing is saved, and the paste ends
  // by releasing the clipboard.
  if (list.ok()) {
    std::string line;
    std::istringstream in(list.out);
    while (std::getline(in, line)) {
      line = std::string(tw::trim_ascii(line));
      // These names belong to the selection protocol itself and hold no contents to restore. A
      // name with a leading "-" could be read by xclip as an option.
      if (line.empty() || line == "TARGETS" || line == "MULTIPLE" || line == "TIMESTAMP" || line == "SAVE_TARGETS" ||
          line == "DELETE" || line.starts_with("-"))
        continue;
      auto r = read(line);
      // A target its owner refuses is left out; one cut off by the time
      // limit would be restored in part, so the paste ends instead.
      if (!r.exited) throw tw::Error("cannot read the clipboard", {fmt::format("{} did not arrive in time", line)});
      if (!r.ok()) continue;
      total += r.out.size();
      // More than 32 MiB in total is not saved. The clipboard has not been touched at this point,
      // so returning false leaves it as it was.
      if (total > (32u << 20)) return false;
      saved.emplace_back(line, std::move(r.out));
    }
  }
  if (!s.clipboard) s.clipboard = std::make_unique<x11::ClipboardOwner>();
  // The same text under several names, because programs differ in which text type they ask for.
  const x11::ClipboardOwner::Targets ours = {{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text},
                                        {"STRING", text}, {"TEXT", text}, {"text/plain", text}};
  if (!s.clipboard->own(ours)) throw tw::Error("cannot set the clipboard");
  // Goes to whatever has the keyboard focus, so the caller must have raised the window and focused
  // the field before.
  tw::platform::input::key("v", {"ctrl"});
  // The application fetches the text only after it has handled the keys. Restoring at once could
  // hand it the earlier contents instead.
  tw::sleep_for(300ms);
  // Put the earlier clipboard back, unless someone copied something since.
  if (s.clipboard->owns()) {
    // With nothing to put back, ownership is given up so that our text does not remain on the
    // clipboard.
    if (saved.empty()) s.clipboard->release();
    else s.clipboard->own(std::move(saved));
  }
  return true;
}

// ---- identity ---------------------------------------------------------------

std::string AtspiDesktop::class_of(int32_t pid) { return impl_->class_of_pid(pid); }

std::string AtspiDesktop::identity(int32_t pid) {
  auto& s = *impl_;
  // Takes the GTK application id from the topmost window that has one, looking past those without.
  // Otherwise the program's path is used, and "" if that cannot be read.
  for (const auto& w : s.stack()) {
    if (w.pid != pid) continue;
    const Prop p = get_prop(s.c, w.id, s.gtk_id);
    if (!p.bytes.empty()) return tw::lossy_utf8(p.bytes);
  }
  return executable(pid).value_or("");
}

bool AtspiDesktop::app_matches(int32_t pid, const std::function<bool(std::string_view)>& test) {
  auto& s = *impl_;
  // Tries the class and GTK id of each window and stops at the first match. The test gets views of
  // temporary strings, so it must not keep them.
  for (const auto& w : s.stack()) {
    if (w.pid != pid) continue;
    if (test(s.wm_class(w.id))) return true;
    const Prop p = get_prop(s.c, w.id, s.gtk_id);
    if (!p.bytes.empty() && test(tw::lossy_utf8(p.bytes))) return true;
  }
  // Also reached when the process has no window at all, so such a process can still match by its
  // path.
  const auto exe = executable(pid);
  return exe && test(*exe);
}

}  // namespace tw::platform::desktop
