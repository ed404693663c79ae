#pragma once
// The push gateway client: signed HTTPS requests to the gateway that forwards
// sealed notifications to the phones, keeps the heartbeat and knows each
// phone by the handle it gave at registration.
//
// One `Gateway` is built at start-up (only when a gateway URL is configured)
// and shared by reference count; it is immutable, so any number of tasks may
// run requests on it at once. Transfers run on libcurl's multi interface on
// one thread the gateway owns (the runtime's threads never block on the
// network); its connection cache reuses connections across requests. Each
// request's time limit (20 s, /healthz 2 s) runs on `tw::Timer` and aborts
// the transfer when it passes; curl's own timeout is only a backstop in real
// time. Server certificates are always checked against the system's trust
// store; tests may add one extra trust anchor.
//
// Errors are tw::Errors: "push gateway unreachable" (not sent, no answer, time
// limit passed), "unexpected push gateway reply" (a 2xx reply that does not
// read as the expected record), "push gateway answered {status}: {detail}",
// and `GatewayError` for a 404 that is the gateway's own answer (empty body or
// a JSON object): the gateway does not know the handle. Nothing is logged
// here; a failed request changes nothing in the gateway.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tw-daemon/src/push/key.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_gateway.hpp"

namespace tarnwell::push {

namespace gw = tw_protocol::push;

// The gateway does not know the handle (a 404 of the gateway's own).
class GatewayError : public tw::Error {
 public:
  enum class Kind : std::uint8_t { UnknownHandle };
  static GatewayError unknown_handle() {
    return GatewayError(Kind::UnknownHandle, "the push gateway does not know this handle");
  }
  Kind kind() const noexcept { return kind_; }

 private:
  GatewayError(Kind kind, std::string message) : tw::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

struct GatewayOptions {
  std::chrono::nanoseconds limit = std::chrono::seconds(20);        // every signed request
  std::chrono::nanoseconds health_limit = std::chrono::seconds(2);  // GET /healthz
  // Tests only: one more trust anchor (PEM) beside the system's.
  std::optional<std::string> extra_trust_pem;
};

// Refuses a gateway URL that is not https, or http to a host other than a
// loopback one: "push_gateway_url must be an https address".
void check_gateway_url(std::string_view url);

// The path of DELETE /v1/register/{handle}: the handle percent-encoded
// (every byte outside RFC 3986 pchar), as sent and signed.
std::string register_path(std::string_view handle);

class Gateway {
 public:
  // The client for `url` (checked with `check_gateway_url`; every trailing
  // "/" removed) signing with `key`. Throws when the URL is refused or the
  // HTTP client cannot be built.
  static std::shared_ptr<Gateway> create(std::string_view url, const SigningKey& key, GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The caller keeps the gateway (its shared pointer) alive until each of
  // its requests below has ended.
  const std::string& base_url() const noexcept;
  // The push signing public key in standard base64 (44 characters), sent in
  // `x-tw-key`.
  const std::string& key_text() const noexcept;

  // A signed request. `Reply` is the expected reply record (`json::Value`
  // for "any JSON"); none for a 204, whose body is not read. A 2xx reply
  // that does not read as `Reply` (an empty body included) fails with
  // "unexpected push gateway reply".
  template <class Reply>
  tw::Task<std::optional<Reply>> request(std::string method, std::string path) {
    return read_reply<Reply>(send(std::move(method), std::move(path), std::string()));
  }
  template <class Reply, class Body>
  tw::Task<std::optional<Reply>> request(std::string method, std::string path, const Body& body) {
    return read_reply<Reply>(send(std::move(method), std::move(path), tw_protocol::json::write_text(body)));
  }

  // POST /v1/push: "sent" for a 204 or the reply's outcome; "unregistered"
  // when the gateway does not know the handle. Other failures throw.
  tw::Task<gw::PushOutcome> push(gw::GatewayPush message);
  // DELETE /v1/heartbeat; any reply value is dropped; every failure throws
  // (`GatewayError` included).
  tw::Task<void> disarm();
  // Unsigned GET /healthz within its own limit: the reply's `seal_v2`, or
  // false on any failure or error status.
  tw::Task<bool> supports_seal_v2();

  // The signed request as text: none for a 204, else the body of a 2xx
  // reply. Throws the failures above.
  tw::Task<std::optional<std::string>> send(std::string method, std::string path, std::string body);

  struct Impl;

 private:
  explicit Gateway(std::unique_ptr<Impl> impl);

  template <class Reply>
  static tw::Task<std::optional<Reply>> read_reply(tw::Task<std::optional<std::string>> sent) {
    std::optional<std::string> text = co_await std::move(sent);
    if (!text) co_return std::nullopt;
    co_return tw::with_context("unexpected push gateway reply",
                               [&] { return tw_protocol::json::read_text<Reply>(*text); });
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::push
