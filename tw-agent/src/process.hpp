#pragma once
// Agent programs as child processes. Every agent program, model probe and
// version query is started here: in its own process group, with exactly the
// environment it is given, default signal dispositions, an empty signal mask
// and no descriptor of the daemon besides its three piped standard streams.
// One writer task serialises the lines written to the program, one task
// drains its standard error (keeping the last lines), and the caller reads
// standard output line by line through `StdoutLines`.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tw_agent {

namespace fs = std::filesystem;
using tw::Task;

// Variable name -> value: the complete environment a program is started with.
using EnvMap = std::map<std::string, std::string>;

// Names that never reach a started program, whatever the map holds.
bool is_scrubbed_env_name(std::string_view name);

// How a program is put on a command line: the program itself, then `args`,
// then the caller's own arguments.
struct Launcher {
  fs::path program;
  std::vector<std::string> args;
};
Launcher launcher(const fs::path& program);

// Longest output line an agent program may write. What one line costs the
// daemon grows with its length (the line, then what the driver parses out of
// it), so a longer line is never kept: it is read past and reported as
// `LineTooLong`.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// A line longer than the reader's limit, already read past (none of it is
// kept). Reading can go on with the next line.
class LineTooLong : public tw::Error {
 public:
  LineTooLong(uint64_t bytes, std::size_t limit);
  uint64_t bytes() const { return bytes_; }  // the line's length without its newline

 private:
  uint64_t bytes_;
};

// Line reader over a program's standard output. Each line is the text up to
// "\n" without it and without a "\r" right before it; a final line without a
// newline is still delivered. At most `max_line` bytes of a line are held:
// a longer line throws `LineTooLong` once its end has been read past.
class StdoutLines {
 public:
  StdoutLines(boost::asio::posix::stream_descriptor fd, std::size_t buffer_size = 262'144,
              std::size_t max_line = kMaxLineBytes);
  StdoutLines(StdoutLines&&) noexcept;
  StdoutLines& operator=(StdoutLines&&) noexcept;
  ~StdoutLines();

  // The next line, or nothing at end of stream. Throws `LineTooLong` for an
  // overlong line (the next call reads the line after it) and tw::Error on a
  // read error or invalid UTF-8.
  Task<std::optional<std::string>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ChildProc {
 public:
  struct Spawned;

  // Starts `program` with `args` in `cwd` with exactly `env` (minus the
  // scrubbed names). Must be given the runtime's executor: it starts the
  // input writer and the standard-error reader there.
  static Spawned spawn(const boost::asio::any_io_executor& ex, const fs::path& program,
                       const std::vector<std::string>& args, const fs::path& cwd, const EnvMap& env);

  ~ChildProc();
  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;

  // Writes one line (a newline is added) within 5 s; on timeout the process
  // group is killed and the call fails with
  // "provider input write timed out; process stopped".
  Task<void> write_line(std::string line);
  // SIGTERM to the group, 3 s grace, then SIGKILL; reaps. Never fails.
  // Returns once the rest of the group, killed with the program, has ended
  // too (waiting at most 2 s for it). Descendants that had left the group
  // when the stop began (a helper in a session of its own) are killed with
  // their own groups and waited for likewise; any other process carrying the
  // program's guard mark (one that init adopted) is killed.
  Task<void> kill();
  // Waits (3 s, then SIGKILL to the group) and describes an unclean end:
  // "exit code N" or "killed by signal", plus ": " and the last 8 standard-error lines.
  // What the program left running in its group is killed and waited for as in kill().
  Task<std::optional<std::string>> wait_exit();
  // The kept standard-error lines (at most 60), oldest first, joined with "\n".
  std::string stderr_tail() const;

  // Process id, which is also the process-group id.
  uint32_t pid() const { return pid_; }
  // Sends `sig` to the process group while the program has not been reaped.
  void signal_group(int sig);
  // The pid of the group's keeper, which ends the group if the daemon dies
  // (0: none); it belongs to the group but not to the program.
  pid_t keeper() const;

  struct State;

 private:
  ChildProc() = default;
  uint32_t pid_ = 0;
  std::shared_ptr<State> st_;
};

struct ChildProc::Spawned {
  std::shared_ptr<ChildProc> proc;
  StdoutLines out;
};

// An agent program's process group as written down while it runs, so that
// the next start of the daemon can end it when this run was killed before
// stopping it. The leader's start time (clock ticks after boot, with the
// boot's id) tells the group apart from a later one that reused its id; the
// program's guard mark (platform/src/spawn.hpp) finds its descendants that
// left the group.
struct GroupRecord {
  uint32_t pgid = 0;
  std::string boot;
  unsigned long long start = 0;
  std::string mark;  // empty in a record of an earlier version
  // "{boot} {start} {mark}" (without the mark when empty), the stored form;
  // `parse` gives nothing for a text of another form.
  std::string text() const;
  static std::optional<GroupRecord> parse(uint32_t pgid, std::string_view text);
};

// Where the groups of running agent programs (`ChildProc`) are written
// down: `started` right after a start, `ended` once the group has been
// stopped and its leader reaped (or released). Both are called on the
// task that starts or stops the program and must not throw.
struct GroupJournal {
  std::function<void(const GroupRecord&)> started;
  std::function<void(uint32_t pgid)> ended;
};
// Sets the process-wide journal (none: nothing is written down).
void set_group_journal(std::shared_ptr<const GroupJournal> journal);

// The record of a running process group led by `pid` (without a mark);
// nothing when the process is gone or does not lead its group.
std::optional<GroupRecord> group_record(uint32_t pid);

// Ends (SIGKILL) a group that a previous run left, when its leader still
// runs with the recorded boot and start time: a reused id is never touched.
// Then ends every process of this user carrying the record's mark that
// started no earlier than the leader (tw::platform::end_marked_processes),
// the leader's descendants in sessions of their own included; nothing when
// the record is of another boot. True when anything was signalled.
bool end_leftover_group(const GroupRecord& r);

// The last `n` lines of `text` (split at "\n", a trailing "\r" dropped), joined with "\n".
std::string last_lines(std::string_view text, std::size_t n);

// The time limit around a task lives with the other races in
// tw-protocol/src/base/race.hpp; this name stays for the callers here.
using tw::within;

// A short-lived program run to completion, its output collected.
struct RunSpec {
  fs::path program;
  std::vector<std::string> args;
  std::optional<EnvMap> env;      // nothing: inherit the daemon's environment
  std::optional<fs::path> cwd;    // nothing: the daemon's working folder
  bool new_session = false;       // own session instead of only an own process group
  std::chrono::nanoseconds limit = std::chrono::seconds(15);
};
struct RunResult {
  bool timed_out = false;
  std::optional<int> exit_code;   // set when the program exited by itself
  std::optional<int> signal;      // set when a signal ended it
  std::string out;
  std::string err;
};
// Starts the program with standard input on the null device, collects
// standard output and error, and waits for it within `limit`; at the limit
// the whole process group is killed and reaped. Throws "failed to start {}"
// when the program cannot be started.
Task<RunResult> run_collect(RunSpec spec);

// A program run for its whole output under the caller's own control: in a
// new process group, standard input on the null device, standard output
// and error each on a pipe, and exactly `env` (no name scrubbed: the
// caller passes a complete environment of its choosing). Dropping it while
// the program has not been reaped sends SIGKILL to the program and reaps it
// in the background. Not thread-safe: one task owns it.
class PipedChild {
 public:
  // Throws tw::Error "failed to start {program}" whose first cause is the
  // system's text (for example a missing program or folder).
  PipedChild(const boost::asio::any_io_executor& ex, const fs::path& program, const std::vector<std::string>& args,
             const fs::path& cwd, const EnvMap& env);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Process id, which is also the process-group id.
  uint32_t pid() const { return pid_; }
  boost::asio::posix::stream_descriptor& out() { return out_; }
  boost::asio::posix::stream_descriptor& err() { return err_; }

  struct Exit {
    std::optional<int> code;    // set when the program exited by itself
    std::optional<int> signal;  // set when a signal ended it
  };
  // Waits for the program to end and reaps it. Throws tw::Error with the
  // system's text when the status cannot be had; cancellable (nothing is
  // reaped then).
  Task<Exit> wait();

 private:
  uint32_t pid_ = 0;
  bool reaped_ = false;
  boost::asio::posix::stream_descriptor out_, err_, pidfd_;
};

// The most bytes any `StdoutLines` of this process has held for one line
// being assembled (its buffer's capacity), since start or the last reset:
// what one line can cost the reader, for tests.
std::size_t line_bytes_peak();
void reset_line_bytes_peak();

// True when `s` is valid UTF-8.
bool valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tw_agent
