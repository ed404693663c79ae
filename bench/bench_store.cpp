// Store throughput: settings reads and audit-log writes per second on a real
// file in write-ahead-log mode.
#include <benchmark/benchmark.h>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/files.hpp"

using tarnwell::store::Store;

static void BM_SettingRead(benchmark::State& state) {
  tw::TempDir dir("bench-store");
  Store s = Store::open((dir / "tarnwell.db").string());
  for (int i = 0; i < 100; ++i) s.set_setting("key." + std::to_string(i), std::string(64, 'v'));
  int i = 0;
  for (auto _ : state) {
    auto v = s.setting("key." + std::to_string(i++ % 100));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingRead);

static void BM_SettingWrite(benchmark::State& state) {
  tw::TempDir dir("bench-store");
  Store s = Store::open((dir / "tarnwell.db").string());
  int i = 0;
  for (auto _ : state) {
    ++i;
    s.set_setting("key." + std::to_string(i % 100), std::to_string(i));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingWrite);

// Audit writes: {detail bytes, rows already in the table}. At the 10,000-row
// cap every write also trims the oldest row.
static void BM_AuditWrite(benchmark::State& state) {
  tw::TempDir dir("bench-store");
  Store s = Store::open((dir / "tarnwell.db").string());
  const int64_t seeded = state.range(1);
  s.with([&](tarnwell::store::sql::Connection& c) {
    tarnwell::store::sql::Transaction tx(c);
    auto st = c.prepare("INSERT INTO audit_log(at, actor, action, detail) VALUES (1, 'user', 'seed', 'x')");
    for (int64_t i = 0; i < seeded; ++i) {
      st.run();
      st.reset();
    }
    tx.commit();
  });
  std::string detail(static_cast<size_t>(state.range(0)), 'd');
  for (auto _ : state) s.audit("user", "agent.create", detail);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditWrite)->Args({100, 0})->Args({100, 10'000})->Args({5'000, 10'000});

static void BM_SecurityEvent(benchmark::State& state) {
  tw::TempDir dir("bench-store");
  Store s = Store::open((dir / "tarnwell.db").string());
  for (auto _ : state) s.security_event("peer", "frame.refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecurityEvent);
