// Element records and text helpers.
#include "tw-daemon/src/computer/records.hpp"

#include <array>
#include <cmath>

#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::computer {

namespace {

// Splits at runs of white space, calling f for each non-empty piece.
template <class F>
void for_each_word(std::string_view s, F&& f) {
  // The decoder moves `i` past the code point, so `at` keeps the offset where it began and a
  // multi-byte space never leaks into a word. `start` is npos between words, which is why a run of
  // spaces calls `f` only once.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    if (tw::is_white_space(tw::next_code_point(s, i))) {
      if (start != std::string_view::npos) f(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that reaches the end has no space after it to trigger the call, so it is handed over
  // here. Empty or all-space text makes no call.
  if (start != std::string_view::npos) f(s.substr(start));
}

}  // namespace

std::string lower(std::string_view text) { return tw::lower_case(text); }

namespace {
constexpr std::array<std::string_view, 8> kFlagWords = {
    "focused", "disabled", "selected", "checked", "mixed", "expanded", "collapsed", "password"};
}

std::string_view flag_word(unsigned bit) { return bit < kFlagWords.size() ? kFlagWords[bit] : std::string_view{}; }

uint16_t flag_of(std::string_view word) {
  // The position in `kFlagWords` is the bit number, so "checked" at index 3 gives 8. Reordering
  // the table changes the bits of both functions.
  for (unsigned i = 0; i < kFlagWords.size(); ++i)
    if (kFlagWords[i] == word) return static_cast<uint16_t>(1u << i);
  if (word == "secure") return flag::secure;
  if (word == "editable") return flag::editable;
  return 0;
}

// The last non-empty piece becomes the key and the ones before it must be modifiers: " Ctrl +
// Shift+A" gives key "a" with "ctrl" and "shift".
Keys parse_keys(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t plus = text.find('+', from);
    std::string_view piece = tw::trim_unicode(text.substr(from, plus == std::string_view::npos ? std::string_view::npos : plus - from));
    if (!piece.empty()) {
      std::string p(piece);
      // Only ASCII letters are folded, so other characters in a key name keep their bytes.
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
  // Modifiers keep the order they were written in, and repeats stay. The key itself skips this
  // mapping, so "command" alone yields the key "command", not "cmd".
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

std::string clip_text(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t chars = 0;
  bool cut = false;
  // `for_each_word` cannot be stopped early, so `cut` turns the remaining calls into no-ops.
  for_each_word(text, [&](std::string_view w) {
    if (cut) return;
    if (!out.empty()) {
      // The joining space counts towards `max`. With "ab cd" and a `max` of 2, the limit is met
      // before the space is added and the result is "ab…".
      if (chars == max) {
        cut = true;
        return;
      }
      out.push_back(' ');
      ++chars;
    }
    std::size_t i = 0;
    while (i < w.size()) {
      // Testing before each character means text of exactly `max` characters gets no ellipsis. A
      // `max` of 0 turns any non-blank text into "…" alone.
      if (chars == max) {
        cut = true;
        return;
      }
      const std::size_t at = i;
      tw::next_code_point(w, i);
      out.append(w.substr(at, i - at));
      ++chars;
    }
  });
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

// Matching is exact and case-sensitive. A role such as "window" is in neither this list nor that
// of `is_wrapper`.
bool is_control(std::string_view r) {
  static constexpr std::array<std::string_view, 12> roles = {
      "button", "link", "textbox", "searchbox", "checkbox", "radio",
      "switch", "slider", "spinbutton", "combobox", "menuitem", "tab"};
  for (auto x : roles)
    if (x == r) return true;
  return false;
}

// "unknown" counts as a wrapper, and it is also the role the scripted desktop gives an element
// that names none.
bool is_wrapper(std::string_view r) {
  static constexpr std::array<std::string_view, 8> roles = {
      "group", "pane", "layout", "generic", "section", "unknown", "scroll area", "split group"};
  for (auto x : roles)
    if (x == r) return true;
  return false;
}

}  // namespace tarnwell::computer
