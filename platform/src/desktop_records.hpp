#pragma once
// What a desktop of the computer tools yields: rectangles on screen, the
// description of one element (`Info` with its state bits), application
// entries and the windows stacked above another. A desktop implementation
// (`platform/src/atspi_desktop.*` on Linux) fills them; the computer engine
// reads them (it names them `tarnwell::computer::Rect`, `Info`, ...).
//
// Plain values without state; nothing here fails. `identifier` is the one
// normal form of an application name that the desktop and the computer
// tools' guard both compare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform::desktop {

// A rectangle in screen points; (x, y) is the top-left corner.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;

  // Whether this rectangle counts as visible inside `other`: a size of 0 or
  // less is unknown and shows; a side of 1 point or less (or not a number)
  // does not; otherwise the two must overlap strictly (touching edges do not).
  bool shows_in(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// State bits of `Info::flags`, in the order their words print in the outline.
namespace flag {
inline constexpr uint16_t focused = 1;
inline constexpr uint16_t disabled = 2;
inline constexpr uint16_t selected = 4;
inline constexpr uint16_t checked = 8;
inline constexpr uint16_t mixed = 0x10;
inline constexpr uint16_t expanded = 0x20;
inline constexpr uint16_t collapsed = 0x40;
inline constexpr uint16_t secure = 0x80;     // a password field
inline constexpr uint16_t editable = 0x100;  // text field, text area, combo box
}  // namespace flag

// What one read of one element yields.
struct Info {
  std::optional<Rect> frame;
  std::string role = "unknown";     // outline role word, compared exactly
  std::string label;                // kept untrimmed
  std::optional<std::string> value;  // never for a password field
  std::optional<std::string> url;    // a document's address
  std::optional<uint8_t> level;      // heading level 1 to 6
  uint16_t flags = 0;

  bool has(uint16_t bit) const { return (flags & bit) != 0; }
  bool operator==(const Info&) const = default;
};

// What `read_el` yields: the element's description and, when asked for, its
// child handles in accessibility order.
template <class El>
struct ElementRead {
  Info info;
  std::vector<El> children;
};

// One application entry, a snapshot.
struct App {
  std::string name;
  std::vector<std::string> windows;  // titles, only when asked for
  int32_t pid = 0;
  bool frontmost = false;
  bool operator==(const App&) const = default;
};

// A window of another application stacked above a given window.
struct Above {
  int32_t pid = 0;
  std::string app;  // the application's name as `apps` gives it
  Rect frame;
};

// The normalised form of an application name, bundle identifier, executable
// path or desktop file: trimmed, trailing "/" and "\" removed, last path
// component, lower-cased, without a final ".app" or ".exe" (else ".desktop").
std::string identifier(std::string_view text);

}  // namespace tw::platform::desktop
