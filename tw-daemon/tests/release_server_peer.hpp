#pragma once
// The loopback release server (tests/peers/release_server.py) as a test
// object: started in the constructor, told what each path serves and how
// (stalls, drops, chunks, a misstated length), asked for its journal of
// requests. Every call blocks the calling (test) thread until the peer
// answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/push_crypto.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::testing {

class ReleaseServer {
 public:
  ReleaseServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string script = std::string(TW_SOURCE_DIR) + "/tests/peers/release_server.py";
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
  ~ReleaseServer() {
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
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  bool ready() const { return port_ > 0; }
  const std::string& cert_pem() const { return cert_pem_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  nlohmann::json command(const nlohmann::json& c) {
    const std::string line = c.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    return read_line();
  }
  // Serves `body` at `path` from now on; `how` adds the options ("status",
  // "length", "chunked", "chunk", "stall_after", "drop_after").
  void serve(const std::string& path, const std::string& body, nlohmann::json how = nlohmann::json::object()) {
    how["op"] = "serve";
    how["path"] = path;
    how["body_b64"] = tw_protocol::push::crypto::encode_b64(body);
    command(how);
  }
  // Serves `size` made-up bytes at `path`; their SHA-256 as hex.
  std::string blob(const std::string& path, std::uint64_t size, nlohmann::json how = nlohmann::json::object()) {
    how["op"] = "blob";
    how["path"] = path;
    how["size"] = size;
    return command(how)["sha256"].get<std::string>();
  }
  void release() { command({{"op", "release"}}); }
  // Waits (up to 20 s of real time) until `count` requests arrived since the last journal.
  int wait_for(int count) { return command({{"op", "wait"}, {"count", count}})["count"].get<int>(); }
  // The paths requested since the last call, in order.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    const nlohmann::json reply = command({{"op", "journal"}});
    for (const auto& e : reply["entries"]) out.push_back(e["path"].get<std::string>());
    return out;
  }

 private:
  nlohmann::json read_line() {
    std::string line;
    int c;
    while (from_ && (c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (line.empty()) {
      ADD_FAILURE() << "the release server did not answer (python3 with the cryptography package?)";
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
