#pragma once
// Release notes shown to clients ("server.release_notes"). The notes of
// each release ship with the self-updater; until they do, no release has
// notes to show. Synchronous, no state, never fails.
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/system.hpp"

namespace tarnwell::release_notes {

// The notes of the releases after `version` (of every release without one),
// newest first.
std::vector<tw_protocol::system::ReleaseNote> since(const std::optional<std::string>& version);

}  // namespace tarnwell::release_notes
