#pragma once
// The log of a shared session: one line per thing that happened, written
// and signed by the computer it happened on (its writer), stored by both
// computers, each of which links its own copy into a hash chain so that a
// line changed, removed or reordered afterwards shows.
//
// A line's digest (`origin_digest`) is the labelled digest
// "tarnwell-share-log/1" of the session id, the writer, the writer's own
// line number, the time, the side the event concerns, the event name and
// the detail; the writer signs the 32 digest bytes with its session key.
// The chain hash (`chain_hash`) runs over the previous line's chain hash,
// the digest and the signature. Rows are the store's `share_log` rows; the
// client and wire forms are `ShareLogEntry` records (local form: local
// number, chain hash, `on` seen from the viewer; wire form: writer number,
// empty `prev`, the digest, `on` seen from the writer).
//
// Every append goes through `Store::share_log_append`: one "BEGIN
// IMMEDIATE" transaction under the store's lock with the line builder
// (digest, signature, chain hash) inside, so appends of local and received
// lines to one session are strictly ordered and leave no gap.
//
// Errors are tw::Error with the texts below ("bad session id", "log line is
// too long", ...); store failures pass through as the store raised them.
// An append that fails leaves the log as it was. `verify` never fails.
// Everything here is synchronous and may run on any thread (it blocks on the
// store's lock); call it from the blocking pool or under the share
// manager's lock as that manager's rules say.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/sas.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::share::log {

using sas::Bytes32;
using sas::Bytes64;
using tw_protocol::share::LogEvent;
using tw_protocol::share::LogFilter;
using tw_protocol::share::ShareLogEntry;
using tw_protocol::share::ShareLogPage;
using tw_protocol::share::ShareSide;

// A received or shown detail holds at most this many bytes.
inline constexpr std::size_t kMaxDetail = 2000;
// How far from the receiver's clock a received line may be dated, either way.
inline constexpr std::int64_t kMaxSkewMs = 86'400'000;

// The log's identity of a session, stored as the `state` of its
// `share_session` row: {"side","host":[32 integers],"guest":[32 integers]}.
struct Identity {
  ShareSide side = ShareSide::Host;  // this computer's side
  Bytes32 host{};                    // the host's session public key
  Bytes32 guest{};                   // the guest's session public key
  bool operator==(const Identity&) const = default;
};
// Compact JSON, keys in the order above.
std::string identity_text(const Identity& id);
// Reads it back: every key required, each key exactly 32 integers 0..255;
// failures are the JSON reader's errors or "invalid session key in log identity".
Identity read_identity(std::string_view text);

// Whether `id` is 1 to 64 ASCII letters, digits or "-".
bool valid_session_id(std::string_view id);

// ---- Digests ----

Bytes32 origin_digest(std::string_view session_id, ShareSide writer, std::uint64_t origin_seq, std::int64_t at,
                      ShareSide side, LogEvent event, std::string_view detail);
// The digest of a stored row; fails with "unknown writer", "unknown side" or
// "unknown event" when a column holds another word.
Bytes32 row_digest(const store::ShareLogRow& row);
Bytes32 chain_hash(const Bytes32& prev, const Bytes32& digest, const Bytes64& signature);

// The fields a writer gives a line.
struct Line {
  std::string session_id;
  ShareSide writer = ShareSide::Host;
  std::uint64_t origin_seq = 0;
  std::int64_t at = 0;
  ShareSide side = ShareSide::Host;  // the side the event concerns
  LogEvent event = LogEvent::Joined;
  std::string detail;
};
// The row that follows `last` (the session's last row, or none): the next
// local number, `prev` = its hash, the chain hash and the signature in lower
// case. Fails with "the log's last line is damaged" when `last`'s hash is
// not 64 hex digits.
store::ShareLogRow chained(const std::optional<store::ShareLogRow>& last, const Line& line, const Bytes32& digest,
                           const Bytes64& signature);

// ---- Forms ----

// The form sent to the other computer; "unknown writer", "unknown side",
// "unknown event" for a row holding other words.
ShareLogEntry wire_of(const store::ShareLogRow& row);
// The form shown to the clients of `viewer`; "unknown side", "unknown event".
ShareLogEntry entry_of(const store::ShareLogRow& row, ShareSide viewer);

// ---- Appending ----

struct Written {
  ShareLogEntry local;  // as this computer's clients see it
  ShareLogEntry wire;   // as it goes to the other computer
};
// Writes a line of this computer (`self`): numbered after its last line,
// the detail cut to 2000 bytes at a character boundary, signed with `key`.
Written append_local(const store::Store& store, std::string_view session_id, ShareSide self,
                     const keys::SessionKey& key, LogEvent event, ShareSide on, std::string_view detail,
                     std::int64_t at);
// Checks and stores a line received from the other computer (wire form),
// signed by `peer_key`; `now` is this computer's time in ms. True when it was
// stored now, false when the same line was already there.
bool append_remote(const store::Store& store, std::string_view session_id, ShareSide self, const Bytes32& peer_key,
                   const ShareLogEntry& entry, std::int64_t now);
// `writer`'s lines numbered above `since`, in their order, in wire form.
std::vector<ShareLogEntry> written_by(const store::Store& store, std::string_view session_id, ShareSide writer,
                                      std::uint64_t since);

// ---- Reading ----

// The stored `seq` of the first row of the session's log that fails the
// integrity walk, or nullopt when every row passes; a log that cannot be
// read fails at 0.
std::optional<std::int64_t> first_fault(const store::Store& store, std::string_view session_id,
                                        const Bytes32& host_key, const Bytes32& guest_key);
// Whether the session's stored log is intact (no rows is intact).
bool verify(const store::Store& store, std::string_view session_id, const Bytes32& host_key,
            const Bytes32& guest_key);
// One page, newest first, in the local form for `viewer`: lines below
// `before` (a value above the largest signed 64-bit number is no bound),
// `limit` lines (50 when none, 0 gives 1, at most 200); `has_older` when
// more matched. The page carries `intact` as given.
ShareLogPage page(const store::Store& store, std::string_view session_id, ShareSide viewer, LogFilter filter,
                  std::optional<std::uint64_t> before, std::optional<std::uint32_t> limit, bool intact);

}  // namespace tarnwell::share::log
