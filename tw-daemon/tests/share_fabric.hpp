#pragma once
// Two endpoints of the in-process fabric on a virtual clock, and share
// connections between them with one stream open each way, for the tests of
// the share link and of the share manager (which start a `Link` by hand on
// our side of a connection).
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/share/link.hpp"
#include "tw-p2p/src/fabric.hpp"

// ASSERT for coroutines, which cannot `return`.
#define CO_ASSERT(c)                          \
  if (!(c)) {                                 \
    ADD_FAILURE() << "assertion failed: " #c; \
    co_return;                                \
  }

namespace tarnwell::share::testing {

struct Fabric {
  tw_agent_test::Harness h;
  tw_p2p::Fabric fabric;
  std::shared_ptr<tw_p2p::Endpoint> ours, theirs;

  // Our side of one connection and the peer's stream halves.
  struct Pair {
    std::shared_ptr<tw_p2p::Connection> ours, theirs;
    tw_p2p::BiStream our_streams, their_streams;
  };

  // Ours takes share connections; theirs dials.
  void bind() {
    tw_p2p::EndpointConfig a;
    a.labels = {std::string(link::kLabel)};
    ours = fabric.bind(std::move(a));
    theirs = fabric.bind({});
  }
  void unbind() {
    ours.reset();
    theirs.reset();
  }

  static tw::Task<void> dial(std::shared_ptr<tw_p2p::Endpoint> from, tw_p2p::EndpointAddr to,
                             tw::sync::Sender<std::shared_ptr<tw_p2p::Connection>> out) {
    std::string label(link::kLabel);
    auto c = co_await from->connect(std::move(to), std::move(label));
    out.try_send(std::move(c));
  }
  // With `accept_stream` false our side's stream is left to the caller (a
  // QUIC stream shows only once the peer has written on it); with
  // `open_stream` false the peer opens none.
  tw::Task<Pair> connect(bool accept_stream = true, bool open_stream = true) {
    Pair p;
    auto [tx, rx] = tw::sync::channel<std::shared_ptr<tw_p2p::Connection>>(1);
    auto ex = co_await boost::asio::this_coro::executor;
    tw::spawn(ex, dial(theirs, ours->addr(), std::move(tx)), "dial");
    auto incoming = co_await ours->accept();
    p.ours = co_await incoming->handshake();
    auto dialled = co_await rx.recv();
    p.theirs = *dialled;
    if (!open_stream) co_return p;
    p.their_streams = co_await p.theirs->open_bi();
    if (accept_stream) p.our_streams = co_await p.ours->accept_bi();
    co_return p;
  }
  static tw::Task<void> yield(int n = 20) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < n; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  // Runs `body` to its end; virtual time moves by `step` whenever the
  // system is quiet (0: it stands still).
  void run(std::function<tw::Task<void>()> body, std::chrono::nanoseconds step) {
    h.run<bool>(
        [&]() -> tw::Task<bool> {
          co_await body();
          co_return true;
        },
        step);
  }
};

}  // namespace tarnwell::share::testing
