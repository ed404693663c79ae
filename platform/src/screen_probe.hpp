#pragma once
// The setup page's test of whether this process can really capture the
// screen. On Linux the root window of the X11 display named by $DISPLAY is
// read the way the screen stream reads it (a shared-memory grab) and encoded
// as a JPEG in memory; nothing is written to disk.
//
// Blocking (a round trip to the display server and an encode of the whole
// screen): run it on the blocking pool. `capture_works` never throws;
// `still_jpeg` throws tw::Error ("cannot open the X11 display …", "no such
// display", the grab's or the encoder's error).
#include <cstdint>
#include <string>

namespace tw::platform {

// True when a screenshot of the whole display could be taken and encoded to
// a JPEG of at least 1,025 bytes; false without a display or on any failure.
bool capture_works();

// One monitor (1-based position, primary first; 0 means 1) grabbed in
// memory, scaled down (never up) so that its larger side is at most `bound`
// pixels, and encoded as a JPEG of `quality` (1..100).
std::string still_jpeg(uint32_t display, uint32_t bound, int quality);

}  // namespace tw::platform
