#pragma once
// The book of known computers: every computer met over the share link,
// keyed by its endpoint public key (64 hex digits, accepted in any case,
// stored lower case), with the name it claims, the owner's nickname, its
// session count, and the owner's remember and block choices.
//
// A blocked computer is never remembered: blocking clears the flag and
// remembering a blocked computer is refused. The book also warns when a
// key nobody has opened a session with claims the name of a nicknamed
// computer that has one (`key_change`).
//
// Every operation is a plain call on the store, which serialises its
// statements on its one connection; nothing here holds a lock or keeps
// state. Errors are tw::Error: "not a computer key" for a key that is not
// 64 hex digits (every operation), "unknown computer", "a blocked computer
// cannot be remembered", "computer vanished", and the store's own errors
// unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::share::peers {

inline constexpr std::size_t kClaimedNameLimit = 60;
inline constexpr std::size_t kNicknameLimit = 40;

// The row of `key`, or none.
std::optional<store::SharePeerRow> get(const store::Store& st, std::string_view key);
// Enters a newly met computer, or takes the name a known one claims now
// (cleaned to 60 characters); the row as stored.
store::SharePeerRow met(const store::Store& st, std::string_view key, std::string_view claimed_name,
                        std::int64_t now_ms);
// One more session, opened now.
void opened(const store::Store& st, std::string_view key, std::int64_t now_ms);
void set_remembered(const store::Store& st, std::string_view key, bool remembered);
// Stores the nickname cleaned to 40 characters and returns what was stored.
std::string rename(const store::Store& st, std::string_view key, std::string_view nickname);
// Blocks (and forgets the remember choice of) a computer, entering it
// blocked with empty names when it was never met.
void block(const store::Store& st, std::string_view key, std::int64_t now_ms);
// Lifts a block; nothing happens for a key not in the book.
void unblock(const store::Store& st, std::string_view key);
// Deletes an unblocked computer (true); a blocked one stays blocked and is
// only no longer remembered (false).
bool forget(const store::Store& st, std::string_view key);
// Every computer: those with a session first, latest first; then by first
// meeting, newest first; ties by key.
std::vector<tw_protocol::share::SharePeer> list(const store::Store& st);

// The warning for a key that no session was opened with, claiming the name
// of another computer the owner nicknamed, opened a session with and did not
// block; none otherwise.
std::optional<tw_protocol::share::KeyChange> key_change(const store::Store& st, std::string_view key,
                                                         std::string_view claimed_name);

tw_protocol::share::SharePeer to_protocol(const store::SharePeerRow& row);
// "ABCD EF01 … 7890": the first, second and last four characters of the key
// in upper case.
std::string fingerprint(std::string_view key);
// A name fit to show: controls, zero-width and direction marks and the byte
// order mark dropped, white space trimmed, at most `limit` characters
// (Unicode scalar values), trailing white space trimmed again.
std::string clean_name(std::string_view text, std::size_t limit);

}  // namespace tarnwell::share::peers
