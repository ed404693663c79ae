// Hub events to panel WebSockets: a batch of 64 events published on the hub
// reaches N loopback WebSocket clients (1, 8, 64), each through its own
// session loop and transport writer. Reports events published per second
// and the p50/p99 time from publish to receipt; the baseline, run in the
// same binary against clients of its own, writes the same text straight to
// each client's socket as a WebSocket frame (a minimal relay), and "ratio"
// is our time per batch over the baseline's.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "bench/ratio.hpp"
#include "tw-daemon/src/http/ws.hpp"
#include "tw-daemon/src/listener.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace session = tarnwell::session;
namespace rpc = tw_protocol::rpc;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr int kBatch = 64;
constexpr size_t kSlots = 1 << 16;  // publish times, by sequence number modulo

// Publish times by sequence number; readers find theirs by the number in the text.
struct Stamps {
  std::vector<std::atomic<int64_t>> at = std::vector<std::atomic<int64_t>>(kSlots);
  void mark(uint64_t seq) { at[seq % kSlots].store(Clock::now().time_since_epoch().count(), std::memory_order_release); }
  int64_t of(uint64_t seq) const { return at[seq % kSlots].load(std::memory_order_acquire); }
};

uint64_t seq_of(std::string_view text) {
  constexpr std::string_view key = R"("agent_id":")";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  uint64_t n = 0;
  for (size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// N WebSocket clients reading on one thread; each text counts as a receipt
// and its latency from the publish time is kept.
class Clients {
 public:
  Clients(unsigned short port, int n, const Stamps& stamps) : stamps_(stamps) {
    for (int i = 0; i < n; ++i) {
      auto& ws = streams_.emplace_back(io_);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      ws.read_message_max(std::size_t{64} << 20);
    }
    bufs_.resize(streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) read(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Clients() {
    asio::post(io_, [this] {
      for (auto& ws : streams_) {
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
      }
    });
    thread_.join();
  }
  // Waits until `total` receipts have arrived.
  void wait_for(uint64_t total) {
    while (received_.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  uint64_t received() const { return received_.load(); }
  // Every latency so far, in microseconds, sorted (call while no batch runs).
  std::vector<double> latencies() {
    std::vector<double> out = latencies_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void read(size_t i) {
    streams_[i].async_read(bufs_[i], [this, i](error_code ec, std::size_t) {
      if (ec) return;
      const auto now = Clock::now().time_since_epoch().count();
      auto data = bufs_[i].cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      const uint64_t seq = seq_of(text);
      if (seq > 0) {
        latencies_.push_back(static_cast<double>(now - stamps_.of(seq)) / 1000.0);
        received_.fetch_add(1, std::memory_order_release);
      }
      bufs_[i].consume(bufs_[i].size());
      read(i);
    });
  }

  const Stamps& stamps_;
  asio::io_context io_;
  std::deque<websocket::stream<tcp::socket>> streams_;
  std::vector<beast::flat_buffer> bufs_;
  std::vector<double> latencies_;  // touched by the client thread only
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// The panel transport with a session loop per connection, fed by one hub.
struct HubServer {
  HubServer() {
    strand.emplace(asio::make_strand(rt.executor()));
    acceptor = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*strand, accept_loop(acceptor, hub), asio::detached);
    thread = std::thread([this] { rt.run(); });
  }
  ~HubServer() {
    // The clients have gone: let their sessions end before the runtime stops.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (hub.receiver_count() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asio::post(*strand, [a = acceptor] { a->close(); });
    rt.stop();
    thread.join();
  }

  static tw::Task<void> serve_one(tcp::socket sock, tarnwell::Hub hub) {
    tarnwell::ws::Stream stream(sock);
    tarnwell::ws::prepare(stream, {});
    auto [ec] = co_await stream.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    tarnwell::ws::Session s = [hub](session::InboundReceiver in, session::Outbound out) {
      session::Pump p;
      p.peer = std::make_shared<const session::Peer>(session::Peer::local());
      p.caps = std::make_shared<session::Caps>(true);
      p.subs = std::make_shared<session::Subscriptions>();
      p.in = std::move(in);
      p.out = std::move(out);
      p.dispatcher = [](rpc::RequestFrame) -> tw::Task<session::Outcome> { co_return session::Outcome{"{}", {}}; };
      return session::pump(std::move(p), hub.subscribe());
    };
    auto op = tarnwell::ws::serve(stream, std::move(s));
    co_await std::move(op);
  }
  static tw::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, tarnwell::Hub hub) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || !acceptor->is_open()) co_return;
      asio::co_spawn(asio::make_strand(acceptor->get_executor()), serve_one(std::move(sock), hub), asio::detached);
    }
  }

  tarnwell::Hub hub;
  tw::Runtime rt{2, 2};
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  unsigned short port = 0;
};

// The baseline: N accepted WebSockets written to in turn from the bench thread.
struct RelayServer {
  explicit RelayServer(int n) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor.local_endpoint().port();
    accepted = std::async(std::launch::async, [this, n] {
      for (int i = 0; i < n; ++i) {
        auto& ws = streams.emplace_back(acceptor.accept());
        ws.accept();
        ws.text(true);
      }
    });
  }
  void write(const std::string& text) {
    for (auto& ws : streams) ws.write(asio::buffer(text));
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::deque<websocket::stream<tcp::socket>> streams;
  std::future<void> accepted;
  unsigned short port = 0;
};

// The text a session sends for an `agent_removed` event.
std::string frame_text(uint64_t seq) {
  return R"({"kind":"event","event":{"type":"agent_removed","agent_id":")" + std::to_string(seq) + "\"}}";
}

void report(benchmark::State& state, const std::string& prefix, std::vector<double> lat) {
  if (lat.empty()) return;
  state.counters[prefix + "p50_us"] = lat[lat.size() / 2];
  state.counters[prefix + "p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

void BM_HubToWebSockets(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Stamps stamps;
  HubServer server;
  Clients ours(server.port, n, stamps);
  while (server.hub.receiver_count() < static_cast<size_t>(n)) std::this_thread::yield();
  RelayServer relay(n);
  Stamps raw_stamps;
  Clients raw_clients(relay.port, n, raw_stamps);
  relay.accepted.get();

  uint64_t seq = 0, raw_seq = 0;
  tw_bench::against_raw(
      state,
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          ++seq;
          stamps.mark(seq);
          rpc::Event e{rpc::event::AgentRemoved{std::to_string(seq)}};
          server.hub.global(std::move(e));
        }
        ours.wait_for(seq * n);
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          ++raw_seq;
          raw_stamps.mark(raw_seq);
          relay.write(frame_text(raw_seq));
        }
        raw_clients.wait_for(raw_seq * n);
      });
  state.counters["events_per_s"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["receipts_per_s"] = benchmark::Counter(double(kBatch) * n, benchmark::Counter::kIsIterationInvariantRate);
  report(state, "", ours.latencies());
  report(state, "raw_", raw_clients.latencies());
}
BENCHMARK(BM_HubToWebSockets)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
