#pragma once
// The desktop interface the computer engine is built on. `Desktop` is a
// compile-time bound of the engine's templates (`Computer`, `Walk`, `Outline`,
// `Refs`), not a base class: each desktop brings its own element handle
// `El`, a value type that is equal for the same on-screen element and hashes
// consistently with that (`std::hash<El>`). A handle may outlive its element;
// operations on such a handle fail with "the element is gone".
//
// Every operation is synchronous, runs on the one thread that answers tool
// calls and may block for a few seconds. Failures are tw::Error with the
// message the agent sees; the operations that answer "nothing" on failure say
// so with an optional or an empty list.
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tw-daemon/src/computer/records.hpp"

namespace tarnwell::computer {

// What `read_el` yields: the element's description and, when asked for, its
// child handles in accessibility order.
using tw::platform::desktop::ElementRead;

template <class D>
concept Desktop = requires(D& d, const typename D::El& el, const std::string& text, const Rect& r,
                           std::optional<std::string> name, std::optional<typename D::El> opt_el) {
  requires std::regular<typename D::El>;
  { std::hash<typename D::El>{}(el) } -> std::convertible_to<std::size_t>;
  // Reading.
  { d.read_el(el, true) } -> std::same_as<ElementRead<typename D::El>>;  // throws
  { d.focused_element() } -> std::same_as<std::optional<typename D::El>>;
  { d.frontmost_pid() } -> std::same_as<std::optional<int32_t>>;
  { d.window_of(el) } -> std::same_as<std::optional<typename D::El>>;
  { d.elements(el, text) } -> std::same_as<std::vector<typename D::El>>;
  { d.supports(el, text) } -> std::same_as<bool>;
  { d.app(int32_t{}) } -> std::same_as<typename D::El>;                   // throws "no such app"
  { d.apps(true) } -> std::same_as<std::vector<App>>;                     // frontmost first
  { d.windows(el) } -> std::same_as<std::vector<typename D::El>>;         // focused window first
  { d.pid_of(el) } -> std::same_as<int32_t>;                              // throws
  { d.frontmost() } -> std::same_as<int32_t>;                             // throws "no app is frontmost"
  { d.screenshot(r, uint32_t{}) } -> std::same_as<std::string>;           // JPEG bytes
  { d.windows_above(el) } -> std::same_as<std::vector<Above>>;           // stacked above `el`, topmost first
  // Acting.
  { d.press_action(el) } -> std::same_as<bool>;
  { d.scroll_into_view(el) } -> std::same_as<void>;
  { d.open(text, name, true) } -> std::same_as<void>;
  { d.focus(el) } -> std::same_as<void>;
  { d.paste(text) } -> std::same_as<bool>;
  { d.press(el, uint8_t{}) } -> std::same_as<void>;
  { d.activate(int32_t{}, opt_el) } -> std::same_as<void>;
  { d.type_into(el, text, true) } -> std::same_as<bool>;
};

}  // namespace tarnwell::computer
