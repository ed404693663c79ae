/*
 * Decides which log events to keep, formats them with a UTC time and sends them to a terminal or
 * to a size-limited file that rolls over into numbered generations. An event enters at Backend,
 * passes the Filter, becomes text in format_line and ends in a Sink, which drops a line it cannot
 * write instead of failing the caller. setup builds this chain from the environment and installs
 * it for the rest of the process. log_panics adds handlers that report an uncaught exception or a
 * fatal signal once and then let the process end; the signal handler finds the sink through
 * g_installed.
 */
#include "tw-daemon/src/logging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "tw-daemon/src/paths.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::logging {
namespace {

// ---------------------------------------------------------------- filter

bool ieq(std::string_view a, std::string_view b) {
  // Only `a` is lowered, so `b` has to be in lower case already, as the level names are.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// -2: not a level.
int parse_level(std::string_view s) {
  // The index is the rank of the level, so a larger number means more detail; "off" as -1 lies
  // below all five and lets nothing through.
  static constexpr std::string_view names[] = {"error", "warn", "info", "debug", "trace"};
  if (ieq(s, "off")) return -1;
  for (int i = 0; i < 5; ++i)
    if (ieq(s, names[i])) return i;
  return -2;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // A prefix counts only at a module border: "tw" covers "tw" and "tw::http" but not "twx".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// ---------------------------------------------------------------- format

void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void append_timestamp(std::string& out, int64_t us) {
  // Integer division truncates towards zero, so negative values are shifted first to round down:
  // -1 us becomes second -1 with 999999 micros. The days below are rounded the same way, which
  // keeps the time of day from going negative.
  int64_t secs = us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000;
  int64_t micros = us - secs * 1'000'000;
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
  // days. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January;
  // the step for January and February then moves 1969 on to 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  out += fmt::format("{:04}-", y);
  append_2(out, static_cast<unsigned>(m));
  out += '-';
  append_2(out, static_cast<unsigned>(d));
  out += 'T';
  append_2(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  append_2(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  append_2(out, static_cast<unsigned>(rem % 60));
  out += fmt::format(".{:06}Z", micros);
}

void append_field(std::string& out, const tw::log::Field& f) {
  out += f.name;
  out += '=';
  if (f.raw)
    out += f.value;
  else
    out += tw_protocol::json::debug_quoted(f.value);
}

// Padded to five columns so that what follows lines up. This array and the colours are indexed by
// the numeric Level, so their order must follow it.
constexpr const char* kLevelNames[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr const char* kLevelColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

// ---------------------------------------------------------------- files

void write_all(int fd, std::string_view data) {
  // write may take only part of the data or be interrupted by a signal, so the loop goes on with
  // what is left; any other error is thrown.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tw::sys_error(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// lstat also finds a dangling symlink. unlink and rename act on the link itself too, so rotate
// tests the same thing that it then removes or moves.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Keeps only the last `budget` bytes of `path` when it is larger.
void trim_file(const fs::path& path, uint64_t budget) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return;
    throw tw::sys_error(errno).context(fmt::format("cannot examine {}", path.string()));
  }
  if (static_cast<uint64_t>(before.st_size) <= budget) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw tw::sys_error(errno).context(fmt::format("cannot open {}", path.string()));
  }
  try {
    // The size is taken again from the open descriptor, since the path may have changed after the
    // first look.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw tw::sys_error(errno);
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > budget) {
      // The tail is held in memory before the file is cut to zero, because it goes back into the
      // same file. With 150 bytes and a budget of 100, bytes 50 to 149 move to offset 0. The cut
      // goes by bytes, so the first line kept may be a partial one.
      std::string keep(budget, '\0');
      size_t got = 0;
      while (got < keep.size()) {
        ssize_t n = ::pread(fd, keep.data() + got, keep.size() - got, static_cast<off_t>(size - budget + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw tw::sys_error(errno);
        }
        // The file became shorter in the meantime; what was read so far is kept.
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      keep.resize(got);
      if (::ftruncate(fd, 0) != 0) throw tw::sys_error(errno);
      size_t put = 0;
      while (put < keep.size()) {
        ssize_t n = ::pwrite(fd, keep.data() + put, keep.size() - put, static_cast<off_t>(put));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw tw::sys_error(errno);
        }
        put += static_cast<size_t>(n);
      }
    }
  } catch (const tw::Error& e) {
    ::close(fd);
    throw e.context(fmt::format("cannot trim {}", path.string()));
  }
  ::close(fd);
}

// Opens (creating when missing) a log file for appending, readable by its
// owner only whatever the umask: the log names agents, folders and peers. A
// file left by an older run with wider bits is narrowed too. -1 and errno on failure.
int open_append(const fs::path& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, which the callers turn into their error text.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Narrows an older generation left by an earlier run to its owner; a missing one is fine.
void owner_only_if_exists(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT)
    throw tw::sys_error(errno).context(fmt::format("cannot protect {}", path.string()));
}

// ---------------------------------------------------------------- sinks

class TerminalSink final : public Sink {
 public:
  explicit TerminalSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override {
    try {
      write_all(fd_, line);
    } catch (...) {
    }
  }
  int crash_fd() const override { return fd_; }

 private:
  int fd_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<RollingLog> log) : log_(std::move(log)) {}
  void write_line(std::string_view line) override {
    try {
      log_->write(line);
    } catch (...) {
      // The line is lost; the next event tries again.
    }
  }
  // Asked of the log each time, since rotate replaces the descriptor; it is -1 after a failed
  // rotation.
  int crash_fd() const override { return log_->fd(); }

 private:
  std::unique_ptr<RollingLog> log_;
};

// Null until setup has run; the signal handler then falls back to descriptor 2.
std::atomic<Backend*> g_installed{nullptr};

}  // namespace

// ---------------------------------------------------------------- Filter

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  size_t start = 0;
  // Setting start to size + 1 after the last part ends the loop. Blank parts are skipped, but a
  // single unreadable part rejects the whole spec.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string_view part = tw::trim_bytes(spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start), " \t");
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    // A part is a level ("info"), a target ("tw") or both ("tw=debug"). A bare level leaves the
    // target empty, which target_matches accepts for every event.
    Directive d;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      int level = parse_level(part);
      if (level != -2) {
        d.max = level;
      } else if (valid_target(part)) {
        d.target = std::string(part);
        // A target without a level lets everything from it through, so it gets the highest rank,
        // trace.
        d.max = 4;
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = tw::trim_bytes(part.substr(0, eq), " \t");
      int level = parse_level(tw::trim_bytes(part.substr(eq + 1), " \t"));
      if (!valid_target(target) || level == -2) return std::nullopt;
      d.target = std::string(target);
      d.max = level;
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  // Longest target first, so that enabled can stop at the first match and have the most specific
  // one. "info,tw=debug" is kept as "tw" and then the empty target: a debug event from "tw::http"
  // passes, one from elsewhere does not.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_value(const char* value) {
  if (value && !tw::trim_bytes(value, " \t").empty()) {
    if (auto f = parse(value)) return *f;
  }
  // Reached for a missing, blank or unreadable value. default_filter itself has to parse, since
  // the result is dereferenced directly.
  return *parse(default_filter);
}

Filter Filter::from_env() { return from_value(std::getenv(filter_variable)); }

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return static_cast<int>(level) <= d.max;
  // No directive covers the target, so the event is dropped.
  return false;
}

// ---------------------------------------------------------------- format

std::string format_line(int64_t us, Level level, std::string_view target, std::string_view message,
                        const std::vector<tw::log::Field>& fields, const std::vector<const tw::log::Span*>& spans,
                        bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  int li = static_cast<int>(level);
  if (colour) out += kDim;
  append_timestamp(out, us);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kLevelColours[li];
  out += kLevelNames[li];
  if (colour) out += kReset;
  out += ' ';
  // Two spans come out as "outer{k=1}:inner: target: message". Each span ends in a colon, the
  // braces appear only when it has fields, and a single space follows the last one.
  for (const auto* span : spans) {
    if (colour) out += kBold;
    out += span->name();
    if (colour) out += kReset;
    if (!span->fields().empty()) {
      out += '{';
      for (size_t i = 0; i < span->fields().size(); ++i) {
        if (i) out += ' ';
        append_field(out, span->fields()[i]);
      }
      out += '}';
    }
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    append_field(out, f);
  }
  out += '\n';
  return out;
}

// ---------------------------------------------------------------- RollingLog

RollingLog::RollingLog(fs::path path, uint64_t budget, unsigned retention)
    : path_(std::move(path)), budget_(budget), retention_(retention) {}

RollingLog::~RollingLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Generation 0 is the live file. For "x.log" the older ones are "x.log.1", "x.log.2" and so on, a
// higher number being older.
fs::path RollingLog::generation(unsigned i) const {
  if (i == 0) return path_;
  fs::path p = path_;
  p.replace_extension(fmt::format("log.{}", i));
  return p;
}

// Files left by an earlier run are first cut to the budget, and the older generations narrowed to
// their owner; the live file gets its permissions from open_append. If a later step throws, the
// unique_ptr closes the descriptor.
std::unique_ptr<RollingLog> RollingLog::open(const fs::path& path, uint64_t budget, unsigned retention) {
  if (budget == 0 || retention == 0) throw tw::Error("log budget and retention must be positive");
  std::unique_ptr<RollingLog> log(new RollingLog(path, budget, retention));
  for (unsigned i = 0; i <= retention; ++i) {
    trim_file(log->generation(i), budget);
    if (i > 0) owner_only_if_exists(log->generation(i));
  }
  log->fd_ = open_append(path, false);
  if (log->fd_ < 0) throw tw::sys_error(errno).context(fmt::format("cannot open {}", path.string()));
  struct stat st {};
  if (::fstat(log->fd_, &st) != 0) throw tw::sys_error(errno).context(fmt::format("cannot open {}", path.string()));
  // Writing continues at the end of the existing file, so its size counts towards the budget; a
  // file that is already full is rotated by the next write.
  log->written_ = static_cast<uint64_t>(st.st_size);
  return log;
}

// Called by write with mu_ held. If a step throws, fd_ stays -1 and written_ stays at the budget,
// so the next write tries the rotation again before it touches the descriptor.
void RollingLog::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Goes from the oldest down, so that no rename lands on a file still to be moved. With a
  // retention of 3, .3 is deleted, .2 becomes .3, .1 becomes .2 and the live file becomes .1. Gaps
  // in the sequence are passed over.
  for (unsigned i = retention_; i >= 1; --i) {
    fs::path target = generation(i);
    if (i == retention_ && exists_nofollow(target) && ::unlink(target.c_str()) != 0)
      throw tw::sys_error(errno).context(fmt::format("cannot remove {}", target.string()));
    fs::path source = generation(i - 1);
    if (exists_nofollow(source) && ::rename(source.c_str(), target.c_str()) != 0)
      throw tw::sys_error(errno).context(fmt::format("cannot rename {}", source.string()));
  }
  int fd = open_append(path_, true);
  if (fd < 0) throw tw::sys_error(errno).context(fmt::format("cannot create {}", path_.string()));
  fd_ = fd;
  written_ = 0;
}

void RollingLog::write(std::string_view bytes) {
  // Held for the whole call, so that lines from several threads do not mix and a rotation cannot
  // close the descriptor under another writer.
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    if (written_ >= budget_) rotate();
    if (fd_ < 0) throw tw::Error("log rotation failed");
    // Takes no more than the room left, so this loop cannot push a file past the budget, and a
    // line may span two files. With a budget of 100, 90 written and a line of 30 bytes, 10 go here
    // and 20 into the next file.
    size_t room = static_cast<size_t>(std::min<uint64_t>(budget_ - written_, bytes.size()));
    ssize_t n = ::write(fd_, bytes.data(), room);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tw::sys_error(errno).context(fmt::format("cannot write {}", path_.string()));
    }
    written_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t RollingLog::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

int RollingLog::fd() const {
  std::lock_guard lock(mu_);
  return fd_;
}

// ---------------------------------------------------------------- Backend

Backend::Backend(Filter filter, std::unique_ptr<Sink> sink, bool colour)
    : filter_(std::move(filter)), sink_(std::move(sink)), colour_(colour) {}

bool Backend::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void Backend::write(Level level, std::string_view target, std::string_view message, const tw::log::Fields& fields) {
  std::vector<tw::log::Field> typed;
  typed.reserve(fields.size());
  // raw is false, so append_field puts these values out in quoted form.
  for (auto& [k, v] : fields) typed.push_back({k, v, false});
  write_event(level, target, message, typed);
}

void Backend::write_event(Level level, std::string_view target, std::string_view message,
                          const std::vector<tw::log::Field>& fields) {
  // Tested before anything is formatted, so a dropped event costs neither a clock read nor a
  // string. The spans are those current when this call is made.
  if (!filter_.enabled(level, target)) return;
  sink_->write_line(format_line(tw::now_us(), level, target, message, fields, tw::log::current_spans(), colour_));
}

std::unique_ptr<Sink> terminal_sink(int fd) { return std::make_unique<TerminalSink>(fd); }
std::unique_ptr<Sink> file_sink(std::unique_ptr<RollingLog> log) { return std::make_unique<FileSink>(std::move(log)); }

void setup(const Paths& paths) {
  Filter filter = Filter::from_env();
  std::unique_ptr<Backend> backend;
  if (::isatty(2)) {
    backend = std::make_unique<Backend>(std::move(filter), terminal_sink(1), ::isatty(2) != 0);
  } else {
    std::error_code ec;
    // RollingLog::open creates the file but not its folder, so the folder has to exist first. An
    // existing one is no error.
    fs::create_directories(paths.home, ec);
    if (ec) throw tw::sys_error(ec.value()).context(fmt::format("cannot create the data folder {}", paths.home.string()));
    auto log = RollingLog::open(paths.log_file(), log_budget, log_retention);
    backend = std::make_unique<Backend>(std::move(filter), file_sink(std::move(log)), false);
  }
  // Installed for the rest of the process: lines may come from any thread
  // until exit, so the backend is never freed.
  Backend* raw = backend.release();
  g_installed.store(raw);
  tw::log::set_backend(raw);
}

// ---------------------------------------------------------------- panics

namespace {
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_panicking{false};
// Indexed by signal number, so whatever is added to kFatalSignals must be below 32.
struct sigaction g_previous_actions[32];
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_terminate() {
  // The flag is set before the abort below raises SIGABRT, so on_fatal_signal does not report the
  // same failure a second time.
  if (!g_panicking.exchange(true)) {
    std::string text = "panicked at uncaught exception";
    if (auto e = std::current_exception()) text += ":\n" + tw::to_error(e).message();
    tw::log::error("panic", "{}", text);
  }
  // A previous handler is not expected to return; the abort also covers the case that there is
  // none.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Async-signal-safe: formats into a stack buffer and writes without locks.
void on_fatal_signal(int sig) {
  // Only the first failure is reported. Reported or not, control goes on to the end, where the
  // former action is put back and the signal raised again, so that this action decides how the
  // process ends.
  if (!g_panicking.exchange(true)) {
    Backend* b = g_installed.load();
    int fd = b ? b->sink().crash_fd() : 2;
    if (fd >= 0) {
      const char* name = sig == SIGSEGV ? "SIGSEGV"
                         : sig == SIGBUS ? "SIGBUS"
                         : sig == SIGFPE ? "SIGFPE"
                         : sig == SIGILL ? "SIGILL"
                                         : "SIGABRT";
      // The text is built on the stack, because the heap may be damaged or locked when the signal
      // arrives; put drops what does not fit.
      char buf[160];
      size_t n = 0;
      auto put = [&](const char* s) {
        while (*s && n < sizeof buf) buf[n++] = *s++;
      };
      put("ERROR panic: panicked at signal ");
      put(name);
      put("\n");
      [[maybe_unused]] auto r = ::write(fd, buf, n);
    }
  }
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  ::raise(sig);
}
}  // namespace

void log_panics() {
  static std::once_flag once;
  // A second run would save on_terminate as its own predecessor, and it would then call itself
  // without end.
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      // The action falls back to the default as the handler starts, so the same fault inside it
      // ends the process instead of entering it again.
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, &g_previous_actions[sig]);
    }
  });
}

// Wraps a thread body so that an exception is logged and stops there; leaving a thread function,
// it would call std::terminate and take down the whole process. The wrapper then returns normally
// and does not run the body again.
std::function<void()> guarded(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)] {
    try {
      body();
    } catch (...) {
      tw::log::error("panic", "panicked at thread {}:\n{}", name, tw::to_error(std::current_exception()).message());
    }
  };
}

}  // namespace tarnwell::logging
