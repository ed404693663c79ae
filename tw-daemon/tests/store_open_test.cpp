// Opening the database: files, pragmas, migrations, repairs, compaction,
// the lock and the SQLite wrapper underneath.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tw-daemon/src/store/migrations.hpp"
#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

using namespace tarnwell::store;
using tarnwell::store::testing::CaptureLog;
using tarnwell::store::testing::columns;
using tarnwell::store::testing::open_raw;
using tarnwell::store::testing::raw_version;

namespace {

// Checks what Store::open makes of a database file, from a new file to old, damaged, newer and
// unwritable ones. Migration tests build a file at an older version with fixture_at, alter it
// through a raw connection, let that connection go, open the file through Store and inspect the
// result with raw SQL. Two tests fork a child, one to get a full disk of its own and one to hold
// the write lock from another process. The last tests use the SQLite wrapper directly, covering
// strict column reads, cached statements and error texts.
const int kRawFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Path and SQL are placed in single quotes for the shell, so neither may contain one. Error output
// is merged into the result, so a failing tool shows its message in the failed comparison.
std::string run_cli(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db + "' '" + sql + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are gone by now, so the output "wal\n" compares equal to "wal".
  return out;
}

// A file at version `v`, built by the same migrations an older build ran.
std::string fixture_at(const tw::TempDir& dir, int v) {
  std::string path = (dir / "fixture.db").string();
  // The connection ends with this function, so the caller gets a path with no handle of ours left
  // on it.
  sql::Connection c = open_raw(path);
  migrations::migrate(c, v);
  return path;
}

}  // namespace

TEST(StoreOpen, NewFileReachesLatestSchema) {
  // Declared before the store so that it is destroyed after it; the folder must outlive the open
  // database.
  tw::TempDir dir;
  std::string path = (dir / "tarnwell.db").string();
  Store s = Store::open(path);

  sql::Connection raw = open_raw(path);
  EXPECT_EQ(raw_version(raw), 21);

  // Every table with its columns in file order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"agents", {"id", "provider", "title", "cwd", "model", "effort", "mode", "status", "session_ref", "preview",
                  "last_error", "job_id", "instructions", "usage_json", "client_request_id", "created_at",
                  "updated_at", "archived_at", "live_json", "short_name", "short_name_locked"}},
      {"timeline_items", {"agent_id", "id", "seq", "item_json", "pos"}},
      {"jobs", {"id", "spec_json", "created_at", "updated_at", "next_run_at"}},
      {"job_runs", {"id", "job_id", "trigger", "status", "started_at", "finished_at", "agent_id", "exit_code",
                    "output", "error"}},
      {"auth_sessions", {"token_hash", "created_at", "last_seen_at", "expires_at", "user_agent", "ip"}},
      {"settings", {"key", "value"}},
      {"audit_log", {"id", "at", "actor", "action", "detail"}},
      {"devices", {"id", "name", "platform", "paired_at", "last_seen_at", "revoked_at", "collapse_hmac",
                   "live_sealed", "command_len", "seal_v2", "push_counter", "proof_required", "role",
                   "approval_key", "approval_key_weak"}},
      {"usage_daily", {"day", "turns", "input_tokens", "output_tokens", "cost_usd"}},
      {"device_notify", {"device_id", "prefs_json", "updated_at"}},
      {"device_push", {"device_id", "apns_token", "env", "topic", "phone_key", "content_key", "handle",
                       "updated_at", "language"}},
      {"trust_rules", {"id", "cwd", "command", "source", "created_at", "last_used_at", "uses"}},
      {"trust_approvals", {"cwd", "command", "at"}},
      {"trust_dismissed", {"cwd", "command", "at"}},
      {"agent_queue", {"agent_id", "id", "text", "images_json", "image_count", "source", "created_at"}},
      {"live_start", {"device_id", "token", "updated_at"}},
      {"live_activity", {"device_id", "agent_id", "token", "updated_at"}},
      {"away_sessions", {"device_id", "state_json", "ended_at", "edits", "tests", "summary_json", "active_json"}},
      {"away_done", {"device_id", "task_id"}},
      {"away_outbox", {"device_id", "started_at", "summary_json", "expires_at"}},
      {"pending_decisions", {"agent_id", "request_id", "decision_json"}},
      {"security_log", {"at", "actor", "action"}},
      {"pending_devices", {"id", "device_id", "name", "platform", "at", "number", "expires_at"}},
      {"share_peers", {"key", "nickname", "claimed_name", "first_seen", "last_session", "sessions", "remembered",
                       "blocked"}},
      {"share_log", {"session_id", "seq", "at", "origin", "origin_seq", "side", "event", "detail", "prev", "hash",
                     "sig"}},
      {"share_session", {"id", "state", "updated_at"}},
  };
  // Guards the list itself, so that a table dropped from it by mistake is noticed here.
  ASSERT_EQ(want.size(), 26u);
  std::vector<std::string> want_tables;
  for (auto& [table, cols] : want) {
    want_tables.push_back(table);
    EXPECT_EQ(columns(raw, table), cols) << table;
  }
  // SQLite creates this table itself once a table uses AUTOINCREMENT, so it has no entry with
  // columns above.
  want_tables.push_back("sqlite_sequence");
  // The query below returns names in byte order, so the expected names need the same order.
  std::sort(want_tables.begin(), want_tables.end());
  std::vector<std::string> tables;
  auto st = raw.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (st.step()) tables.push_back(st.text(0));
  EXPECT_EQ(tables, want_tables);

  std::vector<std::string> indexes;
  // The filter drops the indexes SQLite makes on its own for PRIMARY KEY and UNIQUE constraints,
  // leaving those created by name.
  auto ix = raw.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
  while (ix.step()) indexes.push_back(ix.text(0));
  EXPECT_EQ(indexes, (std::vector<std::string>{"job_runs_job", "share_log_origin", "timeline_items_pos",
                                               "timeline_items_seq", "trust_approvals_at"}));
}

TEST(StoreOpen, CommandLineToolSeesWalAndCleanFile) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 tool not installed";
  tw::TempDir dir;
  std::string path = (dir / "tarnwell.db").string();
  {
    Store s = Store::open(path);
    // Written and closed before the tool runs. WAL mode is recorded in the file, so a separate
    // process still reports it afterwards.
    s.set_setting("k", "v");
  }
  EXPECT_EQ(run_cli(path, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(run_cli(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(run_cli(path, "PRAGMA user_version;"), "21");
}

TEST(StoreOpen, PragmasAreSet) {
  tw::TempDir dir;
  // Uses a real file, because an in-memory database cannot be in WAL mode.
  Store s = Store::open((dir / "t.db").string());
  // Synchronous, foreign_keys and busy_timeout belong to a connection, not to the file, so they
  // have to be read through the store's own connection; a raw one would report its own values.
  s.with([](sql::Connection& c) {
    EXPECT_EQ(c.query_int64("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(c.query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.query_int64("PRAGMA busy_timeout"), 5000);
    // 8 × 1024 × 1024 bytes, or 8 MiB.
    EXPECT_EQ(c.query_int64("PRAGMA journal_size_limit"), 8388608);
    auto st = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "wal");
  });
}

TEST(StoreOpen, MigratesVersionOneTimelineItems) {
  tw::TempDir dir;
  std::string path = fixture_at(dir, 1);
  {
    sql::Connection c = open_raw(path);
    // Version 1 has no pos column. The numbers have gaps and differ between agents, so a pos that
    // was renumbered instead of copied from seq would not match.
    c.exec(
        "INSERT INTO timeline_items(agent_id, id, seq, item_json) VALUES ('a', 'i1', 7, '{}'), ('a', 'i2', 9, '{}'),"
        "('b', 'i1', 3, '{}');");
  }
  // The temporary store is destroyed at the end of this statement, so the raw connection below
  // reads a finished file.
  Store::open(path);
  sql::Connection c = open_raw(path);
  auto st = c.prepare("SELECT seq, pos FROM timeline_items");
  int n = 0;
  while (st.step()) {
    EXPECT_EQ(st.int64(0), st.int64(1));
    ++n;
  }
  // Without this count the loop would also pass on an empty table.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(raw_version(c), 21);
}

TEST(StoreOpen, MigratesVersionNineAuditLog) {
  tw::TempDir dir;
  std::string path = fixture_at(dir, 9);
  {
    sql::Connection c = open_raw(path);
    // One transaction for all 12'000 inserts, as a commit for each row would make the test slow.
    sql::Transaction tx(c);
    auto ins = c.prepare("INSERT INTO audit_log(at, actor, action, detail) VALUES (?1, 'user', 'x', ?2)");
    // The table starts empty, so the ids run from 1 to 12'000 along with i, and the checks can
    // address rows by id.
    for (int i = 1; i <= 12'000; ++i) {
      std::string detail = "d";
      if (i == 11'000) detail = std::string(3000, 'a');
      if (i == 11'001) detail = std::string(2048, 'b');
      if (i == 11'002) detail = std::string(1500, 'x') + std::string(1000, 'e') + "\xC3\xA9";  // 2502 bytes
      ins.bind_all(i, detail).run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins.reset();
    }
    tx.commit();
  }
  Store::open(path);
  sql::Connection c = open_raw(path);
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM audit_log"), 10'000);
  // The newest 10'000 rows stay: 12'000 − 10'000 = 2'000 are dropped, so the lowest id left is
  // 2'001.
  EXPECT_EQ(c.query_int64("SELECT MIN(id) FROM audit_log"), 2'001);
  // 3000 is above the limit of 2048 and is cut to 512, while the detail of exactly 2048 in the
  // next row stays whole.
  EXPECT_EQ(c.query_int64("SELECT length(detail) FROM audit_log WHERE id = 11000"), 512);
  EXPECT_EQ(c.query_int64("SELECT length(detail) FROM audit_log WHERE id = 11001"), 2048);
  EXPECT_EQ(c.query_int64("SELECT length(detail) FROM audit_log WHERE id = 11002"), 512);
}

TEST(StoreOpen, MigratesVersionElevenSettings) {
  tw::TempDir dir;
  std::string path = fixture_at(dir, 11);
  {
    sql::Connection c = open_raw(path);
    // The near misses guard the match: an underscore read as a LIKE wildcard would catch
    // workXbaseline, LIKE's ASCII case folding would catch WORK_BASELINE, and a match not tied to
    // the start would catch x.work_baseline.
    c.exec(
        "INSERT INTO settings(key, value) VALUES ('work_baseline:a1', '{}'), ('work_baseline:', 'x'),"
        "('share.enabled', 'true'), ('workXbaseline:a1', 'keep'), ('WORK_BASELINE:a2', 'keep'),"
        "('x.work_baseline:a3', 'keep');");
  }
  Store s = Store::open(path);
  EXPECT_EQ(s.setting("work_baseline:a1"), std::nullopt);
  EXPECT_EQ(s.setting("work_baseline:"), std::nullopt);
  EXPECT_EQ(s.setting("share.enabled"), "true");
  EXPECT_EQ(s.setting("workXbaseline:a1"), "keep");
  EXPECT_EQ(s.setting("WORK_BASELINE:a2"), "keep");
  EXPECT_EQ(s.setting("x.work_baseline:a3"), "keep");
}

TEST(StoreOpen, VersionFifteenRepairsAddOnlyMissingColumns) {
  struct Case {
    const char* name;
    const char* prepare;  // run on the version-15 file before opening
  } cases[] = {
      {"plain", ""},
      {"command_len already there", "ALTER TABLE devices ADD COLUMN command_len INTEGER NOT NULL DEFAULT 0;"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tw::TempDir dir;
    std::string path = fixture_at(dir, 15);
    {
      sql::Connection c = open_raw(path);
      // For the plain case the text is empty and nothing is executed.
      c.exec(k.prepare);
      // A row written before the upgrade, to show that the existing table is kept and not rebuilt
      // empty.
      c.exec("INSERT INTO security_log(at, actor, action) VALUES (1, 'peer', 'frame.refused');");
    }
    Store::open(path);
    sql::Connection c = open_raw(path);
    EXPECT_EQ(raw_version(c), 21);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM security_log"), 1);
    // Both cases must end with the same columns. SQLite rejects adding a column twice, so the open
    // can only succeed in the second case if it looks for command_len first.
    EXPECT_EQ(columns(c, "devices"),
              (std::vector<std::string>{"id", "name", "platform", "paired_at", "last_seen_at", "revoked_at",
                                        "collapse_hmac", "live_sealed", "command_len", "seal_v2", "push_counter",
                                        "proof_required", "role", "approval_key", "approval_key_weak"}));
  }
}

TEST(StoreOpen, SecondRepairAddsMissingDeviceColumns) {
  // A file whose version says 20 but whose devices table lacks the columns
  // of migration 20 (written by a build that numbered differently).
  tw::TempDir dir;
  std::string path = fixture_at(dir, 19);
  {
    sql::Connection c = open_raw(path);
    // Raises only the number; the steps of migration 20 have not run.
    c.exec("PRAGMA user_version=20;");
  }
  Store::open(path);
  sql::Connection c = open_raw(path);
  auto cols = columns(c, "devices");
  EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()),
            (std::vector<std::string>{"role", "approval_key", "approval_key_weak"}));
  // Names no role, so the value read below must come from the column's default.
  c.exec("INSERT INTO devices(id, name, platform, paired_at) VALUES ('d', 'n', 'ios', 1);");
  auto st = c.prepare("SELECT role FROM devices");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "full");
}

TEST(StoreOpen, FailingMigrationKeepsEarlierVersion) {
  tw::TempDir dir;
  std::string path = fixture_at(dir, 2);
  {
    sql::Connection c = open_raw(path);
    // Migration 3 creates a table of this name, so its presence makes exactly that step fail.
    c.exec("CREATE TABLE devices (id TEXT PRIMARY KEY);");
  }
  try {
    Store::open(path);
    // Returns from the test if open did not throw, so the checks in the handler cannot be skipped
    // unnoticed.
    FAIL() << "open succeeded";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "cannot open " + path);
    // Causes run from the outer layer inward: first the migration that failed, then SQLite's own
    // text.
    ASSERT_EQ(e.causes().size(), 2u);
    EXPECT_EQ(e.causes()[0], "migration 3 failed");
    EXPECT_EQ(e.causes()[1], "table devices already exists");
  }
  sql::Connection c = open_raw(path);
  // The version still says 2, which is what lets a later open start again at migration 3.
  EXPECT_EQ(raw_version(c), 2);
  // Fix the file: the next open retries migration 3 and goes on.
  c.exec("DROP TABLE devices;");
  Store::open(path);
  EXPECT_EQ(raw_version(c), 21);
}

TEST(StoreOpen, NewerVersionIsLeftAlone) {
  tw::TempDir dir;
  std::string path = (dir / "t.db").string();
  {
    sql::Connection c = open_raw(path);
    // 25 is above the latest known version, 21. The settings table is created by hand because no
    // migration will run, and set_setting needs it.
    c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); PRAGMA user_version=25;");
  }
  Store s = Store::open(path);
  s.set_setting("a", "b");
  sql::Connection c = open_raw(path);
  EXPECT_EQ(raw_version(c), 25);
  // Still just the one table, so open created nothing in a file from a newer build.
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

TEST(StoreOpen, FilesEndOwnerOnly) {
  tw::TempDir dir;
  std::string path = (dir / "tarnwell.db").string();
  {
    Store s = Store::open(path);
    s.set_setting("k", "v");
    // Keep the write-ahead log and shared-memory files around.
    sql::Connection other = open_raw(path);
    other.exec("PRAGMA wal_autocheckpoint=0;");
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    ASSERT_TRUE(std::filesystem::exists(path + "-shm"));
    // Loosens all three modes first; otherwise the check could pass on the modes left by the first
    // open.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0644);
    Store again = Store::open(path);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(tw::file_mode(path + suffix), 0600u) << suffix;
  }
  // A fresh file: its companions are created owner-only too.
  std::string fresh = (dir / "fresh.db").string();
  Store f = Store::open(fresh);
  f.set_setting("k", "v");
  // No chmod came before this, so these modes are the ones the files were created with.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(tw::file_mode(fresh + suffix), 0600u) << suffix;
}

TEST(StoreOpen, MemoryDatabaseTouchesNoFile) {
  tw::TempDir dir;
  std::string cwd = std::filesystem::current_path();
  // A relative file name would land in this empty folder, where the final check finds it.
  std::filesystem::current_path(dir.path());
  {
    Store s = Store::open(":memory:");
    s.set_setting("k", "v");
    EXPECT_EQ(s.setting("k"), "v");
    EXPECT_FALSE(s.keychain());
  }
  // Restored before the folder is removed, and so that later tests do not run from a directory
  // that is gone.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreOpen, OpenFailuresNameThePath) {
  tw::TempDir dir;
  struct Case {
    // A std::string, because the second path contains a NUL byte: the explicit length 11 keeps
    // "bad", the NUL and "name.db", where a C string would end after "bad". The first path fails
    // because its parent folder does not exist.
    std::string path;
  } cases[] = {
      {(dir / "missing-folder" / "t.db").string()},
      {std::string("bad\0name.db", 11)},
  };
  for (const Case& k : cases) {
    try {
      Store::open(k.path);
      FAIL() << "opened " << k.path;
    } catch (const tw::Error& e) {
      // Compares the full path, including what follows the NUL.
      EXPECT_EQ(e.message(), "cannot open " + k.path);
      EXPECT_FALSE(e.causes().empty());
    }
  }
}

// A database on a full disk: the error names the file, the cause says why.
// Needs a private mount namespace for a small tmpfs (root); skipped without.
TEST(StoreOpen, FullDiskNamesTheFile) {
  tw::TempDir dir;
  const std::string mnt = (dir / "full").string();
  std::filesystem::create_directory(mnt);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The mount is done in a child, since a private mount namespace ends with its process and the
  // test runner's view stays unchanged.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // Sends the outcome to the parent and ends the child at once. _exit skips the exit handlers
    // and destructors inherited from the test runner, which must run only in the parent.
    auto say = [&](const std::string& text) {
      (void)::write(pipefd[1], text.data(), text.size());
      ::_exit(0);
    };
    // Order matters: first the new namespace, then marking all mounts private so nothing
    // propagates back, then the tmpfs. If any step is refused, the child reports "skip".
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
      say("skip");
    {
      // Fill it.
      std::FILE* f = std::fopen((mnt + "/filler").c_str(), "w");
      std::string block(4096, 'x');
      // Flushing after each 4096-byte block brings the lack of space to light straight away. 64k
      // holds at most 16 such blocks, so the loop ends soon.
      while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      if (f) std::fclose(f);
    }
    try {
      Store::open(mnt + "/t.db");
      say("opened");
    } catch (const tw::Error& e) {
      std::string text = e.message();
      // One cause on each line after the message; the parent's check for a newline after the path
      // therefore needs at least one cause.
      for (const auto& c : e.causes()) text += "\n" + c;
      say(text);
    }
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reading ends when no write end is open any more, so the parent had to close its own copy
  // first. Reaping the child after this loop means it can never be stuck on a full pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == "skip") GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_THAT(got, ::testing::StartsWith("cannot open " + mnt + "/t.db\n"));
  // Which text appears depends on the operation that first runs out of space, so several are
  // accepted.
  EXPECT_THAT(got, ::testing::AnyOf(::testing::HasSubstr("disk is full"), ::testing::HasSubstr("disk I/O error"),
                                    ::testing::HasSubstr("No space left")));
}

TEST(StoreCompaction, Thresholds) {
  struct Case {
    // Both conditions must hold: freelist × page_size above 16 MiB, and 4 × freelist above pages.
    // For 4'097 pages of 4096 that is 16'781'312 > 16'777'216 and 16'388 > 10'000. In the last
    // case either plain product would exceed int64_t.
    int64_t freelist, pages, page_size;
    bool want;
  } cases[] = {
      {3'000, 10'000, 4096, false},    // 12,288,000 bytes free
      {5'000, 10'000, 4096, true},     // 20,480,000 bytes free, 20,000 > 10,000
      {20'000, 100'000, 4096, false},  // 81,920,000 bytes free but 80,000 < 100,000
      {4'096, 10'000, 4096, false},    // exactly 16 MiB free is not more than 16 MiB
      {4'097, 10'000, 4096, true},     // one page over
      {2'500, 10'000, 65536, false},   // 4 x free == pages is not more than
      {2'501, 10'000, 65536, true},
      {0, 0, 4096, false},
      {INT64_MAX / 2, INT64_MAX, 65536, true},  // no overflow
  };
  for (const Case& k : cases)
    EXPECT_EQ(should_compact(k.freelist, k.pages, k.page_size), k.want) << k.freelist << "/" << k.pages;
}

TEST(StoreCompaction, OpenVacuumsAFileWithManyFreePages) {
  tw::TempDir dir;
  std::string path = (dir / "t.db").string();
  {
    Store s = Store::open(path);
    s.with([](sql::Connection& c) {
      sql::Transaction tx(c);
      auto st = c.prepare("INSERT INTO settings(key, value) VALUES (?1, ?2)");
      // 1 MiB a value, so 20 rows make about 20 MiB, enough to pass the 16 MiB threshold once
      // deleted.
      std::string big(1 << 20, 'z');
      for (int i = 0; i < 20; ++i) {
        st.bind_all("k" + std::to_string(i), big).run();
        st.reset();
      }
      tx.commit();
      // Deleting moves the pages to the free list without shrinking the file. The checkpoint then
      // copies the log into the main file and empties it.
      c.exec("DELETE FROM settings; PRAGMA wal_checkpoint(TRUNCATE);");
      // Confirms the starting point: with fewer free bytes the next open would have no reason to
      // compact.
      EXPECT_GT(c.query_int64("PRAGMA freelist_count") * c.query_int64("PRAGMA page_size"), 16'777'216);
    });
  }
  Store s = Store::open(path);
  s.with([](sql::Connection& c) { EXPECT_EQ(c.query_int64("PRAGMA freelist_count"), 0); });
  // The rebuilt pages pass through the log as well, so it has to be emptied after compaction.
  // file_size throws if the file is missing, so the log must exist here.
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  // Below 4 MiB, against more than 20 MiB before.
  EXPECT_LT(std::filesystem::file_size(path), 4u << 20);
}

TEST(StoreClock, NowMsNeverNegative) {
  // Constructing it is enough for now_ms() to read it; nothing is passed in.
  tw::VirtualClock clock(1'700'000'000'123);
  EXPECT_EQ(now_ms(), 1'700'000'000'123);
  clock.set_wall_ms(-5'000);
  // A wall clock before 1970 gives 0, not −5'000.
  EXPECT_EQ(now_ms(), 0);
  clock.set_wall_ms(0);
  EXPECT_EQ(now_ms(), 0);
}

TEST(StoreLock, WriteWaitsForAnotherProcessHoldingTheLock) {
  tw::TempDir dir;
  std::string path = (dir / "t.db").string();
  // Opened before the fork so the settings table exists when the child inserts into it.
  Store s = Store::open(path);
  // Lets the child say that it holds the lock; without it the parent might write first and never
  // wait.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // The child opens its own connection, because a SQLite connection must not be used across a
    // fork.
    sqlite3* db = nullptr;
    // The exit codes 2, 3 and 4 tell a failed open, a failed insert and a failed commit apart.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(2);
    // IMMEDIATE takes the write lock at once instead of at the first write.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES ('child', '1');", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // Hold the write lock for two seconds, as the password command might.
    struct timespec ts {2, 0};
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, and the loop
    // sleeps for that remainder.
    while (::nanosleep(&ts, &ts) != 0) {
    }
    int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(rc == SQLITE_OK ? 0 : 4);
  }
  ::close(ready[1]);
  char b;
  // Blocks until the lock is held. If the child ends early, read returns 0 and the test stops
  // here.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  auto start = std::chrono::steady_clock::now();
  // The lock is held for 2 seconds and the busy timeout is 5000 ms, so this write waits and then
  // goes through.
  EXPECT_NO_THROW(s.set_setting("parent", "1"));
  auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Less than the full two seconds, because the child's sleep may already have begun when the
  // timer starts.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(s.setting("child"), "1");
  EXPECT_EQ(s.setting("parent"), "1");
}

TEST(StoreLock, TransactionLeftOpenIsRolledBackBeforeTheNextOperation) {
  Store s = Store::open(":memory:");
  // Must exist before the rollback happens, or the warning checked at the end would be missed.
  CaptureLog log;
  s.with([](sql::Connection& c) {
    // Begins without a commit and returns normally, so no exception tells the store that something
    // was left open.
    c.exec("BEGIN; INSERT INTO settings(key, value) VALUES ('half', 'done');");
  });
  // Cleans up before doing its own work. Had it joined the open transaction, a later rollback
  // would have taken this setting away too.
  s.set_setting("next", "1");
  EXPECT_EQ(s.setting("half"), std::nullopt);
  EXPECT_EQ(s.setting("next"), "1");
  EXPECT_TRUE(log.contains("rolling back a transaction left open"));
}

TEST(StoreLock, ExceptionInsideTransactionRollsBack) {
  Store s = Store::open(":memory:");
  EXPECT_THROW(s.with([](sql::Connection& c) {
    // commit() is not reached, so the destructor rolls the insert back while the exception
    // unwinds, and the exception leaves with() with its type unchanged.
    sql::Transaction tx(c);
    c.prepare("INSERT INTO settings(key, value) VALUES ('a', '1')").run();
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(s.setting("a"), std::nullopt);
  // Autocommit is on only while no transaction is open, so the connection is ready for the next
  // caller.
  s.with([](sql::Connection& c) { EXPECT_TRUE(c.autocommit()); });
}

TEST(SqliteWrapper, StrictColumnsAndBinding) {
  sql::Connection c = sql::Connection::open(":memory:", kRawFlags);
  // The columns have no declared type, so each value keeps the type it was written with: NULL,
  // text, integer and real.
  c.exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (NULL, 'x'), (5000000000, 2.5);");
  auto st = c.prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(st.step());
  EXPECT_THROW(st.int64(0), tw::Error);  // NULL in a required column
  EXPECT_EQ(st.opt_int64(0), std::nullopt);
  EXPECT_EQ(st.text(1), "x");
  EXPECT_THROW(st.int64(1), tw::Error);  // text where an integer is wanted
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 5'000'000'000);
  // 5'000'000'000 exceeds the 32-bit maximum of 2'147'483'647; the read throws instead of
  // returning a truncated number.
  EXPECT_THROW(st.int32(0), tw::Error);  // out of 32-bit range
  // Column b holds 2.5 in this row. SQLite alone would convert it to text, but the wrapper
  // refuses.
  EXPECT_THROW(st.text(1), tw::Error);
  EXPECT_DOUBLE_EQ(st.real(1), 2.5);
  EXPECT_FALSE(st.step());

  auto q = c.prepare("SELECT ?1 + ?2");
  EXPECT_THROW(q.bind_all(1), tw::Error);  // wrong number of parameters
  try {
    c.prepare("SELEC 1");
    FAIL();
  } catch (const tw::Error& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("syntax error"));
  }
  // sqlite3_prepare compiles only the first statement of a text, so a second one is reported as an
  // error and not dropped silently.
  EXPECT_THROW(c.prepare("SELECT 1; SELECT 2"), tw::Error);
}

TEST(SqliteWrapper, CachedStatementsBehaveLikeFreshOnes) {
  sql::Connection c = sql::Connection::open(":memory:", kRawFlags);
  c.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);");
  const char* q = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    auto outer = c.prepare(q);
    outer.bind_all(2);
    ASSERT_TRUE(outer.step());
    // The same text while the first is mid-way: an independent statement.
    auto inner = c.prepare(q);
    inner.bind_all(1);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.int64(0), 1);
    EXPECT_EQ(outer.int64(0), 2);
    // Goes on from 2 to 3 although the inner statement was stepped in between, so the two share
    // neither position nor bindings.
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.int64(0), 3);
  }
  // Back from the cache: reset, bindings cleared.
  auto again = c.prepare(q);
  ASSERT_FALSE(again.step());  // ?1 is NULL now: no row compares >= NULL
  // Clearing the cache while a statement is out leaves that handle valid.
  auto held = c.prepare("SELECT COUNT(*) FROM t");
  // held is in use, so only idle statements may be finalized here; its count of 3 must still
  // arrive.
  c.clear_cache();
  ASSERT_TRUE(held.step());
  EXPECT_EQ(held.int64(0), 3);
}

TEST(SqliteWrapper, ConstraintFailureCarriesSqliteMessage) {
  Store s = Store::open(":memory:");
  s.with([](sql::Connection& c) {
    c.exec(
        "INSERT INTO share_log VALUES ('s', 1, 0, 'o', 1, 'host', 'e', 'd', 'p', 'h', 'sig');");
    try {
      // seq changes from 1 to 2 but session 's', origin 'o' and origin_seq 1 repeat, so only the
      // uniqueness of those three columns is violated.
      c.exec("INSERT INTO share_log VALUES ('s', 2, 0, 'o', 1, 'host', 'e', 'd', 'p', 'h', 'sig');");
      FAIL();
    } catch (const tw::Error& e) {
      // SQLite's text reaches the caller unaltered and names the columns that clashed.
      EXPECT_EQ(e.message(), "UNIQUE constraint failed: share_log.session_id, share_log.origin, share_log.origin_seq");
    }
  });
}

}  // namespace TW_UNIT_ID
