#pragma once
// curl as the panel's tests run it: one request per call, the answer's
// status, headers (names in lower case) and body. A request curl cannot
// make (no answer, a refused connection) is a test failure and an empty reply.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "tw-agent/tests/test_files.hpp"

namespace tarnwell::testing {

// `s` as one shell word.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Runs curl with `args` (a shell word list).
inline Reply curl(const std::string& args) {
  const std::string cmd = "curl -sS -i --max-time 30 -H 'Expect:' " + args + " 2>&1";
  const std::string out = tw_agent_test::run_command(cmd);
  Reply r;
  size_t end = out.find("\r\n\r\n");
  if (out.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
    ADD_FAILURE() << cmd << "\n" << out;
    return r;
  }
  r.status = std::stoi(out.substr(9, 3));
  size_t at = out.find("\r\n") + 2;
  while (at < end) {
    size_t eol = out.find("\r\n", at);
    std::string line = out.substr(at, eol - at);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, colon + 2 <= line.size() ? line.substr(colon + 2) : "");
    at = eol + 2;
  }
  r.body = out.substr(end + 4);
  return r;
}

}  // namespace tarnwell::testing
