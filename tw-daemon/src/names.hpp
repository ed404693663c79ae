#pragma once
// Short task names: at most 24 characters, distinct among the agents that are
// not archived. Lengths count Unicode scalar values, not bytes; words are the
// runs of non-whitespace characters between Unicode whitespace.
//
// These are the rules alone, used by the store (unique names), the agents
// and the notifier; a name is made from the first message at once
// (`fallback`), then by asking a small model (agents/naming.hpp), whose reply
// replaces it when `validate` accepts it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::names {

// Longest name a client shows.
inline constexpr std::size_t kNameLimit = 24;
// Longest folder label inside a uniqueness suffix.
inline constexpr std::size_t kFolderTagLimit = 12;

// The leading whole words of `text`, joined by single spaces, as many as fit
// in `max_chars`. Empty when the first word alone does not fit.
std::string cut(std::string_view text, std::size_t max_chars);

// A name of at most 24 characters that equals none of `taken` (exact byte
// comparison): the proposed name cut to 24 characters; when taken, the same
// followed by " · " and the folder label; when that is taken too (or nothing
// of the name fits beside the label), the name followed by " 2", " 3", ...
std::string unique(std::string_view name, std::string_view folder,
                   const std::vector<std::string>& taken);

// The folder's last component when it has one that is valid UTF-8, else "repo".
std::string repo(const std::filesystem::path& folder);

// The model-free name of a message: "PR #{n} inceleme" for a reference
// number or a pull/issue link, else up to three plain words of the text
// (no paths, options, code spans, numbers or stop words), first letter
// capitalised; else the folder word and the time label.
std::string fallback(std::string_view text, std::string_view folder_word, std::string_view time_label);

// The model's reply as a name: 2 to 4 words, at most 24 characters, only
// letters, digits, spaces, "#", "-" and "·", once quotes and full stops
// around it are trimmed. None when refused.
std::optional<std::string> validate(std::string_view reply);

}  // namespace tarnwell::names
