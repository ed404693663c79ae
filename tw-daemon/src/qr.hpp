#pragma once
// QR pictures: a text as a QR code (level M, smallest version) in SVG,
// "#0A0B0B" on "#F4F6F5", for the phone pairing offer and the share
// invitation.
#include <string>
#include <string_view>

namespace tarnwell::qr {

// The picture is at least this many pixels wide.
inline constexpr int kMinPixels = 320;

// `text` as a QR picture, with or without a quiet zone of 4 modules; the
// modules are squares of the smallest whole size that makes the picture at
// least `kMinPixels` wide with the quiet zone (allowed for either way).
// Throws `what` with the encoder's error as its cause.
std::string picture(std::string_view text, bool quiet_zone, std::string_view what);

}  // namespace tarnwell::qr
