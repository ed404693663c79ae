#pragma once
// Safe steps of away mode: the tests that let an agent's permission request
// be approved without the owner while a phone is away with safe steps on
// (a test or lint run, a read, or an edit inside the project that deletes
// nothing), and the away periods such an approval counts in.
//
// The predicates hold no state and never fail: an I/O error, an unparsable
// command or an unexpected JSON shape counts as "not safe" (so `deletes`,
// `extra_permissions` and `runner_files_changed` answer true). They only read
// file status, except `runner_files_changed`, which walks the project and
// belongs on a blocking worker. `safe_sessions` and `away_edited` read the
// store and throw its tw::Error.
//
// The notification texts use `deletes`, `command` and `inside` to say in
// words what a request wants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::away {

// What a safe request is.
enum class SafeStep : std::uint8_t {
  Edit,  // an edit or a write inside the project
  Test,  // an allowed test or lint command
  Read,  // a read inside the project
};

// A running away period that allows safe steps: its phone and its start,
// which together name the period whose counters an approval moves.
struct SafeSession {
  std::string device_id;
  std::int64_t started_at = 0;
  bool operator==(const SafeSession&) const = default;
};

// The running periods of the paired phones, in the store's device order,
// when every one of them allows safe steps and none is past its `until`;
// none when no phone is away, or when one phone away vetoes (safe steps
// off, or overdue but not yet ended by the away clock).
std::optional<std::vector<SafeSession>> safe_sessions(const store::Store& store);

// True when a step of the agent resolved "away" at or after `since` was an
// edit or a write: a test run after it would run code nobody has seen.
bool away_edited(const store::Store& store, std::string_view agent_id, std::int64_t since);

namespace safe {

// `path` lies inside the absolute `folder`: both are resolved on disk
// (symbolic links followed; a path not there yet by its nearest existing
// ancestor) and compared component by component. False for a path with a
// NUL, "$", "~", a backslash or a ".." component.
bool inside(const std::string& folder, const std::string& path);

// The shell command is a test or lint run of the project in `folder`
// (working in `cwd` when given, which must lie inside it): one of a fixed
// set of runner prefixes followed only by harmless options and paths inside
// the project, with no shell operators anywhere in the text.
bool command(const std::string& command, const std::string& folder, const std::optional<std::string>& cwd);

// Every string under a path-naming key ("path", "cwd", "file_path", ...)
// anywhere in `input` lies inside `root`.
bool paths_inside(const tw_protocol::json::Value& input, const std::string& root);

// The text names a deletion ("/dev/null", a deleted-file header, or the
// quoted word "delete" or "remove"), letter case ignored.
bool deletion(std::string_view text);

// Some object in `value` removes text without replacing it, or sets
// "is_delete" or "delete" to true.
bool deletion_edit(const tw_protocol::json::Value& value);

// The request would delete files or content.
bool deletes(const tw_protocol::timeline::PermissionItem& item);

// Some object in `input` asks for network access or further permissions.
bool extra_permissions(const tw_protocol::json::Value& input);

// The step a request is when it is safe in `root`; none otherwise (plans and
// questions never are).
std::optional<SafeStep> classify(const tw_protocol::timeline::PermissionItem& item, const std::string& root);

// The file (a bare name or a path relative to the project) can change what
// an allowed test or lint command runs.
bool defines_runner(std::string_view path);

// A runner-defining file of the project or beside one of its ancestors
// changed at or after `since` - 2 s (ms since the epoch); also true when
// that cannot be established (an unresolvable root, more than 20,000
// entries in the walk). Reads the disk: run it on a blocking worker.
bool runner_files_changed(const std::string& root, std::int64_t since);

}  // namespace safe
}  // namespace tarnwell::away
