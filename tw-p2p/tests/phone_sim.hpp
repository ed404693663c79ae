#pragma once
// A phone on an independent QUIC stack: tests/peers/phone-sim.mjs
// (@matrixai/quic, @noble/curves) as a child process speaking JSON lines.
// Skip the test when `available()` is false (scripts/install-peers).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw_test_paths.hpp"

namespace tw_p2p_test {

// tests/peers/phone-sim.mjs as a child speaking JSON lines.
class PhoneSim {
 public:
  static bool available() {
    return std::system("command -v node >/dev/null 2>&1") == 0 &&
           std::system("test -d " TW_SOURCE_DIR "/tests/peers/node_modules/@matrixai/quic") == 0;
  }
  PhoneSim() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw tw::Error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("node", "node", TW_SOURCE_DIR "/tests/peers/phone-sim.mjs", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    ready_ = read_line();
  }
  ~PhoneSim() {
    ::close(to_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (from_) ::fclose(from_);
  }
  const nlohmann::json& ready() const { return ready_; }
  // Sends a command and blocks the calling thread until its answer line.
  nlohmann::json call(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    (void)::write(to_, line.data(), line.size());
    return read_line();
  }
  // Sends a command and waits (on the blocking pool) for its answer line.
  tw::Task<nlohmann::json> ask(nlohmann::json cmd) {
    // Named locals, not temporaries inside the co_await (g++ 12).
    auto exchange = [this, cmd] { return call(cmd); };
    auto op = tw::run_blocking(std::move(exchange));
    nlohmann::json answer = co_await std::move(op);
    co_return answer;
  }

 private:
  nlohmann::json read_line() {
    std::string line;
    int ch;
    while ((ch = std::fgetc(from_)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
    if (line.empty()) return nlohmann::json{{"error", "the phone simulator said nothing"}};
    return nlohmann::json::parse(line, nullptr, false);
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  nlohmann::json ready_;
};

}  // namespace tw_p2p_test
