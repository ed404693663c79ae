#pragma once
// Every sentence the daemon shows a person about its agents, routines and
// host, in Turkish and in English: notification titles and bodies, the
// one-line summary of a live activity, the plain description of a
// permission request (`human`), the notice of a trusted command and the
// away-mode sentences.
//
// Each language has one string table (texts.cpp); every function takes the
// reader's language and the values to show and returns a new text. Nothing
// is stored, logged or looked up, except that `human` asks the away-mode
// safety tests (`Safety`). No function fails: empty texts and zero counts
// give a text too. Counts are written as plain decimal integers; English
// nouns take the singular exactly for a count of 1, Turkish nouns never
// change. Stored records carry Turkish: the agent manager words permission
// requests and trusted-command notices in Turkish, and readers translate
// them with `permission_sentence`, `legacy_permission_codes` and `human`.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/language.hpp"
#include "tw-protocol/src/system.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::notify {

// The wall-clock time of `ms` (milliseconds since the Unix epoch) as "HH:MM"
// in the computer's own time zone; empty for a date outside the years
// -262143 to 262142.
std::string local_hhmm(std::int64_t ms);

}  // namespace tarnwell::notify

namespace tarnwell::notify::texts {

using tw_protocol::language::Language;

// The permission codes, in table order (first match wins where it matters).
inline constexpr std::string_view kDeleteFiles = "delete_files";
inline constexpr std::string_view kOutsideProject = "outside_project";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kPushChanges = "push_changes";
inline constexpr std::string_view kInstallPackage = "install_package";
inline constexpr std::string_view kRunTests = "run_tests";
inline constexpr std::string_view kRunCommand = "run_command";
// The effect kind an install carries.
inline constexpr std::string_view kInstallEffect = "download_and_update_config";

// ---- Permission requests ----

// (title, body) of a permission request notification, by the tool detail's
// variant: a shell command (with the Turkish purpose of its description
// when it has one), an edit, a new file, an address, or the tool's name.
std::pair<std::string, std::string> permission(Language lang,
                                               const std::optional<tw_protocol::timeline::ToolDetail>& detail,
                                               std::string_view tool_name);

// The subtitles of a plan waiting for approval and of a question.
std::string plan_subtitle(Language lang);
std::string question_subtitle(Language lang);
// A question with its choices (1 to 3 shown; 0 or 4 and more: the question
// alone), within 110 characters.
std::string question_body(Language lang, std::string_view question, const std::vector<std::string>& options);

// "n steps: first, second, third…" from the plan's list lines, else the
// plan's plain text; within 110 characters.
std::string plan_body(Language lang, std::string_view plan);

// The sentence of permission code `kind` in `lang`; without a code, the
// translation of one of the fixed Turkish sentences. Any other text (an
// unknown code, an English or free sentence) comes back unchanged.
std::string_view permission_sentence(Language lang, const std::optional<std::string>& kind,
                                     std::string_view sentence);

// The away-mode safety tests that `human` asks. `standard()` gives away
// mode's own; tests pass fakes.
struct Safety {
  // The request would delete files.
  std::function<bool(const tw_protocol::timeline::PermissionItem&)> deletes;
  // The shell command is a test or lint run away mode may approve in `folder`
  // (working in `cwd` when given).
  std::function<bool(const std::string& command, const std::string& folder, const std::optional<std::string>& cwd)>
      command;
  // `path`, resolved against `folder` on disk, lies inside it.
  std::function<bool(const std::string& folder, const std::string& path)> inside;

  static Safety standard();
};

// The plain description of what a tool request would do, for the agent's
// folder `folder` (empty when unknown): its permission code, sentence and,
// for an install, its effect.
tw_protocol::timeline::PermissionHuman human(Language lang, const tw_protocol::timeline::PermissionItem& item,
                                             std::string_view folder);
tw_protocol::timeline::PermissionHuman human(Language lang, const tw_protocol::timeline::PermissionItem& item,
                                             std::string_view folder, const Safety& safety);

// Completes a description stored before codes existed: the code of a sentence
// of `lang`, and the effect kind of the install effect text.
void legacy_permission_codes(Language lang, tw_protocol::timeline::PermissionHuman& human);

// The timeline notice of a command that ran without asking because a trust
// rule covers it; the command clipped to 200 characters.
std::string trusted_notice(Language lang, std::string_view command);
// The words before the command in that notice.
std::string_view trusted_prefix(Language lang);

// ---- Turns ----

// "Done", with " · " and the duration when given.
std::string done_subtitle(Language lang, std::optional<std::uint64_t> duration_ms);
// The first sentence of the turn's summary and the number of changed files.
std::string done_body(Language lang, const std::optional<std::string>& summary, std::uint64_t files);
// The first line of the error and how to restart.
std::string failed_turn_body(Language lang, const std::optional<std::string>& error);
// "{provider} reached its usage limit.", with the local resume time "HH:MM".
std::string rate_body(Language lang, std::string_view provider_label, const std::optional<std::string>& resume);

// ---- Routines ----

std::string routine_output(Language lang, const std::optional<std::string>& output);
// Canceled, timed out (after `limit_secs`) or the error's first line; with a
// next attempt (ms since the epoch), its local time.
std::string routine_failure(Language lang, const std::optional<std::string>& error, bool canceled, bool timed_out,
                            std::uint64_t limit_secs, std::optional<std::int64_t> next_attempt_ms);
// `time_label` is the local "HH:MM" of the skipped run.
std::string skipped_body(Language lang, std::uint32_t count, std::string_view time_label);

// ---- Host and devices ----

std::string online_body(Language lang, std::uint64_t agents);
// Empty for 0 agents.
std::string offline_body(Language lang, std::uint64_t agents);
// "3 min · 2 files"; nothing without a duration and changed files.
std::optional<std::string> live_summary(Language lang, std::optional<std::uint64_t> duration_ms, std::uint64_t files);

// ---- Daily digest ----

std::string digest_body(Language lang, std::uint32_t turns, std::uint32_t errors, std::uint64_t files,
                        std::uint64_t tokens, double cost_usd);
std::string digest_subtitle(Language lang, std::uint64_t agents, std::uint64_t routines);

// ---- Notices ----

std::string updated_body(Language lang, const tw_protocol::system::ReleaseNote& note);
std::string disk_body(Language lang, std::uint64_t percent_used, std::uint64_t free_bytes);
// "512 MB", "1.5 GB" ("1,5 GB" in Turkish), "12 GB", "1.0 TB".
std::string bytes(Language lang, std::uint64_t count);

// ---- Away mode ----

// The finished tasks and the plans waiting for approval; empty when none.
std::string away_body(Language lang, const tw_protocol::away::AwaySummary& summary);
std::string summary_sentence(Language lang, std::uint64_t done, std::uint64_t waiting, std::uint64_t stopped);

// ---- Durations ----

// "45s", "12m", "1h 1m", "2h" (Turkish "45 sn", "12 dk", "1 sa 1 dk").
std::string duration(Language lang, std::uint64_t ms);

}  // namespace tarnwell::notify::texts
