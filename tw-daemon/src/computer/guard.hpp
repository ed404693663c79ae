#pragma once
// The sensitive-screen guard: fixed knowledge of the places the computer
// tools must never read or operate (password managers, authentication
// prompts, system settings, terminals, this program and its web panel).
// Every predicate is a pure function of its arguments: no I/O, no state, no
// errors. The engine applies them before a tool reads or acts and turns a hit
// into its refusal message.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/src/desktop_records.hpp"

namespace tarnwell::computer::guard {

// The normalised form of an application name, bundle identifier, executable
// path or desktop file (the desktop compares the same form).
using tw::platform::desktop::identifier;

struct Guard {
  // True when the application named by `text` is off limits: its identifier
  // is one of the built-in ones or of `extras` (already identifiers). An
  // empty identifier is allowed.
  static bool app(std::span<const std::string> extras, std::string_view text);
  // True for a web browser's name or identity.
  static bool browser(std::string_view text);
  // True for a window title of the daemon's own web panel.
  static bool panel_title(std::string_view title);
  // True when the address must not be opened or read: a settings scheme, or
  // an http(s) address of this machine's loopback on the daemon's `port`.
  // Parsed by the WHATWG URL rules; a text that is no URL is allowed.
  static bool address(uint16_t port, std::string_view text);
};

}  // namespace tarnwell::computer::guard
