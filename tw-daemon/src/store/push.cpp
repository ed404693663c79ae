// Push features of a device and the counter of its sealed payloads.
#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::store {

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
    return st.step() && st.int64(0) != 0;
  });
}

std::optional<int64_t> Store::next_push_counter(std::string_view device_id, std::string_view handle,
                                                std::string_view content_key) const {
  return with([&](sql::Connection& c) -> std::optional<int64_t> {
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
