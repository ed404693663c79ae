#include "tw-agent/src/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/src/spawn.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/timer.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tw_agent {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::posix::stream_descriptor;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// UTF-8

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
      if (cp < 2) return false;  // overlong
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += n + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    // Longest valid prefix sequence starting at i (1..4 bytes).
    bool ok = false;
    for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (valid_utf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        ok = true;
        break;
      }
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Small helpers

bool is_scrubbed_env_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "CLAUDECODE",           "CODEX_SANDBOX",          "CODEX_THREAD_ID",
      "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_AGENT_SDK_VERSION",
      "CODEX_SANDBOX_NETWORK_DISABLED"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

Launcher launcher(const fs::path& program) { return Launcher{program, {}}; }

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Moves a descriptor to 3 or above so that placing the standard streams in
// the child can never overwrite another of our descriptors.
Fd above_std(int fd) {
  if (fd > 2) return Fd(fd);
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (n < 0) throw tw::sys_error(err, "cannot duplicate descriptor");
  return Fd(n);
}

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw tw::sys_error(errno, "cannot create pipe");
  Fd r = above_std(fds[0]);
  Fd w = above_std(fds[1]);
  return {std::move(r), std::move(w)};
}

Fd open_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw tw::sys_error(errno, "cannot open /dev/null");
  return above_std(fd);
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void ignore_sigpipe_once() {
  // A write to a pipe whose reader has gone must give EPIPE, not end the daemon.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct RawSpawn {
  const fs::path& program;
  const std::vector<std::string>& args;
  const fs::path* cwd = nullptr;  // null: the daemon's folder
  const EnvMap* env = nullptr;    // null: the daemon's environment
  bool new_session = false;
  int in = -1, out = -1, err = -1;
  bool scrub = true;   // leave out the names of is_scrubbed_env_name
  bool guard = false;  // a keeper ends the group if the daemon dies
  pid_t* keeper = nullptr;  // receives the keeper's pid
  std::string mark;         // with guard: what the program's descendants carry (spawn.hpp)
};

// Starts a program in a new process group (or session) through the one
// starter of the platform layer: default signal dispositions, an empty
// signal mask, only descriptors 0, 1 and 2 open, ended with the daemon.
pid_t raw_spawn(const RawSpawn& r) {
  auto fail = [&](int e) { return tw::sys_error(e).context(fmt::format("failed to start {}", r.program.string())); };
  std::string prog = r.program.string();
  // A relative program path would otherwise be resolved inside the child's new working folder.
  if (!prog.empty() && prog.find('/') != std::string::npos && prog.front() != '/') {
    std::error_code ec;
    auto abs = fs::absolute(r.program, ec);
    if (!ec) prog = abs.string();
  }
  tw::platform::SpawnSpec spec;
  // A bare name is a file in the program's working folder, as execve takes it.
  spec.program = prog.find('/') == std::string::npos ? "./" + prog : prog;
  spec.argv.reserve(r.args.size() + 1);
  spec.argv.push_back(prog);
  for (const auto& a : r.args) {
    if (a.find('\0') != std::string::npos) throw fail(EINVAL);
    spec.argv.push_back(a);
  }
  std::vector<std::string> env_s;
  if (r.env) {
    env_s.reserve(r.env->size());
    for (const auto& [k, v] : *r.env) {
      // A name that is empty or holds "=" or NUL cannot be passed faithfully; leave it out.
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos || (r.scrub && is_scrubbed_env_name(k)))
        continue;
      env_s.push_back(k + "=" + v);
    }
    spec.env = &env_s;
  }
  if (r.cwd) spec.cwd = r.cwd->string();
  spec.group = r.new_session ? tw::platform::SpawnSpec::Group::session : tw::platform::SpawnSpec::Group::own;
  spec.in = r.in;
  spec.out = r.out;
  spec.err = r.err;
  spec.guard = r.guard;
  spec.mark = r.mark;
  try {
    return tw::platform::spawn_process(spec, r.keeper);
  } catch (const tw::Error& e) {
    throw e.context(fmt::format("failed to start {}", r.program.string()));
  }
}

// Opens a pidfd for a child we just started; on failure the child is killed and reaped.
Fd track(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw tw::Error("child exited before it could be tracked");
  }
  return above_std(fd);
}

// Reaps a child that has exited; nothing when it has not exited yet.
std::optional<siginfo_t> try_reap(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
    return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;
  return info;
}

// Reaps `pid` on the blocking pool after it was sent SIGKILL.
void reap_in_background(pid_t pid) {
  asio::post(tw::blocking_pool(), [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
}

class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  Task<void> lock() { co_await ch_.async_send(error_code{}, asio::use_awaitable); }
  void unlock() {
    ch_.try_receive([](error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

struct Unlock {
  AsyncMutex* m;
  ~Unlock() { m->unlock(); }
};

using Reply = asio::experimental::concurrent_channel<void(error_code, int)>;
using InputQueue = asio::experimental::concurrent_channel<void(error_code, std::string, std::shared_ptr<Reply>)>;

using Done = asio::experimental::concurrent_channel<void(error_code)>;

struct Tail {
  explicit Tail(const asio::any_io_executor& ex) : done(ex, 1) {}
  mutable std::mutex mu;
  std::deque<std::string> lines;
  Done done;  // closed when the standard-error reader has ended
};

constexpr size_t kInputCapacity = 256;
constexpr size_t kTailLines = 60;

Task<void> input_writer(std::shared_ptr<InputQueue> q, std::shared_ptr<stream_descriptor> in) {
  for (;;) {
    auto [ec, line, reply] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    line.push_back('\n');
    error_code wec;
    co_await asio::async_write(*in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, wec));
    if (reply) reply->try_send(error_code{}, wec ? wec.value() : 0);
    if (wec) break;
  }
  // Close standard input, then tell every line still queued that nobody will write it.
  error_code ignored;
  in->close(ignored);
  auto drain = [&] {
    while (q->try_receive([](error_code, std::string, std::shared_ptr<Reply> r) {
      if (r) r->close();
    })) {
    }
  };
  drain();
  q->close();
}

Task<void> stderr_reader(StdoutLines lines, std::string name, std::shared_ptr<Tail> tail, uint32_t pid) {
  try {
    for (;;) {
      std::optional<std::string> line;
      try {
        line = co_await lines.next();
      } catch (const LineTooLong&) {
        continue;  // read past; the program's later lines are still drained
      }
      if (!line) break;
      if (tw::log::enabled(tw::log::Level::debug, "tw_agent::stderr"))
        tw::log::write(tw::log::Level::debug, "tw_agent::stderr", fmt::format("{}: {}", name, *line),
                       {{"pid", std::to_string(pid)}});
      std::lock_guard lk(tail->mu);
      if (tail->lines.size() >= kTailLines) tail->lines.pop_front();
      tail->lines.push_back(std::move(*line));
    }
  } catch (...) {
    // A read error or invalid text ends the reader quietly; the tail keeps what it has.
  }
  tail->done.close();
}

}  // namespace

// ---------------------------------------------------------------------------
// StdoutLines

namespace {
std::atomic<std::size_t> g_line_peak{0};

void note_line_bytes(std::size_t held) {
  std::size_t seen = g_line_peak.load(std::memory_order_relaxed);
  while (held > seen && !g_line_peak.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
  }
}
}  // namespace

std::size_t line_bytes_peak() { return g_line_peak.load(std::memory_order_relaxed); }
void reset_line_bytes_peak() { g_line_peak.store(0, std::memory_order_relaxed); }

LineTooLong::LineTooLong(uint64_t bytes, std::size_t limit)
    : tw::Error(fmt::format("line too long ({} bytes, at most {})", bytes, limit)), bytes_(bytes) {}

struct StdoutLines::Impl {
  stream_descriptor fd;
  std::vector<char> chunk;
  std::size_t max_line;
  size_t pos = 0, len = 0;
  std::string partial;
  bool eof = false;
  // Set while reading past an overlong line: its length so far.
  std::optional<uint64_t> skipping;
};

StdoutLines::StdoutLines(stream_descriptor fd, std::size_t buffer_size, std::size_t max_line)
    : impl_(std::make_unique<Impl>(Impl{std::move(fd), std::vector<char>(buffer_size), max_line})) {}
StdoutLines::StdoutLines(StdoutLines&&) noexcept = default;
StdoutLines& StdoutLines::operator=(StdoutLines&&) noexcept = default;
StdoutLines::~StdoutLines() = default;

Task<std::optional<std::string>> StdoutLines::next() {
  Impl& s = *impl_;
  auto finish = [](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) throw tw::Error("stream did not contain valid UTF-8");
  };
  // The line outgrew the limit: what was kept of it goes, and the rest is
  // counted, not kept, until its end.
  auto start_skipping = [&s](size_t more) {
    s.skipping = s.partial.size() + more;
    std::string().swap(s.partial);
  };
  // Room for `more` bytes, growing as usual but never past the limit: a
  // line at the limit holds no more than that.
  auto grow = [&s](size_t more) {
    const size_t need = s.partial.size() + more;
    if (s.partial.capacity() >= need) return;
    // A fresh string gets exactly the capacity asked for (a reserve on the
    // old one may double it past the limit).
    std::string bigger;
    bigger.reserve(std::min(std::max(2 * s.partial.capacity(), need), s.max_line));
    bigger.append(s.partial);
    s.partial.swap(bigger);
  };
  auto too_long = [&s] {
    const uint64_t bytes = *s.skipping;
    s.skipping.reset();
    return LineTooLong(bytes, s.max_line);
  };
  for (;;) {
    if (s.pos < s.len) {
      const char* b = s.chunk.data() + s.pos;
      size_t avail = s.len - s.pos;
      const void* nlp = std::memchr(b, '\n', avail);
      const size_t k = nlp ? static_cast<size_t>(static_cast<const char*>(nlp) - b) : avail;
      if (s.skipping) {
        *s.skipping += k;
        s.pos += nlp ? k + 1 : k;
        if (nlp) throw too_long();
        continue;
      }
      if (s.partial.size() + k > s.max_line) {
        start_skipping(k);
        s.pos += nlp ? k + 1 : k;
        if (nlp) throw too_long();
        continue;
      }
      if (nlp) {
        std::string line;
        if (s.partial.empty()) {
          line.assign(b, k);
        } else {
          grow(k);
          s.partial.append(b, k);
          line = std::move(s.partial);
          s.partial = std::string();
        }
        note_line_bytes(line.capacity());
        s.pos += k + 1;
        finish(line);
        co_return line;
      }
      grow(avail);
      s.partial.append(b, avail);
      note_line_bytes(s.partial.capacity());
      s.pos = s.len;
    }
    if (s.eof) {
      if (s.skipping) throw too_long();
      if (s.partial.empty()) co_return std::nullopt;
      std::string line = std::move(s.partial);
      s.partial = std::string();
      finish(line);
      co_return line;
    }
    error_code ec;
    size_t n = co_await s.fd.async_read_some(asio::buffer(s.chunk), asio::redirect_error(asio::use_awaitable, ec));
    s.pos = 0;
    s.len = n;
    if (ec == asio::error::eof) {
      s.eof = true;
    } else if (ec) {
      throw tw::Error("cannot read provider output", {fmt::format("{} (os error {})", ec.message(), ec.value())});
    }
  }
}

// ---------------------------------------------------------------------------
// ChildProc

namespace {
// The journal's two ends (defined with the /proc readers below).
void journal_started(pid_t pid, const std::string& mark);
void journal_ended(pid_t pid);
}  // namespace

struct ChildProc::State {
  explicit State(const asio::any_io_executor& e) : ex(e), child_mu(e) {}
  asio::any_io_executor ex;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<Tail> tail;
  AsyncMutex child_mu;            // held across the waits of kill and wait_exit
  std::optional<stream_descriptor> pidfd;  // the child handle; empty once reaped
  std::mutex sig_mu;              // guards `reaped` against signalling a reused pid
  bool reaped = false;
  pid_t keeper = 0;               // the group's keeper (platform/src/spawn.hpp), not part of the program
  std::string mark;               // the guard mark in the program's environment
  std::optional<stream_descriptor> keeper_fd;  // its pidfd, to wait for its end
};

ChildProc::Spawned ChildProc::spawn(const asio::any_io_executor& ex, const fs::path& program,
                                    const std::vector<std::string>& args, const fs::path& cwd, const EnvMap& env) {
  ignore_sigpipe_once();
  auto [in_r, in_w] = make_pipe();
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  pid_t keeper = 0;
  RawSpawn spec{program, args, &cwd, &env, false, in_r.fd, out_w.fd, err_w.fd};
  spec.guard = true;
  spec.keeper = &keeper;
  // A fresh random mark per program: nothing else carries it, so whatever
  // carries it descends from this program.
  spec.mark = tw::random_token(16);
  pid_t pid = raw_spawn(spec);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  Fd pidfd = track(pid);
  journal_started(pid, spec.mark);

  auto proc = std::shared_ptr<ChildProc>(new ChildProc());
  proc->pid_ = static_cast<uint32_t>(pid);
  auto st = std::make_shared<State>(ex);
  proc->st_ = st;
  st->keeper = keeper;
  st->mark = spec.mark;
  if (keeper > 0) {
    const int kfd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
    if (kfd >= 0) st->keeper_fd.emplace(ex, above_std(kfd).release());
  }
  st->pidfd.emplace(ex, pidfd.release());

  set_nonblocking(in_w.fd);
  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);
  auto in = std::make_shared<stream_descriptor>(ex, in_w.release());
  st->input = std::make_shared<InputQueue>(ex, kInputCapacity);
  tw::spawn(ex, input_writer(st->input, in), "provider input writer");

  st->tail = std::make_shared<Tail>(ex);
  std::string name = lossy_utf8(program.filename().string());
  tw::spawn(ex, stderr_reader(StdoutLines(stream_descriptor(ex, err_r.release()), 8192), name, st->tail, proc->pid_),
            "provider stderr reader");

  return Spawned{std::move(proc), StdoutLines(stream_descriptor(ex, out_r.release()), 262'144)};
}

ChildProc::~ChildProc() {
  if (!st_) return;
  st_->input->close();
  std::lock_guard lk(st_->sig_mu);
  if (!st_->reaped && st_->pidfd) {
    // Released while the program may still run: stop its whole group.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    st_->reaped = true;
    reap_in_background(static_cast<pid_t>(pid_));
    journal_ended(static_cast<pid_t>(pid_));
  }
}

void ChildProc::signal_group(int sig) {
  std::lock_guard lk(st_->sig_mu);
  if (!st_->reaped) ::kill(-static_cast<pid_t>(pid_), sig);
}

pid_t ChildProc::keeper() const { return st_ ? st_->keeper : 0; }

Task<void> ChildProc::write_line(std::string line) {
  auto st = st_;
  enum class Outcome { ok, not_accepting, writer_stopped, failed } outcome = Outcome::ok;
  int err = 0;
  bool done = co_await within(5s, [](std::shared_ptr<State> st, std::string line, Outcome& outcome,
                                     int& err) -> Task<void> {
    auto reply = std::make_shared<Reply>(st->ex, 1);
    auto [sec] = co_await st->input->async_send(error_code{}, std::move(line), reply,
                                                asio::as_tuple(asio::use_awaitable));
    if (sec) {
      if (sec == asio::error::operation_aborted) throw boost::system::system_error(sec);
      outcome = Outcome::not_accepting;
      co_return;
    }
    auto [rec, code] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    if (rec) {
      if (rec == asio::error::operation_aborted) throw boost::system::system_error(rec);
      outcome = Outcome::writer_stopped;
      co_return;
    }
    if (code != 0) {
      outcome = Outcome::failed;
      err = code;
    }
  }(st, std::move(line), outcome, err));
  if (!done) {
    signal_group(SIGKILL);
    co_await kill();
    throw tw::Error("provider input write timed out; process stopped");
  }
  switch (outcome) {
    case Outcome::ok:
      co_return;
    case Outcome::not_accepting:
      throw tw::Error("provider process is not accepting input");
    case Outcome::writer_stopped:
      throw tw::Error("provider input writer stopped");
    case Outcome::failed:
      throw tw::Error("provider input write failed", {fmt::format("{} (os error {})", std::strerror(err), err)});
  }
}

namespace {

// Waits until the child behind `pidfd` has exited (without reaping it).
Task<void> wait_exited(stream_descriptor& pidfd) {
  co_await pidfd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

// How long a stop waits for the rest of the group to end after its SIGKILL.
constexpr auto kGroupEndWait = 2s;

// One process as /proc/N/stat shows it. `start` (clock ticks since boot)
// tells a reused pid apart from the process that had it before.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = 0;
  unsigned long long start = 0;
};

std::optional<ProcStat> read_stat(const fs::path& dir, pid_t pid) {
  Fd fd{::open((dir / "stat").c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  std::array<char, 1024> buf{};
  const ssize_t n = ::read(fd.fd, buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  // After the command name in parentheses: state, parent, group, session,
  // terminal, its group, flags, four fault counts, four times, priority,
  // nice, threads, an unused field, then the start time.
  const std::string_view stat(buf.data(), static_cast<size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  ProcStat p;
  p.pid = pid;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(std::string(stat.substr(close + 2)).c_str(),
                  "%c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &p.state, &ppid,
                  &pgrp, &p.start) != 4)
    return std::nullopt;
  p.ppid = static_cast<pid_t>(ppid);
  p.pgrp = static_cast<pid_t>(pgrp);
  return p;
}

std::optional<ProcStat> read_stat(pid_t pid) { return read_stat(fs::path("/proc") / std::to_string(pid), pid); }

bool alive(const ProcStat& p) { return p.state != 'Z' && p.state != 'X'; }

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_stat(e.path(), static_cast<pid_t>(std::stol(name)))) out.push_back(*p);
  }
  return out;
}

// Whether a process of group `pgid` other than its leader (and its keeper,
// which the group's SIGKILL ends and the starter reaps) is still running (a
// zombie has ended).
bool others_in_group(pid_t pgid, pid_t keeper = 0) {
  for (const auto& p : all_processes())
    if (p.pid != pgid && p.pid != keeper && p.pgrp == pgid && alive(p)) return true;
  return false;
}

// The running descendants of group leader `root` that left its group: a
// program may start helpers in a session of their own, which the group's
// signals never reach. Taken while the tree still stands, since an orphan
// is handed to another parent.
std::vector<ProcStat> escaped_descendants(pid_t root) {
  const auto all = all_processes();
  std::unordered_map<pid_t, std::vector<const ProcStat*>> children;
  for (const auto& p : all) children[p.ppid].push_back(&p);
  std::vector<ProcStat> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (const ProcStat* c : children[parent]) {
      if (c->pgrp != root && alive(*c)) out.push_back(*c);
      todo.push_back(c->pid);
    }
  }
  return out;
}

// Whether the process `p` names still runs (not one that reused its pid).
bool still_running(const ProcStat& p) {
  const auto now = read_stat(p.pid);
  return now && now->start == p.start && alive(*now);
}

std::mutex journal_mu;
std::shared_ptr<const GroupJournal> journal;

std::shared_ptr<const GroupJournal> current_journal() {
  std::lock_guard l(journal_mu);
  return journal;
}

const std::string& boot_id() {
  static const std::string id = [] {
    std::string s;
    Fd fd{::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return s;
    std::array<char, 64> buf{};
    const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n > 0) s.assign(buf.data(), static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

void journal_started(pid_t pid, const std::string& mark) {
  auto j = current_journal();
  if (!j || !j->started) return;
  if (auto r = group_record(static_cast<uint32_t>(pid))) {
    r->mark = mark;
    try {
      j->started(*r);
    } catch (...) {
    }
  }
}

void journal_ended(pid_t pid) {
  auto j = current_journal();
  if (!j || !j->ended) return;
  try {
    j->ended(static_cast<uint32_t>(pid));
  } catch (...) {
  }
}

// Kills what the ended leader left in its group and waits (at most
// kGroupEndWait) until it has ended, so nothing of the program still runs,
// with its working folder and open files, once the stop returns. The
// leader must not be reaped yet: it keeps the group id from reuse.
// `escaped` (from escaped_descendants, taken before the stop began) go too,
// each with its own group when it leads one, and then whatever else carries
// the program's `mark` (one whose parent had already exited, so that init
// adopted it); those are killed, not waited for.
Task<void> end_rest_of_group(ChildProc& proc, const std::string& mark, const std::vector<ProcStat>& escaped = {}) {
  proc.signal_group(SIGKILL);
  for (const auto& p : escaped) {
    if (!still_running(p)) continue;
    if (p.pgrp == p.pid) ::kill(-p.pid, SIGKILL);
    ::kill(p.pid, SIGKILL);
  }
  if (!mark.empty()) {
    auto op = tw::run_blocking([mark] { return tw::platform::end_marked_processes(mark); });
    co_await std::move(op);
  }
  const pid_t pgid = static_cast<pid_t>(proc.pid());
  const pid_t keeper = proc.keeper();
  // An escaped group leader's own group (a shell's pipeline) was killed with
  // it and is waited for too.
  auto remaining = [&] {
    return others_in_group(pgid, keeper) || std::any_of(escaped.begin(), escaped.end(), [](const ProcStat& p) {
             return still_running(p) || (p.pgrp == p.pid && others_in_group(p.pid));
           });
  };
  if (!remaining()) co_return;
  tw::Timer timer(co_await asio::this_coro::executor);
  const auto until = tw::SteadyClock::now() + kGroupEndWait;
  while (remaining() && tw::SteadyClock::now() < until) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Waits (at most kGroupEndWait) for the group's keeper, which the group's
// SIGKILL ended, so nothing of the group runs once a stop returns.
static Task<void> keeper_ended(std::shared_ptr<ChildProc::State> st) {
  if (!st->keeper_fd) co_return;
  try {
    co_await within(kGroupEndWait, wait_exited(*st->keeper_fd));
  } catch (...) {
  }
  st->keeper_fd.reset();
  // Reaped here rather than by the starter thread's next sweep (up to a
  // second later), so nothing of the program, not even its keeper's exit
  // status, is left once a stop or a wait returns. Either reaper may get
  // there first; the other then finds no such child.
  ::waitpid(st->keeper, nullptr, WNOHANG);
}

Task<void> ChildProc::kill() {
  auto st = st_;
  co_await st->child_mu.lock();
  Unlock unlock{&st->child_mu};
  if (!st->pidfd) co_return;
  const auto escaped = escaped_descendants(static_cast<pid_t>(pid_));
  signal_group(SIGTERM);
  bool ended = true;
  try {
    ended = co_await within(3s, wait_exited(*st->pidfd));
  } catch (...) {
    ended = true;  // waiting failed: go on
  }
  if (!ended) {
    signal_group(SIGKILL);
    try {
      co_await wait_exited(*st->pidfd);
    } catch (...) {
    }
  }
  co_await end_rest_of_group(*this, st->mark, escaped);
  co_await keeper_ended(st);
  {
    std::lock_guard lk(st->sig_mu);
    // The leader has ended but is not reaped, so its group id cannot be
    // reused yet: whatever it left running in its group goes with it.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    auto info = try_reap(st->pidfd->native_handle());
    if (!info) {
      // Still not reapable: make sure it ends and reap it in the background.
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      reap_in_background(static_cast<pid_t>(pid_));
    }
    st->reaped = true;
  }
  st->pidfd.reset();
  journal_ended(static_cast<pid_t>(pid_));
}

Task<std::optional<std::string>> ChildProc::wait_exit() {
  auto st = st_;
  co_await st->child_mu.lock();
  Unlock unlock{&st->child_mu};
  if (!st->pidfd) co_return std::nullopt;
  bool ended = false;
  try {
    ended = co_await within(3s, wait_exited(*st->pidfd));
  } catch (...) {
    ended = false;
  }
  if (!ended) {
    signal_group(SIGKILL);
    try {
      co_await wait_exited(*st->pidfd);
    } catch (...) {
      co_return std::nullopt;
    }
  }
  co_await end_rest_of_group(*this, st->mark);
  co_await keeper_ended(st);
  std::optional<siginfo_t> info;
  {
    std::lock_guard lk(st->sig_mu);
    // As in kill(): the unreaped leader keeps its group id from reuse.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    info = try_reap(st->pidfd->native_handle());
    if (!info) co_return std::nullopt;
    st->reaped = true;
  }
  st->pidfd.reset();
  journal_ended(static_cast<pid_t>(pid_));
  // Let the standard-error reader take in what the program wrote before it ended.
  try {
    co_await within(2s, [](std::shared_ptr<Tail> tail) -> Task<void> {
      co_await tail->done.async_receive(asio::as_tuple(asio::use_awaitable));
    }(st->tail));
  } catch (...) {
  }
  std::string desc;
  if (info->si_code == CLD_EXITED) {
    if (info->si_status == 0) co_return std::nullopt;
    desc = fmt::format("exit code {}", info->si_status);
  } else {
    desc = "killed by signal";
  }
  std::string tail = stderr_tail();
  if (tail.empty()) co_return desc;
  co_return fmt::format("{}: {}", desc, last_lines(tail, 8));
}

std::string ChildProc::stderr_tail() const {
  std::lock_guard lk(st_->tail->mu);
  std::string out;
  for (size_t i = 0; i < st_->tail->lines.size(); ++i) {
    if (i) out += '\n';
    out += st_->tail->lines[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// PipedChild

namespace {

// The first stream of a fresh pipe pair, already non-blocking, as Asio wants it.
stream_descriptor piped(const asio::any_io_executor& ex, Fd fd) {
  set_nonblocking(fd.fd);
  return stream_descriptor(ex, fd.release());
}

// How a reaped child ended.
PipedChild::Exit exit_of(const siginfo_t& info) {
  PipedChild::Exit e;
  if (info.si_code == CLD_EXITED)
    e.code = info.si_status;
  else
    e.signal = info.si_status;
  return e;
}

}  // namespace

PipedChild::PipedChild(const asio::any_io_executor& ex, const fs::path& program, const std::vector<std::string>& args,
                       const fs::path& cwd, const EnvMap& env)
    : out_(ex), err_(ex), pidfd_(ex) {
  ignore_sigpipe_once();
  Fd null = open_null();
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  RawSpawn spec{program, args, &cwd, &env, false, null.fd, out_w.fd, err_w.fd};
  spec.scrub = false;
  const pid_t pid = raw_spawn(spec);
  null.reset();
  out_w.reset();
  err_w.reset();
  Fd pfd = track(pid);
  pid_ = static_cast<uint32_t>(pid);
  out_ = piped(ex, std::move(out_r));
  err_ = piped(ex, std::move(err_r));
  pidfd_ = stream_descriptor(ex, pfd.release());
}

PipedChild::~PipedChild() {
  if (reaped_ || pid_ == 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  // The pidfd closes with this object; the pid stays ours until reaped.
  reap_in_background(static_cast<pid_t>(pid_));
}

Task<PipedChild::Exit> PipedChild::wait() {
  for (;;) {
    if (auto info = try_reap(pidfd_.native_handle())) {
      reaped_ = true;
      co_return exit_of(*info);
    }
    siginfo_t probe{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.native_handle()), &probe,
                 WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
      throw tw::sys_error(errno);
    auto op = wait_exited(pidfd_);
    co_await std::move(op);
  }
}

// ---------------------------------------------------------------------------
// run_collect

namespace {

Task<void> read_all(stream_descriptor& d, std::string& out) {
  std::array<char, 16384> buf;
  for (;;) {
    error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace

Task<RunResult> run_collect(RunSpec spec) {
  ignore_sigpipe_once();
  auto ex = co_await asio::this_coro::executor;
  Fd null = open_null();
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  pid_t pid = raw_spawn(RawSpawn{spec.program, spec.args, spec.cwd ? &*spec.cwd : nullptr,
                                 spec.env ? &*spec.env : nullptr, spec.new_session, null.fd, out_w.fd, err_w.fd});
  null.reset();
  out_w.reset();
  err_w.reset();
  Fd pfd = track(pid);
  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);
  stream_descriptor out(ex, out_r.release());
  stream_descriptor err(ex, err_r.release());
  stream_descriptor pidfd(ex, pfd.release());

  RunResult res;
  bool done = false;
  try {
    done = co_await within(spec.limit, [](stream_descriptor& out, stream_descriptor& err, stream_descriptor& pidfd,
                                          RunResult& res) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (read_all(out, res.out) && read_all(err, res.err));
      co_await wait_exited(pidfd);
    }(out, err, pidfd, res));
  } catch (...) {
    done = false;
  }
  if (!done) {
    res.timed_out = true;
    ::kill(-pid, SIGKILL);
    try {
      co_await wait_exited(pidfd);
    } catch (...) {
    }
  }
  auto info = try_reap(pidfd.native_handle());
  if (!info) {
    ::kill(pid, SIGKILL);
    reap_in_background(pid);
    res.timed_out = true;
    co_return res;
  }
  const PipedChild::Exit exit = exit_of(*info);
  res.exit_code = exit.code;
  res.signal = exit.signal;
  co_return res;
}

// ---------------------------------------------------------------------------
// Group records

std::string GroupRecord::text() const {
  return mark.empty() ? fmt::format("{} {}", boot, start) : fmt::format("{} {} {}", boot, start, mark);
}

std::optional<GroupRecord> GroupRecord::parse(uint32_t pgid, std::string_view text) {
  const auto space = text.find(' ');
  if (pgid == 0 || space == std::string_view::npos || space == 0) return std::nullopt;
  GroupRecord r;
  r.pgid = pgid;
  r.boot = std::string(text.substr(0, space));
  std::string_view digits = text.substr(space + 1);
  // A record of an earlier version has no mark.
  if (const auto second = digits.find(' '); second != std::string_view::npos) {
    r.mark = std::string(digits.substr(second + 1));
    digits = digits.substr(0, second);
    if (!tw::platform::valid_guard_mark(r.mark)) return std::nullopt;
  }
  if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  r.start = std::stoull(std::string(digits));
  return r;
}

void set_group_journal(std::shared_ptr<const GroupJournal> j) {
  std::lock_guard l(journal_mu);
  journal = std::move(j);
}

std::optional<GroupRecord> group_record(uint32_t pid) {
  const auto p = read_stat(static_cast<pid_t>(pid));
  if (!p || p->pgrp != static_cast<pid_t>(pid) || boot_id().empty()) return std::nullopt;
  GroupRecord r;
  r.pgid = pid;
  r.boot = boot_id();
  r.start = p->start;
  return r;
}

bool end_leftover_group(const GroupRecord& r) {
  if (r.pgid <= 1 || r.boot != boot_id()) return false;
  bool ended = false;
  const auto p = read_stat(static_cast<pid_t>(r.pgid));
  if (p && alive(*p) && p->start == r.start && p->pgrp == static_cast<pid_t>(r.pgid))
    ended = ::kill(-static_cast<pid_t>(r.pgid), SIGKILL) == 0;
  // Then the program's descendants that had left the group, or outlived its
  // leader: every process of this user carrying the program's mark that
  // started no earlier than the program did.
  if (!r.mark.empty() && tw::platform::end_marked_processes(r.mark, r.start) > 0) ended = true;
  return ended;
}

}  // namespace tw_agent
