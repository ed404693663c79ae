#include "platform/src/run_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/fd.hpp"

extern char** environ;

namespace tw::platform {
namespace {

void make_pipe(Fd& r, Fd& w) {
  if (!open_pipe(r, w)) throw sys_error(errno);
}

// One write into the tool's standard input. A tool that has closed it gives
// EPIPE here rather than a SIGPIPE that would end the whole process: the
// signal is blocked on this thread for the write and a SIGPIPE it raised is
// taken back before the mask is restored.
ssize_t write_input(int fd, std::string_view data) {
  sigset_t pipe_sig, old, pending;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t w = ::write(fd, data.data(), data.size());
  const int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_sig, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

// Writes what the ready input pipe takes; closes it once all went in or a
// write failed (the errno kept in `res.input_error`).
void feed_input(Fd& in_w, std::string_view& pending, ToolResult& res) {
  const ssize_t w = write_input(in_w.fd, pending);
  if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
  if (w < 0 && errno != EAGAIN && errno != EINTR) {
    res.input_error = errno;
    in_w.reset();
  } else if (pending.empty()) {
    in_w.reset();
  }
}

// Ends a tool that has not been reaped: its whole group when it leads one.
void kill_tool(pid_t pid, SpawnSpec::Group group) {
  if (group != SpawnSpec::Group::inherit) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what waits on the non-blocking pipe into `to`; closes it at its end
// or on a read error.
void drain(Fd& fd, std::string& to) {
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buf, sizeof buf);
    if (got > 0) {
      to.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

// The rest of a run under a ToolWatch: output and input are moved while the
// exit and the deadline are checked every `watch.every`.
ToolResult watch_tool(const std::string& program, pid_t pid, Fd& out_r, Fd& err_r, Fd& in_w, std::string_view pending,
                      const ToolOptions& opts) {
  const ToolWatch& watch = *opts.watch;
  if (out_r.fd >= 0) ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  if (err_r.fd >= 0) ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);
  const int wait_ms = watch.clock_waits ? 0 : static_cast<int>(watch.every.count());
  ToolResult res;
  int status = 0;
  bool exited = false;
  // Moves what is ready, waiting at most `ms` for something to be.
  auto pump = [&](int ms) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (::poll(fds, n, ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.fd) {
        feed_input(in_w, pending, res);
      } else if (fds[i].fd == out_r.fd) {
        drain(out_r, res.out);
      } else {
        drain(err_r, res.err);
      }
    }
  };
  for (;;) {
    pump(wait_ms);
    if (opts.max_out && res.out.size() > *opts.max_out) {
      res.out.resize(*opts.max_out + 1);
      res.out_over = true;
      if (!exited) {
        kill_tool(pid, opts.group);
        reap(pid, status);
      }
      break;
    }
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
      } else if (r < 0 && errno != EINTR) {
        const int err = errno;
        if (err != ECHILD) {
          kill_tool(pid, opts.group);
          reap(pid, status);
        }
        throw sys_error(err).context(fmt::format("cannot wait for {}", program));
      }
    }
    if (exited && (!watch.until_output_end || (out_r.fd < 0 && err_r.fd < 0))) break;
    if (tw::SteadyClock::now() >= watch.deadline) {
      if (!exited) {
        kill_tool(pid, opts.group);
        reap(pid, status);
      }
      throw Error(fmt::format("{} did not finish in time", program));
    }
    if (watch.clock_waits) tw::sleep_for(watch.every);
  }
  // What it wrote before it exited; a process it started that keeps the
  // output open ends nothing here.
  if (!res.out_over) {
    if (out_r.fd >= 0) drain(out_r, res.out);
    if (err_r.fd >= 0) drain(err_r, res.err);
  }
  res.exited = WIFEXITED(status);
  res.status = res.exited ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args, const ToolOptions& opts) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  try {
    if (!opts.quiet) make_pipe(out_r, out_w);
    if (!opts.quiet && !opts.quiet_err) make_pipe(err_r, err_w);
    if (opts.input) make_pipe(in_r, in_w);
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot run {}", program));
  }

  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.group = opts.group;
  std::vector<std::string> env_text;
  if (opts.environment) {
    spec.env = opts.environment;
  } else if (!opts.env.empty()) {
    auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const auto& mine : opts.env) replaced = replaced || name_of(mine) == name_of(entry);
      if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), opts.env.begin(), opts.env.end());
    spec.env = &env_text;
  }
  spec.in = opts.input ? in_r.fd : -1;
  spec.out = opts.quiet ? -1 : out_w.fd;
  spec.err = opts.quiet || opts.quiet_err ? -1 : err_w.fd;
  pid_t pid = 0;
  try {
    pid = spawn_process(spec);
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot run {}", program));
  }
  out_w.reset();
  err_w.reset();
  in_r.reset();

  ToolResult res;
  std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
  if (in_w.fd >= 0) {
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    if (pending.empty()) in_w.reset();
  }
  if (opts.watch) return watch_tool(program, pid, out_r, err_r, in_w, pending, opts);
  auto deadline = opts.timeout ? std::optional(std::chrono::steady_clock::now() + *opts.timeout) : std::nullopt;
  bool killed = false;
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && deadline) {
      kill_tool(pid, opts.group);
      killed = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.fd) {
        feed_input(in_w, pending, res);
        continue;
      }
      char buf[16384];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_r.fd ? res.out : res.err).append(buf, static_cast<size_t>(got));
        if (opts.max_out && res.out.size() > *opts.max_out) {
          res.out.resize(*opts.max_out + 1);
          res.out_over = true;
          kill_tool(pid, opts.group);
          out_r.reset();
          err_r.reset();
          in_w.reset();
          break;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out_r.fd ? out_r : err_r).reset();
      }
    }
  }
  int status = 0;
  reap(pid, status);
  if (killed) {
    if (opts.group != SpawnSpec::Group::inherit) ::kill(-pid, SIGKILL);
    throw Error(fmt::format("{} did not finish within {}ms", program, opts.timeout->count()));
  }
  res.exited = WIFEXITED(status);
  res.status = res.exited ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace tw::platform
