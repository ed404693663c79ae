#pragma once
// The loopback release server (tests/peers/release_server.py) as a test
// object: started in the constructor, told what each path serves and how
// (stalls, drops, chunks, a misstated length), asked for its journal of
// requests. Every call blocks the calling (test) thread until the peer
// answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-daemon/tests/python_peer.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::testing {

class ReleaseServer : public PythonPeer {
 public:
  // `args`: "--cert FILE --key FILE" presents that certificate instead of a fresh one.
  explicit ReleaseServer(const std::vector<std::string>& args = {})
      : PythonPeer(std::string(TW_SOURCE_DIR) + "/tests/peers/release_server.py", args) {
    if (!ready()) ADD_FAILURE() << "the release server did not answer (python3 with the cryptography package?)";
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }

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
};

}  // namespace tarnwell::testing
