#pragma once
// The safety tests of away mode that the permission texts share: whether a
// request deletes files, whether a shell command is a test or lint run away
// mode may approve by itself, and whether a path lies inside the project.
// None of them fails: anything that cannot be decided counts as "no".
//
// Until away mode's own rules land, `deletes` and `command` answer "no"
// (the permission texts still recognise deletions by their own rules) and
// `inside` resolves both paths on disk.
#include <optional>
#include <string>

#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::away::safe {

// The request would delete files (its input or edit details show a deletion).
bool deletes(const tw_protocol::timeline::PermissionItem& item);

// The shell command is a test or lint run of the project in `folder`
// (working in `cwd` when given).
bool command(const std::string& command, const std::string& folder, const std::optional<std::string>& cwd);

// `path`, resolved against `folder` on disk (symbolic links followed), lies
// inside `folder`. False for an empty or relative folder and for a path that
// cannot be resolved.
bool inside(const std::string& folder, const std::string& path);

}  // namespace tarnwell::away::safe
