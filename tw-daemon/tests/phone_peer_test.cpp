// An independent phone written in Node on npm's @noble/curves and
// @noble/hashes (tests/peers/phone.mjs) proves its key in the hello, checks
// the daemon's proof, and signs device approvals over params it
// canonicalises itself. One-byte changes of what was signed are refused.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/approval.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace json = tw_protocol::json;
namespace crypto = tw_protocol::push::crypto;
using namespace tw_p2p;
using tw_p2p_test::header;
using tw_p2p_test::ScriptRecv;
using tw_p2p_test::run;
using tw_p2p_test::unhex;

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& a) {
  return tw::hex(a.data(), a.size());
}

// Runs the Node phone as a new process for each request, so it keeps no state between calls: keys,
// nonces and texts have to be passed in every time. The tests are skipped when the packages or
// node are missing.
class PhonePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path peers = fs::path(TW_SOURCE_DIR) / "tests/peers";
    if (!fs::exists(peers / "node_modules/@noble/curves/package.json"))
      GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
    std::string node = tw_agent_test::run_command("command -v node");
    while (!node.empty() && (node.back() == '\n' || node.back() == '\r')) node.pop_back();
    if (node.empty()) GTEST_SKIP() << "node not found";
    node_ = node;
    script_ = peers / "phone.mjs";
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tw-phone-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped early, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One request to the phone, one JSON answer back.
  json::Value phone(const json::Value& request) {
    // The counter gives each request its own file, so an earlier one is not overwritten within a
    // test.
    const fs::path file = dir_ / ("request-" + std::to_string(calls_++) + ".json");
    tw_agent_test::put(file, json::dump(request));
    const std::string out =
        tw_agent_test::run_command(node_.string() + " " + script_.string() + " " + file.string() + " 2>&1");
    // Error output is merged in, so a failing script gives text that does not parse. The test is
    // then marked as failed, and the caller gets an empty object to go on with.
    try {
      return json::parse(out);
    } catch (const tw::Error&) {
      ADD_FAILURE() << "phone answered: " << out;
      return json::Value::object();
    }
  }

  fs::path node_, script_, dir_;
  int calls_ = 0;
};

TEST_F(PhonePeer, HelloProofBothWays) {
  const proof::SecretKey daemon_secret = proof::nonce();
  const proof::SecretKey phone_seed = proof::nonce();
  const PublicKey daemon = proof::public_key(daemon_secret);
  // Asks for the `vectors` operation just to learn the public key that belongs to the phone's
  // seed. The P-256 key is filler: 1 is the smallest valid private key, and there are no messages
  // to sign with it.
  const std::string phone_hex = phone(json::Value{{"op", "vectors"},
                                                  {"ed_seed", hex_of(phone_seed)},
                                                  {"ed_message", ""},
                                                  {"p256_key", std::string(63, '0') + "1"},
                                                  {"p256_messages", json::Value::array()}})["ed_public"];
  PublicKey phone_key{};
  const std::string phone_raw = unhex(phone_hex);
  // Checked before the copy, because phone_key holds exactly 32 bytes.
  ASSERT_EQ(phone_raw.size(), 32u);
  std::copy(phone_raw.begin(), phone_raw.end(), phone_key.begin());

  // The leading space is deliberate. The proof covers the bytes as received, so parsing the hello
  // and writing it out again would lose the space and break the signature.
  const std::string hello_text = R"( {"type":"connect","protocol":1,"device_name":"Pixel","proof":true})";
  ScriptRecv hello_rx({header(static_cast<std::uint32_t>(hello_text.size())) + hello_text});
  auto hello = run(read_client_hello_bytes(hello_rx));
  ASSERT_TRUE(hello && hello->first.wants_proof());
  proof::HelloProof record;
  // The second half of the result holds the raw bytes, which go into the record in place of the
  // parsed hello.
  record.hello = hello->second;
  record.nonce = proof::nonce();
  // The nonce is set first because the server hello carries it; the record then holds it both
  // inside this text and on its own.
  record.server_hello = json::write_text(ServerHello{AcceptedHello{1, "Mac", "mac.local", "Debian 12", "1.0.0",
                                                                   EndpointAddr{daemon, {}}, record.nonce}});
  const Challenge phone_challenge = proof::nonce();

  auto request = [&](const char* op, const proof::HelloProof& r) {
    return json::Value{{"op", op},
                       {"phone_seed", hex_of(phone_seed)},
                       {"phone_key", hex_of(phone_key)},
                       {"daemon_key", hex_of(daemon)},
                       {"hello", tw::hex(r.hello)},
                       {"server_hello", tw::hex(r.server_hello)},
                       {"nonce", hex_of(r.nonce)},
                       {"phone_challenge", hex_of(phone_challenge)}};
  };
  // The phone signs its own view of the handshake, while the daemon checks the proof against
  // `record`. The result is the daemon's signature in hex, or the error message if the proof was
  // refused.
  auto daemon_answer = [&](const proof::HelloProof& phone_view) -> std::string {
    const std::string frame = unhex(phone(request("prove", phone_view))["proof"].get<std::string>());
    ScriptRecv rx({header(static_cast<std::uint32_t>(frame.size())) + frame});
    try {
      return hex_of(run(record.server(rx, daemon_secret, phone_key)));
    } catch (const tw::Error& e) {
      return e.message();
    }
  };

  // The real handshake: the phone's proof passes and the phone accepts ours.
  const std::string sig = daemon_answer(record);
  // A 64-byte signature is 128 hex digits; an error message would have another length and is
  // printed.
  ASSERT_EQ(sig.size(), 128u) << sig;
  auto check = request("check", record);
  check["daemon_sig"] = sig;
  EXPECT_EQ(phone(check)["ok"], true);

  // One byte changed anywhere the phone signed is refused, and the phone
  // refuses our signature over anything but what it saw.
  auto changed = [&](int which) {
    proof::HelloProof r = record;
    if (which == 0) r.hello[r.hello.size() - 2] ^= 0x20;
    if (which == 1) r.server_hello[10] ^= 0x01;
    if (which == 2) r.nonce[0] ^= 0x80;
    if (which == 3) r.hello = " " + r.hello;  // whitespace counts: the bytes are signed
    return r;
  };
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    // Both directions are tried: the daemon refuses a proof made over the changed view, and the
    // phone, given that view, refuses the daemon's signature over the real one.
    EXPECT_EQ(daemon_answer(changed(which)), "invalid phone proof");
    auto c = request("check", changed(which));
    c["daemon_sig"] = sig;
    EXPECT_EQ(phone(c)["ok"], false);
  }
}

TEST_F(PhonePeer, ApprovalsSignedByThePhone) {
  tw::VirtualClock clock;
  tarnwell::approval::Challenges challenges;
  const std::string key_hex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
  // Separates what the phone signs from what the daemon verifies, so a row can change one of the
  // two and name the error that must follow.
  struct Case {
    const char* name;
    const char* sign_method;
    const char* sign_params;  // the text the phone sends; nullptr: no params
    const char* verify_method;
    const char* verify_params;  // as the daemon decodes it from the request
    bool other_nonce;           // the proof carries another outstanding nonce
    const char* error;          // nullptr: passes
  };
  // The first three rows differ in spelling alone and must pass. For key order, U+FFFF (EF BF BF)
  // sorts before the emoji (F0 9F 98 80) by UTF-8 bytes, but after it by UTF-16 units, where the
  // emoji starts with D83D; JavaScript's default sort would use the latter. Signing `{}` is not
  // the same as signing no params, so that row fails.
  const std::vector<Case> cases = {
      {"reordered and spaced params", "screen.click",
       R"({"y":20,"x":10,"label":"caf\u00e9 \"q\"\n\u0001","list":[1,2.5,-3,true,null],"nested":{"b":{"d":1,"c":2},"a":0.25}})",
       "screen.click",
       R"( { "nested" : { "a" : 0.25, "b" : { "c" : 2, "d" : 1 } }, "list" : [ 1, 2.5, -3, true, null ], "x" : 10,
            "label" : "café \"q\"\n\u0001", "y" : 20 } )",
       false, nullptr},
      {"keys in byte order", "agents.set_mode", "{\"\\uffff\":1,\"\\ud83d\\ude00\":2,\"Z\":3,\"a\":4,\"mode\":\"full\"}",
       "agents.set_mode", "{\"mode\":\"full\",\"a\":4,\"Z\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBF\":1}", false, nullptr},
      {"no params", "update.install", nullptr, "update.install", "null", false, nullptr},
      {"method changed by one byte", "screen.click", R"({"x":1})", "screen.clicj", R"({"x":1})", false,
       "approval does not match this request"},
      {"params changed by one byte", "screen.click", R"({"x":1})", "screen.click", R"({"x":2})", false,
       "approval does not match this request"},
      {"params dropped", "screen.type", R"({})", "screen.type", "null", false, "approval does not match this request"},
      {"nonce changed", "screen.click", R"({"x":1})", "screen.click", R"({"x":1})", true,
       "approval does not match this request"},
  };
  json::Value requests = json::Value::array();
  std::vector<std::string> nonces, spare;
  for (const auto& c : cases) {
    nonces.push_back(challenges.issue("phone"));
    // An empty entry keeps the indexes of both lists in step with the cases.
    spare.push_back(c.other_nonce ? challenges.issue("phone") : "");
    // The params go over as text inside a string, so the phone parses and canonicalises them on
    // its own instead of being handed a finished form.
    requests.push_back({{"method", c.sign_method},
                        {"params_text", c.sign_params ? json::Value(c.sign_params) : json::Value(nullptr)},
                        {"nonce", nonces.back()}});
  }
  const json::Value answer = phone(json::Value{{"op", "approve"}, {"key", key_hex}, {"requests", requests}});
  ASSERT_TRUE(answer.contains("sigs")) << json::dump(answer);
  const std::string key_b64 = answer["public_key"];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const json::Value params = json::parse(c.verify_params);
    // Comparing the canonical texts as well shows where the two sides differ, which a failed
    // signature alone would not.
    if (c.sign_params && !c.error) {
      EXPECT_EQ(answer["canonical"][i].get<std::string>(), tw_protocol::approval::canonical_params(params));
    }
    // The spare nonce was issued to the same phone and is still outstanding, so the refusal comes
    // from the signature and not from an unknown or expired nonce.
    const std::string nonce = c.other_nonce ? spare[i] : nonces[i];
    std::string error;
    try {
      challenges.verify("phone", key_b64, c.verify_method, params,
                        tw_protocol::approval::ApprovalProof{nonce, answer["sigs"][i].get<std::string>()});
    } catch (const tw::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

// A phone with a registered key replaces it only with a proof the phone made
// with that key, through the session's device authorisation.
TEST_F(PhonePeer, KeyReplacementSignedWithTheCurrentKey) {
  auto app = std::make_shared<tarnwell::App>();
  app->store = tarnwell::store::Store::open(":memory:");
  // The device has to be paired before a key can be stored for it.
  app->store->record_device_pairing("phone", "Phone", "ios", false);
  const std::string key_hex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
  const std::string params_text = R"({"public_key":"NEXT","weak":false})";
  const std::string nonce = app->challenges->issue("phone");
  // The answer brings the signature and the matching public key together, so the proof is made
  // before the store knows the key. Registering that key below makes it the current one that the
  // proof is checked against.
  const json::Value answer = phone(json::Value{
      {"op", "approve"},
      {"key", key_hex},
      {"requests", json::Value::array({{{"method", "devices.register_approval_key"},
                                        {"params_text", params_text},
                                        {"nonce", nonce}}})}});
  ASSERT_TRUE(answer.contains("sigs")) << json::dump(answer);
  ASSERT_TRUE(app->store->set_device_approval_key("phone", std::nullopt, answer["public_key"].get<std::string>(), false));
  // Parsed from the text the phone signed, so both sides canonicalise the same params.
  const json::Value params = json::parse(params_text);
  auto attempt = [&](const std::optional<tw_protocol::approval::ApprovalProof>& proof) -> std::string {
    try {
      tarnwell::session::authorize_device(*app, "phone", "devices.register_approval_key", params, proof);
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  };
  // The order matters: a request without a proof is refused and must leave the nonce usable, the
  // proof then passes once, and the identical proof is refused because the nonce is spent.
  EXPECT_EQ(attempt(std::nullopt), "device approval required");
  EXPECT_EQ(attempt(tw_protocol::approval::ApprovalProof{nonce, answer["sigs"][0].get<std::string>()}), "");
  EXPECT_EQ(attempt(tw_protocol::approval::ApprovalProof{nonce, answer["sigs"][0].get<std::string>()}),
            "approval expired or already used");
}

TEST_F(PhonePeer, StandardVectorsAgree) {
  // Ed25519 and RFC 6979 signatures are deterministic, so they can be compared with the published
  // values digit by digit. This ties the phone's libraries to the standards and not merely to the
  // daemon's own code.
  const json::Value v = phone(json::Value{{"op", "vectors"},
                                          {"ed_seed", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"},
                                          {"ed_message", "72"},
                                          {"p256_key", "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"},
                                          {"p256_messages", {"sample", "test"}}});
  // RFC 8032 test 2 and RFC 6979 A.2.5 with SHA-256.
  EXPECT_EQ(v["ed_public"], "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(v["ed_sig"],
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
            "b4302aeeb00d291612bb0c00");
  // The form is r followed by s, 64 raw bytes and not DER. This s is in the upper half of its
  // range, so a phone that normalised signatures to a low s would not match.
  EXPECT_EQ(v["p256_sigs"][0],
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9"
            "aff4064dc4ab2f843acda8");
  EXPECT_EQ(v["p256_sigs"][1],
            "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367019f4113742a2b14bd25926b49c649155f267e60d3"
            "814b4c0cc84250e46f0083");
}

}  // namespace

}  // namespace TW_UNIT_ID
