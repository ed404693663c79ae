#pragma once
// Pictures of one monitor of the X11 display named by $DISPLAY, for the live
// screen: a `MonitorGrabber` picks the monitor, then each `grab` reads it
// whole through shared memory (MIT-SHM) as 32-bit BGRX pixels.
//
// Ownership and threads: a grabber owns its connection and its segment and
// releases both when dropped. It is not thread-safe: use it from one thread
// at a time (the screen capture's own thread).
//
// Errors: the constructor throws tw::Error "no such display" (no monitor at
// that position), "cannot read the display size" (a monitor of no pixels),
// "cannot open the X11 display …" or the display's own error (no MIT-SHM, a
// depth other than 24 or 32); `grab` throws when the server refuses or the
// connection is lost.
//
// This is the Linux implementation of `tw::platform::capture`; a macOS build
// puts one over its own screen capture API in its place.
#include <cstdint>
#include <memory>

namespace tw::platform::capture {

class MonitorGrabber {
 public:
  // The `position`-th monitor (1-based, primary first; 0 means 1).
  explicit MonitorGrabber(uint32_t position);
  ~MonitorGrabber();
  MonitorGrabber(const MonitorGrabber&) = delete;
  MonitorGrabber& operator=(const MonitorGrabber&) = delete;

  // The monitor's size in pixels.
  uint32_t width() const;
  uint32_t height() const;
  // Bytes per row of `data()` (width * 4).
  uint32_t stride() const;

  // Reads the monitor into `data()`, which stays valid until the next grab.
  void grab();
  const uint8_t* data() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::platform::capture
