#pragma once
// Trusted command rules: the wire records (the rules, suggestions and the
// params of the four trust methods) and the pure rules that decide which
// commands a rule covers. Everything here is a pure function of its inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::trust {

#define TW_TRUST_RECORD(Type)                           \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

struct TrustRule {
  std::string id;
  std::optional<std::string> cwd;  // null for a global rule
  std::string command;             // normalised
  std::string source;              // "phone", "manual", "remember"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::uint32_t uses = 0;
  bool operator==(const TrustRule&) const = default;
};
struct TrustSuggestion {
  std::string cwd;
  std::string command;
  std::uint32_t approvals = 0;
  bool operator==(const TrustSuggestion&) const = default;
};
struct TrustList {
  std::vector<TrustRule> rules;
  std::vector<TrustSuggestion> suggestions;
};

struct ListTrust {};
struct AddTrust {
  std::optional<std::string> cwd;  // missing or null: a global rule
  std::string command;
};
struct RemoveTrust { std::string id; };
struct DismissTrust { std::string cwd; std::string command; };

TW_TRUST_RECORD(TrustRule);
TW_TRUST_RECORD(TrustSuggestion);
TW_TRUST_RECORD(TrustList);
TW_TRUST_RECORD(ListTrust);
TW_TRUST_RECORD(AddTrust);
TW_TRUST_RECORD(RemoveTrust);
TW_TRUST_RECORD(DismissTrust);

#undef TW_TRUST_RECORD

// The words of `command` (runs of characters without Unicode white space)
// joined by single spaces; "" for a text of white space only. Invalid UTF-8
// is kept as it is.
std::string normalize_command(std::string_view command);

// True when the text holds anything that could chain, substitute or redirect
// commands: ";", "&", "|", "`", "$(", ">", "<", a line feed or a carriage
// return, anywhere (inside quotes too).
bool has_shell_control(std::string_view command);

// Whether a rule's normalised command covers a requested command: never for
// an empty rule or a command with shell control; otherwise the normalised
// command equals the rule or continues it after a space ("git status"
// covers "git  status -s", not "git statusx" nor "git").
bool command_matches(std::string_view rule_command, std::string_view command);

}  // namespace tw_protocol::trust
