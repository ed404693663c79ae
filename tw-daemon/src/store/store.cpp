#include "tw-daemon/src/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>

#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/store/migrations.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::store {

namespace {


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

std::optional<keystore::Secret> decode_key(std::string_view text) {
  auto is_space = [](unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Anything longer cannot be 32 bytes; the bound also keeps the buffer small.
  if (text.empty() || text.size() > 64) return std::nullopt;
  unsigned char buf[48];
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(buf, sizeof buf, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size() || len != 32) return std::nullopt;
  keystore::Secret s;
  std::copy(buf, buf + 32, s.begin());
  sodium_memzero(buf, sizeof buf);
  return s;
}

std::string encode_key(const keystore::Secret& s) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, s.data(), s.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(out);
}

}  // namespace

std::string Store::content_key_for(bool keychain, std::string_view device_id, std::string_view stored) {
  if (!keychain) return std::string(stored);
  std::string name = "push.content." + std::string(device_id);
  std::optional<keystore::Secret> item = keystore::platform::get(name);
  std::optional<keystore::Secret> key = decode_key(stored);
  if (key) {
    if (item && sodium_memcmp(item->data(), key->data(), key->size()) == 0) return encode_key(*key);
    keystore::platform::set(name, *key);
    return std::string(stored);
  }
  if (item) return encode_key(*item);
  return std::string(stored);
}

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

Store::ReadScope::ReadScope(Shared& shared) noexcept : shared_(shared), outer_(reading_) {
  try {
    // Cached statements: the two run for every read scope.
    shared_.conn.prepare("BEGIN DEFERRED").run();
    began_ = true;
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "cannot begin a read transaction: {}", e.what());
  }
  reading_ = &shared_;
}

Store::ReadScope::~ReadScope() {
  reading_ = outer_;
  // A failed statement may already have ended the transaction.
  if (!began_ || shared_.conn.autocommit()) return;
  try {
    shared_.conn.prepare("COMMIT").run();
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "cannot end a read transaction: {}", e.what());
    recover_open_transaction(shared_.conn);
  }
}

Store Store::open(const std::string& path) {
  // Every failure, from the file's creation to the last start-up step (a
  // full disk usually shows first in the journal or a migration), names the
  // file and keeps the cause below it.
  const std::string what = fmt::format("cannot open {}", path);
  auto steps = [&]() -> Store {
    bool memory = path == ":memory:";
    if (!memory) {
      if (path.find('\0') != std::string::npos) throw tw::Error("path contains a NUL byte");
      create_owner_only(path);
      chmod_if_exists(path + "-wal");
      tw::owner_only_if_exists(path + "-shm");
    }

    auto shared = std::make_shared<Shared>();
    shared->path = path;
    shared->conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                   SQLITE_OPEN_NOMUTEX);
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

    shared->keychain = !memory && keystore::platform::eligible(path);
    if (shared->keychain) {
      // Mirror every phone's push content key into the login key store.
      std::vector<std::pair<std::string, std::string>> keys;
      {
        auto st = conn.prepare("SELECT device_id, content_key FROM device_push");
        while (st.step()) keys.emplace_back(st.text(0), st.text(1));
      }
      for (auto& [device, key] : keys) content_key_for(true, device, key);
    }
    return Store(std::move(shared));
  };
  try {
    return steps();
  } catch (const tw::Error& e) {
    if (e.message() == what) throw;
    throw e.context(what);
  } catch (...) {
    throw tw::to_error(std::current_exception()).context(what);
  }
}

}  // namespace tarnwell::store
