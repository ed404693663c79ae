#include "tw-protocol/src/trust.hpp"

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

}  // namespace tw_protocol::trust
