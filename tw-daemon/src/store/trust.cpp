// Command trust rules, the log of manual approvals and dismissed suggestions.
#include <limits>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::store {

namespace {

// Manual approvals older than this are pruned whenever one is recorded.
constexpr int64_t kApprovalKeptMs = 8LL * 24 * 60 * 60 * 1000;

// SQLite integers are signed 64-bit, so a stored count is checked before narrowing: -1 or
// 4294967296 throws instead of wrapping. The column index serves only the error text.
uint32_t to_u32(int64_t v, int col) {
  if (v < 0 || v > std::numeric_limits<uint32_t>::max())
    throw tw::errorf("integer {} out of range at index: {}", v, col);
  return static_cast<uint32_t>(v);
}


}  // namespace

std::vector<TrustRule> Store::trust_rules() const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT id, cwd, command, source, created_at, last_used_at, uses FROM trust_rules ORDER BY created_at DESC");
    std::vector<TrustRule> out;
    while (st.step()) {
      TrustRule r;
      r.id = st.text(0);
      std::string cwd = st.text(1);
      // Empty folder text is read back as an absent cwd, the form add_trust_rule compares against.
      if (!cwd.empty()) r.cwd = std::move(cwd);
      r.command = st.text(2);
      r.source = st.text(3);
      r.created_at = st.int64(4);
      r.last_used_at = st.opt_int64(5);
      r.uses = to_u32(st.int64(6), 6);
      out.push_back(std::move(r));
    }
    return out;
  });
}

TrustRule Store::add_trust_rule(const std::optional<std::string>& cwd, std::string_view command,
                                std::string_view source) const {
  // This id is used only if the insert adds a row. When the pair already exists, the stored rule
  // keeps its own id, source and created_at, and that rule is returned.
  const std::string id = tw::uuid_v7();
  // A global rule is stored as empty text because SQLite treats nulls as distinct in a unique key,
  // so null folders would never conflict and duplicates could pile up.
  const std::string folder = cwd.value_or(std::string());
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO trust_rules(id, cwd, command, source, created_at) VALUES (?1, ?2, ?3, ?4, ?5)\n"
         "ON CONFLICT(cwd, command) DO NOTHING")
        .bind_all(id, folder, command, source, now_ms())
        .run();
  });
  // An empty folder text and an absent folder are the same global rule.
  const std::optional<std::string> want = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
  // Reading the rules back covers both outcomes of the insert, new row or existing one. The
  // temporary list lives until the loop ends, so moving a rule out of it is valid.
  for (auto& r : trust_rules()) {
    if (r.cwd == want && r.command == command) return std::move(r);
  }
  throw tw::Error("rule vanished");
}

bool Store::remove_trust_rule(std::string_view id) const {
  return with([&](sql::Connection& c) {
    c.prepare("DELETE FROM trust_rules WHERE id = ?1").bind_all(id).run();
    // The change count belongs to the last statement on this connection, so it is read before
    // anything else runs there. False means no rule had this id.
    return c.changes() > 0;
  });
}

void Store::touch_trust_rule(std::string_view id) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    // The increment happens inside SQL, so no count is read and written back here. An unknown id
    // changes nothing.
    c.prepare("UPDATE trust_rules SET uses = uses + 1, last_used_at = ?2 WHERE id = ?1").bind_all(id, now).run();
  });
}

void Store::dismiss_trust(std::string_view cwd, std::string_view command) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    c.prepare("INSERT OR REPLACE INTO trust_dismissed(cwd, command, at) VALUES (?1, ?2, ?3)")
        .bind_all(cwd, command, now)
        .run();
  });
}

void Store::record_approval(std::string_view cwd, std::string_view command) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    c.prepare("INSERT INTO trust_approvals(cwd, command, at) VALUES (?1, ?2, ?3)").bind_all(cwd, command, now).run();
    // Pruning follows the insert and covers all folders and commands. A row exactly at the cutoff
    // stays, because the comparison is strict.
    c.prepare("DELETE FROM trust_approvals WHERE at < ?1").bind_all(saturating_sub(now, kApprovalKeptMs)).run();
  });
}

// Applies no age limit of its own: a row counts until a later record_approval prunes it.
bool Store::approved_command(std::string_view cwd, std::string_view command) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM trust_approvals WHERE cwd = ?1 AND command = ?2)");
    st.bind_all(cwd, command);
    st.step();
    return st.int64(0) != 0;
  });
}

// Counts approvals per exact folder and command pair, with since inclusive, and leaves out
// dismissed pairs. Asking further back than the pruning window finds only what record_approval has
// left. Equal counts are ordered by the latest approval.
std::vector<FrequentApproval> Store::frequent_approvals(int64_t since, uint32_t min_count) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT a.cwd, a.command, COUNT(*) AS n FROM trust_approvals a\n"
        "WHERE a.at >= ?1 AND NOT EXISTS\n"
        "(SELECT 1 FROM trust_dismissed d WHERE d.cwd = a.cwd AND d.command = a.command)\n"
        "GROUP BY a.cwd, a.command HAVING n >= ?2 ORDER BY n DESC, MAX(a.at) DESC");
    st.bind_all(since, min_count);
    std::vector<FrequentApproval> out;
    while (st.step()) out.push_back({st.text(0), st.text(1), to_u32(st.int64(2), 2)});
    return out;
  });
}

}  // namespace tarnwell::store
