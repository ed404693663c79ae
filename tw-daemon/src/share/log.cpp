// The shared session's log: digests, chain, the two append paths, the
// integrity walk and the pages.
#include "tw-daemon/src/share/log.hpp"

#include <algorithm>
#include <limits>

#include "tw-p2p/src/pairing.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::share::log {

namespace json = tw_protocol::json;
namespace ts = tw_protocol::share;
using store::ShareLogRow;
using ts::Where;

namespace {

constexpr std::uint32_t kPageDefault = 50;
constexpr std::uint32_t kPageMax = 200;

// The JSON form of `Identity`, keys as plain number lists; checked and
// turned into key bytes by `read_identity`.
struct IdentityRecord {
  ShareSide side = ShareSide::Host;
  std::vector<std::uint32_t> host;
  std::vector<std::uint32_t> guest;
};
const json::Record<IdentityRecord> kIdentity{"Identity", {
    json::required<&IdentityRecord::side>("side"),
    json::required<&IdentityRecord::host>("host"),
    json::required<&IdentityRecord::guest>("guest"),
}};
TW_JSON_RECORD(IdentityRecord, kIdentity)

std::vector<std::uint32_t> numbers_of(const Bytes32& key) { return {key.begin(), key.end()}; }

// Accepts exactly 32 numbers of 0 to 255. The range check comes before the cast, which would
// otherwise turn 256 into 0.
Bytes32 key_of(const std::vector<std::uint32_t>& numbers) {
  Bytes32 out{};
  if (numbers.size() != out.size()) throw tw::Error("invalid session key in log identity");
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (numbers[i] > 255) throw tw::Error("invalid session key in log identity");
    out[i] = static_cast<std::uint8_t>(numbers[i]);
  }
  return out;
}

ShareSide other(ShareSide s) { return s == ShareSide::Host ? ShareSide::Guest : ShareSide::Host; }

std::optional<ShareSide> side_of(std::string_view word) { return ts::parse_share_side(word); }

ShareSide writer_of(const ShareLogRow& row) {
  auto s = side_of(row.origin);
  if (!s) throw tw::Error("unknown writer");
  return *s;
}
ShareSide concerned_of(const ShareLogRow& row) {
  auto s = side_of(row.side);
  if (!s) throw tw::Error("unknown side");
  return *s;
}
LogEvent event_of(const ShareLogRow& row) {
  auto e = ts::parse_log_event(row.event);
  if (!e) throw tw::Error("unknown event");
  return *e;
}

std::string_view digest_view(const Bytes32& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The number of the next line, from a stored one; never wraps.
template <class N>
N next_after(N n) {
  if (n == std::numeric_limits<N>::max()) throw tw::Error("the log has no higher line number");
  return n + 1;
}

}  // namespace

std::string identity_text(const Identity& id) {
  return json::write_text(IdentityRecord{id.side, numbers_of(id.host), numbers_of(id.guest)});
}

Identity read_identity(std::string_view text) {
  const auto r = json::read_text<IdentityRecord>(text);
  return Identity{r.side, key_of(r.host), key_of(r.guest)};
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Digests ----

Bytes32 origin_digest(std::string_view session_id, ShareSide writer, std::uint64_t origin_seq, std::int64_t at,
                      ShareSide side, LogEvent event, std::string_view detail) {
  // The field order and the widths are part of the signed format: changing one changes the
  // digests, so stored signatures and the other computer's lines would no longer match. The 8
  // before each integer is its byte count.
  crypto_hash_sha256_state st;
  sas::begin(st, sas::kLogLabel);
  sas::prefixed(st, session_id);
  sas::prefixed(st, ts::to_string(writer));
  sas::raw_u32(st, 8);
  sas::raw_i64(st, static_cast<std::int64_t>(origin_seq));  // the same eight bytes, big-endian
  sas::raw_u32(st, 8);
  sas::raw_i64(st, at);
  sas::prefixed(st, ts::to_string(side));
  sas::prefixed(st, ts::to_string(event));
  sas::prefixed(st, detail);
  return sas::finish(st);
}

Bytes32 row_digest(const ShareLogRow& row) {
  // Covers what the writer signed and leaves out seq, prev and hash, which can differ between the
  // two computers' logs. So a received line gives the same digest here as at its writer.
  const ShareSide writer = writer_of(row);
  const ShareSide side = concerned_of(row);
  const LogEvent event = event_of(row);
  return origin_digest(row.session_id, writer, static_cast<std::uint64_t>(row.origin_seq), row.at, side, event,
                       row.detail);
}

Bytes32 chain_hash(const Bytes32& prev, const Bytes32& digest, const Bytes64& signature) {
  // The three parts have fixed sizes (32, 32 and 64 bytes), so no lengths are needed to separate
  // them. As each hash feeds the next, changing one line changes the hashes after it.
  crypto_hash_sha256_state st;
  sas::begin(st, sas::kChainLabel);
  sas::raw(st, prev);
  sas::raw(st, digest);
  sas::raw(st, signature);
  return sas::finish(st);
}

ShareLogRow chained(const std::optional<ShareLogRow>& last, const Line& line, const Bytes32& digest,
                    const Bytes64& signature) {
  ShareLogRow row;
  // The first line hashes over this initial prev and leaves row.prev unset; first_fault starts its
  // walk the same way. Later lines take both from the last row, whoever wrote it.
  Bytes32 prev{};
  if (last) {
    const auto decoded = sas::unhex32(last->hash);
    if (!decoded) throw tw::Error("the log's last line is damaged");
    prev = *decoded;
    row.seq = next_after(last->seq);
    row.prev = last->hash;
  } else {
    row.seq = 1;
  }
  row.hash = sas::hex(chain_hash(prev, digest, signature));
  row.sig = sas::hex(signature);
  row.session_id = line.session_id;
  row.at = line.at;
  row.origin = std::string(ts::to_string(line.writer));
  row.origin_seq = static_cast<std::int64_t>(line.origin_seq);
  row.side = std::string(ts::to_string(line.side));
  row.event = std::string(ts::to_string(line.event));
  row.detail = line.detail;
  return row;
}

// ---- Forms ----

ShareLogEntry wire_of(const ShareLogRow& row) {
  // The form sent to the other computer: numbered by the writer, with the line's digest as hash
  // instead of the chain hash, and prev left unset. append_remote recomputes that digest and links
  // the line into its own chain.
  const ShareSide writer = writer_of(row);
  const ShareSide side = concerned_of(row);
  ShareLogEntry e;
  e.session_id = row.session_id;
  e.seq = static_cast<std::uint64_t>(row.origin_seq);
  e.at = row.at;
  // Relative to the writer: a host line about the guest goes out as There, and append_remote on
  // the guest turns There back into the guest's side.
  e.on = side == writer ? Where::Here : Where::There;
  e.event = event_of(row);
  e.detail = row.detail;
  e.hash = sas::hex(row_digest(row));
  e.sig = row.sig;
  return e;
}

ShareLogEntry entry_of(const ShareLogRow& row, ShareSide viewer) {
  // The form shown on this computer: local number, chain hash and prev, with Here meaning the
  // viewer's side. The side a line concerns decides that, not who wrote it.
  const ShareSide side = concerned_of(row);
  ShareLogEntry e;
  e.session_id = row.session_id;
  e.seq = static_cast<std::uint64_t>(row.seq);
  e.at = row.at;
  e.on = side == viewer ? Where::Here : Where::There;
  e.event = event_of(row);
  e.detail = row.detail;
  e.prev = row.prev;
  e.hash = row.hash;
  e.sig = row.sig;
  return e;
}

// ---- Appending ----

Written append_local(const store::Store& store, std::string_view session_id, ShareSide self,
                     const keys::SessionKey& key, LogEvent event, ShareSide on, std::string_view detail,
                     std::int64_t at) {
  if (!valid_session_id(session_id)) throw tw::Error("bad session id");
  // The detail is cut before the digest is made, so the signature covers the text that is stored.
  // The 0 is replaced by the callback below.
  Line line{std::string(session_id), self, 0, at, on, event, std::string(tw_p2p::cut_utf8(detail, kMaxDetail))};
  auto row = store.share_log_append(session_id, ts::to_string(self), [&](const store::ShareLogTail& tail) {
    // Number and chain both come from the tail given to the callback, not from an earlier read. If
    // our last line is 4 and the log's last row is 9, the new line gets origin_seq 5 and seq 10.
    line.origin_seq = tail.writer_last ? next_after(static_cast<std::uint64_t>(tail.writer_last->origin_seq)) : 1;
    const Bytes32 digest =
        origin_digest(line.session_id, line.writer, line.origin_seq, line.at, line.side, line.event, line.detail);
    const auto signature = sas::unhex64(key.sign(digest));
    return std::optional<ShareLogRow>(chained(tail.last, line, digest, *signature));
  });
  return Written{entry_of(*row, self), wire_of(*row)};
}

// Returns true when the line was added and false when it was already held; a refused line throws.
// Session, size, date, digest and signature are checked before the store is touched.
bool append_remote(const store::Store& store, std::string_view session_id, ShareSide self, const Bytes32& peer_key,
                   const ShareLogEntry& entry, std::int64_t now) {
  if (!valid_session_id(session_id)) throw tw::Error("bad session id");
  if (entry.session_id != session_id) throw tw::Error("log line of another session");
  if (entry.seq == 0) throw tw::Error("log line numbers start at 1");
  if (entry.detail.size() > kMaxDetail) throw tw::Error("log line is too long");
  // Compared in unsigned 128-bit-free form: the difference of two i64 can
  // overflow, its magnitude as u64 cannot.
  const std::uint64_t skew = entry.at >= now ? static_cast<std::uint64_t>(entry.at) - static_cast<std::uint64_t>(now)
                                             : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(entry.at);
  // Unsigned subtraction also works across zero: at = 5 and now = -3 give 8. A difference of
  // exactly kMaxSkewMs passes.
  if (skew > static_cast<std::uint64_t>(kMaxSkewMs)) throw tw::Error("log line is dated too far from now");

  // Lines taken in here come from the other side, so its Here means the writer and its There means
  // us.
  const ShareSide writer = other(self);
  const ShareSide side = entry.on == Where::Here ? writer : self;
  // The digest is computed from the received fields, and the signature is checked over this result
  // rather than over the hash the entry claims.
  const Bytes32 digest = origin_digest(session_id, writer, entry.seq, entry.at, side, entry.event, entry.detail);
  const auto claimed = sas::unhex32(entry.hash);
  if (!claimed || *claimed != digest) throw tw::Error("log line does not match its digest");
  const auto signature = sas::unhex64(entry.sig);
  if (!keys::valid_key(peer_key) || !signature || !keys::verify_valid(peer_key, digest_view(digest), *signature))
    throw tw::Error("log line has a bad signature");

  const std::string_view writer_word = ts::to_string(writer);
  // A number beyond the signed range was never stored; the append below
  // refuses it as out of order.
  if (entry.seq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (auto stored = store.share_log_line(session_id, writer_word, static_cast<std::int64_t>(entry.seq))) {
      // A resent line is no error: the same number with the same digest is stored already. The
      // same number with another digest is refused, so a stored line is not replaced.
      if (row_digest(*stored) == digest) return false;
      throw tw::Error("log line number was used for another line");
    }
  }

  const Line line{std::string(session_id), writer, entry.seq, entry.at, side, entry.event, entry.detail};
  auto row = store.share_log_append(
      session_id, writer_word, [&](const store::ShareLogTail& tail) -> std::optional<ShareLogRow> {
        const std::uint64_t last =
            tail.writer_last ? static_cast<std::uint64_t>(tail.writer_last->origin_seq) : 0;
        // With last = 4, number 5 is added, 4 or lower is declined and 6 throws. The lookup above
        // ran outside the append, so a line stored in between ends here and gives false.
        if (entry.seq <= last) return std::nullopt;
        if (entry.seq != last + 1) throw tw::errorf("log line out of order: expected {}, got {}", last + 1, entry.seq);
        return chained(tail.last, line, digest, *signature);
      });
  return row.has_value();
}

std::vector<ShareLogEntry> written_by(const store::Store& store, std::string_view session_id, ShareSide writer,
                                      std::uint64_t since) {
  const std::string_view word = ts::to_string(writer);
  std::vector<ShareLogRow> mine;
  // since is exclusive: 3 selects the writer's lines from 4 on.
  for (auto& row : store.share_log(session_id))
    if (row.origin == word && row.origin_seq >= 0 && static_cast<std::uint64_t>(row.origin_seq) > since)
      mine.push_back(std::move(row));
  std::stable_sort(mine.begin(), mine.end(),
                   [](const ShareLogRow& a, const ShareLogRow& b) { return a.origin_seq < b.origin_seq; });
  std::vector<ShareLogEntry> out;
  out.reserve(mine.size());
  for (const auto& row : mine) out.push_back(wire_of(row));
  return out;
}

// ---- Reading ----

std::optional<std::int64_t> first_fault(const store::Store& store, std::string_view session_id,
                                        const Bytes32& host_key, const Bytes32& guest_key) {
  // Returns nullopt for an intact or empty log, 0 when the log cannot be read, and otherwise the
  // stored seq of the first failing row. The walk rebuilds what chained made, row by row, and
  // stops at the first difference.
  std::vector<ShareLogRow> rows;
  try {
    rows = store.share_log(session_id);
  } catch (const std::exception&) {
    return 0;
  }
  std::int64_t line = 0;
  std::int64_t host_count = 0, guest_count = 0;
  std::string prev_text;
  Bytes32 prev{};
  // Each writer's key is checked once, when its first line reaches the check.
  std::optional<bool> host_valid, guest_valid;
  for (const auto& row : rows) {
    auto fault = [&] { return std::optional<std::int64_t>(row.seq); };
    if (row.session_id != session_id) return fault();
    if (row.seq != line + 1) return fault();
    if (row.prev != prev_text) return fault();
    if (row.detail.size() > kMaxDetail) return fault();
    const auto writer = side_of(row.origin);
    if (!writer) return fault();
    // Each writer has its own count: rows by host, guest, host must carry origin_seq 1, 1, 2.
    std::int64_t& count = *writer == ShareSide::Host ? host_count : guest_count;
    ++count;
    if (row.origin_seq != count) return fault();
    Bytes32 digest;
    try {
      digest = row_digest(row);
    } catch (const std::exception&) {
      return fault();
    }
    const auto signature = sas::unhex64(row.sig);
    const Bytes32& key = *writer == ShareSide::Host ? host_key : guest_key;
    if (row.sig.size() != 128 || !signature) return fault();
    std::optional<bool>& key_valid = *writer == ShareSide::Host ? host_valid : guest_valid;
    // Filled at the writer's first line, so a bad key of a side that wrote nothing is no fault.
    if (!key_valid) key_valid = keys::valid_key(key);
    if (!*key_valid || !keys::verify_valid(key, digest_view(digest), *signature)) return fault();
    const Bytes32 hash = chain_hash(prev, digest, *signature);
    if (sas::hex(hash) != row.hash) return fault();
    prev_text = row.hash;
    prev = hash;
    line = row.seq;
  }
  return std::nullopt;
}

bool verify(const store::Store& store, std::string_view session_id, const Bytes32& host_key,
            const Bytes32& guest_key) {
  // An unreadable log counts as not verified, since first_fault answers 0 and not nullopt.
  return !first_fault(store, session_id, host_key, guest_key).has_value();
}

ShareLogPage page(const store::Store& store, std::string_view session_id, ShareSide viewer, LogFilter filter,
                  std::optional<std::uint64_t> before, std::optional<std::uint32_t> limit, bool intact) {
  // No limit gives 50 lines, 500 gives 200 and 0 gives 1.
  std::uint32_t size = limit.value_or(kPageDefault);
  if (size > kPageMax) size = kPageMax;
  if (size == 0) size = 1;

  std::optional<std::string> side;
  std::optional<std::vector<std::string>> events;
  switch (filter) {
    case LogFilter::All: break;
    // Selects by the side the line concerns, not by its writer, so it matches the rows entry_of
    // marks There.
    case LogFilter::There: side = std::string(ts::to_string(other(viewer))); break;
    case LogFilter::Blocked:
      events = std::vector<std::string>{"blocked", "mismatch", "invite_failed", "key_changed"};
      break;
  }
  // The stored numbers are signed: a bound above them all is no bound.
  std::optional<std::int64_t> below;
  if (before && *before <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    below = static_cast<std::int64_t>(*before);

  // Asks for one row more than the page holds: with size 50, a 51st row shows that older lines
  // exist and is then dropped.
  auto rows = store.share_log_page(session_id, side, events, below, size + 1);
  ShareLogPage out;
  out.intact = intact;
  out.has_older = rows.size() > size;
  if (out.has_older) rows.resize(size);
  out.entries.reserve(rows.size());
  for (const auto& row : rows) out.entries.push_back(entry_of(row, viewer));
  return out;
}

}  // namespace tarnwell::share::log
