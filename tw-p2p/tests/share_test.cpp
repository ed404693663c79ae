// The share invitation codec: every reading rule in one table of payloads,
// what `to_uri` writes and leaves out, random offers through a round trip,
// Python's own base32 reading and writing invitations, and Node's WHATWG
// URL parser agreeing with every relay text we let travel.
#include <gtest/gtest.h>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tw-p2p/src/endpoint.hpp"
#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-p2p/tests/run_script.hpp"
#include "tw_test_paths.hpp"

using tw_p2p::EndpointAddr;
using tw_p2p::IpAddr;
using tw_p2p::PublicKey;
using tw_p2p::RelayAddr;
using tw_p2p::share::ShareOffer;
namespace ip = boost::asio::ip;

namespace {

// Generated on first use and then kept for the life of the process, so each Payload and each
// offer() names the same host. That lets ParsedFields compare the parsed id with it, and lets
// payloads built in separate calls agree byte for byte.
const PublicKey& host_key() {
  static const PublicKey key = tw_p2p::SecretKey::generate().public_key();
  return key;
}

// Holds IPv4 text only: Payload::bytes() passes it to make_address_v4, which throws on anything
// else.
struct Addr {
  std::string ip;
  std::uint16_t port;
};

// A payload field by field; each field as its raw bytes.
struct Payload {
  std::string version = "\x01";
  // The explicit length of 32 matters, since a key may contain zero bytes that would end a C
  // string early.
  std::string key = std::string(reinterpret_cast<const char*>(host_key().data()), 32);
  std::string code = "ABCD2345";
  std::string relay;
  std::string name = "Studio";
  // Set it to make the count byte disagree with addrs, as the cases "count 3" and "count 2, 11
  // bytes" do.
  std::string count;  // empty: the number of addrs
  std::vector<Addr> addrs;
  // Appended as it stands after the addresses: either raw address bytes that go with a forced
  // count, or data left over after the last address.
  std::string tail;

  // Lays the fields out in wire order without checking them, so a test can write what to_uri would
  // not. The default payload is 50 bytes: version at 0, key at 1 to 32, code at 33 to 40, relay
  // length at 41, name length at 42, "Studio" at 43 to 48, count at 49. The truncation cases cut
  // at these offsets, so a change to a default here moves them.
  std::string bytes() const {
    std::string out = version + key + code;
    // The length is a single byte, so relay and name must stay within 255 bytes for the layout to
    // be the one intended.
    out.push_back(static_cast<char>(relay.size()));
    out += relay;
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out += count.empty() ? std::string(1, static_cast<char>(addrs.size())) : count;
    for (const Addr& a : addrs) {
      const auto o = ip::make_address_v4(a.ip).to_bytes();
      out.append(reinterpret_cast<const char*>(o.data()), 4);
      // The port goes high byte first: 7000 is 0x1B58, written as 0x1B and then 0x58.
      out.push_back(static_cast<char>(a.port >> 8));
      out.push_back(static_cast<char>(a.port & 0xFF));
    }
    return out + tail;
  }
  std::string uri() const { return "tarnwell://share/" + tw_p2p::base32_encode(bytes()); }
};

// Wraps bytes that no Payload can produce, such as a default payload cut short at a chosen offset.
std::string uri_of(const std::string& payload) { return "tarnwell://share/" + tw_p2p::base32_encode(payload); }

// The error text of parsing `text`, or "" when it parses.
std::string parse_error(std::string_view text) {
  // Only tw::Error is turned into text. Another exception type passes through to gtest and fails
  // the test, so a parser that leaks, say, a JSON or Asio error is noticed.
  try {
    ShareOffer::parse(text);
    return "";
  } catch (const tw::Error& e) {
    return e.message();
  }
}

// Picks out the relays and leaves the IP addresses aside, keeping the order of addrs, so
// comparisons made through it depend on relay order but not on how relays and IPs are interleaved.
std::vector<std::string> relays_of(const EndpointAddr& a) {
  std::vector<std::string> out;
  for (const auto& t : a.addrs)
    if (const auto* r = std::get_if<RelayAddr>(&t)) out.push_back(r->url);
  return out;
}
// The counterpart of relays_of for direct addresses, as "ip:port" text. A failed comparison then
// prints readable addresses, and the order in addrs still counts.
std::vector<std::string> ips_of(const EndpointAddr& a) {
  std::vector<std::string> out;
  for (const auto& t : a.addrs)
    if (const auto* i = std::get_if<IpAddr>(&t)) out.push_back(i->ip.to_string() + ":" + std::to_string(i->port));
  return out;
}

// Starts from a payload that parses and applies one change, so an error can be put down to that
// change alone.
template <class F>
Payload with(F change) {
  Payload p;
  change(p);
  return p;
}

TEST(ShareInvite, ReadingRules) {
  const std::string good = Payload{}.uri();
  const std::string body = good.substr(17);
  std::string lower = body, mixed = body;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Every second character, starting with the first, is taken from the lower-case copy.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
  // 51 payload bytes take 82 characters, whose last carries 2 spare bits.
  std::string wrong_bits = with([](Payload& p) { p.name = "Studio7"; }).uri();
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // An encoder leaves the spare bits at zero, so the last character has an even index and "| 1"
  // sets its lowest spare bit. Here the last byte is the count 0, so "A" (index 0) becomes "B"
  // (index 1): the decoded bytes stay the same and only a check of the spare bits can refuse the
  // text.
  wrong_bits.back() = kAlphabet[kAlphabet.find(wrong_bits.back()) | 1];
  // good is 97 characters, so 16287 spaces bring the text to exactly 16384 bytes. One more space
  // is refused, although trimming would leave the same 97 characters: the limit applies to the
  // text as received.
  const std::string spaces(16384 - good.size(), ' ');
  const std::string name41(41, 'n');

  // The expected errors also fix the order of the checks. A lone version byte 2 reports the
  // version and not "truncated", and a payload with both a bad name and a bad relay reports the
  // name, though the relay comes first in the bytes. Reordering checks in the parser changes these
  // texts.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"plain", good, ""},
      {"lower case body", "tarnwell://share/" + lower, ""},
      {"mixed case body", "tarnwell://share/" + mixed, ""},
      {"white space around", " \t\r\n\xc2\xa0" + good + "\xe3\x80\x80\n", ""},
      {"16384 bytes", spaces + good, ""},
      {"16385 bytes", " " + spaces + good, "shared invite is too large"},
      {"capital prefix", "TARNWELL://SHARE/" + body, "not a tarnwell share invite"},
      {"pairing prefix", "tarnwell://pair/" + body, "not a tarnwell share invite"},
      {"nothing", "", "not a tarnwell share invite"},
      {"space inside", good.substr(0, 30) + " " + good.substr(30), "invite is corrupted"},
      {"padding", good + "======", "invite is corrupted"},
      {"digit 1", good.substr(0, 20) + "1" + good.substr(21), "invite is corrupted"},
      {"spare bits set", wrong_bits, "invite is corrupted"},
      {"one character over", good + "A", "invite is corrupted"},
      {"three characters over", good.substr(0, 17) + std::string(8 * 3 + 3, 'A'), "invite is corrupted"},
      {"six characters over", good.substr(0, 17) + std::string(6, 'A'), "invite is corrupted"},
      {"bare prefix", "tarnwell://share/", "truncated"},
      {"version 2", uri_of("\x02"), "invite is from another version; update the app"},
      {"version 0 and more", uri_of(std::string(60, '\0')), "invite is from another version; update the app"},
      {"version only", uri_of("\x01"), "truncated"},
      {"short key", uri_of(std::string("\x01") + std::string(31, 'k')), "truncated"},
      {"identity key", with([](Payload& p) { p.key = std::string("\x01") + std::string(31, '\0'); }).uri(),
       "bad endpoint id"},
      {"short code", uri_of(Payload{}.bytes().substr(0, 40)), "truncated"},
      {"lower-case code", with([](Payload& p) { p.code = "abcd2345"; }).uri(), "bad invite code"},
      {"padded code", with([](Payload& p) { p.code = "ABCDE   "; }).uri(), "bad invite code"},
      {"code not utf-8", with([](Payload& p) { p.code = "ABC\xff" "2345"; }).uri(),
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"no relay length", uri_of(Payload{}.bytes().substr(0, 41)), "truncated"},
      {"relay past the end", uri_of(Payload{}.bytes().substr(0, 41) + "\x05" "abc"), "truncated"},
      {"no name length", uri_of(Payload{}.bytes().substr(0, 42)), "truncated"},
      {"name past the end", uri_of(Payload{}.bytes().substr(0, 45)), "truncated"},
      {"name of 41 bytes", with([&](Payload& p) { p.name = name41; }).uri(), "bad name"},
      {"name of 40 bytes", with([&](Payload& p) { p.name = name41.substr(1); }).uri(), ""},
      {"name with a tab", with([](Payload& p) { p.name = "a\tb"; }).uri(), "bad name"},
      {"name with U+0085", with([](Payload& p) { p.name = "a\xc2\x85"; }).uri(), "bad name"},
      {"name with U+00A0", with([](Payload& p) { p.name = "a\xc2\xa0" "b"; }).uri(), ""},
      {"name cut inside a character", with([](Payload& p) { p.name = "ab\xc3"; }).uri(),
       "incomplete utf-8 byte sequence from index 2"},
      {"name with a cut sequence inside", with([](Payload& p) { p.name = "a\xe2\x82z"; }).uri(),
       "invalid utf-8 sequence of 2 bytes from index 1"},
      {"name with a surrogate", with([](Payload& p) { p.name = "\xed\xa0\x80"; }).uri(),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"relay cut inside a character", with([](Payload& p) { p.relay = "https://r/\xf0\x9f\x98"; }).uri(),
       "incomplete utf-8 byte sequence from index 10"},
      {"code with three bytes of a four-byte sequence", with([](Payload& p) { p.code = "AB\xf0\x9f\x98" "CDE"; }).uri(),
       "invalid utf-8 sequence of 3 bytes from index 2"},
      {"relay not a url", with([](Payload& p) { p.relay = "relay example"; }).uri(), "bad relay url"},
      {"relay with a fragment", with([](Payload& p) { p.relay = "https://relay.example/#f"; }).uri(), "bad relay url"},
      {"relay relative", with([](Payload& p) { p.relay = "/relay"; }).uri(), "bad relay url"},
      {"relay of a scheme and a bar", with([](Payload& p) { p.relay = "https:|"; }).uri(), "bad relay url"},
      {"relay of a scheme and a space", with([](Payload& p) { p.relay = "a: "; }).uri(), "bad relay url"},
      {"relay not utf-8", with([](Payload& p) { p.relay = "https://r\xff/"; }).uri(),
       "invalid utf-8 sequence of 1 bytes from index 9"},
      {"bad name before bad relay", with([](Payload& p) { p.relay = "x y"; p.name = "\x01"; }).uri(), "bad name"},
      {"no count", uri_of(Payload{}.bytes().substr(0, Payload{}.bytes().size() - 1)), "truncated"},
      {"count 3", with([](Payload& p) { p.count = "\x03"; p.tail = std::string(18, '\x0a'); }).uri(),
       "too many addresses"},
      {"count 2, 11 bytes", with([](Payload& p) { p.count = "\x02"; p.tail = std::string(11, '\x0a'); }).uri(),
       "truncated"},
      {"trailing byte", with([](Payload& p) { p.addrs = {{"10.0.0.1", 1}}; p.tail = std::string(1, '\0'); }).uri(),
       "invite has trailing data"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the case name
  // identifies the failure.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.name;

  for (const char* bad : {"127.0.0.1", "169.254.1.1", "172.32.0.1", "192.169.0.1", "8.8.8.8", "172.15.255.255",
                          "11.0.0.1", "0.0.0.0"})
    EXPECT_EQ(parse_error(with([&](Payload& p) { p.addrs = {{"10.1.1.1", 80}, {bad, 80}}; }).uri()),
              "address is not on a local network")
        << bad;
  // The last addresses of the private ranges are accepted, and so is port 0: the reader judges the
  // address and not the port.
  for (const char* fine : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.255.255", "10.255.255.255"})
    EXPECT_EQ(parse_error(with([&](Payload& p) { p.addrs = {{fine, 0}}; }).uri()), "") << fine;

  // The table above compares messages only. These two blocks check that the underlying reason is
  // kept as exactly one cause beneath the message.
  try {
    ShareOffer::parse(with([](Payload& p) { p.key = std::string("\x01") + std::string(31, '\0'); }).uri());
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    ASSERT_EQ(e.causes().size(), 1u);
  }
  try {
    ShareOffer::parse(with([](Payload& p) { p.relay = "a b"; }).uri());
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "bad relay url");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_FALSE(e.causes()[0].empty());
  }
}

TEST(ShareInvite, ParsedFields) {
  const ShareOffer o = ShareOffer::parse(with([](Payload& p) {
                                           p.relay = "https://relay.example/r";
                                           p.name = "Mac \xc3\xa7";
                                           // The same address twice on purpose: the parsed offer
                                           // must hold it once.
                                           p.addrs = {{"192.168.1.2", 7000}, {"192.168.1.2", 7000}};
                                         }).uri());
  EXPECT_EQ(o.code, "ABCD2345");
  EXPECT_EQ(o.name, "Mac \xc3\xa7");
  EXPECT_EQ(o.addr.id, host_key());
  EXPECT_EQ(relays_of(o.addr), std::vector<std::string>{"https://relay.example/r"});
  EXPECT_EQ(ips_of(o.addr), std::vector<std::string>{"192.168.1.2:7000"});

  // Only relays that cannot send the guest elsewhere are kept.
  struct Relay {
    std::string text;
    // False does not mean an error. The invitation still parses, but its relay is dropped and
    // relay_may_travel says no. Texts that are not URLs at all are a separate matter, refused with
    // "bad relay url" in ReadingRules.
    bool kept;
  } relays[] = {
      {"https://relay.example/", true},  {"https://relay.example", true},   {"HTTPS://Relay.Example:443/x?y", true},
      {"https://10.0.0.1:3340/", true},   {"https://[2001:db8::1]/", true},  {"http://127.0.0.1:3340/", true},
      {"http://127.9.9.9/", true},        {"http://[::1]:80/", true},        {"http://LocalHost:1/", true},
      {"", false},                        {"http://relay.example/", false},  {"http://10.0.0.1/", false},
      {"ftp://relay.example/", false},    {"file:///etc/passwd", false},    {"javascript:alert(1)", false},
      {"wss://relay.example/", false},    {"https://user@relay.example/", false},
      {"https://relay.example:65536/", false}, {"https://relay.0x1f/", false},
      {"https://xn--a.example/", false}, {"https://re%41lay.example/", false}, {"https:relay.example", false},
      {"https:///relay", false},          {"https://1.2.3.4.5/", false},     {"https://[v1.x]/", false},
      {"http://localhost.evil.example/", false},
  };
  for (const Relay& r : relays) {
    const std::string uri = with([&](Payload& p) { p.relay = r.text; }).uri();
    EXPECT_EQ(parse_error(uri), "") << r.text;
    // Parsing again would throw and end the test, so a row that has already failed is skipped and
    // the others still run.
    if (!parse_error(uri).empty()) continue;
    EXPECT_EQ(relays_of(ShareOffer::parse(uri).addr).size(), r.kept ? 1u : 0u) << r.text;
    EXPECT_EQ(tw_p2p::share::relay_may_travel(r.text), r.kept) << r.text;
  }
}

// Fills an offer as given, without tidying or checking, so that whatever changes between it and
// the parsed result was done by to_uri or parse.
ShareOffer offer(std::string code, std::string name, std::vector<tw_p2p::TransportAddr> addrs) {
  ShareOffer o;
  o.code = std::move(code);
  o.name = std::move(name);
  o.addr.id = host_key();
  o.addr.addrs = std::move(addrs);
  return o;
}
IpAddr at(const char* a, std::uint16_t port) { return IpAddr{ip::make_address(a), port}; }

TEST(ShareInvite, WhatToUriWrites) {
  const ShareOffer o = ShareOffer::parse(
      offer("abcd-2345", "a\tb", {at("127.0.0.1", 1), at("192.168.0.9", 5), at("169.254.1.1", 1), at("8.8.8.8", 1),
                                  at("::1", 1), at("fd00::1", 1), at("10.0.0.2", 9), at("10.0.0.2", 3),
                                  at("172.16.0.1", 1), RelayAddr{"http://relay.example/"}})
          .to_uri());
  EXPECT_EQ(o.code, "ABCD2345");
  EXPECT_EQ(o.name, "ab");
  EXPECT_EQ(ips_of(o.addr), (std::vector<std::string>{"10.0.0.2:3", "10.0.0.2:9"}));
  EXPECT_TRUE(relays_of(o.addr).empty());  // http to another computer never travels

  // Having no usable address is not an error; the offer is written with an empty address list.
  EXPECT_TRUE(ips_of(ShareOffer::parse(offer("ABCD2345", "", {at("8.8.8.8", 1)}).to_uri()).addr).empty());
  // to_uri runs outside the try block of parse_error, so this also shows that writing a code that
  // is too short does not throw; the reader is the one to refuse it.
  EXPECT_EQ(parse_error(offer("ab2c5", "x", {}).to_uri()), "bad invite code");
  // 39 letters and a two-byte character make 41 bytes. Cutting at 40 would split the character, so
  // it is dropped whole and 39 bytes remain.
  EXPECT_EQ(ShareOffer::parse(offer("ABCD2345", std::string(39, 'a') + "\xc3\xa9", {}).to_uri()).name,
            std::string(39, 'a'));
  // DEL and the two-byte control characters U+0080 and U+009F are removed, not replaced.
  EXPECT_EQ(ShareOffer::parse(offer("ABCD2345", "x\xc2\x80y\x7f\xc2\x9fz", {}).to_uri()).name, "xyz");
  // A byte that is not UTF-8 becomes U+FFFD, so the name that is written passes the reader's UTF-8
  // check.
  EXPECT_EQ(ShareOffer::parse(offer("ABCD2345", "a\xff", {}).to_uri()).name, "a\xef\xbf\xbd");
  // Ten letters are put in upper case and cut to the eight that the code field holds.
  EXPECT_EQ(ShareOffer::parse(offer("abcdefghjk", "", {}).to_uri()).code, "ABCDEFGH");

  const std::string long_relay = "https://relay.example/" + std::string(300, 'p');
  const ShareOffer cut = ShareOffer::parse(offer("ABCD2345", "", {RelayAddr{long_relay}}).to_uri());
  // The relay is 22 + 300 = 322 bytes and is cut to 255, the most its length byte can express.
  EXPECT_EQ(relays_of(cut.addr), std::vector<std::string>{long_relay.substr(0, 255)});
  const ShareOffer first = ShareOffer::parse(
      offer("ABCD2345", "", {RelayAddr{"https://a.example/"}, RelayAddr{"https://b.example/"}}).to_uri());
  // The payload has room for one relay, and the first one in the list is taken.
  EXPECT_EQ(relays_of(first.addr), std::vector<std::string>{"https://a.example/"});
}

// ---- Random offers, Python and Node ----

std::string random_name() {
  // Pieces of one to four bytes, so that the cut at 40 often falls inside a character. None is a
  // control character, since to_uri would remove it and the round trip would no longer compare
  // equal.
  static const char* pieces[] = {"a", "Z", " ", "\xc3\xa7", "\xc4\xb1", "\xe2\x82\xac", "\xf0\x9f\x92\xbb", "-", "9"};
  std::string out;
  const std::uint32_t n = tw::random_below(30);
  for (std::uint32_t i = 0; i < n; ++i) out += pieces[tw::random_below(9)];
  // Cutting between characters also keeps the text valid UTF-8, which json::dump() needs: it
  // throws on a broken sequence.
  return std::string(tw_p2p::cut_utf8(out, 40));
}
// Gives no relay, a loopback http one, or, half the time, an https one. Each non-empty result must
// pass relay_may_travel and fit in 255 bytes, or the round trip would lose or shorten it.
std::string random_relay() {
  switch (tw::random_below(4)) {
    case 0:
      return "";
    case 1:
      return "http://127.0.0.1:" + std::to_string(tw::random_below(65536)) + "/";
    default: {
      std::string r = "https://relay" + std::to_string(tw::random_below(100)) + ".example/";
      // Half of the https relays are filled to exactly 255 bytes, the longest that is written
      // uncut. The others end at 223 bytes or less: at most 24 for the start plus 199.
      const std::size_t len = tw::random_below(2) ? 255 : r.size() + tw::random_below(200);
      // The index stops at sizeof path - 1 so that the terminating zero is not picked.
      static const char path[] = "abcXYZ019-._~/";
      while (r.size() < len) r.push_back(path[tw::random_below(sizeof path - 1)]);
      return r;
    }
  }
}
IpAddr random_private() {
  static const char* nets[] = {"10.", "172.20.", "192.168."};
  const std::uint32_t n = tw::random_below(3);
  std::string a = nets[n];
  // "10." needs three more octets and the other two prefixes need two; the dot is left out after
  // the last.
  for (int i = n == 0 ? 3 : 2; i > 0; --i) a += std::to_string(tw::random_below(256)) + (i > 1 ? "." : "");
  return at(a.c_str(), static_cast<std::uint16_t>(tw::random_below(65536)));
}
// Builds offers already in the form to_uri writes: an eight-character code, a clean name of at
// most 40 bytes, one relay at most, and up to two distinct, sorted private addresses. Equality
// after a round trip depends on this, so a new rule in to_uri has to be matched here.
ShareOffer random_offer() {
  std::string code;
  for (int i = 0; i < 8; ++i) code.push_back(tw_p2p::kCodeAlphabet[tw::random_below(31)]);
  std::vector<tw_p2p::TransportAddr> addrs;
  const std::string relay = random_relay();
  if (!relay.empty()) addrs.push_back(RelayAddr{relay});
  std::vector<IpAddr> ips;
  for (std::uint32_t n = tw::random_below(3); n > 0; --n) {
    const IpAddr a = random_private();
    // A repeated address would be read back once, and the lists would then differ in length.
    if (std::none_of(ips.begin(), ips.end(), [&](const IpAddr& x) { return x.ip == a.ip && x.port == a.port; }))
      ips.push_back(a);
  }
  std::sort(ips.begin(), ips.end(), [](const IpAddr& x, const IpAddr& y) {
    return x.ip.to_v4().to_bytes() != y.ip.to_v4().to_bytes() ? x.ip.to_v4().to_bytes() < y.ip.to_v4().to_bytes()
                                                              : x.port < y.port;
  });
  for (const IpAddr& a : ips) addrs.push_back(a);
  ShareOffer o = offer(code, random_name(), addrs);
  // Replaces the shared host key, so the key bytes vary from offer to offer as well.
  o.addr.id = tw_p2p::SecretKey::generate().public_key();
  return o;
}

// Compares field by field so that a failure names the field; row tells which random offer it was.
void expect_same(const ShareOffer& a, const ShareOffer& b, int row) {
  EXPECT_EQ(a.code, b.code) << row;
  EXPECT_EQ(a.name, b.name) << row;
  EXPECT_EQ(a.addr.id, b.addr.id) << row;
  EXPECT_EQ(relays_of(a.addr), relays_of(b.addr)) << row;
  EXPECT_EQ(ips_of(a.addr), ips_of(b.addr)) << row;
}

TEST(ShareInvite, RandomOffersRoundTrip) {
  for (int i = 0; i < 300; ++i) {
    const ShareOffer o = random_offer();
    expect_same(ShareOffer::parse(o.to_uri()), o, i);
  }
}

TEST(ShareInvitePython, Base32ReadersAgree) {
  using nlohmann::json;
  // Kept because they are random: the script's answers are matched to them by index, in both
  // directions.
  std::vector<ShareOffer> offers;
  json table = {{"read", json::array()}, {"write", json::array()}};
  for (int i = 0; i < 60; ++i) {
    offers.push_back(random_offer());
    table["read"].push_back(offers.back().to_uri());
    json addrs = json::array();
    for (const std::string& a : ips_of(offers.back().addr)) {
      // The first colon ends the address, which works because random_private makes IPv4 only.
      const auto colon = a.find(':');
      addrs.push_back({a.substr(0, colon), std::stoi(a.substr(colon + 1))});
    }
    const std::vector<std::string> relays = relays_of(offers.back().addr);
    table["write"].push_back({{"key", tw::hex(offers.back().addr.id.data(), 32)},
                              {"code", offers.back().code},
                              {"relay", relays.empty() ? "" : relays[0]},
                              {"name", offers.back().name},
                              {"addrs", addrs},
                              {"lower", i % 2 == 1}});
  }
  const auto r =
      tw_p2p::testing::run_script("python3 '" TW_SOURCE_DIR "/tw-p2p/tests/share_invite_check.py'", table.dump());
  // Checked before parsing, since a failed script may have printed no JSON. The message shows its
  // standard output only; run_script does not capture standard error.
  ASSERT_EQ(r.status, 0) << r.out;
  const json out = json::parse(r.out);
  // Both sizes are asserted because the loop indexes these const arrays, and nlohmann's const
  // operator[] does not check bounds.
  ASSERT_EQ(out["read"].size(), offers.size());
  ASSERT_EQ(out["write"].size(), offers.size());
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const json& f = out["read"][i];
    const ShareOffer& o = offers[i];
    const std::vector<std::string> relays = relays_of(o.addr);
    EXPECT_EQ(f["version"], 1);
    EXPECT_EQ(f["key"], tw::hex(o.addr.id.data(), 32));
    EXPECT_EQ(f["code"], o.code);
    EXPECT_EQ(f["relay"], relays.empty() ? "" : relays[0]);
    EXPECT_EQ(f["name"], o.name);
    // Both numbers come from the script, so this tests its reading against itself and not against
    // the offer.
    EXPECT_EQ(f["end"], f["size"]) << i;
    std::vector<std::string> ips;
    for (const json& a : f["addrs"]) ips.push_back(a[0].get<std::string>() + ":" + std::to_string(a[1].get<int>()));
    EXPECT_EQ(ips, ips_of(o.addr));
    // The other direction: the C++ parser reads the invitation that Python wrote from the same
    // fields.
    expect_same(ShareOffer::parse(out["write"][i].get<std::string>()), o, static_cast<int>(i));
  }
}

// RFC 4648 section 10's texts are bodies of the right lengths: those of 1, 3
// and 6 characters over a block are refused, the rest decode to the same bytes.
TEST(ShareInvite, Rfc4648Bodies) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, encoded] : vectors) {
    // The expected texts have no "=" padding, where the RFC prints "MY======"; the reader refuses
    // padding too.
    EXPECT_EQ(tw_p2p::base32_encode(plain), encoded);
    // The payload is not an invitation; the error tells how far it was read.
    const std::string error = parse_error("tarnwell://share/" + encoded);
    // Reaching the version error proves that the body was decoded: "f" is byte 0x66, which is not
    // version 1. The empty body has no version byte to look at and so is "truncated".
    EXPECT_EQ(error, plain.empty() ? "truncated" : "invite is from another version; update the app") << encoded;
    std::string lower = encoded;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_error("tarnwell://share/" + lower), error);
  }
  // Whole bytes encode to 2, 4, 5 or 7 characters beyond full blocks. One character holds 5 bits,
  // less than a byte, while 3 and 6 leave 7 and 6 bits over, enough for a character that no
  // encoder would add.
  for (const char* odd : {"M", "MZX", "MZXW6Y"}) EXPECT_EQ(parse_error(std::string("tarnwell://share/") + odd),
                                                           "invite is corrupted") << odd;
}

TEST(ShareInviteNode, RelaysWeLetTravelAreWhatwgUrls) {
  if (!std::filesystem::exists(TW_SOURCE_DIR "/tests/peers/node_modules/@noble/curves/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  using nlohmann::json;
  // A mix of plain and doubtful texts with no expected verdict for each. Those that
  // relay_may_travel refuses are left out below, so the test demands only that Node accepts what
  // we accept, not the reverse.
  std::vector<std::string> texts = {
      "https://relay.example/", "https://relay.example", "HTTPS://Relay.Example:443/x?y", "https://10.0.0.1:3340/",
      "https://[2001:db8::1]/", "http://127.0.0.1:3340/", "http://[::1]:80/", "http://LocalHost:1/",
      "https://a-b_c.d-e.example:0/", "https://relay.example:/", "https://r.example/%7e/a;b=c?q=%20",
      "https://r.example/!$&'()*+,;=:@", "https://1.2.3.4/", "https://r.example/\xc3\xa7", "https://r.example/a b",
      "https://r..example/", "https://r.example./", "https://99999/", "https://r.example:99999/"};
  for (int i = 0; i < 40; ++i) texts.push_back(random_relay());
  std::vector<std::string> travel;
  for (const std::string& t : texts)
    if (tw_p2p::share::relay_may_travel(t)) travel.push_back(t);
  const auto r = tw_p2p::testing::run_script("cd '" TW_SOURCE_DIR "/tests/peers' && node share-crypto.mjs",
                                             json({{"urls", travel}}).dump());
  ASSERT_EQ(r.status, 0) << r.out;
  const json out = json::parse(r.out)["urls"];
  ASSERT_EQ(out.size(), travel.size());
  for (std::size_t i = 0; i < travel.size(); ++i) {
    EXPECT_TRUE(out[i]["ok"].get<bool>()) << travel[i];
    const std::string scheme = travel[i].substr(0, travel[i].find(':') + 1);
    std::string lower = scheme;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(out[i]["protocol"], lower) << travel[i];
  }
}

}  // namespace
