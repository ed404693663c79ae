// Pairing codes, base32 and the offer URI a phone scans.
#include <gtest/gtest.h>

#include <set>

#include "tw-p2p/src/pairing.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace {

using namespace tw_p2p;
using tw_p2p_test::unhex;

// Hands out the given pools in turn, counting the draws.
struct Pools {
  // Each pool must hold exactly 32 bytes: `source` copies a whole pool into a 32-byte span, so a
  // longer one would write past its end. `pool()` below guarantees the size.
  std::vector<std::vector<std::uint8_t>> pools;
  // Both the index of the next pool and, once a code is made, the number of pools it took.
  std::size_t draws = 0;
  // The returned source captures `this`, so the Pools object must outlive it and stay where it is.
  // A draw beyond the last pool throws from `at`.
  ByteSource source() {
    return [this](std::span<std::uint8_t> out) {
      const auto& p = pools.at(draws++);
      ASSERT_EQ(out.size(), 32u);
      std::copy(p.begin(), p.end(), out.begin());
    };
  }
};

std::vector<std::uint8_t> pool(std::vector<std::uint8_t> head, std::uint8_t fill) {
  head.resize(32, fill);
  return head;
}

// A byte below 248 gives symbol `byte % 31`: 31 wraps to A, and 247 = 7 * 31 + 30 gives 9. The
// bytes 248 to 255 would start an incomplete ninth round and favour the first eight symbols, so
// they are skipped.
TEST(PairingCode, FromInjectedBytes) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> pools;
    const char* code;
    std::size_t draws;
  };
  const std::vector<Case> cases = {
      {"0, 30, 31 and 247 map to A, 9, A, 9; 248 and 255 are skipped",
       {pool({0, 248, 30, 255, 31, 247, 1, 2, 3, 4}, 0)}, "A9A9BCDE", 1},
      {"a new pool after 32 bytes",
       {pool({0, 1, 2}, 255), pool({3, 4, 5, 6, 7}, 0)}, "ABCDEFGH", 2},
      {"only discarded bytes give no symbol", {pool({}, 248), pool({}, 255), pool({}, 30)}, "99999999", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pools p{c.pools};
    EXPECT_EQ(new_pairing_code(p.source()), c.code);
    // Pins that a pool is used up before another is drawn, and that no draw is made once eight
    // symbols are found.
    EXPECT_EQ(p.draws, c.draws);
  }
}

TEST(PairingCode, FromTheOsAlwaysEightSymbolsOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = new_pairing_code();
    ASSERT_EQ(code.size(), 8u);
    for (char ch : code) ASSERT_NE(kCodeAlphabet.find(ch), std::string_view::npos) << code;
    seen.insert(code);
  }
  // With 31^8 possible codes a repeat among 200 is very unlikely; the slack of ten still catches a
  // source that sticks or cycles.
  EXPECT_GT(seen.size(), 190u);
}

TEST(PairingCode, FormatAndNormalise) {
  const std::vector<std::pair<std::string, std::string>> format = {
      {"ABCDEFGH", "ABCD-EFGH"}, {"ABC", "ABC"}, {"ABCD-EFGH", "ABCD-EFGH"}, {"", ""}};
  for (const auto& [in, out] : format) EXPECT_EQ(format_code(in), out) << in;
  // Letters are upper-cased and everything but ASCII letters and digits goes, including both bytes
  // of the accented character. Length is left alone: twelve symbols stay twelve.
  const std::vector<std::pair<std::string, std::string>> normalise = {
      {" abcd-efgh ", "ABCDEFGH"},
      {"ab_cd \xC3\xA9" "12", "ABCD12"},
      {"----", ""},
      {"O0Il1", "O0IL1"},  // no look-alike mapping
      {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN"},
  };
  for (const auto& [in, out] : normalise) EXPECT_EQ(normalize_code(in), out) << in;
}

// The RFC's `=` padding is left off, and a last partial group is filled with zero bits: ff00
// splits into 11111 11100 00000 0(0000), giving 7, 4, A, A.
TEST(Base32, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"f", "MY"},           {"fo", "MZXQ"},           {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}, {unhex("ff00"), "74AA"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base32_encode(in), out) << in;
}

// All bytes differ, so a shifted, reversed or truncated key shows up in the comparisons.
PublicKey key_0_to_31() {
  PublicKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

IpAddr ip(const char* a, std::uint16_t port) { return IpAddr{boost::asio::ip::make_address(a), port}; }

// 44 is 1 leading byte, 32 of key, 8 of code and three zero bytes: relay length, name length and
// address count. Its 352 bits need 71 symbols of five bits.
TEST(PairingOffer, EmptyOfferIs44BytesAnd71Characters) {
  PairingOffer offer{EndpointAddr{key_0_to_31(), {}}, "", ""};
  const std::string p = offer.payload();
  ASSERT_EQ(p.size(), 44u);
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p.substr(1, 32), std::string(reinterpret_cast<const char*>(key_0_to_31().data()), 32));
  EXPECT_EQ(p.substr(33), std::string(8, ' ') + std::string(3, '\0'));
  const std::string uri = offer.to_uri();
  ASSERT_EQ(uri.rfind("tarnwell://pair/", 0), 0u);
  EXPECT_EQ(uri.size() - 16, 71u);
  EXPECT_EQ(uri.find('='), std::string::npos);
}

TEST(PairingOffer, GoldenPayload) {
  PairingOffer offer{EndpointAddr{key_0_to_31(),
                                  {ip("2001:db8::1", 9), ip("8.8.8.8", 1), ip("172.32.0.1", 2), ip("100.64.0.1", 3),
                                   ip("192.168.1.5", 7000), RelayAddr{"https://r1.example/"},
                                   RelayAddr{"https://r2.example/"}, ip("172.31.0.9", 0x0102),
                                   ip("10.0.0.2", 4)}},
                     "abcd-efgh", "Mac"};
  std::string want = "\x02" + std::string(reinterpret_cast<const char*>(key_0_to_31().data()), 32) + "ABCDEFGH";
  want += "\x13https://r1.example/";
  want += "\x03Mac";
  want += unhex("02" "c0a80105" "1b58" "ac1f0009" "0102");  // third private address dropped
  EXPECT_EQ(tw::hex(offer.payload()), tw::hex(want));
  EXPECT_EQ(offer.to_uri(), "tarnwell://pair/" + base32_encode(want));
}

// A relay is cut at 255 bytes, the most its length byte can express. A name is cut at 40 bytes but
// never inside a UTF-8 character: 39 + 2 bytes falls back to 39, while 38 + 2 fits whole.
TEST(PairingOffer, FieldsAreCut) {
  struct Case {
    const char* name;
    std::string code, relay, computer;
    std::string want_code, want_relay, want_name;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::vector<Case> cases = {
      {"short code padded", "abc", "", "", "ABC     ", "", ""},
      {"long code cut", "ABCD-EFGH-JK", "", "", "ABCDEFGH", "", ""},
      {"41-byte name", "", "", std::string(41, 'n'), std::string(8, ' '), "", std::string(40, 'n')},
      {"name cut before a character", "", "", std::string(39, 'n') + e_acute, std::string(8, ' '), "",
       std::string(39, 'n')},
      {"name ending on a character", "", "", std::string(38, 'n') + e_acute, std::string(8, ' '), "",
       std::string(38, 'n') + e_acute},
      {"300-byte relay", "", std::string(300, 'r'), "", std::string(8, ' '), std::string(255, 'r'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointAddr addr{key_0_to_31(), {}};
    if (!c.relay.empty()) addr.addrs.push_back(RelayAddr{c.relay});
    const std::string p = PairingOffer{addr, c.code, c.computer}.payload();
    // The leading byte and key are taken from the result itself, so this test checks only what
    // follows them.
    std::string want = p.substr(0, 33) + c.want_code;
    want.push_back(static_cast<char>(c.want_relay.size()));
    want += c.want_relay;
    want.push_back(static_cast<char>(c.want_name.size()));
    want += c.want_name;
    want.push_back('\0');
    EXPECT_EQ(tw::hex(p), tw::hex(want));
  }
}

// Addresses keep their list order, IPv6 is bracketed before its port, and a custom address's JSON
// is embedded unchanged. The comparison is on text, so member order and spacing count too.
TEST(EndpointAddrJson, CurrentAddrForm) {
  EndpointAddr a{key_0_to_31(),
                 {RelayAddr{"https://relay.example/"}, ip("192.168.1.5", 7000), ip("fe80::1", 9),
                  CustomAddr{tw_protocol::json::Value{{"data", {1, 2}}, {"id", 7}}}}};
  EXPECT_EQ(tw_protocol::json::write_text(a),
            R"({"id":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","addrs":[)"
            R"({"Relay":"https://relay.example/"},{"Ip":"192.168.1.5:7000"},{"Ip":"[fe80::1]:9"},)"
            R"({"Custom":{"data":[1,2],"id":7}}]})");
}

}  // namespace
