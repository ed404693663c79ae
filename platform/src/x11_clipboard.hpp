#pragma once
// Owning the X11 CLIPBOARD selection from this process: `ClipboardOwner`
// holds it through an input-only window on a connection of its own and
// serves the targets it was given from a thread, until another client takes
// the selection or the owner is dropped.
//
// Entries of any size are served whole: one larger than a property the
// server takes in one request goes by the INCR protocol of the ICCCM (the
// requestor is told the size, then gets one chunk each time it deletes the
// property, then an empty property). A transfer keeps its own reference to
// the bytes, so `own` with new targets does not disturb a reader halfway
// through. At most `kMaxTransfers` transfers run at once (the oldest is
// dropped for a new one) and a transfer ends with its requestor's window,
// so a reader that stops reading holds nothing for long.
//
// Threads: `own`, `owns` and `release` may be called from any thread; the
// serving thread is the owner's. Errors: the constructor throws tw::Error
// when the display cannot be opened; the rest answer false instead.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tw::platform::x11 {

class ClipboardOwner {
 public:
  using Targets = std::vector<std::pair<std::string, std::string>>;  // (target name, bytes)
  static constexpr std::size_t kMaxTransfers = 32;

  // Connects to `display` ($DISPLAY when empty) and starts the serving thread.
  explicit ClipboardOwner(const std::string& display = {});
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Takes CLIPBOARD with these targets (TARGETS is always answered as well);
  // false when the server gave it to nobody or someone else.
  bool own(Targets targets);
  // Whether this owner still holds CLIPBOARD.
  bool owns();
  // Lets CLIPBOARD go when this owner still holds it.
  void release();
  // The largest entry sent in one property; larger ones go by INCR.
  std::size_t chunk() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::platform::x11
