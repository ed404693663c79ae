#pragma once
// The process entry and the subcommands that live in it.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "tw-daemon/src/paths.hpp"

namespace tarnwell {

// The process entry: parses the command line, runs one subcommand and gives
// the exit status (0 success or help/version, 1 failed subcommand with the
// error report on standard error, 2 refused command line).
int entry(int argc, char** argv);

// The daemon: logging, the crash hook, one runtime, `run` on it.
void serve_daemon(const Paths& paths);

// `serve`: the daemon on this thread, or beside the menu loop when launchd
// started it inside the app bundle.
void serve(const Paths& paths);

// --- set-password

// Where a new panel password goes (the store and the panel's password rule).
class PasswordTarget {
 public:
  virtual ~PasswordTarget() = default;
  // Enforces the password rule, stores it and signs every device out.
  virtual void set_password(const std::string& password) = 0;
};
// Opens the target before anything is read; its error ends the command.
using PasswordTargetOpener = std::function<std::unique_ptr<PasswordTarget>(const Paths&)>;

// Asks for a password twice on the controlling terminal, without echo.
using PasswordPrompt = std::function<std::string(const std::string& prompt)>;
// The prompt on /dev/tty; fails with the "no terminal" error without one.
std::string terminal_prompt(const std::string& prompt);

// One line of `in` with every trailing CR and LF removed (nothing else).
std::string read_stdin_password(std::istream& in);

// The whole command: open the target, read the password (from `in` with
// --stdin, else two prompts that must match), store it, confirm on `out`.
void set_password_command(const Paths& paths, bool from_stdin, std::istream& in, std::ostream& out,
                          const PasswordTargetOpener& open_target, const PasswordPrompt& prompt);

}  // namespace tarnwell
