/*
 * Derives request prefixes from agent ids and decides whether a requested model and effort are
 * acceptable. Validation first refuses unsafe text, then compares each value with what the
 * provider offers, and falls back to a check of the id's form when nothing is listed. Refusals
 * leave as tw::Error, and no state is kept.
 */
#include "tw-agent/src/driver.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "tw-protocol/src/base/error.hpp"

namespace tw_agent {

std::string request_prefix(std::string_view word, std::string_view agent_id) {
  // These constants are the low halves of the 64-bit FNV-1a basis and prime, so the result equals
  // the low 32 bits of that hash. An empty id leaves the basis: "word-84222325-".
  uint32_t h = 0x84222325u;
  for (unsigned char c : agent_id) {
    h ^= c;
    h *= 0x1B3u;
  }
  return fmt::format("{}-{:08x}-", word, h);
}

namespace {

// True when the text is unsafe to pass as a model or effort argument.
bool unsafe_choice(std::string_view s) {
  // A leading "-" could be read as an option by the program receiving it.
  if (s.empty() || s.front() == '-') return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    // Two-byte sequences are decoded because U+0080 to U+009F are control characters too: C2 85
    // becomes 0x85 and is refused. Longer sequences encode none, so they are skipped whole.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      n = 3;
    } else if (c >= 0xF0) {
      n = 4;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

}  // namespace

void ensure_safe_selection(const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  if (model && unsafe_choice(*model)) throw tw::Error("invalid provider model");
  if (effort && unsafe_choice(*effort)) throw tw::Error("invalid reasoning effort");
}

bool looks_like_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '_') return false;
  return true;
}

void validate_selection_entries(const std::vector<SelectionEntry>& models, const std::optional<std::string>& model,
                                const std::optional<std::string>& effort) {
  ensure_safe_selection(model, effort);
  if (model) {
    bool ok = false;
    if (models.empty()) {
      ok = looks_like_id(*model);
    } else {
      for (const auto& m : models)
        if (m.id == *model) ok = true;
    }
    if (!ok) throw tw::Error("model is unavailable for this provider");
  }
  if (effort) {
    // Without a model, the default entries decide, or every entry if none is marked default. With
    // default A listing "low" and B listing "max", "max" is refused unless B is requested.
    std::vector<const SelectionEntry*> candidates;
    if (model) {
      for (const auto& m : models)
        if (m.id == *model) candidates.push_back(&m);
    } else {
      for (const auto& m : models)
        if (m.is_default) candidates.push_back(&m);
      if (candidates.empty())
        for (const auto& m : models) candidates.push_back(&m);
    }
    std::vector<std::string_view> known;
    for (const auto* c : candidates)
      for (const auto& e : c->efforts) known.push_back(e);
    bool ok = false;
    if (known.empty()) {
      ok = looks_like_id(*effort);
    } else {
      for (auto e : known)
        if (e == *effort) ok = true;
    }
    if (!ok) throw tw::Error("reasoning effort is unavailable for this model");
  }
}

}  // namespace tw_agent
