/*
 * Turns a text into an SVG string: libqrencode lays out the modules, a whole number of pixels is
 * chosen for their side, and the dark ones become one path drawn over a light background.
 */
#include "tw-daemon/src/qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::qr {
namespace {

constexpr int kQuietZone = 4;

}  // namespace

std::string picture(std::string_view text, bool quiet_zone, std::string_view what) {
  const std::string owned(text);
  // Cleared first, so that an older error is not reported as the encoder's reason.
  errno = 0;
  QRcode* qr = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) {
    const int err = errno;
    throw tw::Error(std::string(what), {err ? std::string(std::strerror(err)) : std::string("the encoder failed")});
  }
  const int modules = qr->width;
  const int border = quiet_zone ? kQuietZone : 0;
  // The module size allows for the quiet zone even when it is not drawn.
  const int unit = std::max(1, (kMinPixels + modules + 2 * kQuietZone - 1) / (modules + 2 * kQuietZone));
  // A code of 21 modules gets a unit of (320 + 29 - 1) / 29 = 12, so it is 348 pixels wide with
  // the border and 252 without.
  const int size = unit * (modules + 2 * border);
  std::string out = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
      R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#F4F6F5"/><path fill="#0A0B0B" d=")",
      size);
  // One rectangle per run of dark modules in a row.
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules;) {
      // Only the lowest bit tells dark from light; the encoder keeps other flags in the rest of
      // the byte.
      if (!(qr->data[y * modules + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < modules && (qr->data[y * modules + x + run] & 1)) ++run;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}h-{}z", (x + border) * unit, (y + border) * unit,
                     run * unit, unit, run * unit);
      x += run;
    }
  }
  QRcode_free(qr);
  out += R"("/></svg>)";
  return out;
}

}  // namespace tarnwell::qr
