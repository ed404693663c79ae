/*
 * Turns SQL text into bound, stepped and strictly read statements, with failures thrown as errors.
 * A Connection lends a compiled statement to a Statement handle, and destroying the handle gives
 * it back for the next prepare of the same text. The two share a cache entry whose in_use and
 * orphan flags settle who finalizes: the connection for idle statements, the handle for private or
 * orphaned ones. Transaction sits on top, sending its BEGIN, COMMIT and ROLLBACK through the
 * connection's exec.
 */
#include "tw-daemon/src/store/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::store::sql {

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// SQLite keeps only the latest message on the handle, so callers fetch it before they reset a
// statement or close the database.
tw::Error last_error(sqlite3* db) {
  if (!db) return tw::Error("out of memory");
  return tw::Error(sqlite3_errmsg(db));
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), entry_(o.entry_) {
  // The source is emptied so that its destructor does not release the same statement a second
  // time.
  o.stmt_ = nullptr;
  o.entry_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Lets go of the statement held so far; otherwise it would leak or stay marked in use in the
    // cache.
    release();
    stmt_ = o.stmt_;
    entry_ = o.entry_;
    o.stmt_ = nullptr;
    o.entry_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (entry_ && !entry_->orphan) {
    // Back to the cache, as good as freshly prepared.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->in_use = false;
  } else {
    // Reached for a private statement, where entry_ is null and the delete does nothing, and for
    // an orphan, whose entry this handle now owns.
    sqlite3_finalize(stmt_);
    delete entry_;
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

// SQLite reports the highest parameter number, so a repeated one counts once: `VALUES (?1, ?2, ?3,
// ?3, ?4)` needs four arguments.
void Statement::check_param_count(int n) const {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (want != n) throw tw::errorf("wrong number of parameters passed to query. Got {}, needed {}", n, want);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw last_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(int index, int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) throw last_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(int index, double v) {
  if (sqlite3_bind_double(stmt_, index, v) != SQLITE_OK) throw last_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may go away before the
  // statement is stepped.
  if (sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw last_error(sqlite3_db_handle(stmt_));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_step with the v2 interface leaves the precise error on the handle.
  tw::Error e = last_error(sqlite3_db_handle(stmt_));
  // Comes after the error is copied, and leaves the statement ready to be run again.
  sqlite3_reset(stmt_);
  throw e;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::fail_type(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  int t = sqlite3_column_type(stmt_, col);
  if (col < 0 || col >= column_count()) throw tw::errorf("invalid column index: {}", col);
  throw tw::errorf("invalid column type {} at index: {}, name: {} (expected {})", type_name(t), col,
                   name ? name : "?", wanted);
}

int64_t Statement::int64(int col) const {
  // The type is checked first because sqlite3_column_int64 would quietly convert, reading the text
  // '12' as 12.
  if (col < 0 || col >= column_count() || sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) fail_type(col, "Integer");
  return sqlite3_column_int64(stmt_, col);
}

int32_t Statement::int32(int col) const {
  int64_t v = int64(col);
  // A value such as 3000000000 throws here instead of wrapping to a negative number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw tw::errorf("integer {} out of range at index: {}", v, col);
  return static_cast<int32_t>(v);
}

double Statement::real(int col) const {
  // An integer is accepted and widened, so 3 reads as 3.0. A bad index counts as NULL, which leads
  // to fail_type and its index message.
  int t = col >= 0 && col < column_count() ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) fail_type(col, "Real");
  return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
  if (col < 0 || col >= column_count() || sqlite3_column_type(stmt_, col) != SQLITE_TEXT) fail_type(col, "Text");
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // Copied because SQLite's pointer is valid only until the next step or reset; using the byte
  // count keeps any embedded NUL.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<int64_t> Statement::opt_int64(int col) const {
  // Only a real NULL gives nullopt; an index out of range falls through to the strict reader,
  // which throws.
  if (col >= 0 && col < column_count() && is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<int32_t> Statement::opt_int32(int col) const {
  if (col >= 0 && col < column_count() && is_null(col)) return std::nullopt;
  return int32(col);
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (col >= 0 && col < column_count() && is_null(col)) return std::nullopt;
  return text(col);
}

// ---- Connection ----

Connection Connection::open(const std::string& path, int flags) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) throw tw::Error("path contains a NUL byte");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message is copied before the
    // handle is closed, which is needed in either case.
    tw::Error e = db ? last_error(db) : tw::Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// Cache entries live on the heap, so statements already handed out keep valid entry pointers when
// the map moves.
Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::clear_cache() noexcept {
  for (auto& [sql, c] : cache_) {
    if (!c->in_use) {
      sqlite3_finalize(c->stmt);
    } else {
      c->orphan = true;  // the outstanding handle finalizes it
      // Gives up ownership without deleting, because the outstanding handle still points at this
      // entry and deletes it later.
      c.release();
    }
  }
  cache_.clear();
}

void Connection::close() noexcept {
  if (!db_) return;
  clear_cache();
  // The v2 close tolerates statements still handed out: SQLite keeps the database alive until the
  // last of them is finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Copied first, since the message belongs to SQLite and is freed on the next line.
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw tw::Error(std::move(text));
  }
}

Statement Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->in_use) {
    it->second->in_use = true;
    return Statement(it->second->stmt, it->second.get());
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw last_error(db_);
  // Blank or comment-only text compiles without error but yields no statement.
  if (!stmt) throw tw::Error("empty statement");
  if (tail && tail != sql.data() + sql.size()) {
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    // Trailing blanks and semicolons are fine, but `SELECT 1; SELECT 2` leaves a second statement
    // that would otherwise be silently ignored.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      throw tw::Error("multiple statements provided");
    }
  }
  if (it != cache_.end()) return Statement(stmt, nullptr);  // the cached one is busy: a private copy
  auto c = std::make_unique<Statement::Cached>();
  c->stmt = stmt;
  c->in_use = true;
  // Taken before the move into the map, which leaves `c` empty.
  Statement::Cached* entry = c.get();
  cache_.emplace(std::string(sql), std::move(c));
  return Statement(stmt, entry);
}

int64_t Connection::query_int64(std::string_view sql) {
  Statement st = prepare(sql);
  if (!st.step()) throw tw::Error("query returned no rows");
  return st.int64(0);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& conn, Begin kind) : conn_(conn) {
  // If BEGIN fails, for example because a transaction is already open, the constructor throws and
  // the destructor never runs, so the outer transaction is not rolled back.
  switch (kind) {
    case Begin::deferred: conn_.exec("BEGIN DEFERRED"); break;
    case Begin::immediate: conn_.exec("BEGIN IMMEDIATE"); break;
    case Begin::exclusive: conn_.exec("BEGIN EXCLUSIVE"); break;
  }
}

Transaction::~Transaction() {
  if (done_) return;
  // SQLite may already have rolled back by itself (for example after a full
  // disk); only roll back what is still open.
  if (conn_.autocommit()) return;
  // An exception escaping a destructor would end the program, so a failed rollback is only logged.
  try {
    conn_.exec("ROLLBACK");
  } catch (const std::exception& e) {
    tw::log::warn("tarnwell::store", "rollback failed: {}", e.what());
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Set only once COMMIT has succeeded; after a failed one the destructor still rolls back
  // whatever is open.
  done_ = true;
}

}  // namespace tarnwell::store::sql
