#pragma once
// The setup page's test of whether this process can really capture the
// screen. On Linux the root window of the X11 display named by $DISPLAY is
// read the way the screen stream reads it (a shared-memory grab) and encoded
// as a JPEG in memory; nothing is written to disk.
//
// Blocking (a round trip to the display server and an encode of the whole
// screen): run it on the blocking pool. It never throws.

namespace tw::platform {

// True when a screenshot of the whole display could be taken and encoded to
// a JPEG of at least 1,025 bytes; false without a display or on any failure.
bool capture_works();

}  // namespace tw::platform
