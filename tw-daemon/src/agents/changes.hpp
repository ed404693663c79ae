#pragma once
// Which files an agent changed during its current piece of work, found with
// git without touching the user's repositories.
//
// When work begins, every git work tree the agent touches (its own folder,
// and folders its tool calls name) gets a baseline: the work tree, untracked
// files included, written as a git tree object through a private temporary
// index (`TempIndex`). At the end of each turn the work tree is recorded the
// same way and git compares the two trees. The state (`TurnChanges`) belongs
// to one actor task and is stored by it as JSON; only tree ids live there.
//
// Blocking vs. async: `run`, `work_tree`, `snapshot` and `compare` block and
// run on the blocking pool; the `TurnChanges` methods are awaited by the
// actor, each waiting at most 3 s for its worker (a worker that is late
// keeps running until its own git deadline and its result is dropped).
// Every git process runs without a process group of its own and is killed
// with SIGKILL when the step's deadline passes. Deadlines are on
// tw::SteadyClock, while the polling of a running git sleeps on the real
// clock: under a VirtualClock a git run neither moves time nor uses up its
// deadline by itself.
//
// Safety of every git run: file-system monitor and hooks off, optional
// locks off (the repository's index is never written), no terminal prompt,
// pathspecs literal, standard error discarded. Filter drivers named by a
// repository's own configuration are switched off for every run that reads
// the work tree or writes an index (status, read-tree, update-index and
// write-tree, which re-reads "racily clean" entries), so a repository the
// agent points at cannot make the daemon run its programs.
//
// Errors: nothing here throws for git or file-system trouble; every problem
// makes the result incomplete (an empty optional, `incomplete`, or an
// unknown count).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::agents::changes {

namespace fs = std::filesystem;
using tw_protocol::timeline::ChangedFile;
using tw_protocol::timeline::ToolDetail;
using Deadline = tw::SteadyClock::time_point;

// Limits.
inline constexpr std::chrono::seconds kStepLimit{3};       // per discovery, per observation
inline constexpr std::chrono::milliseconds kPoll{5};       // git exit polling
inline constexpr size_t kMaxGitOutput = 16u << 20;         // more fails the run
inline constexpr size_t kMaxStatusPaths = 3000;
inline constexpr uint64_t kMaxFileBytes = 4u << 20;        // one file in a snapshot
inline constexpr uint64_t kMaxSnapshotBytes = 16u << 20;   // all files of a snapshot
inline constexpr size_t kMaxRoots = 8;
inline constexpr size_t kMaxSeen = 3000;
inline constexpr size_t kMaxFiles = 200;                   // files listed per turn
inline constexpr int kMaxShellDepth = 3;

// The recorded state of one work tree.
struct Baseline {
  std::string tree;                  // git tree id
  std::vector<std::string> skipped;  // paths left out, byte order
  bool complete = false;             // listing not cut and nothing skipped
  bool operator==(const Baseline&) const = default;
};

// What changed in the work trees since the baseline.
struct Observation {
  std::vector<ChangedFile> files;
  uint32_t skipped = 0;  // changes that could not be reported
  bool complete = true;
  bool operator==(const Observation&) const = default;
};

// Root paths ordered component by component ("/a/b" before "/a-b").
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Configuration given to one git run on top of the repository's own
// (through GIT_CONFIG_COUNT, which, unlike "-c", takes any key as it is).
using ConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// A private index file "tw-index-<uuid v4>" in the system temp folder; the
// file and its ".lock" are deleted with the value (errors ignored).
class TempIndex {
 public:
  TempIndex();
  ~TempIndex();
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs "git -c core.fsmonitor=false -c core.hooksPath=/dev/null
// --literal-pathspecs -C <folder> <args>" (with GIT_INDEX_FILE = `index`
// when given, and `input` on standard input) until `deadline`. The standard
// output when git exited with status 0; nothing on any failure, a kill at
// the deadline, or more than 16 MiB of output.
std::optional<std::string> run(const fs::path& folder, const std::vector<std::string>& args,
                               const std::optional<fs::path>& index, const std::optional<std::string>& input,
                               Deadline deadline, const ConfigOverrides& config = {});

// The root of the git work tree holding `path` (or its nearest existing
// ancestor folder); nothing when there is none or git fails.
std::optional<std::string> work_tree(const fs::path& path, Deadline deadline);

// Records the work tree at `root` as a tree object; nothing on failure.
std::optional<Baseline> snapshot(const std::string& root, Deadline deadline);

// The changes of `root` since `baseline`, files in git's order; nothing on failure.
std::optional<Observation> compare(const std::string& root, const Baseline& baseline, Deadline deadline);

// Folders a shell command works in: `folder` first, then every "cd" target
// and every "git -C" folder, following "-c"/"-lc" command strings while
// `depth` is below 3. Duplicates are kept.
std::vector<std::string> shell_folders(std::string_view command, const std::string& folder, int depth);

// Folders a tool call touches: the parent of an absolute edit or write
// path, or the folders of a shell command (from its own folder, else the
// agent's).
std::vector<std::string> tool_folders(const ToolDetail& detail, const std::string& agent_folder);

// An agent's change-tracking state for its current piece of work.
struct TurnChanges {
  std::string work_id;  // empty in the default state
  bool incomplete = false;
  std::map<std::string, Baseline, PathLess> roots;
  std::set<std::string> seen;

  bool operator==(const TurnChanges&) const = default;

  // A new piece of work (fresh work id) with a baseline of the folder's root.
  static tw::Task<TurnChanges> begin(std::string agent_folder);
  // Adds baselines for the roots of folders not seen before in this work.
  tw::Task<void> discover(std::vector<std::string> folders);
  // Discovers a tool call's folders; a new root found this late marks the
  // work incomplete. True when the caller must save the state (roots or
  // the flag changed).
  tw::Task<bool> tool(ToolDetail detail, std::string agent_folder);
  // The files changed in all roots since their baselines (at most 200).
  tw::Task<Observation> observe() const;

  // Compact JSON: {"work_id","incomplete","roots":{root:{"tree","skipped",
  // "complete"}},"seen":[...]}.
  std::string to_json() const;
  // The stored state; the default state when the text does not parse or
  // lacks a key.
  static TurnChanges from_json(std::string_view text);
};

// The settings key of an agent's state.
std::string setting_key(std::string_view agent_id);

}  // namespace tarnwell::agents::changes
