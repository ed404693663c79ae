// The away clock's recurring work. `summary` over 50 agents of 2,000 items
// each (the clock rebuilds it every 5 s for each phone on a short break)
// against reading and parsing the same rows with raw sqlite3 and nlohmann;
// and `expire_away` over 200 paired phones with running sessions that are
// not due, against a raw read and parse of their 200 session rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench/ratio.hpp"
#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace {

namespace tl = tw_protocol::timeline;
namespace ag = tw_protocol::agent;
namespace aw = tw_protocol::away;
using tarnwell::store::Store;

constexpr int64_t kStart = 1'750'000'000'000;

// Reads every row `sql` selects for each key and parses its first column.
class RawRows {
 public:
  RawRows(const std::string& path, const char* sql) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr);
  }
  ~RawRows() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  RawRows(const RawRows&) = delete;
  RawRows& operator=(const RawRows&) = delete;
  std::size_t read(const std::string& key) {
    std::size_t n = 0;
    sqlite3_bind_text(st_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    while (sqlite3_step(st_) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, 0));
      n += nlohmann::json::parse(text, text + sqlite3_column_bytes(st_, 0)).size();
    }
    sqlite3_reset(st_);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Agent `i`'s timeline over eight hours: tasks of a message, an answer, two
// edits and a turn end, each task begun a minute after the last ended.
void fill_agent(const Store& store, int i, int items) {
  ag::AgentSummary a;
  a.id = "agent-" + std::to_string(i);
  a.title = a.id;
  a.short_name = "Task " + std::to_string(i);
  a.cwd = "/work/projects/p" + std::to_string(i);
  a.status = ag::AgentStatus::Idle;
  a.created_at = kStart - 86'400'000;
  a.updated_at = kStart + i;
  store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
  store.update_agent(a);
  for (int k = 0; k < items; ++k) {
    tl::TimelineItem it;
    it.id = a.id + "-" + std::to_string(k);
    it.agent_id = a.id;
    it.seq = it.pos = static_cast<uint64_t>(k);
    it.created_at = it.updated_at = kStart - 8 * 3'600'000 + static_cast<int64_t>(k) * 2'000 + (k / 5) * 62'000;
    switch (k % 5) {
      case 0: it.kind = tl::KindUserMessage{"please fix the failing test in the parser", {}, {}}; break;
      case 1: it.kind = tl::KindAssistantMessage{"Fixed the parser. The test passes now.", false}; break;
      case 2:
      case 3: {
        tl::ToolCall c;
        c.call_id = it.id;
        c.name = "Edit";
        c.status = tl::ToolStatus::Completed;
        c.detail = tl::ToolDetail::Edit{"/work/src/file" + std::to_string(k % 7) + ".cpp", std::nullopt};
        it.kind = c;
        break;
      }
      default: it.kind = tl::TurnSummary{}; break;
    }
    store.upsert_item_json(a.id, it.id, k, k, tl::write_item(it));
  }
}

void BM_SummaryFiftyAgents(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-away"};
  const std::string path = (dir / "tarnwell.db").string();
  Store store = Store::open(path);
  store.record_device_pairing("p", "Phone", "ios", false);
  constexpr int kAgents = 50;
  for (int i = 0; i < kAgents; ++i) fill_agent(store, i, 2'000);
  store.set_away("p", aw::AwayState{aw::AwayMode::ShortBreak, kStart - 4 * 3'600'000, std::nullopt, false,
                                     aw::AwaySource::App});
  RawRows raw(path, "SELECT item_json FROM timeline_items WHERE agent_id = ?1 ORDER BY pos");
  std::size_t tasks = 0;
  tw_bench::against_raw(
      state,
      [&] {
        const aw::AwaySummary s = tarnwell::away::summary(store, "p", kStart);
        tasks = s.done.size();
        benchmark::DoNotOptimize(tasks);
      },
      [&] {
        std::size_t n = 0;
        for (int i = 0; i < kAgents; ++i) n += raw.read("agent-" + std::to_string(i));
        benchmark::DoNotOptimize(n);
      });
  state.counters["done_tasks"] = static_cast<double>(tasks);
  state.SetItemsProcessed(state.iterations() * kAgents * 2'000);
}
BENCHMARK(BM_SummaryFiftyAgents)->Unit(benchmark::kMillisecond);

void BM_ExpireTwoHundredPhones(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-away"};
  const std::string path = (dir / "tarnwell.db").string();
  Store store = Store::open(path);
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back("phone-" + std::to_string(i));
    store.record_device_pairing(ids.back(), "Phone", "ios", false);
    store.set_away(ids.back(), aw::AwayState{aw::AwayMode::Meeting, tw::now_ms(), tw::now_ms() + 3'600'000, false,
                                              aw::AwaySource::App});
  }
  boost::asio::io_context io;
  auto notifier = tarnwell::notify::Notifier::create(io.get_executor(), store, tarnwell::Hub(), nullptr, "computer",
                                                     "host", {});
  RawRows raw(path, "SELECT state_json FROM away_sessions WHERE device_id = ?1");
  tw_bench::against_raw(
      state, [&] { notifier->expire_away(); },
      [&] {
        std::size_t n = 0;
        for (const auto& id : ids) n += raw.read(id);
        benchmark::DoNotOptimize(n);
      });
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ExpireTwoHundredPhones);

}  // namespace
