#pragma once
// Runs a checking script of another implementation (Node, Python) with a
// JSON table on its standard input and collects what it prints.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tw-protocol/src/base/random.hpp"

namespace tw_p2p::testing {

struct ScriptOutput {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string out;
};

// Runs the shell command `cmd` with `input` on its standard input (through
// a temporary file, removed afterwards).
inline ScriptOutput run_script(const std::string& cmd, const std::string& input) {
  namespace fs = std::filesystem;
  const fs::path in = fs::temp_directory_path() / ("tw-script-" + tw::random_token(8) + ".json");
  std::ofstream(in, std::ios::binary) << input;
  ScriptOutput r;
  if (FILE* p = ::popen((cmd + " < '" + in.string() + "'").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  fs::remove(in);
  return r;
}

}  // namespace tw_p2p::testing
