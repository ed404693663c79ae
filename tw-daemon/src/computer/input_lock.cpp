// The input lock.
#include "tw-daemon/src/computer/input_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::computer {

namespace {

// Creates the missing folders of `dir`, each 0700; existing ones stay as they are.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // An error ends the walk silently; if the folder is still missing, the open in acquire fails
    // and reports it.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

InputLock& InputLock::operator=(InputLock&& o) noexcept {
  if (this != &o) {
    // Closing the old descriptor gives up any lock it held; o is then left at -1 so that one
    // object alone closes the new one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InputLock::~InputLock() {
  if (fd_ >= 0) ::close(fd_);
}

InputLock InputLock::acquire(const std::filesystem::path& path, const Pause& pause) {
  if (path.has_parent_path() && !path.parent_path().empty()) make_private_dirs(path.parent_path());
  // O_CLOEXEC keeps programs started by this process from inheriting the descriptor, which would
  // hold the lock after this object closes its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw tw::sys_error(errno).context("cannot open " + path.string());
  InputLock held(fd);  // closes the file on every failure below
  const auto deadline = tw::SteadyClock::now() + kWaitLimit;
  while (true) {
    // A blocking flock would wait without limit, so the loop polls instead. The deadline is tested
    // only after a failed try, so at least one attempt is made.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      throw tw::sys_error(err).context("cannot lock keyboard and pointer input");
    if (tw::SteadyClock::now() >= deadline)
      throw tw::Error("another agent is using the keyboard and pointer; try this step again in a moment");
    if (pause)
      pause(kRetry);
    else
      tw::sleep_for(kRetry);
  }
}

std::filesystem::path lock_path() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives /.tarnwell/input.lock.
  std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
  return base / ".tarnwell" / "input.lock";
}

}  // namespace tarnwell::computer
