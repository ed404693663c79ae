#pragma once
// The driver front: the vocabulary shared by every agent driver (the options
// a driver starts from, one user turn, the events a driver reports) and the
// checks applied to a requested model and reasoning effort.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_agent {

// "<word>-<8 hex digits>-": the prefix under which a driver knows the
// requests its program sends it. The digits are the 32-bit FNV-1a hash of
// the agent id.
std::string request_prefix(std::string_view word, std::string_view agent_id);

// Refuses a model or effort that is empty, starts with "-" or holds a
// control character ("invalid provider model", "invalid reasoning effort").
// Absent values pass.
void ensure_safe_selection(const std::optional<std::string>& model, const std::optional<std::string>& effort);

// What selection checking needs of one offered model.
struct SelectionEntry {
  std::string id;
  std::vector<std::string> efforts;  // the listed efforts, then the default effort when there is one
  bool is_default = false;
};

// Checks a model and effort against a provider's offered models (which may
// be unknown, i.e. empty). Throws tw::Error with the refusal.
void validate_selection_entries(const std::vector<SelectionEntry>& models, const std::optional<std::string>& model,
                                const std::optional<std::string>& effort);

// True when `s` looks like a model or effort id: 1 to 64 bytes, first an
// ASCII letter or digit, then letters, digits and "-.:[]_".
bool looks_like_id(std::string_view s);

}  // namespace tw_agent
