#pragma once
// Past sessions of Claude Code and Codex, read back from the logs those
// programs keep in the owner's home folder: a listing of sessions (newest
// first, each with a title) and one session read back as timeline content.
// Used to import past sessions and by the interest profile. Everything here is
// synchronous, blocking (file reads only), keeps no state and never writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw-protocol/src/timeline.hpp"

namespace tw_agent::transcript {

namespace fs = std::filesystem;
using tw_protocol::timeline::ItemKind;
using tw_protocol::timeline::ToolCall;

// One past session in a listing.
struct SessionMeta {
  std::string id;   // Claude Code: the file name without ".jsonl"; Codex: the thread id
  std::string cwd;  // working folder recorded in the log
  std::string title;  // 1 to 80 characters
  // Claude Code: the log's "entrypoint" (absent when none); Codex: the thread's "source".
  std::optional<std::string> origin;
  int64_t modified_ms = 0;  // the file's modification time
  bool operator==(const SessionMeta&) const = default;
};

// One item read back: its time (ms since the Unix epoch) and its content.
using TranscriptItem = std::pair<int64_t, ItemKind>;

// One past session read back. Items carry no ids, sequence numbers or turns.
struct Transcript {
  SessionMeta meta;
  std::vector<TranscriptItem> items;  // file order, the newest kItemCap at most
  std::optional<std::string> last_reply;
  uint32_t user_messages = 0;  // every user message of the file, also those cut off
};

// A reader keeps only this many of the newest items of a session.
inline constexpr std::size_t kItemCap = 600;

// ---- text rules shared by both readers ----

// The first non-blank line of a text, trimmed and cut to 80 characters; none
// when nothing is left.
std::optional<std::string> title_line(std::string_view text);
// What the owner typed, from the text of a user message: editor and reminder
// wrappers at the start are dropped; command records, hook output, caveats and
// interruption markers give none.
std::optional<std::string> owner_text(std::string_view text);
// `owner_text` of every text block of a content list, joined with "\n".
std::optional<std::string> owner_blocks(const nlohmann::json& blocks);
// Milliseconds of a UTC time written as date "T" time ("2025-01-02T03:04:05.12Z").
// Fields are not held to their calendar ranges; none when a piece does not
// parse or the result does not fit in 64 bits.
std::optional<int64_t> parse_ms(std::string_view text);
// Modification time of a file (links followed) in ms; none when it cannot be
// read or lies before 1970.
std::optional<int64_t> modified_ms(const fs::path& path);

// ---- Claude Code ----

// Sessions of `cwd` (of every folder without one), newest first, at most
// `limit`; sessions started through the SDK are left out. Never fails.
std::vector<SessionMeta> claude_list(const fs::path& home, const std::optional<std::string>& cwd, std::size_t limit);
// One session read back. Throws tw::Error: "not a Claude session id: {id}",
// "cannot read {folder}", "no Claude session {id}", "session {id} has no
// messages", or the system error of opening the file.
Transcript claude_read(const fs::path& home, std::string_view id);
// The folder of the projects folder that holds the sessions of `cwd`: ASCII
// letters and digits kept, every other character one "-".
std::string claude_project_dir_name(std::string_view cwd);

// ---- Codex ----

// Threads of `cwd` (of every folder without one), newest first, at most
// `limit`, titled by their thread names where Codex keeps one. Never fails.
std::vector<SessionMeta> codex_list(const fs::path& home, const std::optional<std::string>& cwd, std::size_t limit);
// One thread read back. Throws tw::Error: "not a Codex thread id: {id}", "no
// Codex session {id}", "Codex session {id} has no messages", or the system
// error of opening the file.
Transcript codex_read(const fs::path& home, std::string_view id);
// Thread names from the thread index and Codex's state database (which wins),
// as titles. Never fails.
std::map<std::string, std::string> codex_names(const fs::path& home);
// Rollout files (modification time, path) under the sessions folder, down to
// three folder levels, newest first.
std::vector<std::pair<int64_t, fs::path>> codex_files(const fs::path& home);
// The text blocks of a message item, joined with "\n".
std::optional<std::string> codex_text(const nlohmann::json& item);
// The shell tool call of a finished command item.
ToolCall codex_command(const nlohmann::json& item);

}  // namespace tw_agent::transcript
