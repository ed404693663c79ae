/*
 * Gives the trust records their JSON keys and decides from text alone whether a rule covers a
 * requested command. command_matches first turns away whatever has_shell_control flags, then
 * passes the command through normalize_command and compares the result with the rule. The rule
 * itself is compared as given, so it has to be in normalised form already.
 */
#include "tw-protocol/src/trust.hpp"

#include "tw-protocol/src/base/code_points.hpp"

namespace tw_protocol::trust {

namespace json = tw_protocol::json;
using json::nullable;
using json::required;

namespace {
const json::Record<TrustRule> kTrustRule{"TrustRule", {
    required<&TrustRule::id>("id"),
    nullable<&TrustRule::cwd>("cwd"),
    required<&TrustRule::command>("command"),
    required<&TrustRule::source>("source"),
    required<&TrustRule::created_at>("created_at"),
    nullable<&TrustRule::last_used_at>("last_used_at"),
    required<&TrustRule::uses>("uses"),
}};
const json::Record<TrustSuggestion> kTrustSuggestion{"TrustSuggestion", {
    required<&TrustSuggestion::cwd>("cwd"),
    required<&TrustSuggestion::command>("command"),
    required<&TrustSuggestion::approvals>("approvals"),
}};
const json::Record<TrustList> kTrustList{"TrustList", {
    required<&TrustList::rules>("rules"),
    required<&TrustList::suggestions>("suggestions"),
}};
const json::Record<ListTrust> kListTrust{"ListTrust", {}};
const json::Record<AddTrust> kAddTrust{"AddTrust", {
    nullable<&AddTrust::cwd>("cwd"),
    required<&AddTrust::command>("command"),
}};
const json::Record<RemoveTrust> kRemoveTrust{"RemoveTrust", {required<&RemoveTrust::id>("id")}};
const json::Record<DismissTrust> kDismissTrust{"DismissTrust", {
    required<&DismissTrust::cwd>("cwd"),
    required<&DismissTrust::command>("command"),
}};
}  // namespace

TW_JSON_RECORD(TrustRule, kTrustRule)
TW_JSON_RECORD(TrustSuggestion, kTrustSuggestion)
TW_JSON_RECORD(TrustList, kTrustList)
TW_JSON_RECORD(ListTrust, kListTrust)
TW_JSON_RECORD(AddTrust, kAddTrust)
TW_JSON_RECORD(RemoveTrust, kRemoveTrust)
TW_JSON_RECORD(DismissTrust, kDismissTrust)

std::string normalize_command(std::string_view command) {
  std::string out;
  std::size_t i = 0;
  bool gap = false;
  while (i < command.size()) {
    const std::size_t start = i;
    // next_code_point moves i past the character, so start to i spans its bytes and they can be
    // copied unchanged.
    if (tw::is_white_space(tw::next_code_point(command, i))) {
      gap = true;
      continue;
    }
    // The space is written only once another word begins, so white space at either end leaves
    // none.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(command.substr(start, i - start));
  }
  return out;
}

bool has_shell_control(std::string_view command) {
  return command.find_first_of(";&|`><\n\r") != std::string_view::npos ||
         command.find("$(") != std::string_view::npos;
}

bool command_matches(std::string_view rule_command, std::string_view command) {
  // The raw command is tested because normalising would turn a line feed into a plain space and
  // hide it.
  if (rule_command.empty() || has_shell_control(command)) return false;
  const std::string normal = normalize_command(command);
  if (normal == rule_command) return true;
  // The size test keeps the index in range. For the rule "git status" (10 bytes), "git statusx"
  // has "x" at index 10 and fails.
  return normal.size() > rule_command.size() && normal.starts_with(rule_command) &&
         normal[rule_command.size()] == ' ';
}

}  // namespace tw_protocol::trust
