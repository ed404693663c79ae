#pragma once
// A Python peer from tests/peers run as a child that speaks one JSON object
// per line: commands on its stdin, answers on its stdout. Its first line says
// which loopback port it listens on and, for the HTTPS peers, the PEM of the
// self-signed certificate it made at start. The destructor asks it to quit
// and reaps it. Every call blocks the caller until the peer answers; an
// answer that never comes reads as null (the peer died or could not start).
// Free of GoogleTest so the benchmarks can use it too.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwell::testing {

class PythonPeer {
 public:
  // `args` follow the script on its command line.
  explicit PythonPeer(const std::string& script, const std::vector<std::string>& args = {}) {
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    const nlohmann::json hello = read_line();
    hello_ = hello;
    if (hello.is_object() && hello.contains("port")) {
      port_ = hello["port"].get<int>();
      if (hello.contains("cert_pem")) cert_pem_ = hello["cert_pem"].get<std::string>();
    }
  }
  ~PythonPeer() {
    if (to_) {
      std::fputs("{\"op\":\"quit\"}\n", to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& cert_pem() const { return cert_pem_; }
  // The peer's first line (null when none came).
  const nlohmann::json& hello() const { return hello_; }

  // One command; the peer's answer (null when none came).
  nlohmann::json command(const nlohmann::json& c) {
    if (!to_) return nullptr;
    const std::string line = c.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    return read_line();
  }

 protected:
  nlohmann::json read_line() {
    std::string line;
    int c;
    while (from_ && (c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (line.empty()) return nullptr;
    return nlohmann::json::parse(line);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
  std::string cert_pem_;
  nlohmann::json hello_;
};

}  // namespace tarnwell::testing
