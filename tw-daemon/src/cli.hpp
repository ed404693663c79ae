#pragma once
// The command line of `tarnwell`, as plain data. The parser itself lives in
// cli.cpp, the one file that sees the command-line library.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::cli {

enum class Command { none, serve, open, set_password, install, uninstall, permissions, swap_update, mcp };

struct Cli {
  Command command = Command::none;
  // set-password
  bool stdin_password = false;
  // swap-update
  std::filesystem::path installed, staged;
  // mcp
  bool read_only = false;
  std::optional<std::string> approval_handle;
  std::optional<std::filesystem::path> control_socket;
};

// Either a parsed command line, or the status to end with at once (help and
// version print and give 0; a refused command line prints why and gives 2).
struct Parsed {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// The arguments after the program name, with every "-psn_" argument dropped
// wherever it stands.
std::vector<std::string> clean_args(int argc, char** argv);

// Parses `args` (program name excluded). Help and version go to `out`, the
// parser's complaints to `err`.
Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwell::cli
