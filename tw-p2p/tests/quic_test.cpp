// The QUIC endpoint over loopback UDP: the contract suite, then identity,
// labels and the faults a network brings (garbage, floods, a reader that
// stops, a peer that vanishes, a client that moves).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>


#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/runtime.hpp"

#include "tw-p2p/src/quic.hpp"
#include "tw-p2p/src/relay.hpp"
#include "tw_test_paths.hpp"

#include <nlohmann/json.hpp>
#include "tw-p2p/tests/endpoint_contract.hpp"
#include "tw-p2p/tests/phone_sim.hpp"
#include "tw-p2p/tests/raw_quic.hpp"

namespace tw_p2p_test {

namespace {

using tw_p2p::EndpointConfig;
using tw_p2p::QuicOptions;
namespace asio = boost::asio;

constexpr std::size_t kStreamWindow = 16 * 1024;

// The endpoints' sockets and timers run on a thread of their own, beside
// the harness that runs the test's tasks on virtual time.
struct QuicWorld {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  QuicOptions options;

  QuicWorld() {
    options.host = "127.0.0.1";
    options.idle_timeout = std::chrono::milliseconds(1000);
    options.stream_window = kStreamWindow;
    options.send_buffer = kStreamWindow;
  }
  ~QuicWorld() {
    // Every endpoint is closed by now: the thread ends once their last
    // timers have run out.
    guard.reset();
    thread.join();
  }
  std::shared_ptr<Endpoint> bind(std::vector<std::string> labels) {
    EndpointConfig c;
    c.labels = std::move(labels);
    return tw_p2p::bind_quic(io.get_executor(), std::move(c), options);
  }
  std::shared_ptr<Endpoint> bind_with(EndpointConfig c, QuicOptions o) {
    return tw_p2p::bind_quic(io.get_executor(), std::move(c), std::move(o));
  }
  // What a writer may have buffered plus what the reader's window lets in.
  std::size_t stream_window() const { return 2 * kStreamWindow; }
  void lose(Connection& conn) { tw_p2p::quic_test::lose(conn); }
  bool switch_path(Connection&, tw_p2p::TransportAddr) { return false; }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Quic, EndpointContract, ::testing::Types<QuicWorld>);

namespace {

using namespace std::chrono_literals;

class QuicTest : public ::testing::Test {
 protected:
  tw_agent_test::Harness h;
  QuicWorld world;

  void run(std::function<tw::Task<void>()> body) {
    h.run<bool>([&]() -> tw::Task<bool> {
      co_await body();
      co_return true;
    });
  }
};

std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  tw::random_bytes(s.data(), n);
  return s;
}

// A client Initial's header (version, connection ids, no token) padded
// with bytes that do not decrypt.
std::string fake_initial(std::uint32_t version) {
  std::string p;
  p.push_back(static_cast<char>(0xC3));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  p.push_back(8);
  p += random_text(8);
  p.push_back(8);
  p += random_text(8);
  p.push_back(0);  // token length
  const std::size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<char>(0x40 | (rest >> 8)));
  p.push_back(static_cast<char>(rest & 0xFF));
  p += random_text(rest);
  return p;
}

tw::Task<std::string> connect_error(Endpoint& client, tw_p2p::EndpointAddr addr, std::string label) {
  try {
    auto dial = client.connect(std::move(addr), std::move(label));
    auto conn = co_await std::move(dial);
  } catch (const tw::Error& e) {
    co_return e.message();
  }
  co_return "";
}

TEST_F(QuicTest, TheDiallerPinsTheServersKeyAndTheLabelMustMatch) {
  struct Case {
    bool wrong_key;
    std::string label;
    std::string want;
  };
  const Case cases[] = {
      {false, "a/1", ""},
      {true, "a/1", "handshake failed"},
      {false, "h3", "connection refused: no protocol h3"},
      {false, std::string(300, 'x'), "connection refused: no protocol " + std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    run([&]() -> tw::Task<void> {
      auto server = world.bind({"a/1"});
      auto client = world.bind({});
      auto addr = server->addr();
      if (c.wrong_key) addr.id = tw_p2p::SecretKey::generate().public_key();
      auto dial = connect_error(*client, addr, c.label);
      EXPECT_EQ(co_await std::move(dial), c.want);
      if (!c.want.empty()) {
        // Nothing reached the server's accept.
        auto wait = [](Endpoint& ep) -> tw::Task<void> { (void)co_await ep.accept(); }(*server);
        EXPECT_FALSE(co_await tw::within(2s, std::move(wait)));
      }
      co_await client->close();
      co_await server->close();
    });
  }
}

// Datagrams nobody should act on are dropped or answered statelessly, and
// the endpoint keeps serving.
TEST_F(QuicTest, StrangeDatagramsGetStatelessAnswersOrNone) {
  run([&]() -> tw::Task<void> {
    auto server = world.bind({"a/1"});
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    RawPeer raw;
    // Garbage too short to be any packet worth answering.
    for (std::size_t n : {1, 7, 20, 40, 42}) raw.send(port, random_text(n));
    EXPECT_EQ(raw.receive(), std::nullopt);
    // An unknown version is answered with the versions we speak.
    raw.send(port, fake_initial(0x1a2a3a4a));
    auto vn = raw.receive();
    EXPECT_TRUE(vn);
    if (vn) {
      EXPECT_GE(vn->size(), 7u);
      EXPECT_EQ(vn->substr(1, 4), std::string(4, '\0'));  // version 0: negotiation
    }
    // A short packet for a connection we do not know: a stateless reset,
    // smaller than what came.
    std::string stray = random_text(80);
    stray[0] = static_cast<char>((stray[0] & 0x3F) | 0x40);
    raw.send(port, stray);
    auto reset = raw.receive();
    EXPECT_TRUE(reset);
    if (reset) {
      EXPECT_LT(reset->size(), stray.size());
    }
    // Still serving.
    auto client = world.bind({});
    auto dial = client->connect(server->addr(), "a/1");
    auto conn = co_await std::move(dial);
    EXPECT_EQ(conn->remote_id(), server->id());
    conn.reset();
    co_await client->close();
    co_await server->close();
  });
}

// Initials whose handshakes never complete hold at most `max_handshakes`
// slots, and only until they time out. The Initials are real ones, caught
// from a client dialling a plain socket and replayed to the server, which
// answers into the void.
TEST_F(QuicTest, AnInitialFloodStopsAtTheCap) {
  run([&]() -> tw::Task<void> {
    EndpointConfig config;
    config.labels = {"a/1"};
    QuicOptions o = world.options;
    o.max_handshakes = 4;
    o.handshake_timeout = std::chrono::milliseconds(300);
    auto server = world.bind_with(std::move(config), o);
    auto client = world.bind({});
    RawPeer raw;
    tw_p2p::EndpointAddr trap{server->id(), {tw_p2p::IpAddr{boost::asio::ip::make_address("127.0.0.1"), raw.port()}}};
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr int kDials = 10;
    for (int i = 0; i < kDials; ++i) {
      auto dial = connect_error(*client, trap, "a/1");
      tw::spawn(ex, [](tw::Task<std::string> dial) -> tw::Task<void> { (void)co_await std::move(dial); }(std::move(dial)),
                "dial");
    }
    std::map<std::string, std::string> initials;  // by destination id
    while (initials.size() < kDials) {
      auto d = raw.receive();
      if (!d) break;
      if (d->size() < 6) continue;
      const std::size_t len = static_cast<std::uint8_t>((*d)[5]);
      initials.emplace(d->substr(6, len), *d);
    }
    EXPECT_EQ(initials.size(), static_cast<std::size_t>(kDials));
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    for (const auto& [id, d] : initials) raw.send(port, d);
    std::size_t seen = 0;
    for (int i = 0; i < 2000 && seen < 4; ++i) {
      seen = tw_p2p::quic_test::handshakes(*server);
      co_await tw::sleep(1ms);
    }
    EXPECT_EQ(seen, 4u);
    // Once they time out, a real client gets in.
    std::shared_ptr<Connection> conn;
    auto again = [](Endpoint& client, tw_p2p::EndpointAddr addr, std::shared_ptr<Connection>& out) -> tw::Task<void> {
      for (;;) {
        auto attempt = client.connect(addr, "a/1");
        try {
          out = co_await std::move(attempt);
          co_return;
        } catch (const tw::Error&) {
        }
      }
    }(*client, server->addr(), conn);
    EXPECT_TRUE(co_await tw::within(120s, std::move(again)));
    EXPECT_LE(tw_p2p::quic_test::handshakes(*server), 4u);
    conn.reset();
    co_await client->close();
    co_await server->close();
  });
}

// Dials `addr` from `client`; the connection, or nullptr when the dial
// failed or `limit` passed first.
tw::Task<std::shared_ptr<Connection>> dial_within(Endpoint& client, tw_p2p::EndpointAddr addr,
                                                  std::chrono::nanoseconds limit) {
  std::shared_ptr<Connection> conn;
  auto dial = [](Endpoint& client, tw_p2p::EndpointAddr addr, std::shared_ptr<Connection>& out) -> tw::Task<void> {
    try {
      out = co_await client.connect(std::move(addr), "a/1");
    } catch (const tw::Error&) {
    }
  }(client, std::move(addr), conn);
  (void)co_await tw::within(limit, std::move(dial));
  co_return conn;
}

// Waits (real time, at most `limit`) until the server runs `want`
// handshakes; true when it did.
tw::Task<bool> handshakes_become(const Endpoint& server, std::size_t want, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (tw_p2p::quic_test::handshakes(server) != want) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await tw::sleep(1ms);
  }
  co_return true;
}

// Bare Initials with fresh connection ids, never followed up, from one
// address: a burst of 300, then eight a second. Beyond the few that one
// address may hold they get a stateless Retry and no slot, and those
// holding a slot go once they stall; a client on the same address dialling
// throughout gets in (through the Retry) within 2 s every time.
TEST_F(QuicTest, BareInitialsNeverKeepAClientOut) {
  // Virtual time moves no faster than real time here: the limits below
  // are at least the real waits they stand for.
  h.run<bool>([&]() -> tw::Task<bool> {
    auto server = world.bind({"a/1"});
    auto client = world.bind({});
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    std::atomic<bool> burst_sent{false}, stop{false};
    std::thread flood([&] {
      RawPeer raw;
      const sockaddr_in local = raw.local();
      for (int i = 0; i < 300; ++i) raw.send(port, BareClient(local, port, "a/1").initial());
      burst_sent = true;
      while (!stop) {
        raw.send(port, BareClient(local, port, "a/1").initial());
        std::this_thread::sleep_for(125ms);  // the pace, not a check
      }
    });
    while (!burst_sent) co_await tw::sleep(1ms);
    const QuicOptions& o = world.options;
    int connects = 0;
    // Longer than a stall, so that slots are given back and taken again.
    const auto until = std::chrono::steady_clock::now() + o.handshake_stall + 2s;
    while (std::chrono::steady_clock::now() < until) {
      const auto since = std::chrono::steady_clock::now();
      auto dial = dial_within(*client, server->addr(), 3s);
      auto conn = co_await std::move(dial);
      const auto took = std::chrono::steady_clock::now() - since;
      EXPECT_TRUE(conn) << "connect " << connects << " failed";
      if (!conn) break;
      EXPECT_LT(took, 2s) << "connect " << connects;
      // The flood's own slots, and at most this client's finishing one.
      EXPECT_LE(tw_p2p::quic_test::handshakes(*server), o.handshakes_per_addr + 1);
      auto next = [](Endpoint& server) -> tw::Task<void> {
        auto in = co_await server.accept();
        if (in) (void)co_await in->handshake();
      }(*server);
      EXPECT_TRUE(co_await tw::within(2s, std::move(next)));
      conn.reset();
      ++connects;
      co_await tw::sleep(200ms);
    }
    stop = true;
    flood.join();
    EXPECT_GE(connects, 10);
    // The flood reached the server and met the per-address cap (the kernel
    // may drop part of the burst when the socket's buffer is full).
    EXPECT_GE(tw_p2p::quic_test::retries(*server), 50u);
    co_await client->close();
    co_await server->close();
    co_return true;
  }, 1ms);
}

// Clients that follow the Retry and then fall silent: one address holds at
// most `handshakes_per_addr` validated slots, a client elsewhere still gets
// in, and the silent ones go after `handshake_stall`, long before the
// handshake timeout.
TEST_F(QuicTest, ValidatedClientsThatStallAreCappedPerAddressAndDroppedEarly) {
  h.run<bool>([&]() -> tw::Task<bool> {
    EndpointConfig config;
    config.labels = {"a/1"};
    QuicOptions o = world.options;
    o.retry_from = 0;  // every Initial without a token gets a Retry
    o.handshake_stall = 1000ms;
    auto server = world.bind_with(std::move(config), o);
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    constexpr std::size_t kSilent = 12;
    std::vector<std::unique_ptr<RawPeer>> socks;
    std::size_t followed = 0;
    for (std::size_t i = 0; i < kSilent; ++i) {
      auto raw = std::make_unique<RawPeer>(0x7F000002);  // 127.0.0.2
      BareClient bare(raw->local(), port, "a/1");
      raw->send(port, bare.initial());
      auto answer = raw->receive();
      EXPECT_TRUE(answer && is_retry(*answer));
      if (!answer || !bare.take(*answer)) continue;
      raw->send(port, bare.initial());
      ++followed;
      socks.push_back(std::move(raw));
    }
    EXPECT_EQ(followed, kSilent);
    EXPECT_TRUE(co_await handshakes_become(*server, o.handshakes_per_addr, 5s));
    auto client = world.bind({});
    const auto since = std::chrono::steady_clock::now();
    auto dial = dial_within(*client, server->addr(), 3s);
    auto conn = co_await std::move(dial);
    EXPECT_TRUE(conn);
    EXPECT_LT(std::chrono::steady_clock::now() - since, 2s);
    EXPECT_GE(tw_p2p::quic_test::retries(*server), kSilent + 1);
    conn.reset();
    const auto stalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await handshakes_become(*server, 0, o.handshake_timeout / 2));
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, o.handshake_timeout / 2);
    co_await client->close();
    co_await server->close();
    co_return true;
  }, 1ms);
}

// A Retry token admits the address and port it was given to, at the
// endpoint that gave it; anywhere else it earns INVALID_TOKEN and no slot.
TEST_F(QuicTest, ARetryTokenAdmitsOnlyItsOwnClientAtItsOwnEndpoint) {
  struct Case {
    const char* name;
    bool other_port;
    bool other_endpoint;
    bool admitted;
  };
  const Case cases[] = {
      {"its own client", false, false, true},
      {"another port of the address", true, false, false},
      {"another endpoint", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> tw::Task<void> {
      EndpointConfig config;
      config.labels = {"a/1"};
      QuicOptions o = world.options;
      o.retry_from = 0;
      auto server = world.bind_with(config, o);
      auto other = world.bind_with(config, o);
      RawPeer raw, elsewhere;
      BareClient bare(raw.local(), tw_p2p::quic_test::port(*server), "a/1");
      raw.send(tw_p2p::quic_test::port(*server), bare.initial());
      auto retry = raw.receive();
      EXPECT_TRUE(retry && is_retry(*retry) && bare.take(*retry));
      const std::string with_token = bare.initial();
      RawPeer& from = c.other_port ? elsewhere : raw;
      Endpoint& to = c.other_endpoint ? *other : *server;
      from.send(tw_p2p::quic_test::port(to), with_token);
      // The answer leaves once the endpoint has decided.
      auto answer = from.receive();
      EXPECT_TRUE(answer && !is_retry(*answer));
      EXPECT_EQ(tw_p2p::quic_test::handshakes(to), c.admitted ? 1u : 0u);
      if (answer && !c.admitted) {
        EXPECT_EQ(bare.close_code(*answer), std::optional<std::uint64_t>(NGTCP2_INVALID_TOKEN));
      }
      co_await other->close();
      co_await server->close();
    });
  }
}

// A client whose address changes keeps its connection; the server sees the
// new path as a path event.
TEST_F(QuicTest, AMigratingClientIsAPathEventAtTheServer) {
  run([&]() -> tw::Task<void> {
    auto server = world.bind({"a/1"});
    auto client = world.bind({});
    auto dial = client->connect(server->addr(), "a/1");
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Connection> at_client;
    tw::spawn(ex, [](tw::Task<std::shared_ptr<Connection>> dial, std::shared_ptr<Connection>& out) -> tw::Task<void> {
      out = co_await std::move(dial);
    }(std::move(dial), at_client), "dial");
    auto incoming = co_await server->accept();
    auto at_server = co_await incoming->handshake();
    while (!at_client) co_await tw::sleep(1ms);
    auto events = at_server->path_events();
    // A connection may move only once its handshake is confirmed and it holds
    // a spare connection id; both come a moment after the dial returns.
    std::uint16_t moved = 0;
    for (int i = 0; i < 10'000 && !moved; ++i) {
      moved = tw_p2p::quic_test::rebind(*client);
      if (!moved) co_await tw::sleep(1ms);
    }
    EXPECT_NE(moved, 0);
    if (!moved) {
      co_await client->close();
      co_await server->close();
      co_return;
    }
    // Traffic on the new path makes the server validate it.
    BiStream s = co_await at_client->open_bi();
    co_await tw_p2p::write_frame(*s.send, "after the move");
    auto next = events->next();
    auto e = co_await std::move(next);
    EXPECT_TRUE(e);
    if (e) {
      const auto* ip = std::get_if<tw_p2p::IpAddr>(&e->remote);
      EXPECT_TRUE(ip);
      if (ip) {
        EXPECT_EQ(ip->port, moved);
      }
      auto paths = at_server->paths();
      auto sel = std::find_if(paths.begin(), paths.end(), [](const auto& p) { return p.selected; });
      EXPECT_NE(sel, paths.end());
      if (sel != paths.end()) {
        EXPECT_EQ(sel->id, e->id);
      }
    }
    BiStream theirs = co_await at_server->accept_bi();
    auto frame = co_await tw_p2p::read_frame(*theirs.recv);
    EXPECT_EQ(frame, "after the move");
    at_client.reset();
    at_server.reset();
    co_await client->close();
    co_await server->close();
  });
}


// A peer whose process was stopped past its idle deadline finds what the
// other side sent meanwhile queued beside that deadline. The other side has
// given the connection up; so does it, as lost, and none of it is read.
TEST_F(QuicTest, AStoppedPeerEndsLostOnWakingAndReadsNothingThatQueued) {
  asio::io_context io_b;
  auto guard_b = asio::make_work_guard(io_b);
  std::thread thread_b([&] { io_b.run(); });
  std::promise<void> stopped, go;
  auto stopped_at = stopped.get_future();
  auto go_on = go.get_future().share();
  run([&]() -> tw::Task<void> {
    auto a = world.bind({"a/1"});
    auto b = tw_p2p::bind_quic(io_b.get_executor(), EndpointConfig{}, world.options);
    auto dial = b->connect(a->addr(), "a/1");
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Connection> at_b;
    tw::spawn(ex, [](tw::Task<std::shared_ptr<Connection>> dial, std::shared_ptr<Connection>& out) -> tw::Task<void> {
      out = co_await std::move(dial);
    }(std::move(dial), at_b), "dial");
    auto incoming = co_await a->accept();
    auto at_a = co_await incoming->handshake();
    while (!at_b) co_await tw::sleep(1ms);
    // B speaks last before it stops, so A's idle deadline, restarted by what
    // it sends next, falls after B's.
    BiStream from_b = co_await at_b->open_bi();
    co_await tw_p2p::write_frame(*from_b.send, "hello");
    BiStream to_b = co_await at_a->accept_bi();
    EXPECT_EQ(co_await tw_p2p::read_frame(*to_b.recv), "hello");
    asio::post(io_b, [&] {
      stopped.set_value();
      go_on.wait();
    });
    stopped_at.wait();
    co_await tw_p2p::write_frame(*to_b.send, "while stopped");
    const tw_p2p::CloseInfo lost_at_a = co_await at_a->closed();
    EXPECT_EQ(lost_at_a.kind, tw_p2p::CloseInfo::Kind::Lost);
    go.set_value();
    std::string read;
    try {
      auto frame = co_await tw_p2p::read_frame(*from_b.recv);
      read = frame.value_or("(finished)");
    } catch (const tw::Error& e) {
      read = e.message();
    }
    EXPECT_EQ(read, "connection lost");
    const tw_p2p::CloseInfo lost_at_b = co_await at_b->closed();
    EXPECT_EQ(lost_at_b.kind, tw_p2p::CloseInfo::Kind::Lost);
    at_a.reset();
    at_b.reset();
    co_await b->close();
    co_await a->close();
  });
  guard_b.reset();
  thread_b.join();
}


// ngtcp2's own example client (HTTP/3 only, "h3") is turned away with
// no_application_protocol, and the endpoint goes on serving.
TEST_F(QuicTest, AnHttp3ClientIsRefusedWithNoApplicationProtocol) {
  if (std::system("command -v gtlsclient >/dev/null 2>&1") != 0) GTEST_SKIP() << "gtlsclient is not installed";
  run([&]() -> tw::Task<void> {
    auto server = world.bind({"a/1"});
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    const std::string out = co_await tw::run_blocking([port] {
      const std::string cmd = fmt::format(
          "timeout 20 gtlsclient --exit-on-first-stream-close --timeout=5s 127.0.0.1 {} https://127.0.0.1/ 2>&1", port);
      std::string text;
      if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        ::pclose(f);
      }
      return text;
    });
    EXPECT_NE(out.find("0x178"), std::string::npos) << out.substr(0, 4000);
    auto client = world.bind({});
    auto dial = client->connect(server->addr(), "a/1");
    auto conn = co_await std::move(dial);
    EXPECT_EQ(conn->label(), "a/1");
    conn.reset();
    co_await client->close();
    co_await server->close();
  });
}


// ---- Relay connections ---------------------------------------------------------------

// The relay stand-in (tests/peers/relay-standin.mjs) as a child process.
class StandIn {
 public:
  static bool available() {
    return std::system("command -v node >/dev/null 2>&1") == 0 &&
           std::system("test -d " TW_SOURCE_DIR "/tests/peers/node_modules/ws") == 0;
  }
  // Starts it on `port` (0: any) and waits for its port line.
  explicit StandIn(std::uint16_t port = 0) {
    int fds[2];
    if (::pipe(fds) != 0) throw tw::Error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string p = std::to_string(port);
      ::execlp("node", "node", TW_SOURCE_DIR "/tests/peers/relay-standin.mjs", p.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(fds[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) throw tw::Error("the relay stand-in did not start");
  }
  ~StandIn() { kill(); }
  std::uint16_t port() const { return port_; }
  tw_p2p::RelayUrl url() const { return *tw_p2p::RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", port_)); }
  void stall() { ::kill(pid_, SIGSTOP); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t url_port(const tw_p2p::RelayUrl& url) {
  const auto& t = url.text();
  const auto colon = t.rfind(':');
  return static_cast<std::uint16_t>(std::atoi(t.c_str() + colon + 1));
}

// A URL on which nothing listens: a port just bound and released.
tw_p2p::RelayUrl dead_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  ::close(fd);
  return *tw_p2p::RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", ntohs(at.sin_port)));
}

// Waits (virtual time) until the status of `url` is `want`; false when a
// minute passed first.
tw::Task<bool> status_becomes(Endpoint& ep, tw_p2p::RelayUrl url, bool want) {
  bool ok = false;
  auto wait = [](Endpoint& ep, tw_p2p::RelayUrl url, bool want, bool& ok) -> tw::Task<void> {
    auto st = ep.relay_status();
    while (st.connected(url) != want) {
      auto next = ep.relay_status_change(st.version);
      st = co_await std::move(next);
    }
    ok = true;
  }(ep, std::move(url), want, ok);
  (void)co_await tw::within(60s, std::move(wait));
  co_return ok;
}

class QuicRelayTest : public QuicTest {
 protected:
  void SetUp() override {
    if (!StandIn::available()) GTEST_SKIP() << "node or the ws package is missing (scripts/install-peers)";
    world.options.relay.ping_interval = 1s;
    world.options.relay.missed_pings = 3;
    world.options.relay.backoff_min = 1s;
    world.options.relay.backoff_max = 4s;
  }
  std::shared_ptr<Endpoint> bind_on(std::vector<tw_p2p::RelayUrl> relays) {
    EndpointConfig c;
    c.relays = std::move(relays);
    return world.bind_with(std::move(c), world.options);
  }
};

TEST_F(QuicRelayTest, StatusFollowsTheRelayThroughKillRestartAndStall) {
  run([&]() -> tw::Task<void> {
    auto relay = std::make_unique<StandIn>();
    const auto url = relay->url();
    auto ep = bind_on({url});
    EXPECT_TRUE(co_await status_becomes(*ep, url, true));
    // The connected relay leads the address.
    auto addr = ep->addr();
    EXPECT_FALSE(addr.addrs.empty());
    if (!addr.addrs.empty()) {
      EXPECT_TRUE(std::holds_alternative<tw_p2p::RelayAddr>(addr.addrs.front()));
    }
    // Killed: the socket closes and the relay is down at once (well within
    // one ping interval).
    relay->kill();
    auto down = [](Endpoint& ep, tw_p2p::RelayUrl url) -> tw::Task<void> {
      auto st = ep.relay_status();
      while (st.connected(url)) {
        auto next = ep.relay_status_change(st.version);
        st = co_await std::move(next);
      }
    }(*ep, url);
    EXPECT_TRUE(co_await tw::within(900ms, std::move(down)));
    // Back on the same port: reconnected after the backoff.
    relay = std::make_unique<StandIn>(url_port(url));
    EXPECT_TRUE(co_await status_becomes(*ep, url, true));
    // Stalled: down once three pings went unanswered.
    const auto since = tw::SteadyClock::now();
    relay->stall();
    EXPECT_TRUE(co_await status_becomes(*ep, url, false));
    EXPECT_GE(tw::SteadyClock::now() - since, 3s);
    relay->kill();
    co_await ep->close();
    EXPECT_TRUE(ep->relay_status().closed);
  });
}

TEST_F(QuicRelayTest, RelaysComeAndGoWhileRunningAndProbesSayWhetherOneAnswers) {
  run([&]() -> tw::Task<void> {
    StandIn relay;
    const auto dead = dead_url();
    auto ep = bind_on({});
    EXPECT_TRUE(ep->relay_status().relays.empty());
    ep->add_relay(dead);
    ep->add_relay(relay.url());
    EXPECT_TRUE(co_await status_becomes(*ep, relay.url(), true));
    auto st = ep->relay_status();
    EXPECT_EQ(st.relays.size(), 2u);
    EXPECT_FALSE(st.connected(dead));
    ep->remove_relay(relay.url());
    st = ep->relay_status();
    EXPECT_EQ(st.relays.size(), 1u);
    EXPECT_FALSE(st.any_connected());
    // A probe is a relay connection of its own.
    const auto live = relay.url();  // reachable borrows the URL
    auto yes = tw_p2p::relay::reachable(*ep, live);
    EXPECT_TRUE(co_await std::move(yes));
    auto no = tw_p2p::relay::reachable(*ep, dead);
    EXPECT_FALSE(co_await std::move(no));
    co_await ep->close();
  });
}


// ---- A phone on another QUIC stack ------------------------------------------------------

class QuicPhoneTest : public QuicTest {
 protected:
  void SetUp() override {
    if (!PhoneSim::available()) GTEST_SKIP() << "node or @matrixai/quic is missing (scripts/install-peers)";
    world.options.idle_timeout = std::chrono::milliseconds(10'000);
    world.options.stream_window = 1 << 20;
    world.options.send_buffer = 1 << 20;
  }
};

// Echoes every frame of the first stream back, then finishes it.
tw::Task<void> echo_first_stream(std::shared_ptr<Connection> conn) {
  BiStream s = co_await conn->accept_bi();
  while (auto f = co_await tw_p2p::read_frame(*s.recv)) co_await tw_p2p::write_frame(*s.send, *f);
  s.send->finish();
}

TEST_F(QuicPhoneTest, APhoneOnAnotherStackPinsKeysEchoesFramesAndHearsTheClose) {
  run([&]() -> tw::Task<void> {
    PhoneSim phone;
    EXPECT_EQ(phone.ready().value("event", ""), "ready");
    auto server = world.bind({"a/1"});
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    const std::string server_key = tw_p2p::key_text(server->id());
    // A wrong pinned key and a label we do not serve are refused.
    auto wrong = phone.ask({{"op", "connect"}, {"port", port}, {"server_key", tw_p2p::key_text(tw_p2p::SecretKey::generate().public_key())}, {"label", "a/1"}});
    auto refused = co_await std::move(wrong);
    EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
    auto h3 = phone.ask({{"op", "connect"}, {"port", port}, {"server_key", server_key}, {"label", "h3"}});
    auto no_protocol = co_await std::move(h3);
    EXPECT_EQ(no_protocol.value("ok", true), false) << no_protocol.dump();
    EXPECT_EQ(no_protocol.value("code", -1), 0x178) << no_protocol.dump();
    // The right key: our side knows the phone's key, frames round-trip.
    auto good = phone.ask({{"op", "connect"}, {"port", port}, {"server_key", server_key}, {"label", "a/1"}});
    auto connected = co_await std::move(good);
    EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
    auto incoming = co_await server->accept();
    EXPECT_TRUE(incoming);
    if (!incoming) co_return;
    EXPECT_EQ(incoming->label(), "a/1");
    auto conn = co_await incoming->handshake();
    EXPECT_EQ(tw_p2p::key_text(conn->remote_id()), phone.ready().value("key", ""));
    auto ex = co_await boost::asio::this_coro::executor;
    tw::spawn(ex, echo_first_stream(conn), "echo");
    auto echo = phone.ask({{"op", "echo"}, {"sizes", {0, 1, 1 << 20}}});
    auto echoed = co_await std::move(echo);
    EXPECT_EQ(echoed.value("ok", false), true) << echoed.dump();
    // Our close code and reason reach it.
    conn->close(1, "hello refused");
    auto wait = phone.ask({{"op", "wait_close"}});
    auto closed = co_await std::move(wait);
    EXPECT_EQ(closed["closed"].value("app", false), true) << closed.dump();
    EXPECT_EQ(closed["closed"].value("code", -1), 1) << closed.dump();
    EXPECT_EQ(closed["closed"].value("reason", ""), "hello refused") << closed.dump();
    conn.reset();
    co_await server->close();
  });
}

// The phone's stack answers a Retry with its token and gets in.
TEST_F(QuicPhoneTest, APhoneOnAnotherStackFollowsARetry) {
  run([&]() -> tw::Task<void> {
    PhoneSim phone;
    EndpointConfig config;
    config.labels = {"a/1"};
    QuicOptions o = world.options;
    o.retry_from = 0;
    auto server = world.bind_with(std::move(config), o);
    const std::uint16_t port = tw_p2p::quic_test::port(*server);
    auto ask = phone.ask({{"op", "connect"}, {"port", port}, {"server_key", tw_p2p::key_text(server->id())}, {"label", "a/1"}});
    auto connected = co_await std::move(ask);
    EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
    EXPECT_GE(tw_p2p::quic_test::retries(*server), 1u);
    auto incoming = co_await server->accept();
    EXPECT_TRUE(incoming);
    if (incoming) {
      auto conn = co_await incoming->handshake();
      EXPECT_EQ(tw_p2p::key_text(conn->remote_id()), phone.ready().value("key", ""));
    }
    co_await server->close();
  });
}

}  // namespace

}  // namespace tw_p2p_test
