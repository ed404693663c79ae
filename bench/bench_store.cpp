// Store throughput: settings reads and audit-log writes per second on a real
// file in write-ahead-log mode.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include "bench/ratio.hpp"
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

// Audit writes: {detail bytes, rows already in the table}. The table is at
// its 10,000-row cap, so every write also trims the oldest row and the table
// keeps its size. Baseline: raw sqlite3 on a file opened the same way, one
// INSERT of the same row in its own transaction.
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

  sqlite3* raw = nullptr;
  sqlite3_open((dir / "raw.db").c_str(), &raw);
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
               "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL,"
               " actor TEXT NOT NULL, action TEXT NOT NULL, detail TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO audit_log(at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)", -1, &insert,
                     nullptr);
  tw_bench::against_raw(
      state, [&] { s.audit("user", "agent.create", detail); },
      [&] {
        sqlite3_bind_int64(insert, 1, 1);
        sqlite3_bind_text(insert, 2, "user", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "agent.create", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, detail.data(), static_cast<int>(detail.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      });
  sqlite3_finalize(insert);
  sqlite3_close(raw);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditWrite)->Args({100, 10'000})->Args({2'000, 10'000});

static void BM_SecurityEvent(benchmark::State& state) {
  tw::TempDir dir("bench-store");
  Store s = Store::open((dir / "tarnwell.db").string());
  for (auto _ : state) s.security_event("peer", "frame.refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecurityEvent);
