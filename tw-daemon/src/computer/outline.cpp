// The non-generic parts of the outline and the refs.
#include "tw-daemon/src/computer/outline.hpp"

#include <fmt/format.h>

namespace tarnwell::computer {

std::atomic<uint64_t> LAST_REF{0};

// The view points into `info` and must not outlive it.
std::string_view node_text(const Info& info) {
  if (info.role == "text" && info.value && !tw::is_blank(*info.value)) return *info.value;
  return info.label;
}

// "ref=e12" loses "ref=" and then "e", leaving "12", which is read digit by digit as 1, then 12.
uint64_t parse_ref(std::string_view text) {
  std::string_view s = tw::trim_unicode(text);
  while (s.starts_with("ref=")) s.remove_prefix(4);
  while (s.starts_with("e")) s.remove_prefix(1);
  const char* cause = nullptr;
  uint64_t n = 0;
  std::string_view digits = s.starts_with("+") ? s.substr(1) : s;
  if (s.empty()) {
    cause = "cannot parse integer from empty string";
  } else if (digits.empty()) {
    cause = "invalid digit found in string";
  } else {
    for (char c : digits) {
      if (c < '0' || c > '9') {
        cause = "invalid digit found in string";
        break;
      }
      const auto d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently into another ref.
      // After 1844674407370955161 a 5 still fits, but a 6 does not.
      if (n > (UINT64_MAX - d) / 10) {
        cause = "number too large to fit in target type";
        break;
      }
      n = n * 10 + d;
    }
  }
  if (cause) throw tw::Error(quote(text) + " is not a ref; refs look like e12", {cause});
  return n;
}

// A button labelled Send with ref 12 gives `button "Send" [ref=e12]`.
std::string element_line(const Info& info, std::string_view label, uint64_t ref,
                         const std::optional<std::string_view>& shown) {
  std::string s = info.role;
  if (!label.empty()) {
    s.push_back(' ');
    s += quote(clip_text(label, 160));
  }
  s += fmt::format(" [ref=e{}]", ref);
  if (info.level) s += fmt::format(" [level={}]", *info.level);
  // Flags above bit 7 are never printed.
  for (unsigned bit = 0; bit < 8; ++bit)
    if (info.flags & (1u << bit)) {
      s += " [";
      s += flag_word(bit);
      s.push_back(']');
    }
  if (info.url) s += " [url=" + clip_text(*info.url, 200) + "]";
  if (shown && *shown != label) {
    s += ": ";
    s += clip_text(*shown, 200);
  }
  return s;
}

void append_run_text(std::string& line, std::string_view text) {
  std::string t = clip_text(text, 300);
  // Closing punctuation joins the preceding piece: "Hello" and then ", world" give "Hello, world"
  // without a space before the comma.
  if (t.empty() || std::string_view(",.:;!?)").find(t.front()) == std::string_view::npos) line.push_back(' ');
  line += t;
}

void append_run_link(std::string& line, std::string_view text, uint64_t ref) {
  std::string t = clip_text(text, 120);
  // Brackets are removed so that a label cannot end the `[text](eN)` form early; "a[1]" becomes
  // "a1".
  std::erase(t, '[');
  std::erase(t, ']');
  line += fmt::format(" [{}](e{})", t, ref);
}

}  // namespace tarnwell::computer
