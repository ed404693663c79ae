#include "tw-protocol/src/push.hpp"

namespace tw_protocol::push {

namespace json = tw_protocol::json;
using json::nullable;
using json::required;

namespace {
const json::Enum<PushEnv> kPushEnv{"PushEnv", {"sandbox", "production"}};
const json::Record<RegisterPush> kRegisterPush{"RegisterPush", {
    nullable<&RegisterPush::language>("language"),
    required<&RegisterPush::apns_token>("apns_token"),
    required<&RegisterPush::env>("env"),
    required<&RegisterPush::topic>("topic"),
    required<&RegisterPush::phone_key>("phone_key"),
    required<&RegisterPush::content_key_b64>("content_key_b64"),
    required<&RegisterPush::ts>("ts"),
    required<&RegisterPush::sig>("sig"),
}};
const json::Record<PushStatus> kPushStatus{"PushStatus", {
    required<&PushStatus::active>("active"),
    nullable<&PushStatus::error>("error"),
}};
}  // namespace

TW_JSON_ENUM(PushEnv, kPushEnv)
TW_JSON_RECORD(RegisterPush, kRegisterPush)
TW_JSON_RECORD(PushStatus, kPushStatus)

}  // namespace tw_protocol::push
