#pragma once
// An owned file descriptor, closed when it goes, and a close-on-exec pipe.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tw {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Gives up ownership.
  int release() { return std::exchange(fd, -1); }
};

// Opens a pipe (both ends close-on-exec) into `r` and `w`; false with errno
// set when the system refuses.
inline bool open_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

}  // namespace tw
