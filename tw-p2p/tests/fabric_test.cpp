// The in-process endpoint: the contract suite, then what only the fabric
// offers (routes, relays, injected faults).
#include <gtest/gtest.h>

#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/tests/endpoint_contract.hpp"

namespace tw_p2p_test {

namespace {

using tw_p2p::EndpointConfig;
using tw_p2p::Fabric;
using tw_p2p::RelayUrl;

// 16 KiB (16384 bytes), set as the fabric's pipe capacity and reported to the suite as the stream
// window. Both uses must come from this one constant, or tests that fill a window would reckon
// with the wrong size.
constexpr std::size_t kWindow = 16 * 1024;

// Adapter through which the typed suite drives the fabric: it binds endpoints and breaks or moves
// connections. A type put in its place needs these same members and a default constructor.
// Endpoints bound here get labels only, with no fixed key and no relays.
struct FabricWorld {
  Fabric fabric;
  // Set at construction, before bind can be called, so no stream of this world is opened with
  // another capacity.
  FabricWorld() { fabric.set_pipe_capacity(kWindow); }
  std::shared_ptr<Endpoint> bind(std::vector<std::string> labels) {
    EndpointConfig c;
    c.labels = std::move(labels);
    return fabric.bind(std::move(c));
  }
  std::size_t stream_window() const { return kWindow; }
  void lose(Connection& conn) { Fabric::lose(conn); }
  // The result is a constant true for whatever address is passed; nothing the fabric may report is
  // looked at.
  bool switch_path(Connection& conn, tw_p2p::TransportAddr to) {
    Fabric::switch_path(conn, std::move(to));
    return true;
  }
};

}  // namespace

// Generates each test registered in the contract suite once more with FabricWorld as its type. A
// further implementation needs its own instantiation with a different prefix, since the prefix
// keeps the generated names apart.
INSTANTIATE_TYPED_TEST_SUITE_P(Fabric, EndpointContract, ::testing::Types<FabricWorld>);

namespace {

// For literals known to parse. The optional is dereferenced unchecked, so refused text would be
// undefined behaviour and not a test failure.
RelayUrl url(std::string_view text) { return *RelayUrl::parse(text); }

// Each test gets a new harness and a new fabric, so faults and relay states set in one test don't
// reach the next. Inside a test they persist, which is why the tests turn their switches back.
class FabricTest : public ::testing::Test {
 protected:
  tw_agent_test::Harness h;
  Fabric fabric;

  // Wraps a void body in a Task<bool>, giving h.run a result type. The parameter owns the lambda
  // and its captures, which the coroutine reads while it runs; it must therefore stay alive until
  // h.run returns, as must the by-reference capture here.
  void run(std::function<tw::Task<void>()> body) {
    h.run<bool>([&]() -> tw::Task<bool> {
      co_await body();
      co_return true;
    });
  }
  // No secret is set, so server and client can be bound side by side without meeting the refusal
  // of a key already bound. The default label is the one the tests dial.
  std::shared_ptr<Endpoint> bind(std::vector<RelayUrl> relays, std::vector<std::string> labels = {"a/1"}) {
    EndpointConfig c;
    c.relays = std::move(relays);
    c.labels = std::move(labels);
    return fabric.bind(std::move(c));
  }
};

TEST(RelayUrl, ParsesHttpAndHttpsOnlyAndComparesByText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // A bare host gains a slash, so two spellings become the same text and compare equal. A scheme
  // without a host is refused, as are other schemes, blank text and text with no scheme.
  const Case cases[] = {
      {"https://relay.example", "https://relay.example/"},
      {"https://relay.example/", "https://relay.example/"},
      {"http://10.0.0.1:3340/x", "http://10.0.0.1:3340/x"},
      {"ftp://relay.example/", std::nullopt},
      {"relay.example", std::nullopt},
      {"https://", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"https:|", std::nullopt},
      {"a: ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = RelayUrl::parse(c.text);
    // Refusal and text are folded into one optional, so a wrongly accepted URL shows its text in
    // the failure.
    EXPECT_EQ(u ? std::optional<std::string>(u->text()) : std::nullopt, c.want);
  }
  EXPECT_EQ(url("https://relay.example"), url("https://relay.example/"));
  EXPECT_NE(url("https://relay.example/"), url("https://RELAY.example/a"));
}

TEST(EndpointKeys, TextFormRoundTripsAndSecretsMatchTheirKey) {
  auto secret = tw_p2p::SecretKey::generate();
  const auto key = secret.public_key();
  const std::string text = tw_p2p::key_text(key);
  // 64 hex digits for a 32-byte key, two per byte.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tw_p2p::parse_key(text), key);
  std::string upper = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(tw_p2p::parse_key(upper), key);
  // Empty, 63 digits, 65 digits, and 64 characters of which the first is no hex digit: the last
  // one shows that the length alone isn't enough.
  for (std::string bad : {std::string(), text.substr(1), text + "0", "g" + text.substr(1)}) {
    try {
      tw_p2p::parse_key(bad);
      ADD_FAILURE() << bad;
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "invalid endpoint key: " + bad);
    }
  }
  EXPECT_NE(tw_p2p::SecretKey::generate().public_key(), key);
}

TEST_F(FabricTest, BindRefusesABoundKeyAndInjectedFailures) {
  auto secret = tw_p2p::SecretKey::generate();
  EndpointConfig c;
  c.secret = secret;
  // The config is passed by copy, so the same secret is still in c for the two later binds.
  auto a = fabric.bind(c);
  EXPECT_EQ(a->id(), secret.public_key());
  try {
    fabric.bind(c);
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "endpoint key already bound");
  }
  // close is a coroutine and needs the harness, while bind is a plain call. The bind below relies
  // on run returning only after the close is done.
  run([&]() -> tw::Task<void> { co_await a->close(); });
  auto again = fabric.bind(c);  // a closed endpoint frees its key
  fabric.fail_binds(true);
  EXPECT_THROW(fabric.bind({}), tw::Error);
  fabric.fail_binds(false);
  EXPECT_NE(fabric.bind({}), nullptr);
}

// Which route a dial takes, or why it fails.
TEST_F(FabricTest, DialsDirectlyOrThroughASharedRelayThatIsUp) {
  const RelayUrl r1 = url("https://r1.example/");
  const RelayUrl r2 = url("https://r2.example/");
  // One dial: what each side is bound with, what the dialled address lists and how the dial ends.
  struct Case {
    std::string name;
    std::vector<RelayUrl> server_relays, client_relays;
    bool list_direct;               // the dialled address lists the server's IP
    std::vector<RelayUrl> listed;   // relays the dialled address lists
    bool r1_up;
    std::string want;               // "direct", "relay" or the error
  };
  // A relay route needs the relay in the server's set, in the dialler's set, in the dialled
  // address, and up. The "shared relay" row meets all four, and each "no route" row takes away
  // exactly one of them. "direct first" offers both kinds of route and expects the IP one.
  const Case cases[] = {
      {"direct", {}, {}, true, {}, true, "direct"},
      {"shared relay", {r1}, {r1}, false, {r1}, true, "relay"},
      {"direct first", {r1}, {r1}, true, {r1}, true, "direct"},
      {"relay down", {r1}, {r1}, false, {r1}, false, "no route"},
      {"dialler not on it", {r1}, {r2}, false, {r1}, true, "no route"},
      {"server not on it", {r2}, {r1}, false, {r1}, true, "no route"},
      {"nothing listed", {r1}, {r1}, false, {}, true, "no route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round because the rows share one fabric: the rows after "relay down" would
    // otherwise inherit a relay that is down.
    fabric.set_relay_up(r1, c.r1_up);
    auto server = bind(c.server_relays);
    auto client = bind(c.client_relays);
    tw_p2p::EndpointAddr addr;
    // Starts from the bare id and not from server->addr(), so a row decides which routes the
    // dialler learns of.
    addr.id = server->id();
    if (c.list_direct) addr.addrs = server->addr().addrs;
    for (const auto& r : c.listed) tw_p2p::add_relay_route(addr, r);
    run([&]() -> tw::Task<void> {
      std::string got = "pending";
      auto ex = co_await boost::asio::this_coro::executor;
      // The lambda captures nothing and takes its data as parameters: the closure is a temporary
      // that is gone while the coroutine still runs, whereas parameters live in the coroutine's
      // frame. got is a reference, so this body has to wait for the result before it leaves.
      tw::spawn(ex, [](std::shared_ptr<Endpoint> client, tw_p2p::EndpointAddr addr, std::string& got) -> tw::Task<void> {
        try {
          auto dial = client->connect(std::move(addr), "a/1");
          auto conn = co_await std::move(dial);
          const auto remote = conn->paths().at(0).remote;
          // The first path's remote address tells the route: an IP address means direct, another
          // kind counts as relay.
          got = std::holds_alternative<tw_p2p::IpAddr>(remote) ? "direct" : "relay";
        } catch (const tw::Error& e) {
          // "no route" is eight characters long, so the cut drops any detail after it. Another
          // error leaves its first eight characters and fails the comparison.
          got = e.message().substr(0, 8);
        }
      }(client, addr, got), "dial");
      // Gives the dial time to fail by itself. Without a route got is already set and nothing
      // arrives at the server, so an unconditional accept would wait for good; a dial with a route
      // stays pending until the server does its handshake.
      co_await tw::sleep(1ms);
      if (got == "pending") {
        auto in = co_await server->accept();
        auto theirs = co_await in->handshake();
        while (got == "pending") co_await tw::sleep(1ms);
      }
      EXPECT_EQ(got, c.want);
      // Both ends are closed before the next row binds its own pair on the same fabric.
      co_await client->close();
      co_await server->close();
    });
  }
}

TEST_F(FabricTest, InjectedHandshakeFailureAndARefusedIncoming) {
  run([&]() -> tw::Task<void> {
    auto server = bind({});
    auto client = bind({});
    // One failure is injected, so round 0 uses it up and rounds 1 and 2 run without it.
    fabric.fail_handshakes(1);
    // Round 0 has the handshake fail, round 1 drops the incoming connection, round 2 completes it.
    // The last round also shows that neither earlier failure harmed the two endpoints.
    for (int round = 0; round < 3; ++round) {
      auto dial = client->connect(server->addr(), "a/1");
      // error_of makes a task that yields the error's text, or an empty string when the dial
      // succeeds.
      auto dialled = error_of(std::move(dial));
      auto ex = co_await boost::asio::this_coro::executor;
      std::string dial_err = "pending";
      // The dial has to run beside this body, since it can't end before the server below has
      // answered it. "pending" marks that it is still under way.
      tw::spawn(ex, [](tw::Task<std::string> t, std::string& out) -> tw::Task<void> {
        out = co_await std::move(t);
      }(std::move(dialled), dial_err), "dial");
      auto in = co_await server->accept();
      if (round == 0) {
        auto hs = error_of(in->handshake());
        const std::string hs_err = co_await std::move(hs);
        EXPECT_EQ(hs_err, "handshake failed");
      } else if (round == 1) {
        in.reset();  // dropped unanswered: the dialer is refused
      } else {
        auto conn = co_await in->handshake();
        EXPECT_EQ(conn->remote_id(), client->id());
      }
      while (dial_err == "pending") co_await tw::sleep(1ms);
      // Indexed by round; the empty string in round 2 stands for success.
      const char* want[] = {"handshake failed", "transport error by peer: code 0: connection refused", ""};
      EXPECT_EQ(dial_err, want[round]);
    }
    co_await client->close();
    co_await server->close();
  });
}

// Withheld streams: an open waits (the peer sees nothing), gives up when
// its caller is cancelled, goes on once streams are granted again, and
// fails when the connection ends.
TEST_F(FabricTest, WithheldStreamsWaitForCredit) {
  run([&]() -> tw::Task<void> {
    auto server = bind({});
    auto client = bind({});
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Connection> accepted;
    // Spawned before the connect because the dial needs the server's handshake to finish; awaiting
    // connect with nobody accepting would hang.
    tw::spawn(ex, [](std::shared_ptr<Endpoint> at, std::shared_ptr<Connection>& out) -> tw::Task<void> {
      auto in = co_await at->accept();
      out = co_await in->handshake();
    }(server, accepted), "accept");
    auto conn = co_await client->connect(server->addr(), "a/1");
    while (!accepted) co_await tw::sleep(1ms);
    // Withheld only once both ends are connected, so the handshake isn't part of what is tested.
    fabric.withhold_streams(true);
    // within cancels the open after 20ms and gives false; true would mean that a stream was opened
    // despite the switch.
    const bool opened = co_await tw::within(20ms, [](Connection& c) -> tw::Task<void> {
      (void)co_await c.open_bi();
    }(*conn));
    EXPECT_FALSE(opened);
    const bool uni = co_await tw::within(20ms, [](Connection& c) -> tw::Task<void> {
      (void)co_await c.open_uni();
    }(*conn));
    EXPECT_FALSE(uni);
    bool granted = false;
    // This open has no time limit, so it is still waiting when streams are granted below.
    tw::spawn(ex, [](Connection& c, bool& done) -> tw::Task<void> {
      (void)co_await c.open_bi();
      done = true;
    }(*conn, granted), "open");
    // Five short sleeps give the spawned open several turns to run, so a false flag means that it
    // waits and not that it hasn't started.
    for (int i = 0; i < 5; ++i) co_await tw::sleep(1ms);
    EXPECT_FALSE(granted);
    fabric.withhold_streams(false);
    // Returns because the waiting open goes on; if the grant didn't wake it, this accept would
    // hang.
    auto streams = co_await accepted->accept_bi();
    while (!granted) co_await tw::sleep(1ms);
    EXPECT_TRUE(streams.send && streams.recv);
    fabric.withhold_streams(true);
    // Three outcomes: "pending" while waiting, empty when a stream was opened, otherwise the
    // error's text. A non-empty text at the end therefore proves failure.
    std::string failure = "pending";
    tw::spawn(ex, [](Connection& c, std::string& out) -> tw::Task<void> {
      try {
        (void)co_await c.open_bi();
        out = "";
      } catch (const std::exception& e) {
        out = e.what();
      }
    }(*conn, failure), "open after loss");
    for (int i = 0; i < 5; ++i) co_await tw::sleep(1ms);
    EXPECT_EQ(failure, "pending");
    // Streams are still withheld here, so the end of the connection is what releases the open.
    Fabric::lose(*conn);
    while (failure == "pending") co_await tw::sleep(1ms);
    EXPECT_FALSE(failure.empty());
    fabric.withhold_streams(false);
    co_await client->close();
    co_await server->close();
  });
}

TEST_F(FabricTest, RelayStatusFollowsTheSetAndTheRelays) {
  const RelayUrl r1 = url("https://r1.example/");
  const RelayUrl r2 = url("https://r2.example/");
  run([&]() -> tw::Task<void> {
    // Done before the bind, so the endpoint starts out with its relay down. A relay that was not
    // set down counts as up, as r2 shows further on.
    fabric.set_relay_up(r1, false);
    auto ep = bind({r1});
    auto st = ep->relay_status();
    EXPECT_FALSE(st.any_connected());
    // at(0) throws on an empty list, so this also requires an address to be listed while no relay
    // is connected.
    EXPECT_FALSE(std::holds_alternative<tw_p2p::RelayAddr>(ep->addr().addrs.at(0)));
    // A waiter sees the relay come up.
    auto next = ep->relay_status_change(st.version);
    fabric.set_relay_up(r1, true);
    // The wait is measured against the version read earlier. The relay came up before this await,
    // yet the change isn't missed, because the status has moved past that version.
    st = co_await std::move(next);
    EXPECT_TRUE(st.connected(r1));
    // The address names the first connected relay of the set only.
    ep->add_relay(r2);
    // Adding the same relay twice leaves one entry: r1 and r2 make two.
    ep->add_relay(r2);
    st = ep->relay_status();
    EXPECT_EQ(st.relays.size(), 2u);
    auto relays = tw_p2p::relay_urls(ep->addr());
    EXPECT_EQ(relays, std::vector<RelayUrl>{r1});
    // With r1 down, r2 takes its place in the address. Once r2 is removed as well, r1 is still in
    // the set but not connected, so no relay is named.
    fabric.set_relay_up(r1, false);
    EXPECT_EQ(tw_p2p::relay_urls(ep->addr()), std::vector<RelayUrl>{r2});
    ep->remove_relay(r2);
    EXPECT_TRUE(tw_p2p::relay_urls(ep->addr()).empty());
    // online: false at the limit, true once a relay connects in time.
    EXPECT_FALSE(co_await ep->online(5s));
    auto ex = co_await boost::asio::this_coro::executor;
    // The relay comes up after 3s, inside the 5s limit of the wait below.
    tw::spawn(ex, [](Fabric& f, RelayUrl r) -> tw::Task<void> {
      co_await tw::sleep(3s);
      f.set_relay_up(r, true);
    }(fabric, r1), "relay up");
    EXPECT_TRUE(co_await ep->online(5s));
    // Closing: the status says so at once and later changes are dropped.
    const auto before = ep->relay_status().version;
    co_await ep->close();
    st = co_await ep->relay_status_change(before);
    EXPECT_TRUE(st.closed);
    ep->add_relay(r2);
    // Still just r1: r2 was removed earlier, and adding it after the close had no effect.
    EXPECT_EQ(ep->relay_status().relays.size(), 1u);
    EXPECT_FALSE(co_await ep->online(1s));
  });
}

TEST_F(FabricTest, ProbeUsesAThrowAwayEndpointOnOneRelay) {
  const RelayUrl r1 = url("https://r1.example/");
  run([&]() -> tw::Task<void> {
    // Bound without relays, so a successful probe can't be resting on the endpoint's own set.
    auto ep = bind({});
    EXPECT_TRUE(co_await ep->probe_relay(r1, 10s));
    fabric.set_relay_up(r1, false);
    const auto start = tw::SteadyClock::now();
    EXPECT_FALSE(co_await ep->probe_relay(r1, 10s));
    // A relay that is down isn't reported early: the probe uses up its whole limit before it
    // answers false.
    EXPECT_GE(tw::SteadyClock::now() - start, 10s);
    fabric.set_relay_up(r1, true);
    // The relay is up again, so the failing bind is the sole reason for the false below. This
    // shows that a probe binds an endpoint of its own, and that its bind error becomes false and
    // isn't thrown.
    fabric.fail_binds(true);
    EXPECT_FALSE(co_await ep->probe_relay(r1, 10s));
    fabric.fail_binds(false);
    co_await ep->close();
  });
}

}  // namespace

}  // namespace tw_p2p_test
