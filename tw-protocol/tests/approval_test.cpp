// Which requests need a signed approval, the bytes a phone signs, and the
// base64 checks of the proof's parts.
#include <gtest/gtest.h>

#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace json = tw_protocol::json;
using tw_protocol::approval::canonical_params;
using tw_protocol::approval::requires_proof;

// Method names are compared whole and with case, so "screen.clicks" and "Screen.click" need no
// proof. Some methods need one whatever their parameters; others depend on what the parameters ask
// for.
TEST(ApprovalRequired, Table) {
  struct Case {
    const char* method;
    const char* params;
    bool required;
  };
  // For the methods judged by their parameters, the deciding text must sit at its exact place and
  // spelling: `mode` beside `spec` in agents.create does not count, nor does "full " with a space.
  // An array is decoded by position for jobs.save, but `["full"]` for sessions.import needs no
  // proof.
  const std::vector<Case> cases = {
      {"screen.click", "null", true},
      {"screen.type", "{}", true},
      {"screen.clipboard_get", "{}", true},
      {"screen.clipboard_set", "{}", true},
      {"screen.stream", "{}", true},
      {"update.install", "{}", true},
      {"devices.revoke", "{}", true},
      {"devices.set_role", "{}", true},
      {"pairing.confirm", "{}", true},
      {"trust.add", "{}", true},
      {"trust.remove", "{}", true},
      {"trust.dismiss", "{}", true},
      {"jobs.run_now", "{}", true},
      {"share.invite", "{}", true},
      {"share.accept", "{}", true},
      {"share.verify", "{}", true},
      {"share.join", "{}", true},
      {"share.peer_update", "{}", true},
      {"share.set_rules", "{}", true},
      {"share.extend", "{}", true},
      {"agents.list", "{}", false},
      {"screen.clicks", "{}", false},
      {"Screen.click", "{}", false},
      {"", "null", false},
      {"jobs.save", R"({"spec":{"action":{"type":"shell"}}})", true},
      {"jobs.save", R"({"spec":{"action":{"type":"agent","spec":{"mode":"full"}}}})", true},
      {"jobs.save", R"({"spec":{"action":{"type":"agent","spec":{"mode":"ask"}}}})", false},
      {"jobs.save", R"({"spec":{"action":{"type":"Shell"}}})", false},
      {"jobs.save", R"({"spec":{"action":["shell"]}})", false},
      {"jobs.save", "null", false},
      // Positional, wholly or in part: judged on the decoded job.
      {"jobs.save", R"([null,{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"}}])", true},
      {"jobs.save", R"({"spec":["n",true,["manual"],["shell","ls",null],null]})", true},
      {"jobs.save", R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":["shell","ls",null]}})", true},
      {"jobs.save", R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":["agent",["claude","/w","full",null,null,null,null],"go"]}})", true},
      {"jobs.save", R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"agent","prompt":"go","spec":["claude","/w","full",null,null,null,null]}}})", true},
      {"jobs.save", R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"agent","prompt":"go","spec":["claude","/w","ask",null,null,null,null]}}})", false},
      {"jobs.save", R"([null,["n",true,["manual"],["agent",{"provider":"claude","cwd":"/w","mode":"auto"},"go"],null]])", false},
      {"jobs.save", R"(["x"])", false},
      {"agents.create", R"({"spec":{"mode":"full"}})", true},
      {"agents.create", R"({"spec":{"mode":"ask"}})", false},
      {"agents.create", R"({"mode":"full"})", false},
      {"agents.respond", R"({"decision":{"decision":"allow"}})", true},
      {"agents.respond", R"({"decision":{"decision":"deny"}})", false},
      {"agents.respond", R"({"decision":"allow"})", false},
      {"agents.set_mode", R"({"mode":"full"})", true},
      {"agents.set_mode", R"({"mode":"full "})", false},
      {"agents.set_mode", R"({"mode":true})", false},
      {"sessions.import", R"({"mode":"full"})", true},
      {"sessions.import", R"(["full"])", false},
      // Repeated keys: the last one counts, at every depth.
      {"agents.set_mode", R"({"mode":"full","mode":"ask"})", false},
      {"agents.set_mode", R"({"mode":"ask","mode":"full"})", true},
      {"agents.create", R"({"spec":{"mode":"full"},"spec":{}})", false},
      {"agents.create", R"({"spec":{"mode":"full"},"other":[{"spec":{"mode":"ask"}}]})", true},
      {"agents.respond", R"({"decision":{"decision":"allow","note":{"decision":"deny"}}})", true},
      {"agents.respond", R"( { "decision" : { "decision" : "al\u006cow" } } )", true},
  };
  // Judged the same from the parsed value and straight from the text.
  for (const auto& c : cases) {
    EXPECT_EQ(requires_proof(c.method, json::parse(c.params)), c.required) << c.method << " " << c.params;
    // Raw text still holds both, so this overload must pick the last key and decode the escape
    // itself. If the two overloads disagreed, a request could be judged by one mode and run with
    // another.
    EXPECT_EQ(requires_proof(c.method, json::RawText{c.params}), c.required) << c.method << " text " << c.params;
  }
  EXPECT_FALSE(requires_proof("agents.set_mode", json::RawText{}));  // absent params read as null
}

// The path is followed through objects alone, and the result is none unless a string lies at its
// end.
TEST(ApprovalRequired, TextAtReadsOnlyTheOneText) {
  using tw_protocol::approval::text_at;
  // `id` occurs four times. The two at the top level compete and the last, "d", wins; those inside
  // `pad` and `x` must not disturb that.
  const json::RawText params{R"({"id":"a","pad":[1,{"id":"b"}],"x":{"id":"c"},"id":"d"})"};
  EXPECT_EQ(text_at(params, {"id"}), "d");
  EXPECT_EQ(text_at(params, {"x", "id"}), "c");
  EXPECT_EQ(text_at(params, {"pad"}), std::nullopt);
  // A path does not enter an array, even where an element has the key.
  EXPECT_EQ(text_at(params, {"pad", "id"}), std::nullopt);
  EXPECT_EQ(text_at(json::RawText{R"({"id":7})"}, {"id"}), std::nullopt);
  // The whole value is a string equal to the key, which must not be mistaken for a member of that
  // name.
  EXPECT_EQ(text_at(json::RawText{R"("id")"}, {"id"}), std::nullopt);
  EXPECT_EQ(text_at(json::RawText{}, {"id"}), std::nullopt);
}

// The signed bytes depend on this text, so equal parameters must give equal text whatever their
// spacing, key order or escapes.
TEST(ApprovalMessage, CanonicalParams) {
  // Keys sort by their UTF-8 bytes: "Z" (5A) before "a" (61), and "é" (C3 A9) last. Floating-point
  // numbers keep a fraction or exponent, so 1E2 becomes 100.0, while the largest unsigned and
  // smallest signed 64-bit integers keep each digit. Control characters are escaped, but the
  // slash, 7F and U+2028 are written as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( { "b" : 1, "a" : [1, 2.5, -3] } )", R"({"a":[1,2.5,-3],"b":1})"},
      {R"({"z":{"y":null,"x":true},"\u00e9":0,"Z":"","a":false})", "{\"Z\":\"\",\"a\":false,\"z\":{\"x\":true,\"y\":null},\"\xC3\xA9\":0}"},
      {R"("\u00e9\u0001\/\"\\\t\b\f\n\r\u007f\u2028")", "\"\xC3\xA9\\u0001/\\\"\\\\\\t\\b\\f\\n\\r\x7F\xE2\x80\xA8\""},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"0.1", "0.1"},
      {"2.50", "2.5"},
      {"-0.0", "-0.0"},
      {"1e300", "1e300"},
      {"1.5e-7", "1.5e-7"},
      {"1e16", "1e16"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"null", "null"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_params(json::parse(in)), out) << in;
}

// The message is the label, the method's length as eight big-endian bytes, the method, 32 bytes
// that vary with the parameters, then the nonce. The length marks where the method ends.
TEST(ApprovalMessage, Layout) {
  std::array<std::uint8_t, 32> nonce{};
  // The bytes run from A0 to BF with none repeated, so a nonce that was reversed, shifted or cut
  // would show.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string nonce_hex = tw::hex(nonce.data(), nonce.size());
  const std::string label_hex = tw::hex(std::string_view("tarnwell-approval-device-v1"));
  // "screen.click" has 12 bytes, hence the length ending in 0c. A null value stands for the
  // parameters here.
  EXPECT_EQ(tw::hex(tw_protocol::approval::message("screen.click", nullptr, nonce)),
            label_hex + "000000000000000c" + tw::hex(std::string_view("screen.click")) +
                "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b" + nonce_hex);
  // An empty method still writes its eight length bytes, all zero, and the parameter bytes follow
  // at once.
  EXPECT_EQ(tw::hex(tw_protocol::approval::message("", json::parse(R"({"b":1,"a":[1,2.5,-3]})"), nonce)),
            label_hex + "0000000000000000" + "8ad08ffcf8df085a558fa57e1ff12bfca4e30a2ce605ba974bdd839ac191beec" +
                nonce_hex);
}

// Decoding runs before the length check, so malformed text gets the base64 error whatever length
// is asked for.
TEST(PushCrypto, Base64WithLength) {
  namespace crypto = tw_protocol::push::crypto;
  struct Case {
    std::string text;
    std::size_t len;
    const char* error;  // nullptr: decodes
  };
  const std::string b32 = crypto::encode_b64(std::string(32, '\x01'));
  // 30 of the 32 bytes fill ten groups of four characters, and the two left over take one more
  // group with a single "=": 44 in all.
  ASSERT_EQ(b32.size(), 44u);
  // White space is trimmed at the ends but refused inside, as in "Z g==". In "Zh==" the "h" is 33,
  // binary 100001, and its low four bits belong to no byte, so they must be zero; "g" is 32 and
  // passes. Empty text decodes to zero bytes and then fails on length.
  const std::vector<Case> cases = {
      {b32, 32, nullptr},
      {" \n" + b32 + "\t ", 32, nullptr},
      {"Zg==", 1, nullptr},
      {"Zm8=", 2, nullptr},
      {"Zh==", 1, "invalid base64 in approval nonce"},  // non-zero unused bits
      {"Zg", 1, "invalid base64 in approval nonce"},    // padding required
      {"Zg=", 1, "invalid base64 in approval nonce"},
      {"Zg===", 1, "invalid base64 in approval nonce"},
      {"Z g==", 1, "invalid base64 in approval nonce"},
      {"Zm9v-_==", 4, "invalid base64 in approval nonce"},  // URL-safe alphabet
      {"Zg==", 32, "approval nonce must be 32 bytes"},
      {"", 32, "approval nonce must be 32 bytes"},
      {"   ", 32, "approval nonce must be 32 bytes"},
      {crypto::encode_b64(std::string(33, 'x')), 32, "approval nonce must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error) {
      EXPECT_EQ(crypto::decode_b64_len(c.text, c.len, "approval nonce").size(), c.len);
      continue;
    }
    try {
      crypto::decode_b64_len(c.text, c.len, "approval nonce");
      // Reached when the call returns without throwing. Without it, a bad text that decoded would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const crypto::CryptoError& e) {
      // The third argument names the value, and both kinds of error message are built around it.
      EXPECT_EQ(e.message(), c.error);
    }
  }
  EXPECT_EQ(crypto::encode_b64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(crypto::encode_b64("fo"), "Zm8=");
  // Digits are lower case and a leading zero is kept, so each byte gives two characters.
  EXPECT_EQ(crypto::hex("\x01\xAB"), "01ab");
}

}  // namespace
