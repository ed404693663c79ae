#pragma once
// A scripted stand-in for Claude Code: a small shell program that records
// its arguments and every input line in its folder and answers each line by
// the `case` arms the test gives.
#include <filesystem>
#include <string>
#include <vector>

#include "tw-protocol/src/base/files.hpp"

namespace tw_agent_test {

// The program text. It writes its pid to "pid", its arguments one a line to
// "args" and each input line to "in". In the arms (sh syntax), $id holds the
// line's request id, $sid the session id it was started with and $d its folder.
inline std::string fake_claude(const std::string& arms) {
  return "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "echo $$ > \"$d/pid\"\n"
         "sid=\"\"; prev=\"\"\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; [ \"$prev\" = \"--session-id\" ] && sid=\"$a\"; prev=\"$a\"; done "
         "> \"$d/args\"\n"
         "while IFS= read -r line; do\n"
         "  printf '%s\\n' \"$line\" >> \"$d/in\"\n"
         "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"request_id\":\"\\([^\"]*\\)\".*/\\1/p')\n"
         "  case \"$line\" in\n" +
         arms +
         "\n  esac\n"
         "done\n";
}

// Writes the stand-in with `arms` to `path`, executable.
inline void install_fake_claude(const std::filesystem::path& path, const std::string& arms) {
  tw::write_file_atomic(path, fake_claude(arms), 0755);
}

// An arm that answers the request with a success carrying `value` (JSON text without single quotes).
inline std::string ok(const std::string& pattern, const std::string& value) {
  return "  *'" + pattern +
         "'*) printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"'\"$id\"'\",\"response\":" +
         value + "}}' ;;\n";
}
// An arm that prints `text` verbatim (single-quote free) for the request.
inline std::string say(const std::string& pattern, const std::string& text) {
  return "  *'" + pattern + "'*) printf '%s\\n' '" + text + "' ;;\n";
}
// An arm that prints several lines.
inline std::string say_all(const std::string& pattern, const std::vector<std::string>& texts) {
  std::string cmd = "printf '%s\\n'";
  for (const auto& t : texts) cmd += " '" + t + "'";
  return "  *'" + pattern + "'*) " + cmd + " ;;\n";
}
// An arm that runs shell commands.
inline std::string shell(const std::string& pattern, const std::string& commands) {
  return "  *'" + pattern + "'*) " + commands + " ;;\n";
}
// The arm that completes the initialize handshake.
inline const std::string kInitOk = ok("\"subtype\":\"initialize\"", "{}");

}  // namespace tw_agent_test
