// The phone link's limits under attack, over loopback UDP in real time: the
// service bound as at start-up, a paired phone on the daemon's own QUIC
// endpoint, and an attacker with bare client Initials made by ngtcp2 itself
// (tw-p2p/tests/raw_quic.hpp).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-p2p/tests/raw_quic.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace p2p = tarnwell::p2p;
using tw_p2p::Endpoint;
using tw_p2p::EndpointConfig;
using tw_p2p_test::BareClient;
using tw_p2p_test::RawPeer;

class P2pFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TW_RELAY_URL", "pr", 1);  // the public relays, no watcher
    app_ = std::make_shared<tarnwell::App>();
    app_->store = store_;
    app_->hostname = "mac.local";
    link_ = p2p::P2p::bind(rt_.executor(), store_, "Mac", p2p::quic_endpoints(rt_.executor(), store_, "127.0.0.1"));
    link_->start(app_);
    EndpointConfig c;
    c.secret = key_;
    tw_p2p::QuicOptions o;
    o.host = "127.0.0.1";
    phone_ = tw_p2p::bind_quic(rt_.executor(), std::move(c), o);
    store_.record_device_pairing(tw_p2p::key_text(key_.public_key()), "P", "ios", false);
  }
  void TearDown() override {
    rt_.run(shutdown(link_, phone_));
    ::unsetenv("TW_RELAY_URL");
  }
  static tw::Task<bool> shutdown(std::shared_ptr<p2p::P2p> link, std::shared_ptr<Endpoint> phone) {
    co_await phone->close();
    co_await link->shutdown();
    co_return true;
  }
  // The phone dials, says a connect hello and hangs up: the answer's text,
  // or "" when none came within `limit` (real time).
  static tw::Task<std::string> hello(std::shared_ptr<Endpoint> phone, tw_p2p::EndpointAddr addr,
                                     std::chrono::nanoseconds limit) {
    std::string answer;
    auto exchange = [](Endpoint& phone, tw_p2p::EndpointAddr addr, std::string& out) -> tw::Task<void> {
      try {
        auto conn = co_await phone.connect(std::move(addr), std::string(p2p::kLabel));
        auto control = co_await conn->open_bi();
        co_await tw_p2p::write_frame(*control.send, R"({"type":"connect","protocol":1,"device_name":"P","proof":false})");
        auto frame = co_await tw_p2p::read_frame(*control.recv);
        out = frame.value_or("<end>");
        conn->close(0, "bye");
      } catch (const std::exception& e) {
        out = std::string("<failed: ") + e.what() + ">";
      }
    }(*phone, std::move(addr), answer);
    (void)co_await tw::within(limit, std::move(exchange));
    co_return answer;
  }

  tarnwell::testing::RunningRuntime rt_;
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::App> app_;
  std::shared_ptr<p2p::P2p> link_;
  tw_p2p::SecretKey key_ = tw_p2p::SecretKey::generate();
  std::shared_ptr<Endpoint> phone_;
};

// Bare Initials with fresh connection ids, never followed up: a burst of
// 300, then eight a second. The paired phone, dialling from the same
// address throughout, is accepted within 2 s every time.
TEST_F(P2pFaults, BareInitialsNeverKeepAPairedPhoneOut) {
  const std::uint16_t port = tw_p2p::local_port(*link_->endpoint());
  std::atomic<bool> burst_sent{false}, stop{false};
  std::thread flood([&] {
    RawPeer raw;
    const sockaddr_in local = raw.local();
    for (int i = 0; i < 300; ++i) raw.send(port, BareClient(local, port, std::string(p2p::kLabel)).initial());
    burst_sent = true;
    while (!stop) {
      raw.send(port, BareClient(local, port, std::string(p2p::kLabel)).initial());
      std::this_thread::sleep_for(125ms);  // the pace, not a check
    }
  });
  while (!burst_sent) std::this_thread::sleep_for(1ms);
  // Longer than a stalled handshake's wait, so that the flood's slots are
  // given back and taken again meanwhile.
  const auto until = std::chrono::steady_clock::now() + tw_p2p::QuicOptions{}.handshake_stall + 2s;
  int accepted = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto since = std::chrono::steady_clock::now();
    const std::string answer = rt_.run(hello(phone_, link_->endpoint()->addr(), 3s));
    const auto took = std::chrono::steady_clock::now() - since;
    EXPECT_NE(answer.find(R"("accepted")"), std::string::npos) << "hello " << accepted << ": " << answer;
    if (answer.find(R"("accepted")") == std::string::npos) break;
    EXPECT_LT(took, 2s) << "hello " << accepted;
    ++accepted;
    std::this_thread::sleep_for(200ms);  // the pace, not a check
  }
  stop = true;
  flood.join();
  EXPECT_GE(accepted, 10);
}

}  // namespace

}  // namespace TW_UNIT_ID
