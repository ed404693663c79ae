// The session keys and digests of a shared session: standard vectors
// (FIPS 180-2 SHA-256, RFC 8032 Ed25519), the strict verifier's refusals,
// the digit and digest rules' edge cases, and 50 random inputs computed
// again by tests/peers/share-crypto.mjs on @noble.
#include <gtest/gtest.h>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/sas.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-p2p/tests/rfc8032.hpp"
#include "tw-p2p/tests/run_script.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace sas = tarnwell::share::sas;
namespace keys = tarnwell::share::keys;
using sas::Bytes32;
using tw_protocol::share::Grants;
using tw_protocol::share::Level;

namespace {

// Reads two hex digits per byte and drops an odd last digit, so "00ab" becomes the bytes 00 and
// ab. std::stoi throws on a pair that does not start with a hex digit, so this is for the fixed
// vectors here; the refusals of malformed hex are tested on sas::unhex32 and sas::unhex64.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Dereferences the decoded value without a check, so `h` must be exactly 64 hex digits.
Bytes32 b32(std::string_view h) { return *sas::unhex32(h); }
Bytes32 random32() {
  Bytes32 b{};
  tw::random_bytes(b.data(), b.size());
  return b;
}
// The 32 raw bytes as a string, zero bytes included, for functions that take their message as
// text. This is not the hex form, which would hash and sign differently.
std::string text_of(const Bytes32& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(ShareHex, EncodesAndDecodes) {
  EXPECT_EQ(sas::hex(std::string_view()), "");
  // The explicit length 2 keeps the leading zero byte; built from the bare literal, the string
  // would be empty.
  EXPECT_EQ(sas::hex(std::string("\x00\xab", 2)), "00ab");
  const std::string lower(64, 'a');
  const std::string mixed = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  EXPECT_TRUE(sas::unhex32(lower));
  EXPECT_EQ(sas::unhex32(mixed), sas::unhex32("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"));
  // One wrong property each: an odd digit count, one byte too many, a single non-digit at the
  // right length, nothing, blanks at the right length, and the length that belongs to unhex64.
  for (const std::string& bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(62, 'a') + "g0",
                                 std::string(), std::string(64, ' '), std::string(128, 'a')})
    EXPECT_FALSE(sas::unhex32(bad)) << bad;
  EXPECT_TRUE(sas::unhex64(std::string(128, 'F')));
  // 64 digits are a full value for unhex32 but half of one here, so the two decoders cannot stand
  // in for each other.
  EXPECT_FALSE(sas::unhex64(std::string(64, 'f')));
  EXPECT_FALSE(sas::unhex64(std::string(127, 'f')));
}

// FIPS 180-2's messages fed into a running state in uneven pieces, and the
// labelled rule equal to hashing the joined stream.
TEST(ShareDigestRule, StandardVectorsAndPrefix) {
  struct Case {
    std::string message, digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sas::hex(sas::sha256(c.message)), c.digest);
    // SHA-256 works on 64-byte blocks. Steps 1, 3 and 7 leave the 56-byte message partly buffered
    // between calls, and step 64 feeds either message whole; the digest must not depend on the
    // cuts.
    for (std::size_t step : {1u, 3u, 7u, 64u}) {
      crypto_hash_sha256_state st;
      crypto_hash_sha256_init(&st);
      for (std::size_t i = 0; i < c.message.size(); i += step) {
        // substr shortens the last piece to what is left: 56 bytes in steps of 3 end with a piece
        // of 2.
        const std::string piece = c.message.substr(i, step);
        sas::raw(st, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      }
      EXPECT_EQ(sas::hex(sas::finish(st)), c.digest) << step;
    }
  }
  crypto_hash_sha256_state st;
  sas::begin(st, "label/1");
  sas::prefixed(st, std::string_view("caf\xc3\xa9"));
  sas::prefixed(st, std::string_view());
  sas::raw_i64(st, -2);
  // The same stream written by hand: the label and its zero byte (8 bytes), the length 5 in four
  // big-endian bytes, the 5 bytes of the text, then four zero bytes for the empty text, 21 in
  // total. The number -2 follows as eight big-endian bytes, seven ff and one fe. The literal is
  // split after \x05 because the hex escape would otherwise swallow the "c" of "caf".
  EXPECT_EQ(sas::finish(st), sas::sha256(std::string("label/1\0" "\0\0\0\x05" "caf\xc3\xa9" "\0\0\0\0", 21) +
                                         std::string(7, '\xff') + "\xfe"));
}

TEST(ShareDigits, FormatAndGrouping) {
  EXPECT_EQ(sas::twelve_digits(42), "000000000042");
  EXPECT_EQ(sas::grouped(sas::twelve_digits(42)), "0000 0000 0042");
  // Values are taken modulo 10^12 and padded with zeros on the left: 1'000'000'000'042 leaves 42,
  // and 18446744073709551615 leaves 073709551615 with its leading zero kept.
  EXPECT_EQ(sas::twelve_digits(1'000'000'000'042ULL), "000000000042");
  EXPECT_EQ(sas::twelve_digits(UINT64_MAX), "073709551615");
}

// A fresh input for each call. The id holds a two-byte character, so its byte length differs from
// its character count, and the six 32-byte fields are drawn independently, so exchanging two of
// them really changes the input.
sas::SasInputs sample_sas() {
  sas::SasInputs in;
  in.session_id = "s-\xc3\xa7-1";
  for (Bytes32* v : {&in.host_endpoint, &in.guest_endpoint, &in.host_session, &in.guest_session, &in.host_nonce,
                     &in.guest_nonce})
    *v = random32();
  return in;
}

TEST(ShareDigits, BindEveryInputInItsPlace) {
  const sas::SasInputs in = sample_sas();
  const std::string d = sas::digits(in);
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
  // Both computers compute the digits separately, so equal inputs must give equal digits.
  EXPECT_EQ(sas::digits(in), d);
  // Exchanging host and guest throughout keeps the same set of values and moves them to other
  // places. A rule that sorted or mixed them without regard to order would still give `d`.
  sas::SasInputs swapped = in;
  std::swap(swapped.host_endpoint, swapped.guest_endpoint);
  std::swap(swapped.host_session, swapped.guest_session);
  std::swap(swapped.host_nonce, swapped.guest_nonce);
  EXPECT_NE(sas::digits(swapped), d);
  sas::SasInputs other_id = in;
  other_id.session_id += "x";
  EXPECT_NE(sas::digits(other_id), d);
  sas::SasInputs other_nonce = in;
  // One bit in the last byte of the nonce, which a rule that cut the field short would miss.
  other_nonce.guest_nonce[31] ^= 1;
  EXPECT_NE(sas::digits(other_nonce), d);
}

TEST(ShareCommitment, MatchesInAnyCaseOnly) {
  const Bytes32 nonce = random32();
  const std::string c = sas::commitment(nonce);
  // The hash is taken over the 32 raw bytes of the nonce; hex is just the form the commitment is
  // written in.
  EXPECT_EQ(c, sas::hex(sas::sha256(text_of(nonce))));
  EXPECT_TRUE(sas::commit_matches(c, nonce));
  std::string upper = c;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(sas::commit_matches(upper, nonce));
  // A commitment one byte short and one a byte too long both begin with the right digits, so a
  // comparison of the common prefix would accept them.
  EXPECT_FALSE(sas::commit_matches(c.substr(0, 62), nonce));
  EXPECT_FALSE(sas::commit_matches(c + "00", nonce));
  EXPECT_FALSE(sas::commit_matches("", nonce));
  Bytes32 other = nonce;
  other[0] ^= 0x80;
  EXPECT_FALSE(sas::commit_matches(c, other));
}

TEST(ShareResumeDigest, DirectionsAndFieldsDiffer) {
  // The reference value; each of the next three lines changes one input: the direction, the time
  // by 1, or the last letter of the id.
  const Bytes32 request = sas::resume_digest("abc", 1'700'000'000'000, sas::kResumeRequest);
  EXPECT_NE(request, sas::resume_digest("abc", 1'700'000'000'000, sas::kResumeAnswer));
  EXPECT_NE(request, sas::resume_digest("abc", 1'700'000'000'001, sas::kResumeRequest));
  EXPECT_NE(request, sas::resume_digest("abd", 1'700'000'000'000, sas::kResumeRequest));
  // The expected stream by hand: the 23-character label and its zero byte, the length 3 in four
  // bytes and "abc" make 31 bytes. Then comes the time as eight big-endian bytes
  // (1'700'000'000'000 is 0x18bcfe56800) and one byte for the direction, 01 for a request.
  EXPECT_EQ(request, sas::sha256(std::string("tarnwell-share-resume/1\0\0\0\0\x03" "abc", 31) +
                                 unhex("0000018bcfe56800") + std::string(1, '\x01')));
}

TEST(ShareTermsDigest, WhatTheCapHidesAndShows) {
  sas::TermsInputs base;
  base.session_id = "session";
  base.host_endpoint = random32();
  base.guest_endpoint = random32();
  base.host_session = random32();
  base.guest_session = random32();
  base.rules = {3, "Be kind. \xc5\x9e", 1000};
  // Read, command, network and git start at Ask, so the tables below can raise each to Allow and
  // show whether the digest notices.
  base.host_grants.read = Level::Ask;
  base.host_grants.command = Level::Ask;
  base.host_grants.network = Level::Ask;
  base.guest_grants.git = Level::Ask;
  base.ends_at = 1'800'000'000'000;
  const Bytes32 d = sas::accept_digest(base);

  using Change = void (*)(sas::TermsInputs&);
  // Changes the digest must ignore. The screen level is left out altogether, Allow for command,
  // git or network counts as Ask, and the time of the rules' last update is not part of the terms.
  const std::pair<const char*, Change> same[] = {
      {"screen", [](sas::TermsInputs& t) { t.host_grants.screen = Level::Allow; }},
      {"guest screen", [](sas::TermsInputs& t) { t.guest_grants.screen = Level::Ask; }},
      {"command allow", [](sas::TermsInputs& t) { t.host_grants.command = Level::Allow; }},
      {"git allow", [](sas::TermsInputs& t) { t.guest_grants.git = Level::Allow; }},
      {"network allow", [](sas::TermsInputs& t) { t.host_grants.network = Level::Allow; }},
      {"updated_at", [](sas::TermsInputs& t) { t.rules.updated_at = 99; }},
  };
  // Changes the digest must show. Read is not capped, so Allow differs from Ask; command is
  // lowered from Allow but still differs when Off. "One character" replaces just the last byte of
  // the text, 9e by 9f.
  const std::pair<const char*, Change> differ[] = {
      {"read allow", [](sas::TermsInputs& t) { t.host_grants.read = Level::Allow; }},
      {"edit ask", [](sas::TermsInputs& t) { t.guest_grants.edit = Level::Ask; }},
      {"command off", [](sas::TermsInputs& t) { t.host_grants.command = Level::Off; }},
      {"delete on", [](sas::TermsInputs& t) { t.guest_grants.delete_ = Level::Allow; }},
      {"version", [](sas::TermsInputs& t) { t.rules.version = 4; }},
      {"one character", [](sas::TermsInputs& t) { t.rules.text.back() = '\x9f'; }},
      {"ends_at", [](sas::TermsInputs& t) { ++t.ends_at; }},
      {"swapped grants", [](sas::TermsInputs& t) { std::swap(t.host_grants, t.guest_grants); }},
      {"swapped keys", [](sas::TermsInputs& t) { std::swap(t.host_session, t.guest_session); }},
  };
  for (const auto& [name, change] : same) {
    // A new copy for each case, so that one change does not carry over into the next.
    sas::TermsInputs t = base;
    change(t);
    EXPECT_EQ(sas::accept_digest(t), d) << name;
  }
  for (const auto& [name, change] : differ) {
    sas::TermsInputs t = base;
    change(t);
    EXPECT_NE(sas::accept_digest(t), d) << name;
  }
  // The cap by itself: the levels at positions 2 and 5 drop from 2 to 1, the last one, screen,
  // drops to 0, and the 2 at position 0 stays.
  EXPECT_EQ(sas::capped({2, 1, 2, 1, 0, 2, 2}), (sas::GrantBytes{2, 1, 1, 1, 0, 1, 0}));
  Grants g;
  g.edit = Level::Allow;
  g.screen = Level::Ask;
  // Fixes the byte order and values that are hashed: Off is 0, Ask 1 and Allow 2, with edit at
  // position 1 and screen at position 6. Reordering the capabilities would change the digests and
  // fail here.
  EXPECT_EQ(sas::grant_bytes(g), (sas::GrantBytes{0, 2, 0, 0, 0, 0, 1}));
}

using tw_p2p_test::kRfc8032;
using tw_p2p_test::Rfc8032;

TEST(ShareKeys, Rfc8032VectorsVerify) {
  for (const Rfc8032& v : kRfc8032) {
    const Bytes32 pub = b32(v.pub);
    // The vector's secret is the 32-byte seed, from which the public key has to come out the same.
    EXPECT_EQ(keys::SessionKey::from_seed(b32(v.secret)).public_key(), pub) << v.pub;
    EXPECT_TRUE(keys::valid_key(pub));
    EXPECT_TRUE(keys::verify(pub, unhex(v.message), v.signature)) << v.pub;
    // Signatures travel as hex, and either case of the digits has to be accepted.
    std::string upper = v.signature;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(keys::verify(pub, unhex(v.message), upper));
    EXPECT_FALSE(keys::verify(pub, unhex(v.message) + "x", v.signature));
    // Without its first byte the signature is 126 digits long and must be refused for its length.
    EXPECT_FALSE(keys::verify(pub, unhex(v.message), std::string(v.signature).substr(2)));
  }
}

// Little-endian 256-bit addition of the group order L to a scalar below it.
std::string plus_order(std::string s) {
  static const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Byte 0 is the least significant, so the carry runs upwards. The casts to unsigned char matter
  // where char is signed: ed would otherwise be added as a negative number.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(s[i]) + static_cast<unsigned char>(order[i]) + carry;
    s[i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // No carry is lost at the end: both numbers are below 2^253, so the sum fits in 32 bytes.
  return s;
}

TEST(ShareKeys, StrictVerifierRefuses) {
  // The checks below pass "" as the message, so entry 0 has to be the vector with the empty
  // message. With another one, the S + L case would be refused for its message and would not test
  // the range of S.
  const Rfc8032& v = kRfc8032[0];
  const Bytes32 pub = b32(v.pub);
  const std::string sig = unhex(v.signature);

  // S + L: the same scalar modulo L, not in canonical form.
  const std::string malleable = sig.substr(0, 32) + plus_order(sig.substr(32));
  // The signature is R in the first 32 bytes and S in the last 32; R is kept as it was.
  EXPECT_FALSE(keys::verify(pub, "", sas::hex(malleable)));

  // Small-order R: R = identity and S = k·a verifies under the cofactorless
  // equation [S]B = R + [k]A, which a lenient verifier accepts.
  unsigned char h[64];
  // Rebuilds the secret scalar `a` from the seed as Ed25519 does: SHA-512 of the seed, of which
  // the lower 32 bytes are kept and clamped by the next three lines.
  crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(b32(v.secret).data()), 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  unsigned char wide[64] = {}, a[32], k[32], s[32];
  // The reduction reads 64 bytes, so the 32-byte scalar is widened with zeros. Reducing it modulo
  // L does not change the public key, since the base point has order L.
  std::memcpy(wide, h, 32);
  crypto_core_ed25519_scalar_reduce(a, wide);
  const std::string identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // The challenge k is the hash of R, the public key and the message, in that order; the message
  // is empty and adds nothing.
  const std::string kin = identity + text_of(pub);
  crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(kin.data()), kin.size());
  crypto_core_ed25519_scalar_reduce(k, h);
  crypto_core_ed25519_scalar_mul(s, k, a);
  // The equation holds for this pair, so the refusal has to come from the check on R itself.
  EXPECT_FALSE(keys::verify(pub, "", sas::hex(identity + std::string(reinterpret_cast<char*>(s), 32))));

  // Small-order keys: the identity and the points of order 2, 4 and 8.
  for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0000000000000000000000000000000000000000000000000000000000000000",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"}) {
    // The key is refused on its own, before a signature comes into it.
    EXPECT_FALSE(keys::valid_key(b32(small))) << small;
    // With R = identity and S = 0 the equation holds for any small-order key.
    EXPECT_FALSE(keys::verify(b32(small), "anything", sas::hex(identity + std::string(32, '\0')))) << small;
  }

  // Non-canonical keys: y + p for each y below 19 (the only values with a
  // second encoding), either sign; lenient decoders reduce them.
  for (unsigned y = 0; y < 19; ++y) {
    // The sign of x is the top bit of the last byte, so each y is tried with it clear and set.
    for (std::uint8_t sign : {0, 0x80}) {
      Bytes32 encoded = b32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
      // The first byte of p is ed, and ed + 18 is ff, so the addition never carries into the next
      // byte.
      encoded[0] = static_cast<std::uint8_t>(encoded[0] + y);
      encoded[31] |= sign;
      EXPECT_FALSE(keys::valid_key(encoded)) << y;
      EXPECT_FALSE(keys::verify(encoded, "", v.signature)) << y;
    }
  }
}

TEST(ShareKeys, SignCertifyAndCheck) {
  const keys::SessionKey key = keys::SessionKey::generate();
  const keys::SessionKey other = keys::SessionKey::generate();
  EXPECT_NE(key.public_key(), other.public_key());
  EXPECT_EQ(key.public_hex(), sas::hex(key.public_key()));
  const Bytes32 digest = sas::resume_digest("id", 5, sas::kResumeRequest);
  const std::string sig = key.sign(digest);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(keys::verify(key.public_key(), text_of(digest), sig));
  EXPECT_FALSE(keys::verify(other.public_key(), text_of(digest), sig));
  EXPECT_FALSE(keys::verify(key.public_key(), sas::hex(digest), sig));  // the bytes are signed, not their hex
  // The length stays at 128 digits, so it is the two non-digits that must cause the refusal.
  EXPECT_FALSE(keys::verify(key.public_key(), text_of(digest), "zz" + sig.substr(2)));

  const tw_p2p::SecretKey endpoint = tw_p2p::SecretKey::generate();
  const tw_p2p::SecretKey stranger = tw_p2p::SecretKey::generate();
  // A certificate is the endpoint key's signature for one session key. The refusals below change
  // one part each: the session key, the endpoint it is checked against, the signer, and the
  // length, one byte short.
  const std::string cert = keys::certify(endpoint, key.public_key());
  EXPECT_TRUE(keys::certified(endpoint.public_key(), key.public_key(), cert));
  EXPECT_FALSE(keys::certified(endpoint.public_key(), other.public_key(), cert));
  EXPECT_FALSE(keys::certified(stranger.public_key(), key.public_key(), cert));
  EXPECT_FALSE(keys::certified(endpoint.public_key(), key.public_key(), keys::certify(stranger, key.public_key())));
  EXPECT_FALSE(keys::certified(endpoint.public_key(), key.public_key(), cert.substr(0, 126)));

  keys::SessionKey copy = other;
  // Assigns over a key that already holds another secret. Ed25519 signatures are deterministic, so
  // an equal signature shows that the secret came across whole.
  copy = key;
  EXPECT_EQ(copy.sign(digest), sig);
}

// ---- The same constructions on @noble ----

Grants random_grants() {
  Grants g;
  for (std::size_t i = 0; i < tw_protocol::share::kCapabilityCount; ++i)
    g.at(static_cast<tw_protocol::share::Capability>(i)) = static_cast<Level>(tw::random_below(3));
  return g;
}

TEST(ShareKeysNode, FiftyRandomInputsAgree) {
  // The comparison needs node packages that are installed separately; without them the test is
  // skipped and does not fail.
  if (!std::filesystem::exists(TW_SOURCE_DIR "/tests/peers/node_modules/@noble/curves/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  using nlohmann::json;
  // What this side computed for one case, kept for comparison with the script's answer. The
  // initialiser of `o` below is positional, so the order of these fields matters.
  struct Ours {
    std::string digits, request, answer, accept, commitment, host_session, signature, certificate;
  };
  std::vector<Ours> ours;
  json table = {{"cases", json::array()}};
  // Ids that strain the length prefix: very short ones, one with two-byte and four-byte
  // characters, and a long one. The case number is appended, so i = 3 gives 301 bytes, which no
  // longer fits in one byte of the length.
  const std::string ids[] = {"", "a", "0190f0e4-7d4e-7c2a-9d0e-\xc3\xa7\xf0\x9f\x94\x91", std::string(300, 'x')};
  for (int i = 0; i < 50; ++i) {
    // Keys are made from known seeds because the script needs the same secrets to repeat the
    // signatures.
    const Bytes32 host_seed = random32(), guest_seed = random32(), endpoint_seed = random32();
    const keys::SessionKey host = keys::SessionKey::from_seed(host_seed);
    const keys::SessionKey guest = keys::SessionKey::from_seed(guest_seed);
    const tw_p2p::SecretKey endpoint(endpoint_seed);
    sas::SasInputs in = sample_sas();
    in.session_id = ids[i % 4] + std::to_string(i);
    in.host_session = host.public_key();
    in.guest_session = guest.public_key();
    // Every third time is zero or negative, to cover the sign extension to eight bytes. The cast
    // comes before the minus, so the negation is signed, and the product stays below 2.2 * 10^15,
    // well within 64 bits.
    const std::int64_t at = i % 3 == 0 ? -static_cast<std::int64_t>(tw::random_below(1u << 31)) * 1000003
                                       : static_cast<std::int64_t>(tw::random_below(1u << 31)) * 1000003;
    sas::TermsInputs terms;
    terms.session_id = in.session_id;
    terms.host_endpoint = in.host_endpoint;
    terms.guest_endpoint = in.guest_endpoint;
    terms.host_session = in.host_session;
    terms.guest_session = in.guest_session;
    // Odd cases use the largest 32-bit version. The update time 7 is not passed to the script,
    // which works because the digest leaves it out.
    terms.rules = {i % 2 == 0 ? tw::random_below(UINT32_MAX) : UINT32_MAX, "R\xc3\xa8gle " + std::to_string(i), 7};
    terms.host_grants = random_grants();
    terms.guest_grants = random_grants();
    terms.ends_at = at + 3'600'000;
    const Bytes32 accept = sas::accept_digest(terms);
    Ours o{sas::digits(in),
           sas::hex(sas::resume_digest(in.session_id, at, sas::kResumeRequest)),
           sas::hex(sas::resume_digest(in.session_id, at, sas::kResumeAnswer)),
           sas::hex(accept),
           sas::commitment(in.guest_nonce),
           host.public_hex(),
           host.sign(accept),
           keys::certify(endpoint, host.public_key())};
    json host_grants = json::array(), guest_grants = json::array();
    for (auto b : terms.host_grants.bytes()) host_grants.push_back(b);
    for (auto b : terms.guest_grants.bytes()) guest_grants.push_back(b);
    // The script gets the inputs and seeds, plus our signature and certificate to verify; the
    // digits, digests and commitment are not sent, so it has to compute them. Times go as decimal
    // strings, because a JavaScript number is exact just up to 2^53.
    table["cases"].push_back({{"session_id", in.session_id},
                              {"host_endpoint", sas::hex(in.host_endpoint)},
                              {"guest_endpoint", sas::hex(in.guest_endpoint)},
                              {"host_session_seed", sas::hex(host_seed)},
                              {"guest_session_seed", sas::hex(guest_seed)},
                              {"host_nonce", sas::hex(in.host_nonce)},
                              {"guest_nonce", sas::hex(in.guest_nonce)},
                              {"endpoint_seed", sas::hex(endpoint_seed)},
                              {"resume_at", std::to_string(at)},
                              {"rules_version", terms.rules.version},
                              {"rules_text", terms.rules.text},
                              {"host_grants", host_grants},
                              {"guest_grants", guest_grants},
                              {"ends_at", std::to_string(terms.ends_at)},
                              {"our_signature", o.signature},
                              {"our_certificate", o.certificate}});
    ours.push_back(o);
  }
  const auto r =
      tw_p2p::testing::run_script("cd '" TW_SOURCE_DIR "/tests/peers' && node share-crypto.mjs", table.dump());
  // Stops here when the script failed, before its output is parsed: json::parse throws on text
  // that is not JSON.
  ASSERT_EQ(r.status, 0) << r.out;
  const json theirs = json::parse(r.out)["cases"];
  // Cases are matched by position, so the counts must agree before the loop indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const json& t = theirs[i];
    EXPECT_EQ(t["digits"], ours[i].digits) << i;
    EXPECT_EQ(t["resume_request"], ours[i].request) << i;
    EXPECT_EQ(t["resume_answer"], ours[i].answer) << i;
    EXPECT_EQ(t["accept"], ours[i].accept) << i;
    EXPECT_EQ(t["commitment"], ours[i].commitment) << i;
    EXPECT_EQ(t["host_session"], ours[i].host_session) << i;
    // Deterministic signing lets the two implementations be compared digit for digit. The two
    // `_ok` answers below cover the other direction, the script verifying what was signed here.
    EXPECT_EQ(t["signature"], ours[i].signature) << i;
    EXPECT_EQ(t["certificate"], ours[i].certificate) << i;
    EXPECT_TRUE(t["our_signature_ok"].get<bool>()) << i;
    EXPECT_TRUE(t["our_certificate_ok"].get<bool>()) << i;
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
