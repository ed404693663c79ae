#pragma once
// Short task names: at most 24 characters, distinct among the agents that are
// not archived. Lengths count Unicode scalar values, not bytes; words are the
// runs of non-whitespace characters between Unicode whitespace.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::notify::names {

// Longest name a client shows.
inline constexpr std::size_t kNameLimit = 24;
// Longest folder label inside a uniqueness suffix.
inline constexpr std::size_t kFolderTagLimit = 12;

// Number of characters (scalar values) of a UTF-8 text. A byte that does not
// start a valid sequence counts as one character.
std::size_t char_count(std::string_view text);

// True when the text holds nothing but Unicode white space (or nothing).
bool is_blank(std::string_view text);

// The leading whole words of `text`, joined by single spaces, as many as fit
// in `max_chars`. Empty when the first word alone does not fit.
std::string cut(std::string_view text, std::size_t max_chars);

// A name of at most 24 characters that equals none of `taken` (exact byte
// comparison): the proposed name cut to 24 characters; when taken, the same
// followed by " · " and the folder label; when that is taken too (or nothing
// of the name fits beside the label), the name followed by " 2", " 3", ...
std::string unique(std::string_view name, std::string_view folder,
                   const std::vector<std::string>& taken);

}  // namespace tarnwell::notify::names
