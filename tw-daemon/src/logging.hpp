#pragma once
// The daemon's log: a directive filter, terminal or rotating-file output, the
// line format, and the hook that writes crashes and uncaught exceptions to
// the log. Only `serve` sets it up; other subcommands log to standard error
// through the front's default.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-daemon/src/paths.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::logging {

namespace fs = std::filesystem;
using tw::log::Level;

// The environment variable that holds the filter directives.
inline constexpr const char* filter_variable = "TARNWELL_LOG";
inline constexpr std::string_view default_filter = "info,tw_agent::stderr=warn";
inline constexpr uint64_t log_budget = 10'485'760;
inline constexpr unsigned log_retention = 2;

// Comma-separated directives: a bare level ("info") for every target, or
// "target=level" for that target and every target below it ("tw_agent" covers
// "tw_agent::stderr"); the longest matching target wins. A bare target means
// every level. Levels: off, error, warn, info, debug, trace (any case).
class Filter {
 public:
  // Nothing when any directive is invalid.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter of `value` (the variable's text or null): the default when
  // unset, blank or invalid.
  static Filter from_value(const char* value);
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max = 0;         // the least severe level that passes; -1 passes nothing
  };
  std::vector<Directive> directives_;  // most specific first
};

// One log line, line feed included. `us` is microseconds since the Unix epoch.
std::string format_line(int64_t us, Level level, std::string_view target, std::string_view message,
                        const std::vector<tw::log::Field>& fields, const std::vector<const tw::log::Span*>& spans,
                        bool colour);

// The file writer: keeps the current file within `budget` bytes and
// `retention` older generations ("daemon.log.1" the most recent).
class RollingLog {
 public:
  // Trims oversized generations to their last `budget` bytes, then opens the
  // current file for appending. Throws tw::Error.
  static std::unique_ptr<RollingLog> open(const fs::path& path, uint64_t budget, unsigned retention);
  ~RollingLog();
  RollingLog(const RollingLog&) = delete;
  RollingLog& operator=(const RollingLog&) = delete;

  // Writes all of `bytes`, rotating whenever the budget is reached (a line
  // may end one file and continue in the next). Throws tw::Error; after a
  // failed rotation the next write tries the whole rotation again.
  void write(std::string_view bytes);

  uint64_t written() const;
  // The file descriptor of the current file, -1 while rotating.
  int fd() const;
  fs::path generation(unsigned i) const;

 private:
  RollingLog(fs::path path, uint64_t budget, unsigned retention);
  void rotate();

  mutable std::mutex mu_;
  fs::path path_;
  uint64_t budget_;
  unsigned retention_;
  uint64_t written_ = 0;
  int fd_ = -1;
};

// Where lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
  // The descriptor a crash report is written to without locks, -1 if none.
  virtual int crash_fd() const = 0;
};

// The process-wide backend: filter, format and sink.
class Backend final : public tw::log::Backend {
 public:
  Backend(Filter filter, std::unique_ptr<Sink> sink, bool colour);
  bool enabled(Level level, std::string_view target) const override;
  void write(Level level, std::string_view target, std::string_view message, const tw::log::Fields& fields) override;
  void write_event(Level level, std::string_view target, std::string_view message,
                   const std::vector<tw::log::Field>& fields) override;
  Sink& sink() { return *sink_; }

 private:
  Filter filter_;
  std::unique_ptr<Sink> sink_;
  bool colour_;
};

// Sinks for tests and set-up.
std::unique_ptr<Sink> terminal_sink(int fd);
std::unique_ptr<Sink> file_sink(std::unique_ptr<RollingLog> log);

// Sets the daemon's logging up (filter from the environment; terminal mode
// when standard error is a terminal, else "daemon.log" in the data folder) and
// installs it process-wide for the rest of the process. Throws tw::Error.
void setup(const Paths& paths);

// Installs the crash hook: an uncaught exception (std::terminate) or a fatal
// signal is logged as an ERROR event with target "panic" whose message starts
// with "panicked at ", then the previous behaviour runs.
void log_panics();

// Wraps a thread's body: an exception escaping `body` is logged as a panic of
// thread `name` instead of ending the process.
std::function<void()> guarded(std::string name, std::function<void()> body);

}  // namespace tarnwell::logging
