#pragma once
// The daemon's one database, tarnwell.db: a single SQLite connection behind a
// single blocking lock, shared by every subsystem.
//
// How the store is organised
// --------------------------
// - `Store` is a cheap handle: copies share the connection and the lock. The
//   connection closes when the last copy goes away.
// - Every typed operation is a member function of `Store`, declared below in
//   the section of its group and defined in that group's own source file in
//   this folder (settings.cpp, jobs.cpp, ...). To add a group, add a section
//   here and a new .cpp; the build picks the file up by itself.
// - An operation takes the lock through `with`, which hands it the
//   `sql::Connection`:
//
//       std::optional<std::string> Store::setting(std::string_view key) {
//         return with([&](sql::Connection& c) -> std::optional<std::string> {
//           auto st = c.prepare("SELECT value FROM settings WHERE key = ?1");
//           st.bind_all(key);
//           if (!st.step()) return std::nullopt;
//           return st.text(0);
//         });
//       }
//
//   It holds the lock only while its own statements run, never across a
//   wait for anything else, and never calls another operation from inside
//   `with` (the lock is not recursive). Several statements that form one
//   unit go in an `sql::Transaction`, which rolls back when an exception
//   leaves its scope.
// - A caller that reads several times for one piece of work (a delivery
//   reads each phone's away mode, the agents, timeline rows) may run those reads
//   inside `reading`: the lock is then taken once and one read transaction
//   spans them, so SQLite takes its file locks once instead of once per
//   statement, and the reads see one state of the database. Operations
//   called inside join that hold of the lock instead of taking it (on the
//   same thread only). Nothing inside writes, opens an `sql::Transaction`
//   or waits for anything: the lock is held throughout.
// - SQL text is constant; every value is a bound parameter.
// - Errors: a SQLite failure is thrown as tw::Error with SQLite's message and
//   no added context (the open adds "cannot open {path}" and "migration {n}
//   failed"). A single-row read that finds nothing gives an empty optional.
//   Enumerations stored as text are read leniently (each group names its
//   default); a NULL or a wrong storage class in a required column fails.
// - Times are i64 milliseconds since the Unix epoch from `now_ms()`.
// - Logging target: "tarnwell::store".
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/language.hpp"
#include "tw-protocol/src/notify.hpp"
#include "tw-protocol/src/rpc/stats.hpp"
#include "tw-protocol/src/system.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_protocol::rpc::jobs {
struct JobSpec;
struct Job;
struct JobRun;
}  // namespace tw_protocol::rpc::jobs

namespace tarnwell::away {

// A phone's current or last away period as stored.
struct Session {
  tw_protocol::away::AwayState state;
  std::optional<int64_t> ended_at;  // none while the period runs
  uint32_t edits = 0;
  uint32_t tests = 0;
  std::optional<tw_protocol::away::AwaySummary> summary;  // once ended
  std::vector<std::string> active;  // agents at work when the period began
  bool operator==(const Session&) const = default;
};

}  // namespace tarnwell::away

namespace tarnwell::store {

// A finished away period's summary waiting to be delivered.
struct AwayOutboxEntry {
  std::string device_id;
  int64_t started_at = 0;
  tw_protocol::away::AwaySummary summary;
};

// The local calendar date of a Unix time in milliseconds, "%Y-%m-%d", in the
// machine's time zone at the moment of the call: the key of usage_daily.
std::string local_day_key(int64_t unix_ms);

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
int64_t now_ms() noexcept;

// The compaction rule checked at every open: more than a quarter of the pages
// are free and the free pages hold more than 16 MiB.
bool should_compact(int64_t freelist_count, int64_t page_count, int64_t page_size) noexcept;

// One stored timeline row: the item's JSON text and its paging position.
// Which of the fields that others may write beside an agent's live actor
// the actor changed itself (see `Store::write_card`).
struct CardOwns {
  bool title = false;
  bool archived_at = false;
};

// Those fields as the agent's row holds them after the actor's write.
struct CardFields {
  std::string title;
  std::optional<int64_t> archived_at;
  std::optional<std::string> short_name;
};
using CardRow = std::optional<CardFields>;

struct ItemRow {
  std::string json;
  int64_t pos = 0;
  bool operator==(const ItemRow&) const = default;
};

// A page of rows; `has_more` counts raw rows, decodable or not.
struct RowPage {
  std::vector<ItemRow> rows;
  bool has_more = false;
};

// A page of decoded items; `has_more` as for RowPage, so a page can be short
// (even empty) while more rows exist.
struct ItemPage {
  std::vector<tw_protocol::timeline::TimelineItem> items;
  bool has_more = false;
};

// The first message of a new agent, queued with it.
struct FirstMessage {
  std::string id;
  std::string text;
  std::vector<tw_protocol::agent::ImageAttachment> images;
};

// A queued message as delivery reads it.
struct PendingMessage {
  tw_protocol::agent::QueuedMessage message;
  std::vector<tw_protocol::agent::ImageAttachment> images;
  std::optional<std::string> source;
};

// A command trust rule. `cwd` is absent for a global rule.
struct TrustRule {
  std::string id;
  std::optional<std::string> cwd;
  std::string command;
  std::string source;
  int64_t created_at = 0;
  std::optional<int64_t> last_used_at;
  uint32_t uses = 0;
  bool operator==(const TrustRule&) const = default;
};

// A (folder, command) pair the user keeps approving by hand.
struct FrequentApproval {
  std::string cwd;
  std::string command;
  uint32_t count = 0;
  bool operator==(const FrequentApproval&) const = default;
};

// What a paired phone may do: everything, answer approvals only, or watch
// (the one role enumeration of the RPC records).
using DeviceRole = tw_protocol::system::DeviceRole;
// The stored word of a role ("full", "approve", "view").
std::string_view device_role_name(DeviceRole r) noexcept;
// Reads a stored role word; a word that names no role is read as view.
DeviceRole parse_device_role(std::string_view text) noexcept;

// A paired (unrevoked) phone as listed.
struct DeviceRow {
  std::string id;
  std::string name;
  std::string platform;
  int64_t paired_at = 0;
  std::optional<int64_t> last_seen_at;
  DeviceRole role = DeviceRole::Full;
  std::optional<bool> approval_key_weak;
  bool operator==(const DeviceRow&) const = default;
};

// What a session needs to authorise a phone's requests.
struct DeviceAccess {
  DeviceRole role = DeviceRole::View;
  std::optional<std::string> approval_key;
  int64_t paired_at = 0;
  std::string platform;
  bool operator==(const DeviceAccess&) const = default;
};

// A phone waiting for the owner to approve its pairing.
struct PendingDevice {
  std::string id;
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::string> number;
  int64_t expires_at = 0;
};

// A phone's push registration as its registration handler stored it.
struct DevicePush {
  std::string apns_token;
  std::string env;
  std::string topic;
  std::string phone_key;
  std::string content_key;  // standard base64 of 32 bytes, as the phone sent it
  std::optional<std::string> handle;
  tw_protocol::language::Language language;
  bool operator==(const DevicePush&) const = default;
};

// A phone that can be reached through the push gateway right now.
struct PushTarget {
  std::string device_id;
  std::string handle;
  std::string content_key;
  tw_protocol::notify::NotifyPrefs prefs;
  tw_protocol::language::Language language;
  bool collapse_hmac = false;
  bool live_sealed = false;
  bool command_len = false;
  bool seal_v2 = false;
  bool operator==(const PushTarget&) const = default;
};

// A phone's live-activity start token and how many activities it runs.
struct LiveStart {
  std::string token;
  uint64_t activities = 0;
  bool operator==(const LiveStart&) const = default;
};

// One computer of the share peer book.
struct SharePeerRow {
  std::string key;
  std::string nickname;
  std::string claimed_name;
  int64_t first_seen = 0;
  std::optional<int64_t> last_session;
  uint32_t sessions = 0;
  bool remembered = false;
  bool blocked = false;
  bool operator==(const SharePeerRow&) const = default;
};
// Reads a row selected as "key, nickname, claimed_name, first_seen,
// last_session, sessions, remembered, blocked".
SharePeerRow share_peer_from_row(const sql::Statement& st);

// One line of a shared session's log.
struct ShareLogRow {
  std::string session_id;
  int64_t seq = 0;
  int64_t at = 0;
  std::string origin;
  int64_t origin_seq = 0;
  std::string side;
  std::string event;
  std::string detail;
  std::string prev;
  std::string hash;
  std::string sig;
  bool operator==(const ShareLogRow&) const = default;
};
// Reads a row selected as "session_id, seq, at, origin, origin_seq, side,
// event, detail, prev, hash, sig".
ShareLogRow share_log_from_row(const sql::Statement& st);

// What a share-log line builder sees inside the append transaction: the
// session's last line by `seq` and the writer's last line by `origin_seq`
// (each absent when there is none yet).
struct ShareLogTail {
  std::optional<ShareLogRow> last;
  std::optional<ShareLogRow> writer_last;
};
// Builds the row to insert from the tail, or declines with nullopt; it runs
// under the store's lock, so it must not call the store.
using ShareLogBuilder = std::function<std::optional<ShareLogRow>(const ShareLogTail&)>;

class Store {
 public:
  // Opens (creating and migrating as needed) the database at `path`; the
  // path ":memory:" gives a private in-memory database and touches no file.
  static Store open(const std::string& path);

  // Whether the login key store may be used for this database (fixed at open).
  bool keychain() const { return shared_->keychain; }

  // Runs `f(conn)` under the store's lock. A transaction left open by an
  // earlier holder (which cannot happen through `sql::Transaction`, but a
  // raw "BEGIN" could leave one) is rolled back first, with a warning, so a
  // later write never silently joins it.
  // Inside `reading` on this thread, `f` runs in its hold of the lock.
  template <class F>
  decltype(auto) with(F&& f) const {
    if (reading_ == shared_.get()) return std::forward<F>(f)(shared_->conn);
    std::lock_guard<std::mutex> lock(shared_->mu);
    recover_open_transaction(shared_->conn);
    return std::forward<F>(f)(shared_->conn);
  }

  // Runs `f()` with the lock held and one read transaction open around the
  // operations it calls on this store (see above: reads only, no waits).
  // The transaction's begin and end never fail `f`: should either fail, the
  // reads run as they would one by one. Inside another `reading` of the same
  // store, `f` simply joins it.
  template <class F>
  decltype(auto) reading(F&& f) const {
    if (reading_ == shared_.get()) return std::forward<F>(f)();
    std::lock_guard<std::mutex> lock(shared_->mu);
    recover_open_transaction(shared_->conn);
    const ReadScope scope(*shared_);
    return std::forward<F>(f)();
  }

  // Reconciles one device's stored push content key with its copy in the
  // login key store (item "push.content." + device id, 32 raw bytes). With
  // `keychain` false the stored text comes back unchanged. Otherwise a stored
  // key of exactly 32 bytes is written to the item when the item is missing
  // or differs (the stored text is returned), or returned in canonical
  // base64 when the item agrees; a stored text that is not such a key gives
  // the item's key when there is one. Never fails.
  static std::string content_key_for(bool keychain, std::string_view device_id, std::string_view stored);

  // ---- Settings, audit log, security log, panel sessions (settings.cpp) ----

  std::optional<std::string> setting(std::string_view key) const;
  void set_setting(std::string_view key, std::string_view value) const;
  // Every (key, value) whose key begins with `prefix`, in key order; none is no error.
  std::vector<std::pair<std::string, std::string>> settings_with_prefix(std::string_view prefix) const;
  void delete_setting(std::string_view key) const;
  // Deletes the key so that its old value is overwritten in the files too
  // (secure delete, then a truncating checkpoint of the write-ahead log).
  void erase_setting(std::string_view key) const;
  // Appends an audit row (detail cut to 2048 bytes) and keeps the newest
  // 10,000. Never fails: a failure is logged as a warning.
  void audit(std::string_view actor, std::string_view action, std::string_view detail) const noexcept;
  // Appends a security row and keeps the newest 1024, in one transaction.
  // Never fails: a failure is logged as a warning.
  void security_event(std::string_view actor, std::string_view action) const noexcept;
  void insert_session(std::string_view token_hash, int64_t expires_at, const std::optional<std::string>& user_agent,
                      const std::optional<std::string>& ip) const;
  // Slides a still-valid session: last_seen_at = now, expires_at = the later
  // of the stored and the given value. False for an expired or unknown one.
  bool touch_session(std::string_view token_hash, int64_t new_expires_at) const;
  // Whether the session still exists and has not expired; slides nothing.
  bool session_live(std::string_view token_hash) const;
  void delete_session(std::string_view token_hash) const;
  void delete_all_sessions() const;
  void purge_expired_sessions() const;

  // ---- Jobs and job runs (jobs.cpp) ----

  std::vector<tw_protocol::rpc::jobs::Job> list_jobs() const;
  std::optional<tw_protocol::rpc::jobs::Job> job(std::string_view id) const;
  void upsert_job(std::string_view id, const tw_protocol::rpc::jobs::JobSpec& spec, int64_t created_at,
                  std::optional<int64_t> next_run_at) const;
  void delete_job(std::string_view id) const;
  void set_job_next_run(std::string_view id, std::optional<int64_t> next_run_at) const;
  void upsert_run(const tw_protocol::rpc::jobs::JobRun& run) const;
  std::vector<tw_protocol::rpc::jobs::JobRun> list_runs(const std::optional<std::string>& job_id,
                                                        uint32_t limit) const;
  // Keeps the newest `keep` runs of the job and every running one.
  void prune_runs(std::string_view job_id, uint32_t keep) const;
  // Marks runs left "running" by an earlier process as failed; returns how many.
  uint64_t fail_orphaned_runs() const;

  // ---- Agent rows, short names, trust rules (agent_rows.cpp, agents.cpp, trust.cpp) ----
  //
  // A row maps to an AgentSummary; undecodable provider, mode or status
  // texts read as claude, ask and closed, bad usage or live-state JSON as
  // the empty values. Background tasks that ended ten minutes ago or more,
  // and unfinished ones of an agent in error or closed, are left out.

  // Agents newest updated first, each with its queue.
  std::vector<tw_protocol::agent::AgentSummary> list_agents(bool include_archived) const;
  // The agent with its queue, and its extra instructions.
  std::optional<std::pair<tw_protocol::agent::AgentSummary, std::optional<std::string>>> agent(
      std::string_view id) const;
  std::optional<tw_protocol::agent::AgentSummary> agent_by_request_id(std::string_view client_request_id) const;
  // Creates the agent row, and the queue row of the first message when one
  // is given (queued at the agent's created_at), in one transaction.
  void insert_agent_queued(const tw_protocol::agent::AgentSummary& summary,
                           const std::optional<std::string>& instructions,
                           const std::optional<std::string>& client_request_id,
                           const std::optional<FirstMessage>& first_message) const;
  // Rewrites the row from the summary (updated_at as the summary holds it);
  // never touches job_id, instructions, client_request_id, created_at or the
  // short name. An unknown id changes nothing.
  void update_agent(const tw_protocol::agent::AgentSummary& summary) const;
  // The same on a connection whose lock the caller holds.
  static void update_agent_in(sql::Connection& conn, const tw_protocol::agent::AgentSummary& summary);
  // The live actor's write of its card: `update_agent` in one statement,
  // except that the title and the archived time are written only where the
  // actor changed them itself (`CardOwns`); otherwise the row keeps what a
  // rename, a followed session title or an archive wrote beside the actor,
  // however close that write came. Returns the row's title, archived time and
  // short name after the write; none for an unknown id (nothing changes).
  CardRow write_card(const tw_protocol::agent::AgentSummary& card, CardOwns owns) const;
  static CardRow write_card_in(sql::Connection& conn, const tw_protocol::agent::AgentSummary& card, CardOwns owns);
  // At start-up: ends the open turn of every agent left starting, running or
  // waiting for input, closes every live agent (keeping its session so it can
  // be resumed), clears live states and drops all pending decisions.
  // Returns how many agents were closed.
  uint64_t close_live_agents() const;

  // Sets title and short name to the user's text and locks the short name.
  void rename_agent(std::string_view id, std::string_view name) const;
  // Takes the provider's session title unless the title is a name the user
  // gave; true when the row changed.
  bool follow_session_title(std::string_view id, std::string_view title) const;
  // Deletes the agent with its pending decisions, timeline, queue and work
  // baseline; statement by statement, so a repeated call finishes the job.
  void delete_agent(std::string_view id) const;
  // Stores a short name no other unarchived agent holds (see
  // names::unique). False, changing nothing, when the agent's name is
  // locked, or when it has one and `force` is false. Fails for an unknown id.
  bool name_agent(std::string_view id, std::string_view name, std::string_view folder, bool force) const;

  // Trust rules, newest created first.
  std::vector<TrustRule> trust_rules() const;
  // Adds the rule for (cwd, command) unless one exists; returns the stored
  // rule either way. An absent cwd is a global rule. Fails with "rule
  // vanished" when the rule is removed before it can be read back.
  TrustRule add_trust_rule(const std::optional<std::string>& cwd, std::string_view command,
                           std::string_view source) const;
  bool remove_trust_rule(std::string_view id) const;
  // Counts one use of the rule (uses + 1, last_used_at = now).
  void touch_trust_rule(std::string_view id) const;
  // Hides the (cwd, command) pair from frequent_approvals for good.
  void dismiss_trust(std::string_view cwd, std::string_view command) const;
  // Logs one manual approval and drops approvals older than eight days.
  void record_approval(std::string_view cwd, std::string_view command) const;
  // Whether the pair was approved by hand within the kept window.
  bool approved_command(std::string_view cwd, std::string_view command) const;
  // Pairs approved at least `min_count` times since `since` and not
  // dismissed, most approved first, then most recently approved first.
  std::vector<FrequentApproval> frequent_approvals(int64_t since, uint32_t min_count) const;

  // ---- Timeline items, turn ends, usage, queue, decisions (timeline.cpp, items.cpp, usage.cpp, queue.cpp) ----
  //
  // Every item is one row keyed by (agent_id, id) holding the item's compact
  // JSON, its change order `seq` (raised on every write of any item of the
  // agent) and its paging order `pos` (fixed at the first write; a rewrite
  // keeps the stored value, and readers take `pos` from the column).

  // Inserts the row, or on an existing (agent_id, id) sets only seq and JSON.
  void upsert_item_json(std::string_view agent_id, std::string_view id, int64_t seq, int64_t pos,
                        std::string_view json) const;
  std::optional<ItemRow> item_row(std::string_view agent_id, std::string_view id) const;
  // Rows with seq above `after`, ascending seq; at most `limit`, `has_more`
  // when more exist.
  RowPage item_rows_after(std::string_view agent_id, int64_t after, uint32_t limit) const;
  // The newest rows with pos below `before` (no bound when absent), at most
  // `limit`, in ascending pos; `has_more` when older rows exist.
  RowPage item_rows_before(std::string_view agent_id, std::optional<int64_t> before, uint32_t limit) const;
  // Rows whose JSON holds the tag "type":"<kind>", most recently written first.
  std::vector<ItemRow> item_rows_of_kind(std::string_view agent_id, std::string_view kind, uint32_t limit) const;
  // At most 50 rows whose JSON text contains `text` (plain substring).
  std::vector<ItemRow> item_rows_containing(std::string_view agent_id, std::string_view text) const;
  // The agent's highest seq, 0 without rows.
  int64_t max_seq(std::string_view agent_id) const;

  // The same as records. Undecodable rows are left out silently.
  void upsert_item(const tw_protocol::timeline::TimelineItem& item) const;
  std::optional<tw_protocol::timeline::TimelineItem> item(std::string_view agent_id, std::string_view id) const;
  ItemPage items_after(std::string_view agent_id, int64_t after, uint32_t limit) const;
  ItemPage items_before(std::string_view agent_id, std::optional<int64_t> before, uint32_t limit) const;
  // For each kind in turn, at most `limit` items, most recently written first.
  std::vector<tw_protocol::timeline::TimelineItem> items_of_kinds(std::string_view agent_id,
                                                                  const std::vector<std::string>& kinds,
                                                                  uint32_t limit) const;
  std::vector<tw_protocol::timeline::TimelineItem> items_containing(std::string_view agent_id,
                                                                    std::string_view text) const;
  // The newest non-blank assistant text among the newest 50 items.
  std::optional<std::string> last_assistant_text(std::string_view agent_id) const;
  // An item from its stored text, with `pos` from the column; none when the
  // text does not decode.
  static std::optional<tw_protocol::timeline::TimelineItem> decode_item(std::string_view json, int64_t pos);

  // Records a finished turn in one transaction: its turn_ended item (a new
  // id; a repeated one fails and undoes everything), the agent row and the
  // local day's usage.
  void finish_turn(const tw_protocol::agent::AgentSummary& agent, const tw_protocol::timeline::TimelineItem& item,
                   const tw_protocol::timeline::TurnSummary& summary) const;
  // The same for the agent's live actor, whose card is written as by `write_card`.
  CardRow finish_turn(const tw_protocol::agent::AgentSummary& agent, CardOwns owns,
                      const tw_protocol::timeline::TimelineItem& item,
                      const tw_protocol::timeline::TurnSummary& summary) const;
  // Closes the turn a previous run left open: items after the last turn end
  // that still stream, run, are in progress or wait for an answer are closed
  // and an interrupted turn end is appended. Nothing when no turn is open.
  void end_open_turn(std::string_view agent_id) const;

  // The totals of one local day (zeros when no turn was recorded that day).
  tw_protocol::rpc::DailyStats daily_usage(std::string_view day) const;

  // Queue order is created_at, then insertion. A message already queued
  // under the same id is left as it is.
  void enqueue(std::string_view agent_id, const tw_protocol::agent::QueuedMessage& message,
               const std::vector<tw_protocol::agent::ImageAttachment>& images,
               const std::optional<std::string>& source) const;
  // False when the message was no longer queued.
  bool unqueue(std::string_view agent_id, std::string_view message_id) const;
  std::vector<tw_protocol::agent::QueuedMessage> queued(std::string_view agent_id) const;
  // Every agent's queue in one read: (agent id, message) in queue order.
  std::vector<std::pair<std::string, tw_protocol::agent::QueuedMessage>> all_queued() const;
  // The messages with their images (empty when the stored images do not
  // decode) and source, for delivery.
  std::vector<PendingMessage> pending_messages(std::string_view agent_id) const;
  // Removes the delivered messages, all or none.
  void mark_delivered(std::string_view agent_id, const std::vector<std::string>& message_ids) const;
  // Notes (or replaces) the user's decision on a request until it resolves.
  void pend_decision(std::string_view agent_id, std::string_view request_id,
                     const tw_protocol::timeline::PermissionDecision& decision) const;
  void clear_decision(std::string_view agent_id, std::string_view request_id) const;

  // ---- Devices, push, live activities (devices.cpp, push.cpp, live.cpp) ----
  //
  // A device row is kept after revocation (revoked_at set); every device
  // operation except touch_device ignores revoked rows.

  // Unrevoked devices, newest pairing first.
  std::vector<DeviceRow> list_devices() const;
  // Sets name and last-seen time, revoked or not.
  void touch_device(std::string_view id, std::string_view name) const;
  // True when the device was paired and is now revoked (the first
  // revocation time stays).
  bool revoke_device(std::string_view id) const;
  bool set_device_role(std::string_view id, DeviceRole role) const;
  // Compare-and-set of the approval key: changes the key only while the
  // stored one equals `expected` (none matches only a device without a key).
  bool set_device_approval_key(std::string_view id, const std::optional<std::string>& expected,
                               std::string_view key, bool weak) const;
  // Pairs a new device or re-pairs a known one (push flags reset, counter
  // kept; role and approval key kept unless the old row was revoked). Fails
  // with "paired device requires stream proof", changing nothing, when a
  // pairing without proof would take over a device that requires one.
  void record_device_pairing(std::string_view id, std::string_view name, std::string_view platform,
                             bool proof_required) const;
  // Refreshes a reconnecting device; false when it is unknown, revoked, or
  // requires a proof this connection did not give. A proof, once given, is
  // required from then on.
  bool admit_proved_device(std::string_view id, std::string_view name, bool proved) const;
  // The device's id and whether it requires a stream proof.
  std::optional<std::pair<std::string, bool>> paired_device_key(std::string_view id) const;
  std::optional<DeviceAccess> device_access(std::string_view id) const;
  void record_pending_device(const PendingDevice& p) const;
  void remove_pending_device(std::string_view id) const;
  void clear_pending_devices() const;

  // Records the push features a device announced; seal_v2 only rises.
  // Returns the stored seal_v2 afterwards; false for an unknown or revoked
  // device.
  bool set_push_features(std::string_view id, bool collapse_hmac, bool live_sealed, bool command_len,
                         bool seal_v2) const;
  bool device_seals_v2(std::string_view id) const;
  // The next counter of a version 2 sealed payload for the device, given out
  // only while the device is unrevoked, takes version 2 payloads, still has
  // a registration with exactly this handle and content key, and the counter
  // has not reached the largest i64. Never hands out a value twice.
  std::optional<int64_t> next_push_counter(std::string_view device_id, std::string_view handle,
                                           std::string_view content_key) const;
  std::optional<int64_t> next_push_counter(const PushTarget& target) const {
    return next_push_counter(target.device_id, target.handle, target.content_key);
  }

  // Unrevoked devices whose registration has a handle, in no set order.
  // Content keys come through content_key_for; unreadable or missing
  // preferences read as the defaults.
  std::vector<PushTarget> push_targets() const;
  // Adds or replaces the registration, then mirrors a valid content key into
  // the login key store (when the store uses it).
  void save_push(std::string_view device_id, const DevicePush& push) const;
  // Deletes the registration (revoked device or not) and its key-store copy;
  // returns what was stored. A failed read deletes nothing.
  std::optional<DevicePush> delete_push(std::string_view device_id) const;
  // The registration's language; none without a registration or when the
  // read fails (never throws).
  std::optional<tw_protocol::language::Language> push_language(std::string_view device_id) const noexcept;
  // The gateway forgot the phone's token: the device stops being a target.
  void clear_push_handle(std::string_view device_id) const;
  void set_notify_prefs(std::string_view device_id, const tw_protocol::notify::NotifyPrefs& prefs) const;
  // The phone's time zone, "UTC" when it set none. Stored preferences that
  // do not read fail.
  std::string notify_timezone(std::string_view device_id) const;
  // Locks the agent's short name (so automatic naming leaves it alone from
  // now on, even when it has none yet) and returns it.
  std::optional<std::string> notification_name(std::string_view agent_id) const;

  // Every phone with a start token: device id -> token and activity count.
  std::map<std::string, LiveStart> live_starts() const;
  void set_live_start(std::string_view device_id, std::string_view token) const;
  // (device id, token) of every activity shown for the agent, in no set order.
  std::vector<std::pair<std::string, std::string>> live_activities(std::string_view agent_id) const;
  void set_live_activity(std::string_view device_id, std::string_view agent_id, std::string_view token) const;
  void delete_live_activity(std::string_view device_id, std::string_view agent_id) const;
  // Applies a phone's report in one transaction: stores the switch when
  // given; switched off, forgets every token of the phone; otherwise, with a
  // list, forgets the activities of agents not in it (none are added).
  void sync_live_device(std::string_view device_id, std::optional<bool> enabled,
                        const std::optional<std::vector<std::string>>& running_agents) const;
  // Forgets the phone's activities, then its start token (not atomic).
  void delete_live_device(std::string_view device_id) const;

  // ---- Away sessions and outbox, share peers and logs (away.cpp, share.cpp) ----
  //
  // A period is named by its device and the started_at in its state; the
  // calls that change a running period change nothing when the stored period
  // has another start or has ended.

  std::optional<::tarnwell::away::Session> away(std::string_view device_id) const;
  // Starts (or restarts) the device's period with the agents now at work,
  // counters at 0, and forgets its task claims; earlier outbox rows stay.
  void set_away(std::string_view device_id, const tw_protocol::away::AwayState& state) const;
  void count_away_step(std::string_view device_id, int64_t started_at, bool edit, bool test) const;
  // Ends the running period with its summary and, unless it was a short
  // break, queues the summary for a day; true when this call ended it.
  bool end_away(std::string_view device_id, int64_t started_at,
                const tw_protocol::away::AwaySummary& summary) const;
  // Drops expired summaries and lists the rest by start; an unreadable
  // stored summary is logged and skipped.
  std::vector<AwayOutboxEntry> pending_away() const;
  void ack_away(std::string_view device_id, int64_t started_at) const;
  // True the first time a task is claimed in the device's current period.
  bool claim_away_done(std::string_view device_id, std::string_view task_id) const;
  // Every item of the agent by position; any unreadable row fails the call.
  std::vector<tw_protocol::timeline::TimelineItem> away_items(std::string_view agent_id) const;
  // The agent's items that away mode may have resolved (their text names the
  // resolver "away"), by position; any unreadable row fails the call.
  std::vector<tw_protocol::timeline::TimelineItem> away_resolved(std::string_view agent_id) const;


  std::optional<SharePeerRow> share_peer(std::string_view key) const;
  // Opened computers by latest session first, then never-opened ones newest
  // first; ties by key.
  std::vector<SharePeerRow> share_peers() const;
  // Creates the entry, or only takes the announced name of a known one.
  void share_peer_met(std::string_view key, std::string_view claimed_name, int64_t at) const;
  // Creates the entry blocked, or blocks (and un-remembers) a known one.
  void share_peer_block(std::string_view key, int64_t at) const;
  bool share_peer_unblock(std::string_view key) const;
  // False for an unknown key and, when remembering, for a blocked computer.
  bool share_peer_remember(std::string_view key, bool remembered) const;
  // Deletes an unblocked entry (true); a blocked one stays, no longer
  // remembered, so the block survives (false).
  bool share_peer_forget(std::string_view key) const;
  bool share_peer_opened(std::string_view key, int64_t at) const;
  bool share_peer_rename(std::string_view key, std::string_view nickname) const;

  // The session's log in line order.
  std::vector<ShareLogRow> share_log(std::string_view session_id) const;
  // The line one writer numbered `origin_seq`.
  std::optional<ShareLogRow> share_log_line(std::string_view session_id, std::string_view origin,
                                            int64_t origin_seq) const;
  // Newest first: lines below `before`, of `side`, whose event is one of
  // `events` (each filter off when absent; an empty list matches nothing).
  std::vector<ShareLogRow> share_log_page(std::string_view session_id, const std::optional<std::string>& side,
                                          const std::optional<std::vector<std::string>>& events,
                                          std::optional<int64_t> before, uint32_t limit) const;
  // Appends one line in a "BEGIN IMMEDIATE" transaction: reads the tail of
  // the session and of `writer` ("host" or "guest"), calls `build` with it
  // and inserts the row it returns. Returns the inserted row, or nullopt
  // when the builder declined. A builder's exception, an insert that fails
  // (a number used twice) or a failed COMMIT rolls back and passes on.
  std::optional<ShareLogRow> share_log_append(std::string_view session_id, std::string_view writer,
                                              const ShareLogBuilder& build) const;
  std::optional<std::string> share_session_state(std::string_view session_id) const;
  // (id, state) of every shared session, most recently written first.
  std::vector<std::pair<std::string, std::string>> load_share_sessions() const;
  // Appends a chat text to a shared session's timeline with seq = pos = the
  // agent's highest seq + 1 (set in `item`), keeping the newest 1024 items.
  // False, storing and trimming nothing, when the item id is already there.
  bool append_shared_text(tw_protocol::timeline::TimelineItem& item) const;

 private:
  struct Shared {
    std::mutex mu;
    sql::Connection conn;
    bool keychain = false;
    std::string path;
  };
  explicit Store(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  static void recover_open_transaction(sql::Connection& conn);

  // The read transaction of `reading`, under the lock its caller holds:
  // begun at construction, ended at destruction, and this thread marked as
  // the holder in between.
  class ReadScope {
   public:
    explicit ReadScope(Shared& shared) noexcept;
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    ~ReadScope();

   private:
    Shared& shared_;
    const Shared* outer_;  // the scope of another store this one is inside
    bool began_ = false;
  };
  // The store whose `reading` this thread is inside, if any.
  static inline thread_local const Shared* reading_ = nullptr;

  std::shared_ptr<Shared> shared_;
};

// The store's log target.
inline constexpr const char* kLog = "tarnwell::store";

// a - b, clamped to the int64_t range instead of overflowing.
inline int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::min()
                                                       : std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace tarnwell::store
