#pragma once
// The records exchanged with the push gateway: the bodies the daemon sends
// (`GatewayPush` with its `GatewayLive`, `GatewayRegister`,
// `GatewayHeartbeat` with its `OfflinePayload`s) and the replies it reads
// (`GatewayPushResult` and its `PushOutcome`, `GatewayRegistered`,
// `HeartbeatAck`, `Health`).
//
// Sent records are written as compact JSON with a fixed key order; each
// optional field is either left out or written as null, as noted beside it.
// Replies are read with the strict reader: unknown keys are skipped, and a
// JSON array holding the fields in order is accepted as well. A read failure
// is a `json::ReadError`; writing cannot fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push.hpp"

namespace tw_protocol::push {

// The live-activity part of a "liveactivity" push.
struct GatewayLive {
  std::optional<bool> alert;  // left out when absent; false: no alert
  std::optional<bool> sound;  // left out when absent; false: no sound
  std::string event;          // "start", "update" or "end"
  std::string token;          // push-to-start token ("start") or the activity's update token
  std::uint64_t timestamp = 0;            // Unix seconds at which the state was built
  json::Value content_state;              // the phone's content state
  std::optional<json::Value> attributes;  // left out when absent; "start" only
  std::optional<std::uint64_t> stale_date;      // left out when absent
  std::optional<std::uint64_t> dismissal_date;  // left out when absent
};

// Body of POST /v1/push.
struct GatewayPush {
  std::string handle;
  PushType push_type = PushType::Alert;
  std::uint8_t priority = 10;
  std::optional<std::uint64_t> expiration;                  // null when absent
  std::optional<std::string> collapse_id;                   // null when absent
  std::optional<InterruptionLevel> interruption_level;      // null when absent
  std::optional<std::string> category;                      // null when absent
  std::optional<std::string> sound;                         // null when absent
  std::string fallback_key;
  std::string key_id;          // 16 lower-case hex characters naming the content key
  std::string ciphertext_b64;  // the sealed payload, standard base64 with padding
  std::optional<SealV2> seal_v2;     // left out when absent
  std::optional<GatewayLive> live;   // left out when absent
};

// Body of POST /v1/register, as the phone's registration gave it.
struct GatewayRegister {
  std::string phone_key;
  std::string apns_token;
  PushEnv env = PushEnv::Sandbox;
  std::string topic;
  std::uint64_t ts = 0;
  std::string sig;
};

// One pre-sealed went-offline notice for one phone.
struct OfflinePayload {
  std::string handle;
  std::string key_id;
  std::string ciphertext_b64;
  std::optional<SealV2> seal_v2;  // left out when absent
  std::string fallback_key;
  std::optional<std::string> collapse_id;  // null when absent
};

// Body of POST /v1/heartbeat.
struct GatewayHeartbeat {
  std::uint32_t interval_s = 0;
  std::uint32_t grace_s = 0;
  std::optional<std::vector<OfflinePayload>> offline;  // null when the notices are not resent
};

// Written and read as "sent" and "unregistered"; any other word fails.
enum class PushOutcome : std::uint8_t { Sent, Unregistered };

struct GatewayPushResult {
  PushOutcome outcome = PushOutcome::Sent;  // required
};
struct GatewayRegistered {
  std::string handle;  // required
};
struct HeartbeatAck {
  std::optional<std::uint64_t> fired_at;  // missing or null: none
};
struct Health {
  bool seal_v2 = false;  // false when missing
};

void read_json(json::Reader& r, PushOutcome& v);
void write_json(json::Writer& w, PushOutcome v);

void write_json(json::Writer& w, const GatewayLive& v);
void read_json(json::Reader& r, GatewayLive& v);
void write_json(json::Writer& w, const GatewayPush& v);
void write_json(json::Writer& w, const GatewayRegister& v);
void read_json(json::Reader& r, GatewayRegister& v);
void write_json(json::Writer& w, const OfflinePayload& v);
void read_json(json::Reader& r, OfflinePayload& v);
void write_json(json::Writer& w, const GatewayHeartbeat& v);
void read_json(json::Reader& r, GatewayHeartbeat& v);

void read_json(json::Reader& r, GatewayPushResult& v);
void write_json(json::Writer& w, const GatewayPushResult& v);
void read_json(json::Reader& r, GatewayRegistered& v);
void write_json(json::Writer& w, const GatewayRegistered& v);
void read_json(json::Reader& r, HeartbeatAck& v);
void write_json(json::Writer& w, const HeartbeatAck& v);
void read_json(json::Reader& r, Health& v);
void write_json(json::Writer& w, const Health& v);

}  // namespace tw_protocol::push
