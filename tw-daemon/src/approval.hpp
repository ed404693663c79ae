#pragma once
// Approval challenges: the single-use nonces a phone signs into a sensitive
// request, and the check of such a signed request.
//
// One `Challenges` lives in the application state and is used by the
// request tasks of every session at once. Its mutex is held only for the
// purge and append of `issue` and the lookup and removal of `verify`;
// decoding, hashing and the signature check run outside it. A nonce lives
// 60 seconds on tw::SteadyClock, in memory only (a restart forgets them
// all), and at most 16 are outstanding per device.
//
// Failures are tw::Error exceptions with the texts the phone sees:
// "too many pending approvals", "device approval required", the base64 and
// length texts of tw_protocol::push::crypto (labels "approval nonce",
// "approval signature", "approval key"), "approval expired or already
// used", "approval expired" and "approval does not match this request".
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace tarnwell::approval {

inline constexpr std::chrono::seconds kChallengeLifetime{60};
inline constexpr std::size_t kMaxOutstanding = 16;

struct Challenge {
  std::array<std::uint8_t, 32> nonce{};
  tw::SteadyClock::time_point expires;
};

class Challenges {
 public:
  // A fresh nonce for `device_id` in standard base64 (44 characters).
  // Expired nonces of every device are purged first.
  std::string issue(const std::string& device_id);

  // Checks a signed request of `device_id` whose stored approval key is
  // `key_b64` (base64 of the 65-byte uncompressed P-256 point). A nonce that
  // is found is spent whatever follows; malformed proofs spend nothing.
  void verify(const std::string& device_id, std::string_view key_b64, std::string_view method,
              const tw_protocol::json::Value& params,
              const std::optional<tw_protocol::approval::ApprovalProof>& proof);
  // The same, with the params' value asked for only once a live nonce has
  // been found (a request's text is parsed only when a signature is checked).
  void verify(const std::string& device_id, std::string_view key_b64, std::string_view method,
              const std::function<const tw_protocol::json::Value&()>& params,
              const std::optional<tw_protocol::approval::ApprovalProof>& proof);

  // Outstanding nonces of one device (expired ones not yet purged count).
  std::size_t outstanding(const std::string& device_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Challenge>, std::less<>> pending_;
};

// ECDSA P-256 with SHA-256 over `message`: `sig` is r then s (32 bytes each,
// big-endian), `key` the 65-byte uncompressed point. False for a bad
// signature and for a key that is not a point of the curve.
bool verify_p256(std::string_view key, std::string_view message, std::string_view sig);
// Whether `point` is a 65-byte uncompressed point that lies on P-256.
bool is_p256_point(std::string_view point);

}  // namespace tarnwell::approval
