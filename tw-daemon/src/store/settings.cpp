// Settings, the audit and security logs, and the web panel's login sessions.
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::store {

namespace {

constexpr size_t kAuditDetailMax = 2048;
constexpr int64_t kAuditRowsKept = 10'000;
constexpr int64_t kSecurityRowsKept = 1024;

using tw_protocol::timeline::truncate_text;

}  // namespace

std::optional<std::string> Store::setting(std::string_view key) const {
  return with([&](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind_all(key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

std::vector<std::pair<std::string, std::string>> Store::settings_with_prefix(std::string_view prefix) const {
  return with([&](sql::Connection& c) {
    // A comparison of the key's first bytes, so no character of the prefix is a pattern.
    auto st = c.prepare("SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key");
    st.bind_all(prefix);
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
  });
}

void Store::set_setting(std::string_view key, std::string_view value) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO settings(key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind_all(key, value).run();
  });
}

void Store::delete_setting(std::string_view key) const {
  with([&](sql::Connection& c) { c.prepare("DELETE FROM settings WHERE key = ?1").bind_all(key).run(); });
}

void Store::erase_setting(std::string_view key) const {
  with([&](sql::Connection& c) {
    c.exec("PRAGMA secure_delete = ON;");
    std::exception_ptr failed;
    try {
      c.prepare("DELETE FROM settings WHERE key = ?1").bind_all(key).run();
    } catch (...) {
      failed = std::current_exception();
    }
    c.exec("PRAGMA secure_delete = OFF;");
    if (failed) std::rethrow_exception(failed);
    // Move the change into the main file and empty the write-ahead log, so
    // the old value survives in neither. A checkpoint kept from finishing
    // by a reader still counts as done: the next one completes it.
    auto st = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    while (st.step()) {
    }
  });
}

void Store::audit(std::string_view actor, std::string_view action, std::string_view detail) const noexcept {
  try {
    std::string cut = truncate_text(detail, kAuditDetailMax);
    with([&](sql::Connection& c) {
      // One commit for the row and the trim. The trim is one statement, and
      // SQLite undoes a statement that fails by itself (the transaction
      // stays open), so a failed trim still keeps the new row.
      sql::Transaction tx(c, sql::Begin::immediate);
      c.prepare("INSERT INTO audit_log(at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)")
          .bind_all(now_ms(), actor, action, cut)
          .run();
      // Keeps the newest 10,000 rows by a rowid bound, as the security log
      // does: ids only grow and rows leave only from the oldest end, so the
      // rows above it are exactly the newest.
      try {
        c.prepare("DELETE FROM audit_log WHERE rowid <= ?1").bind_all(c.last_insert_rowid() - kAuditRowsKept).run();
      } catch (const std::exception& e) {
        tw::log::warn(kLog, "audit log write failed: {}", e.what());
      }
      tx.commit();
    });
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "audit log write failed: {}", e.what());
  } catch (...) {
    tw::log::warn(kLog, "audit log write failed: unknown error");
  }
}

void Store::security_event(std::string_view actor, std::string_view action) const noexcept {
  try {
    with([&](sql::Connection& c) {
      sql::Transaction tx(c);
      c.prepare("INSERT INTO security_log(at, actor, action) VALUES (?1, ?2, ?3)")
          .bind_all(now_ms(), actor, action)
          .run();
      int64_t rowid = c.last_insert_rowid();
      c.prepare("DELETE FROM security_log WHERE rowid <= ?1").bind_all(rowid - kSecurityRowsKept).run();
      tx.commit();
    });
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "security log write failed: {}", e.what());
  } catch (...) {
    tw::log::warn(kLog, "security log write failed: unknown error");
  }
}

void Store::insert_session(std::string_view token_hash, int64_t expires_at,
                           const std::optional<std::string>& user_agent, const std::optional<std::string>& ip) const {
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO auth_sessions(token_hash, created_at, last_seen_at, expires_at, user_agent, ip) "
         "VALUES (?1, ?2, ?2, ?3, ?4, ?5)")
        .bind_all(token_hash, now_ms(), expires_at, user_agent, ip)
        .run();
  });
}

bool Store::touch_session(std::string_view token_hash, int64_t new_expires_at) const {
  return with([&](sql::Connection& c) {
    c.prepare(
         "UPDATE auth_sessions SET last_seen_at = ?2, expires_at = MAX(expires_at, ?3) "
         "WHERE token_hash = ?1 AND expires_at > ?2")
        .bind_all(token_hash, now_ms(), new_expires_at)
        .run();
    return c.changes() == 1;
  });
}

bool Store::session_live(std::string_view token_hash) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT 1 FROM auth_sessions WHERE token_hash = ?1 AND expires_at > ?2");
    st.bind_all(token_hash, now_ms());
    return st.step();
  });
}

void Store::delete_session(std::string_view token_hash) const {
  with([&](sql::Connection& c) {
    c.prepare("DELETE FROM auth_sessions WHERE token_hash = ?1").bind_all(token_hash).run();
  });
}

void Store::delete_all_sessions() const {
  with([&](sql::Connection& c) { c.prepare("DELETE FROM auth_sessions").run(); });
}

void Store::purge_expired_sessions() const {
  with([&](sql::Connection& c) {
    c.prepare("DELETE FROM auth_sessions WHERE expires_at <= ?1").bind_all(now_ms()).run();
  });
}

}  // namespace tarnwell::store
