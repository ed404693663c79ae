// The away clock's recurring work. `summary` over 50 agents of 2,000 items
// each (the clock rebuilds it every 5 s for each phone on a short break)
// against the same work with raw sqlite3 and nlohmann: the phone's away row
// read and its state parsed, the agents listed, every agent's items read and
// parsed and walked the way the summary walks them (tasks split at a user's
// message after a turn end, open requests followed, edits and turn ends
// counted within the away time); the bare read and parse of the rows stays
// as `floor_ns`;
// and `expire_away` over 200 paired phones with running sessions that are
// not due, against a raw read and parse of their 200 session rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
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

// The fixed "now" of the summary, in milliseconds. All item times are set relative to it, so the
// data and the split into tasks are the same on every run.
constexpr int64_t kStart = 1'750'000'000'000;

// Reads every row `sql` selects for each key and parses its first column.
class RawRows {
 public:
  // Opens its own connection beside the store's and prepares the statement once, so `read` pays
  // only for binding, stepping and parsing. The SQL must have a ?1 parameter for the key.
  RawRows(const std::string& path, const char* sql) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr);
  }
  ~RawRows() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  // The object owns both handles, and a copy would finalize and close them twice.
  RawRows(const RawRows&) = delete;
  RawRows& operator=(const RawRows&) = delete;
  std::size_t read(const std::string& key) {
    std::size_t n = 0;
    // SQLITE_STATIC makes sqlite keep the pointer without copying, so the key must live through
    // the stepping. It does, even as a temporary, because the caller's expression outlasts this
    // call.
    sqlite3_bind_text(st_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    while (sqlite3_step(st_) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, 0));
      // Adds up the top-level member counts, so the result depends on every parsed row. The text
      // is fetched before its byte length, which then refers to that same UTF-8 text.
      n += nlohmann::json::parse(text, text + sqlite3_column_bytes(st_, 0)).size();
    }
    // Ends the read and makes the statement ready for the next key.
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
  // Distinct times give the agents a definite order when they are listed by updated_at.
  a.updated_at = kStart + i;
  store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
  store.update_agent(a);
  for (int k = 0; k < items; ++k) {
    tl::TimelineItem it;
    it.id = a.id + "-" + std::to_string(k);
    it.agent_id = a.id;
    it.seq = it.pos = static_cast<uint64_t>(k);
    // Items of a task are 2 s apart, and each new task adds 62 s. Item 4, a turn end, falls at 8 s
    // and item 5, the next message, at 72 s: 64 s later, just over the 60 s that splits tasks.
    // With 2,000 items there are 400 tasks of 72 s, which fill the eight hours; the last item lies
    // 64 s before kStart.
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
        // Seven file names recur, so the set of edited paths stays at seven or fewer while the
        // number of edits grows.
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
  // Away since four hours before kStart, the middle of each timeline: of an agent's 400 tasks the
  // last 200 fall within the away time. Task 200 begins exactly at the start and still counts, as
  // the raw walk drops only earlier items.
  store.set_away("p", aw::AwayState{aw::AwayMode::ShortBreak, kStart - 4 * 3'600'000, std::nullopt, false,
                                     aw::AwaySource::App});
  RawRows raw(path, "SELECT item_json FROM timeline_items WHERE agent_id = ?1 ORDER BY pos");
  // The three statements are prepared once, outside the timed work, so the baseline does not pay
  // for compiling SQL on each pass.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt *away = nullptr, *agents = nullptr, *items = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT state_json, ended_at, edits, tests, summary_json, active_json FROM away_sessions "
                     "WHERE device_id = ?1",
                     -1, &away, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, cwd FROM agents ORDER BY updated_at DESC", -1, &agents, nullptr);
  sqlite3_prepare_v2(db, "SELECT item_json FROM timeline_items WHERE agent_id = ?1 ORDER BY pos", -1, &items, nullptr);
  auto raw_summary = [&] {
    sqlite3_bind_text(away, 1, "p", -1, SQLITE_STATIC);
    if (sqlite3_step(away) != SQLITE_ROW) return std::size_t{0};
    const nlohmann::json session = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(away, 0)));
    // A NULL column yields a null pointer, replaced by an empty list. The last argument turns off
    // exceptions, so malformed text gives a discarded value instead of a throw. Both columns are
    // parsed before the reset, which invalidates their pointers.
    const auto* active_text = reinterpret_cast<const char*>(sqlite3_column_text(away, 5));
    const nlohmann::json active = nlohmann::json::parse(active_text ? active_text : "[]", nullptr, false);
    sqlite3_reset(away);
    const std::int64_t start = session["started_at"].get<std::int64_t>();
    std::size_t done = 0;
    std::vector<std::string> ids;
    while (sqlite3_step(agents) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(agents, 0)));
    sqlite3_reset(agents);
    for (const auto& id : ids) {
      // The whole timeline is kept because a task's end is known only at the next message, and
      // close_task then goes back over its range by index.
      std::vector<nlohmann::json> list;
      sqlite3_bind_text(items, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      while (sqlite3_step(items) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(items, 0));
        list.push_back(nlohmann::json::parse(text, text + sqlite3_column_bytes(items, 0)));
      }
      sqlite3_reset(items);
      std::int64_t mark = 0;  // created_at of the last turn end that does not continue, when `marked`
      bool marked = false;
      std::set<std::string> open_requests, edited;
      std::size_t turns = 0;
      // Takes the half-open range [from, to) and adds at most one to `done`, however many turns
      // ended in it. Items before the away start are ignored here but still took part in the
      // splitting, so a task that straddles the start counts if a turn ended after it.
      auto close_task = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
          const auto& it = list[k];
          if (it["created_at"].get<std::int64_t>() < start) continue;
          const auto& kind = it["kind"];
          const auto& type = kind["type"].get_ref<const std::string&>();
          if (type == "tool_call") {
            const auto& detail = kind["detail"];
            if (detail.is_object() && detail.contains("path")) edited.insert(detail["path"].get<std::string>());
          } else if (type == "turn_ended") {
            ++turns;
          }
        }
        done += turns > 0;
        turns = 0;
      };
      std::size_t begin = 0;
      for (std::size_t k = 0; k < list.size(); ++k) {
        const auto& kind = list[k]["kind"];
        const auto& type = kind["type"].get_ref<const std::string&>();
        const bool owner = type == "user_message";
        // A new task begins only when a turn has ended, at least 60 s have passed and no request
        // is open. With a turn end at 8 s, a message at 72 s splits (72 >= 68), while one at 30 s
        // stays in the same task.
        if (marked && owner && list[k]["created_at"].get<std::int64_t>() >= mark + 60'000 && open_requests.empty()) {
          close_task(begin, k);
          begin = k;
        }
        if (owner) {
          // Any user message clears the mark, even one that came too soon to split, so no later
          // message can split until another turn ends.
          marked = false;
        } else if (type == "permission") {
          if (kind["resolution"].is_null()) open_requests.insert(kind["request_id"].get<std::string>());
        } else if (type == "turn_ended") {
          // A turn end that continues sets no mark, yet close_task still counts it. A missing
          // field reads as false.
          if (!kind.value("continues", false)) {
            mark = list[k]["created_at"].get<std::int64_t>();
            marked = true;
          }
        }
      }
      // The last task has no following message to close it. For an empty timeline the range is
      // empty and nothing is added.
      close_task(begin, list.size());
      benchmark::DoNotOptimize(active.size() + edited.size());
    }
    return done;
  };
  std::size_t tasks = 0;
  tw_bench::against_raw(
      state,
      [&] {
        const aw::AwaySummary s = tarnwell::away::summary(store, "p", kStart);
        // Keeps the last pass's count, reported as done_tasks beside raw_done_tasks so the two
        // walks can be compared.
        tasks = s.done.size();
        benchmark::DoNotOptimize(tasks);
      },
      [&] { benchmark::DoNotOptimize(raw_summary()); });
  // Has to run before the statements are finalized below.
  state.counters["raw_done_tasks"] = static_cast<double>(raw_summary());
  for (auto* st : {away, agents, items}) sqlite3_finalize(st);
  sqlite3_close(db);
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    std::size_t n = 0;
    // 50 agents of 2,000 items make 100,000 rows read and parsed per pass.
    for (int i = 0; i < kAgents; ++i) n += raw.read("agent-" + std::to_string(i));
    benchmark::DoNotOptimize(n);
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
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
    // Real time is used here, not kStart. Each session ends an hour after setup, so none comes due
    // while the benchmark runs and every pass meets the same 200.
    store.set_away(ids.back(), aw::AwayState{aw::AwayMode::Meeting, tw::now_ms(), tw::now_ms() + 3'600'000, false,
                                              aw::AwaySource::App});
  }
  // Supplies only the executor: run() is never called, so any handler posted to it stays queued
  // and is not timed.
  boost::asio::io_context io;
  auto notifier = tarnwell::notify::Notifier::create(io.get_executor(), store, tarnwell::Hub(), nullptr, "computer",
                                                     "host", {});
  RawRows raw(path, "SELECT state_json FROM away_sessions WHERE device_id = ?1");
  tw_bench::against_raw(
      state, [&] { notifier->expire_away(); },
      [&] {
        std::size_t n = 0;
        // One lookup per phone, 200 in a pass.
        for (const auto& id : ids) n += raw.read(id);
        benchmark::DoNotOptimize(n);
      });
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ExpireTwoHundredPhones);

}  // namespace
