#pragma once
// The computer-tools line loop (`mcp_bridge::run`) on two pipes, run on its
// own thread, for the tests that feed it lines and read its answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <string_view>

#include "tw-daemon/src/mcp_bridge.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::testing {

namespace bridge = tarnwell::mcp_bridge;

// The bridge on two pipes, run on its own thread.
class BridgeOnPipes {
 public:
  BridgeOnPipes(bridge::Allows allows, bridge::Handler handler, bridge::Options options = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    to_bridge_ = in[1];
    from_bridge_ = out[0];
    bridge_out_ = out[1];
    done_ = std::async(std::launch::async, [=] {
      bridge::run(in[0], out[1], allows, handler, options);
    });
  }
  ~BridgeOnPipes() {
    close_input();
    if (done_.valid()) done_.wait();
    ::close(from_bridge_);
    ::close(bridge_out_);
  }
  void send(std::string_view text) { ASSERT_EQ(::write(to_bridge_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_input() {
    if (to_bridge_ >= 0) ::close(to_bridge_);
    to_bridge_ = -1;
  }
  std::string line() {
    std::string out;
    char c;
    while (::read(from_bridge_, &c, 1) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out + "<eof>";
  }
  // Waits for the bridge to end; gives the error text, or "" for a clean end.
  std::string result() {
    try {
      done_.get();
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  }
  // Everything still written, once the bridge ended.
  std::string rest() {
    ::close(bridge_out_);
    bridge_out_ = -1;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(from_bridge_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int to_bridge_ = -1, from_bridge_ = -1, bridge_out_ = -1;
  std::future<void> done_;
};


}  // namespace tarnwell::testing
