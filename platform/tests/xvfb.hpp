#pragma once
// A private X server for tests: Xvfb picks a free display number itself
// (-displayfd), so any number of test processes can run side by side. The
// server is stopped when the object goes. `display()` is empty when Xvfb is
// not installed or did not start; tests then skip.
#include <sys/prctl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarnwell::testing {

// In a child just forked from the test process `parent`: leads its own
// process group and dies with the test process, even one that crashed, so
// nothing it started holds the test's output open.
inline void become_test_child(pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

class Xvfb {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH; `extra` more arguments.
  explicit Xvfb(const std::string& screen = "1024x768x24", const std::vector<std::string>& extra = {}) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      become_test_child(parent);
      ::close(fds[0]);
      ::fcntl(fds[1], F_SETFD, 0);  // the write end goes to Xvfb
      std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                    "-nolisten", "tcp", "-noreset"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the number and a line feed once it accepts connections;
    // end of file means it gave up.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (c == '\n' && !number.empty()) {
      display_ = ":" + number;
    } else {
      stop();
    }
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tarnwell::testing
