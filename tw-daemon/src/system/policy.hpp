#pragma once
// Which of the owner's folders may be used and shown (`tarnwell::system`).
//
// - `too_broad`: the folder-breadth rule that agent creation and job saving
//   apply before they accept a working folder (the root, ancestors of home,
//   system folders, the data folder and the like are refused).
// - `folder_roots`: the folders a client may browse and search: the home
//   folder, then the known working folders of agents and jobs that lie
//   outside every earlier root.
// - `picker_directory`: confines a folder a client picked to those roots.
// - `expand_home`: a leading "~" of a typed folder becomes the home folder.
//
// Paths compare by components ("/a/bc" does not start with "/a/b"), after
// resolving links, "." and ".." through the real-path call. The home folder
// is $HOME ("/" when unset) and the data folder `paths::daemon_home()`, both
// read at every call. Everything here is synchronous and keeps no state;
// `folder_roots` and `picker_directory` touch the disk (and the store), so
// request handlers run them on the blocking pool. `too_broad` and
// `expand_home` never fail; the others throw tw::Error with the texts below.
//
// This header needs nothing beyond the standard library: callers such as the
// agent manager include it for `too_broad` alone.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::store {
class Store;
}

namespace tarnwell::system {

namespace fs = std::filesystem;

// True when `folder` must not be a working folder. A folder that does not
// exist is never too broad (callers check existence themselves, with their
// own "folder does not exist: {}").
bool too_broad(std::string_view folder);

// The same rule with the home and data folders given (canonical where they
// could be resolved), so it can be exercised with any of them. In order, the
// first that decides: an unresolvable path is not too broad; home itself is
// not; "/" is; an ancestor of home is; the data folder and anything inside it
// are; home/Library and home/AppData themselves are; then the component
// rule of `too_broad_components`.
bool too_broad_in(const fs::path& folder, const fs::path& home, const fs::path& data);

// The component rule over a canonical absolute path's names, compared
// case-insensitively (full Unicode lower-casing): a first name "system" or
// "windows" at any depth, or a single name that is one of "library",
// "private", "volumes", "etc", "var", "usr", "bin", "dev", "home", "root",
// "sbin", "users", "programdata", "program files", "program files (x86)".
// A first name "private" followed by more is skipped (/private/var is judged
// as /var).
bool too_broad_components(const fs::path& canonical);

// "" gives an empty path; "~", "~/" and "~//x" the home folder (joined with
// "x"); "~name" the home folder joined with "name" (no other users' homes);
// anything else is returned as it is (relative stays relative).
fs::path expand_home(std::string_view text);

// The folder roots, computed afresh: the canonical home folder first, then
// the working folders of agents (archived too, newest updated first) and of
// jobs (agent jobs' folders and shell jobs' folders, oldest job first) that
// resolve, are folders, lie inside no earlier root and are not too broad.
// Fails with "home folder is unavailable" (with the system error as cause
// when home cannot be resolved, and bare when it resolves to "/"); store
// errors pass up unchanged.
std::vector<fs::path> folder_roots(const store::Store& store);

// The canonical form of `folder` when it lies inside one of `roots`.
// Fails with "folder not found: {folder}" (system error as cause) or
// "folder is outside home and known projects".
fs::path picker_directory(std::string_view folder, const std::vector<fs::path>& roots);

// Component-wise path relations used by the rules above: `path` equals
// `base` byte for byte or component for component, or has `base`'s
// components as a leading run of its own. An empty `base` contains nothing.
bool same_path(const fs::path& a, const fs::path& b);
bool path_starts_with(const fs::path& path, const fs::path& base);

}  // namespace tarnwell::system
