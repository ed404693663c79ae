#pragma once
// The one place where the daemon starts another program. Every program the
// daemon runs (agent programs, shell jobs, git, system tools, the browser
// opener) is started here, so three rules hold for all of them:
// - The program gets descriptors 0, 1 and 2 and nothing else of the daemon:
//   no listening socket, database or log file outlives the daemon in a
//   browser or a tool that lingers.
// - The program ends when the daemon dies, however it dies: it is started
//   with a parent-death signal (SIGKILL) from one thread that lives as long
//   as the process, since the kernel sends that signal when the starting
//   thread ends, not the process. With `guard`, a keeper process joins the
//   program's new group and kills the whole group (the commands the program
//   started included) once the daemon is gone. A guarded program's
//   environment also carries a mark (`kGuardMarkName`) that every descendant
//   inherits, so the keeper ends those that left the group too (a command
//   started in a session of its own, a daemonised helper handed to init).
// - Default signal dispositions and an empty signal mask.
// Starting is synchronous: the call returns once the program has been
// executed (or throws the reason it could not be).
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// The environment variable that carries a guarded program's mark. The mark
// only tells the program's descendants apart from other processes of the
// same user: it is not a secret and says nothing about the daemon.
inline constexpr std::string_view kGuardMarkName = "TARNWELL_GUARD";

// Whether `mark` can serve as a guard mark: 1 to 64 letters, digits, "-" or "_".
bool valid_guard_mark(std::string_view mark);

struct SpawnSpec {
  // Path of the executable; a name without "/" is looked up through the
  // daemon's PATH.
  std::string program;
  // The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  // "NAME=value" entries: the program's whole environment. Null: the
  // daemon's own environment.
  const std::vector<std::string>* env = nullptr;
  // Working folder; empty: the daemon's.
  std::string cwd;
  enum class Group { inherit, own, session };
  // own: a new process group led by the program; session: a new session.
  Group group = Group::own;
  // Descriptors placed as standard input, output and error; -1 gives the
  // null device. They stay the caller's: nothing here closes them.
  int in = -1, out = -1, err = -1;
  // With Group::own: a keeper ends the group when the daemon dies.
  bool guard = false;
  // With `guard`: the program's environment gets "TARNWELL_GUARD=<mark>"
  // (replacing any entry of that name), and the keeper ends every process
  // carrying it (end_marked_processes) before the group. Must be a
  // valid_guard_mark; empty: no mark, the keeper ends the group only.
  std::string mark;
};

// Starts the program and gives its process id; the caller reaps it. With
// `guard`, `keeper` (when given) receives the keeper's pid (0 when none
// could be started); the keeper is reaped here. Throws tw::Error carrying
// the system's text (os error) when the program cannot be started; nothing
// is left running then.
pid_t spawn_process(const SpawnSpec& spec, pid_t* keeper = nullptr);

// Ends every process of this user (the caller aside) whose environment
// carries `mark` under kGuardMarkName and that started at or after `since`
// (clock ticks after boot, as /proc/<pid>/stat counts them): first each is
// stopped (SIGSTOP) until all are, so none can start another meanwhile, then
// all are killed (SIGKILL). Each process is signalled through a pidfd opened
// before its environment and start time are read, so a pid reused by another
// process is never signalled. Processes of other users, and those whose
// environment cannot be read, are never touched. Gives how many were killed.
// Allocates nothing and makes only system calls: the keeper, a copy of a
// threaded process, calls it too. An invalid mark ends nothing.
std::size_t end_marked_processes(std::string_view mark, unsigned long long since = 0);

}  // namespace tw::platform
