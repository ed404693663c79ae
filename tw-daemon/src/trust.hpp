#pragma once
// Command trust rules on the daemon side: which stored rule lets a shell
// command run without asking, the short history of commands the owner
// approved by hand, suggestions drawn from it, and the four trust methods
// ("trust.list", "trust.add", "trust.remove", "trust.dismiss").
//
// Everything is synchronous and runs on the calling task; each store call
// takes the store's lock for one statement or one short sequence, and no
// state is kept between calls. What a rule covers is decided by the pure
// rules of tw_protocol::trust.
//
// Errors: `find_match` and `approved_before` never fail (a store error means
// no rule and not approved); `record_approval` only logs (target
// "tarnwell::trust"). The rest throw tw::Error with the texts below or the
// store's own.
#include <optional>
#include <string>
#include <string_view>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/trust.hpp"

namespace tarnwell::trust {

using tw_protocol::trust::TrustList;
using tw_protocol::trust::TrustRule;

// How long hand approvals count for suggestions, and how many they need.
inline constexpr int64_t kSuggestionWindowMs = 7LL * 24 * 60 * 60 * 1000;
inline constexpr uint32_t kSuggestionApprovals = 3;
inline constexpr size_t kMaxSuggestions = 5;

// The rule that lets `command` run in exactly `folder`: a folder rule first,
// then a global rule; the newest matching rule of each kind. None for a
// command with shell control or on a store error.
std::optional<TrustRule> find_match(const store::Store& store, std::string_view folder, std::string_view command);

// Whether the owner approved this command in this folder within the kept
// history. Always false for a command with shell control, quotes or
// backslashes, or whose normal form is empty.
bool approved_before(const store::Store& store, std::string_view folder, std::string_view command);

// Notes one hand approval (normalised) and drops approvals older than eight
// days. Commands with shell control or nothing in them are not noted.
void record_approval(const store::Store& store, std::string_view folder, std::string_view command);

// Creates the rule for (folder, normalised command), or finds the existing
// one (unchanged), and writes the audit record "trust.add" either way. A
// missing or blank folder makes a global rule. Fails with "command is empty"
// or "commands with ; & | ` $( > < or line breaks cannot be trusted".
TrustRule add(const store::Store& store, const std::optional<std::string>& folder, std::string_view command,
              std::string_view source);

// All rules, newest first, and at most five suggestions: pairs approved three
// times or more in the last seven days, neither dismissed nor covered by a
// rule, most approved first.
TrustList list(const store::Store& store);

// Deletes a rule and writes the audit record "trust.remove"; fails with
// "no trust rule {id}" when none has that id.
void remove(const store::Store& store, std::string_view id);

// Never suggests (folder, normalised command) again. No audit record.
void dismiss(const store::Store& store, std::string_view folder, std::string_view command);

}  // namespace tarnwell::trust
