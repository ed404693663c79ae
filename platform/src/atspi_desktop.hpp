#pragma once
// The Linux desktop of the computer tools: `tw::platform::desktop::AtspiDesktop`
// reads and operates the screen's applications over AT-SPI (libatspi, the
// accessibility bus), EWMH on the X11 display (the window manager's client
// list, stacking order and active window) and XTest input
// (`tw::platform::input`). It fills the records of
// `platform/src/desktop_records.hpp` and meets the computer engine's
// `Desktop` bound (`tw-daemon/src/computer/desktop.hpp`). A macOS build puts a
// desktop over its own Accessibility API in its place; callers see only the
// `Desktop` operations.
//
// Elements: an `El` is one retained AT-SPI accessible, equal and hashed by
// its bus name and object path. Applications without accessibility (xmessage,
// old X clients) still list and act: their application element and their
// windows are X11 handles (`window` set, no accessible), with the pid from
// `_NET_WM_PID` or else the X-Resource extension.
//
// Ownership and threads: the desktop owns one xcb connection, the AT-SPI
// connection of the process (libatspi keeps it process-wide) and, after a
// paste, a clipboard owner thread that serves the restored clipboard until
// another client takes it. Every `Desktop` operation runs on the caller's
// thread, one at a time; waits are `tw::sleep_for` polls on `tw::SteadyClock`.
//
// Errors: tw::Error with the message the agent sees. A vanished accessible
// (D-Bus unknown object or service, or a defunct state) is "the element is
// gone". Operations the interface marks as answering "nothing" do so instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/desktop_records.hpp"

namespace tw::platform::desktop {

struct El {
  std::shared_ptr<void> object;  // AtspiAccessible*, one reference; null for X11 handles
  std::string bus;               // the accessible's bus name
  std::string path;              // and object path
  uint32_t window = 0;           // X11 window of an application without accessibility
  int32_t pid = 0;               // application handle without accessibility (window 0)

  bool operator==(const El& o) const {
    return bus == o.bus && path == o.path && window == o.window && pid == o.pid;
  }
};

}  // namespace tw::platform::desktop

template <>
struct std::hash<tw::platform::desktop::El> {
  std::size_t operator()(const tw::platform::desktop::El& e) const noexcept {
    std::size_t h = std::hash<std::string>{}(e.bus);
    h = h * 31 + std::hash<std::string>{}(e.path);
    h = h * 31 + e.window;
    return h * 31 + static_cast<uint32_t>(e.pid);
  }
};

namespace tw::platform::desktop {

// The full path of a process's executable (/proc/{pid}/exe); none when unreadable.
std::optional<std::string> executable(int32_t pid);

class AtspiDesktop {
 public:
  using El = desktop::El;

  // Connects to $DISPLAY and the accessibility bus and switches on the bus's
  // screen-reader flag (switched off again when dropped, if it was off).
  // Throws "no X display ..." or "no accessibility bus ...".
  AtspiDesktop();
  ~AtspiDesktop();
  AtspiDesktop(const AtspiDesktop&) = delete;
  AtspiDesktop& operator=(const AtspiDesktop&) = delete;

  // ---- Desktop: reading
  ElementRead<El> read_el(const El& e, bool with_children);
  std::optional<El> focused_element();
  std::optional<int32_t> frontmost_pid();
  std::optional<El> window_of(const El& e);
  // "AXChildren", "AXWindows" and "AXSelectedChildren"; empty for anything else.
  std::vector<El> elements(const El& e, const std::string& attribute);
  // "AXPress" (click, press or activate), "AXShowMenu", else the action's own name.
  bool supports(const El& e, const std::string& action);
  El app(int32_t pid);
  std::vector<App> apps(bool with_titles);
  std::vector<El> windows(const El& app_el);
  int32_t pid_of(const El& e);
  int32_t frontmost();
  std::string screenshot(const Rect& region, uint32_t longest_side);
  std::vector<Above> windows_above(const El& e);

  // ---- Desktop: acting
  bool press_action(const El& e);
  void scroll_into_view(const El& e);
  void open(const std::string& target, std::optional<std::string> app_name, bool front);
  void focus(const El& e);
  bool paste(const std::string& text);
  void press(const El& e, uint8_t kind);
  void activate(int32_t pid, std::optional<El> e);
  bool type_into(const El& e, const std::string& text, bool clear);

  // Keeps `pid` in front for 2 s after something was opened behind it.
  void keep_front(int32_t pid, std::optional<std::string> name);

  // ---- identity, for the computer tools' guard
  // The WM_CLASS class of the application's windows ("" when none).
  std::string class_of(int32_t pid);
  // `_GTK_APPLICATION_ID` of one of its windows, else the executable path.
  std::string identity(int32_t pid);
  // True when `test` holds for the WM_CLASS class or the GTK application id
  // of one of the application's windows, or for its executable path (the
  // guard passes its rule for refused applications).
  bool app_matches(int32_t pid, const std::function<bool(std::string_view)>& test);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::platform::desktop
