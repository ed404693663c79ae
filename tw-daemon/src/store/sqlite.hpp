#pragma once
// A thin RAII layer over the SQLite C API, used only by the store.
//
// - `Connection` owns one sqlite3 handle. It is not thread-safe on its own:
//   the store's lock serialises every use.
// - SQL text is always a constant of the program; values go in as bound
//   parameters (`Statement::bind`), never spliced into the text.
// - `Connection::prepare` hands out a statement from a small cache keyed by
//   the SQL text; the handle resets the statement and clears its bindings
//   when it goes out of scope, so a cached statement behaves exactly like a
//   fresh one.
// - `Transaction` begins on construction and rolls back in its destructor
//   unless `commit` succeeded, so any exception leaving the scope undoes it.
// - Every SQLite failure becomes a tw::Error whose message is SQLite's own
//   error text. Column readers are strict: a NULL or a value of another
//   storage class where the caller asks for a given type fails.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tw-protocol/src/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell::store::sql {

class Connection;

// The error for the last failure on `db` (SQLite's message for it).
tw::Error last_error(sqlite3* db);

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Binding; `index` counts from 1 like ?1, ?2 ...
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, uint32_t v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    if (v) return bind(index, *v);
    return bind(index, nullptr);
  }
  // Binds the arguments to ?1, ?2, ... in order. Fails when the statement
  // takes a different number of parameters.
  template <class... A>
  Statement& bind_all(const A&... args) {
    check_param_count(sizeof...(A));
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  bool step();
  // Steps a statement that returns no rows (or whose rows are not needed).
  void run();
  // Resets for another run; the bindings stay.
  void reset();

  // Strict column readers (index from 0).
  bool is_null(int col) const;
  int64_t int64(int col) const;
  int32_t int32(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<int32_t> opt_int32(int col) const;
  std::optional<std::string> opt_text(int col) const;
  int column_count() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  // One cached prepared statement. `orphan` is set when the cache let go of
  // an entry whose statement was still handed out; the handle then
  // finalizes it.
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    bool orphan = false;
  };
  Statement(sqlite3_stmt* stmt, Cached* entry) : stmt_(stmt), entry_(entry) {}
  void check_param_count(int n) const;
  [[noreturn]] void fail_type(int col, const char* wanted) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  Cached* entry_ = nullptr;  // set when the statement belongs to the cache
};

enum class Begin { deferred, immediate, exclusive };

class Connection {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags. A path holding a NUL
  // byte fails like any other open failure.
  static Connection open(const std::string& path, int flags);

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  // Runs a batch of constant statements (no parameters, rows ignored).
  void exec(const char* sql);
  // A statement from the cache (prepared on first use). A statement that is
  // already in use by an outer caller is prepared afresh instead.
  Statement prepare(std::string_view sql);
  // A single integer from a one-row, one-column query such as a pragma.
  int64_t query_int64(std::string_view sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // True when no transaction is open.
  bool autocommit() const;
  // Drops every cached statement (before closing, or to free memory).
  void clear_cache() noexcept;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement::Cached>, std::less<>> cache_;
};

// A transaction on `conn`: begins at construction, rolls back at destruction
// unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn, Begin kind = Begin::deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace tarnwell::store::sql
