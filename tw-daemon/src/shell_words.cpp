/*
 * Splits a command in one pass: each character either ends the current word, adds to it, or opens
 * a quoted stretch that is consumed up to its closing mark. Quoted and bare pieces that touch join
 * into one word, so a'b c'd gives the single word ab cd.
 */
#include "tw-daemon/src/shell_words.hpp"

namespace tarnwell::shell_words {

std::optional<std::vector<std::string>> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' yields an empty string, while a run of blanks yields
  // nothing.
  bool in_word = false;
  size_t i = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < text.size()) {
    const char c = text[i++];
    if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
    } else if (c == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i >= text.size()) return std::nullopt;
      const char n = text[i++];
      in_word = true;
      if (n != '\n') word.push_back(n);
    } else if (c == '\'') {
      const auto close = text.find('\'', i);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i, close - i));
      i = close + 1;
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char d = text[i++];
        if (d == '"') break;
        // Before any other character the backslash is an ordinary one and stays: "\d" in double
        // quotes gives both characters.
        if (d == '\\' && i < text.size() &&
            (text[i] == '$' || text[i] == '`' || text[i] == '"' || text[i] == '\\' || text[i] == '\n')) {
          if (text[i] != '\n') word.push_back(text[i]);
          ++i;
          continue;
        }
        word.push_back(d);
      }
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  // The last word has no blank after it to end it.
  end_word();
  return words;
}

}  // namespace tarnwell::shell_words
