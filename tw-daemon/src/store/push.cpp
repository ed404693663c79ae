// Push registrations, features and the counter of sealed payloads, the
// phones' notification preferences, and the name notifications show.
#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::store {

namespace json = tw_protocol::json;
using tw_protocol::language::Language;
using tw_protocol::notify::NotifyPrefs;

namespace {

// Names the key-store entry of one phone's content key, which delete_push removes.
std::string content_item(std::string_view device_id) { return "push.content." + std::string(device_id); }

// Preferences as push targets read them: anything unreadable is the default.
NotifyPrefs lenient_prefs(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return json::read_text<NotifyPrefs>(*text);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// A phone is a target only when it is not revoked and has a registration with a handle. The
// preferences are joined loosely, so a phone that has not saved any is still included.
std::vector<PushTarget> Store::push_targets() const {
  const bool kc = keychain();
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT d.id, p.handle, p.content_key, n.prefs_json, p.language, "
        "d.collapse_hmac, d.live_sealed, d.command_len, d.seal_v2 "
        "FROM devices d JOIN device_push p ON p.device_id = d.id "
        "LEFT JOIN device_notify n ON n.device_id = d.id "
        "WHERE d.revoked_at IS NULL AND p.handle IS NOT NULL");
    std::vector<PushTarget> out;
    while (st.step()) {
      PushTarget t;
      t.device_id = st.text(0);
      t.handle = st.text(1);
      t.content_key = st.text(2);
      // Both a missing device_notify row and unreadable text end up as default preferences, so one
      // bad row does not block pushes to the other phones.
      t.prefs = lenient_prefs(st.opt_text(3));
      t.language = Language::from_tag(st.text(4));
      t.collapse_hmac = st.int64(5) != 0;
      t.live_sealed = st.int64(6) != 0;
      t.command_len = st.int64(7) != 0;
      t.seal_v2 = st.int64(8) != 0;
      out.push_back(std::move(t));
    }
    // The key store is reached with the store's lock held, never the other
    // way round.
    if (kc)
      for (auto& t : out) t.content_key = content_key_for(true, t.device_id, t.content_key);
    return out;
  });
}

// Replaces the whole registration of the phone, including the handle: saving one without a handle
// takes the phone out of push_targets until a handle is stored again.
void Store::save_push(std::string_view device_id, const DevicePush& push) const {
  const int64_t now = now_ms();
  const bool kc = keychain();
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO device_push (device_id, apns_token, env, topic, phone_key, content_key, handle, updated_at, "
        "language) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(device_id) DO UPDATE SET apns_token = excluded.apns_token, env = excluded.env, "
        "topic = excluded.topic, phone_key = excluded.phone_key, content_key = excluded.content_key, "
        "handle = excluded.handle, updated_at = excluded.updated_at, language = excluded.language");
    // The values follow the column list by position; language was added at the end, after the
    // time, and is parameter 9.
    st.bind_all(device_id, push.apns_token, push.env, push.topic, push.phone_key, push.content_key, push.handle, now,
                push.language.tag());
    // The row is written first, so a failed statement throws before the key store is touched.
    st.run();
    // Writes the key-store copy when the key is 32 bytes of base64 and the
    // copy is missing or differs; any other text stays in the row only.
    if (kc) content_key_for(true, device_id, push.content_key);
  });
}

// Hands the removed registration back to the caller, which is why it is read in full before
// anything is deleted. Without a registration the result is nullopt, but the deletion below still
// runs.
std::optional<DevicePush> Store::delete_push(std::string_view device_id) const {
  const bool kc = keychain();
  std::optional<DevicePush> found = with([&](sql::Connection& c) -> std::optional<DevicePush> {
    auto st = c.prepare(
        "SELECT apns_token, env, topic, phone_key, content_key, handle, language FROM device_push "
        "WHERE device_id = ?1");
    st.bind_all(device_id);
    if (!st.step()) return std::nullopt;
    DevicePush p;
    p.apns_token = st.text(0);
    p.env = st.text(1);
    p.topic = st.text(2);
    p.phone_key = st.text(3);
    // The key has to be resolved here, while the key-store entry still exists; after the removal
    // below only the text from the row would be left.
    p.content_key = content_key_for(kc, device_id, st.text(4));
    p.handle = st.opt_text(5);
    p.language = Language::from_tag(st.text(6));
    return p;
  });
  with([&](sql::Connection& c) {
    auto st = c.prepare("DELETE FROM device_push WHERE device_id = ?1");
    st.bind_all(device_id);
    st.run();
    // Comes after the row's deletion, so that a failing DELETE leaves the key-store entry in
    // place. It also runs when no row was found, which clears an entry left without one.
    if (kc) keystore::platform::remove(content_item(device_id));
  });
  return found;
}

// Callers cannot tell a phone without a registration from a failed read: both give nullopt, so
// they need a fallback language of their own.
std::optional<Language> Store::push_language(std::string_view device_id) const noexcept {
  try {
    return with([&](sql::Connection& c) -> std::optional<Language> {
      auto st = c.prepare("SELECT language FROM device_push WHERE device_id = ?1");
      st.bind_all(device_id);
      if (!st.step()) return std::nullopt;
      return Language::from_tag(st.text(0));
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Keeps the row with its token and keys. Without a handle the phone drops out of push_targets, and
// next_push_counter no longer matches it, since a comparison with NULL is not true in SQL.
void Store::clear_push_handle(std::string_view device_id) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE device_push SET handle = NULL WHERE device_id = ?1");
    st.bind_all(device_id);
    st.run();
  });
}

void Store::set_notify_prefs(std::string_view device_id, const NotifyPrefs& prefs) const {
  const std::string text = json::write_text(prefs);
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO device_notify (device_id, prefs_json, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(device_id) DO UPDATE SET prefs_json = excluded.prefs_json, updated_at = excluded.updated_at");
    st.bind_all(device_id, text, now);
    st.run();
  });
}

std::string Store::notify_timezone(std::string_view device_id) const {
  std::optional<std::string> text = with([&](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT prefs_json FROM device_notify WHERE device_id = ?1");
    st.bind_all(device_id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
  // Unlike in push_targets, unreadable preferences are not replaced by defaults here; the
  // exception reaches the caller. Only a missing row counts as default preferences.
  NotifyPrefs prefs = text ? json::read_text<NotifyPrefs>(*text) : NotifyPrefs{};
  // An empty timezone, whether saved that way or left by default, is reported as UTC.
  return prefs.timezone.empty() ? std::string("UTC") : std::move(prefs.timezone);
}

// Not a plain read: asking for the name also locks it. The lock comes first and applies even when
// the agent has no short name yet. The result is nullopt both for an unknown agent and for one
// without a name.
std::optional<std::string> Store::notification_name(std::string_view agent_id) const {
  return with([&](sql::Connection& c) -> std::optional<std::string> {
    // Only a row not yet locked is written: a locked one costs no write.
    auto lock = c.prepare("UPDATE agents SET short_name_locked = 1 WHERE id = ?1 AND short_name_locked IS NOT 1");
    lock.bind_all(agent_id);
    lock.run();
    auto st = c.prepare("SELECT short_name FROM agents WHERE id = ?1");
    st.bind_all(agent_id);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
  });
}

// The first three flags are overwritten with what the phone reports now, but seal_v2 can only
// rise: with 1 stored and false passed, MAX(1, 0) keeps 1. The return value is therefore the
// stored state, which may differ from the argument. An unknown or revoked phone changes nothing
// and gives false.
bool Store::set_push_features(std::string_view id, bool collapse_hmac, bool live_sealed, bool command_len,
                              bool seal_v2) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "UPDATE devices SET collapse_hmac = ?2, live_sealed = ?3, command_len = ?4, seal_v2 = MAX(seal_v2, ?5) "
        "WHERE id = ?1 AND revoked_at IS NULL RETURNING seal_v2");
    st.bind_all(id, collapse_hmac, live_sealed, command_len, seal_v2);
    bool stored = false;
    while (st.step()) stored = st.int64(0) != 0;
    return stored;
  });
}

bool Store::device_seals_v2(std::string_view id) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT seal_v2 FROM devices WHERE id = ?1 AND revoked_at IS NULL");
    st.bind_all(id);
    // Without a matching row the step is false and the column is not read, so unknown and revoked
    // phones count as not sealing with v2.
    return st.step() && st.int64(0) != 0;
  });
}

// Raises the counter and returns the new value in one statement, so two calls cannot receive the
// same number: from 0 the first gets 1 and the next gets 2. The handle and key must still be those
// in the registration row; if it was replaced after the caller read it, no number is used up and
// the result is nullopt.
std::optional<int64_t> Store::next_push_counter(std::string_view device_id, std::string_view handle,
                                                std::string_view content_key) const {
  return with([&](sql::Connection& c) -> std::optional<int64_t> {
    // The upper bound is the largest signed 64-bit integer. SQLite would turn a sum beyond it into
    // a floating-point value, so at the bound no row matches and the caller gets nullopt instead
    // of a rounded counter.
    auto st = c.prepare(
        "UPDATE devices SET push_counter = push_counter + 1 "
        "WHERE id = ?1 AND revoked_at IS NULL AND seal_v2 = 1 AND push_counter < 9223372036854775807 "
        "AND EXISTS (SELECT 1 FROM device_push WHERE device_id = ?1 AND handle = ?2 AND content_key = ?3) "
        "RETURNING push_counter");
    st.bind_all(device_id, handle, content_key);
    std::optional<int64_t> out;
    while (st.step()) out = st.int64(0);
    return out;
  });
}

}  // namespace tarnwell::store
