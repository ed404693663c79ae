#include "platform/src/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/fd.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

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

// A keeper's handler: the parent-death signal only has to end its wait.
void keeper_woken(int) {}

constexpr std::size_t kMaxMark = 64;

// "TARNWELL_GUARD=<mark>" as it appears in an environment, in a buffer of
// its own so that a forked copy can use it without allocating.
struct MarkEntry {
  char text[kGuardMarkName.size() + 1 + kMaxMark + 1] = {};  // NUL-terminated
  std::size_t size = 0;
};

MarkEntry mark_entry(std::string_view mark) {
  MarkEntry e;
  if (!valid_guard_mark(mark)) return e;
  std::memcpy(e.text, kGuardMarkName.data(), kGuardMarkName.size());
  e.text[kGuardMarkName.size()] = '=';
  std::memcpy(e.text + kGuardMarkName.size() + 1, mark.data(), mark.size());
  e.size = kGuardMarkName.size() + 1 + mark.size();
  return e;
}

// Reads file `name` of folder `dir` into `buf` (at most n - 1 bytes, NUL
// added); the byte count, or -1.
ssize_t read_small(int dir, const char* name, char* buf, std::size_t n) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = 0;
  while (static_cast<std::size_t>(got) < n - 1) {
    const ssize_t r = ::read(fd, buf + got, n - 1 - static_cast<std::size_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  ::close(fd);
  buf[got] = '\0';
  return got;
}

// A process's state letter and start time (clock ticks after boot), from
// the "stat" file of its /proc folder.
bool read_state(int dir, char& state, unsigned long long& start) {
  char buf[1024];
  const ssize_t n = read_small(dir, "stat", buf, sizeof buf);
  if (n <= 0) return false;
  // The command name, in parentheses, may hold anything: the fields start
  // after the last ")". The state is field 3, the start time field 22.
  const char* p = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i)
    if (buf[i] == ')') {
      p = buf + i;
      break;
    }
  if (!p || p + 2 >= buf + n) return false;
  p += 2;
  state = *p;
  for (int field = 3; field < 22; ++field) {
    while (*p && *p != ' ') ++p;
    if (!*p) return false;
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  start = 0;
  for (; *p >= '0' && *p <= '9'; ++p) start = start * 10 + static_cast<unsigned long long>(*p - '0');
  return true;
}

// Whether the "environ" file of `dir` holds `entry` as one whole entry.
bool environ_has(int dir, const MarkEntry& entry) {
  const int fd = ::openat(dir, "environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  // Bytes of `entry` matched so far in the current entry; -1 once it differs.
  long matched = 0;
  const long want = static_cast<long>(entry.size);
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = buf[i];
      if (c == '\0') {
        found = matched == want;
        matched = 0;
      } else if (matched >= 0 && matched < want && c == entry.text[matched]) {
        ++matched;
      } else {
        matched = -1;
      }
    }
    if (found) break;
  }
  ::close(fd);
  return found || matched == want;
}

struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Calls f(pidfd, state) for every process of this user but the caller whose
// environment holds `entry` and that started at or after `since`. The pidfd
// is opened after the process's /proc folder and before anything is read
// through it, so what was read is the pidfd's process (a signal to an ended
// one fails).
template <typename F>
void each_marked(const MarkEntry& entry, unsigned long long since, F&& f) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->reclen;
      pid_t pid = 0;
      const char* c = d->name;
      for (; *c >= '0' && *c <= '9' && pid < 100'000'000; ++c) pid = pid * 10 + (*c - '0');
      if (*c || pid <= 0 || pid == self) continue;
      // The folder belongs to the process's user (root when the process
      // cannot be read by others of its user, such as a set-user-id one).
      // It stays bound to the process it was opened for: once that one has
      // ended, nothing can be read through it, even if its pid is reused.
      const int dir = ::openat(proc, d->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      struct stat st {};
      const int pidfd = ::fstat(dir, &st) == 0 && st.st_uid == me ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
      char state = 0;
      unsigned long long start = 0;
      if (pidfd >= 0 && read_state(dir, state, start) && state != 'Z' && state != 'X' && start >= since &&
          environ_has(dir, entry))
        f(pidfd, state);
      if (pidfd >= 0) ::close(pidfd);
      ::close(dir);
    }
  }
  ::close(proc);
}

void nap_ms(long ms) {
  struct timespec t {0, ms * 1'000'000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// How many passes stopping the marked processes may take before they are
// killed anyway (each after a 1 ms nap): a process about to fork is stopped
// in the next pass, its new child in the one after.
constexpr int kStopPasses = 200;

std::size_t end_marked(const MarkEntry& entry, unsigned long long since) {
  if (entry.size == 0) return 0;
  for (int pass = 0; pass < kStopPasses; ++pass) {
    bool running = false;
    each_marked(entry, since, [&](int pidfd, char state) {
      if (state == 'T' || state == 't') return;
      running = true;
      signal_pidfd(pidfd, SIGSTOP);
    });
    if (!running) break;
    nap_ms(1);
  }
  std::size_t killed = 0;
  each_marked(entry, since, [&](int pidfd, char) {
    if (signal_pidfd(pidfd, SIGKILL) == 0) ++killed;
  });
  return killed;
}

// Starts the keeper of `group`: a copy of this process that joins the group,
// closes every descriptor and sleeps until the parent-death signal tells it
// the daemon is gone; then it ends the processes carrying `mark` and kills
// the group (itself included). Being a member, it keeps the group id from
// reuse while it waits. Gives its pid, or -1 when none could be started.
pid_t start_keeper(pid_t group, int first_rt_signal, const MarkEntry& mark) {
  const pid_t daemon = ::getpid();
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
  // The signal stays blocked but while waiting for it, so that it cannot
  // come between the check and the wait.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, sig);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction woken {};
  woken.sa_handler = keeper_woken;
  ::sigaction(sig, &woken, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0) ::_exit(0);
  sigset_t none;
  sigemptyset(&none);
  // The daemon may have died before the signal was armed.
  while (::getppid() == daemon) ::sigsuspend(&none);
  // The marked processes first (the group's members among them): the keeper
  // is still a member, so the group id cannot have been reused when the
  // group's turn comes.
  end_marked(mark, 0);
  ::kill(0, SIGKILL);
  ::_exit(0);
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
  const bool guard = s.guard && s.group == SpawnSpec::Group::own;
  const bool marked = guard && !s.mark.empty();
  if (marked && !valid_guard_mark(s.mark)) throw sys_error(EINVAL);
  const MarkEntry mark = marked ? mark_entry(s.mark) : MarkEntry{};
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (s.env || marked) {
    // A mark the environment already carries (the daemon may itself run
    // under another one) gives way to this program's.
    auto add = [&](const char* e) {
      const std::string_view v(e);
      if (!marked || !(v.size() > kGuardMarkName.size() && v.starts_with(kGuardMarkName) &&
                       v[kGuardMarkName.size()] == '='))
        envp.push_back(const_cast<char*>(e));
    };
    if (s.env) {
      for (const auto& e : *s.env) add(e.c_str());
    } else {
      for (char** e = environ; *e; ++e) add(*e);
    }
    if (marked) envp.push_back(const_cast<char*>(mark.text));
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
  if (guard) {
    const pid_t keeper = start_keeper(pid, first_rt_signal, mark);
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

bool valid_guard_mark(std::string_view mark) {
  if (mark.empty() || mark.size() > kMaxMark) return false;
  for (const char c : mark)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

std::size_t end_marked_processes(std::string_view mark, unsigned long long since) {
  return end_marked(mark_entry(mark), since);
}

pid_t spawn_process(const SpawnSpec& spec, pid_t* keeper) {
  static Starter* starter = new Starter();  // never destroyed: its thread runs until the process ends
  return starter->run(spec, keeper);
}

}  // namespace tw::platform
