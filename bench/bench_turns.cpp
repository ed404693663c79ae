// Turns under load. A Codex-style flood: 100k `ToolOutput` deltas through one
// actor over a real store in a temporary folder, with a hub subscriber taking
// every event (store writes/s, hub events/s, bytes published); its baseline
// is a raw sqlite3 upsert of the same growing rows. And the latency from
// `AgentManager::send` to the first `text_delta` on the hub with 1/16/64
// live agents: its `ratio` is a whole turn against the turn's raw work (the
// time SQLite itself spent running the turn's statements, nlohmann writing
// the JSON of every event the turn published, and its four provider events
// handed over through an event channel); `raw_ratio` keeps the first
// delta's latency against one such hand-over.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/raw_upsert.hpp"
#include "bench/statement_count.hpp"
#include "tw-daemon/tests/agent_rig.hpp"

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using steady = std::chrono::steady_clock;
namespace tl = tw_protocol::timeline;
using tw_agent::ProviderEvent;

constexpr size_t kOutputDelta = 80;  // one line of a command's output

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<long>(p * double(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Runs one actor coroutine to its end on a private io_context.
void run_now(boost::asio::io_context& io, tw::Task<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.restart();
  io.run();
}

std::string seed_agent(store::Store& store) {
  tw_protocol::agent::AgentSummary card;
  card.id = tw::uuid_v7();
  card.cwd = "/tmp";
  card.status = tw_protocol::agent::AgentStatus::Running;
  store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
  return card.id;
}

tl::ToolCall shell_call(const std::string& call_id) {
  return tl::ToolCall{call_id, "exec_command", tl::ToolStatus::Running,
                      tl::ToolDetail::Shell{"make -j2", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      std::nullopt, std::nullopt};
}

// The raw baseline: the same rows (the call's output growing by one delta,
// capped like the actor caps it) upserted with sqlite3.
double raw_seconds(const std::string& path, size_t deltas, size_t per_call) {
  tw_bench::RawUpserts raw(path);
  std::string output;
  std::string id;
  const auto t0 = steady::now();
  for (size_t i = 0; i < deltas; ++i) {
    if (i % per_call == 0) {
      output.clear();
      id = "tool-c" + std::to_string(i / per_call);
    }
    if (output.size() + kOutputDelta <= actor::kToolTextCap) output.append(kOutputDelta, 'o');
    nlohmann::json j = {{"id", id},
                        {"kind", {{"type", "tool_call"}, {"call_id", id}, {"status", "running"},
                                  {"detail", {{"type", "shell"}, {"command", "make -j2"}, {"output", output}}}}}};
    const std::string json = j.dump();
    raw.upsert(id, static_cast<sqlite3_int64>(i), json);
  }
  return std::chrono::duration<double>(steady::now() - t0).count();
}

// 100k output deltas, `per_call` to each shell call: every delta is one
// store write and one published timeline event.
void BM_ToolOutputFlood(benchmark::State& state) {
  const auto deltas = static_cast<size_t>(state.range(0));
  const auto per_call = static_cast<size_t>(state.range(1));
  tw::TempDir dir("tw-bench-turns");
  auto store = store::Store::open((dir / "tarnwell.db").string());
  Hub hub;
  auto rx = hub.subscribe();
  boost::asio::io_context io;
  auto ctx = std::make_shared<Ctx>(store, hub, config::Config{}, nullptr, io.get_executor());
  auto a = actor::Actor::load(ctx, seed_agent(store));
  const std::string delta(kOutputDelta, 'o');
  size_t events = 0, bytes = 0;
  auto take = [&] {
    while (auto r = rx.try_recv()) {
      if (!r->is_event()) continue;
      ++events;
      bytes += tw_protocol::rpc::write_event(r->event->event).size();
    }
  };
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = steady::now();
    std::string call_id;
    for (size_t i = 0; i < deltas; ++i) {
      if (i % per_call == 0) {
        if (!call_id.empty()) a->on_tool_finished(call_id, tl::ToolStatus::Completed, std::nullopt, std::nullopt,
                                                  std::nullopt);
        call_id = "c" + std::to_string(i / per_call);
        run_now(io, a->on_event(ProviderEvent::ToolStarted{shell_call(call_id)}));
      }
      a->on_tool_output(call_id, delta);
      take();
    }
    a->on_tool_finished(call_id, tl::ToolStatus::Completed, std::nullopt, std::nullopt, std::nullopt);
    take();
    secs += std::chrono::duration<double>(steady::now() - t0).count();
  }
  if (a->storage_error()) state.SkipWithError(a->storage_error()->c_str());
  const double runs = double(state.iterations());
  state.counters["store_writes/s"] = double(deltas) * runs / secs;
  state.counters["hub_events/s"] = double(events) / secs;
  state.counters["published_MiB"] = double(bytes) / runs / (1024.0 * 1024.0);
  // The output itself: what a client needs at the least.
  state.counters["output_MiB"] = double(deltas * kOutputDelta) / (1024.0 * 1024.0);
  state.counters["published_per_output"] = double(bytes) / runs / double(deltas * kOutputDelta);
  const double raw = raw_seconds((dir / "raw.db").string(), deltas, per_call);
  state.counters["raw_writes/s"] = double(deltas) / raw;
  state.counters["raw_ratio"] = (secs / runs) / raw;  // above 1: slower than the bare upserts
}
BENCHMARK(BM_ToolOutputFlood)->Args({100'000, 100})->Iterations(1)->Unit(benchmark::kSecond);

// A driver whose turn answers at once: the turn starts, one text delta
// arrives, the text ends and the turn ends.
class AnsweringDriver final : public DriverPort {
 public:
  explicit AnsweringDriver(tw_agent::EventSender events) : events_(std::move(events)) {}
  DriverKind kind() const override { return DriverKind::claude; }
  // The answer comes from a task of its own, as a program's output would.
  tw::Task<void> send(tw_agent::TurnInput) override {
    tw::spawn(co_await boost::asio::this_coro::executor, answer(events_), "answer");
  }
  static tw::Task<void> answer(tw_agent::EventSender events) {
    for (auto& e : std::vector<ProviderEvent>{ProviderEvent::TurnStarted{}, ProviderEvent::TextDelta{"k", "Hi", false},
                                              ProviderEvent::TextDone{"k", std::nullopt, false},
                                              ProviderEvent::TurnEnded{tl::TurnSummary{}}}) {
      auto op = events.send(std::move(e));
      co_await std::move(op);
    }
  }
  tw::Task<void> steer(tw_agent::TurnInput) override { co_return; }
  tw::Task<void> interrupt() override { co_return; }
  tw::Task<void> respond(std::string, tl::PermissionDecision) override { co_return; }
  tw::Task<bool> set_model(std::optional<std::string>, std::optional<std::string>) override { co_return true; }
  tw::Task<void> set_mode(tw_protocol::agent::AccessMode) override { co_return; }
  tw::Task<nlohmann::json> control(nlohmann::json) override { co_return nlohmann::json::object(); }
  tw::Task<void> shutdown() override { co_return; }

 private:
  tw_agent::EventSender events_;
};

tw::Task<std::shared_ptr<DriverPort>> start_answering(tw_agent::StartOptions, tw_agent::EventSender events) {
  co_return std::make_shared<AnsweringDriver>(std::move(events));
}

using tw_bench::StatementCount;

bool turn_over(const hub::Event& e, const std::string& id) {
  auto* t = std::get_if<tw_protocol::rpc::event::Timeline>(&e.kind);
  if (!t || t->agent_id != id) return false;
  for (const auto& it : t->items)
    if (it.kind.get_if<tl::TurnSummary>()) return true;
  return false;
}

// Send-to-first-`text_delta` with N live agents, sent to in turn; each turn
// runs to its end before the next send. The first send to each agent
// includes the start of its driver. The agents' folder is in no git
// repository, so no turn waits for a git baseline.
void BM_SendToFirstTextDelta(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  Rig r;
  r.h.spin = true;
  r.ctx->start_driver = start_answering;
  std::vector<std::string> ids;
  for (int i = 0; i < agents; ++i) ids.push_back(r.add_agent([](auto& s) { s.status = AgentStatus::Idle; }));
  auto rx = r.ctx->hub.subscribe();
  std::vector<double> latency;
  size_t n = 0;
  StatementCount statements;
  statements.attach(r.ctx->store, /*profile=*/true);
  size_t upserts = 0;
  std::vector<std::shared_ptr<const hub::HubEvent>> published;  // for the baseline's JSON
  published.reserve(16 * 128);
  const auto t_all = steady::now();
  for (auto _ : state) {
    const std::string id = ids[n % ids.size()];
    const std::string msg = "m" + std::to_string(n++);
    r.h.clock.advance(std::chrono::milliseconds(61));  // the first delta of a turn flushes at once
    std::function<Task<int>()> turn = [&]() -> Task<int> {
      const auto t0 = steady::now();
      { auto op = r.manager->send(id, "hello", {}, msg, std::nullopt); co_await std::move(op); }
      bool seen = false;
      for (;;) {
        hub::Received got;
        { auto op = rx.recv(); got = co_await std::move(op); }
        if (!got.is_event()) continue;
        published.push_back(got.event);
        const auto& e = got.event->event;
        upserts += std::holds_alternative<tw_protocol::rpc::event::AgentUpsert>(e.kind);
        auto* d = std::get_if<tw_protocol::rpc::event::TextDelta>(&e.kind);
        if (!seen && d && d->agent_id == id) {
          latency.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
          seen = true;
        }
        if (seen && turn_over(e, id)) break;
      }
      co_return 0;
    };
    r.run(turn, 0ns);
  }
  const double ours_s = std::chrono::duration<double>(steady::now() - t_all).count();
  StatementCount::detach(r.ctx->store);
  // Per message: a whole turn (the driver's start on an agent's first).
  state.counters["store_writes/msg"] = double(statements.writes) / double(n);
  state.counters["store_reads/msg"] = double(statements.reads) / double(n);
  state.counters["card_writes/msg"] = double(statements.card_writes) / double(n);
  state.counters["card_upserts/msg"] = double(upserts) / double(n);

  // The turn's raw work: the statements' own run time (above), nlohmann
  // writing the same events' JSON, and four hand-overs (below).
  std::vector<nlohmann::json> events;
  events.reserve(published.size());
  for (const auto& e : published) events.push_back(nlohmann::json::parse(tw_protocol::rpc::write_event(e->event)));
  const auto j0 = steady::now();
  size_t json_bytes = 0;
  for (const auto& e : events) json_bytes += e.dump().size();
  const double json_s = std::chrono::duration<double>(steady::now() - j0).count();
  benchmark::DoNotOptimize(json_bytes);

  // The floor: one event handed over through an agent's event channel.
  constexpr int kRaw = 2000;
  std::vector<double> raw;
  std::function<Task<int>()> hand_over = [&]() -> Task<int> {
    auto ch = tw_agent::make_event_channel(r.h.rt.executor());
    for (int i = 0; i < kRaw; ++i) {
      const auto t0 = steady::now();
      { auto op = ch.sender.send(ProviderEvent::TextDelta{"k", "Hi", false}); co_await std::move(op); }
      std::optional<ProviderEvent> got;
      { auto op = ch.receiver.receive(); got = co_await std::move(op); }
      if (got) raw.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
    }
    co_return 0;
  };
  r.run(hand_over, 0ns);
  state.counters["p50_us"] = percentile(latency, 0.50);
  state.counters["p99_us"] = percentile(latency, 0.99);
  state.counters["turns/s"] = double(n) / ours_s;
  const double raw_p50 = percentile(raw, 0.50);
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_ratio"] = raw_p50 > 0 ? percentile(latency, 0.50) / raw_p50 : 0;
  double hand_over_s = 0;
  for (double us : raw) hand_over_s += us / 1e6;
  hand_over_s = raw.empty() ? 0 : hand_over_s / double(raw.size());
  const double raw_turn_s = (double(statements.run_ns) / 1e9 + json_s) / double(n) + 4 * hand_over_s;
  state.counters["raw_turn_us"] = raw_turn_s * 1e6;
  state.counters["sql_us/msg"] = double(statements.run_ns) / 1e3 / double(n);
  state.counters["ratio"] = raw_turn_s > 0 ? (ours_s / double(n)) / raw_turn_s : 0;
}
BENCHMARK(BM_SendToFirstTextDelta)->Arg(1)->Arg(16)->Arg(64)->Iterations(128)->Unit(benchmark::kMicrosecond);

}  // namespace
