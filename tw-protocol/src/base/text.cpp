/*
 * Trims, tests, counts and cuts text without copying it, and builds new strings for quoting and
 * word splitting. The trimming functions only narrow the view they were given, so their result
 * lives no longer than the caller's bytes. The character functions walk forward with
 * next_code_point, which moves the index on by at least one byte per call; that is what ends their
 * loops, invalid bytes included.
 */
#include "tw-protocol/src/base/text.hpp"

#include "tw-protocol/src/base/code_points.hpp"

namespace tw {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank_ascii(std::string_view text) { return trim_ascii(text).empty(); }

std::string_view trim_bytes(std::string_view text, std::string_view drop) {
  while (!text.empty() && drop.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return trim_bytes_end(text, drop);
}

std::string_view trim_bytes_end(std::string_view text, std::string_view drop) {
  while (!text.empty() && drop.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// One forward pass finds both ends, as UTF-8 is decoded from the front: begin is fixed at the
// first character that is not white space, and end moves past each such character. For " a b "
// begin is 1 and end stops at 4, giving "a b".
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (is_white_space(next_code_point(text, i))) continue;
    if (!seen) begin = at;
    seen = true;
    end = i;
  }
  return seen ? text.substr(begin, end - begin) : text.substr(0, 0);
}

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) end = i;
  return text.substr(0, end);
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

// With "héllo" and n = 2 the cut falls at byte 3, since é takes two bytes, and the flag is true.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) next_code_point(text, at);
  return {text.substr(0, at), at < text.size()};
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<std::vector<std::string>> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that '' or "" still yields an empty word.
  bool in_word = false;
  std::size_t i = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word.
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
        // A backslash before any other byte falls through and stays, so "\d" keeps both
        // characters.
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
  end_word();
  return words;
}

}  // namespace tw
