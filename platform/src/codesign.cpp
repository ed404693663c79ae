#include "platform/src/codesign.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>


extern char** environ;

namespace tw::platform {

namespace {
std::mutex g_mu;
std::filesystem::path g_tool = "/usr/bin/codesign";
}  // namespace

std::filesystem::path codesign_tool() {
  std::lock_guard lk(g_mu);
  return g_tool;
}

void set_codesign_tool(std::filesystem::path tool) {
  std::lock_guard lk(g_mu);
  g_tool = std::move(tool);
}

bool codesign_verify(const std::filesystem::path& path, const std::string& requirement,
                     std::chrono::milliseconds limit) {
  std::string tool = codesign_tool().string();
  std::vector<std::string> args = {tool, "--verify", "--strict", "-R", requirement, path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(null);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  if (pidfd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) {
        exited = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
  }
  if (!exited) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tw::platform
