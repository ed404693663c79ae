// Client sessions: one hub event fanned out to K session loops (half of them
// subscribed to the event's agent) until every subscribed session has queued
// its frame, and the cost of an event every session filters out. The raw
// baseline writes the same event frame with nlohmann and appends it to a
// plain queue once per subscribed session.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <deque>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/session/session.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = tw_protocol::rpc;
using namespace tarnwell::session;

struct Fleet {
  asio::io_context io;
  tarnwell::Hub hub;
  std::vector<InboundSender> inputs;
  std::vector<OutboundReceiver> outputs;

  Fleet(int k, bool subscribe_half) {
    for (int i = 0; i < k; ++i) {
      auto [in_tx, in_rx] = inbound_queue();
      auto [out_tx, out_rx] = outbound_queue();
      Pump p;
      p.peer = std::make_shared<const Peer>(Peer::local());
      p.caps = std::make_shared<Caps>(true);
      p.subs = std::make_shared<Subscriptions>();
      if (subscribe_half && i % 2 == 0) p.subs->add("a-1");
      p.in = std::move(in_rx);
      p.out = std::move(out_tx);
      p.dispatcher = [](rpc::RequestFrame) -> tw::Task<Outcome> { return none(); };
      asio::co_spawn(io, pump(std::move(p), hub.subscribe()), asio::detached);
      inputs.push_back(std::move(in_tx));
      outputs.push_back(std::move(out_rx));
    }
    io.poll();
  }
  ~Fleet() {
    inputs.clear();
    io.poll();
  }
  static tw::Task<Outcome> none() { co_return Outcome{}; }
  std::size_t drain() {
    std::size_t n = 0;
    for (auto& o : outputs)
      while (o.try_recv()) ++n;
    return n;
  }
};

rpc::Event delta() { return rpc::Event{rpc::event::TextDelta{"a-1", "msg-1", 1, 0, std::string(200, 'x')}}; }

void BM_SessionFanOut(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  Fleet fleet(k, true);
  const rpc::Event event = delta();
  std::vector<double> latencies;
  std::size_t frames = 0;
  std::deque<std::string> plain;
  tw_bench::against_raw(
      state,
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        fleet.hub.agent("a-1", event);
        fleet.io.poll();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        frames += fleet.drain();
      },
      [&] {
        for (int i = 0; i < (k + 1) / 2; ++i) {
          nlohmann::json e = {{"type", "text_delta"}, {"agent_id", "a-1"}, {"item_id", "msg-1"},
                              {"seq", 1},             {"offset", 0},       {"delta", std::string(200, 'x')}};
          plain.push_back(nlohmann::json{{"kind", "event"}, {"event", std::move(e)}}.dump());
        }
        plain.clear();
      });
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionFanOut)->Arg(1)->Arg(8)->Arg(64);

// An event of an agent nobody follows: each session drops it before writing.
void BM_SessionFilteredOut(benchmark::State& state) {
  Fleet fleet(8, false);
  const rpc::Event event = delta();
  std::size_t frames = 0;
  tw_bench::against_raw(
      state,
      [&] {
        fleet.hub.agent("a-1", event);
        fleet.io.poll();
        frames += fleet.drain();
      },
      [&] { benchmark::DoNotOptimize(rpc::event_frame(event)); });
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_SessionFilteredOut);

}  // namespace
