#pragma once
// The hello handshake of the phone link and the proof of both endpoint keys.
//
// A phone opens a stream and sends a hello frame ("pair" with the code it
// read, or "connect" as a paired device); the daemon answers accepted,
// pending or rejected. When the hello asked for a proof, the accepted answer
// carries a fresh 32-byte challenge; the phone then sends its own challenge
// and an Ed25519 signature over the transcript (role 1) and the daemon
// answers with its signature over the same transcript with role 2. The
// transcript binds both keys, both challenges and the exact bytes of the
// hello and of the answer as they travelled, never a re-serialisation.
//
// Everything here returns errors as tw::Error exceptions and sends nothing
// on failure: the caller decides what the phone sees. Reading the hello
// fails with the JSON reader's error, whose bare() is one of "expected a
// hello object", "invalid protocol", "unknown hello type", "missing
// platform", "invalid platform", "missing code", "invalid code" or a plain
// JSON reading error.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tw-p2p/src/frame.hpp"
#include "tw-p2p/src/pairing.hpp"

namespace tw_p2p {

// The hello as it arrives: "protocol", "platform" and "code" are held as
// the raw values the phone sent; "platform" and "code" null are absent.
struct HelloFields {
  std::string type;
  tw_protocol::json::Value protocol;
  std::string device_name;
  std::optional<tw_protocol::json::Value> platform;
  std::optional<tw_protocol::json::Value> code;
  std::optional<bool> confirm;
  std::optional<bool> proof;
};
void read_json(tw_protocol::json::Reader& r, HelloFields& v);

struct PairHello {
  std::string device_name;
  std::string platform;
  std::string code;  // as typed or scanned; normalised by the pairing step
  std::uint32_t protocol = 0;
  bool confirm = false;
  bool proof = false;
};
struct ConnectHello {
  std::string device_name;
  std::uint32_t protocol = 0;
  bool proof = false;
};
// The validated hello.
struct ClientHello {
  std::variant<PairHello, ConnectHello> kind;
  bool wants_proof() const;
};
// Reads HelloFields and validates them: protocol (digits only, u32), then
// type, then for "pair" platform and code.
void read_json(tw_protocol::json::Reader& r, ClientHello& v);

// Reads the hello frame (cap 16 KiB) and validates it; returns the hello and
// its payload exactly as received, or nullopt when the stream ended cleanly
// before a frame.
tw::Task<std::optional<std::pair<ClientHello, Bytes>>> read_client_hello_bytes(RecvStream& rx);
// The same validation over a payload already read.
ClientHello parse_client_hello(std::string_view payload);

enum class RejectReason : std::uint8_t { NotPaired, BadCode, RateLimited, Incompatible };
// "not_paired", "bad_code", "rate_limited", "incompatible".
std::string_view reject_reason_text(RejectReason r);

using Challenge = std::array<std::uint8_t, 32>;

struct AcceptedHello {
  std::uint32_t protocol = 1;
  std::string computer_name;
  std::string hostname;
  std::string os;
  std::string version = "1.0.0";
  std::optional<EndpointAddr> current_addr;  // left out when absent
  std::optional<Challenge> proof;            // left out when absent; 32 integers
};
struct PendingHello {
  std::optional<std::string> number;  // 4 digits; always written, null when none
};
struct RejectedHello {
  RejectReason reason = RejectReason::NotPaired;
};
// The daemon's answer; "type" first, then the keys in the order above.
struct ServerHello {
  std::variant<AcceptedHello, PendingHello, RejectedHello> kind;
};
void write_json(tw_protocol::json::Writer& w, const ServerHello& v);

namespace proof {

// 32 bytes from the OS random source (a failing source ends the process).
Challenge nonce();

// The Ed25519 seed of an endpoint key and the public key it gives.
using SecretKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
PublicKey public_key(const SecretKey& secret);

// What both sides bind into their signatures.
struct HelloProof {
  Bytes hello;         // the hello payload as received
  Bytes server_hello;  // the accepted answer's payload as sent
  Challenge nonce{};   // the daemon's challenge in that answer

  // "tarnwell-p2p-proof-v1", 00 00 00 01, role (1 phone, 2 daemon), phone
  // key, daemon key, phone challenge, daemon challenge, then SHA-256 of
  // (u32 BE length, hello, u32 BE length, server hello).
  std::string transcript(std::uint8_t role, const PublicKey& phone, const PublicKey& daemon,
                         const Challenge& phone_challenge) const;

  // Reads the phone's 96-byte proof frame (its challenge and its signature
  // over the role-1 transcript), verifies it strictly and returns the
  // daemon's signature over the role-2 transcript, for the caller to send as
  // one frame. Fails with "no phone proof", "invalid phone proof length" or
  // "invalid phone proof" (the verifier's error as its cause), or with the
  // frame reader's error.
  tw::Task<Signature> server(RecvStream& rx, const SecretKey& daemon_secret, const PublicKey& phone) const;
};

// Strict Ed25519 verification (non-canonical signatures, small-order and
// non-canonical keys refused).
bool verify(const PublicKey& key, std::string_view message, const Signature& sig);
// Deterministic Ed25519 signature.
Signature sign(const SecretKey& secret, std::string_view message);

}  // namespace proof

}  // namespace tw_p2p
