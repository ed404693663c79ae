// The non-generic parts of the computer engine: its settings, the real host
// and the small computations the tools share.
#include "tw-daemon/src/computer/computer.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/src/app_identity.hpp"
#include "platform/src/x11_input.hpp"
#include "tw-daemon/src/computer/input_lock.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/code_points.hpp"

namespace tarnwell::computer {

Host Host::system() {
  Host h;
  h.key = [](std::string_view key, const std::vector<std::string>& modifiers) { tw::platform::input::key(key, modifiers); };
  h.scroll = [](int32_t dx, int32_t dy, double x, double y) { tw::platform::input::scroll(dx, dy, x, y); };
  h.type_text = [](std::string_view text) { tw::platform::input::type_text(text); };
  h.lock = [](const std::filesystem::path& path) -> std::shared_ptr<void> {
    // The lock is moved into shared storage and its type erased; the pointer still destroys it as
    // an `InputLock` when the last copy goes. A caller must keep the result for as long as it
    // needs the lock.
    return std::make_shared<InputLock>(InputLock::acquire(path));
  };
  h.identity = engine::process_identity;
  return h;
}

Settings Settings::from(const config::Config& config, std::shared_ptr<consent::Client> consent) {
  Settings s;
  s.lock_path = computer::lock_path();
  s.port = engine::listen_port(config.listen);
  // The extra entries go through `guard::identifier` before they are stored, so the list holds its
  // results and not the text of the configuration.
  for (const std::string& extra : config.computer_tools_refuse_extra) s.refuse_extra.push_back(guard::identifier(extra));
  s.consent = std::move(consent);
  return s;
}

namespace engine {

uint16_t listen_port(std::string_view listen) {
  try {
    return listener::parse(listen).port();
  } catch (const tw::Error&) {
    return 7878;
  }
}

std::optional<uint32_t> pid_argument(std::string_view text) {
  // One leading plus is accepted: "+42" gives 42, while "++42", "+" and "-1" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so `n` is at most 4,294,967,295 before the next step and
    // multiplying by ten cannot overflow 64 bits. "4294967296" gives none, however many leading
    // zeros are added.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // `next_code_point` moves `i` past the character it reads, which is why the loop only counts.
  for (std::size_t i = 0; i < text.size(); ++n) tw::next_code_point(text, i);
  return n;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Steps back while the first byte to be dropped continues a character. For the bytes 61 C3 A9
  // and a `max` of 2, A9 is a continuation and C3 is not, so the cut falls at 1 and the whole
  // two-byte character goes.
  std::size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

std::optional<std::pair<int32_t, int32_t>> scroll_delta(std::string_view direction, const Rect& r) {
  auto step = [](double side) {
    const double v = std::round(0.8 * side);  // half away from zero
    if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (!(v < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
  };
  // The sign is opposite to the direction named, and the distance is 80% of the side: a height of
  // 600 gives {0, -480} for "down". Directions are matched exactly, and other text gives none.
  if (direction == "down") return std::pair{0, -step(r.h)};
  if (direction == "up") return std::pair{0, step(r.h)};
  if (direction == "right") return std::pair{-step(r.w), 0};
  if (direction == "left") return std::pair{step(r.w), 0};
  return std::nullopt;
}

bool overlaps(const Rect& a, const Rect& b) {
  // The comparisons are strict, so rectangles that only share an edge do not overlap, and one
  // without area overlaps nothing.
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

bool absolute_url(std::string_view text) {
  text = tw::trim_unicode(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (char c : text.substr(0, colon))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  const std::string scheme = lower(text.substr(0, colon));
  const std::string_view rest = text.substr(colon + 1);
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string_view host = rest;
    while (!host.empty() && (host.front() == '/' || host.front() == '\\')) host.remove_prefix(1);
    return !host.empty() && host.front() != '?' && host.front() != '#';
  }
  return true;
}

std::optional<std::string> process_identity(int32_t pid) { return tw::platform::app_identity(pid); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace engine

}  // namespace tarnwell::computer
