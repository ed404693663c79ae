#include "tw-protocol/src/push_gateway.hpp"

namespace tw_protocol::push {

namespace json = tw_protocol::json;
using json::defaulted;
using json::nullable;
using json::omitted;
using json::required;

namespace {
const json::Enum<PushOutcome> kPushOutcome{"PushOutcome", {"sent", "unregistered"}};

const json::Record<GatewayLive> kGatewayLive{"GatewayLive", {
    omitted<&GatewayLive::alert>("alert"),
    omitted<&GatewayLive::sound>("sound"),
    required<&GatewayLive::event>("event"),
    required<&GatewayLive::token>("token"),
    required<&GatewayLive::timestamp>("timestamp"),
    required<&GatewayLive::content_state>("content_state"),
    omitted<&GatewayLive::attributes>("attributes"),
    omitted<&GatewayLive::stale_date>("stale_date"),
    omitted<&GatewayLive::dismissal_date>("dismissal_date"),
}};
const json::Record<GatewayRegister> kGatewayRegister{"GatewayRegister", {
    required<&GatewayRegister::phone_key>("phone_key"),
    required<&GatewayRegister::apns_token>("apns_token"),
    required<&GatewayRegister::env>("env"),
    required<&GatewayRegister::topic>("topic"),
    required<&GatewayRegister::ts>("ts"),
    required<&GatewayRegister::sig>("sig"),
}};
const json::Record<OfflinePayload> kOfflinePayload{"OfflinePayload", {
    required<&OfflinePayload::handle>("handle"),
    required<&OfflinePayload::key_id>("key_id"),
    required<&OfflinePayload::ciphertext_b64>("ciphertext_b64"),
    omitted<&OfflinePayload::seal_v2>("seal_v2"),
    required<&OfflinePayload::fallback_key>("fallback_key"),
    nullable<&OfflinePayload::collapse_id>("collapse_id"),
}};
const json::Record<GatewayPushResult> kGatewayPushResult{"GatewayPushResult", {
    required<&GatewayPushResult::outcome>("outcome"),
}};
const json::Record<GatewayRegistered> kGatewayRegistered{"GatewayRegistered", {
    required<&GatewayRegistered::handle>("handle"),
}};
const json::Record<HeartbeatAck> kHeartbeatAck{"HeartbeatAck", {
    nullable<&HeartbeatAck::fired_at>("fired_at"),
}};
const json::Record<Health> kHealth{"Health", {
    defaulted<&Health::seal_v2>("seal_v2"),
}};
}  // namespace

TW_JSON_ENUM(PushOutcome, kPushOutcome)
TW_JSON_RECORD(GatewayLive, kGatewayLive)
TW_JSON_RECORD(GatewayRegister, kGatewayRegister)
TW_JSON_RECORD(OfflinePayload, kOfflinePayload)
TW_JSON_RECORD(GatewayPushResult, kGatewayPushResult)
TW_JSON_RECORD(GatewayRegistered, kGatewayRegistered)
TW_JSON_RECORD(HeartbeatAck, kHeartbeatAck)
TW_JSON_RECORD(Health, kHealth)

namespace {
const json::Record<GatewayHeartbeat> kGatewayHeartbeat{"GatewayHeartbeat", {
    required<&GatewayHeartbeat::interval_s>("interval_s"),
    required<&GatewayHeartbeat::grace_s>("grace_s"),
    nullable<&GatewayHeartbeat::offline>("offline"),
}};
}  // namespace

TW_JSON_RECORD(GatewayHeartbeat, kGatewayHeartbeat)

// Written by hand: the one-byte priority has no codec in the field tables.
void write_json(json::Writer& w, const GatewayPush& v) {
  w.begin_object();
  w.plain_key("handle");
  w.string(v.handle);
  w.plain_key("push_type");
  write_json(w, v.push_type);
  w.plain_key("priority");
  w.number(static_cast<std::uint32_t>(v.priority));
  w.plain_key("expiration");
  write_json(w, v.expiration);
  w.plain_key("collapse_id");
  write_json(w, v.collapse_id);
  w.plain_key("interruption_level");
  if (v.interruption_level)
    write_json(w, *v.interruption_level);
  else
    w.null();
  w.plain_key("category");
  write_json(w, v.category);
  w.plain_key("sound");
  write_json(w, v.sound);
  w.plain_key("fallback_key");
  w.string(v.fallback_key);
  w.plain_key("key_id");
  w.string(v.key_id);
  w.plain_key("ciphertext_b64");
  w.string(v.ciphertext_b64);
  if (v.seal_v2) {
    w.plain_key("seal_v2");
    write_json(w, *v.seal_v2);
  }
  if (v.live) {
    w.plain_key("live");
    write_json(w, *v.live);
  }
  w.end_object();
}

}  // namespace tw_protocol::push
