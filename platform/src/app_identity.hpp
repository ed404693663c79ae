#pragma once
// Which application a process is, as the computer tools' consent sees it.
//
// On Linux an application is usually its executable (/proc/{pid}/exe). That
// fails for programs run by an interpreter or loader: every Python, GJS,
// Java, Node, Electron, Perl, Ruby or shell program, every program started
// through the dynamic loader, every Wine program has the same executable, so
// one consent would cover them all. For those the identity is the
// interpreter followed by what it runs: the script (an absolute path), the
// module or jar, a digest of the code given on the command line, else the
// desktop file the process was launched from, else that one process alone
// (its pid and start time), so that no lasting consent ever covers an
// interpreter as such. Everything else keeps its executable path exactly as
// before, so consents already remembered for them stay valid.
//
// The identity is at most 256 bytes of UTF-8 without control characters (the
// consent request's rule): a longer or unprintable part is replaced by
// "sha256:" and its digest. Pure functions except `app_identity(pid)`, which
// reads /proc and never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// What /proc tells about a process.
struct ProcessFacts {
  std::string executable;                   // /proc/{pid}/exe, " (deleted)" included when there
  std::vector<std::string> argv;            // /proc/{pid}/cmdline
  std::string cwd;                          // /proc/{pid}/cwd; "" when unreadable
  std::optional<std::string> desktop_file;  // GIO_LAUNCHED_DESKTOP_FILE, when set for this very pid
  int32_t pid = 0;
  uint64_t start_time = 0;  // field 22 of /proc/{pid}/stat
};

// The interpreter family of an executable ("python", "java", "sh", "ld.so",
// ...); none for a program that is an application of its own.
std::optional<std::string_view> interpreter_family(std::string_view executable);

// The identity of the process the facts describe; none when the executable is unknown.
std::optional<std::string> app_identity(const ProcessFacts& facts);

// Reads the facts of `pid` from /proc; none when its executable cannot be read.
std::optional<ProcessFacts> process_facts(int32_t pid);

// `app_identity(process_facts(pid))`.
std::optional<std::string> app_identity(int32_t pid);

}  // namespace tw::platform
