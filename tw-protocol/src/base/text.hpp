#pragma once
// The one text toolkit: trimming, blank tests, counting and cutting by
// characters, quoting and shell word splitting. Two families of white space
// are kept apart because callers depend on which one they get:
// - ASCII white space: space, tab, line feed, vertical tab, form feed and
//   carriage return (C's `isspace` in the "C" locale), byte by byte;
// - Unicode white space (`is_white_space` of code_points.hpp), character by
//   character. A byte that starts no well-formed UTF-8 sequence is one
//   character (U+FFFD) that is not white space, so nothing invalid is ever
//   trimmed away and no multi-byte character is split.
// "Characters" are Unicode scalar values, walked as `next_code_point` walks
// them. Functions returning `std::string_view` borrow from their argument.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

// ---- ASCII white space

constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view text);

// Whether `text` is empty or only ASCII white space.
bool is_blank_ascii(std::string_view text);

// `text` without the bytes in `drop` at either end, or at its end only.
std::string_view trim_bytes(std::string_view text, std::string_view drop);
std::string_view trim_bytes_end(std::string_view text, std::string_view drop);

// ---- Unicode white space

// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// `text` without Unicode white space at its end.
std::string_view trim_unicode_end(std::string_view text);

// Whether `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);

// ---- characters

// How many characters `text` holds; a byte that starts no well-formed
// sequence counts as one.
std::size_t char_count(std::string_view text);

// The first `n` characters of `text` (never a part of a well-formed
// sequence), and whether more follow.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t n);

// ---- quoting and words

// The text in double quotes, backslashes then double quotes escaped.
std::string quote(std::string_view text);

// Splits a command text into words by POSIX shell rules: blanks separate
// words; single quotes keep everything; double quotes keep everything but
// a backslash before $ ` " \ or a line feed; a backslash outside quotes
// keeps the next character (a backslash-newline joins lines); a "#" that
// starts a word starts a comment to the end of the line. Nothing is
// expanded ($, ~ and globs stay as written). Nothing for an unterminated
// quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(std::string_view text);

}  // namespace tw
