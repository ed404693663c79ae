#pragma once
// Counts the statements run on a store's connection: those that write
// (INSERT, UPDATE, DELETE, REPLACE), those of them that write an agent's
// whole card, and those that read (SELECT); with `profile`, it also adds up
// the time SQLite spent running them all (commits included).
#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "tw-daemon/src/store/store.hpp"

namespace tw_bench {

struct StatementCount {
  size_t writes = 0;
  size_t card_writes = 0;
  size_t reads = 0;
  int64_t run_ns = 0;
  static int trace(unsigned type, void* ctx, void*, void* sql) {
    auto* self = static_cast<StatementCount*>(ctx);
    if (type == SQLITE_TRACE_PROFILE) {
      self->run_ns += *static_cast<const sqlite3_int64*>(sql);
      return 0;
    }
    std::string_view text(static_cast<const char*>(sql));
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    if (text.starts_with("INSERT") || text.starts_with("UPDATE") || text.starts_with("DELETE") ||
        text.starts_with("REPLACE")) {
      ++self->writes;
      if (text.starts_with("UPDATE agents SET title = CASE")) ++self->card_writes;
    } else if (text.starts_with("SELECT")) {
      ++self->reads;
    }
    return 0;
  }
  void attach(const tarnwell::store::Store& store, bool profile) {
    const unsigned mask = SQLITE_TRACE_STMT | (profile ? SQLITE_TRACE_PROFILE : 0u);
    store.with([&](tarnwell::store::sql::Connection& c) { sqlite3_trace_v2(c.raw(), mask, &trace, this); });
  }
  static void detach(const tarnwell::store::Store& store) {
    store.with([&](tarnwell::store::sql::Connection& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
  }
};

}  // namespace tw_bench
