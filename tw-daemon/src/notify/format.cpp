/*
 * Cuts free text down to short notification lines by dropping or joining its pieces. Most of it
 * rests on collapse: strip_markdown ends with it, clip starts with it, and first_sentence chains
 * first_line, strip_markdown and clip. command_preview goes its own way, because quotes and inner
 * white space must stay as written there. No state is kept between calls; first_line returns a
 * view into its argument, so that text must outlive the result.
 */
#include "tw-daemon/src/notify/format.hpp"

#include <deque>
#include <vector>

#include "tw-daemon/src/names.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"

namespace tarnwell::notify::format {
namespace {

// Calls `f(start, end)` for each run of non-white-space characters.
template <class F>
void for_each_word(std::string_view text, F f) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // Taken before next_code_point moves i, so a word's end leaves out the white space however
    // many bytes it has.
    const std::size_t at = i;
    const char32_t c = tw::next_code_point(text, i);
    if (tw::is_white_space(c)) {
      if (start != std::string_view::npos) f(start, at);
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end of the text has no white space after it to report it.
  if (start != std::string_view::npos) f(start, text.size());
}

}  // namespace

std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::size_t s, std::size_t e) {
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(s, e - s));
  });
  return out;
}

std::string_view first_line(std::string_view text) {
  // A carriage return before a line feed is white space, so trimming each
  // line removes it with the rest.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = tw::trim_unicode(text.substr(0, nl));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return text.substr(0, 0);
}

std::string strip_markdown(std::string_view text) {
  // Every character acted on is ASCII, and no byte of a multi-byte sequence
  // is, so a byte walk keeps the other characters intact.
  std::string kept;
  kept.reserve(text.size());
  bool after_bracket = false;
  bool in_target = false;
  for (const char c : text) {
    if (in_target) {
      // Without a closing ")" everything after the "](" is dropped.
      if (c == ')') in_target = false;
      after_bracket = false;
      continue;
    }
    if (c == '(' && after_bracket) {
      in_target = true;
      after_bracket = false;
      continue;
    }
    // Holds for the very next character only, so "[a] (b)" keeps its "(b)".
    after_bracket = c == ']';
    if (c == '#' || c == '*' || c == '[' || c == ']' || c == '_' || c == '`') continue;
    kept.push_back(c);
  }
  return collapse(kept);
}

std::string first_sentence(std::string_view text) {
  std::string plain = strip_markdown(first_line(text));
  const std::size_t stop = plain.find(". ");
  // "Done. Next step" has its stop at 4 and is cut to 5, "Done."; "v1.2 is out" stays whole.
  if (stop != std::string::npos) plain.resize(stop + 1);
  return clip(plain, 120);
}

std::string clip(std::string_view text, std::size_t limit) {
  std::string collapsed = collapse(text);
  if (tw::char_count(collapsed) <= limit) return collapsed;
  // Keeps limit - 1 below from wrapping around.
  if (limit == 0) return {};
  std::string kept = names::cut(collapsed, limit - 1);
  kept.append(kEllipsis);
  return kept;
}

std::string command_preview(std::string_view command, std::size_t limit) {
  const std::string_view trimmed = tw::trim_unicode(command);
  if (tw::char_count(trimmed) <= limit) return std::string(trimmed);

  // Tokens as a shell reader sees them, each the exact slice with its quotes
  // and backslashes, and its length in characters.
  struct Token {
    std::string_view text;
    std::size_t chars;
  };
  std::vector<Token> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t chars = 0;
  bool escaped = false;
  char32_t quote = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t at = i;
    const char32_t c = tw::next_code_point(trimmed, i);
    // White space inside quotes or after a backslash stays in its token; an unclosed quote makes
    // the whole rest one token.
    const bool separator = !escaped && quote == 0 && tw::is_white_space(c);
    if (separator) {
      if (start != std::string_view::npos) tokens.push_back({trimmed.substr(start, at - start), chars});
      start = std::string_view::npos;
      continue;
    }
    if (start == std::string_view::npos) start = at, chars = 0;
    ++chars;
    if (escaped) {
      escaped = false;
    } else if (c == U'\\') {
      escaped = true;
    } else if (quote == 0 && (c == U'\'' || c == U'"')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    }
  }
  if (start != std::string_view::npos) tokens.push_back({trimmed.substr(start), chars});

  std::vector<std::string_view> head;
  std::deque<std::string_view> tail;
  // Each token taken costs its length plus one space. For "git commit -m message" and limit 13, 1
  // + 3 + 7 + 2 = 13 fits and gives "git … message"; limit 12 leaves "git …".
  std::size_t used = 1;  // the ellipsis
  std::size_t front = 0;
  std::size_t back = tokens.size();  // one past the next token from the right
  while (front < back) {
    const std::size_t f = tokens[front].chars;
    if (used + 1 + f > limit) break;
    head.push_back(tokens[front++].text);
    // The last token left must not be taken again from the back.
    if (front == back) break;
    const std::size_t b = tokens[back - 1].chars;
    if (used + f + b + 2 > limit) break;
    tail.push_front(tokens[--back].text);
    used += f + b + 2;
  }

  std::string out;
  for (const auto t : head) {
    out.append(t);
    out.push_back(' ');
  }
  // Added even when every token fitted, which happens when only wide inner white space made the
  // command too long.
  out.append(kEllipsis);
  for (const auto t : tail) {
    out.push_back(' ');
    out.append(t);
  }
  return out;
}

std::optional<std::string> turkish_purpose(std::string_view description) {
  std::string_view t = tw::trim_unicode(description);
  while (t.ends_with('.')) t.remove_suffix(1);
  // Matched after the full stops are gone, since they would hide it. The text is not trimmed again
  // in between, so "istiyor ." with a space before the stop gives nothing.
  constexpr std::string_view kWants = " istiyor";
  while (t.ends_with(kWants)) t.remove_suffix(kWants.size());
  const std::string lower = tw::lower_case(t);
  if (lower.ends_with("mak") || lower.ends_with("mek")) return std::string(t);
  return std::nullopt;
}

}  // namespace tarnwell::notify::format
