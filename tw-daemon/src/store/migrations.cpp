/*
 * Raises a SQLite file from the schema version it holds to a target version, one numbered step at
 * a time. The migrate loop reads the version once and hands each higher number to apply, which
 * fetches the batch through text, runs it, adds missing devices columns for two of the numbers and
 * stores the new version in the same transaction. The file's user_version is the only state
 * carried between runs, so an interrupted upgrade resumes after the last finished step. Steps
 * depend on earlier ones: 14 alters the devices table that 3 creates.
 */
#include "tw-daemon/src/store/migrations.hpp"

#include <array>

#include <fmt/format.h>

#include "tw-daemon/src/store/sqlite.hpp"

namespace tarnwell::store::migrations {

namespace {

// The numbered schema changes, applied in order and never edited once
// shipped: a file's user_version is the number of the last one it holds.
// Each text runs as one batch inside its own transaction.
constexpr std::array<const char*, kLatest> kMigrations = {
    // 1
    R"sql(
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  title TEXT NOT NULL,
  cwd TEXT NOT NULL,
  model TEXT,
  effort TEXT,
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  session_ref TEXT,
  preview TEXT,
  last_error TEXT,
  job_id TEXT,
  instructions TEXT,
  usage_json TEXT NOT NULL DEFAULT '{}',
  client_request_id TEXT UNIQUE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER
);
CREATE TABLE timeline_items (
  agent_id TEXT NOT NULL,
  id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  item_json TEXT NOT NULL,
  PRIMARY KEY (agent_id, id)
);
CREATE INDEX timeline_items_seq ON timeline_items(agent_id, seq);
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  spec_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  next_run_at INTEGER
);
CREATE TABLE job_runs (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  trigger TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  agent_id TEXT,
  exit_code INTEGER,
  output TEXT,
  error TEXT
);
CREATE INDEX job_runs_job ON job_runs(job_id, started_at DESC);
CREATE TABLE auth_sessions (
  token_hash TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  user_agent TEXT,
  ip TEXT
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT
);
)sql",
    // 2
    R"sql(
ALTER TABLE timeline_items ADD COLUMN pos INTEGER NOT NULL DEFAULT 0;
UPDATE timeline_items SET pos = seq;
CREATE INDEX timeline_items_pos ON timeline_items(agent_id, pos);
)sql",
    // 3
    R"sql(
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  paired_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  revoked_at INTEGER
);
)sql",
    // 4
    R"sql(
ALTER TABLE agents ADD COLUMN live_json TEXT NOT NULL DEFAULT '{}';
CREATE TABLE usage_daily (
  day TEXT PRIMARY KEY,
  turns INTEGER NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0
);
)sql",
    // 5
    R"sql(
CREATE TABLE device_notify (
  device_id TEXT PRIMARY KEY,
  prefs_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE device_push (
  device_id TEXT PRIMARY KEY,
  apns_token TEXT NOT NULL,
  env TEXT NOT NULL,
  topic TEXT NOT NULL,
  phone_key TEXT NOT NULL,
  content_key TEXT NOT NULL,
  handle TEXT,
  updated_at INTEGER NOT NULL
);
CREATE TABLE trust_rules (
  id TEXT PRIMARY KEY,
  cwd TEXT NOT NULL,
  command TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  uses INTEGER NOT NULL DEFAULT 0,
  UNIQUE (cwd, command)
);
CREATE TABLE trust_approvals (
  cwd TEXT NOT NULL,
  command TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX trust_approvals_at ON trust_approvals(at);
CREATE TABLE trust_dismissed (
  cwd TEXT NOT NULL,
  command TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (cwd, command)
);
)sql",
    // 6
    R"sql(
CREATE TABLE agent_queue (
  agent_id TEXT NOT NULL,
  id TEXT NOT NULL,
  text TEXT NOT NULL,
  images_json TEXT NOT NULL DEFAULT '[]',
  image_count INTEGER NOT NULL DEFAULT 0,
  source TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (agent_id, id)
);
)sql",
    // 7
    R"sql(
CREATE TABLE live_start (
  device_id TEXT PRIMARY KEY,
  token TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE live_activity (
  device_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  token TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, agent_id)
);
)sql",
    // 8
    R"sql(
ALTER TABLE agents ADD COLUMN short_name TEXT;
ALTER TABLE agents ADD COLUMN short_name_locked INTEGER NOT NULL DEFAULT 0;
)sql",
    // 9
    R"sql(
CREATE TABLE away_sessions (
  device_id TEXT PRIMARY KEY,
  state_json TEXT NOT NULL,
  ended_at INTEGER,
  edits INTEGER NOT NULL DEFAULT 0,
  tests INTEGER NOT NULL DEFAULT 0,
  summary_json TEXT,
  active_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE away_done (
  device_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  PRIMARY KEY (device_id, task_id)
);
)sql",
    // 10
    R"sql(
CREATE TABLE away_outbox (
  device_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  summary_json TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, started_at)
);
DELETE FROM audit_log WHERE rowid NOT IN (SELECT rowid FROM audit_log ORDER BY rowid DESC LIMIT 10000);
UPDATE audit_log SET detail = substr(detail, 1, 512) WHERE length(CAST(detail AS BLOB)) > 2048;
)sql",
    // 11
    R"sql(
CREATE TABLE pending_decisions (
  agent_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  decision_json TEXT NOT NULL,
  PRIMARY KEY (agent_id, request_id)
);
)sql",
    // 12: per-agent baselines moved out of settings. An exact prefix match:
    // LIKE would also treat "_" as a wildcard and ignore letter case.
    R"sql(
DELETE FROM settings WHERE substr(key, 1, 14) = 'work_baseline:';
)sql",
    // 13
    R"sql(
ALTER TABLE device_push ADD COLUMN language TEXT NOT NULL DEFAULT 'tr';
)sql",
    // 14
    R"sql(
ALTER TABLE devices ADD COLUMN collapse_hmac INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN live_sealed INTEGER NOT NULL DEFAULT 0;
)sql",
    // 15
    R"sql(
CREATE TABLE security_log (
  at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL
);
)sql",
    // 16 (followed by the first devices repair)
    R"sql(
CREATE TABLE IF NOT EXISTS security_log (
  at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL
);
)sql",
    // 17
    R"sql(
CREATE TABLE pending_devices (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  at INTEGER NOT NULL,
  number TEXT,
  expires_at INTEGER NOT NULL
);
)sql",
    // 18
    R"sql(
ALTER TABLE devices ADD COLUMN seal_v2 INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN push_counter INTEGER NOT NULL DEFAULT 0;
)sql",
    // 19
    R"sql(
ALTER TABLE devices ADD COLUMN proof_required INTEGER NOT NULL DEFAULT 0;
)sql",
    // 20
    R"sql(
ALTER TABLE devices ADD COLUMN role TEXT NOT NULL DEFAULT 'full';
ALTER TABLE devices ADD COLUMN approval_key TEXT;
ALTER TABLE devices ADD COLUMN approval_key_weak INTEGER;
)sql",
    // 21 (followed by the second devices repair)
    R"sql(
CREATE TABLE IF NOT EXISTS share_peers (
  key TEXT PRIMARY KEY,
  nickname TEXT NOT NULL,
  claimed_name TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_session INTEGER,
  sessions INTEGER NOT NULL,
  remembered INTEGER NOT NULL,
  blocked INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_log (
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  origin TEXT NOT NULL,
  origin_seq INTEGER NOT NULL,
  side TEXT NOT NULL,
  event TEXT NOT NULL,
  detail TEXT NOT NULL,
  prev TEXT NOT NULL,
  hash TEXT NOT NULL,
  sig TEXT NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE UNIQUE INDEX IF NOT EXISTS share_log_origin ON share_log(session_id, origin, origin_seq);
CREATE TABLE IF NOT EXISTS share_session (
  id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
};

// One column that repair_devices makes sure of. The name is both bound as a value in the lookup
// and spliced into the ALTER, and the lookup compares letter case while SQLite's column names do
// not. It must be spelled as in the table: "Role" would miss an existing "role", and the ALTER
// would then fail on a duplicate. The type holds everything after the name; SQLite accepts NOT
// NULL on an added column only with a default that is not null, which is why the flags carry one.
struct RepairColumn {
  const char* name;
  const char* type;
};

// Columns that older builds may or may not have created; added only where missing.
constexpr RepairColumn kFirstRepair[] = {
    {"collapse_hmac", "INTEGER NOT NULL DEFAULT 0"},
    {"live_sealed", "INTEGER NOT NULL DEFAULT 0"},
    {"command_len", "INTEGER NOT NULL DEFAULT 0"},
};
// These match the columns of migration 20. A file that went through that batch already has all
// three, so the repair finds nothing to add; a file at 20 or above without them gets them at step
// 21.
constexpr RepairColumn kSecondRepair[] = {
    {"role", "TEXT NOT NULL DEFAULT 'full'"},
    {"approval_key", "TEXT"},
    {"approval_key_weak", "INTEGER"},
};

// Adds the columns of one list that devices lacks, checking each by itself, so a table that has
// only some of them is completed and running the repair twice does no harm. It needs the devices
// table to exist, which holds from migration 3 on. For a file that ran migration 14, the first
// list adds just command_len, as the other two are already there.
template <size_t N>
void repair_devices(sql::Connection& conn, const RepairColumn (&cols)[N]) {
  for (const RepairColumn& c : cols) {
    bool exists;
    {
      // The statement lives in its own block so that it is gone before the ALTER below changes the
      // table it inspects.
      sql::Statement st =
          conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('devices') WHERE name = ?1)");
      st.bind_all(c.name);
      // SELECT EXISTS yields one row holding 0 or 1 even when the column is missing. No row at all
      // therefore means that the query went wrong, and it must not be taken for "missing".
      if (!st.step()) throw tw::Error("query returned no rows");
      exists = st.int64(0) != 0;
    }
    if (!exists) {
      // Only the constant names and types of the lists above are spliced in.
      std::string stmt = fmt::format("ALTER TABLE devices ADD COLUMN {} {};", c.name, c.type);
      conn.exec(stmt.c_str());
    }
  }
}

}  // namespace

// The returned pointer refers to a string literal and stays valid for the whole program; the
// caller must not free it.
const char* text(int n) {
  // Checked before the subtraction below, as 0 would become a huge index once converted to size_t.
  if (n < 1 || n > kLatest) throw tw::errorf("no migration {}", n);
  // Migration numbers start at 1 and the array at 0: migration 1 is entry 0 and migration 21 is
  // entry 20. The position in the array is thus the number, so a new batch goes at the end and
  // kLatest grows with it.
  return kMigrations[static_cast<size_t>(n - 1)];
}

// Does not compare n with the file's version. Callers must pass the number right after the current
// one, as migrate does; a repeated CREATE TABLE would fail, and a lower number that did succeed
// would set the version back.
void apply(sql::Connection& conn, int n) {
  try {
    // A deferred transaction takes no database lock at BEGIN; the first statement that touches the
    // file does.
    sql::Transaction tx(conn, sql::Begin::deferred);
    // An n outside the range throws from text here, inside the try block, so that error also gets
    // the "migration failed" context.
    conn.exec(text(n));
    // The repairs run after the batch and before the version bump. A failing ALTER thus undoes the
    // batch as well, and the same step is tried again on the next start instead of being counted
    // as done.
    if (n == 16) repair_devices(conn, kFirstRepair);
    if (n == 21) repair_devices(conn, kSecondRepair);
    std::string bump = fmt::format("PRAGMA user_version={}", n);
    conn.exec(bump.c_str());
    tx.commit();
  } catch (...) {
    // The transaction object is destroyed while the stack unwinds, before this handler runs, so
    // the wrapped error leaves here after the rollback.
    throw tw::to_error(std::current_exception()).context(fmt::format("migration {} failed", n));
  }
}

// SQLite stores user_version as a signed 32-bit number, so the cast to int loses nothing. A new
// file reports 0, which makes migrate begin at 1.
int version(sql::Connection& conn) { return static_cast<int>(conn.query_int64("PRAGMA user_version")); }

void migrate(sql::Connection& conn, int target) {
  int from = version(conn);
  // With a file at version 12 and a target of 14, this applies 13 and then 14. Each step commits
  // by itself: if 14 throws, the file stays at 13 and the loop ends. A target above kLatest stops
  // at kLatest.
  for (int n = from + 1; n <= target && n <= kLatest; ++n) apply(conn, n);
}

}  // namespace tarnwell::store::migrations
