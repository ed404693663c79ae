// Rules texts and invitations: the rules check in its order, the default
// texts, the attempt counting of an invitation (case, separators, expiry,
// the lock after five failures, single use), and its QR code read back by
// real tools (rsvg-convert draws it, zbarimg reads it without a quiet zone).
#include <gtest/gtest.h>

#include <qrencode.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/qr.hpp"
#include "tw-daemon/src/share/invite.hpp"
#include "tw-daemon/src/share/rules.hpp"
#include "tw-p2p/tests/run_script.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace {

namespace rules = tarnwell::share::rules;
namespace invite = tarnwell::share::invite;
using invite::Check;
using invite::Invite;

// Turns the outcome of the check into one comparable string: the error's message when `validate`
// throws, or "" when the text is accepted. An empty `error` in a case therefore means the input
// must pass.
std::string refusal(std::string_view text) {
  try {
    rules::validate(text);
    return "";
  } catch (const tw::Error& e) {
    return e.message();
  }
}

TEST(ShareRules, ValidationInItsOrder) {
  // Exactly at the limit, so one more character tips it over; the cases build on it from both
  // sides.
  const std::string a4000(4000, 'a');
  struct Case {
    std::string name, input, error, stored;
  };
  const Case cases[] = {
      {"blank", " \t\n\r\n\u3000 ", "rules are empty", ""},
      {"empty", "", "rules are empty", ""},
      {"4000 after trimming", "  " + a4000 + "\n", "", a4000},
      {"4001", a4000 + "b", "rules are too long", ""},
      {"4000 characters of two bytes", std::string(2000, 'x') + [] {
         // 2000 one-byte letters and 2000 two-byte ones make 6000 bytes but 4000 characters. The
         // input must pass, which shows that the limit counts characters and not bytes.
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "\xC3\xA7";
         return s;
       }(), "", ""},
      {"CR LF and lone CR", "a\r\nb\rc\n\td", "", "a\nb\nc\n\td"},
      {"control", "a\x01z", "rules contain control characters", ""},
      {"C1 control", "a\xC2\x85z", "rules contain control characters", ""},
      {"zero-width space", "a\u200Bz", "rules contain invisible characters", ""},
      {"tag character", "a\U000E0001z", "rules contain invisible characters", ""},
      {"byte order mark", "\uFEFFa", "rules contain invisible characters", ""},
      {"control before invisible", "a\u200Bb\x7F", "rules contain control characters", ""},
      {"invisible and too long", a4000 + "\u200B", "rules are too long", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.input), c.error) << c.name;
    // An accepted row with an empty `stored` is checked for acceptance only; the two-byte row uses
    // this.
    if (c.error.empty() && !c.stored.empty()) {
      EXPECT_EQ(rules::validate(c.input), c.stored) << c.name;
    }
  }
}

TEST(ShareRules, DefaultTextsAreFiveLines) {
  for (bool english : {true, false}) {
    const std::string& t = rules::default_text(english);
    // Four line breaks with none at the end make five lines.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4);
    EXPECT_NE(t.back(), '\n');
    // A default text must come through validation unchanged, so it already has its final form:
    // trimmed, with plain LF line ends and within the limit.
    EXPECT_EQ(rules::validate(t), t);
  }
  EXPECT_EQ(rules::default_text(true).substr(0, 30), "- Do not commit directly to ma");
  EXPECT_TRUE(rules::default_text(false).ends_with("- Yanıtları Türkçe ve kısa yaz."));
}

// The attempts against one invitation (code ABCD2345, expiring at 1000).
TEST(ShareInvite, CheckingCodes) {
  struct Try {
    std::string code;
    // Milliseconds on the same clock as `expires_at`; the caller passes the time in, so no test
    // has to wait.
    std::int64_t at;
    Check answer;
  };
  struct Case {
    std::string name;
    std::vector<Try> tries;
  };
  // The expiry is exclusive: 999 is accepted and 1000 is refused. In the last row the fifth
  // failure comes at 5, so the lock holds until 5 + 30,000 = 30,005: 30,004 still answers Locked,
  // although the expiry of 1000 has long passed, and 30,005 answers Refused.
  const Case cases[] = {
      {"lower case with spaces and hyphens", {{" abcd-2345 ", 10, Check::Accepted}}},
      {"spaced symbols", {{"A B C D 2 3 4 5", 10, Check::Accepted}}},
      {"one millisecond before the expiry", {{"ABCD2345", 999, Check::Accepted}}},
      {"at the expiry", {{"ABCD2345", 1000, Check::Refused}, {"ABCD2345", 1001, Check::Refused}}},
      {"single use", {{"ABCD2345", 10, Check::Accepted}, {"ABCD2345", 11, Check::Refused}}},
      {"four wrong then right",
       {{"WRONG1", 1, Check::Refused},
        {"WRONG2", 2, Check::Refused},
        {"ABCD234", 3, Check::Refused},
        {"ABCD23456", 4, Check::Refused},
        {"abcd2345", 5, Check::Accepted}}},
      {"five wrong: locked for 30 s, then refused for good",
       {{"X", 1, Check::Refused},
        {"X", 2, Check::Refused},
        {"X", 3, Check::Refused},
        {"X", 4, Check::Refused},
        {"X", 5, Check::Refused},
        {"ABCD2345", 6, Check::Locked},
        {"ABCD2345", 30'004, Check::Locked},
        {"ABCD2345", 30'005, Check::Refused},
        {"ABCD2345", 30'006, Check::Refused}}},
  };
  for (const auto& c : cases) {
    // `check` changes the invitation, so each case starts with a fresh one and its tries run in
    // order against that same object.
    Invite inv;
    inv.code = "ABCD2345";
    inv.expires_at = 1000;
    for (std::size_t i = 0; i < c.tries.size(); ++i)
      EXPECT_EQ(inv.check(c.tries[i].code, c.tries[i].at), c.tries[i].answer) << c.name << " #" << i;
  }
  // The locked answers count nothing; the counter stops at its largest value.
  Invite inv;
  inv.code = "ABCD2345";
  inv.expires_at = 1000;
  // All five failures come at time 1, which puts the end of the lock at 1 + 30,000 = 30,001.
  for (int i = 0; i < 5; ++i) inv.check("X", 1);
  EXPECT_EQ(inv.tries, 5u);
  EXPECT_TRUE(inv.closed);
  EXPECT_EQ(inv.locked_until, 30'001);
  inv.check("X", 2);
  EXPECT_EQ(inv.tries, 5u);
  inv.tries = std::numeric_limits<std::uint32_t>::max();
  // Lifts the lock so that the next attempt gets past it and reaches the counter at its maximum,
  // where a plain unsigned increment would wrap to 0.
  inv.locked_until = 0;
  EXPECT_EQ(inv.check("X", 3), Check::Refused);
  EXPECT_EQ(inv.tries, std::numeric_limits<std::uint32_t>::max());
}

TEST(ShareInvite, MadeAndShown) {
  const Invite inv = Invite::make(1'700'000'000'000);
  EXPECT_EQ(inv.expires_at, 1'700'000'300'000);
  // A clock before zero counts as zero: the result is 300,000, not 299,995.
  EXPECT_EQ(Invite::make(-5).expires_at, 300'000);
  EXPECT_EQ(inv.code.size(), 8u);
  EXPECT_EQ(inv.tries, 0u);
  EXPECT_FALSE(inv.closed);
  tw_p2p::EndpointAddr addr;
  for (std::size_t i = 0; i < addr.id.size(); ++i) addr.id[i] = static_cast<std::uint8_t>(i + 1);
  const auto offer = inv.offer(addr, "Studio");
  EXPECT_EQ(offer.code, inv.code);
  EXPECT_EQ(offer.name, "Studio");
  const auto info = inv.info(offer);
  EXPECT_EQ(info.uri, offer.to_uri());
  // The shown code is split in the middle, as ABCD2345 into ABCD-2345; `check` ignores the hyphen,
  // so it can be typed as shown.
  EXPECT_EQ(info.code, inv.code.substr(0, 4) + "-" + inv.code.substr(4));
  EXPECT_EQ(info.expires_at, inv.expires_at);
}

// The picture: no quiet zone, modules of max(1, ceil(320 / (n + 8))) pixels,
// the two colours; drawn by rsvg-convert and read back by zbarimg.
TEST(ShareInvite, QrCodeReadsBack) {
  tw::TempDir dir("tw-share-qr");
  tw_p2p::EndpointAddr addr;
  for (std::size_t i = 0; i < addr.id.size(); ++i) addr.id[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Names of different length give URIs of different length, so the size arithmetic is not tied to
  // a single text.
  for (const std::string name : {"Studio", "A computer with a rather long name"}) {
    Invite inv = Invite::make(1'700'000'000'000);
    const auto info = inv.info(inv.offer(addr, name));
    // Encodes the same URI independently to learn the number of modules per side. Version 0 lets
    // the library pick the smallest symbol that fits; the final 1 keeps upper and lower case
    // apart.
    QRcode* qr = QRcode_encodeString(info.uri.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    ASSERT_NE(qr, nullptr);
    const int n = qr->width;
    QRcode_free(qr);
    // Integer form of the rounded-up division. With n = 45 it gives (320 + 52) / 53 = 7 pixels per
    // module, and the picture is 7 * 45 = 315 wide. The 8 allows for a margin of four modules on
    // each side, which the picture itself leaves out.
    const int unit = std::max(1, (320 + n + 8 - 1) / (n + 8));
    EXPECT_NE(info.qr_svg.find(fmt::format(R"(width="{0}" height="{0}")", unit * n)), std::string::npos) << n;
    EXPECT_NE(info.qr_svg.find(R"(fill="#0A0B0B")"), std::string::npos);
    EXPECT_NE(info.qr_svg.find(R"(fill="#F4F6F5")"), std::string::npos);
    // The finder pattern's corner is the picture's corner.
    EXPECT_NE(info.qr_svg.find(fmt::format("d=\"M0 0h{}", 7 * unit)), std::string::npos);

    const auto svg = dir / "invite.svg";
    const auto png = dir / "invite.png";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // rsvg-convert opens it.
    std::ofstream(svg) << info.qr_svg;
    const auto drawn = tw_p2p::testing::run_script(
        "rsvg-convert -o '" + png.string() + "' '" + svg.string() + "' 2>&1", "");
    ASSERT_EQ(drawn.status, 0) << drawn.out;
    // Error output is dropped here because the captured text is compared whole with the URI;
    // zbarimg adds the final newline.
    const auto read = tw_p2p::testing::run_script("zbarimg --quiet --raw '" + png.string() + "' 2>/dev/null", "");
    ASSERT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out, info.uri + "\n");
  }
}

TEST(ShareInvite, TooLongForAQrCode) {
  try {
    // 8000 bytes exceed what even the largest QR code holds (2953 in byte mode), so encoding has
    // to fail whatever the error correction level.
    tarnwell::qr::picture(std::string(8000, 'x'), false, "invite does not fit in a QR code");
    ADD_FAILURE() << "encoded";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "invite does not fit in a QR code");
    // The caller's text becomes the message, and the underlying failure stays attached as the
    // single cause.
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
