// The whole daemon (`tarnwell serve`'s start-up) on loopback UDP with phones
// on another QUIC stack (tests/peers/phone-sim.mjs, proof signed with
// @noble/curves): the proof, the session, a second phone, revocation, an
// oversized control frame, and a restart on the same identity and port.
#include <gtest/gtest.h>

#include <csignal>
#include <stdlib.h>

#include "platform/src/keychain.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/daemon_fixture.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-p2p/src/pairing.hpp"
#include "tw-p2p/tests/phone_sim.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace p2p = tarnwell::p2p;
namespace control = tarnwell::control;
using tarnwell_test::Daemon;
using tw_p2p_test::PhoneSim;
using nlohmann::json;

// Runs a whole daemon inside the test process and drives it from simulated phones in separate node
// processes. SetUp points the process-wide hooks and environment variables at files under one
// temporary directory, and TearDown puts them back, so each test must finish with its Daemon
// before the fixture goes. One test writes the pairings straight into the store and then checks
// sessions, revocation and a restart; the other earns its pairings over HTTP and the panel's
// WebSocket. Both end by dropping their handles on the app, raising SIGTERM and reading the
// daemon's result.
class P2pPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PhoneSim::available()) GTEST_SKIP() << "node or the test peers are missing (scripts/install-peers)";
    ::setenv("TW_RELAY_URL", "pr", 1);
    control::reset_for_testing();
    // The keychain root sits under dir_, which outlives a single Daemon, so two daemons started in
    // one test see the same keychain.
    tw::platform::keychain::set_root_for_testing(dir_ / "keychain");
    tw::write_file_atomic(dir_ / "opener", "#!/bin/sh\nexit 0\n", 0700);
    control::set_opener_for_testing(dir_ / "opener");
    // The directory has to exist before a Daemon does, because the first test opens the database
    // in it directly.
    tw::ensure_private_dir(home());
    // A login shell that answers at once (an interactive bash without a
    // terminal would hold each start-up for its 15 s limit).
    if (const char* shell = std::getenv("SHELL")) shell_ = shell;
    // The script drops its first three arguments and runs the fourth: called with a, b, c and
    // 'env', it has 'env' as $1 after the shift and hands that to /bin/sh -c.
    tw::write_file_atomic(dir_ / "shell", "#!/bin/sh\nshift 3\nexec /bin/sh -c \"$1\"\n", 0700);
    ::setenv("SHELL", (dir_ / "shell").c_str(), 1);
  }
  void TearDown() override {
    control::reset_for_testing();
    control::set_opener_for_testing(std::nullopt);
    tw::platform::keychain::set_root_for_testing(std::nullopt);
    ::unsetenv("TW_RELAY_URL");
    if (shell_) {
      ::setenv("SHELL", shell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  fs::path home() const { return dir_ / "data"; }

  // The proof flag here is part of the JSON the daemon reads; callers pass the same value again as
  // the simulator's own "proof" argument, and the two have to agree.
  static std::string connect_hello(bool proof) {
    return json{{"type", "connect"}, {"protocol", 1}, {"device_name", "sim"}, {"proof", proof}}.dump();
  }

  tw::TempDir dir_{"p2p-phone"};
  // The optional keeps an unset SHELL apart from one set to an empty string.
  std::optional<std::string> shell_;
};

TEST_F(P2pPhone, PairedPhonesOverQuicAcrossARestart) {
  // Declared outside both daemon blocks, so phone b comes back after the restart with the key it
  // was paired under.
  PhoneSim a, b;
  const std::string a_id = a.ready().value("key", ""), b_id = b.ready().value("key", "");
  // A missing key would read as "", so this stops the test before an empty id is recorded as a
  // device.
  ASSERT_EQ(a_id.size(), 64u);
  {
    // Recording both phones as paired lets them open with "connect" instead of "pair". The inner
    // scope destroys this store handle before the daemon starts on the same directory.
    auto store = tarnwell::store::Store::open((home() / "tarnwell.db").string());
    store.record_device_pairing(a_id, "A", "ios", false);
    store.record_device_pairing(b_id, "B", "ios", false);
  }

  std::string id;
  std::uint16_t port = 0;
  {
    Daemon d(home(), "127.0.0.1:0");
    auto app = d.app();
    ASSERT_TRUE(app);
    // The app holds its p2p part through a more general pointer; the cast yields null if that part
    // is absent or of another type, which the next line catches.
    auto link = std::dynamic_pointer_cast<p2p::P2p>(app->p2p);
    ASSERT_TRUE(link);
    id = link->endpoint_id();
    port = tw_p2p::local_port(*link->endpoint());
    // The UDP port is chosen at start-up and kept as decimal text in the settings; the restart
    // below expects to get the same one.
    EXPECT_EQ(app->store->setting(p2p::kUdpPortSetting), std::optional<std::string>(std::to_string(port)));

    {
      auto connected = a.call({{"op", "connect"}, {"port", port}, {"server_key", id}, {"label", "tarnwell/1"}});
      EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
      auto hello = a.call({{"op", "hello"}, {"text", connect_hello(true)}, {"proof", true}});
      EXPECT_EQ(hello.value("sig_ok", false), true) << hello.dump();
      // Defaulting to "{}" makes a missing answer fail the expectation on "type" instead of
      // throwing in the parser.
      const json answer = json::parse(hello.value("answer", "{}"));
      EXPECT_EQ(answer.value("type", ""), "accepted");
      // Both sides are compared as parsed JSON, so spacing and key order don't matter.
      EXPECT_EQ(answer["current_addr"], json::parse(tw_protocol::json::write_text(link->endpoint()->addr())));

      auto greeting = a.call({{"op", "recv_match"}, {"contains", R"("type":"hello")"}});
      EXPECT_TRUE(greeting.contains("frame")) << greeting.dump();
      a.call({{"op", "send"}, {"text", R"({"id":1,"method":"server.info","params":{}})"}});
      auto info = a.call({{"op", "recv_match"}, {"contains", R"("id":1)"}});
      EXPECT_NE(info.value("frame", "").find(R"("hostname")"), std::string::npos) << info.dump();
      a.call({{"op", "send"}, {"text", R"({"id":2,"method":"devices.pairing_offer","params":{}})"}});
      // A paired phone can't ask for a pairing offer, so it can't bring in further phones by
      // itself.
      auto refused = a.call({{"op", "recv_match"}, {"contains", R"("id":2)"}});
      EXPECT_NE(refused.value("frame", "").find("pairing codes are only shown on the computer"), std::string::npos)
          << refused.dump();

      // A second phone comes online: the first hears of it.
      auto b_conn = b.call({{"op", "connect"}, {"port", port}, {"server_key", id}, {"label", "tarnwell/1"}});
      EXPECT_EQ(b_conn.value("ok", false), true) << b_conn.dump();
      auto b_hello = b.call({{"op", "hello"}, {"text", connect_hello(false)}, {"proof", false}});
      EXPECT_EQ(json::parse(b_hello.value("answer", "{}")).value("type", ""), "accepted") << b_hello.dump();
      bool saw_b_online = false;
      // A devices_changed frame may arrive that doesn't yet show b online, so up to four are read.
      // The loop ends early once b is seen online or when no frame comes back.
      for (int i = 0; i < 4 && !saw_b_online; ++i) {
        auto changed = a.call({{"op", "recv_match"}, {"contains", R"("type":"devices_changed")"}});
        if (!changed.contains("frame")) break;
        const json frame = json::parse(changed.value("frame", "{}"));
        for (const auto& dev : frame["event"]["devices"])
          if (dev.value("id", "") == b_id && dev.value("online", false)) saw_b_online = true;
      }
      EXPECT_TRUE(saw_b_online);

      // Revocation cuts the first phone off.
      EXPECT_TRUE(app->store->revoke_device(a_id));
      // The store is changed first and the live connection cut second; the other way round, a
      // phone reconnecting in between would still be found paired.
      link->disconnect_device(a_id);
      auto a_closed = a.call({{"op", "wait_close"}});
      // The default of -1 keeps a missing close code apart from a real one, which matters most for
      // the expected 0 further down.
      EXPECT_EQ(a_closed["closed"].value("code", -1), 1) << a_closed.dump();
      EXPECT_EQ(a_closed["closed"].value("reason", ""), "device access changed") << a_closed.dump();

      // A control frame one byte over 32 MiB ends the second phone's session.
      b.call({{"op", "send_header"}, {"length", 33'554'433}});
      // Only the header was sent, with no body after it, so the declared length alone has to end
      // the session: 32 × 1,048,576 is 33,554,432, and 33,554,433 is one past it.
      auto b_closed = b.call({{"op", "wait_close"}});
      EXPECT_EQ(b_closed["closed"].value("code", -1), 0) << b_closed.dump();
      EXPECT_EQ(b_closed["closed"].value("reason", ""), "bye") << b_closed.dump();
    }
    // The test's shared pointers go before the signal, so they don't keep the app or its link
    // alive through the shutdown. The daemon runs in this process, which is why raise() reaches
    // it.
    app.reset();
    link.reset();
    ::raise(SIGTERM);
    EXPECT_EQ(d.result(), "");
  }

  // After a restart: the same identity on the same port, and the phone is back.
  control::reset_for_testing();
  {
    Daemon d(home(), "127.0.0.1:0");
    auto app = d.app();
    ASSERT_TRUE(app);
    auto link = std::dynamic_pointer_cast<p2p::P2p>(app->p2p);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->endpoint_id(), id);
    // The Daemon was again given port 0 for its HTTP address, so an equal UDP port has to come
    // from what the first run left in the data directory.
    EXPECT_EQ(tw_p2p::local_port(*link->endpoint()), port);
    {
      // Phone b is used because its pairing still stands: only its session was ended, whereas a
      // was revoked.
      auto connected = b.call({{"op", "connect"}, {"port", port}, {"server_key", id}, {"label", "tarnwell/1"}});
      EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
      auto hello = b.call({{"op", "hello"}, {"text", connect_hello(true)}, {"proof", true}});
      EXPECT_EQ(hello.value("sig_ok", false), true) << hello.dump();
      auto greeting = b.call({{"op", "recv_match"}, {"contains", R"("type":"hello")"}});
      EXPECT_TRUE(greeting.contains("frame")) << greeting.dump();
    }
    app.reset();
    link.reset();
    ::raise(SIGTERM);
    EXPECT_EQ(d.result(), "");
  }
}


// A new phone pairs through the panel: the offer from POST /api/pair/offer,
// the confirmation number on both sides, the owner's approval, the proof;
// then its role and revocation; and a second phone refused over the panel's
// WebSocket.
TEST_F(P2pPhone, PairingThroughThePanel) {
  using tarnwell::testing::curl;
  using tarnwell::testing::quote;
  PhoneSim a, b;
  const std::string a_id = a.ready().value("key", "");
  Daemon d(home(), "127.0.0.1:0");
  auto app = d.app();
  ASSERT_TRUE(app);
  auto link = std::dynamic_pointer_cast<p2p::P2p>(app->p2p);
  ASSERT_TRUE(link);
  const std::uint16_t udp = tw_p2p::local_port(*link->endpoint());
  const std::string base = "http://127.0.0.1:" + std::to_string(d.serving());
  const std::string origin = " -H " + quote("Origin: " + base) + " ";
  const std::string ticket = app->auth->mint_local_ticket();
  auto redeemed = curl("-X POST" + origin + "-H 'Content-Type: application/json' --data " +
                       quote("{\"ticket\":\"" + ticket + "\"}") + " " + base + "/api/auth/ticket");
  ASSERT_EQ(redeemed.status, 204);
  // Keeps only the name=value pair: "s=abc; Path=/" becomes "s=abc". Without a semicolon, find
  // returns npos and the whole header is kept.
  const std::string cookie = redeemed.header("set-cookie").substr(0, redeemed.header("set-cookie").find(';'));
  const std::string session = origin + "-H " + quote("Cookie: " + cookie) + " ";
  const std::string post_json = "-X POST" + session + "-H 'Content-Type: application/json' ";

  // One request over the panel's WebSocket; the answer frame.
  auto panel_call = [&](const json& request) {
    const std::string said = tw_agent_test::run_command("node " TW_SOURCE_DIR "/tests/peers/panel-call.mjs " +
                                                        std::to_string(d.serving()) + " " + quote(cookie) + " " +
                                                        quote(request.dump()));
    // With exceptions turned off, output that isn't JSON gives a discarded value instead of a
    // parse error.
    return json::parse(said, nullptr, false);
  };

  // Takes a phone from a fresh offer to the "pending" answer and stops there, leaving its
  // connection open. The caller then approves or refuses, and the phone reads the final answer
  // with the "answer" op.
  auto pair_with = [&](PhoneSim& phone) -> std::pair<json, json> {
    auto offered = curl("-X POST" + session + base + "/api/pair/offer");
    EXPECT_EQ(offered.status, 200) << offered.body;
    const json offer = json::parse(offered.body);
    const json seen = phone.call({{"op", "offer"}, {"uri", offer.value("uri", "")}});
    EXPECT_EQ(seen.value("key", ""), link->endpoint_id()) << seen.dump();
    // The offer's code is normalized before comparing, since the phone reports the normalized
    // form.
    EXPECT_EQ(seen.value("code", ""), tw_p2p::normalize_code(offer.value("code", ""))) << seen.dump();
    auto connected = phone.call({{"op", "connect"}, {"port", udp}, {"server_key", seen.value("key", "")},
                                 {"label", "tarnwell/1"}});
    EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
    const json hello = {{"type", "pair"}, {"protocol", 1}, {"device_name", "Sim phone"}, {"platform", "ios"},
                        {"code", offer.value("code", "")}, {"confirm", true}, {"proof", true}};
    auto answered = phone.call({{"op", "hello"}, {"text", hello.dump()}, {"proof", true}});
    const json pending = json::parse(answered.value("answer", "{}"));
    EXPECT_EQ(pending.value("type", ""), "pending") << answered.dump();
    // The daemon's number must equal the one the phone derived from the offer by itself; that
    // match is what the owner checks before approving.
    EXPECT_EQ(pending.value("number", ""), seen.value("number", "")) << answered.dump();
    return {seen, pending};
  };

  // The first phone, approved.
  {
    auto [seen, pending] = pair_with(a);
    auto waiting = curl(session + base + "/api/pair/pending");
    const json record = json::parse(waiting.body);
    EXPECT_EQ(record.value("number", ""), seen.value("number", "")) << waiting.body;
    EXPECT_EQ(record.value("device_id", ""), a_id);
    EXPECT_EQ(record.value("name", ""), "Sim phone");
    // Approval names the pending record's own id, not the device id.
    auto confirmed = curl(post_json + "--data " + quote(json{{"id", record.value("id", "")}}.dump()) + " " + base +
                          "/api/pair/confirm");
    EXPECT_EQ(confirmed.status, 204) << confirmed.body;
    auto accepted = a.call({{"op", "answer"}, {"proof", true}});
    EXPECT_EQ(json::parse(accepted.value("answer", "{}")).value("type", ""), "accepted") << accepted.dump();
    EXPECT_EQ(accepted.value("sig_ok", false), true) << accepted.dump();
    EXPECT_TRUE(a.call({{"op", "recv_match"}, {"contains", R"("type":"hello")"}}).contains("frame"));
    // Once approved, the request is gone and the endpoint answers with a JSON null.
    EXPECT_EQ(curl(session + base + "/api/pair/pending").body, "null");

    a.call({{"op", "send"}, {"text", R"({"id":1,"method":"devices.list","params":{}})"}});
    auto listed = a.call({{"op", "recv_match"}, {"contains", R"("id":1)"}});
    const json devices = json::parse(listed.value("frame", "{}"))["result"];
    ASSERT_EQ(devices.size(), 1u) << listed.dump();
    EXPECT_EQ(devices[0].value("id", ""), a_id);
    EXPECT_EQ(devices[0].value("online", false), true);

    // The owner demotes the phone to "view", which cuts it off, then revokes it.
    EXPECT_EQ(panel_call(json{{"id", 2}, {"method", "devices.set_role"}, {"params", {{"id", a_id}, {"role", "view"}}}})
                  .value("result", json()),
              json::object());
    auto cut = a.call({{"op", "wait_close"}});
    EXPECT_EQ(cut["closed"].value("code", -1), 1) << cut.dump();
    EXPECT_EQ(cut["closed"].value("reason", ""), "device access changed") << cut.dump();
    // The device is still in the store with its new role, so the disconnect came from the role
    // change and not from a removal.
    EXPECT_EQ(app->store->device_access(a_id)->role, tw_protocol::system::DeviceRole::View);
    EXPECT_EQ(panel_call(json{{"id", 3}, {"method", "devices.revoke"}, {"params", {{"id", a_id}}}}).value("result", json()),
              json::object());
    EXPECT_TRUE(link->devices().empty());
  }

  // The second phone, refused over the panel's WebSocket.
  {
    auto [seen, pending] = pair_with(b);
    const json record = json::parse(curl(session + base + "/api/pair/pending").body);
    const json said =
        panel_call(json{{"id", 7}, {"method", "pairing.refuse"}, {"params", {{"id", record.value("id", "")}}}});
    EXPECT_EQ(said.value("result", json()), json::object()) << said.dump();
    auto refused = b.call({{"op", "answer"}, {"proof", true}});
    const json answer = json::parse(refused.value("answer", "{}"));
    EXPECT_EQ(answer.value("type", ""), "rejected") << refused.dump();
    // The code was correct, as pair_with checked, yet an owner's refusal reaches the phone as
    // "bad_code".
    EXPECT_EQ(answer.value("reason", ""), "bad_code") << refused.dump();
  }

  app.reset();
  link.reset();
  ::raise(SIGTERM);
  EXPECT_EQ(d.result(), "");
}

}  // namespace

}  // namespace TW_UNIT_ID
