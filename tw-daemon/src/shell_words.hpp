#pragma once
// Shell word splitting, for the rules that read a command an agent wants to
// run (away mode's safe steps, change tracking, the notifier's texts).
// Pure; never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::shell_words {

// Splits a command text into words by POSIX shell rules: blanks separate
// words; single quotes keep everything; double quotes keep everything but
// a backslash before $ ` " \ or a line feed; a backslash outside quotes
// keeps the next character (a backslash-newline joins lines); a "#" that
// starts a word starts a comment to the end of the line. Nothing is
// expanded ($, ~ and globs stay as written). Nothing for an unterminated
// quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(std::string_view text);

}  // namespace tarnwell::shell_words
