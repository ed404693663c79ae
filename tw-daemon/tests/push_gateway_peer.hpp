#pragma once
// The loopback push gateway stand-in (tests/peers/push_gateway.py) as a test
// object: started in the constructor, told how each endpoint answers, asked
// for its journal of requests with its own signature, nonce, time-stamp and
// seal checks. Every call blocks the calling (test) thread until the peer
// answers; the gateway client under test runs on a runtime of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-daemon/tests/python_peer.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::testing {

class PushGatewayPeer : public PythonPeer {
 public:
  PushGatewayPeer() : PythonPeer(std::string(TW_SOURCE_DIR) + "/tests/peers/push_gateway.py") {
    if (!ready()) ADD_FAILURE() << "the push gateway stand-in did not answer (python3 with the cryptography package?)";
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }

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
};

}  // namespace tarnwell::testing
