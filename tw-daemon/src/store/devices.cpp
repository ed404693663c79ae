// Paired phones and the pairings that wait for the owner's approval.
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::store {

std::string_view device_role_name(DeviceRole r) noexcept { return tw_protocol::system::role_name(r); }

// Text that names no known role becomes View instead of an error, so one odd row does not make
// list_devices or device_access fail.
DeviceRole parse_device_role(std::string_view text) noexcept {
  return tw_protocol::system::parse_role(text).value_or(DeviceRole::View);
}

// Lists the phones that are not revoked, latest pairing first.
std::vector<DeviceRow> Store::list_devices() const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT id, name, platform, paired_at, last_seen_at, role, approval_key_weak FROM devices "
        "WHERE revoked_at IS NULL ORDER BY paired_at DESC");
    std::vector<DeviceRow> out;
    while (st.step()) {
      DeviceRow r;
      r.id = st.text(0);
      r.name = st.text(1);
      r.platform = st.text(2);
      r.paired_at = st.int64(3);
      r.last_seen_at = st.opt_int64(4);
      r.role = parse_device_role(st.text(5));
      // A NULL column leaves the field at its default, which keeps "not recorded" apart from a
      // stored 0.
      if (auto weak = st.opt_int64(6)) r.approval_key_weak = *weak != 0;
      out.push_back(std::move(r));
    }
    return out;
  });
}

void Store::touch_device(std::string_view id, std::string_view name) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE devices SET last_seen_at = ?2, name = ?3 WHERE id = ?1");
    st.bind_all(id, now, name);
    st.run();
  });
}

// Marks the row instead of deleting it, since record_device_pairing needs the old row to recognise
// a phone that returns after revocation. A second call returns false and keeps the first
// revocation time.
bool Store::revoke_device(std::string_view id) const {
  const int64_t now = now_ms();
  return with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
    st.bind_all(id, now);
    st.run();
    return c.changes() > 0;
  });
}

// SQLite counts matched rows, not altered values, so setting the role a phone already has returns
// true. False means the id is unknown or revoked.
bool Store::set_device_role(std::string_view id, DeviceRole role) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE devices SET role = ?2 WHERE id = ?1 AND revoked_at IS NULL");
    st.bind_all(id, device_role_name(role));
    st.run();
    return c.changes() == 1;
  });
}

// Compare and swap: the key is written only if the stored one is still the expected one. The SQL
// uses IS because = is never true for NULL. With no expected key, the first caller stores its key,
// and a second caller that also expects none gets false.
bool Store::set_device_approval_key(std::string_view id, const std::optional<std::string>& expected,
                                    std::string_view key, bool weak) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "UPDATE devices SET approval_key = ?3, approval_key_weak = ?4 "
        "WHERE id = ?1 AND revoked_at IS NULL AND approval_key IS ?2");
    st.bind_all(id, expected, key, weak);
    st.run();
    return c.changes() == 1;
  });
}

// Handles three cases in one statement. A new id is inserted. A revoked phone is revived with the
// role 'full' and no approval key, so nothing granted before the revocation carries over. A phone
// that is still paired keeps its role and key, while its name, platform and times are refreshed
// and its feature flags return to 0 in both update cases.
void Store::record_device_pairing(std::string_view id, std::string_view name, std::string_view platform,
                                  bool proof_required) const {
  const int64_t now = now_ms();
  const bool changed = with([&](sql::Connection& c) {
    // Every SET expression reads the row as it was before the update, so the
    // role and key tests see the old revocation state.
    auto st = c.prepare(
        "INSERT INTO devices (id, name, platform, paired_at, last_seen_at, revoked_at, proof_required) "
        "VALUES (?1, ?2, ?3, ?4, ?4, NULL, ?5) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
        "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, revoked_at = NULL, "
        "collapse_hmac = 0, live_sealed = 0, command_len = 0, seal_v2 = 0, "
        "proof_required = excluded.proof_required, "
        "role = CASE WHEN devices.revoked_at IS NULL THEN devices.role ELSE 'full' END, "
        "approval_key = CASE WHEN devices.revoked_at IS NULL THEN devices.approval_key ELSE NULL END, "
        "approval_key_weak = CASE WHEN devices.revoked_at IS NULL THEN devices.approval_key_weak ELSE NULL END "
        "WHERE devices.revoked_at IS NOT NULL OR devices.proof_required = 0 OR excluded.proof_required = 1");
    st.bind_all(id, name, platform, now, proof_required);
    st.run();
    // The WHERE clause on the update skips the row in one case: the phone is not revoked, already
    // requires proof, and this pairing does not. Then changes() is 0.
    return c.changes() == 1;
  });
  // Thrown outside the callback, and nothing was written. This keeps a new pairing from lowering
  // an active phone's proof requirement.
  if (!changed) throw tw::Error("paired device requires stream proof");
}

// Checks and records in one UPDATE, so the decision and the write cannot drift apart. MAX makes
// the requirement one-way: a phone at 0 that connects with proof moves to 1, and from then on a
// connection without proof matches no row and returns false. An unknown or revoked phone also
// gives false.
bool Store::admit_proved_device(std::string_view id, std::string_view name, bool proved) const {
  const int64_t now = now_ms();
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "UPDATE devices SET last_seen_at = ?2, name = ?3, proof_required = MAX(proof_required, ?4) "
        "WHERE id = ?1 AND revoked_at IS NULL AND (proof_required = 0 OR ?4)");
    st.bind_all(id, now, name, proved);
    st.run();
    return c.changes() == 1;
  });
}

// The flag says whether the phone must prove itself; nullopt covers both unknown and revoked ids.
std::optional<std::pair<std::string, bool>> Store::paired_device_key(std::string_view id) const {
  return with([&](sql::Connection& c) -> std::optional<std::pair<std::string, bool>> {
    auto st = c.prepare("SELECT id, proof_required FROM devices WHERE id = ?1 AND revoked_at IS NULL");
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    return std::pair<std::string, bool>(st.text(0), st.int64(1) != 0);
  });
}

// A revoked phone gives nullopt just like an unknown one, so callers need no separate revocation
// check. A missing approval key stays an empty optional.
std::optional<DeviceAccess> Store::device_access(std::string_view id) const {
  return with([&](sql::Connection& c) -> std::optional<DeviceAccess> {
    auto st = c.prepare("SELECT role, approval_key, paired_at, platform FROM devices WHERE id = ?1 AND revoked_at IS NULL");
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    DeviceAccess a;
    a.role = parse_device_role(st.text(0));
    a.approval_key = st.opt_text(1);
    a.paired_at = st.int64(2);
    a.platform = st.text(3);
    return a;
  });
}

// The request time is stamped here, while expires_at is stored as the caller computed it.
void Store::record_pending_device(const PendingDevice& p) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO pending_devices (id, device_id, name, platform, at, number, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.bind_all(p.id, p.device_id, p.name, p.platform, now, p.number, p.expires_at);
    st.run();
  });
}

void Store::remove_pending_device(std::string_view id) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare("DELETE FROM pending_devices WHERE id = ?1");
    st.bind_all(id);
    st.run();
  });
}

// Drops every waiting request, whether or not it has expired.
void Store::clear_pending_devices() const {
  with([&](sql::Connection& c) { c.exec("DELETE FROM pending_devices"); });
}

}  // namespace tarnwell::store
