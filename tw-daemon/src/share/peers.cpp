/*
 * Keeps the book of computers by turning each call into store statements. Keys pass through one
 * check that also lower-cases them, so a computer has one row however its key was typed. Names are
 * cleaned before they are stored, and cleaned and lower-cased again when compared. Rows leave
 * either raw, for the daemon's own use, or converted for the protocol with a short fingerprint.
 */
#include "tw-daemon/src/share/peers.hpp"

#include "tw-daemon/src/notify/format.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::share::peers {

namespace {

// The key in lower case; "not a computer key" unless 64 hex digits.
std::string checked(std::string_view key) {
  // The length is tested first, so the loop only has to judge the characters; 64 characters with a
  // single "g" still fail.
  if (key.size() != 64) throw tw::Error("not a computer key");
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw tw::Error("not a computer key");
  }
  return out;
}

// Covers TAB and line feed too, so a name stays on one line. The zero-width joiner also falls in
// these ranges, so a joined emoji comes apart into its single ones.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0x061C || c == 0xFEFF;
}

// Makes "ANNA " and "anna" equal, so case, outer spaces and invisible characters do not hide a
// reused name.
std::string comparable(std::string_view name) { return tw::lower_case(clean_name(name, kClaimedNameLimit)); }

}  // namespace

std::string clean_name(std::string_view text, std::size_t limit) {
  // Invalid bytes are repaired first, so the loop below steps over whole characters only.
  const std::string valid = tw::lossy_utf8(text);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t at = i;
    if (!dropped(tw::next_code_point(valid, i))) kept.append(valid, at, i - at);
  }
  // Trimmed again after the cut, which can land behind a space: "Anna Bell" with a limit of 5
  // gives "Anna " and then "Anna".
  return std::string(tw::trim_unicode_end(tw::first_chars(tw::trim_unicode(kept), limit).first));
}

std::string fingerprint(std::string_view key) {
  std::string upper(key);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Three groups of four need 12 characters; anything shorter would repeat characters, so it is
  // returned whole.
  if (upper.size() < 12) return upper;
  return upper.substr(0, 4) + " " + upper.substr(4, 4) + " " + std::string(notify::format::kEllipsis) + " " +
         upper.substr(upper.size() - 4);
}

tw_protocol::share::SharePeer to_protocol(const store::SharePeerRow& row) {
  tw_protocol::share::SharePeer p;
  p.key = row.key;
  p.fingerprint = fingerprint(row.key);
  p.nickname = row.nickname;
  p.claimed_name = row.claimed_name;
  // Being met is not enough: a computer counts as known only once a session was opened with it.
  p.known = row.sessions != 0;
  p.remembered = row.remembered;
  p.blocked = row.blocked;
  p.sessions = row.sessions;
  p.first_seen = row.first_seen;
  p.last_session = row.last_session;
  return p;
}

std::optional<store::SharePeerRow> get(const store::Store& st, std::string_view key) {
  return st.share_peer(checked(key));
}

store::SharePeerRow met(const store::Store& st, std::string_view key, std::string_view claimed_name,
                        std::int64_t now_ms) {
  const std::string k = checked(key);
  st.share_peer_met(k, clean_name(claimed_name, kClaimedNameLimit), now_ms);
  // Read back because the stored row may hold more than was passed in, such as an earlier nickname
  // and session count.
  std::optional<store::SharePeerRow> row = st.share_peer(k);
  if (!row) throw tw::Error("computer vanished");
  return std::move(*row);
}

void opened(const store::Store& st, std::string_view key, std::int64_t now_ms) {
  if (!st.share_peer_opened(checked(key), now_ms)) throw tw::Error("unknown computer");
}

void set_remembered(const store::Store& st, std::string_view key, bool remembered) {
  const std::string k = checked(key);
  if (st.share_peer_remember(k, remembered)) return;
  // A refused update has two possible causes; this lookup tells a missing row from a blocked one.
  if (!st.share_peer(k)) throw tw::Error("unknown computer");
  throw tw::Error("a blocked computer cannot be remembered");
}

std::string rename(const store::Store& st, std::string_view key, std::string_view nickname) {
  const std::string k = checked(key);
  std::string clean = clean_name(nickname, kNicknameLimit);
  if (!st.share_peer_rename(k, clean)) throw tw::Error("unknown computer");
  return clean;
}

void block(const store::Store& st, std::string_view key, std::int64_t now_ms) {
  st.share_peer_block(checked(key), now_ms);
}

void unblock(const store::Store& st, std::string_view key) { st.share_peer_unblock(checked(key)); }

bool forget(const store::Store& st, std::string_view key) { return st.share_peer_forget(checked(key)); }

std::vector<tw_protocol::share::SharePeer> list(const store::Store& st) {
  std::vector<tw_protocol::share::SharePeer> out;
  for (const store::SharePeerRow& row : st.share_peers()) out.push_back(to_protocol(row));
  return out;
}

// Looks for a familiar name under a new key. If "Anna" has a nickname and two sessions, an
// unopened key claiming "anna" yields her nickname, both fingerprints and her last session.
std::optional<tw_protocol::share::KeyChange> key_change(const store::Store& st, std::string_view key,
                                                         std::string_view claimed_name) {
  const std::string k = checked(key);
  // A key with a session of its own is already known, so it may share a name without a warning.
  if (const auto own = st.share_peer(k); own && own->sessions != 0) return std::nullopt;
  const std::string name = comparable(claimed_name);
  // Without this, a name that is empty after cleaning would match every row whose claimed name is
  // empty.
  if (name.empty()) return std::nullopt;
  for (const store::SharePeerRow& row : st.share_peers()) {
    if (row.key == k || row.sessions == 0 || row.blocked || row.nickname.empty()) continue;
    if (comparable(row.claimed_name) != name) continue;
    return tw_protocol::share::KeyChange{row.nickname, fingerprint(row.key), fingerprint(k), row.last_session};
  }
  return std::nullopt;
}

}  // namespace tarnwell::share::peers
