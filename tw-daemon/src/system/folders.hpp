#pragma once
// The folder browser of the clients (`tarnwell::system`): `list_dir` lists
// the sub-folders of one folder and `search_dirs` finds folders by name,
// both confined to the folder roots of policy.hpp so a client never sees a
// folder outside home and the known project folders.
//
// Both are synchronous, keep no state and write nothing; they read the disk
// and (through `folder_roots`) the store, so a request runs each once on the
// blocking pool (handlers.hpp). Errors are tw::Error: "home folder is
// unavailable", store errors, "folder not found: {}", "folder is outside
// home and known projects", and for a listing "cannot read {}". Entries that
// cannot be read or resolved are left out silently.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/system.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::system {

// The search's fixed bounds: folders are read down to this depth below a
// starting folder, this many directory entries are examined at most, and
// at most this many results come back.
inline constexpr unsigned kSearchMaxDepth = 5;
inline constexpr std::size_t kSearchMaxEntries = 40'000;
inline constexpr std::size_t kSearchMaxResults = 100;

// Whether the search neither matches nor enters a folder of this name: a
// name starting with "." or one of 14 dependency, build, cache and media
// folder names (letter case significant).
bool search_skips(std::string_view name);

// The sub-folders of `path` ("~" expanded; absent or blank: the home
// folder), links followed through the picker (so a link out of the roots or
// a broken one is left out), names starting with "." left out, sorted by
// lower-cased name (stable). Listing the home folder also offers every other
// root. `parent` only when the parent lies inside a root.
tw_protocol::system::DirListing list_dir(const store::Store& store, const std::optional<std::string>& path);

// Folders under `root` ("~" expanded, not trimmed; absent: every root) whose
// lower-cased name contains the trimmed, lower-cased `query`, best first by
// (exact < prefix < contains, a git repository first; shallower; shorter
// path), at most `limit` (callers cap it; see SearchDirs::effective_limit).
// A blank query answers nothing before anything is read. The walk is
// breadth first, never follows links, and stops after 40,000 entries.
std::vector<tw_protocol::system::DirEntry> search_dirs(const store::Store& store, const std::optional<std::string>& root,
                                                       std::string_view query, std::size_t limit);

}  // namespace tarnwell::system
