#pragma once
// The Linux desktop of the computer tools: `tarnwell::computer::linux::Platform`
// is the platform layer's AT-SPI desktop (`tw::platform::desktop::AtspiDesktop`,
// `platform/src/atspi_desktop.hpp`) with the guard's rule for refused
// applications bound in. The engine sees only the `Desktop` operations; a
// macOS build binds its own desktop here. Threads, ownership and errors are
// the platform desktop's.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/src/atspi_desktop.hpp"
#include "tw-daemon/src/computer/desktop.hpp"
#include "tw-daemon/src/computer/guard.hpp"

namespace tarnwell::computer::linux {

using tw::platform::desktop::El;
using tw::platform::desktop::executable;

class Platform : public tw::platform::desktop::AtspiDesktop {
 public:
  // True when the class, the GTK application id or the executable is refused
  // (built in, or one of `extras`, already identifiers).
  bool guard_app(std::span<const std::string> extras, int32_t pid) {
    return app_matches(pid, [&](std::string_view text) { return guard::Guard::app(extras, text); });
  }
};

static_assert(Desktop<Platform>);

}  // namespace tarnwell::computer::linux
