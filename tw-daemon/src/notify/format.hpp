#pragma once
// Shaping free text from agents (assistant messages, tool descriptions,
// shell commands, plans, errors) into a notification line: one line or one
// sentence, no markdown, collapsed white space, a bounded length, and
// commands shortened around the middle so that the program and its last
// arguments stay visible.
//
// Every length and limit counts characters (Unicode scalar values), never
// bytes; white space is the Unicode White_Space property; the ellipsis is the
// one character U+2026. All functions are pure and never fail; a byte that
// is not valid UTF-8 counts as one character and is kept as it is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::notify::format {

// "…" (U+2026).
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The first line that is not blank, trimmed of white space at both ends;
// lines end at line feeds (a carriage return before one belongs to the
// break). Empty when every line is blank. Borrows from `text`.
std::string_view first_line(std::string_view text);

// The runs of non-white-space characters of `text` joined by single spaces.
std::string collapse(std::string_view text);

// The first line without markdown, up to and including the first full stop
// that a space follows (only ". " ends a sentence here), clipped to 120.
std::string first_sentence(std::string_view text);

// Drops "#", "*", "[", "]", "_" and "`", and a link target: a "(" right
// after a "]" and everything up to and including the next ")". Then
// collapses white space ("[docs](#setup)" gives "docs", "foo_bar" "foobar").
std::string strip_markdown(std::string_view text);

// The collapsed text when it has at most `limit` characters; otherwise the
// longest run of whole leading words within `limit` - 1 characters followed
// by "…" (just "…" when the first word alone is too long; "" for limit 0).
// Never longer than `limit`, never cut inside a word.
std::string clip(std::string_view text, std::size_t limit);

// The trimmed command when it has at most `limit` characters (inner white
// space kept); otherwise whole shell tokens (quotes and escapes included,
// a quoted argument is one token) taken alternately from the front and the
// back around a "…". At most `limit` characters for a limit of 1 or more;
// a limit of 0 gives "…" for any command that is not blank.
std::string command_preview(std::string_view command, std::size_t limit);

// The Turkish infinitive of a description such as "Testleri çalıştırmak
// istiyor.": trimmed, trailing full stops and then trailing " istiyor"
// removed; given back as written when, lower-cased, it ends in "mak" or
// "mek", else nothing.
std::optional<std::string> turkish_purpose(std::string_view description);

}  // namespace tarnwell::notify::format
