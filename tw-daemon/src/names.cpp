/*
 * Builds and checks short names for pieces of work. `fallback` derives one from the request text,
 * `validate` accepts or refuses a proposed one, and `unique` changes a name until it differs from
 * those taken. Lengths are counted in code points, not bytes, and `cut` shortens by whole words,
 * so a shortened name does not end inside a word or a UTF-8 sequence. Text is decoded one code
 * point at a time, with ICU deciding what is a letter or a number.
 */
#include "tw-daemon/src/names.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::names {
namespace {

bool is_taken(const std::vector<std::string>& taken, std::string_view name) {
  return std::find(taken.begin(), taken.end(), name) != taken.end();
}

// Each continuation byte carries six bits. For U+011F, the shift by 6 leaves 4, giving 0xC4, and
// the low bits 0x1F give 0x9F.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Covers letter-like and other numbers too, such as Roman numeral signs and fractions, not just
// decimal digits.
bool is_numeric(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_quote_mark(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// The words of `text` (runs between Unicode white space).
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t p = i;
    if (tw::is_white_space(tw::next_code_point(text, p))) {
      i = p;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      p = i;
      if (tw::is_white_space(tw::next_code_point(text, p))) break;
      i = p;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The full upper-case mapping of one character.
std::string upper(char32_t c) {
  // Two units hold any code point in UTF-16, as a surrogate pair when needed. The target has room
  // for more because one character can become several: "ß" gives "SS".
  std::array<UChar, 2> src{};
  int32_t n = 0;
  UBool err = false;
  U16_APPEND(src.data(), n, 2, static_cast<UChar32>(c), err);
  std::array<UChar, 8> dst{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n, "", &status);
  std::string out;
  // A character that cannot be encoded or mapped is returned as it was.
  if (U_FAILURE(status) || err) {
    append_utf8(out, c);
    return out;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(dst.data(), i, len, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// "PR #{n} inceleme" for the digits right after `at` in `text`, if any.
std::optional<std::string> reference_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // A "#" or link without digits after it is not a reference, so the caller can go on looking.
  if (end == at) return std::nullopt;
  return cut("PR #" + std::string(text.substr(at, end - at)) + " inceleme", kNameLimit);
}

constexpr std::array<std::string_view, 12> kStopWords = {"et",   "bu",   "yap",    "ver",    "bir",   "şu",
                                                         "ile",  "gibi", "için",   "kullan", "lütfen", "çalıştır"};

// Trims, from both ends, the characters `drop` selects.
template <class Pred>
std::string_view trim_chars(std::string_view s, Pred drop) {
  while (!s.empty()) {
    std::size_t i = 0;
    if (!drop(tw::next_code_point(s, i))) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes back; a
    // broken sequence counts as its last byte alone.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    char32_t c = tw::next_code_point(s, i);
    // If decoding from `start` does not end exactly at the end of `s`, the tail is a broken
    // sequence: only its last byte is judged, as U+FFFD.
    if (i != s.size()) start = s.size() - 1, c = 0xFFFD;
    if (!drop(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

// Joins the words of `text` with single spaces while they fit in `max_chars`. With a limit of 8,
// "fix the  login" gives "fix the": 3, then 3 and a space make 7, and "login" would need 6 more. A
// first word longer than the limit gives an empty result.
std::string cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip whitespace, then take one word.
    std::size_t start = i;
    std::size_t probe = i;
    if (tw::is_white_space(tw::next_code_point(text, probe))) {
      i = probe;
      continue;
    }
    std::size_t chars = 0;
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t p = end;
      if (tw::is_white_space(tw::next_code_point(text, p))) break;
      end = p;
      ++chars;
    }
    const std::size_t need = out.empty() ? chars : chars + 1;
    if (used + need > max_chars) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, end - start));
    used += need;
    i = end;
  }
  return out;
}

// Tries the plain name, then the name with the folder, then numbers from 2. With "Fix login" taken
// and folder "web" the next tries are "Fix login · web" and "Fix login 2". The base is shortened
// to make room for the suffix, not the other way round.
std::string unique(std::string_view name, std::string_view folder,
                   const std::vector<std::string>& taken) {
  const std::string base = cut(name, kNameLimit);
  if (!is_taken(taken, base)) return base;

  const std::string tagged = " · " + cut(folder, kFolderTagLimit);
  std::string candidate = cut(base, kNameLimit - tw::char_count(tagged)) + tagged;
  // A leading space means the base was cut to nothing and only the folder tag is left, which is
  // not used as a name.
  if (!is_taken(taken, candidate) && candidate.front() != ' ') return candidate;

  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = " " + std::to_string(n);
    // The suffix is plain ASCII, so its byte size is its character count. The loop ends because
    // `taken` is finite and each number gives a new candidate.
    candidate = cut(base, kNameLimit - suffix.size()) + suffix;
    if (!is_taken(taken, candidate)) return candidate;
  }
}

std::string repo(const std::filesystem::path& folder) {
  // `filename()` of a path with a trailing slash is empty, so "/srv/app//" is reduced to
  // "/srv/app" first; a lone "/" stays and gives "repo".
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string last = std::filesystem::path(text).filename().string();
  if (last.empty() || last == "/" || !tw::is_utf8(last)) return "repo";
  return last;
}

// Takes the first source that yields a name: a number after "#" or in a link, up to three telling
// words, or the folder with the time. "lütfen README'yi düzelt" drops the stop word and the suffix
// after the apostrophe and gives "README düzelt", if that fits the limit.
std::string fallback(std::string_view text, std::string_view folder_word, std::string_view time_label) {
  // A reference number, then a pull request or issue link.
  for (std::size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1))
    if (auto name = reference_at(text, at + 1)) return *name;
  for (std::string_view pattern : {"/pull/", "/issues/", "/issue/"}) {
    const auto at = text.find(pattern);
    if (at == std::string_view::npos) continue;
    if (auto name = reference_at(text, at + pattern.size())) return *name;
  }
  // Code spans go.
  std::string plain;
  bool in_code = false;
  for (char c : text) {
    if (c == '`') {
      // A space stands in for the backtick so the words on either side of a span do not merge. An
      // unclosed backtick drops the rest of the text.
      plain += ' ';
      in_code = !in_code;
    } else if (!in_code) {
      plain += c;
    }
  }
  std::vector<std::string> kept;
  for (std::string_view w : words_of(plain)) {
    if (kept.size() == 3) break;
    // Paths, links and command-line options say little in a name, so such words are skipped whole.
    if (w.find('/') != std::string_view::npos || w.starts_with("-") || w.find("://") != std::string_view::npos)
      continue;
    // Quote marks survive this trim because the next step needs them to find where a suffix
    // starts.
    w = trim_chars(w, [](char32_t c) { return !is_alphabetic(c) && !is_numeric(c) && !is_quote_mark(c); });
    std::size_t end = 0;
    for (std::size_t i = 0; i < w.size();) {
      if (is_quote_mark(tw::next_code_point(w, i))) break;
      end = i;
    }
    w = w.substr(0, end);
    if (w.empty()) continue;
    bool digits_only = true;
    for (std::size_t i = 0; i < w.size() && digits_only;) digits_only = is_numeric(tw::next_code_point(w, i));
    if (digits_only) continue;
    const std::string lower = tw::lower_case(w);
    if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) continue;
    kept.emplace_back(w);
  }
  std::string joined;
  for (const auto& w : kept) joined += (joined.empty() ? "" : " ") + w;
  std::string name = cut(joined, kNameLimit);
  // Also empty when the first kept word alone is over the limit. The label is kept whole and the
  // folder shortened to fit beside it.
  if (name.empty()) {
    const std::string suffix = " · " + std::string(time_label);
    std::string folder = cut(folder_word, kNameLimit - tw::char_count(suffix));
    return (folder.empty() ? "repo" : folder) + suffix;
  }
  std::size_t i = 0;
  const char32_t first = tw::next_code_point(name, i);
  // "i" is given the dotted Turkish capital by hand; other letters go through `upper`.
  std::string head = first == U'i' ? std::string("İ") : upper(first);
  // Cut again because an upper-case mapping can be longer than the letter it replaces.
  return cut(head + name.substr(i), kNameLimit);
}

// Cleans the ends of a reply and accepts two to four words within the limit, else gives nothing.
// "\"Fix login.\"" loses its quotes and full stop in one pass and passes as "Fix login".
std::optional<std::string> validate(std::string_view reply) {
  auto space = [](char32_t c) { return tw::is_white_space(c); };
  std::string_view t = trim_chars(reply, space);
  t = trim_chars(t, [](char32_t c) { return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u201D' || c == U'.'; });
  t = trim_chars(t, space);
  const auto words = words_of(t).size();
  if (words < 2 || words > 4) return std::nullopt;
  if (tw::char_count(t) > kNameLimit) return std::nullopt;
  if (t.find('\n') != std::string_view::npos || t.find('\r') != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = tw::next_code_point(t, i);
    // Of all white space only the plain space is allowed, so a tab between words refuses the reply
    // although `words_of` splits on it.
    if (!(is_alphabetic(c) || is_numeric(c) || c == U' ' || c == U'#' || c == U'-' || c == U'\u00B7'))
      return std::nullopt;
  }
  return std::string(t);
}

}  // namespace tarnwell::names
