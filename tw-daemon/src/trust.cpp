/*
 * Answers whether a shell command may run without asking, from stored rules or from earlier
 * approvals by hand, and maintains both. Commands are normalised before they are stored or looked
 * up in the history, so the recording, lookup and dismissal functions agree on one spelling. The
 * two lookups turn store errors into a negative answer, whereas the functions that edit or list
 * rules let them reach the caller.
 */
#include "tw-daemon/src/trust.hpp"

#include <algorithm>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::trust {

namespace pure = tw_protocol::trust;

namespace {

constexpr std::string_view kTarget = "tarnwell::trust";

TrustRule to_wire(store::TrustRule r) {
  return TrustRule{std::move(r.id), std::move(r.cwd), std::move(r.command), std::move(r.source),
                   r.created_at,    r.last_used_at,   r.uses};
}

// Two passes let a folder rule win even over a newer global one; within a pass the order of
// `rules` decides. Folders are compared as plain text, so a rule for "/a" does not cover "/a/b".
std::optional<TrustRule> first_match(const std::vector<TrustRule>& rules, std::string_view folder,
                                     std::string_view command) {
  for (const auto& r : rules)
    if (r.cwd && *r.cwd == folder && pure::command_matches(r.command, command)) return r;
  for (const auto& r : rules)
    if (!r.cwd && pure::command_matches(r.command, command)) return r;
  return std::nullopt;
}

std::vector<TrustRule> all_rules(const store::Store& store) {
  std::vector<TrustRule> out;
  for (auto& r : store.trust_rules()) out.push_back(to_wire(std::move(r)));
  return out;
}

}  // namespace

std::optional<TrustRule> find_match(const store::Store& store, std::string_view folder, std::string_view command) {
  if (pure::has_shell_control(command)) return std::nullopt;
  try {
    return first_match(all_rules(store), folder, command);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool approved_before(const store::Store& store, std::string_view folder, std::string_view command) {
  // Quoted commands are refused only here: record_approval still notes them, so they can be
  // suggested as rules although the history never approves them.
  if (pure::has_shell_control(command) || command.find_first_of("\"'\\") != std::string_view::npos) return false;
  const std::string normal = pure::normalize_command(command);
  if (normal.empty()) return false;
  try {
    return store.approved_command(folder, normal);
  } catch (const std::exception&) {
    return false;
  }
}

void record_approval(const store::Store& store, std::string_view folder, std::string_view command) {
  if (pure::has_shell_control(command)) return;
  const std::string normal = pure::normalize_command(command);
  if (normal.empty()) return;
  try {
    // Must store the same normal form that approved_before looks up, or a recorded approval would
    // not be found.
    store.record_approval(folder, normal);
  } catch (const std::exception& e) {
    tw::log::warn(kTarget, "cannot record approval: {}", e.what());
  }
}

TrustRule add(const store::Store& store, const std::optional<std::string>& folder, std::string_view command,
              std::string_view source) {
  const std::string normal = pure::normalize_command(command);
  if (normal.empty()) throw tw::Error("command is empty");
  if (pure::has_shell_control(command))
    throw tw::Error("commands with ; & | ` $( > < or line breaks cannot be trusted");
  std::optional<std::string> cwd;
  // A folder of only spaces leaves `cwd` unset and so makes a global rule, which the audit text
  // below marks with "*".
  if (folder) {
    std::string t(tw::trim_unicode(*folder));
    if (!t.empty()) cwd = std::move(t);
  }
  TrustRule rule = to_wire(store.add_trust_rule(cwd, normal, source));
  store.audit("user", "trust.add", cwd.value_or("*") + " " + normal);
  return rule;
}

TrustList list(const store::Store& store) {
  TrustList out;
  out.rules = all_rules(store);
  // The window is 604,800,000 ms. A clock before 1970 counts as 0, which puts `since` below zero.
  const int64_t since = std::max<int64_t>(0, tw::now_ms()) - kSuggestionWindowMs;
  for (auto& c : store.frequent_approvals(since, kSuggestionApprovals)) {
    // Counts accepted suggestions only, so entries skipped below do not use up one of the five
    // places.
    if (out.suggestions.size() >= kMaxSuggestions) break;
    if (pure::has_shell_control(c.command)) continue;
    // An approval in "/a" is covered by a matching global rule or one for "/a", but not by one for
    // "/b".
    const bool covered = std::any_of(out.rules.begin(), out.rules.end(), [&](const TrustRule& r) {
      return (!r.cwd || *r.cwd == c.cwd) && pure::command_matches(r.command, c.command);
    });
    if (covered) continue;
    out.suggestions.push_back({std::move(c.cwd), std::move(c.command), c.count});
  }
  return out;
}

void remove(const store::Store& store, std::string_view id) {
  // Throwing here keeps a removal that did not happen out of the audit log.
  if (!store.remove_trust_rule(id)) throw tw::errorf("no trust rule {}", id);
  store.audit("user", "trust.remove", id);
}

void dismiss(const store::Store& store, std::string_view folder, std::string_view command) {
  // Normalised as in record_approval, so the dismissal names the same pair as the stored
  // approvals.
  store.dismiss_trust(folder, pure::normalize_command(command));
}

}  // namespace tarnwell::trust
