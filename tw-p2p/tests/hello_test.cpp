// The hello records, their validation and the daemon's side of the proof.
#include <gtest/gtest.h>

#include "tw-p2p/src/hello.hpp"
#include "tw-p2p/tests/rfc8032.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace {

using namespace tw_p2p;
using namespace tw_p2p_test;

// One hello text and the verdict the parser must give.
struct HelloCase {
  std::string payload;
  const char* error;  // bare message, or nullptr when the hello is valid
};

TEST(ClientHelloRead, EdgeCases) {
  // Members without braces and without a protocol; the last row adds both to form a full pairing
  // hello.
  const std::string pair = R"("type":"pair","device_name":"Phone","platform":"ios","code":"abcd-efgh")";
  // The protocol must be written as a plain integer from 0 to 4294967295: 1.0, 1e0 and -0 are
  // refused despite their whole values, and 4294967296 is one too many. It is judged before the
  // type. Null counts as missing for platform and code but as invalid for protocol, and a null
  // proof passes. Unknown members are ignored, nested ones included.
  const std::vector<HelloCase> cases = {
      {R"({"type":"connect","protocol":1,"device_name":"P"})", nullptr},
      {" \r\n\t" R"({"type":"connect","protocol":1,"device_name":"P"})" "\n ", nullptr},
      {"[]", "expected a hello object"},
      {"null", "expected a hello object"},
      {"", "expected a hello object"},
      {"    ", "expected a hello object"},
      {R"({"type":"connect","protocol":1,"device_name":"P"} x)", "trailing characters"},
      {R"({"type":"connect","protocol":1,"device_name":"P"}{})", "trailing characters"},
      {R"({"protocol":1,"device_name":"P"})", "missing field `type`"},
      {R"({"type":"connect","device_name":"P"})", "missing field `protocol`"},
      {R"({"type":"connect","protocol":1})", "missing field `device_name`"},
      {R"({"type":"connect","protocol":1,"protocol":1,"device_name":"P"})", "duplicate field `protocol`"},
      {R"({"type":"connect","protocol":4294967295,"device_name":"P"})", nullptr},
      {R"({"type":"connect","protocol":0,"device_name":"P"})", nullptr},
      {R"({"type":"connect","protocol":"1","device_name":"P"})", "invalid protocol"},
      {R"({"type":"connect","protocol":1.0,"device_name":"P"})", "invalid protocol"},
      {R"({"type":"connect","protocol":1e0,"device_name":"P"})", "invalid protocol"},
      {R"({"type":"connect","protocol":-1,"device_name":"P"})", "invalid protocol"},
      {R"({"type":"connect","protocol":-0,"device_name":"P"})", "invalid protocol"},
      {R"({"type":"connect","protocol":4294967296,"device_name":"P"})", "invalid protocol"},
      {R"({"type":"connect","protocol":null,"device_name":"P"})", "invalid protocol"},
      {R"({"type":"Pair","protocol":"1","device_name":"P"})", "invalid protocol"},  // protocol first
      {R"({"type":"Pair","protocol":1,"device_name":"P"})", "unknown hello type"},
      {R"({"type":"pair","protocol":1,"device_name":"P","code":"x","platform":null})", "missing platform"},
      {R"({"type":"pair","protocol":1,"device_name":"P","code":"x"})", "missing platform"},
      {R"({"type":"pair","protocol":1,"device_name":"P","code":"x","platform":3})", "invalid platform"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios"})", "missing code"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios","code":null})", "missing code"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios","code":["x"]})", "invalid code"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios","code":"x","confirm":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"connect","protocol":1,"device_name":"P","proof":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"{" + pair + R"(,"protocol":7,"confirm":true,"proof":null,"extra":{"deep":[1]}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    if (c.error) {
      try {
        parse_client_hello(c.payload);
        ADD_FAILURE() << "accepted";
      } catch (const tw_protocol::json::ReadError& e) {
        // Just ReadError is caught, so an error of another type fails the test as well.
        EXPECT_EQ(e.bare(), c.error);
      }
    } else {
      EXPECT_NO_THROW(parse_client_hello(c.payload));
    }
  }
}

TEST(ClientHelloRead, Fields) {
  auto h = parse_client_hello(
      R"({"type":"pair","protocol":7,"device_name":"Ph\u00f6ne","platform":"i\nos","code":"ab-cd","confirm":true})");
  // std::get throws if the hello was read as the other kind, so this line also checks the type.
  const auto& p = std::get<PairHello>(h.kind);
  EXPECT_EQ(p.device_name, "Ph\xC3\xB6ne");
  EXPECT_EQ(p.platform, "i\nos");
  EXPECT_EQ(p.code, "ab-cd");
  // 7 is kept as sent: reading a hello doesn't decide whether the protocol version is supported.
  EXPECT_EQ(p.protocol, 7u);
  EXPECT_TRUE(p.confirm);
  EXPECT_FALSE(p.proof);

  // A connect hello drops what only pairing uses.
  auto c = parse_client_hello(
      R"({"type":"connect","protocol":1,"device_name":"P","code":"x","platform":"ios","confirm":true,"proof":true})");
  const auto& k = std::get<ConnectHello>(c.kind);
  EXPECT_EQ(k.device_name, "P");
  EXPECT_TRUE(k.proof);
  EXPECT_TRUE(c.wants_proof());

  // Left out, null and false all mean that no proof is wanted.
  for (const char* proof : {"", R"(,"proof":null)", R"(,"proof":false)"}) {
    auto n = parse_client_hello(std::string(R"({"type":"connect","protocol":1,"device_name":"P")") + proof + "}");
    EXPECT_FALSE(n.wants_proof()) << proof;
  }
}

TEST(ClientHelloRead, FromTheStreamKeepsTheBytes) {
  // The leading space and the one after the comma would be lost if the hello were parsed and
  // written again, so they show that the original bytes are returned. The proof is made over those
  // bytes.
  const std::string hello = R"( {"type":"connect", "protocol":1,"device_name":"P"})";
  ScriptRecv rx({header(static_cast<std::uint32_t>(hello.size())) + hello});
  auto got = run(read_client_hello_bytes(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, hello);

  ScriptRecv empty;
  EXPECT_EQ(run(read_client_hello_bytes(empty)), std::nullopt);

  // 16 KiB passes the frame cap (and is then judged as JSON); one byte more does not.
  for (std::uint32_t n : {16'384u, 16'385u}) {
    std::string body = R"({"type":"connect","protocol":1,"device_name":")";
    // The opening text is 46 bytes and the closing quote and brace add 2, so the name gets n - 48
    // characters and the body is exactly n bytes. For 16,384 that is a name of 16,336.
    body += std::string(n - body.size() - 2, 'n') + "\"}";
    ScriptRecv big({header(n) + body});
    if (n == 16'384u) {
      EXPECT_EQ(std::get<ConnectHello>(run(read_client_hello_bytes(big))->first.kind).device_name.size(),
                n - 48);
    } else {
      EXPECT_THROW(run(read_client_hello_bytes(big)), tw::Error);
    }
  }
}

TEST(ServerHelloWrite, GoldenTexts) {
  Challenge nonce{};
  // Distinct values from 0 to 31 * 8 = 248, which still fit in a byte, so a wrong order or a lost
  // element would show in the text.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 8);
  PublicKey id{};
  // Only the last byte is set, so the id must print as 62 zeros followed by "ab", in lower case
  // and in byte order.
  id[31] = 0xAB;
  AcceptedHello accepted{1, "Mac \"mini\"", "mini.local", "Debian 12", "1.0.0",
                         EndpointAddr{id, {RelayAddr{"https://relay.example/"}}}, nonce};
  // The whole text is compared, which fixes member names and order. The id is written as hex text,
  // but the nonce as an array of decimal numbers.
  EXPECT_EQ(tw_protocol::json::write_text(ServerHello{accepted}),
            R"({"type":"accepted","protocol":1,"computer_name":"Mac \"mini\"","hostname":"mini.local",)"
            R"("os":"Debian 12","version":"1.0.0","current_addr":{"id":")" +
                std::string(62, '0') +
                R"(ab","addrs":[{"Relay":"https://relay.example/"}]},"proof":[0,8,16,24,32,40,48,56,64,72,80,88,)"
                R"(96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248]})");
  // An absent address and an absent nonce leave their members out altogether, whereas a pending
  // hello without a number writes null.
  EXPECT_EQ(tw_protocol::json::write_text(ServerHello{AcceptedHello{1, "M", "h", "o", "1.0.0", std::nullopt, std::nullopt}}),
            R"({"type":"accepted","protocol":1,"computer_name":"M","hostname":"h","os":"o","version":"1.0.0"})");
  EXPECT_EQ(tw_protocol::json::write_text(ServerHello{PendingHello{"0042"}}), R"({"type":"pending","number":"0042"})");
  EXPECT_EQ(tw_protocol::json::write_text(ServerHello{PendingHello{}}), R"({"type":"pending","number":null})");
  // These strings are what the peer receives, so renaming an enumerator must not change them.
  const std::vector<std::pair<RejectReason, const char*>> reasons = {{RejectReason::NotPaired, "not_paired"},
                                                                      {RejectReason::BadCode, "bad_code"},
                                                                      {RejectReason::RateLimited, "rate_limited"},
                                                                      {RejectReason::Incompatible, "incompatible"}};
  for (const auto& [r, text] : reasons)
    EXPECT_EQ(tw_protocol::json::write_text(ServerHello{RejectedHello{r}}),
              std::string(R"({"type":"rejected","reason":")") + text + "\"}");
}

// Turns hex text into a fixed array. A wrong length is recorded as a test failure, and the copy is
// limited to the shorter of the two sizes, so it stays in bounds and leaves the rest zero.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(std::string_view hex_text) {
  const std::string raw = unhex(hex_text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(raw.size(), N);
  std::copy_n(raw.begin(), std::min(raw.size(), N), out.begin());
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  const auto& cases = tw_p2p_test::kRfc8032;
  for (const auto& c : cases) {
    const auto secret = bytes_of<32>(c.secret);
    const auto pk = bytes_of<32>(c.pub);
    const auto sig = bytes_of<64>(c.signature);
    EXPECT_EQ(proof::public_key(secret), pk);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte and not
    // merely verified.
    EXPECT_EQ(proof::sign(secret, unhex(c.message)), sig);
    EXPECT_TRUE(proof::verify(pk, unhex(c.message), sig));
    auto bad = sig;
    // One flipped bit in the first half of the signature must be enough for a refusal.
    bad[0] ^= 1;
    EXPECT_FALSE(proof::verify(pk, unhex(c.message), bad));
  }
  // S not below the group order is refused (S = L here, R of the first vector).
  auto non_canonical = bytes_of<64>(cases[0].signature);
  const auto order = bytes_of<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S is the second half of the 64 bytes, in little-endian order. Accepting values from the group
  // order upwards would let one signature be written in more than one form.
  std::copy(order.begin(), order.end(), non_canonical.begin() + 32);
  EXPECT_FALSE(proof::verify(bytes_of<32>(cases[0].pub), "", non_canonical));
}

// Fixed keys for both sides, with new nonces for each test. Members are initialised in the order
// they are declared, so the secrets must stay above the public keys derived from them.
struct ProofFixture : ::testing::Test {
  proof::SecretKey daemon_secret = bytes_of<32>("4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108");
  proof::SecretKey phone_secret = bytes_of<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  PublicKey phone = proof::public_key(phone_secret);
  PublicKey daemon = proof::public_key(daemon_secret);
  Challenge phone_challenge = proof::nonce();
  // The daemon's view of the exchange: the hello text it received, the answer it sent and its own
  // nonce. The phone has to sign over the same three.
  proof::HelloProof record{R"({"type":"connect","protocol":1,"device_name":"P","proof":true})",
                           R"({"type":"accepted"})", proof::nonce()};

  // Builds what the phone sends: its 32-byte challenge and a 64-byte signature for role 1, framed
  // as 96 bytes. The record signed over is a parameter, so a test can have the phone sign
  // something other than what the daemon holds.
  std::string phone_frame(const proof::HelloProof& signed_over) const {
    std::string f(reinterpret_cast<const char*>(phone_challenge.data()), 32);
    const auto sig = proof::sign(phone_secret, signed_over.transcript(1, phone, daemon, phone_challenge));
    f.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    return header(static_cast<std::uint32_t>(f.size())) + f;
  }
  // Runs the daemon's check against the fixture's own record and gives the error's message, or an
  // empty string if the proof was accepted.
  std::string error_of(std::string stream_bytes) const {
    ScriptRecv rx({stream_bytes});
    try {
      run(record.server(rx, daemon_secret, phone));
    } catch (const tw::Error& e) {
      return e.message();
    }
    return "";
  }
};

TEST_F(ProofFixture, TranscriptLayout) {
  const std::string t1 = record.transcript(1, phone, daemon, phone_challenge);
  const std::string t2 = record.transcript(2, phone, daemon, phone_challenge);
  // 21 bytes of label, 4 of version, 1 of role and five 32-byte fields: 186 in all. With fixed
  // sizes, no byte can move from one field to the next and leave the same transcript.
  ASSERT_EQ(t1.size(), 21u + 4 + 1 + 5 * 32);
  // The length 25 is given explicitly because the text contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(t1.substr(0, 26), std::string("tarnwell-p2p-proof-v1\0\0\0\1", 25) + '\1');
  EXPECT_EQ(t2[25], '\2');
  // With the role byte set back, both transcripts are equal, so the role is the sole difference
  // between what the phone signs and what the daemon signs.
  std::string only_role = t2;
  only_role[25] = '\1';
  EXPECT_EQ(only_role, t1);
  // The fields follow one another from offset 26 in steps of 32: phone key, daemon key, phone
  // challenge, daemon nonce. Both ends must build them in this order or their signatures won't
  // verify.
  EXPECT_EQ(t1.substr(26, 32), std::string(reinterpret_cast<const char*>(phone.data()), 32));
  EXPECT_EQ(t1.substr(58, 32), std::string(reinterpret_cast<const char*>(daemon.data()), 32));
  EXPECT_EQ(t1.substr(90, 32), std::string(reinterpret_cast<const char*>(phone_challenge.data()), 32));
  EXPECT_EQ(t1.substr(122, 32), std::string(reinterpret_cast<const char*>(record.nonce.data()), 32));
}

TEST_F(ProofFixture, ServerChecksThePhoneAndSignsRoleTwo) {
  ScriptRecv rx({phone_frame(record)});
  const auto sig = run(record.server(rx, daemon_secret, phone));
  EXPECT_TRUE(proof::verify(daemon, record.transcript(2, phone, daemon, phone_challenge), sig));
  // The daemon's signature must not hold for role 1, or a signature made for one direction could
  // be passed off as one for the other.
  EXPECT_FALSE(proof::verify(daemon, record.transcript(1, phone, daemon, phone_challenge), sig));
}

TEST_F(ProofFixture, Refusals) {
  auto reserialised = record;
  // The added space changes nothing in the parsed hello, yet the proof fails: the signature covers
  // the bytes as sent and not their meaning.
  reserialised.hello = R"({"type":"connect","protocol":1,"device_name":"P","proof":true} )";
  auto other_answer = record;
  // Index 2 is the t of "type", so one changed letter in the daemon's answer breaks the proof.
  other_answer.server_hello[2] = 'T';
  auto other_nonce = record;
  other_nonce.nonce[31] ^= 1;
  // An empty stream means that no proof came. 95 bytes pass the frame cap and fail the length
  // check, while 97 are stopped by the cap of 96 before that check. 96 bytes of filler have the
  // right size and fail at the signature, as do the three proofs signed over an altered record.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no phone proof"},
      {header(95) + std::string(95, 'x'), "invalid phone proof length"},
      {header(97) + std::string(97, 'x'), "peer sent an oversized frame (97 bytes)"},
      {header(96) + std::string(96, 'x'), "invalid phone proof"},
      {phone_frame(reserialised), "invalid phone proof"},
      {phone_frame(other_answer), "invalid phone proof"},
      {phone_frame(other_nonce), "invalid phone proof"},
  };
  // A failure shows the first 8 bytes in hex: the 4-byte header and the start of the payload.
  for (const auto& [bytes, error] : cases) EXPECT_EQ(error_of(bytes), error) << tw::hex(bytes.substr(0, 8));
}

}  // namespace
