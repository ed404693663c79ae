#include "tw-daemon/src/share/sas.hpp"

#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::share::sas {

namespace {

void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex_exact(std::string_view text) {
  if (text.size() % 2 != 0 || text.size() / 2 != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void update(crypto_hash_sha256_state& st, const void* p, std::size_t n) {
  crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(p), n);
}

}  // namespace

std::string hex(std::string_view bytes) { return tw::hex(bytes); }
std::string hex(std::span<const std::uint8_t> bytes) { return tw::hex(bytes.data(), bytes.size()); }

std::optional<Bytes32> unhex32(std::string_view text) { return unhex_exact<32>(text); }
std::optional<Bytes64> unhex64(std::string_view text) { return unhex_exact<64>(text); }

void begin(crypto_hash_sha256_state& st, std::string_view label) {
  ensure_sodium();
  crypto_hash_sha256_init(&st);
  update(st, label.data(), label.size());
  const std::uint8_t zero = 0;
  update(st, &zero, 1);
}

void raw_u32(crypto_hash_sha256_state& st, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  update(st, b, 4);
}

void raw_i64(crypto_hash_sha256_state& st, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  update(st, b, 8);
}

void prefixed(crypto_hash_sha256_state& st, std::string_view field) {
  raw_u32(st, static_cast<std::uint32_t>(field.size()));
  update(st, field.data(), field.size());
}

void prefixed(crypto_hash_sha256_state& st, std::span<const std::uint8_t> field) {
  raw_u32(st, static_cast<std::uint32_t>(field.size()));
  update(st, field.data(), field.size());
}

void raw(crypto_hash_sha256_state& st, std::span<const std::uint8_t> field) { update(st, field.data(), field.size()); }

Bytes32 finish(crypto_hash_sha256_state& st) {
  Bytes32 out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Bytes32 sha256(std::string_view bytes) {
  ensure_sodium();
  Bytes32 out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string twelve_digits(std::uint64_t n) {
  std::string out(12, '0');
  n %= 1'000'000'000'000ULL;
  for (int i = 11; i >= 0 && n != 0; --i, n /= 10) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
  return out;
}

std::string digits(const SasInputs& in) {
  crypto_hash_sha256_state st;
  begin(st, kSasLabel);
  prefixed(st, in.session_id);
  for (const Bytes32* v : {&in.host_endpoint, &in.guest_endpoint, &in.host_session, &in.guest_session,
                           &in.host_nonce, &in.guest_nonce})
    prefixed(st, std::span<const std::uint8_t>(*v));
  const Bytes32 d = finish(st);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | d[static_cast<std::size_t>(i)];
  return twelve_digits(n);
}

std::string grouped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i != 0) out.push_back(' ');
    out.append(text.substr(i, 4));
  }
  return out;
}

std::string commitment(const Bytes32& nonce) {
  return hex(sha256(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())));
}

bool commit_matches(std::string_view commitment_text, const Bytes32& nonce) {
  const std::optional<Bytes32> decoded = unhex32(commitment_text);
  if (!decoded) return false;
  const std::string given = hex(std::span<const std::uint8_t>(*decoded));
  const std::string expected = commitment(nonce);
  if (given.size() != expected.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
  return diff == 0;
}

Bytes32 resume_digest(std::string_view session_id, std::int64_t at_ms, std::uint8_t direction) {
  crypto_hash_sha256_state st;
  begin(st, kResumeLabel);
  prefixed(st, session_id);
  raw_i64(st, at_ms);
  raw(st, std::span<const std::uint8_t>(&direction, 1));
  return finish(st);
}

GrantBytes grant_bytes(const tw_protocol::share::Grants& grants) { return grants.bytes(); }

GrantBytes capped(GrantBytes b) {
  using tw_protocol::share::Capability;
  for (Capability c : {Capability::Command, Capability::Git, Capability::Delete, Capability::Network}) {
    auto& v = b[static_cast<std::size_t>(c)];
    v = v != 0 ? 1 : 0;
  }
  b[static_cast<std::size_t>(Capability::Screen)] = 0;
  return b;
}

Bytes32 accept_digest(const TermsInputs& in) {
  crypto_hash_sha256_state st;
  begin(st, kAcceptLabel);
  prefixed(st, in.session_id);
  raw(st, in.host_endpoint);
  raw(st, in.guest_endpoint);
  raw(st, in.host_session);
  raw(st, in.guest_session);
  raw_u32(st, in.rules.version);
  raw(st, sha256(in.rules.text));
  raw(st, capped(grant_bytes(in.host_grants)));
  raw(st, capped(grant_bytes(in.guest_grants)));
  raw_i64(st, in.ends_at);
  return finish(st);
}

}  // namespace tarnwell::share::sas
