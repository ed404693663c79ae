#include "tw-daemon/src/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tw-daemon/src/store/migrations.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::store {

namespace {

constexpr const char* kLog = "tarnwell::store";

// Creates the database file if missing (without truncating it) and narrows
// its permission bits to 0600, whatever they were.
void create_owner_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw tw::sys_error(errno).context(fmt::format("cannot open {}", path));
  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw tw::sys_error(err);
}

void chmod_if_exists(const std::string& path) {
  int rc;
  do {
    rc = ::chmod(path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != ENOENT) throw tw::sys_error(errno);
}

}  // namespace

int64_t now_ms() noexcept {
  int64_t ms = tw::now_ms();
  return ms < 0 ? 0 : ms;
}

bool should_compact(int64_t freelist_count, int64_t page_count, int64_t page_size) noexcept {
  // Wide arithmetic: the pragmas are trusted, but an overflow here would
  // compact (or not) on a wrapped value.
  __int128 free_pages = freelist_count;
  return 4 * free_pages > page_count && free_pages * page_size > 16'777'216;
}

void Store::recover_open_transaction(sql::Connection& conn) {
  if (conn.autocommit()) return;
  tw::log::warn(kLog, "rolling back a transaction left open by an earlier operation");
  try {
    conn.exec("ROLLBACK");
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "rollback failed: {}", e.what());
  }
}

Store Store::open(const std::string& path) {
  bool memory = path == ":memory:";
  if (!memory) {
    if (path.find('\0') != std::string::npos)
      throw tw::Error("path contains a NUL byte").context(fmt::format("cannot open {}", path));
    create_owner_only(path);
    chmod_if_exists(path + "-wal");
    tw::owner_only_if_exists(path + "-shm");
  }

  auto shared = std::make_shared<Shared>();
  shared->path = path;
  shared->conn = tw::with_context(fmt::format("cannot open {}", path), [&] {
    return sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX);
  });
  sql::Connection& conn = shared->conn;
  conn.exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "PRAGMA foreign_keys=ON;"
      "PRAGMA busy_timeout=5000;"
      "PRAGMA journal_size_limit=8388608;");

  migrations::migrate(conn);

  int64_t freelist = conn.query_int64("PRAGMA freelist_count");
  int64_t pages = conn.query_int64("PRAGMA page_count");
  int64_t page_size = conn.query_int64("PRAGMA page_size");
  if (should_compact(freelist, pages, page_size)) {
    tw::log::info(kLog, "compacting the database ({} of {} pages free)", freelist, pages);
    // VACUUM cannot run inside a transaction, and no statement may be active.
    conn.clear_cache();
    conn.exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
  }

  return Store(std::move(shared));
}

}  // namespace tarnwell::store
