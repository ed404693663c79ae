#pragma once
// A private desktop for the tests and benchmarks of the Linux desktop: Xvfb,
// a session bus (the accessibility bus starts on demand), openbox and the GTK
// probe window (tests/probe/gtk_probe.py). libatspi keeps one bus connection
// per process, so a process starts one desktop. `missing()` names a tool that
// is not installed (callers skip); `failed()` says what did not start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/run_tool.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::testing {

// A child in its own process group with its standard output on a pipe;
// the group is killed when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      become_test_child(parent);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output; empty at end of output or after 20 s.
  std::string line() {
    std::string out;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return {};
      char b[256];
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Whether the child has ended, waiting up to `wait_ms` for it.
  bool ended(int wait_ms) {
    for (int i = 0; i <= wait_ms / 10; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};



class Desktop {
 public:
  // The first tool the desktop needs that is not installed; empty when all are.
  static std::string missing() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/openbox", "/usr/bin/python3",
                             "/usr/bin/xmessage", "/usr/bin/xclip", "/usr/bin/xprop", "/usr/libexec/at-spi-bus-launcher"})
      if (::access(tool, X_OK) != 0) return tool;
    if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib") &&
        !std::filesystem::exists("/usr/lib/girepository-1.0/Gtk-3.0.typelib"))
      return "gir1.2-gtk-3.0";
    return {};
  }

  Desktop() {
    using namespace std::chrono_literals;
    xvfb_ = std::make_unique<Xvfb>();
    if (xvfb_->display().empty()) {
      failed_ = "Xvfb did not start";
      return;
    }
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::setenv("GTK_A11Y", "atspi", 1);
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const std::string address = bus_->line();
    if (address.empty()) {
      failed_ = "dbus-daemon did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"});
    bool wm = false;
    for (int i = 0; i < 500 && !wm; ++i) {
      wm = tw::platform::run_tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
           std::string::npos;
      if (!wm) std::this_thread::sleep_for(10ms);
    }
    if (!wm) {
      failed_ = "openbox did not start";
      return;
    }
    probe_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", TW_SOURCE_DIR "/tw-daemon/tests/probe/gtk_probe.py", "Probe"});
    if (probe_->line() != "ready") failed_ = "the GTK probe did not start";
  }
  ~Desktop() {
    probe_.reset();
    wm_.reset();
    bus_.reset();
    xvfb_.reset();
  }

  const std::string& failed() const { return failed_; }
  Child& probe() { return *probe_; }
  std::unique_ptr<Child>& probe_ptr() { return probe_; }

 private:
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Child> bus_, wm_, probe_;
  std::string failed_;
};

}  // namespace tarnwell::testing
