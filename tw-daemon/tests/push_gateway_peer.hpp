#pragma once
// The loopback push gateway stand-in (tests/peers/push_gateway.py) as a test
// object: started in the constructor, told how each endpoint answers, asked
// for its journal of requests with its own signature, nonce, time-stamp and
// seal checks. Every call blocks the calling (test) thread until the peer
// answers; the gateway client under test runs on a runtime of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw_test_paths.hpp"

namespace tarnwell::testing {

class PushGatewayPeer {
 public:
  PushGatewayPeer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string script = std::string(TW_SOURCE_DIR) + "/tests/peers/push_gateway.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    const nlohmann::json hello = read_line();
    if (hello.is_object() && hello.contains("port")) {
      port_ = hello["port"].get<int>();
      cert_pem_ = hello["cert_pem"].get<std::string>();
    }
  }
  ~PushGatewayPeer() {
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
  PushGatewayPeer(const PushGatewayPeer&) = delete;
  PushGatewayPeer& operator=(const PushGatewayPeer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& cert_pem() const { return cert_pem_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // One command; the peer's answer.
  nlohmann::json command(const nlohmann::json& c) {
    const std::string line = c.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    return read_line();
  }
  // How `method` `path` answers from now on.
  void answer(const std::string& method, const std::string& path, int status, const std::string& body = "",
              nlohmann::json extra = nlohmann::json::object()) {
    extra["op"] = "answer";
    extra["method"] = method;
    extra["path"] = path;
    extra["status"] = status;
    extra["body"] = body;
    command(extra);
  }
  void release() { command({{"op", "release"}}); }
  // Waits (up to 20 s of real time) until `count` requests arrived since the last journal.
  int wait_for(int count) { return command({{"op", "wait"}, {"count", count}})["count"].get<int>(); }
  // The requests since the last call.
  std::vector<nlohmann::json> journal() { return command({{"op", "journal"}})["entries"].get<std::vector<nlohmann::json>>(); }
  void expect_ts(std::uint64_t ts) { command({{"op", "clock"}, {"ts", ts}}); }
  void content_key(const std::string& key_b64) { command({{"op", "content_key"}, {"key_b64", key_b64}}); }

 private:
  nlohmann::json read_line() {
    std::string line;
    int c;
    while (from_ && (c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (line.empty()) {
      ADD_FAILURE() << "the push gateway stand-in did not answer (python3 with the cryptography package?)";
      return nullptr;
    }
    return nlohmann::json::parse(line);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
  std::string cert_pem_;
};

}  // namespace tarnwell::testing
