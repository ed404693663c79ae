#pragma once
// The raw baseline of the timeline benchmarks: a bare sqlite3 table of
// (agent, id, seq, json) rows in WAL mode, written with one prepared upsert,
// the least the store does for a streamed item.
#include <sqlite3.h>

#include <string>
#include <string_view>

namespace tw_bench {

class RawUpserts {
 public:
  explicit RawUpserts(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                      "CREATE TABLE IF NOT EXISTS raw (agent TEXT, id TEXT, seq INTEGER, json TEXT, PRIMARY KEY(agent, id));",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO raw VALUES (?1, ?2, ?3, ?4) ON CONFLICT(agent, id) DO UPDATE SET seq = ?3, json = ?4",
                       -1, &st_, nullptr);
  }
  ~RawUpserts() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  RawUpserts(const RawUpserts&) = delete;
  RawUpserts& operator=(const RawUpserts&) = delete;

  void upsert(std::string_view id, sqlite3_int64 seq, std::string_view json) {
    sqlite3_bind_text(st_, 1, "a", -1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st_, 3, seq);
    sqlite3_bind_text(st_, 4, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    sqlite3_step(st_);
    sqlite3_reset(st_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace tw_bench
