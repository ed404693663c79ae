// Approval challenges: single use, limits, expiry on a virtual clock, the
// refusal texts, and the P-256 check against the RFC 6979 vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tw-daemon/src/approval.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
using tarnwell::approval::Challenges;
using tw_protocol::approval::ApprovalProof;
namespace crypto = tw_protocol::push::crypto;
namespace json = tw_protocol::json;

// Each pair of digits becomes one byte, so "04" gives the single byte 0x04. The bound i + 1 <
// h.size() drops an odd last digit instead of reading past the end.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The phone side: a P-256 key signing approval messages.
struct TestKey {
  tw_daemon_test::P256Phone phone;

  std::string public_b64() const { return crypto::encode_b64(phone.point()); }
  std::string sign(std::string_view message) const { return crypto::encode_b64(phone.rs(message)); }
  // A proof over `method` and `params` with the nonce text `nonce`.
  ApprovalProof proof(const std::string& nonce, std::string_view method, const json::Value& params) const {
    // The proof carries the nonce as base64 text, but the signed message takes its 32 raw bytes.
    // The copy below relies on exactly that length, since n has no room for more.
    const std::string raw = crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::copy(raw.begin(), raw.end(), n.begin());
    return ApprovalProof{nonce, sign(tw_protocol::approval::message(method, params, n))};
  }
};

// Members are built in declaration order. The virtual clock comes first so that it is in place
// before any nonce is issued; it is not passed to challenges, yet advancing it ages the nonces.
struct ChallengesTest : ::testing::Test {
  tw::VirtualClock clock;
  Challenges challenges;
  TestKey phone;
  // Derived from phone, so it has to stay declared after it.
  std::string key = phone.public_b64();
  const json::Value params = json::parse(R"({"x":10,"y":20})");

  // The error text of a verification, or "" when it passes.
  std::string check(const std::string& device, const std::optional<ApprovalProof>& proof,
                    std::string_view method = "screen.click", const json::Value* p = nullptr,
                    const std::string* key_text = nullptr) {
    try {
      // A null p or key_text falls back to the fixture's own params and key, so a test names just
      // the part it changes. Other exception types are not caught here and fail the test.
      challenges.verify(device, key_text ? *key_text : key, method, p ? *p : params, proof);
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  }
};

TEST_F(ChallengesTest, NonceIsSingleUse) {
  const std::string nonce = challenges.issue("A");
  // 32 bytes in padded base64: eleven groups of four characters make 44.
  EXPECT_EQ(nonce.size(), 44u);
  const auto proof = phone.proof(nonce, "screen.click", params);
  EXPECT_EQ(check("A", proof), "");
  // The signature is still good; the refusal comes from the nonce, which the first pass removed.
  EXPECT_EQ(check("A", proof), "approval expired or already used");
}

TEST_F(ChallengesTest, ParamsInAnotherOrderOrSpacingVerify) {
  const auto proof = phone.proof(challenges.issue("A"), "screen.click", params);
  // The signature covers a message built from the parsed params. Swapped keys and extra whitespace
  // must give the same message bytes, or a request that was merely serialized differently would be
  // refused.
  const json::Value reordered = json::parse(" { \"y\" : 20 ,\n \"x\" : 10 } ");
  EXPECT_EQ(check("A", proof, "screen.click", &reordered), "");
}

TEST_F(ChallengesTest, WrongSignatureSpendsTheNonce) {
  const std::string nonce = challenges.issue("A");
  const json::Value other = json::parse(R"({"x":10,"y":21})");
  // The proof is well formed but signs y = 21 while the request says 20. Getting as far as the
  // signature comparison costs the nonce, so the correct signature on the next line comes too
  // late.
  EXPECT_EQ(check("A", phone.proof(nonce, "screen.click", other)), "approval does not match this request");
  EXPECT_EQ(check("A", phone.proof(nonce, "screen.click", params)), "approval expired or already used");
}

TEST_F(ChallengesTest, MalformedProofsSpendNothing) {
  const std::string nonce = challenges.issue("A");
  // Its valid signature is reused with the broken nonces, so that the nonce is the part at fault
  // in those cases.
  const auto good = phone.proof(nonce, "screen.click", params);
  // 64 bytes, one short of an uncompressed P-256 point (a prefix byte and two 32-byte
  // coordinates).
  const std::string short_key = crypto::encode_b64(std::string(64, '\x04'));
  const std::string not_b64 = "not base64!";
  struct Case {
    std::optional<ApprovalProof> proof;
    // Null means the fixture's valid key.
    const std::string* key;
    const char* error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, "device approval required"},
      {ApprovalProof{"%%%", good.sig}, nullptr, "invalid base64 in approval nonce"},
      {ApprovalProof{crypto::encode_b64("short"), good.sig}, nullptr, "approval nonce must be 32 bytes"},
      {ApprovalProof{nonce, "%%%"}, nullptr, "invalid base64 in approval signature"},
      {ApprovalProof{nonce, crypto::encode_b64(std::string(63, 'x'))}, nullptr,
       "approval signature must be 64 bytes"},
      {good, &not_b64, "invalid base64 in approval key"},
      {good, &short_key, "approval key must be 65 bytes"},
      // The nonce is checked first, then the signature, then the key.
      {ApprovalProof{"%%%", "%%%"}, &not_b64, "invalid base64 in approval nonce"},
      {ApprovalProof{nonce, "%%%"}, &not_b64, "invalid base64 in approval signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(check("A", c.proof, "screen.click", nullptr, c.key), c.error);
  // All nine refusals ran against one issued nonce. It is still counted, so format errors are
  // raised before the nonce is taken.
  EXPECT_EQ(challenges.outstanding("A"), 1u);
  // Whitespace around either base64 text is accepted. This pass also shows that the nonce survived
  // the cases above.
  ApprovalProof padded{" " + nonce + "\n", "\t" + good.sig};
  EXPECT_EQ(check("A", padded), "");
}

TEST_F(ChallengesTest, AnotherDevicesNonce) {
  const std::string nonce = challenges.issue("A");
  // B holds a nonce of its own, so its refusal below is about whose nonce it is, not about having
  // none. C has none and gets the same text. Neither attempt spends A's nonce.
  challenges.issue("B");
  const auto proof = phone.proof(nonce, "screen.click", params);
  EXPECT_EQ(check("B", proof), "approval expired or already used");
  EXPECT_EQ(check("C", proof), "approval expired or already used");
  EXPECT_EQ(check("A", proof), "");
}

TEST_F(ChallengesTest, SixteenOutstandingAtMost) {
  for (int i = 0; i < 16; ++i) challenges.issue("A");
  // EXPECT_THROW looks only at the type, so the inner handler checks the text and rethrows for the
  // outer check to see.
  EXPECT_THROW(
      {
        try {
          challenges.issue("A");
        } catch (const tw::Error& e) {
          EXPECT_EQ(e.message(), "too many pending approvals");
          throw;
        }
      },
      tw::Error);
  EXPECT_NO_THROW(challenges.issue("B"));  // per device
  // At 59 s the sixteen nonces are still alive and fill the limit. One second later they have
  // expired, and the next issue clears them before it counts.
  clock.advance(59s);
  EXPECT_THROW(challenges.issue("A"), tw::Error);
  clock.advance(1s);
  EXPECT_EQ(challenges.issue("A").size(), 44u);
  EXPECT_EQ(challenges.outstanding("A"), 1u);
  EXPECT_EQ(challenges.outstanding("B"), 0u);  // purged with the rest
}

TEST_F(ChallengesTest, ExpiredButUnpurgedThenGone) {
  const std::string nonce = challenges.issue("A");
  const auto proof = phone.proof(nonce, "screen.click", params);
  // No issue has run since, so the entry is still stored at exactly 60 s, which already counts as
  // expired. The first check can therefore name the reason, and it removes the entry; the second
  // finds nothing.
  clock.advance(60s);
  EXPECT_EQ(check("A", proof), "approval expired");
  EXPECT_EQ(check("A", proof), "approval expired or already used");

  const std::string late = challenges.issue("A");
  clock.advance(59s);
  EXPECT_EQ(check("A", phone.proof(late, "screen.click", params)), "");
}

TEST_F(ChallengesTest, PurgedByAnotherIssue) {
  const auto proof = phone.proof(challenges.issue("A"), "screen.click", params);
  clock.advance(61s);
  // Issuing for B clears expired nonces of all devices. A's entry is gone, so A gets the general
  // text and not "approval expired".
  challenges.issue("B");
  EXPECT_EQ(check("A", proof), "approval expired or already used");
}

TEST_F(ChallengesTest, KeysThatAreNotPoints) {
  const auto proof = phone.proof(challenges.issue("A"), "screen.click", params);
  std::string point = crypto::decode_b64_len(key, 65, "k");
  // The key keeps its 65 bytes and so passes the length check. It fails later as a signature
  // mismatch, which spends the nonce; that is why the second half issues a new one.
  point[64] ^= 1;  // off the curve
  const std::string off_curve = crypto::encode_b64(point);
  EXPECT_EQ(check("A", proof, "screen.click", nullptr, &off_curve), "approval does not match this request");
  // An uncompressed point starts with 0x04.
  point[0] = 0x05;
  const std::string bad_prefix = crypto::encode_b64(point);
  const auto proof2 = phone.proof(challenges.issue("A"), "screen.click", params);
  EXPECT_EQ(check("A", proof2, "screen.click", nullptr, &bad_prefix), "approval does not match this request");
}

TEST_F(ChallengesTest, ConcurrentUsesOfOneNoncePassOnce) {
  for (int round = 0; round < 20; ++round) {
    const auto proof = phone.proof(challenges.issue("A"), "screen.click", params);
    std::atomic<int> passed{0}, used{0};
    // Both threads spin on this flag so that their verify calls overlap. Without it the first
    // could finish before the second has started, and the race would go untested.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        try {
          challenges.verify("A", key, "screen.click", params, proof);
          ++passed;
        } catch (const tw::Error& e) {
          // Another error text raises neither counter, so the totals below would not add up.
          if (e.message() == "approval expired or already used") ++used;
        }
      });
    go = true;
    // The threads use this round's locals by reference, so they must end before the counters are
    // read and the round's scope closes.
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(used, 1);
  }
}

TEST(P256, Rfc6979Vectors) {
  // The prefix 04, then X and Y of 32 bytes each: 65 bytes. The signatures below are r followed by
  // s, also 32 bytes each.
  const std::string key = unhex(
      "04"
      "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& [message, sig_hex] : cases) {
    const std::string sig = unhex(sig_hex);
    EXPECT_TRUE(tarnwell::approval::verify_p256(key, message, sig)) << message;
    EXPECT_FALSE(tarnwell::approval::verify_p256(key, message + " ", sig)) << message;
    std::string flipped = sig;
    // Flips the lowest bit of s and leaves r intact.
    flipped[63] ^= 1;
    EXPECT_FALSE(tarnwell::approval::verify_p256(key, message, flipped)) << message;
  }
  // r = 0 and a zero key are refused rather than crashing.
  EXPECT_FALSE(tarnwell::approval::verify_p256(key, "sample", std::string(64, '\0')));
  EXPECT_FALSE(tarnwell::approval::verify_p256(std::string(65, '\0'), "sample", unhex(cases[0].second)));
}

}  // namespace

}  // namespace TW_UNIT_ID
