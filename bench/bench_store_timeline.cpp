// Timeline storage: item writes of growing size from 1 and 8 threads, and
// paging and kind search over a 100,000-item timeline.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

using tarnwell::store::Store;
namespace sql = tarnwell::store::sql;

std::string item_text(const std::string& agent, const std::string& id, int64_t seq, const char* kind,
                      size_t text_bytes) {
  return fmt::format(
      R"({{"id":"{}","agent_id":"{}","seq":{},"pos":{},"turn_id":null,"created_at":1,"updated_at":1,)"
      R"("kind":{{"type":"{}","text":"{}","image_count":0}}}})",
      id, agent, seq, seq, kind, std::string(text_bytes, 'x'));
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

constexpr int kItems = 100'000;

// 100k items of one agent (every tenth a tool call), written once.
Store& big_timeline() {
  static FileStore fs;
  static std::once_flag once;
  std::call_once(once, [] {
    fs.store.with([](sql::Connection& c) {
      sql::Transaction tx(c);
      for (int i = 1; i <= kItems; ++i) {
        const char* kind = i % 10 == 0 ? "tool_call" : "user_message";
        const std::string id = "i" + std::to_string(i);
        c.prepare("INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind_all("a", id, int64_t{i}, int64_t{i}, item_text("a", id, i, kind, 200))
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

// The kind search scans the agent's rows: the cost is the whole timeline.
void BM_KindSearch(benchmark::State& state) {
  Store& store = big_timeline();
  for (auto _ : state) benchmark::DoNotOptimize(store.item_rows_of_kind("a", "tool_call", 50));
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_KindSearch)->Unit(benchmark::kMillisecond);

// The typed read: a page decoded into records.
void BM_PageBackwardDecoded(benchmark::State& state) {
  Store& store = big_timeline();
  for (auto _ : state) benchmark::DoNotOptimize(store.items_before("a", std::nullopt, 100));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PageBackwardDecoded);

void BM_KindSearchRare(benchmark::State& state) {
  Store& store = big_timeline();
  for (auto _ : state) benchmark::DoNotOptimize(store.item_rows_of_kind("a", "permission", 50));
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_KindSearchRare)->Unit(benchmark::kMillisecond);

}  // namespace
