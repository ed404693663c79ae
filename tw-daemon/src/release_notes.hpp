#pragma once
// Release notes: the daemon's own notes of its releases, and the start-up
// step that leaves word for the notifier's update notice when a new version
// starts. Clients read the notes with "server.release_notes" (`since`).
//
// The built-in table is a JSON text inside the program, read into records
// the first time it is used and then shared read-only; a text that cannot be
// read gives an empty table (nothing is logged). `record_start` writes the
// settings "update_announce" and "last_version"; a store error comes out of
// it as the store's `tw::Error`. Everything else never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/system.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::release_notes {

// The running version of the daemon.
inline constexpr std::string_view kRunningVersion = "1.0.0";

// The built-in notes, newest first.
const std::vector<tw_protocol::system::ReleaseNote>& NOTES();

// The built-in note whose version is exactly `version`, or none.
std::optional<tw_protocol::system::ReleaseNote> note_of(std::string_view version);

// Copies of the notes of the releases after `version` up to the running one,
// newest first; none when `version` cannot be read. Without a version: every
// note not newer than the running version (an unreadable one included).
std::vector<tw_protocol::system::ReleaseNote> since(const std::optional<std::string>& version);

// At start-up: when "last_version" is missing or names an older version and
// the table has a note for the running version, logs "updated; phones will
// be told" and writes the running version to "update_announce"; then writes
// the running version to "last_version" (unless it held it already). A
// previous version that is newer, cannot be read or is the same version
// spelt otherwise announces nothing. Store errors throw; a failed write of
// "update_announce" leaves "last_version" unwritten.
void record_start(const store::Store& store);

}  // namespace tarnwell::release_notes
