// A phone's push registration (push.register) and the gateway's health
// probe that decides a phone's move to version 2 seals (client.features).
#include <fmt/format.h>

#include <algorithm>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::notify {

namespace crypto = tw_protocol::push::crypto;

namespace {

constexpr std::size_t kTokenMin = 32;
constexpr std::size_t kTokenMax = 200;
constexpr std::size_t kHandleMax = 512;

// The token without the white space around it, A-Z lower-cased; throws
// "apns_token must be hex" unless it is 32 to 200 lower-case hex digits.
std::string apns_token(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string token(text);
  for (char& c : token)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool hex = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex || token.size() < kTokenMin || token.size() > kTokenMax) throw tw::Error("apns_token must be hex");
  return token;
}

// A handle fit to be stored and put into a request path: 1 to 512 printable
// ASCII characters.
bool sound_handle(std::string_view handle) {
  if (handle.empty() || handle.size() > kHandleMax) return false;
  return std::all_of(handle.begin(), handle.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::string_view env_word(gw::PushEnv env) { return env == gw::PushEnv::Production ? "production" : "sandbox"; }

}  // namespace

tw::Task<gw::PushStatus> Notifier::register_push(std::string device_id, gw::RegisterPush r) {
  if (device_id.empty()) throw tw::Error("paired phone identity missing");
  const std::string token = apns_token(r.apns_token);
  crypto::unb64<32>("content_key_b64", r.content_key_b64);
  const auto phone_key = crypto::unb64<32>("phone_key", r.phone_key);
  const auto sig = crypto::unb64<64>("sig", r.sig);

  store::DevicePush push;
  push.apns_token = token;
  push.env = std::string(env_word(r.env));
  push.topic = r.topic;
  push.phone_key = r.phone_key;
  push.content_key = r.content_key_b64;
  push.language = r.language.value_or(Language::Turkish);

  if (!gateway_) {
    store_.save_push(device_id, push);
    co_return gw::PushStatus{false, "push is not configured on this computer"};
  }

  const auto sender = crypto::unb64<32>("sender", gateway_->key_text());
  const std::uint8_t env = r.env == gw::PushEnv::Production ? 1 : 0;
  tw::with_context("the registration is not signed for this computer", [&] {
    crypto::verify(phone_key, crypto::registration_message(sender, token, env, r.topic, r.ts), sig);
  });

  gw::GatewayRegister body;
  body.env = r.env;
  body.apns_token = token;
  body.topic = r.topic;
  body.phone_key = r.phone_key;
  body.ts = r.ts;
  body.sig = r.sig;
  std::optional<std::string> failed;
  try {
    auto op = gateway_->request<gw::GatewayRegistered>("POST", "/v1/register", body);
    const std::optional<gw::GatewayRegistered> reply = co_await std::move(op);
    if (!reply) throw tw::Error("empty registration reply");
    // The handle goes into later request paths and the database.
    if (!sound_handle(reply->handle))
      throw tw::Error("unexpected push gateway reply", {"the handle is empty, too long or not printable ASCII"});
    push.handle = reply->handle;
  } catch (...) {
    failed = tw::to_error(std::current_exception()).chain();
  }

  store_.save_push(device_id, push);
  if (failed) {
    tw::log::event(tw::log::Level::warn, kTarget, {tw::log::field("device", std::string_view(device_id))},
                   "push registration failed: {}", *failed);
    co_return gw::PushStatus{false, std::move(failed)};
  }
  signal_changed();
  store_.audit(device_id, "push.register", env_word(r.env));
  co_return gw::PushStatus{true, std::nullopt};
}

tw::Task<bool> Notifier::gateway_seals_v2() {
  if (!gateway_) co_return false;
  // The gateway stays alive for the probe: this notifier holds it.
  auto op = gateway_->supports_seal_v2();
  co_return co_await std::move(op);
}

}  // namespace tarnwell::notify
