// The interest profile and image access: building the profile over 100
// agents of 600 timeline items each (no transcripts), and `agents.image` of
// a 3 MiB PNG (sent as it is). Each runs a raw baseline in this binary: the
// same rows read with raw sqlite3 and parsed with nlohmann; the same file
// read and encoded with libsodium's Base64. "ratio" = our time / baseline.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/images/images.hpp"
#include "tw-daemon/src/interests/interests.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ag = tw_protocol::agent;
namespace tl = tw_protocol::timeline;
using tarnwell::store::Store;

// raw_rows loops over the same count and builds the same "agent-N" ids, so both sides cover the
// same agents.
constexpr int kAgents = 100;
// The LIMIT 600 in raw_rows is this number written out; raising only this one could make the
// baseline read fewer rows than are stored.
constexpr int kItems = 600;

// The order of the fields matters: db is built from dir, and store opens db. Destruction runs
// backwards, so the store goes before its folder.
struct World {
  tw::TempDir dir{"bench-insights"};
  fs::path db = dir / "tarnwell.db";
  Store store = Store::open(db.string());

  World() {
    // Runs on across agents instead of restarting, which keeps item ids unique: agent-0 ends at
    // i600 and agent-1 starts at i601.
    int64_t seq = 0;
    for (int a = 0; a < kAgents; ++a) {
      ag::AgentSummary s;
      s.id = "agent-" + std::to_string(a);
      s.provider = ag::Provider::claude();
      s.title = s.id;
      s.cwd = "/Users/a/Projects/app" + std::to_string(a);
      s.model = "m";
      s.mode = ag::AccessMode::Auto;
      s.status = ag::AgentStatus::Idle;
      s.created_at = s.updated_at = tw::now_ms();
      store.insert_agent_queued(s, std::nullopt, std::nullopt, std::nullopt);
      for (int i = 0; i < kItems; ++i) {
        tl::TimelineItem it;
        it.id = "i" + std::to_string(++seq);
        it.agent_id = s.id;
        it.seq = it.pos = static_cast<uint64_t>(seq);
        it.created_at = it.updated_at = tw::now_ms();
        // Cycles through three kinds by i: 0 is a user message, 1 a Read call, 2 a Shell call. Of
        // 600 items per agent, 200 are messages and 400 tool calls.
        if (i % 3 == 0) {
          it.kind = tl::KindUserMessage{"please refactor the report table and write a test " + std::to_string(i), 0,
                                        std::nullopt};
        } else {
          tl::ToolCall c;
          c.call_id = "c" + std::to_string(seq);
          c.name = "Read";
          if (i % 3 == 1) c.detail = tl::ToolDetail::Read{"/Users/a/Projects/app/src/file" + std::to_string(i) + ".ts"};
          else c.detail = tl::ToolDetail::Shell{"npm run build -- --filter " + std::to_string(i), {}, {}, {}, {}};
          it.kind = c;
        }
        store.upsert_item(it);
      }
    }
  }
};

// Filled on the first call, ahead of the timed loops, and shared by both benchmarks, so an item
// added by one stays for the other.
World& world() {
  static World w;
  return w;
}

// The same rows read with raw sqlite3 and parsed with nlohmann.
size_t raw_rows(sqlite3* db) {
  size_t n = 0;
  // Prepared once and reused for two queries per agent, so the baseline pays for compiling the SQL
  // once per pass.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT item_json FROM timeline_items WHERE agent_id = ?1 AND instr(item_json, ?2) > 0 "
                     "ORDER BY seq DESC LIMIT 600",
                     -1, &st, nullptr);
  for (int a = 0; a < kAgents; ++a) {
    const std::string id = "agent-" + std::to_string(a);
    for (const char* needle : {"\"type\":\"user_message\"", "\"type\":\"tool_call\""}) {
      // SQLITE_TRANSIENT makes SQLite copy the id, while the needle below is a literal that
      // outlives the statement and can be bound as SQLITE_STATIC.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, needle, -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) {
        // The column's text is valid only until the next step or reset, so it is parsed right
        // away.
        auto j = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        // Summing the sizes gives a result that depends on every parsed row, so the parse cannot
        // be dropped as unused.
        n += j.size();
      }
      // A statement that has been stepped must be reset before it takes new bindings; otherwise
      // the next bind fails with SQLITE_MISUSE.
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  return n;
}

void BM_InterestsBuild(benchmark::State& state) {
  World& w = world();
  tw::TempDir home("bench-insights-home");
  sqlite3* raw = nullptr;
  // A second, read-only connection to the same database file, so the baseline's reads bypass
  // Store.
  sqlite3_open_v2(w.db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  tw_bench::against_raw(
      state,
      [&] {
        auto p = tarnwell::interests::build(w.store, home.path());
        benchmark::DoNotOptimize(p);
      },
      [&] { benchmark::DoNotOptimize(raw_rows(raw)); });
  sqlite3_close(raw);
}
BENCHMARK(BM_InterestsBuild)->Unit(benchmark::kMillisecond);

void BM_AgentImage3MiB(benchmark::State& state) {
  World& w = world();
  const fs::path png = w.dir / "shot.png";
  {
    // A PNG signature and 3 MiB in all; sent as it is, never decoded.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // The 8 signature bytes stay in front and 'x' fills the rest up to the limit.
    bytes.resize(tarnwell::images::kDirectLimit, 'x');
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(png, std::ios::binary) << bytes;
    tl::TimelineItem it;
    it.id = "img";
    it.agent_id = "agent-0";
    // Far above the 60,000 sequence numbers World hands out, so it cannot collide with one of
    // them.
    it.seq = it.pos = 1'000'000;
    tl::ToolCall c;
    c.call_id = "img";
    c.name = "Read";
    c.detail = tl::ToolDetail::Read{png.string()};
    it.kind = c;
    w.store.upsert_item(it);
  }
  // The length includes the terminating zero that sodium_bin2base64 writes: 3 MiB is 3,145,728
  // bytes, which gives 4,194,304 characters plus one. It is allocated once, outside the timed
  // work.
  std::string out(sodium_base64_ENCODED_LEN(tarnwell::images::kDirectLimit, sodium_base64_VARIANT_ORIGINAL), '\0');
  sqlite3* raw = nullptr;
  sqlite3_open_v2(w.db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT item_json FROM timeline_items WHERE agent_id = ?1 AND instr(item_json, ?2) > 0 LIMIT 50",
                     -1, &st, nullptr);
  // With the quotes, only a JSON string that is exactly this path matches, not a longer one
  // containing it.
  const std::string needle = "\"" + png.string() + "\"";
  tw_bench::against_raw(
      state,
      [&] {
        auto a = tarnwell::images::agent_image(w.store, "agent-0", png.string());
        benchmark::DoNotOptimize(a);
      },
      [&] {
        sqlite3_bind_text(st, 1, "agent-0", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, needle.c_str(), -1, SQLITE_STATIC);
        size_t found = 0;
        while (sqlite3_step(st) == SQLITE_ROW) found += nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).size();
        sqlite3_reset(st);
        benchmark::DoNotOptimize(found);
        // The file is read again in every pass, so the baseline includes the read as well as the
        // encoding.
        const std::string bytes = tw::read_file(png);
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        benchmark::DoNotOptimize(out);
      });
  // Finalize comes before close, since sqlite3_close refuses with SQLITE_BUSY while a statement is
  // still open.
  sqlite3_finalize(st);
  sqlite3_close(raw);
}
BENCHMARK(BM_AgentImage3MiB)->Unit(benchmark::kMillisecond);

}  // namespace
