#pragma once
// Device approvals: which requests of a phone with an approval key must
// carry a signed proof, and the exact bytes the phone signs.
//
// The signed message is "tarnwell-approval-device-v1", the method name's
// byte length (u64 big-endian), the method name, SHA-256 of the canonical
// params text ("null" without params) and the 32 nonce bytes. The canonical
// text is the engine's `dump` of the params value: sorted keys, only the
// escapes JSON needs, plain integers, floats in shortest round-trip form
// keeping ".0". The proof record itself (`ApprovalProof`) lives with the
// request frame; the nonces and the signature check live in the daemon.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace tw_protocol::approval {

inline constexpr std::string_view kMessageLabel = "tarnwell-approval-device-v1";

// Whether `method` with `params` (null when the request had none) needs a
// proof. Conditional methods look at one text in the params, compared
// exactly; a path that leads nowhere or to anything but a text means no.
// `jobs.save` written positionally (wholly or in part) is judged on its
// decoded job instead.
bool requires_proof(std::string_view method, const json::Value& params);
// The same judgement read straight from the params' text (absent: null), so
// that a large request costs no value tree: the conditional methods look up
// their one text with a pull reader; only a positional `jobs.save` is decoded.
bool requires_proof(std::string_view method, const json::RawText& params);

// The text at `path` (object keys from the top; the last of repeated keys
// counts) in the params' text, or none when the path leads nowhere or to
// anything but a text.
std::optional<std::string> text_at(const json::RawText& params, std::initializer_list<std::string_view> path);

// The bytes a phone signs for `method`, `params` and `nonce`.
std::string message(std::string_view method, const json::Value& params, const std::array<std::uint8_t, 32>& nonce);

// The canonical text of params: what `message` hashes.
std::string canonical_params(const json::Value& params);

}  // namespace tw_protocol::approval
