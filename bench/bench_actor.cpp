// The agent actor's hot paths: streaming a long reply into the store and the
// hub (each delta flushed, the worst case of the 60 ms coalescing), and the
// round trip of a command through the manager to a live actor. Each reports
// its ratio to a raw baseline run in the same binary: a raw sqlite3 upsert of
// the same growing JSON text, and a bare co_spawn round trip.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "bench/raw_upsert.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using steady = std::chrono::steady_clock;

constexpr size_t kDelta = 64;
constexpr size_t kDeltasPerReply = 512;  // 32 KiB replies

std::string seed_agent(store::Store& store) {
  tw_protocol::agent::AgentSummary card;
  card.id = tw::uuid_v7();
  card.cwd = "/tmp";
  card.status = tw_protocol::agent::AgentStatus::Idle;
  store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
  return card.id;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<long>(p * double(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// The raw baseline: the same growing JSON text upserted with sqlite3.
double raw_seconds_per_delta(const std::string& path, size_t deltas) {
  tw_bench::RawUpserts raw(path);
  std::string text;
  const auto t0 = steady::now();
  for (size_t i = 0; i < deltas; ++i) {
    if (i % kDeltasPerReply == 0) text.clear();
    text.append(kDelta, 'x');
    nlohmann::json j = {{"id", "r"}, {"kind", {{"type", "assistant_message"}, {"text", text}, {"streaming", true}}}};
    const std::string json = j.dump();
    raw.upsert("r", static_cast<sqlite3_int64>(i), json);
  }
  return std::chrono::duration<double>(steady::now() - t0).count() / double(deltas);
}

// N agents each streaming long replies; every delta is flushed to the store
// and published as text_delta.
void BM_ActorStreaming(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  tw::VirtualClock clock;
  tw::TempDir dir("tw-bench-actor");
  auto store = store::Store::open((dir / "tarnwell.db").string());
  Hub hub;
  auto rx = hub.subscribe();
  auto ctx = std::make_shared<Ctx>(store, hub, config::Config{}, nullptr, boost::asio::any_io_executor{});
  std::vector<std::shared_ptr<actor::Actor>> actors;
  for (int i = 0; i < agents; ++i) actors.push_back(actor::Actor::load(ctx, seed_agent(store)));
  const std::string delta(kDelta, 'y');
  std::vector<double> latency;
  size_t deltas = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::milliseconds(61));  // every delta flushes at once
    const bool end_reply = (deltas / agents + 1) % kDeltasPerReply == 0;
    for (auto& a : actors) {
      const auto t0 = steady::now();
      a->on_text_delta("k", false, delta);
      while (auto r = rx.try_recv()) {
        if (r->is_event() && std::holds_alternative<tw_protocol::rpc::event::TextDelta>(r->event->event.kind)) {
          latency.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
        }
      }
      if (end_reply) a->on_text_done("k", false, std::nullopt);
      ++deltas;
    }
  }
  state.counters["deltas/s"] = benchmark::Counter(double(deltas), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(latency, 0.50);
  state.counters["p99_us"] = percentile(latency, 0.99);
  state.counters["store_bytes_per_reply"] = double(kDeltasPerReply) * double(kDeltasPerReply + 1) / 2.0 * kDelta;
  const double raw = raw_seconds_per_delta((dir / "raw.db").string(), std::max<size_t>(deltas, 256));
  state.counters["raw_ratio"] = benchmark::Counter(raw * double(deltas), benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActorStreaming)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

tw::Task<int> interrupt_one(AgentManager* m, std::string id) {
  co_await m->interrupt(std::move(id));
  co_return 0;
}
tw::Task<int> nothing() { co_return 0; }
tw::Task<int> close_all(AgentManager* m) {
  co_await m->shutdown_all();
  co_return 0;
}

// A command's round trip to one of N live actors (an interrupt of an idle
// agent, answered without store work).
void BM_CallRoundTrip(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  tw::TempDir dir("tw-bench-call");
  auto store = store::Store::open((dir / "tarnwell.db").string());
  tw::Runtime rt(2, 1);
  auto guard = boost::asio::make_work_guard(rt.io());
  std::thread runner([&] { rt.run(); });
  {
    auto ctx = std::make_shared<Ctx>(store, Hub(), config::Config{}, nullptr, rt.executor());
    auto manager = std::make_shared<AgentManager>(ctx);
    ctx->set_manager(manager);
    std::vector<std::string> ids;
    for (int i = 0; i < agents; ++i) {
      ids.push_back(seed_agent(store));
      manager->actor(ids.back());
    }
    size_t n = 0;
    for (auto _ : state) {
      auto f = boost::asio::co_spawn(rt.executor(), interrupt_one(manager.get(), ids[n++ % ids.size()]),
                                     boost::asio::use_future);
      f.get();
    }
    const auto t0 = steady::now();
    constexpr int kRaw = 2000;
    for (int i = 0; i < kRaw; ++i) boost::asio::co_spawn(rt.executor(), nothing(), boost::asio::use_future).get();
    const double raw = std::chrono::duration<double>(steady::now() - t0).count() / kRaw;
    state.counters["raw_ratio"] =
        benchmark::Counter(raw * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    boost::asio::co_spawn(rt.executor(), close_all(manager.get()), boost::asio::use_future).get();
  }
  guard.reset();
  rt.stop();
  runner.join();
}
BENCHMARK(BM_CallRoundTrip)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
