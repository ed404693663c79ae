// Element records and text helpers.
#include "tw-daemon/src/computer/records.hpp"

#include <array>
#include <cmath>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::computer {

namespace {

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the scalar value at `i` and its length; an ill-formed byte counts
// as one character that is not white space.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  if (p[0] < 0x80) {
    len = 1;
    return p[0];
  }
  len = tw::utf8_sequence_length(p, end);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = p[0] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

// Splits at runs of white space, calling f for each non-empty piece.
template <class F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = decode(s, i, len);
    if (is_space(c)) {
      if (start != std::string_view::npos) f(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) f(s.substr(start));
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    if (!is_space(decode(s, b, len))) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    std::size_t len;
    char32_t c = decode(s, k, len);
    if (k + len != e) c = 0xFFFD;  // a stray continuation byte
    if (!is_space(c)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string lower(std::string_view text) { return tw::lower_case(text); }

bool Rect::shows_in(const Rect& o) const {
  if (w <= 0 || h <= 0) return true;
  if (!(w > 1) || !(h > 1)) return false;
  return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
}

namespace {
constexpr std::array<std::string_view, 8> kFlagWords = {
    "focused", "disabled", "selected", "checked", "mixed", "expanded", "collapsed", "password"};
}

std::string_view flag_word(unsigned bit) { return bit < kFlagWords.size() ? kFlagWords[bit] : std::string_view{}; }

uint16_t flag_of(std::string_view word) {
  for (unsigned i = 0; i < kFlagWords.size(); ++i)
    if (kFlagWords[i] == word) return static_cast<uint16_t>(1u << i);
  if (word == "secure") return flag::secure;
  if (word == "editable") return flag::editable;
  return 0;
}

Keys parse_keys(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t plus = text.find('+', from);
    std::string_view piece = trim(text.substr(from, plus == std::string_view::npos ? std::string_view::npos : plus - from));
    if (!piece.empty()) {
      std::string p(piece);
      for (char& c : p)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      pieces.push_back(std::move(p));
    }
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  if (pieces.empty()) throw tw::Error("no key given");
  Keys keys;
  keys.key = std::move(pieces.back());
  pieces.pop_back();
  for (const std::string& p : pieces) {
    std::string_view m;
    if (p == "cmd" || p == "command")
      m = "cmd";
    else if (p == "win" || p == "meta" || p == "super")
      m = "super";
    else if (p == "alt" || p == "opt" || p == "option")
      m = "alt";
    else if (p == "ctrl" || p == "control")
      m = "ctrl";
    else if (p == "shift")
      m = "shift";
    else
      throw tw::Error("unknown modifier " + quote(p));
    keys.modifiers.emplace_back(m);
  }
  return keys;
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

std::string clip_text(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t chars = 0;
  bool cut = false;
  for_each_word(text, [&](std::string_view w) {
    if (cut) return;
    if (!out.empty()) {
      if (chars == max) {
        cut = true;
        return;
      }
      out.push_back(' ');
      ++chars;
    }
    std::size_t i = 0;
    while (i < w.size()) {
      if (chars == max) {
        cut = true;
        return;
      }
      std::size_t len;
      decode(w, i, len);
      out.append(w.substr(i, len));
      ++chars;
      i += len;
    }
  });
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

bool is_control(std::string_view r) {
  static constexpr std::array<std::string_view, 12> roles = {
      "button", "link", "textbox", "searchbox", "checkbox", "radio",
      "switch", "slider", "spinbutton", "combobox", "menuitem", "tab"};
  for (auto x : roles)
    if (x == r) return true;
  return false;
}

bool is_wrapper(std::string_view r) {
  static constexpr std::array<std::string_view, 8> roles = {
      "group", "pane", "layout", "generic", "section", "unknown", "scroll area", "split group"};
  for (auto x : roles)
    if (x == r) return true;
  return false;
}

}  // namespace tarnwell::computer
