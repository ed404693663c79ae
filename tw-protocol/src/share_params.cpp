/*
 * Pairs the params structs of the share methods with tables of JSON keys, from which the macros at
 * the end define read_json and write_json. Required entries make a read fail when their key is
 * missing; the defaulted ones let the caller leave it out. The order of the entries is part of the
 * protocol: params may also arrive as a plain array, so moving an entry changes which value lands
 * in which member.
 */
#include "tw-protocol/src/share_params.hpp"

namespace tw_protocol::share {

namespace json = tw_protocol::json;
using json::defaulted;
using json::defaulted_optional;
using json::required;

namespace {
const json::Record<GetShare> kGetShare{"GetShare", {}};
const json::Record<ShareInvite> kShareInvite{"ShareInvite", {
    required<&ShareInvite::agent_id>("agent_id"),
    required<&ShareInvite::grants>("grants"),
    required<&ShareInvite::duration>("duration"),
    defaulted_optional<&ShareInvite::rules>("rules"),
}};
const json::Record<ShareJoin> kShareJoin{"ShareJoin", {required<&ShareJoin::invite>("invite")}};
const json::Record<ShareVerify> kShareVerify{"ShareVerify", {
    required<&ShareVerify::matches>("matches"),
    defaulted_optional<&ShareVerify::nickname>("nickname"),
    defaulted<&ShareVerify::remember>("remember"),
}};
// Version and grants are both required, so an acceptance that lacks either is refused instead of
// being read as version 0 or as everything off.
const json::Record<ShareAccept> kShareAccept{"ShareAccept", {
    required<&ShareAccept::rules_version>("rules_version"),
    required<&ShareAccept::grants>("grants"),
    defaulted_optional<&ShareAccept::folder>("folder"),
    defaulted_optional<&ShareAccept::provider>("provider"),
}};
const json::Record<ShareEndNow> kShareEndNow{"ShareEndNow", {}};
const json::Record<ShareDismiss> kShareDismiss{"ShareDismiss", {}};
// A missing minutes reads as 0, which lets a call carry just accept and id.
const json::Record<ShareExtend> kShareExtend{"ShareExtend", {
    defaulted<&ShareExtend::minutes>("minutes"),
    defaulted_optional<&ShareExtend::accept>("accept"),
    defaulted_optional<&ShareExtend::id>("id"),
}};
const json::Record<ShareSetRules> kShareSetRules{"ShareSetRules", {required<&ShareSetRules::text>("text")}};
// In array form filter is the second value, so something for session_id has to come before it.
const json::Record<GetShareLog> kGetShareLog{"GetShareLog", {
    defaulted_optional<&GetShareLog::session_id>("session_id"),
    required<&GetShareLog::filter>("filter"),
    defaulted_optional<&GetShareLog::before>("before"),
    defaulted_optional<&GetShareLog::limit>("limit"),
}};
const json::Record<ListSharePeers> kListSharePeers{"ListSharePeers", {}};
// The optional flags keep absent apart from false, while a missing forget simply reads as false.
const json::Record<UpdateSharePeer> kUpdateSharePeer{"UpdateSharePeer", {
    required<&UpdateSharePeer::key>("key"),
    defaulted_optional<&UpdateSharePeer::nickname>("nickname"),
    defaulted_optional<&UpdateSharePeer::remembered>("remembered"),
    defaulted_optional<&UpdateSharePeer::blocked>("blocked"),
    defaulted<&UpdateSharePeer::forget>("forget"),
}};
}  // namespace

TW_JSON_RECORD(GetShare, kGetShare)
TW_JSON_RECORD(ShareInvite, kShareInvite)
TW_JSON_RECORD(ShareJoin, kShareJoin)
TW_JSON_RECORD(ShareVerify, kShareVerify)
TW_JSON_RECORD(ShareAccept, kShareAccept)
TW_JSON_RECORD(ShareEndNow, kShareEndNow)
TW_JSON_RECORD(ShareDismiss, kShareDismiss)
TW_JSON_RECORD(ShareExtend, kShareExtend)
TW_JSON_RECORD(ShareSetRules, kShareSetRules)
TW_JSON_RECORD(GetShareLog, kGetShareLog)
TW_JSON_RECORD(ListSharePeers, kListSharePeers)
TW_JSON_RECORD(UpdateSharePeer, kUpdateSharePeer)

}  // namespace tw_protocol::share
