// Timeline storage: item writes of growing size from 1 and 8 threads, and
// paging and kind search over a 100,000-item timeline.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "bench/ratio.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;

namespace tl = tw_protocol::timeline;

// A valid stored item: a user message, or a finished shell call, of about
// `text_bytes` of text.
std::string item_text(const std::string& agent, const std::string& id, int64_t seq, bool tool_call,
                      size_t text_bytes) {
  tl::TimelineItem it;
  it.id = id;
  it.agent_id = agent;
  it.seq = static_cast<decltype(it.seq)>(seq);
  it.pos = static_cast<decltype(it.pos)>(seq);
  it.created_at = it.updated_at = 1;
  if (tool_call)
    it.kind = tl::ToolCall{"call-" + id, "Bash", tl::ToolStatus::Completed,
                           tl::ToolDetail::Shell{"ls", std::nullopt, "/w", std::string(text_bytes, 'x'), 0},
                           std::nullopt, std::nullopt};
  else
    it.kind = tl::KindUserMessage{std::string(text_bytes, 'x'), 0, std::nullopt};
  return tl::write_item(it);
}

// A store in its own folder, as the daemon opens it (file, write-ahead log).
struct FileStore {
  tw::TempDir dir{"tw-bench"};
  Store store = Store::open((dir / "tarnwell.db").string());
};

// One item rewritten as it grows (a streaming reply), per thread its own
// agent; items/s counts every write of any thread.
void BM_UpsertItem(benchmark::State& state) {
  static std::unique_ptr<FileStore> shared;
  static std::atomic<int64_t> seq{0};
  if (state.thread_index() == 0) {
    shared = std::make_unique<FileStore>();
    seq = 0;
  }
  const size_t bytes = static_cast<size_t>(state.range(0));
  const std::string agent = "agent-" + std::to_string(state.thread_index());
  tw_protocol::timeline::TimelineItem item;
  item.agent_id = agent;
  item.created_at = item.updated_at = 1;
  item.kind = tw_protocol::timeline::ItemKind::AssistantMessage{std::string(bytes, 'x'), true};
  int n = 0;
  for (auto _ : state) {
    // A new item every 16 writes, the same one rewritten in between.
    item.id = "reply-" + std::to_string(n++ / 16);
    const int64_t s = ++seq;
    item.seq = static_cast<decltype(item.seq)>(s);
    item.pos = static_cast<decltype(item.pos)>(s);
    shared->store.upsert_item(item);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_UpsertItem)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Threads(1)->Threads(8)->UseRealTime();

// One 64 KiB streaming reply rewritten, beside raw sqlite3 running the same
// statement with the same pragmas on the item's text written once.
void BM_UpsertItem64KiB(benchmark::State& state) {
  FileStore fs;
  tl::TimelineItem item;
  item.agent_id = "agent-0";
  item.created_at = item.updated_at = 1;
  item.kind = tl::ItemKind::AssistantMessage{std::string(64 << 10, 'x'), true};
  sqlite3* raw = nullptr;
  sqlite3_open((fs.dir / "raw.db").c_str(), &raw);
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
               "PRAGMA journal_size_limit=8388608;"
               "CREATE TABLE timeline_items (agent_id TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL,"
               " item_json TEXT NOT NULL, pos INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (agent_id, id));"
               "CREATE INDEX timeline_items_seq ON timeline_items(agent_id, seq);"
               "CREATE INDEX timeline_items_pos ON timeline_items(agent_id, pos);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)\n"
                     "ON CONFLICT(agent_id, id) DO UPDATE SET seq = excluded.seq, item_json = excluded.item_json",
                     -1, &st, nullptr);
  const std::string text = tl::write_item(item);
  int64_t n = 0, m = 0;
  tw_bench::against_raw(
      state,
      [&] {
        item.id = "reply-" + std::to_string(n / 16);
        ++n;
        item.seq = static_cast<decltype(item.seq)>(n);
        item.pos = static_cast<decltype(item.pos)>(n);
        fs.store.upsert_item(item);
      },
      [&] {
        const std::string id = "reply-" + std::to_string(m / 16);
        ++m;
        sqlite3_bind_text(st, 1, "agent-0", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 3, m);
        sqlite3_bind_int64(st, 4, m);
        sqlite3_bind_text(st, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
      });
  sqlite3_finalize(st);
  sqlite3_close(raw);
  state.SetBytesProcessed(state.iterations() * int64_t{64 << 10});
}
BENCHMARK(BM_UpsertItem64KiB);

constexpr int kItems = 100'000;

// 100k items of one agent (every tenth a tool call), written once.
Store& big_timeline() {
  static FileStore fs;
  static std::once_flag once;
  std::call_once(once, [] {
    fs.store.with([](sql::Connection& c) {
      sql::Transaction tx(c);
      for (int i = 1; i <= kItems; ++i) {
        const std::string id = "i" + std::to_string(i);
        c.prepare("INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind_all("a", id, int64_t{i}, int64_t{i}, item_text("a", id, i, i % 10 == 0, 200))
            .run();
      }
      tx.commit();
    });
  });
  return fs.store;
}

void BM_PageBackward(benchmark::State& state) {
  Store& store = big_timeline();
  const int64_t before = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(store.item_rows_before("a", before, 100));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PageBackward)->Arg(kItems + 1)->Arg(kItems / 2)->Arg(200);

void BM_PageForward(benchmark::State& state) {
  Store& store = big_timeline();
  const int64_t after = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(store.item_rows_after("a", after, 100));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PageForward)->Arg(0)->Arg(kItems / 2)->Arg(kItems - 100);

// The rows a kind search really scans: newest first down to the oldest row
// it returns, or the whole timeline when it finds fewer than it asked for.
int64_t rows_scanned(Store& store, const std::vector<tarnwell::store::ItemRow>& found, uint32_t limit) {
  if (found.size() < limit) return kItems;
  const int64_t oldest = found.back().pos;  // pos = seq in this timeline
  return store.with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM timeline_items WHERE agent_id = 'a' AND seq >= ?1");
    st.bind_all(oldest);
    st.step();
    return st.int64(0);
  });
}

// The kind search scans the agent's rows from the newest until it has found
// enough; items/s counts the rows scanned.
void BM_KindSearch(benchmark::State& state) {
  Store& store = big_timeline();
  const int64_t scanned = rows_scanned(store, store.item_rows_of_kind("a", "tool_call", 50), 50);
  for (auto _ : state) benchmark::DoNotOptimize(store.item_rows_of_kind("a", "tool_call", 50));
  state.SetItemsProcessed(state.iterations() * scanned);
  state.counters["rows_scanned"] = static_cast<double>(scanned);
}
BENCHMARK(BM_KindSearch)->Unit(benchmark::kMillisecond);

// The typed read: a page decoded into records.
void BM_PageBackwardDecoded(benchmark::State& state) {
  Store& store = big_timeline();
  if (store.items_before("a", std::nullopt, 100).items.size() != 100) state.SkipWithError("rows failed to decode");
  for (auto _ : state) benchmark::DoNotOptimize(store.items_before("a", std::nullopt, 100));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PageBackwardDecoded);

void BM_KindSearchRare(benchmark::State& state) {
  Store& store = big_timeline();
  const int64_t scanned = rows_scanned(store, store.item_rows_of_kind("a", "permission", 50), 50);
  for (auto _ : state) benchmark::DoNotOptimize(store.item_rows_of_kind("a", "permission", 50));
  state.SetItemsProcessed(state.iterations() * scanned);
  state.counters["rows_scanned"] = static_cast<double>(scanned);
}
BENCHMARK(BM_KindSearchRare)->Unit(benchmark::kMillisecond);

}  // namespace
