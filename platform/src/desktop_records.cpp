// The desktop records' few rules.
#include "platform/src/desktop_records.hpp"

#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"

namespace tw::platform::desktop {

bool Rect::shows_in(const Rect& o) const {
  if (w <= 0 || h <= 0) return true;
  // Written as negated comparisons so that a NaN side, which compares false with everything, ends
  // here too.
  if (!(w > 1) || !(h > 1)) return false;
  return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
}

std::string identifier(std::string_view text) {
  std::string_view s = tw::trim_unicode(text);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  // The trailing separators must be gone by now, or this cut would leave nothing: "/Apps/Foo.app/"
  // becomes "Foo.app" here and "foo" at the end.
  if (auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  std::string id = tw::lower_case(s);
  // One ending at most is removed: "x.desktop.app" gives "x.desktop".
  if (id.ends_with(".app") || id.ends_with(".exe"))
    id.resize(id.size() - 4);
  else if (id.ends_with(".desktop"))
    id.resize(id.size() - 8);
  return id;
}

}  // namespace tw::platform::desktop
