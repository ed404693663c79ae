#include "platform/src/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/fd.hpp"

extern char** environ;

namespace tw::platform {
namespace {

// A descriptor moved to 3 or above (close-on-exec), so that placing the
// standard streams in a child never overwrites it.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (n < 0) throw sys_error(err);
  return n;
}

// Resets every signal to its default and empties the mask; only
// async-signal-safe calls, for a forked child.
void default_signals(int first_rt_signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // The C library refuses to touch the signals it reserves for its threads
  // (32 and 33 on Linux), yet a parent such as make may leave them ignored
  // and an ignored disposition survives exec: reset them with the system call.
  for (int sig = 32; sig < first_rt_signal; ++sig) {
    unsigned char zero[64] = {};  // a kernel sigaction of all zeroes is SIG_DFL, no flags, no mask
    ::syscall(SYS_rt_sigaction, sig, zero, nullptr, sizeof(std::uint64_t));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Looks `name` up through the daemon's PATH as the shell would.
std::string find_program(const std::string& name) {
  if (name.empty()) throw sys_error(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int last = ENOENT;
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) last = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw sys_error(last);
}

// The signal the kernel sends a keeper when the starter thread, and so the
// daemon, is gone; one that no program has a reason to send.
int keeper_signal() { return SIGRTMAX; }

pid_t g_daemon = 0;  // the daemon's pid, as a keeper's handler compares it

// A keeper's handler: the parent-death signal means the daemon has died
// when the keeper has been handed to another parent; then the group goes.
void keeper_woken(int) {
  if (::getppid() != g_daemon) ::kill(0, SIGKILL);
}

// Starts the keeper of `group`: a copy of this process that joins the group,
// closes every descriptor and sleeps until the parent-death signal tells it
// the daemon is gone; then it kills the group (itself included). Being a
// member, it keeps the group id from reuse while it waits. Gives its pid, or
// -1 when none could be started.
pid_t start_keeper(pid_t group, int first_rt_signal) {
  g_daemon = ::getpid();
  const int sig = keeper_signal();
  // The keeper is a copy of this process and so starts with every descriptor
  // it has, the program's pipe ends included: until the keeper has closed
  // them, a program that closes its input still has a reader there, and a
  // write to it succeeds. The start waits for the end of this pipe, which the
  // keeper closes last.
  int closed[2];
  if (::pipe2(closed, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(closed[0]);
    ::close(closed[1]);
    return -1;
  }
  if (pid > 0) {
    ::close(closed[1]);
    char c;
    while (::read(closed[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(closed[0]);
    // Joined before the start returns (either side may get there first), so
    // that no signal to the group can miss it.
    if (::setpgid(pid, group) != 0 && ::getpgid(pid) != group) ::kill(pid, SIGKILL);
    return pid;
  }
  default_signals(first_rt_signal);
  if (::setpgid(0, group) != 0 && ::getpgid(0) != group) ::_exit(0);
  const unsigned keep = static_cast<unsigned>(closed[1]);
  if (keep > 0) ::close_range(0, keep - 1, 0);
  ::close_range(keep + 1, ~0u, 0);
  ::close(closed[1]);
  struct sigaction woken {};
  woken.sa_handler = keeper_woken;
  ::sigaction(sig, &woken, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0) ::_exit(0);
  keeper_woken(sig);  // the daemon may have died before the signal was armed
  for (;;) ::pause();
}

// Forks and executes one program; runs on the starter thread.
pid_t start(const SpawnSpec& s, pid_t& keeper_out, std::vector<pid_t>& keepers) {
  const std::string program = find_program(s.program);
  if (s.argv.empty()) throw sys_error(EINVAL);
  std::vector<char*> argv;
  for (const auto& a : s.argv) {
    if (a.find('\0') != std::string::npos) throw sys_error(EINVAL);
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (s.env) {
    for (const auto& e : *s.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }
  Fd null;
  if (s.in < 0 || s.out < 0 || s.err < 0) {
    null.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null.fd < 0) throw sys_error(errno);
    null.fd = above_std(null.fd);
  }
  const int fds[3] = {s.in < 0 ? null.fd : s.in, s.out < 0 ? null.fd : s.out, s.err < 0 ? null.fd : s.err};
  Fd err_r, err_w;
  if (!open_pipe(err_r, err_w)) throw sys_error(errno);
  err_r.fd = above_std(err_r.fd);
  err_w.fd = above_std(err_w.fd);
  const char* cwd = s.cwd.empty() ? nullptr : s.cwd.c_str();
  const int first_rt_signal = SIGRTMIN;
  const pid_t parent = ::getpid();

  // Between fork and exec the child makes only async-signal-safe calls.
  const pid_t pid = ::fork();
  if (pid < 0) throw sys_error(errno);
  if (pid == 0) {
    auto die = [&](int e) {
      ssize_t ignored = ::write(err_w.fd, &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The daemon may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    if (s.group == SpawnSpec::Group::session) {
      if (::setsid() < 0) die(errno);
    } else if (s.group == SpawnSpec::Group::own && ::setpgid(0, 0) < 0) {
      die(errno);
    }
    default_signals(first_rt_signal);
    // The standard streams, from descriptors that may themselves be 0 to 2.
    int src[3];
    for (int i = 0; i < 3; ++i) {
      src[i] = fds[i];
      if (src[i] < 3) src[i] = ::fcntl(src[i], F_DUPFD, 3);
      if (src[i] < 0) die(errno);
    }
    for (int i = 0; i < 3; ++i)
      if (::dup2(src[i], i) < 0) die(errno);
    if (cwd && ::chdir(cwd) < 0) die(errno);
    // Nothing above the standard streams goes along, but the error pipe,
    // which closes on exec.
    if (err_w.fd > 3) ::close_range(3, static_cast<unsigned>(err_w.fd) - 1, 0);
    ::close_range(static_cast<unsigned>(err_w.fd) + 1, ~0u, 0);
    ::execve(program.c_str(), argv.data(), envp_ptr);
    die(errno);
  }
  err_w.reset();
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(err_r.fd, &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw sys_error(child_err);
  }
  if (s.guard && s.group == SpawnSpec::Group::own) {
    const pid_t keeper = start_keeper(pid, first_rt_signal);
    if (keeper > 0) {
      keepers.push_back(keeper);
      keeper_out = keeper;
    }
  }
  return pid;
}

// The thread that starts every program, for the life of the process. It
// also reaps the keepers once their group has ended.
class Starter {
 public:
  Starter() {
    std::thread([this] { loop(); }).detach();
  }

  pid_t run(const SpawnSpec& s, pid_t* keeper) {
    Job job{&s};
    {
      std::lock_guard l(mu_);
      queue_.push_back(&job);
    }
    cv_.notify_all();
    std::unique_lock l(mu_);
    done_cv_.wait(l, [&] { return job.done; });
    if (job.error) std::rethrow_exception(job.error);
    if (keeper) *keeper = job.keeper;
    return job.pid;
  }

 private:
  struct Job {
    const SpawnSpec* spec;
    pid_t pid = -1;
    pid_t keeper = 0;
    std::exception_ptr error;
    bool done = false;
  };

  void loop() {
    // Signals go to the other threads; children get an empty mask anyway.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pid_t> keepers;
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait_for(l, std::chrono::seconds(1), [&] { return !queue_.empty(); });
      while (!queue_.empty()) {
        Job* job = queue_.front();
        queue_.pop_front();
        l.unlock();
        try {
          job->pid = start(*job->spec, job->keeper, keepers);
        } catch (...) {
          job->error = std::current_exception();
        }
        l.lock();
        job->done = true;
        done_cv_.notify_all();
      }
      std::erase_if(keepers, [](pid_t k) {
        const pid_t r = ::waitpid(k, nullptr, WNOHANG);
        return r == k || (r < 0 && errno == ECHILD);
      });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Job*> queue_;
};

}  // namespace

pid_t spawn_process(const SpawnSpec& spec, pid_t* keeper) {
  static Starter* starter = new Starter();  // never destroyed: its thread runs until the process ends
  return starter->run(spec, keeper);
}

}  // namespace tw::platform
