#pragma once
// What every endpoint implementation promises its callers, as a typed suite.
// An implementation's test file defines a world type and instantiates it:
//
//   struct MyWorld {
//     // A fresh endpoint accepting `labels`, reachable from the others.
//     std::shared_ptr<tw_p2p::Endpoint> bind(std::vector<std::string> labels);
//     // Bytes a writer may get ahead of a reader that does not read.
//     std::size_t stream_window() const;
//     // Ends the connection as lost, as a network cut would.
//     void lose(tw_p2p::Connection& conn);
//     // Moves this side of the connection to another path (its remote
//     // transport address `to`), or false when the world cannot.
//     bool switch_path(tw_p2p::Connection& conn, tw_p2p::TransportAddr to);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, EndpointContract, ::testing::Types<MyWorld>);
//
// Each test runs on a virtual clock (the harness moves it while the test
// waits) and closes its endpoints at the end, so no task stays parked.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tw-agent/tests/harness.hpp"
#include "tw-p2p/src/endpoint.hpp"
#include "tw-p2p/src/frame.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tw_p2p_test {

using namespace std::chrono_literals;
using tw_p2p::BiStream;
using tw_p2p::CloseInfo;
using tw_p2p::Connection;
using tw_p2p::Endpoint;

template <class World>
class EndpointContract : public ::testing::Test {
 protected:
  tw_agent_test::Harness h;
  World world;

  // Runs `body` to its end on the harness.
  void run(std::function<tw::Task<void>()> body) {
    h.run<bool>([&]() -> tw::Task<bool> {
      co_await body();
      co_return true;
    });
  }

  struct Pair {
    std::shared_ptr<Endpoint> server;
    std::shared_ptr<Endpoint> client;
    std::shared_ptr<Connection> at_server;
    std::shared_ptr<Connection> at_client;
  };
  // A server on "a/1" and "b/1" and a client connected to it with `label`.
  tw::Task<Pair> connected(std::string_view label = "a/1") {
    Pair p;
    p.server = world.bind({"a/1", "b/1"});
    p.client = world.bind({});
    auto dial = p.client->connect(p.server->addr(), std::string(label));
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Connection> dialled;
    tw::spawn(ex, [](tw::Task<std::shared_ptr<Connection>> dial, std::shared_ptr<Connection>& out) -> tw::Task<void> {
      out = co_await std::move(dial);
    }(std::move(dial), dialled), "dial");
    auto incoming = co_await p.server->accept();
    EXPECT_TRUE(incoming);
    EXPECT_EQ(incoming->label(), label);
    p.at_server = co_await incoming->handshake();
    for (int i = 0; i < 10'000 && !dialled; ++i) co_await tw::sleep(1ms);
    if (!dialled) throw tw::Error("the dial did not complete");
    p.at_client = dialled;
    co_return p;
  }
  static tw::Task<void> close_all(Pair& p) {
    p.at_server.reset();
    p.at_client.reset();
    co_await p.client->close();
    co_await p.server->close();
  }
};

TYPED_TEST_SUITE_P(EndpointContract);

// Reads everything until the clean end.
inline tw::Task<std::string> read_to_end(tw_p2p::RecvStream& rx) {
  std::string out;
  char buf[4096];
  for (;;) {
    const std::size_t n = co_await rx.read_some(buf);
    if (n == 0) co_return out;
    out.append(buf, n);
  }
}

// The error text of a task, or "" when it succeeded.
template <class T>
tw::Task<std::string> error_of(tw::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const tw::Error& e) {
    co_return e.message();
  }
  co_return "";
}

TYPED_TEST_P(EndpointContract, ConnectsByKeyAndLabelAndKnowsTheRemote) {
  this->run([&]() -> tw::Task<void> {
    auto p = co_await this->connected("b/1");
    EXPECT_EQ(p.at_client->remote_id(), p.server->id());
    EXPECT_EQ(p.at_server->remote_id(), p.client->id());
    EXPECT_EQ(p.at_client->label(), "b/1");
    EXPECT_EQ(p.at_server->label(), "b/1");
    EXPECT_EQ(p.server->addr().id, p.server->id());
    EXPECT_EQ(p.server->secret().public_key(), p.server->id());
    // A second connection is told apart from the first.
    auto q = co_await this->connected();
    EXPECT_NE(q.at_client->stable_id(), p.at_client->stable_id());
    co_await this->close_all(q);
    co_await this->close_all(p);
  });
}

TYPED_TEST_P(EndpointContract, RefusesAnUnknownLabel) {
  this->run([&]() -> tw::Task<void> {
    auto server = this->world.bind({"a/1"});
    auto client = this->world.bind({});
    auto dial = client->connect(server->addr(), "nope/1");
    auto refused = error_of(std::move(dial));
    const std::string err = co_await std::move(refused);
    EXPECT_NE(err, "");
    // Nothing reached the server's accept.
    bool got = false;
    auto wait = [](Endpoint& ep, bool& got) -> tw::Task<void> {
      auto in = co_await ep.accept();
      got = in != nullptr;
    }(*server, got);
    EXPECT_FALSE(co_await tw::within(2s, std::move(wait)));
    EXPECT_FALSE(got);
    co_await client->close();
    co_await server->close();
  });
}

// Bidirectional and unidirectional streams carry bytes and frames both
// ways and end cleanly.
TYPED_TEST_P(EndpointContract, StreamsCarryBytesAndEndCleanly) {
  struct Case {
    bool bidi;
    std::size_t size;
  };
  const Case cases[] = {{true, 0}, {true, 1}, {true, 300'000}, {false, 0}, {false, 70'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.bidi ? "bi " : "uni ") << c.size);
    this->run([&]() -> tw::Task<void> {
      auto p = co_await this->connected();
      std::string payload(c.size, '\0');
      for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
      auto ex = co_await boost::asio::this_coro::executor;
      if (c.bidi) {
        BiStream mine = co_await p.at_client->open_bi();
        // The writer runs beside the reader: a large payload needs both.
        tw::spawn(ex, [](tw_p2p::SendStream& tx, std::string payload) -> tw::Task<void> {
          co_await tw_p2p::write_frame(tx, payload);
          co_await tw_p2p::write_frame(tx, "second");
          tx.finish();
        }(*mine.send, payload), "writer");
        BiStream theirs = co_await p.at_server->accept_bi();
        auto first = co_await tw_p2p::read_frame(*theirs.recv);
        EXPECT_EQ(first, payload);
        auto second = co_await tw_p2p::read_frame(*theirs.recv);
        EXPECT_EQ(second, "second");
        auto end = co_await tw_p2p::read_frame(*theirs.recv);
        EXPECT_EQ(end, std::nullopt);
        // And back on the same stream.
        co_await tw_p2p::write_frame(*theirs.send, "reply");
        theirs.send->finish();
        auto reply = co_await tw_p2p::read_frame(*mine.recv);
        EXPECT_EQ(reply, "reply");
        EXPECT_EQ(co_await read_to_end(*mine.recv), "");
      } else {
        auto tx = co_await p.at_server->open_uni();
        tw::spawn(ex, [](tw_p2p::SendStream& tx, std::string payload) -> tw::Task<void> {
          co_await tx.write_all(payload);
          tx.finish();
        }(*tx, payload), "writer");
        auto rx = co_await p.at_client->accept_uni();
        std::string got(c.size, '\0');
        co_await tw_p2p::read_exact(*rx, got);
        EXPECT_EQ(got, payload);
        EXPECT_EQ(co_await read_to_end(*rx), "");
      }
      co_await this->close_all(p);
    });
  }
}

// A writer waits while the reader leaves the stream's window full, and goes
// on when it reads.
TYPED_TEST_P(EndpointContract, AnIdleReaderHoldsTheWriterBack) {
  this->run([&]() -> tw::Task<void> {
    auto p = co_await this->connected();
    const std::size_t total = this->world.stream_window() * 4;
    BiStream mine = co_await p.at_client->open_bi();
    std::atomic<bool> done{false};
    auto ex = co_await boost::asio::this_coro::executor;
    tw::spawn(ex, [](tw_p2p::SendStream& tx, std::size_t total, std::atomic<bool>& done) -> tw::Task<void> {
      std::string chunk(total, 'x');
      co_await tx.write_all(chunk);
      tx.finish();
      done = true;
    }(*mine.send, total, done), "writer");
    BiStream theirs = co_await p.at_server->accept_bi();
    co_await tw::sleep(3s);
    EXPECT_FALSE(done);
    std::string got = co_await read_to_end(*theirs.recv);
    EXPECT_EQ(got.size(), total);
    while (!done) co_await tw::sleep(1ms);
    co_await this->close_all(p);
  });
}

// finish, reset and stop as the other side sees them.
TYPED_TEST_P(EndpointContract, FinishResetAndStopReachThePeer) {
  enum class Act { Finish, Reset, Stop };
  struct Case {
    Act act;
    std::string expect;  // the peer's error, "" for a clean end
  };
  const Case cases[] = {
      {Act::Finish, ""},
      {Act::Reset, "stream reset by peer (code 7)"},
      {Act::Stop, "stream stopped by peer (code 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    this->run([&]() -> tw::Task<void> {
      auto p = co_await this->connected();
      BiStream mine = co_await p.at_client->open_bi();
      co_await mine.send->write_all(std::string_view("abc"));
      BiStream theirs = co_await p.at_server->accept_bi();
      char buf[3];
      co_await tw_p2p::read_exact(*theirs.recv, buf);
      if (c.act == Act::Finish) {
        mine.send->finish();
        EXPECT_EQ(co_await read_to_end(*theirs.recv), "");
        // Finishing twice fails; the stream stays ended.
        EXPECT_THROW(mine.send->finish(), tw::Error);
      } else if (c.act == Act::Reset) {
        mine.send->reset(7);
        auto read = error_of(read_to_end(*theirs.recv));
        const std::string err = co_await std::move(read);
        EXPECT_EQ(err, c.expect);
      } else {
        theirs.recv->stop(9);
        // The stop reaches the writer: some write soon fails with it.
        std::string err;
        for (int i = 0; i < 100 && err.empty(); ++i) {
          auto write = error_of(mine.send->write_all(std::string_view("more")));
          err = co_await std::move(write);
          if (err.empty()) co_await tw::sleep(10ms);
        }
        EXPECT_EQ(err, c.expect);
      }
      co_await this->close_all(p);
    });
  }
}

TYPED_TEST_P(EndpointContract, CloseCodeAndReasonReachThePeer) {
  this->run([&]() -> tw::Task<void> {
    auto p = co_await this->connected();
    BiStream mine = co_await p.at_client->open_bi();
    co_await mine.send->write_all(std::string_view("x"));
    BiStream theirs = co_await p.at_server->accept_bi();
    p.at_server->close(1, "hello rejected");
    const CloseInfo at_client = co_await p.at_client->closed();
    EXPECT_EQ(at_client, (CloseInfo{CloseInfo::Side::Peer, CloseInfo::Kind::Application, 1, "hello rejected"}));
    const CloseInfo at_server = co_await p.at_server->closed();
    EXPECT_EQ(at_server, (CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Application, 1, "hello rejected"}));
    EXPECT_EQ(p.at_client->close_info(), at_client);
    // Streams and waits of both sides fail with the close text.
    auto read = error_of(read_to_end(*mine.recv));
    auto accept = error_of(p.at_client->accept_bi());
    auto open = error_of(p.at_server->open_bi());
    const std::string read_err = co_await std::move(read);
    const std::string accept_err = co_await std::move(accept);
    const std::string open_err = co_await std::move(open);
    EXPECT_EQ(read_err, "connection closed by peer: code 1: hello rejected");
    EXPECT_EQ(accept_err, "connection closed by peer: code 1: hello rejected");
    EXPECT_EQ(open_err, "connection closed locally: code 1: hello rejected");
    // A later close changes nothing.
    p.at_client->close(0, "bye");
    EXPECT_EQ(co_await p.at_client->closed(), at_client);
    co_await this->close_all(p);
  });
}

TYPED_TEST_P(EndpointContract, ALostConnectionEndsBothSides) {
  this->run([&]() -> tw::Task<void> {
    auto p = co_await this->connected();
    BiStream mine = co_await p.at_client->open_bi();
    this->world.lose(*p.at_client);
    const CloseInfo a = co_await p.at_client->closed();
    const CloseInfo b = co_await p.at_server->closed();
    EXPECT_EQ(a.kind, CloseInfo::Kind::Lost);
    EXPECT_EQ(b.kind, CloseInfo::Kind::Lost);
    auto write = error_of(mine.send->write_all(std::string_view("x")));
    const std::string err = co_await std::move(write);
    EXPECT_EQ(err, "connection lost");
    co_await this->close_all(p);
  });
}

// Dropping the last handle closes with code 0, even while a stream is held.
TYPED_TEST_P(EndpointContract, DroppingTheLastHandleClosesTheConnection) {
  this->run([&]() -> tw::Task<void> {
    auto p = co_await this->connected();
    BiStream mine = co_await p.at_client->open_bi();
    auto copy = p.at_client;
    p.at_client.reset();
    EXPECT_FALSE(p.at_server->close_info());  // one handle is left
    copy.reset();
    const CloseInfo seen = co_await p.at_server->closed();
    EXPECT_EQ(seen.side, CloseInfo::Side::Peer);
    EXPECT_EQ(seen.kind, CloseInfo::Kind::Application);
    EXPECT_EQ(seen.code, 0u);
    auto write = error_of(mine.send->write_all(std::string_view("x")));
    const std::string err = co_await std::move(write);
    EXPECT_NE(err, "");
    co_await this->close_all(p);
  });
}

TYPED_TEST_P(EndpointContract, PathsAndPathEvents) {
  this->run([&]() -> tw::Task<void> {
    auto p = co_await this->connected();
    auto paths = p.at_client->paths();
    EXPECT_FALSE(paths.empty());
    if (paths.empty()) throw tw::Error("no path");
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const auto& x) { return x.selected; }), 1);
    auto events = p.at_client->path_events();
    const tw_p2p::TransportAddr to = tw_p2p::RelayAddr{"https://relay.test.example/"};
    if (this->world.switch_path(*p.at_client, to)) {
      auto e = co_await events->next();
      EXPECT_TRUE(e);
      auto now = p.at_client->paths();
      auto sel = std::find_if(now.begin(), now.end(), [](const auto& x) { return x.selected; });
      EXPECT_NE(sel, now.end());
      if (e && sel != now.end()) {
        EXPECT_EQ(sel->id, e->id);
        EXPECT_TRUE(std::holds_alternative<tw_p2p::RelayAddr>(e->remote));
        EXPECT_NE(e->id, paths.front().id);
      }
    }
    // The events end with the connection.
    p.at_client->close(0, "bye");
    EXPECT_EQ(co_await events->next(), std::nullopt);
    co_await this->close_all(p);
  });
}

namespace contract {

// Serves each connection by reading its first stream to the end.
struct Reading : tw_p2p::ProtocolHandler {
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  std::atomic<int> shutdowns{0};
  std::string last_error;
  std::mutex mu;
  tw::Task<void> accept(std::shared_ptr<Connection> conn) override {
    ++running;
    try {
      BiStream s = co_await conn->accept_bi();
      co_await read_to_end(*s.recv);
    } catch (const tw::Error& e) {
      std::lock_guard lk(mu);
      last_error = e.message();
    }
    ++ended;
  }
  tw::Task<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
  std::string debug_text() const override { return "reading handler"; }
};

// Fails every connection at once.
struct Failing : tw_p2p::ProtocolHandler {
  std::atomic<int> calls{0};
  tw::Task<void> accept(std::shared_ptr<Connection>) override {
    ++calls;
    throw tw::Error("refused by handler");
    co_return;
  }
  std::string debug_text() const override { return "failing handler"; }
};

}  // namespace contract

TYPED_TEST_P(EndpointContract, RouterServesByLabelAndShutsDownWithHandlersRunning) {
  this->run([&]() -> tw::Task<void> {
    auto server = this->world.bind({});
    auto reading = std::make_shared<contract::Reading>();
    auto failing = std::make_shared<contract::Failing>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto router = tw_p2p::Router::start(ex, server, {{"read/1", reading}, {"fail/1", failing}});
    auto client = this->world.bind({});
    // A handler that fails does not stop the router.
    auto dial_bad = client->connect(server->addr(), "fail/1");
    auto bad = co_await std::move(dial_bad);
    const CloseInfo bad_end = co_await bad->closed();
    EXPECT_EQ(bad_end.side, CloseInfo::Side::Peer);
    EXPECT_EQ(failing->calls, 1);
    // Two connections whose handlers keep reading.
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<BiStream> streams;
    for (int i = 0; i < 2; ++i) {
      auto dial = client->connect(server->addr(), "read/1");
      conns.push_back(co_await std::move(dial));
      streams.push_back(co_await conns.back()->open_bi());
      co_await streams.back().send->write_all(std::string_view("hi"));
    }
    while (reading->running < 2) co_await tw::sleep(1ms);
    co_await router->shutdown();
    EXPECT_EQ(reading->ended, 2);
    EXPECT_EQ(reading->shutdowns, 1);
    EXPECT_TRUE(server->is_closed());
    EXPECT_NE(reading->last_error, "");
    // The dialler hears of it as soon as the transport carries the news
    // (at once in process, one datagram later over a network).
    for (auto& c : conns) {
      auto end = [](Connection& c) -> tw::Task<void> { co_await c.closed(); }(*c);
      EXPECT_TRUE(co_await tw::within(60s, std::move(end)));
      EXPECT_TRUE(c->close_info());
    }
    // A second shutdown returns as well.
    co_await router->shutdown();
    EXPECT_EQ(reading->shutdowns, 1);
    co_await client->close();
  });
}

REGISTER_TYPED_TEST_SUITE_P(EndpointContract, ConnectsByKeyAndLabelAndKnowsTheRemote, RefusesAnUnknownLabel,
                            StreamsCarryBytesAndEndCleanly, AnIdleReaderHoldsTheWriterBack,
                            FinishResetAndStopReachThePeer, CloseCodeAndReasonReachThePeer,
                            ALostConnectionEndsBothSides, DroppingTheLastHandleClosesTheConnection,
                            PathsAndPathEvents, RouterServesByLabelAndShutsDownWithHandlersRunning);

}  // namespace tw_p2p_test
