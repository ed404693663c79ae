#pragma once
// The launchd stand-in (tests/peers/launchd_standin.py) as a test object: it
// supervises "com.tarnwell.daemon" running `program` and the jobs submitted
// through the launchctl stand-in, which finds it by $TW_LAUNCHD_SOCKET.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-daemon/tests/python_peer.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::testing {

class LaunchdStandin : public PythonPeer {
 public:
  LaunchdStandin(const std::string& socket, const std::vector<std::string>& program, bool start = true)
      : PythonPeer(std::string(TW_SOURCE_DIR) + "/tests/peers/launchd_standin.py", args(socket, program, start)),
        socket_(socket) {}

  bool up() const { return hello().is_object() && hello().value("ready", false); }
  const std::string& socket() const { return socket_; }
  // {"service": {"pid", "starts"}, "jobs": {label: {"pid", "runs", "removed"}}}
  nlohmann::json status() { return command({{"op", "status"}}); }
  // Waits (up to `patience` of real time) until `label` was removed and has ended.
  bool job_done(const std::string& label, std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      const nlohmann::json s = status();
      if (s.is_object() && s["jobs"].contains(label) && s["jobs"][label]["removed"].get<bool>() &&
          s["jobs"][label]["pid"].is_null())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::vector<std::string> args(const std::string& socket, const std::vector<std::string>& program,
                                       bool start) {
    std::vector<std::string> a{"serve", socket, "com.tarnwell.daemon"};
    if (!start) a.push_back("--no-start");
    a.push_back("--");
    a.insert(a.end(), program.begin(), program.end());
    return a;
  }
  std::string socket_;
};

}  // namespace tarnwell::testing
