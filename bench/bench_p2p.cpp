// The phone link's service on the in-process fabric: an RPC round trip
// through the control stream, the session and the dispatcher (p50/p99);
// hub events per second fanned out to 1, 8 and 32 phones; and a phone that
// stops reading: how many events it absorbs, and after how long, before it
// is closed for lag. Raw baselines in the same binary: the same request
// echoed over a bare fabric stream, and the same event frames written
// straight to bare fabric streams.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = tw_protocol::rpc;
using Clock = std::chrono::steady_clock;
using tw_p2p::BiStream;
using tw_p2p::Connection;
using tw_p2p::Endpoint;

struct Quiet : tw::log::Backend {
  bool enabled(tw::log::Level, std::string_view) const override { return false; }
  void write(tw::log::Level, std::string_view, std::string_view, const tw::log::Fields&) override {}
};

struct Phone {
  tw_p2p::SecretKey key = tw_p2p::SecretKey::generate();
  std::shared_ptr<Endpoint> ep;
  std::shared_ptr<Connection> conn;
  BiStream control;
};

// The daemon's link and its phones, with every task on one loop thread.
struct World {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  tw_p2p::Fabric fabric;
  Quiet quiet;
  tarnwell::store::Store store = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  std::shared_ptr<tarnwell::p2p::P2p> link;

  World() {
    tw::log::set_backend(&quiet);
    ::setenv("TW_RELAY_URL", "pr", 1);
    app->store = store;
    app->hostname = "bench";
    link = tarnwell::p2p::P2p::bind(io.get_executor(), store, "bench",
                                    [this](tw_p2p::EndpointConfig c) { return fabric.bind(std::move(c)); });
    link->start(app);
  }
  ~World() {
    wait(link->shutdown());
    link.reset();
    app.reset();
    guard.reset();
    thread.join();
    tw::log::set_backend(nullptr);
  }
  template <class T>
  T wait(tw::Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  // A paired phone past its hello event.
  Phone phone() {
    Phone p;
    tw_p2p::EndpointConfig c;
    c.secret = p.key;
    p.ep = fabric.bind(std::move(c));
    store.record_device_pairing(tw_p2p::key_text(p.key.public_key()), "bench", "ios", false);
    wait(dial(p, link->endpoint()->addr()));
    return p;
  }
  static tw::Task<void> dial(Phone& p, tw_p2p::EndpointAddr addr) {
    p.conn = co_await p.ep->connect(std::move(addr), std::string(tarnwell::p2p::kLabel));
    p.control = co_await p.conn->open_bi();
    co_await tw_p2p::write_frame(*p.control.send, R"({"type":"connect","protocol":1,"device_name":"b"})");
    auto answer = co_await tw_p2p::read_frame(*p.control.recv);
    auto hello = co_await tw_p2p::read_frame(*p.control.recv);
    if (!answer || !hello) throw tw::Error("phone not admitted");
  }
};

// A bare stream between two fabric endpoints; the far side echoes frames.
struct RawPipe {
  std::shared_ptr<Endpoint> a, b;
  std::shared_ptr<Connection> ca, cb;
  BiStream sa, sb;
  // The dialer's connect returns only once the other side has run the
  // handshake, so the two sides run as tasks of their own.
  static tw::Task<void> accept_side(RawPipe& r) {
    auto incoming = co_await r.b->accept();
    r.cb = co_await incoming->handshake();
  }
  static tw::Task<void> dial_side(RawPipe& r) {
    r.ca = co_await r.a->connect(r.b->addr(), "raw/1");
    r.sa = co_await r.ca->open_bi();
    co_await tw_p2p::write_frame(*r.sa.send, "x");
  }
  static tw::Task<void> first_frame(RawPipe& r) {
    r.sb = co_await r.cb->accept_bi();
    co_await tw_p2p::read_frame(*r.sb.recv);
  }
  RawPipe(World& w) {
    tw_p2p::EndpointConfig c;
    a = w.fabric.bind(c);
    c.labels = {"raw/1"};
    b = w.fabric.bind(std::move(c));
    auto accepted = asio::co_spawn(w.io, accept_side(*this), asio::use_future);
    w.wait(dial_side(*this));
    accepted.get();
    w.wait(first_frame(*this));
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<long>(p * double(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

tw::Task<void> round_trip(Phone& p, std::string request, std::string id_text) {
  co_await tw_p2p::write_frame(*p.control.send, request);
  for (;;) {
    auto f = co_await tw_p2p::read_frame(*p.control.recv);
    if (!f) throw tw::Error("session ended");
    if (f->find(id_text) != std::string::npos) co_return;
  }
}

tw::Task<void> raw_round_trip(RawPipe& r, std::string request, std::string response) {
  co_await tw_p2p::write_frame(*r.sa.send, request);
  co_await tw_p2p::read_frame(*r.sb.recv);
  co_await tw_p2p::write_frame(*r.sb.send, response);
  co_await tw_p2p::read_frame(*r.sa.recv);
}

void BM_LinkRpcRoundTrip(benchmark::State& state) {
  World w;
  Phone p = w.phone();
  RawPipe raw(w);
  const std::string response = rpc::response_frame_from_text(1, tw_protocol::json::write_text(w.app->server_info().to_record()));
  std::vector<double> ours, base;
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    const std::string request = fmt::format(R"({{"id":{},"method":"server.info","params":{{}}}})", id);
    auto t0 = Clock::now();
    w.wait(round_trip(p, request, fmt::format(R"("id":{},)", id)));
    auto t1 = Clock::now();
    w.wait(raw_round_trip(raw, request, response));
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    base.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["p50_us"] = percentile(ours, 0.5);
  state.counters["p99_us"] = percentile(ours, 0.99);
  state.counters["raw_p50_us"] = percentile(base, 0.5);
  const double b = percentile(base, 0.5);
  state.counters["ratio"] = b > 0 ? percentile(ours, 0.5) / b : 0;
}
BENCHMARK(BM_LinkRpcRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kBurst = 256;

tw::Task<void> read_n(Phone& p, int n) {
  for (int i = 0; i < n; ++i) {
    auto f = co_await tw_p2p::read_frame(*p.control.recv);
    if (!f) throw tw::Error("session ended");
  }
}

tw::Task<void> read_all(std::vector<Phone>& phones, int n) {
  for (auto& p : phones) co_await read_n(p, n);
}

tw::Task<void> raw_fanout(std::vector<RawPipe>& pipes, std::string frame, int n) {
  for (int i = 0; i < n; ++i)
    for (auto& r : pipes) co_await tw_p2p::write_frame(*r.sa.send, frame);
  for (auto& r : pipes)
    for (int i = 0; i < n; ++i) co_await tw_p2p::read_frame(*r.sb.recv);
}

// Hub events to N phones; the readers keep up (a burst of 256 fits every queue).
void BM_LinkHubFanout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  World w;
  std::vector<Phone> phones;
  for (int i = 0; i < n; ++i) phones.push_back(w.phone());
  std::vector<RawPipe> pipes;
  for (int i = 0; i < n; ++i) pipes.emplace_back(w);
  const rpc::Event event{rpc::event::AgentRemoved{"a-1"}};
  const std::string frame = rpc::event_frame(event);
  double ours = 0, base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) w.app->hub.global(event);
    w.wait(read_all(phones, kBurst));
    auto t1 = Clock::now();
    w.wait(raw_fanout(pipes, frame, kBurst));
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    base += std::chrono::duration<double>(t2 - t1).count();
  }
  const double delivered = double(state.iterations()) * kBurst * n;
  state.counters["events_per_s"] = ours > 0 ? delivered / ours : 0;
  state.counters["raw_events_per_s"] = base > 0 ? delivered / base : 0;
  state.counters["ratio"] = base > 0 ? ours / base : 0;
}
BENCHMARK(BM_LinkHubFanout)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

tw::Task<void> until_closed(Phone& p) { co_await p.conn->closed(); }

// A phone that stops reading while events keep coming: the events published
// before its connection closes (its outbound queue and the stream's buffers
// fill first), and the time that takes at full publishing speed.
void BM_LinkLagClose(benchmark::State& state) {
  double events = 0, secs = 0;
  for (auto _ : state) {
    World w;
    Phone p = w.phone();
    const rpc::Event event{rpc::event::AgentRemoved{"a-1"}};
    auto t0 = Clock::now();
    std::uint64_t published = 0;
    while (!p.conn->close_info()) {
      w.app->hub.global(event);
      if (++published % 64 == 0) std::this_thread::yield();
      if (published > 1'000'000) break;
    }
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    events += double(published);
    w.wait(until_closed(p));
  }
  state.counters["events_before_close"] = events / double(state.iterations());
  state.counters["ms_to_close"] = secs * 1000 / double(state.iterations());
  state.counters["close_events_per_s"] = secs > 0 ? events / secs : 0;
}
BENCHMARK(BM_LinkLagClose)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
