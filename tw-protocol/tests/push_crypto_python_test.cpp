// The push crypto against an independent implementation: a table of our v1
// and v2 seals, collapse ids and signed texts goes to push_crypto_check.py
// (Python's cryptography package), which opens and rebuilds every row and
// signs the registration texts with keys of its own for our `verify`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw_test_paths.hpp"
#include "tw-protocol/tests/hex.hpp"

namespace crypto = tw_protocol::push::crypto;
using tw_protocol::push::SealV2;

namespace {

using tw_protocol_test::unhex;
using tw_protocol_test::arr;


// The status keeps its -1 when the command could not be started, and `run` also sets -1 when the
// child did not exit normally. Neither can be mistaken for an exit code, as those are 0 to 255.
struct Output {
  int status = -1;
  std::string out;
};
// Runs a command through the shell and collects its standard output. Standard error is not
// captured and goes wherever the test's own goes.
Output run(const std::string& cmd) {
  Output r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // `pclose` waits for the child, so it comes after the pipe has been read to its end; closing
  // earlier could cut off a child that is still writing. Its result is a wait status, which has to
  // be unpacked before it can be compared with an exit code.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(PushCryptoPython, IndependentImplementationAgrees) {
  using nlohmann::json;
  // The largest counter is the signed 64-bit maximum, although the field itself is unsigned.
  const std::uint64_t top = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1
  // The kinds include multi-byte UTF-8 and an empty one. The fourth is one character in four
  // bytes, so a length counted in characters on one side and in bytes on the other would show up
  // as a mismatch.
  const std::string kinds[] = {"permission", "turn_done", "soru_\xc3\xa7\xc4\xb1kt\xc4\xb1", "\xf0\x9f\x94\x94", ""};
  const std::string plaintexts[] = {std::string(), std::string(2300, '\0'),
                                    "{\"v\":2,\"title\":\"D\xc3\xbc\xc5\x9f\xc3\xbcnce\"}"};
  json table = {{"seals", json::array()}, {"collapse", json::array()}, {"requests", json::array()},
                {"registrations", json::array()}};
  // Numbers the combinations from 1 and makes their inputs distinct. Five kinds, three plaintexts
  // and two counters give 30, and each adds one seal per scheme, so the table holds 60 seals.
  int row = 0;
  for (const std::string& kind : kinds) {
    for (const std::string& plain : plaintexts) {
      for (std::uint64_t counter : {std::uint64_t{0}, top}) {
        ++row;
        // One key and one nonce serve both seals of a combination. The nonce gets no column of its
        // own because the sealed bytes begin with it.
        const crypto::Key key = crypto::random<32>();
        const crypto::Nonce nonce = crypto::random<12>();
        std::string patterned = plain;
        // The size test in the loop condition limits the pattern to the 2300-byte plaintext; the
        // other two stay as they are. In row 3 the bytes run 3, 10, 17 and so on, wrapping at 256,
        // so misplaced blocks would not look alike.
        for (std::size_t i = 0; i < patterned.size() && plain.size() == 2300; ++i)
          patterned[i] = static_cast<char>(i * 7 + row);
        const SealV2 seal{kind, "computer-" + std::to_string(row) + "-\xc3\xa9", counter};
        // Binary values travel as hex or base64 because JSON strings must be valid UTF-8, and
        // `dump` throws on the arbitrary bytes the pattern produces.
        table["seals"].push_back({{"scheme", 1},
                                  {"key", crypto::hex(crypto::bytes(key))},
                                  {"plaintext", crypto::hex(patterned)},
                                  {"sealed", crypto::encode_b64(crypto::seal_aad(key, nonce, "tarnwell-push-v1", patterned))}});
        // The associated data is stored next to the kind, computer id and counter it was built
        // from, so its layout can be compared separately from the encryption.
        table["seals"].push_back({{"scheme", 2},
                                  {"key", crypto::hex(crypto::bytes(key))},
                                  {"kind", kind},
                                  {"computer_id", seal.computer_id},
                                  {"counter", counter},
                                  {"aad", crypto::hex(crypto::push_aad(seal))},
                                  {"plaintext", crypto::hex(patterned)},
                                  {"sealed", crypto::encode_b64(crypto::seal_v2_with_nonce(key, seal, nonce, patterned))}});
      }
    }
    const crypto::Key key = crypto::random<32>();
    // The ids cover an ordinary one, an empty one and one of 305 bytes. With three per kind, the
    // table gets 15 collapse rows.
    for (const std::string& id : {std::string("req:") + kind, std::string(), "chat:" + std::string(300, 'a')})
      table["collapse"].push_back({{"key", crypto::hex(crypto::bytes(key))},
                                   {"id", id},
                                   {"v1", crypto::collapse_id(key, id)},
                                   {"v2", crypto::collapse_id_v2(key, id)}});
  }
  struct Request {
    const char *method, *path;
    std::uint64_t ts;
    std::string body;
  };
  // The extremes are an empty body with time 0, and the largest unsigned 64-bit time with 5000
  // bytes that are not valid UTF-8.
  const Request requests[] = {{"POST", "/v1/push", 1700000000, "{\"a\":1}"},
                              {"DELETE", "/v1/devices/abc", 0, ""},
                              {"POST", "/v1/live", std::numeric_limits<std::uint64_t>::max(), std::string(5000, '\xff')}};
  for (const Request& r : requests) {
    const std::string nonce = crypto::hex(crypto::bytes(crypto::random<12>())).substr(0, 32);
    table["requests"].push_back({{"method", r.method},
                                 {"path", r.path},
                                 {"ts", r.ts},
                                 {"nonce", nonce},
                                 {"body", crypto::hex(r.body)},
                                 {"message", crypto::hex(crypto::request_message(r.method, r.path, r.ts, nonce, r.body))}});
  }
  struct Registration {
    std::string token;
    std::uint8_t env;
    std::string topic;
    std::uint64_t ts;
  };
  // The first token mixes upper and lower case, so the two sides agree only if both fold it the
  // same way. The last row leaves token and topic empty.
  const Registration registrations[] = {{"ABCDEF0123456789abcdef", 0, "ai.kelvane.tarnwell", 1700000000},
                                        {"abcdef", 1, "ai.kelvane.tarnwell.push-type.liveactivity", top},
                                        {"", 1, "", 0}};
  const crypto::SigningKey sender(crypto::random<32>());
  for (const Registration& r : registrations)
    table["registrations"].push_back(
        {{"sender", crypto::hex(crypto::bytes(sender.public_key()))},
         {"token", r.token},
         {"env", r.env},
         {"topic", r.topic},
         {"ts", r.ts},
         {"message", crypto::hex(crypto::registration_message(sender.public_key(), r.token, r.env, r.topic, r.ts))}});

  tw::TempDir dir("push-py");
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file, so the script started next finds the complete table.
  std::ofstream(dir / "table.json") << table.dump();
  const Output py = run(fmt::format("python3 '{}/tw-protocol/tests/push_crypto_check.py' '{}'", TW_SOURCE_DIR,
                                 (dir / "table.json").string()));
  // Exit status 2 means the Python package is absent. It has to be tested before the assertion
  // below, which would turn the skip into a failure.
  if (py.status == 2) GTEST_SKIP() << "python3-cryptography is not installed (scripts/install-deps)";
  ASSERT_EQ(py.status, 0) << py.out;
  const json answer = json::parse(py.out);
  EXPECT_EQ(answer["errors"], json::array()) << answer["errors"].dump(1);
  // An empty error list alone would also come from a script that looked at nothing. The count must
  // match as well: 60 seals, 15 collapse ids, 3 requests and 3 registrations make 81.
  const std::size_t rows = table["seals"].size() + table["collapse"].size() + table["requests"].size() +
                           table["registrations"].size();
  EXPECT_EQ(answer["checked"].get<std::size_t>(), rows);

  // Registrations signed by the Python side verify here; a flipped bit does not.
  ASSERT_EQ(answer["signed"].size(), std::size(registrations));
  for (const json& s : answer["signed"]) {
    const auto pk = arr<32>(s["public"].get<std::string>());
    const std::string message = unhex(s["message"].get<std::string>());
    const auto sig = arr<64>(s["signature"].get<std::string>());
    EXPECT_NO_THROW(crypto::verify(pk, message, sig));
    // Bit 300 is bit 4 of byte 37 and bit 511 is the top bit of byte 63. An Ed25519 signature is
    // two 32-byte halves, so bit 0 damages the first half and the other two damage the second.
    for (std::size_t bit : {0u, 300u, 511u}) {
      auto flipped = sig;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_THROW(crypto::verify(pk, message, flipped), crypto::CryptoError);
    }
    std::string other = message;
    // A registration text ends with its timestamp, high byte first, so this changes the time by
    // one: 1700000000 becomes 1700000001.
    other[other.size() - 1] ^= 1;
    EXPECT_THROW(crypto::verify(pk, other, sig), crypto::CryptoError);
  }
}

}  // namespace
