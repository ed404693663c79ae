// The share link on the in-process fabric: messages per second through a
// `Link`, each way, at 1 KiB and 200 KiB. Sending: `Link::send` queues,
// the link's writer frames and writes, the peer reads each frame back into a
// message. Receiving: the peer writes frames, the link's reader checks and
// parses them and hands each over as an event. Raw baseline in the same
// binary: the same work with nlohmann over a bare fabric stream, each
// message's JSON written and framed, then read whole and parsed; the floor
// (`floor_ms`) writes and reads the same frames, already made, unparsed.
//
// The receive rate window (600 messages in 10 s) runs on virtual time here,
// moved past the window after every batch, so the link never drops the peer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/share/link.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace {

namespace asio = boost::asio;
namespace link = tarnwell::share::link;
namespace wire = tw_protocol::share::wire;
using namespace std::chrono_literals;

struct Quiet : tw::log::Backend {
  bool enabled(tw::log::Level, std::string_view) const override { return false; }
  void write(tw::log::Level, std::string_view, std::string_view, const tw::log::Fields&) override {}
};

// Messages in one batch: about 2 MiB of them, at most 256 (fewer than the
// 600 of one rate window and the 512 a link queues), at least 8. A batch of
// 256 large messages would measure the allocator paging in 50 MiB of copies.
int batch_of(std::size_t size) { return static_cast<int>(std::clamp<std::size_t>((2u << 20) / size, 8, 256)); }

// A prompt whose JSON is exactly `n` bytes.
link::Wire sized(std::size_t n) {
  const std::size_t overhead = tw_protocol::share::write_wire(wire::Prompt{"p", ""}).size();
  return wire::Prompt{"p", std::string(n - overhead, 'a')};
}

// Two fabric endpoints joined by one connection with a bidirectional stream,
// every task on one loop thread.
struct World {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  tw_p2p::Fabric fabric;
  std::shared_ptr<tw_p2p::Endpoint> ours, theirs;
  std::shared_ptr<tw_p2p::Connection> our_conn, their_conn;
  tw_p2p::BiStream our_streams, their_streams;

  explicit World(std::string label) {
    static Quiet quiet;  // stays installed: a link's last line may come after its world
    tw::log::set_backend(&quiet);
    tw_p2p::EndpointConfig a;
    a.labels = {label};
    ours = fabric.bind(std::move(a));
    theirs = fabric.bind({});
    // The dialer's connect returns only once the other side has run the
    // handshake, so the two sides run as tasks of their own.
    auto dialled = asio::co_spawn(io, dial(std::move(label)), asio::use_future);
    wait(accept());
    dialled.get();
    wait(first_stream());
  }
  // A link's reader waits on its stream as long as the connection lives:
  // close both ends, then stop the loop.
  ~World() {
    wait(close());
    guard.reset();
    io.stop();
    thread.join();
    our_streams = {};
    their_streams = {};
    our_conn.reset();
    their_conn.reset();
    ours.reset();
    theirs.reset();
  }
  template <class T>
  T wait(tw::Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  tw::Task<void> close() {
    if (our_conn) our_conn->close(0, "bye");
    if (their_conn) their_conn->close(0, "bye");
    co_return;
  }
  tw::Task<void> dial(std::string label) {
    their_conn = co_await theirs->connect(ours->addr(), std::move(label));
    their_streams = co_await their_conn->open_bi();
  }
  tw::Task<void> accept() {
    auto incoming = co_await ours->accept();
    our_conn = co_await incoming->handshake();
  }
  // Our side sees the stream only once the peer has written on it: one
  // byte-long frame, read and dropped here before anything starts.
  tw::Task<void> first_stream() {
    const char one[5] = {0, 0, 0, 1, 'x'};
    co_await their_streams.send->write_all(std::span<const char>(one, 5));
    our_streams = co_await our_conn->accept_bi();
    char got[5];
    co_await tw_p2p::read_exact(*our_streams.recv, std::span<char>(got, 5));
  }
};

std::string frame_of(const link::Wire& m) {
  const std::string body = tw_protocol::share::write_wire(m);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + body;
}

// Starts `write` as a task of its own, so the caller reads meanwhile; the
// receiver answers true once it has finished, nothing when it failed.
tw::sync::ReplyReceiver<bool> start_writing(boost::asio::any_io_executor ex, tw::Task<void> write) {
  auto [done, finished] = tw::sync::oneshot<bool>();
  tw::spawn(ex, [](tw::Task<void> write, tw::sync::ReplySender<bool> done) -> tw::Task<void> {
    co_await std::move(write);
    done.send(true);
  }(std::move(write), std::move(done)), "bench writer");
  return std::move(finished);
}
tw::Task<void> finished(tw::sync::ReplyReceiver<bool>& writer) {
  auto done = co_await writer.recv();
  if (!done) throw tw::Error("the writer failed");
}

// The floor: `count` ready frames written on one stream and read whole
// from the other, no parsing.
tw::Task<void> floor_write(tw_p2p::SendStream& tx, const std::string& frame, int count) {
  for (int i = 0; i < count; ++i) co_await tx.write_all(std::span<const char>(frame.data(), frame.size()));
}
tw::Task<void> floor_batch(World& w, const std::string& frame, int batch) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = start_writing(ex, floor_write(*w.their_streams.send, frame, batch));
  std::string into(frame.size(), '\0');
  for (int i = 0; i < batch; ++i) co_await tw_p2p::read_exact(*w.our_streams.recv, std::span<char>(into.data(), into.size()));
  co_await finished(writer);
}

// The raw side: each message made (a copy of its record, as a queued
// message is), written as JSON by nlohmann, framed and written; the reader
// reads the length and the body and parses it with nlohmann.
tw::Task<void> raw_write(tw_p2p::SendStream& tx, const nlohmann::json& message, int count) {
  for (int i = 0; i < count; ++i) {
    const nlohmann::json copy = message;
    const std::string body = copy.dump();
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += body;
    co_await tx.write_all(std::span<const char>(frame.data(), frame.size()));
  }
}
tw::Task<void> raw_batch(World& w, const nlohmann::json& message, int batch) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = start_writing(ex, raw_write(*w.their_streams.send, message, batch));
  for (int i = 0; i < batch; ++i) {
    unsigned char head[4];
    co_await tw_p2p::read_exact(*w.our_streams.recv, std::span<char>(reinterpret_cast<char*>(head), 4));
    const std::size_t n = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3];
    std::string body(n, '\0');
    co_await tw_p2p::read_exact(*w.our_streams.recv, std::span<char>(body.data(), body.size()));
    const nlohmann::json got = nlohmann::json::parse(body);
    if (!got.is_object() || got.size() != message.size()) throw tw::Error("the raw frame changed");
  }
  co_await finished(writer);
}

// Sending: the link queues a batch; the peer reads and parses every frame.
tw::Task<void> send_batch(World& w, const link::Link& l, const link::Wire& message, int batch) {
  for (int i = 0; i < batch; ++i)
    if (!l.send(message)) throw tw::Error("the link refused a message");
  for (int i = 0; i < batch; ++i) {
    auto got = co_await link::read_wire(*w.their_streams.recv, link::kOpenLimit);
    if (!got) throw tw::Error("the link ended");
  }
}

// One benchmark's worlds: a link started open on `w` with the peer's side
// left to the benchmark, a bare pipe for the baseline, and the message of
// the benchmark's size as a record and as a ready frame.
struct Run {
  World w{std::string(link::kLabel)};
  std::pair<link::EventSender, link::EventReceiver> events = link::event_channel();
  link::Link l = link::Link::start(w.io.get_executor(), w.our_conn, 1, std::move(w.our_streams.send),
                                   std::move(w.our_streams.recv), true, std::move(events.first));
  World raw{"raw/1"};
  link::Wire message;
  int batch;
  std::string frame;
  nlohmann::json json;

  explicit Run(benchmark::State& state)
      : message(sized(static_cast<std::size_t>(state.range(0)))),
        batch(batch_of(static_cast<std::size_t>(state.range(0)))),
        frame(frame_of(message)),
        json(nlohmann::json::parse(frame.substr(4))) {}
  // Times `ours` against the raw pipe and counts messages and bytes.
  template <class Ours>
  void measure(benchmark::State& state, Ours&& ours) {
    tw_bench::against_raw(state, std::forward<Ours>(ours), [&] { raw.wait(raw_batch(raw, json, batch)); });
    const auto n = static_cast<std::int64_t>(state.iterations());
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) raw.wait(floor_batch(raw, frame, batch));
    const double floor_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(std::max<std::int64_t>(n, 1));
    state.counters["floor_ms"] = floor_ms;
    state.counters["floor_ratio"] = floor_ms > 0 ? state.counters["ratio"] * state.counters["raw_ns"] / 1e6 / floor_ms : 0;
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
  }
};

void BM_ShareLinkSend(benchmark::State& state) {
  Run r(state);
  r.measure(state, [&] { r.w.wait(send_batch(r.w, r.l, r.message, r.batch)); });
}
BENCHMARK(BM_ShareLinkSend)->Arg(1024)->Arg(200 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Receiving: the peer writes a batch of frames; the link reads, checks and
// parses each and hands it over as an event. Virtual time then moves past
// the rate window.
tw::Task<void> peer_write(tw_p2p::SendStream& tx, const link::Wire& message, int count) {
  for (int i = 0; i < count; ++i) co_await link::write_wire(tx, message);
}
tw::Task<void> receive_batch(World& w, tw::VirtualClock& clock, link::EventReceiver& received,
                             const link::Wire& message, int batch) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = start_writing(ex, peer_write(*w.their_streams.send, message, batch));
  for (int i = 0; i < batch; ++i) {
    auto e = co_await received.recv();
    if (!e || e->kind != link::LinkEvent::Kind::Frame) throw tw::Error("the link ended");
  }
  co_await finished(writer);
  clock.advance(link::kRateWindow + 1ms);
}

void BM_ShareLinkReceive(benchmark::State& state) {
  tw::VirtualClock clock;
  Run r(state);
  r.measure(state, [&] { r.w.wait(receive_batch(r.w, clock, r.events.second, r.message, r.batch)); });
}
BENCHMARK(BM_ShareLinkReceive)->Arg(1024)->Arg(200 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
