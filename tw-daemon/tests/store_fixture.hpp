/*
 * Lets store tests look at a database from outside the store and see what the store logs. A raw
 * second connection feeds the version and column lookups, while CaptureLog installs itself as the
 * log backend for its lifetime, so it has to exist before the calls whose lines a test wants to
 * find.
 */
#pragma once
// Helpers shared by the store tests.
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "tw-daemon/src/store/migrations.hpp"
#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tarnwell::store::testing {

// A second, independent connection to a database file.
inline sql::Connection open_raw(const std::string& path) {
  sql::Connection c = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Waits up to five seconds for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  c.exec("PRAGMA busy_timeout=5000;");
  return c;
}

inline int raw_version(sql::Connection& c) { return migrations::version(c); }

inline std::vector<std::string> columns(sql::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind_all(table);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// Collects log lines while it exists.
class CaptureLog : public tw::log::Backend {
 public:
  CaptureLog() { tw::log::set_backend(this); }
  // Sets null and not the previous backend, so two captures must not overlap.
  ~CaptureLog() override { tw::log::set_backend(nullptr); }
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level, std::string_view target, std::string_view message, const tw::log::Fields&) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::string(target) + ": " + std::string(message));
  }
  bool contains(std::string_view text) const {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarnwell::store::testing
