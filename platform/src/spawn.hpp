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
//   started included) once the daemon is gone.
// - Default signal dispositions and an empty signal mask.
// Starting is synchronous: the call returns once the program has been
// executed (or throws the reason it could not be).
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::platform {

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
};

// Starts the program and gives its process id; the caller reaps it. With
// `guard`, `keeper` (when given) receives the keeper's pid (0 when none
// could be started); the keeper is reaped here. Throws tw::Error carrying
// the system's text (os error) when the program cannot be started; nothing
// is left running then.
pid_t spawn_process(const SpawnSpec& spec, pid_t* keeper = nullptr);

}  // namespace tw::platform
