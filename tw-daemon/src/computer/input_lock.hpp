#pragma once
// The input lock: one advisory `flock` on "~/.tarnwell/input.lock" that keeps
// the keyboard and pointer input of several agents' computer-tool processes
// apart. An acting tool holds an `InputLock` while it sends input and drops it
// before composing its report; closing the descriptor (or the holder's death)
// frees the lock. Reading tools and the phone's remote input do not take it.
//
// Missing folders are created 0700 and the file 0600 (never through a final
// symbolic link), so another local user cannot hold the lock and stall every
// agent; an existing file is used as it is. The file is never written.
#include <chrono>
#include <filesystem>
#include <functional>

namespace tarnwell::computer {

class InputLock {
 public:
  static constexpr std::chrono::seconds kWaitLimit{20};
  static constexpr std::chrono::milliseconds kRetry{30};

  // What the waiting loop does between tries; by default `tw::sleep_for`
  // (virtual under a `tw::VirtualClock`).
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // Takes the lock on `path`, trying at once and then every 30 ms for up to
  // 20 s on the monotonic clock; blocks the calling thread meanwhile. Throws
  // tw::Error "cannot open {path}" (over the system error), "another agent is
  // using the keyboard and pointer; try this step again in a moment", or
  // "cannot lock keyboard and pointer input" (over the system error); the
  // file is closed on every failure.
  static InputLock acquire(const std::filesystem::path& path, const Pause& pause = {});

  InputLock(InputLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InputLock& operator=(InputLock&& o) noexcept;
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;
  ~InputLock();

 private:
  explicit InputLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "input.lock" in ".tarnwell" of `HOME` ("/" when `HOME` is unset or empty).
std::filesystem::path lock_path();

}  // namespace tarnwell::computer
