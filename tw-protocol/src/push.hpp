#pragma once
// Push records: the phone's push registration request and its answer (read
// and written), and the write-only records of a composed notification.
//
// `NotificationContent` is the JSON a phone decrypts and shows: compact,
// keys in the order declared below, each optional field left out when absent
// (an empty `options` or `files` list is left out too), a non-finite `f64`
// written as null, never read back by the daemon. `SealV2` is the header
// bound into a v2 seal and sent beside it; `PushType` and
// `InterruptionLevel` are fields of the gateway's push request. Writing
// cannot fail. Copies are deep: a copy shares nothing with its source.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/language.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::push {

enum class PushEnv : std::uint8_t { Sandbox, Production };
void read_json(json::Reader& r, PushEnv& v);
void write_json(json::Writer& w, PushEnv v);

struct RegisterPush {
  std::optional<language::Language> language;  // none: Turkish
  std::string apns_token;
  PushEnv env = PushEnv::Sandbox;
  std::string topic;
  std::string phone_key;        // base64 of 32 bytes
  std::string content_key_b64;  // base64 of 32 bytes
  std::uint64_t ts = 0;
  std::string sig;              // base64 of 64 bytes
};
struct PushStatus {
  bool active = false;
  std::optional<std::string> error;  // written as null when none
};
// Written as "alert", "background", "liveactivity".
enum class PushType : std::uint8_t { Alert, Background, LiveActivity };
// Written as "passive", "active", "time-sensitive" (the gateway's spelling;
// the notification content writes its level word "time_sensitive").
enum class InterruptionLevel : std::uint8_t { Passive, Active, TimeSensitive };
void read_json(json::Reader& r, PushType& v);
void write_json(json::Writer& w, PushType v);
void read_json(json::Reader& r, InterruptionLevel& v);
void write_json(json::Writer& w, InterruptionLevel v);

// Agents waiting for the owner and agents at work; both always written.
struct StateDigest {
  std::uint32_t waiting = 0;
  std::uint32_t running = 0;
};

// One changed file of a finished turn.
struct NotificationFile {
  std::optional<std::string> root;  // the folder `path` is relative to, when not the agent's own
  std::string path;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

// The detail block; every field optional, a detail with none written "{}".
struct NotificationDetail {
  std::optional<bool> files_complete;
  std::optional<std::uint32_t> files_unknown;
  std::optional<std::string> files_work_id;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> last_action;
  std::vector<NotificationFile> files;
  std::optional<std::uint32_t> tests_passed;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> tokens;
  std::optional<double> cost_usd;
};

struct NotificationContent {
  std::optional<std::uint64_t> command_len;  // characters of the request's full command
  std::uint8_t v = 1;                        // 1: v1 seal; 2: v2 seal (set with `counter`)
  std::optional<std::uint64_t> counter;      // the v2 header's counter
  std::string kind;
  std::string title;
  std::optional<std::string> subtitle;
  std::string body;
  std::string thread;
  std::optional<std::string> category;
  std::string computer_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> request_id;
  std::optional<std::string> job_id;
  std::optional<std::string> device_id;
  std::vector<std::string> options;
  std::optional<std::string> question;
  std::optional<std::uint32_t> badge;
  std::optional<StateDigest> digest;
  std::optional<std::string> request_digest;
  std::optional<std::string> notification_id;
  std::optional<std::string> level;  // "passive", "active" or "time_sensitive"
  std::optional<double> relevance;
  std::optional<std::string> summary_arg;
  std::optional<std::string> provider;
  std::optional<std::string> provider_label;
  std::optional<NotificationDetail> detail;
};

// The header of a v2 seal; all three always written.
struct SealV2 {
  std::string kind;
  std::string computer_id;
  std::uint64_t counter = 0;
};

void write_json(json::Writer& w, const StateDigest& v);
void write_json(json::Writer& w, const NotificationFile& v);
void write_json(json::Writer& w, const NotificationDetail& v);
void write_json(json::Writer& w, const NotificationContent& v);
void write_json(json::Writer& w, const SealV2& v);
void read_json(json::Reader& r, SealV2& v);

void read_json(json::Reader& r, RegisterPush& v);
void write_json(json::Writer& w, const RegisterPush& v);
void read_json(json::Reader& r, PushStatus& v);
void write_json(json::Writer& w, const PushStatus& v);

}  // namespace tw_protocol::push
