/*
 * Parses and validates a phone's hello, writes the daemon's answer as JSON, and checks and makes
 * the signatures that prove both keys. A hello passes through two stages: HelloFields collects the
 * keys in whatever order they come, then ClientHello applies the rules and picks pair or connect.
 * The raw hello bytes are returned beside the parsed form because HelloProof hashes them. The
 * proof step needs a HelloProof filled with both payloads and the daemon's challenge; it then
 * reads one frame, verifies it and returns a signature without sending it.
 */
#include "tw-p2p/src/hello.hpp"

#include <sodium.h>

#include <cstring>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tw_p2p {

namespace json = tw_protocol::json;

// ---- Reading the hello ----

void read_json(json::Reader& r, HelloFields& v) {
  // One bit per known key. All seven serve to catch duplicates, but only type, protocol and
  // device_name are required after the loop.
  enum : unsigned { kType = 1, kProtocol = 2, kName = 4, kPlatform = 8, kCode = 16, kConfirm = 32, kProof = 64 };
  unsigned seen = 0;
  auto once = [&](std::string_view key, unsigned bit) {
    if (seen & bit) r.fail_duplicate(key);
    seen |= bit;
  };
  // Turns a JSON null into an absent value. The key's bit is already set by then, so a null
  // followed by a second value for the same key still counts as a duplicate.
  auto raw = [&](std::optional<json::Value>& out) {
    json::Value value = r.take_value();
    if (value.is_null()) out.reset();
    else out = std::move(value);
  };
  r.begin_object("struct HelloFields");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "type") {
      once(key, kType);
      v.type = r.read_string("a string");
    } else if (key == "protocol") {
      once(key, kProtocol);
      // Kept raw so that a protocol of the wrong JSON type gets through this stage and fails later
      // as "invalid protocol", not as a reading error here.
      v.protocol = r.take_value();
    } else if (key == "device_name") {
      once(key, kName);
      v.device_name = r.read_string("a string");
    } else if (key == "platform") {
      once(key, kPlatform);
      raw(v.platform);
    } else if (key == "code") {
      once(key, kCode);
      raw(v.code);
    } else if (key == "confirm") {
      once(key, kConfirm);
      json::read_json(r, v.confirm);
    } else if (key == "proof") {
      once(key, kProof);
      json::read_json(r, v.proof);
    } else {
      // Unknown keys are passed over without a duplicate check, so a hello with extra keys still
      // parses.
      r.skip_value();
    }
  }
  // Keys may come in any order, so absence is known only once the object has ended.
  if (!(seen & kType)) r.fail("missing field `type`");
  if (!(seen & kProtocol)) r.fail("missing field `protocol`");
  if (!(seen & kName)) r.fail("missing field `device_name`");
}

void read_json(json::Reader& r, ClientHello& v) {
  HelloFields f;
  read_json(r, f);
  // Digits only: the reader gives unsigned integers exactly for those.
  if (!f.protocol.is_number_unsigned() || f.protocol.get<std::uint64_t>() > UINT32_MAX) r.fail("invalid protocol");
  // The range check above makes this narrowing exact: 4294967295 passes, 4294967296 has already
  // failed.
  const auto protocol = static_cast<std::uint32_t>(f.protocol.get<std::uint64_t>());
  if (f.type == "connect") {
    // Platform and code are not looked at for connect, so a number in either does not fail this
    // hello. A missing proof counts as false.
    v.kind = ConnectHello{std::move(f.device_name), protocol, f.proof.value_or(false)};
    return;
  }
  if (f.type != "pair") r.fail("unknown hello type");
  if (!f.platform) r.fail("missing platform");
  if (!f.platform->is_string()) r.fail("invalid platform");
  if (!f.code) r.fail("missing code");
  if (!f.code->is_string()) r.fail("invalid code");
  v.kind = PairHello{std::move(f.device_name), f.platform->get<std::string>(), f.code->get<std::string>(), protocol,
                     f.confirm.value_or(false), f.proof.value_or(false)};
}

// The generic lambda works for both kinds because each has a `proof` member; a new kind in the
// variant needs one too.
bool ClientHello::wants_proof() const {
  return std::visit([](const auto& h) { return h.proof; }, kind);
}

ClientHello parse_client_hello(std::string_view payload) {
  // Looks past JSON white space only to find the first real character. An empty payload, an array
  // or a bare string thus gets the same "expected a hello object" error; the reader below still
  // receives the whole payload.
  std::size_t i = 0;
  while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' || payload[i] == '\r'))
    ++i;
  if (i == payload.size() || payload[i] != '{') throw json::ReadError("expected a hello object", "expected a hello object");
  return json::read_text<ClientHello>(payload);
}

tw::Task<std::optional<std::pair<ClientHello, Bytes>>> read_client_hello_bytes(RecvStream& rx) {
  std::optional<Bytes> payload = co_await read_limited_frame(rx, kMaxHelloFrame);
  if (!payload) co_return std::nullopt;
  // Parsing has to come before the payload is moved into the result.
  ClientHello hello = parse_client_hello(*payload);
  co_return std::make_pair(std::move(hello), std::move(*payload));
}

// ---- Writing the answer ----

std::string_view reject_reason_text(RejectReason r) {
  switch (r) {
    case RejectReason::NotPaired: return "not_paired";
    case RejectReason::BadCode: return "bad_code";
    case RejectReason::RateLimited: return "rate_limited";
    case RejectReason::Incompatible: return "incompatible";
  }
  // Reached only for a value outside the enum, which is then reported like NotPaired.
  return "not_paired";
}

void write_json(json::Writer& w, const ServerHello& v) {
  w.begin_object();
  w.plain_key("type");
  if (const auto* a = std::get_if<AcceptedHello>(&v.kind)) {
    // Each branch first supplies the value for the "type" key written above, then adds its own
    // keys.
    w.string("accepted");
    w.plain_key("protocol");
    w.number(a->protocol);
    w.plain_key("computer_name");
    w.string(a->computer_name);
    w.plain_key("hostname");
    w.string(a->hostname);
    w.plain_key("os");
    w.string(a->os);
    w.plain_key("version");
    w.string(a->version);
    if (a->current_addr) {
      w.plain_key("current_addr");
      write_json(w, *a->current_addr);
    }
    if (a->proof) {
      w.plain_key("proof");
      w.begin_array();
      for (std::uint8_t b : *a->proof) w.number(std::uint32_t{b});
      w.end_array();
    }
  } else if (const auto* p = std::get_if<PendingHello>(&v.kind)) {
    w.string("pending");
    w.plain_key("number");
    json::write_json(w, p->number);
  } else {
    w.string("rejected");
    w.plain_key("reason");
    w.string(reject_reason_text(std::get<RejectedHello>(v.kind).reason));
  }
  w.end_object();
}

// ---- Proof ----

namespace proof {

namespace {
// The static runs sodium_init once, even when several threads arrive together. The stored result
// makes later calls throw too if it failed.
void ensure_sodium() {
  static const int ok = sodium_init();
  if (ok < 0) throw tw::Error("libsodium failed to initialise");
}
void put_u32(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}
template <std::size_t N>
void put(std::string& out, const std::array<std::uint8_t, N>& a) {
  out.append(reinterpret_cast<const char*>(a.data()), N);
}
}  // namespace

Challenge nonce() {
  Challenge c;
  tw::random_bytes(c.data(), c.size());
  return c;
}

// libsodium signs with a longer key expanded from the seed. That copy lives on the stack and is
// wiped with sodium_memzero, which the compiler may not optimise away as it could a plain memset.
PublicKey public_key(const SecretKey& secret) {
  ensure_sodium();
  PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

// The key pair is derived from the seed anew on each call, so no expanded key is kept between
// signatures.
Signature sign(const SecretKey& secret, std::string_view message) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::string HelloProof::transcript(std::uint8_t role, const PublicKey& phone, const PublicKey& daemon,
                                   const Challenge& phone_challenge) const {
  static constexpr std::string_view kLabel = "tarnwell-p2p-proof-v1";
  std::string out;
  // Room for the whole result: a 21-byte label, 4 fixed bytes and the role, then five 32-byte
  // items, 186 bytes in all.
  out.reserve(kLabel.size() + 5 + 5 * 32);
  out.append(kLabel);
  // The explicit length is needed because the literal starts with zero bytes; as a C string it
  // would append nothing.
  out.append("\x00\x00\x00\x01", 4);
  // The role makes the two signed messages differ, so the phone's signature cannot be returned as
  // the daemon's.
  out.push_back(static_cast<char>(role));
  put(out, phone);
  put(out, daemon);
  put(out, phone_challenge);
  // Inside the struct `nonce` is the member holding the daemon's challenge; it hides the function
  // of that name.
  put(out, nonce);

  ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The length in front of each payload fixes where it ends. Without it, "ab" with "c" and "a"
  // with "bc" would give the same digest.
  std::string len;
  put_u32(len, hello.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(len.data()), 4);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(hello.data()), hello.size());
  len.clear();
  put_u32(len, server_hello.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(len.data()), 4);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(server_hello.data()), server_hello.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return out;
}

tw::Task<Signature> HelloProof::server(RecvStream& rx, const SecretKey& daemon_secret, const PublicKey& phone) const {
  // The cap equals the exact size, so a longer frame fails in the frame reader and a shorter one
  // at the size check below. Both copies rely on that check for their 32 + 64 bytes.
  std::optional<Bytes> frame = co_await read_limited_frame(rx, kProofFrame);
  if (!frame) throw tw::Error("no phone proof");
  if (frame->size() != kProofFrame) throw tw::Error("invalid phone proof length");
  Challenge phone_challenge;
  Signature phone_sig;
  std::memcpy(phone_challenge.data(), frame->data(), 32);
  std::memcpy(phone_sig.data(), frame->data() + 32, 64);
  const PublicKey daemon = public_key(daemon_secret);
  // The phone's signature is verified before the daemon signs, so a peer that has not proved its
  // key gets no signature.
  if (!verify(phone, transcript(1, phone, daemon, phone_challenge), phone_sig))
    throw tw::Error("invalid phone proof", {"signature error"});
  co_return sign(daemon_secret, transcript(2, phone, daemon, phone_challenge));
}

}  // namespace proof

}  // namespace tw_p2p
