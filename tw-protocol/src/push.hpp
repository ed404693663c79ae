#pragma once
// The phone's push registration request and its answer.
#include <cstdint>
#include <optional>
#include <string>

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
void read_json(json::Reader& r, RegisterPush& v);
void write_json(json::Writer& w, const RegisterPush& v);
void read_json(json::Reader& r, PushStatus& v);
void write_json(json::Writer& w, const PushStatus& v);

}  // namespace tw_protocol::push
