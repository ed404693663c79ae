// The share link: frames and their limits over scripted streams, then the
// `Link` on the in-process fabric on virtual time: outcomes and their log
// lines, the open flag, the receive rate window, the first-frame deadline,
// a stalled peer, and the flush when the link is dropped.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/tests/share_fabric.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace link = tarnwell::share::link;
namespace wire = tw_protocol::share::wire;
using link::LinkEvent;
using link::Wire;
using tw_p2p_test::header;
using tw_p2p_test::RecordSend;
using tw_p2p_test::ScriptRecv;
using Kind = LinkEvent::Kind;

// A reveal message whose JSON is exactly `n` bytes.
Wire sized(std::size_t n) {
  // An empty Reveal gives the size of the JSON around the string. The letter 'a' is written
  // without an escape, so each one adds exactly one byte. `n` must be at least the overhead,
  // because the unsigned subtraction would wrap below it.
  const std::size_t overhead = tw_protocol::share::write_wire(wire::Reveal{}).size();
  return wire::Reveal{std::string(n - overhead, 'a')};
}
// Puts the length header in front of the serialized body by hand, without `link::write_wire`, so
// the read tests do not depend on the writer being right.
std::string frame_of(const Wire& m) {
  const std::string body = tw_protocol::share::write_wire(m);
  return header(static_cast<std::uint32_t>(body.size())) + body;
}
Wire ping(std::uint64_t n) { return wire::Ping{n}; }

// Holds the three ways a read can end: a message, an error text, or neither, which is a clean end
// of the stream. `bad_frame` separates a breach of the frame rules from a stream that failed.
struct Outcome {
  std::optional<Wire> message;
  std::string error;
  bool bad_frame = false;
};
Outcome read_one(ScriptRecv& rx, std::size_t limit) {
  Outcome o;
  try {
    o.message = tw_p2p_test::run(link::read_wire(rx, limit));
  } catch (const link::BadFrame& e) {
    // Only this handler sets the flag, so it has to be tried before the general one, which reports
    // stream failures and leaves the flag false.
    o.error = e.message();
    o.bad_frame = true;
  } catch (const tw::Error& e) {
    o.error = e.message();
  }
  return o;
}

TEST(ShareLinkFrames, ReadLimitsAndRefusals) {
  // Both limits are inclusive: a body of exactly `limit` bytes is read whole, and one byte more is
  // refused on its length alone.
  for (std::size_t limit : {link::kClosedLimit, link::kOpenLimit}) {
    {
      ScriptRecv rx({frame_of(sized(limit))});
      const auto o = read_one(rx, limit);
      ASSERT_TRUE(o.message) << o.error;
      EXPECT_EQ(*o.message, sized(limit));
    }
    // The oversized body is in the script and could be read, so a count of 4 delivered bytes shows
    // that the refusal came straight after the length header.
    ScriptRecv rx({header(static_cast<std::uint32_t>(limit + 1)), std::string(limit + 1, 'x')});
    const auto o = read_one(rx, limit);
    EXPECT_TRUE(o.bad_frame);
    EXPECT_EQ(o.error, fmt::format("frame of {} bytes (limit {})", limit + 1, limit));
    EXPECT_EQ(rx.delivered, 4u);  // the body was never asked for
  }
  struct Case {
    std::string name;
    std::vector<std::string> script;
    // The error the scripted stream gives once its bytes are used up; empty means that it ends
    // normally.
    std::string fail;
    // An empty text stands for a refusal whose ending is the parser's own wording; only the prefix
    // is compared then.
    std::string error;
    bool bad_frame;
  };
  // The lengths are chosen so that one thing is wrong at a time. The "wave" body is exactly 12
  // bytes of valid JSON, so only its kind can be refused. The header of 20 is followed by 5 bytes,
  // so 15 are missing. A failure inside the body reads "frame cut short", while a failure before
  // any frame keeps the stream's own text.
  const Case cases[] = {
      {"empty frame", {header(0)}, "", "frame of 0 bytes (limit 16384)", true},
      {"bad json", {header(5) + "{\"t\":"}, "", "", true},
      {"unknown kind", {header(12) + "{\"t\":\"wave\"}"}, "", "", true},
      {"end inside the body", {header(20) + "{\"t\":"}, "", "frame cut short", false},
      {"reset inside the body", {header(20) + "{\"t\":"}, "stream reset by peer (code 3)", "frame cut short", false},
      {"end inside the length", {header(20).substr(0, 2)}, "", "stream ended inside a frame", false},
      {"reset before a frame", {}, "connection lost", "connection lost", false},
  };
  for (const auto& c : cases) {
    ScriptRecv rx(c.script, c.fail);
    const auto o = read_one(rx, link::kClosedLimit);
    EXPECT_FALSE(o.message) << c.name;
    EXPECT_EQ(o.bad_frame, c.bad_frame) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(o.error, c.error) << c.name;
    } else {
      EXPECT_EQ(o.error.rfind("invalid shared frame: ", 0), 0u) << o.error;
    }
  }
  // A clean end between frames is no frame, whatever came before.
  ScriptRecv rx({frame_of(ping(1))});
  // The same stream is read twice: the first call takes the whole frame and leaves the reader at a
  // frame boundary, where an end is not an error.
  EXPECT_EQ(*read_one(rx, 100).message, ping(1));
  const auto end = read_one(rx, 100);
  EXPECT_FALSE(end.message);
  EXPECT_EQ(end.error, "");
  EXPECT_EQ(link::BadFrame("frame of 0 bytes (limit 16384)").debug(), "BadFrame(\"frame of 0 bytes (limit 16384)\")");
}

TEST(ShareLinkFrames, WritesAtMostTheLimit) {
  RecordSend tx;
  tw_p2p_test::run(link::write_wire(tx, sized(link::kMaxWrite)));
  // The header and the body go out as two writes, in that order. This must be an ASSERT, since the
  // next checks index into the list.
  ASSERT_EQ(tx.writes.size(), 2u);
  EXPECT_EQ(tx.writes[0], header(262'144));
  EXPECT_EQ(tx.writes[1].size(), 262'144u);
  RecordSend big;
  try {
    tw_p2p_test::run(link::write_wire(big, sized(link::kMaxWrite + 1)));
    ADD_FAILURE() << "written";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "frame too large (262145 bytes)");
  }
  // The size is checked before anything is written. A header sent ahead of the refusal would leave
  // the peer waiting for a body that does not come.
  EXPECT_TRUE(big.writes.empty());
}

// ---- The link on the fabric ----

struct Lines : tw::log::Backend {
  // The QUIC test runs a second thread beside the test's own, so the list is guarded against lines
  // written from either.
  std::mutex mu;
  std::vector<std::pair<tw::log::Level, std::string>> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level level, std::string_view target, std::string_view message, const tw::log::Fields&) override {
    // Lines from other modules are dropped, which lets the tests demand an exact list, or an empty
    // one, from the link alone.
    if (target != "tarnwell::share::link") return;
    std::lock_guard l(mu);
    lines.emplace_back(level, std::string(message));
  }
  // Copies the texts under the lock and leaves out the levels, so callers can compare the result
  // without holding the mutex.
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [lvl, m] : lines) out.push_back(m);
    return out;
  }
};

class ShareLinkFabric : public ::testing::Test, public tarnwell::share::testing::Fabric {
 protected:
  Lines lines;

  void SetUp() override {
    // The backend is in place before the endpoints are bound, so nothing the link logs during a
    // test is missed.
    tw::log::set_backend(&lines);
    bind();
  }
  void TearDown() override {
    // The reverse order of SetUp. The logger holds a bare pointer to a member of this fixture, so
    // it has to be cleared before the fixture is destroyed.
    unbind();
    tw::log::set_backend(nullptr);
  }
  void run(std::function<tw::Task<void>()> body, std::chrono::nanoseconds step = 0ns) { Fabric::run(body, step); }
  // Moves our two streams out of the pair, so a test must not use `p.our_streams` afterwards; the
  // peer's streams stay usable. The id 7 is what the events are expected to carry.
  static link::Link start(boost::asio::any_io_executor ex, Pair& p, link::EventSender events, bool open = false) {
    return link::Link::start(ex, p.ours, 7, std::move(p.our_streams.send), std::move(p.our_streams.recv), open,
                             std::move(events));
  }
};

// What the reader makes of what the peer sends, with its log lines.
TEST_F(ShareLinkFabric, OutcomesAndTheirLogLines) {
  struct Case {
    std::string name;
    std::string bytes;
    bool open;
    // How many Frame events come before the last event. The list must hold exactly this many plus
    // one.
    std::size_t frames;
    Kind last;
    std::string line;  // "" for none
  };
  // A stream that ends, even inside a body, gives Closed; a frame that breaks the rules gives
  // Broken. Only the end between frames goes unlogged. The oversized cases send a single body
  // byte, so they can be refused only on the announced length.
  const Case cases[] = {
      {"clean end", frame_of(ping(1)), false, 1, Kind::Closed, ""},
      {"end inside a body", frame_of(ping(1)) + header(30) + "{\"t\"", false, 1, Kind::Closed,
       "shared session link dropped: frame cut short: stream ended inside a frame"},
      {"empty frame", header(0), false, 0, Kind::Broken, "shared session link dropped: frame of 0 bytes (limit 16384)"},
      {"bad json", header(3) + "{{{", false, 0, Kind::Broken, "shared session link dropped: invalid shared frame: "},
      {"unknown kind", header(12) + "{\"t\":\"wave\"}", false, 0, Kind::Broken,
       "shared session link dropped: invalid shared frame: "},
      {"16384 before open", frame_of(sized(16'384)), false, 1, Kind::Closed, ""},
      {"16385 before open", header(16'385) + "{", false, 0, Kind::Broken,
       "shared session link dropped: frame of 16385 bytes (limit 16384)"},
      {"262144 on a link attached open", frame_of(sized(262'144)), true, 1, Kind::Closed, ""},
      {"262145 on an open link", header(262'145) + "{", true, 0, Kind::Broken,
       "shared session link dropped: frame of 262145 bytes (limit 262144)"},
  };
  for (const auto& c : cases) {
    lines.lines.clear();
    run([&]() -> tw::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto p = co_await connect();
      auto [events, received] = link::event_channel();
      auto l = start(ex, p, std::move(events), c.open);
      const std::span<const char> bytes(c.bytes.data(), c.bytes.size());
      co_await p.their_streams.send->write_all(bytes);
      p.their_streams.send->finish();
      std::vector<LinkEvent> got;
      // The channel ends after the last event, which is what stops this loop. A link that kept its
      // sender would leave the test waiting here.
      for (;;) {
        auto e = co_await received.recv();
        if (!e) break;
        got.push_back(std::move(*e));
      }
      // A plain ASSERT contains a `return`, which a coroutine does not allow. The size is checked
      // first because the lines below index into the list and call `back()`.
      CO_ASSERT(got.size() == c.frames + 1);
      for (std::size_t i = 0; i < c.frames; ++i) EXPECT_EQ(got[i].kind, Kind::Frame) << c.name;
      EXPECT_EQ(got.back().kind, c.last) << c.name;
      EXPECT_EQ(got.back().link, 7u);
      EXPECT_FALSE(got.back().message);
      // By the time the events have ended the connection is already closed, with code 0 and "bye"
      // in the Broken cases too: the peer is not told the reason, only the log is.
      const auto info = p.theirs->close_info();
      CO_ASSERT(info);
      EXPECT_EQ(info->code, 0u);
      EXPECT_EQ(info->reason, "bye");
    });
    const auto logged = lines.all();
    if (c.line.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name << ": " << (logged.empty() ? "" : logged[0]);
    } else {
      ASSERT_EQ(logged.size(), 1u) << c.name;
      // Compared as a prefix, since the JSON cases end in the parser's own words; the others are
      // given in full.
      EXPECT_EQ(logged[0].rfind(c.line, 0), 0u) << c.name << ": " << logged[0];
    }
  }
}

TEST_F(ShareLinkFabric, OpeningRaisesTheLimit) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    auto [events, received] = link::event_channel();
    auto l = start(ex, p, std::move(events));
    EXPECT_FALSE(l.is_open());
    {
      // A named local, so the message lives until the awaited write has finished with it.
      const Wire m_ = ping(1);
      co_await link::write_wire(*p.their_streams.send, m_);
    }
    auto first = co_await received.recv();
    EXPECT_EQ(first->kind, Kind::Frame);
    // Called before the big frame is sent: 262144 bytes is far over the 16384 that a closed link
    // takes, and the frame would break it.
    l.set_open();
    {
      const Wire m_ = sized(262'144);
      co_await link::write_wire(*p.their_streams.send, m_);
    }
    auto big = co_await received.recv();
    CO_ASSERT(big && big->kind == Kind::Frame);
    EXPECT_EQ(*big->message, sized(262'144));
  });
}

// 600 messages in a window pass, the 601st breaks the link; a message after
// exactly 10 s is still in the window, one after 10.001 s starts a new one.
TEST_F(ShareLinkFabric, RateWindowOnVirtualTime) {
  // With 10,000 ms the 601st message falls in the first window and is refused. With 10,001 ms
  // messages 601 to 1200 fill a second window, and number 1201 is the one refused.
  for (const auto pause : {10'000ms, 10'001ms}) {
    lines.lines.clear();
    run([&]() -> tw::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto p = co_await connect();
      auto [events, received] = link::event_channel();
      auto l = start(ex, p, std::move(events));
      std::uint64_t n = 0;
      // A lambda coroutine reads its captures from the lambda object, so that object has to
      // outlive every await; as a local of this body it does. The init capture gives it an
      // ordinary reference to the structured binding.
      auto send_and_take = [&, &received = received](int count) -> tw::Task<void> {
        for (int i = 0; i < count; ++i) {
          {
            const Wire m_ = ping(++n);
            co_await link::write_wire(*p.their_streams.send, m_);
          }
          auto e = co_await received.recv();
          EXPECT_EQ(e->kind, Kind::Frame);
          // Only a Frame carries a message, so going on would dereference an empty optional.
          if (e->kind != Kind::Frame) co_return;
          EXPECT_EQ(*e->message, ping(n));
        }
      };
      co_await send_and_take(600);
      h.clock.advance(pause);
      if (pause == 10'001ms) co_await send_and_take(600);  // a new window of 600
      {
        const Wire m_ = ping(++n);
        co_await link::write_wire(*p.their_streams.send, m_);
      }
      auto e = co_await received.recv();
      EXPECT_EQ(e->kind, Kind::Broken);
      // Broken is the last event: no Closed follows it, and the channel ends.
      auto after = co_await received.recv();
      EXPECT_FALSE(after);
      EXPECT_EQ(p.theirs->close_info()->reason, "bye");
    });
    EXPECT_EQ(lines.all(), std::vector<std::string>{"shared session link dropped: the other computer sends too fast"});
  }
}

TEST_F(ShareLinkFabric, FirstFrameDeadline) {
  run(
      [&]() -> tw::Task<void> {
        auto p = co_await connect();
        const auto t0 = tw::SteadyClock::now();
        std::string error;
        try {
          co_await link::read_hello(*p.our_streams.recv);
        } catch (const tw::Error& e) {
          error = e.message();
        }
        EXPECT_EQ(error, "no first frame in time");
        const auto waited = tw::SteadyClock::now() - t0;
        EXPECT_GE(waited, 10s);
        // The upper bound leaves room for a few of the 100 ms steps past the deadline, but not for
        // a second wait.
        EXPECT_LT(waited, 10s + 500ms);

        // A frame in time is the message; a finished stream is named.
        {
          const Wire m_ = ping(3);
          co_await link::write_wire(*p.their_streams.send, m_);
        }
        // This is the stream that timed out above, so a missed deadline must leave it readable and
        // lose no bytes.
        auto hello = co_await link::read_hello(*p.our_streams.recv);
        EXPECT_EQ(hello, ping(3));
        p.their_streams.send->finish();
        try {
          co_await link::read_hello(*p.our_streams.recv);
          // Removes the text of the first attempt, so a read that returns normally shows up as an
          // empty string.
          error.clear();
        } catch (const tw::Error& e) {
          error = e.message();
        }
        EXPECT_EQ(error, "closed before the first frame");
      },
      100ms);
}

// Behind a peer that reads nothing, 512 messages wait and the next send is
// refused at once; dropping the link sends them all, in order, then ends
// the stream; the peer's finish gives one `Closed`, after its close "bye".
TEST_F(ShareLinkFabric, StalledPeerThenFlushOnDrop) {
  // Small enough for the hundred pings below to fill it while the peer reads nothing.
  fabric.set_pipe_capacity(1024);
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    auto [events, received] = link::event_channel();
    // Optional, so that the link can be destroyed in the middle of the test while the streams and
    // the event channel live on.
    std::optional<link::Link> l = start(ex, p, std::move(events));
    std::uint64_t n = 0;
    // Fill the pipe until the writer stalls inside a write.
    for (int round = 0; round < 100; ++round) {
      // The yields after each send let the writer take the message out of the queue and push it
      // into the pipe, until a write no longer finishes.
      EXPECT_TRUE(l->send(ping(++n)));
      co_await yield(5);
    }
    while (l->send(ping(n + 1))) ++n;
    // `n` counts accepted messages only, as the refused send did not raise it. It covers the full
    // queue and what had already left it for the writer and the pipe.
    EXPECT_EQ(l->queued(), link::kQueue);
    co_await yield(50);  // the writer stays stalled
    // The writer has had its turns and the count has not moved, so it is held inside a write and
    // takes nothing more.
    EXPECT_EQ(l->queued(), link::kQueue);
    EXPECT_FALSE(l->send(ping(0)));

    l.reset();  // the writer flushes, then finishes
    std::uint64_t seen = 0;
    for (;;) {
      // Each read frees room in the pipe, which lets the stalled writer go on. The loop ends when
      // the writer finishes the stream.
      auto m = co_await link::read_wire(*p.their_streams.recv, link::kOpenLimit);
      if (!m) break;
      CO_ASSERT(m->get_if<wire::Ping>());
      // Numbers start at 1, so this finds a gap, a repeat or a swap at once; the refused ping(0)
      // must not turn up either.
      EXPECT_EQ(m->get_if<wire::Ping>()->n, ++seen);
    }
    EXPECT_EQ(seen, n);

    p.their_streams.send->finish();
    auto last = co_await received.recv();
    CO_ASSERT(last);
    EXPECT_EQ(last->kind, Kind::Closed);
    const auto info = p.theirs->close_info();
    CO_ASSERT(info);
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "bye");
    auto none = co_await received.recv();
    EXPECT_FALSE(none);
  });
  EXPECT_TRUE(lines.all().empty());
}

// The manager stopped taking events: the reader ends quietly with "bye".
TEST_F(ShareLinkFabric, ReceiverGoneEndsTheReader) {
  run([&]() -> tw::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = co_await connect();
    auto [events, received] = link::event_channel();
    auto l = start(ex, p, std::move(events));
    // Closed before the peer sends, so the reader meets the missing receiver only when it hands
    // over the frame. `l` is still alive, so the close comes from the reader and not from dropping
    // the link.
    received.close();
    {
      const Wire m_ = ping(1);
      co_await link::write_wire(*p.their_streams.send, m_);
    }
    // No event can arrive any more, so the test waits on the peer's view of the connection
    // instead.
    auto info = co_await p.theirs->closed();
    EXPECT_EQ(info.reason, "bye");
  });
}

// ---- Loopback QUIC ----

// The endpoints' sockets and timers on a thread of their own, beside the
// harness that runs the test's tasks on virtual time.
struct QuicWorld {
  // The order of these members matters: the thread starts in its own initializer and uses `io` at
  // once, and without the guard `run()` could return before there is any work.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // Releasing the guard lets `run()` return once the remaining work is done, and the join keeps
  // `io` alive until then. Endpoints left open could hold the thread here.
  ~QuicWorld() {
    guard.reset();
    thread.join();
  }
  std::shared_ptr<tw_p2p::Endpoint> bind(std::vector<std::string> labels) {
    tw_p2p::EndpointConfig c;
    c.labels = std::move(labels);
    tw_p2p::QuicOptions o;
    o.host = "127.0.0.1";
    return tw_p2p::bind_quic(io.get_executor(), std::move(c), o);
  }
};

class ShareLinkQuic : public ShareLinkFabric {
 protected:
  QuicWorld world;
  void SetUp() override {
    tw::log::set_backend(&lines);
    // Only our endpoint is given the link's label. The other is bound without labels and opens the
    // stream that ours accepts.
    ours = world.bind({std::string(link::kLabel)});
    theirs = world.bind({});
  }
  // Runs as a spawned task on a reference, so the pair that owns the stream has to outlive it.
  static tw::Task<void> peer_writer(tw_p2p::SendStream& tx, std::uint64_t count) {
    for (std::uint64_t i = 1; i <= count; ++i) {
      const Wire m = ping(i);
      co_await link::write_wire(tx, m);
    }
  }
  static tw::Task<void> peer_reader(tw_p2p::RecvStream& rx, std::uint64_t count, std::atomic<std::uint64_t>& seen) {
    for (std::uint64_t i = 1; i <= count; ++i) {
      auto m = co_await link::read_wire(rx, link::kOpenLimit);
      // Stops at the first gap, foreign kind or end, so `seen` stays at the last number that came
      // in order and the loss shows as a count that is too low.
      if (!m || !m->get_if<wire::Ping>() || m->get_if<wire::Ping>()->n != i) co_return;
      seen = i;
    }
  }
};

// 10,000 messages each way, in order; virtual time moves past the rate
// window every 400 messages taken.
TEST_F(ShareLinkQuic, TenThousandMessagesEachWayInOrder) {
  constexpr std::uint64_t kCount = 10'000;
  std::atomic<std::uint64_t> peer_seen{0};
  run(
      [&]() -> tw::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto p = co_await connect(false);
        // The writer is started before `accept_bi`, because a QUIC stream becomes known to the
        // other side only when something is sent on it.
        tw::spawn(ex, peer_writer(*p.their_streams.send, kCount), "peer writer");
        tw::spawn(ex, peer_reader(*p.their_streams.recv, kCount, peer_seen), "peer reader");
        p.our_streams = co_await p.ours->accept_bi();
        auto [events, received] = link::event_channel();
        std::optional<link::Link> l = start(ex, p, std::move(events), true);
        std::uint64_t sent = 0, taken = 0;
        bool in_order = true;
        // Each turn sends until the queue refuses, takes every event that is ready and then
        // yields, so neither direction can hold up the other.
        while (sent < kCount || taken < kCount) {
          while (sent < kCount && l->send(ping(sent + 1))) ++sent;
          while (auto e = received.try_recv()) {
            if (e->kind != Kind::Frame || !e->message->get_if<wire::Ping>() ||
                e->message->get_if<wire::Ping>()->n != taken + 1) {
              // This leaves only the inner loop; the flag ends the outer one, which would
              // otherwise wait for a count that cannot be reached.
              in_order = false;
              break;
            }
            if (++taken % 400 == 0) h.clock.advance(10'001ms);
          }
          if (!in_order) break;
          co_await yield(1);
        }
        EXPECT_TRUE(in_order);
        EXPECT_EQ(taken, kCount);
        // The last messages may still be on their way through the sockets' thread. The bound turns
        // a loss into a failed check instead of a hang.
        for (int i = 0; i < 200'000 && peer_seen < kCount; ++i) co_await yield(1);
        EXPECT_EQ(peer_seen.load(), kCount);
        EXPECT_TRUE(lines.all().empty());  // nothing dropped on the way
        l.reset();
        p.ours->close(0, "done");
        // Both endpoints are closed inside the test, so that the sockets' thread can run out of
        // work and be joined.
        co_await ours->close();
        co_await theirs->close();
      },
      0ns);
}

}  // namespace

}  // namespace TW_UNIT_ID
