// The shared session's log on temporary databases, with a host and a guest
// writer: the first lines and the chain, the detail limits both ways, the
// date window, repeats and reused numbers, order, the refusals, the pages
// with their filters and bounds, tampered copies (checked again by
// tests/peers/share-crypto.mjs on @noble over what `sqlite3 -json` prints)
// and eight threads appending to one session.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-p2p/tests/run_script.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace slog = tarnwell::share::log;
namespace keys = tarnwell::share::keys;
namespace sas = tarnwell::share::sas;
using tarnwell::store::ShareLogRow;
using tarnwell::store::Store;
using tw_protocol::share::LogEvent;
using tw_protocol::share::LogFilter;
using tw_protocol::share::ShareLogEntry;
using tw_protocol::share::ShareSide;
using tw_protocol::share::Where;

namespace {

// A fixed time makes the digests the same on each run and lets the date window be tested to the
// millisecond.
constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kSid = "s-1a2b3c";

// Keys made from a repeated byte are the same on each run, and different bytes give the two
// writers different keys.
sas::Bytes32 seed(std::uint8_t b) {
  sas::Bytes32 s{};
  s.fill(b);
  return s;
}

// Returns the refusal's text, or an empty string when nothing was thrown. Exceptions of other
// types pass through and fail the test.
std::string error_of(auto&& f) {
  try {
    f();
    return "";
  } catch (const tw::Error& e) {
    return e.message();
  }
}

// A line as a writer would send it, signed with `key`.
ShareLogEntry signed_line(const keys::SessionKey& key, ShareSide writer, std::uint64_t seq, std::int64_t at,
                          Where on = Where::Here, LogEvent event = LogEvent::Joined, std::string detail = "",
                          std::string sid = kSid) {
  // `on` is relative to the writer, but the digest covers the side itself, so it is resolved
  // first: a guest's "there" is the host.
  const ShareSide concerned = on == Where::Here ? writer : (writer == ShareSide::Host ? ShareSide::Guest : ShareSide::Host);
  const auto digest = slog::origin_digest(sid, writer, seq, at, concerned, event, detail);
  // `prev` stays empty and `hash` holds the origin digest rather than a chain hash, because the
  // place of the line in the chain is settled only by the database that stores it.
  return ShareLogEntry{sid, seq, at, on, event, detail, "", sas::hex(digest), key.sign(digest)};
}

// The host's database: its own lines and the guest's received ones.
class ShareLogChain : public ::testing::Test {
 protected:
  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory is removed.
  tw::TempDir dir{"tw-share-log"};
  Store host = Store::open((dir / "host.db").string());
  keys::SessionKey host_key = keys::SessionKey::from_seed(seed(1));
  keys::SessionKey guest_key = keys::SessionKey::from_seed(seed(2));

  // The number is not passed in: `append_local` gives out the next one and returns the line twice,
  // as stored here and as sent to the other side.
  slog::Written mine(LogEvent ev = LogEvent::Joined, std::string detail = "", std::int64_t at = kNow) {
    return slog::append_local(host, kSid, ShareSide::Host, host_key, ev, ShareSide::Host, detail, at);
  }
  // True when the line was stored, false when it was already there; a refusal throws. `now` is the
  // receiver's clock, against which the line's date is checked.
  bool theirs(const ShareLogEntry& e, std::int64_t now = kNow) {
    return slog::append_remote(host, kSid, ShareSide::Host, guest_key.public_key(), e, now);
  }
  // Walks the whole log with both public keys, so one bad line of either writer makes it false.
  bool intact() { return slog::verify(host, kSid, host_key.public_key(), guest_key.public_key()); }
};

TEST_F(ShareLogChain, FirstLinesStartTheChainAndEachWriterCountsItsOwn) {
  EXPECT_TRUE(intact());  // no rows
  const auto first = mine(LogEvent::InviteCreated, "hour");
  EXPECT_EQ(first.local.seq, 1u);
  EXPECT_EQ(first.local.prev, "");
  EXPECT_EQ(first.local.on, Where::Here);
  const auto digest = slog::origin_digest(kSid, ShareSide::Host, 1, kNow, ShareSide::Host, LogEvent::InviteCreated, "hour");
  // The chain hash takes the hash before it, the line's digest and its signature. A first line has
  // none before it, so a default value goes in while `prev` is stored as an empty text.
  EXPECT_EQ(first.local.hash, sas::hex(slog::chain_hash(sas::Bytes32{}, digest, *sas::unhex64(first.local.sig))));
  EXPECT_EQ(first.wire.seq, 1u);
  EXPECT_EQ(first.wire.prev, "");
  // The two forms differ here: `hash` is the chain hash in the local form and the origin digest on
  // the wire, which the other side can compute without knowing this chain.
  EXPECT_EQ(first.wire.hash, sas::hex(digest));
  // The signature is over the 32 raw bytes of the digest, not over its hex text, hence the cast.
  EXPECT_TRUE(keys::verify(host_key.public_key(), std::string_view(reinterpret_cast<const char*>(digest.data()), 32),
                           first.wire.sig));

  // The guest's first line: the next local number, writer number 1; its
  // "here" is the guest, which the host's clients read as "there".
  const auto g1 = signed_line(guest_key, ShareSide::Guest, 1, kNow + 5, Where::Here, LogEvent::Accepted, "v1");
  EXPECT_TRUE(theirs(g1));
  const auto rows = host.share_log(kSid);
  ASSERT_EQ(rows.size(), 2u);
  // `seq` is one count for the whole log, while `origin_seq` counts each writer on its own: 2 and
  // 1 for this line.
  EXPECT_EQ(rows[1].seq, 2);
  EXPECT_EQ(rows[1].origin, "guest");
  EXPECT_EQ(rows[1].origin_seq, 1);
  EXPECT_EQ(rows[1].side, "guest");
  // The link runs across writers: the guest's line is tied to the host's line before it.
  EXPECT_EQ(rows[1].prev, rows[0].hash);
  EXPECT_EQ(slog::entry_of(rows[1], ShareSide::Host).on, Where::There);
  EXPECT_EQ(slog::entry_of(rows[1], ShareSide::Guest).on, Where::Here);
  EXPECT_EQ(slog::wire_of(rows[1]), g1);  // what the guest sent, read back

  // A guest line about the host ("there" from the guest) concerns the host.
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 2, kNow, Where::There, LogEvent::Blocked)));
  EXPECT_EQ(host.share_log(kSid)[2].side, "host");
  // The log now holds host 1, guest 1 and guest 2, so the host's next line is number 4 here but
  // only the host's second, as the next check shows.
  EXPECT_EQ(mine().local.seq, 4u);
  EXPECT_EQ(host.share_log(kSid)[3].origin_seq, 2);
  EXPECT_TRUE(intact());

  // The last argument is the highest writer number the caller already has: 0 gives all the guest's
  // lines, and 1 below leaves only the host's number 2. The lines come back in their wire form, so
  // `seq` is the writer's number and not the local 4.
  const auto again = slog::written_by(host, kSid, ShareSide::Guest, 0);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], g1);
  EXPECT_EQ(slog::written_by(host, kSid, ShareSide::Host, 1).size(), 1u);
  EXPECT_EQ(slog::written_by(host, kSid, ShareSide::Host, 1)[0].seq, 2u);
}

TEST_F(ShareLogChain, DetailsAreCutHereAndRefusedFromThere) {
  // A cut at 2000 bytes would fall between the two bytes of the last character, so the cut moves
  // back to 1999 and the text stays valid UTF-8.
  const std::string two_byte_end = std::string(1999, 'a') + "\xc3\xa9";  // 2001 bytes
  const auto w = mine(LogEvent::Ended, two_byte_end);
  EXPECT_EQ(w.local.detail, std::string(1999, 'a'));
  EXPECT_EQ(mine(LogEvent::Ended, std::string(2000, 'b')).local.detail.size(), 2000u);

  // A received line cannot be shortened, since its signature covers the detail as sent. The
  // refusal does not use up number 1, which is taken by the next line.
  EXPECT_EQ(error_of([&] { theirs(signed_line(guest_key, ShareSide::Guest, 1, kNow, Where::Here, LogEvent::Ended,
                                              std::string(2001, 'c'))); }),
            "log line is too long");
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 1, kNow, Where::Here, LogEvent::Ended,
                                 std::string(2000, 'c'))));
  // The walk computes each digest from the stored row, so the shortened text has to be the one
  // that was signed.
  EXPECT_TRUE(intact());
}

TEST_F(ShareLogChain, ReceivedLinesMustBeDatedWithinADay) {
  const std::int64_t day = 86'400'000;
  // Exactly one day is still accepted, on either side. The second line is dated two days before
  // the first, so the order rests on the numbers and not on the dates.
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 1, kNow + day)));
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 2, kNow - day)));
  // One millisecond past the window on each side, then the ends of the range, where a plain `at -
  // now` would overflow for the smallest value.
  for (std::int64_t at : {kNow + day + 1, kNow - day - 1, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(error_of([&] { theirs(signed_line(guest_key, ShareSide::Guest, 3, at)); }),
              "log line is dated too far from now")
        << at;
  // Negative times go into the digest as two's complement.
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 3, -5), -5 + day));
  // The line at -5 arrived with the clock at exactly one day later, on the edge of the window,
  // under the number 3 that the four refusals had left free.
  EXPECT_TRUE(intact());
}

TEST_F(ShareLogChain, RepeatsAreStoredOnceAndReusedNumbersRefused) {
  const auto g1 = signed_line(guest_key, ShareSide::Guest, 1, kNow);
  EXPECT_TRUE(theirs(g1));
  // A repeat is answered with false and not with an error, so a sender that is unsure may send its
  // lines again.
  EXPECT_FALSE(theirs(g1));
  ShareLogEntry upper = g1;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (char& c : upper.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(theirs(upper));  // the same line in other letters
  EXPECT_EQ(host.share_log(kSid).size(), 1u);
  // Properly signed, but with another detail under a number already stored. Accepting it would let
  // a writer replace what it said before.
  EXPECT_EQ(error_of([&] { theirs(signed_line(guest_key, ShareSide::Guest, 1, kNow, Where::Here, LogEvent::Joined, "x")); }),
            "log line number was used for another line");

  // Received in upper case, stored in lower case.
  auto g2 = signed_line(guest_key, ShareSide::Guest, 2, kNow);
  // Kept before the letters are changed, to compare with what is stored. Were the received form
  // stored, the same signature could have two spellings in the log.
  const std::string lower = g2.sig;
  for (char& c : g2.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(theirs(g2));
  EXPECT_EQ(host.share_log(kSid)[1].sig, lower);

  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 3, kNow)));
  // The expected number is the writer's last one plus one: 1 to 3 are stored, so 5 leaves a gap at
  // 4.
  EXPECT_EQ(error_of([&] { theirs(signed_line(guest_key, ShareSide::Guest, 5, kNow)); }),
            "log line out of order: expected 4, got 5");
  // The largest number does not fit a signed column and plus one would wrap to 0, so it has to be
  // compared and printed as unsigned.
  EXPECT_EQ(error_of([&] { theirs(signed_line(guest_key, ShareSide::Guest, std::numeric_limits<std::uint64_t>::max(), kNow)); }),
            "log line out of order: expected 4, got 18446744073709551615");
  EXPECT_EQ(host.share_log(kSid).size(), 3u);
  EXPECT_TRUE(intact());
}

TEST_F(ShareLogChain, BadLinesAreRefusedWithTheirReason) {
  // A line that would be accepted. Most cases differ from it in one point, so each error can have
  // only one cause.
  const auto good = signed_line(guest_key, ShareSide::Guest, 1, kNow);
  struct Case {
    std::string name;
    std::string sid;  // the session the receiver means
    ShareLogEntry entry;
    sas::Bytes32 peer;
    std::string error;
  };
  // Changes a copy without computing the digest or signing again, as happens to a line altered on
  // its way.
  auto with = [&](auto change) {
    ShareLogEntry e = good;
    change(e);
    return e;
  };
  const sas::Bytes32 gk = guest_key.public_key();
  // The digest is checked before the signature: a changed detail or side is named as a digest
  // mismatch even though its signature no longer fits either. The line signed by the host has a
  // correct digest, so it gets as far as the signature. 126 hex digits are 63 bytes, one short.
  const Case cases[] = {
      {"empty id", "", good, gk, "bad session id"},
      {"long id", std::string(65, 'a'), good, gk, "bad session id"},
      {"odd character", "s_1", good, gk, "bad session id"},
      {"other session", kSid, signed_line(guest_key, ShareSide::Guest, 1, kNow, Where::Here, LogEvent::Joined, "", "s-2"), gk,
       "log line of another session"},
      {"number 0", kSid, signed_line(guest_key, ShareSide::Guest, 0, kNow), gk, "log line numbers start at 1"},
      {"digest of another line", kSid, with([](auto& e) { e.detail = "changed"; }), gk, "log line does not match its digest"},
      {"short digest", kSid, with([](auto& e) { e.hash.pop_back(); }), gk, "log line does not match its digest"},
      {"side turned", kSid, with([](auto& e) { e.on = Where::There; }), gk, "log line does not match its digest"},
      {"signed by the host", kSid, signed_line(host_key, ShareSide::Guest, 1, kNow), gk, "log line has a bad signature"},
      {"signature not hex", kSid, with([](auto& e) { e.sig[0] = 'z'; }), gk, "log line has a bad signature"},
      {"short signature", kSid, with([](auto& e) { e.sig.resize(126); }), gk, "log line has a bad signature"},
      {"small-order key", kSid, good, sas::Bytes32{}, "log line has a bad signature"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { slog::append_remote(host, c.sid, ShareSide::Host, c.peer, c.entry, kNow); }), c.error)
        << c.name;
  // None of the refusals left a row behind, and none used up number 1, so the good line is still
  // accepted at the end.
  EXPECT_TRUE(host.share_log(kSid).empty());
  EXPECT_EQ(error_of([&] { slog::append_local(host, "", ShareSide::Host, host_key, LogEvent::Joined, ShareSide::Host, "", kNow); }),
            "bad session id");
  EXPECT_TRUE(theirs(good));
}

// The walk names the first line whose writer's key or signature fails,
// whichever writer's key is bad and wherever its first line is.
TEST_F(ShareLogChain, TheWalkNamesTheFirstLineOfABadKey) {
  mine();                                                       // 1, host
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 1, kNow)));  // 2, guest
  mine();                                                       // 3, host
  EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, 2, kNow)));  // 4, guest
  // Filled with one byte instead of being derived from a seed, so it does not belong to any
  // session key here.
  sas::Bytes32 off_curve{};
  off_curve.fill(0xff);
  const sas::Bytes32 hk = host_key.public_key(), gk = guest_key.public_key();
  const sas::Bytes32 other = keys::SessionKey::from_seed(seed(3)).public_key();
  struct Case {
    std::string name;
    sas::Bytes32 host, guest;
    // The local number of the first bad line, or nothing when the walk reaches the end.
    std::optional<std::int64_t> fault;
  };
  const Case cases[] = {
      {"both right", hk, gk, std::nullopt},
      {"small-order host key", sas::Bytes32{}, gk, 1},
      {"small-order guest key", hk, sas::Bytes32{}, 2},
      {"guest key off the curve", hk, off_curve, 2},
      {"another valid host key", other, gk, 1},
      {"another valid guest key", hk, other, 2},
      {"keys swapped", gk, hk, 1},
      {"both bad", off_curve, sas::Bytes32{}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slog::first_fault(host, kSid, c.host, c.guest), c.fault) << c.name;
    EXPECT_EQ(slog::verify(host, kSid, c.host, c.guest), !c.fault) << c.name;
  }
}

TEST_F(ShareLogChain, DamagedTailAndUnknownWordsAreNamed) {
  mine();
  // Written past the log's own functions. Three letters are not a 32-byte hash in hex, so the next
  // line has nothing to chain to.
  host.with([](auto& c) { c.exec("UPDATE share_log SET hash = 'abc'"); });
  // The append refuses instead of building on the damage, which would bury it under lines that
  // look right.
  EXPECT_EQ(error_of([&] { mine(); }), "the log's last line is damaged");
  EXPECT_EQ(host.share_log(kSid).size(), 1u);
  // The functions below work on a row alone, so the copies are changed in memory and the database
  // is left as it is.
  ShareLogRow row = host.share_log(kSid)[0];
  // Words are matched exactly: another case or an empty text is unknown. Each round changes one
  // column of a fresh copy, so the error can only be about that column.
  for (auto [column, word, error] : {std::tuple{&ShareLogRow::origin, "Host", "unknown writer"},
                                     std::tuple{&ShareLogRow::side, "", "unknown side"},
                                     std::tuple{&ShareLogRow::event, "JOINED", "unknown event"}}) {
    ShareLogRow r = row;
    r.*column = word;
    EXPECT_EQ(error_of([&] { slog::row_digest(r); }), error);
    EXPECT_EQ(error_of([&] { slog::wire_of(r); }), error);
  }
  ShareLogRow r = row;
  r.origin = "someone";
  EXPECT_EQ(error_of([&] { slog::entry_of(r, ShareSide::Host); }), "");  // the local form does not read the writer
}

TEST_F(ShareLogChain, PagesWithLimitsFiltersAndBounds) {
  // 260 lines: the host's, and every fifth one the guest's, some of them
  // the four "blocked" kinds.
  const LogEvent blocked_kinds[] = {LogEvent::Blocked, LogEvent::Mismatch, LogEvent::InviteFailed, LogEvent::KeyChanged};
  std::uint64_t guest_n = 0;
  int blocked = 0;
  for (int i = 0; i < 260; ++i) {
    // Of the 260 lines, 52 are the guest's (0, 5 up to 255). Of these, the 26 with `i` divisible
    // by 10 take the four blocked kinds in turn, and the other 26 are Asked. The host writes the
    // remaining 208.
    if (i % 5 == 0) {
      const LogEvent ev = i % 10 == 0 ? blocked_kinds[(i / 10) % 4] : LogEvent::Asked;
      blocked += i % 10 == 0;
      ASSERT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, ++guest_n, kNow, Where::Here, ev)));
    } else {
      mine(LogEvent::Extended, std::to_string(i));
    }
  }
  const auto all = [&](std::optional<std::uint32_t> limit) {
    return slog::page(host, kSid, ShareSide::Host, LogFilter::All, std::nullopt, limit, true);
  };
  // Limits are brought into the range 1 to 200 instead of being refused, and a missing one means
  // 50.
  EXPECT_EQ(all(0).entries.size(), 1u);
  EXPECT_EQ(all(1000).entries.size(), 200u);
  EXPECT_EQ(all(std::nullopt).entries.size(), 50u);
  EXPECT_EQ(all(std::nullopt).entries[0].seq, 260u);  // newest first
  EXPECT_TRUE(all(std::nullopt).has_older);
  // The page only passes on the verdict it is given, here false for a log that is in order;
  // walking the chain is up to the caller.
  EXPECT_FALSE(slog::page(host, kSid, ShareSide::Host, LogFilter::All, std::nullopt, 200, false).intact);

  // `before` chaining visits every line once; bounds past the signed range
  // are no bound.
  std::vector<std::uint64_t> seen;
  std::optional<std::uint64_t> before = std::numeric_limits<std::uint64_t>::max();
  // `before` is exclusive. The first page of 70 ends at 191, so the next starts at 190; the pages
  // hold 70, 70, 70 and 50 lines, and the fourth has nothing older.
  for (;;) {
    const auto p = slog::page(host, kSid, ShareSide::Host, LogFilter::All, before, 70, true);
    for (const auto& e : p.entries) seen.push_back(e.seq);
    if (!p.has_older) break;
    before = p.entries.back().seq;
  }
  ASSERT_EQ(seen.size(), 260u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 260 - i);
  // 2 to the power of 63 is the first value that a signed 64-bit column cannot hold; a plain cast
  // would make it negative and give an empty page.
  EXPECT_EQ(slog::page(host, kSid, ShareSide::Host, LogFilter::All, std::uint64_t{1} << 63, 5, true).entries[0].seq, 260u);
  EXPECT_TRUE(slog::page(host, kSid, ShareSide::Host, LogFilter::All, 1, 5, true).entries.empty());
  EXPECT_EQ(slog::page(host, kSid, ShareSide::Host, LogFilter::All, 3, 5, true).entries.size(), 2u);

  // "there": the guest's side for the host, the host's for a guest viewer.
  const auto there = slog::page(host, kSid, ShareSide::Host, LogFilter::There, std::nullopt, 200, true);
  // The guest's 52 lines are about the guest, so they are "there" for the host. For a guest viewer
  // the host's 208 lines match, and the page stops at 200.
  EXPECT_EQ(there.entries.size(), 52u);
  EXPECT_FALSE(there.has_older);
  for (const auto& e : there.entries) EXPECT_EQ(e.on, Where::There);
  EXPECT_EQ(slog::page(host, kSid, ShareSide::Guest, LogFilter::There, std::nullopt, 200, true).entries.size(), 200u);

  const auto b = slog::page(host, kSid, ShareSide::Host, LogFilter::Blocked, std::nullopt, 200, true);
  EXPECT_EQ(b.entries.size(), static_cast<std::size_t>(blocked));
  // The Asked lines have the same writer and side as the blocked ones, so only the event can tell
  // them apart.
  for (const auto& e : b.entries) EXPECT_NE(e.event, LogEvent::Asked);
  EXPECT_TRUE(intact());
}

TEST_F(ShareLogChain, BlockedFilterOnALogWithoutThem) {
  for (int i = 0; i < 3; ++i) mine();
  const auto p = slog::page(host, kSid, ShareSide::Host, LogFilter::Blocked, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(p.entries.empty());
  // Older lines exist but none of them match, so `has_older` speaks of the filtered list and not
  // of the log.
  EXPECT_FALSE(p.has_older);
}

TEST(ShareLogIdentity, ReadsBackAndRefusesBadKeys) {
  // 200 is above 127, so a key byte treated as signed would come out negative and not read back
  // the same.
  slog::Identity id{ShareSide::Guest, seed(7), seed(200)};
  const std::string text = slog::identity_text(id);
  EXPECT_EQ(text.substr(0, 25), "{\"side\":\"guest\",\"host\":[7");
  EXPECT_EQ(slog::read_identity(text), id);
  EXPECT_EQ(error_of([] { slog::read_identity(R"({"side":"host","host":[1,2],"guest":[1,2]})"); }), "invalid session key in log identity");
  // The guest's key is missing altogether. Only the fact of an error is checked here, not its
  // wording.
  EXPECT_NE(error_of([] { slog::read_identity(R"({"side":"host","host":[]})"); }), "");
  std::string big = text;
  // The first "[7" is the start of the host key. 256 does not fit in a byte and has to be refused;
  // cut to a byte it would become 0 and give another key.
  big.replace(big.find("[7"), 2, "[256");
  EXPECT_EQ(error_of([&] { slog::read_identity(big); }), "invalid session key in log identity");
}

// ---- Tampering ----

class ShareLogTamper : public ShareLogChain {
 protected:
  // A 40-line log of both writers, interleaved.
  std::vector<ShareLogRow> rows() {
    std::uint64_t g = 0;
    for (int i = 0; i < 40; ++i) {
      // The guest writes 13 of the 40 lines (`i` = 1, 4 up to 37) and the host 27. Times and
      // details differ from line to line, so no two are alike.
      if (i % 3 == 1) {
        // An EXPECT, since ASSERT needs a function that returns nothing.
        EXPECT_TRUE(theirs(signed_line(guest_key, ShareSide::Guest, ++g, kNow + i, i % 2 ? Where::Here : Where::There,
                                       LogEvent::FileRead, "file " + std::to_string(i))));
      } else {
        mine(LogEvent::Extended, std::to_string(i), kNow + i);
      }
    }
    return host.share_log(kSid);
  }

  // A copy of the log as its own database, changed by `sql`.
  Store copy(const std::string& name, const std::vector<ShareLogRow>& rows, const std::string& sql) {
    Store s = Store::open((dir / (name + ".db")).string());
    // The session row carries both public keys, so the outside check can work from the database
    // alone.
    const std::string identity = slog::identity_text({ShareSide::Host, host_key.public_key(), guest_key.public_key()});
    s.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("INSERT INTO share_session(id, state, updated_at) VALUES (?1, ?2, ?3)");
      st.bind_all(kSid, identity, kNow);
      st.run();
      for (const auto& r : rows) {
        // Inserted column by column instead of through the append functions, which would give out
        // new numbers and hashes; the copy must keep the originals.
        auto ins = c.prepare(
            "INSERT INTO share_log(session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        ins.bind_all(r.session_id, r.seq, r.at, r.origin, r.origin_seq, r.side, r.event, r.detail, r.prev, r.hash, r.sig);
        ins.run();
      }
      // Runs after all the rows are in, so the change meets a finished log. One text may hold
      // several statements, which the swap needs.
      if (!sql.empty()) c.exec(sql.c_str());
    });
    return s;
  }
};

TEST_F(ShareLogTamper, EveryChangeShowsAndTheNodeCheckAgrees) {
  const auto original = rows();
  ASSERT_EQ(original.size(), 40u);
  ASSERT_TRUE(intact());
  // Row 20 is the host's (index 19, 19 % 3 == 1 is the guest's: pick per writer below).
  const ShareLogRow& mid = original[19];
  const std::string other_sig = mid.origin == "host" ? guest_key.sign(slog::row_digest(mid)) : host_key.sign(slog::row_digest(mid));
  std::string upper_hash = mid.hash;
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped_sig = mid.sig;
  // Picks a digit that is sure to differ from the one in place, so the signature is always
  // changed.
  flipped_sig[10] = flipped_sig[10] == '0' ? '1' : '0';
  const std::string where = " WHERE seq = 20";
  struct Case {
    std::string name, sql;
  };
  // One case for each column, then changes to whole rows. None of them repairs the hashes after
  // it. The swap goes through -1, so that two rows are not both number 20 on the way. The
  // upper-case hash has the same value as before, which shows that the stored text itself counts.
  const std::vector<Case> cases = {
      {"untouched", ""},
      {"session_id", "UPDATE share_log SET session_id = 's-other'" + where},
      {"seq", "UPDATE share_log SET seq = 1000" + where},
      {"at", "UPDATE share_log SET at = at + 1" + where},
      {"origin", "UPDATE share_log SET origin = upper(origin)" + where},
      {"origin_seq", "UPDATE share_log SET origin_seq = origin_seq + 100" + where},
      {"side", "UPDATE share_log SET side = CASE side WHEN 'host' THEN 'guest' ELSE 'host' END" + where},
      {"event", "UPDATE share_log SET event = 'command_run'" + where},
      {"detail", "UPDATE share_log SET detail = detail || ' '" + where},
      {"prev", "UPDATE share_log SET prev = ''" + where},
      {"hash", "UPDATE share_log SET hash = '" + std::string(64, '0') + "'" + where},
      {"sig", "UPDATE share_log SET sig = '" + flipped_sig + "'" + where},
      {"deleted row", "DELETE FROM share_log" + where},
      {"seq swapped", "UPDATE share_log SET seq = -1 WHERE seq = 20; UPDATE share_log SET seq = 20 WHERE seq = 21; "
                      "UPDATE share_log SET seq = 21 WHERE seq = -1"},
      {"upper-case hash", "UPDATE share_log SET hash = '" + upper_hash + "'" + where},
      {"re-signed by the other writer", "UPDATE share_log SET sig = '" + other_sig + "'" + where},
  };

  nlohmann::json input = {{"logs", nlohmann::json::array()}};
  std::vector<std::optional<std::int64_t>> ours;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "copy" + std::to_string(i);
    Store s = copy(name, original, cases[i].sql);
    const auto fault = slog::first_fault(s, kSid, host_key.public_key(), guest_key.public_key());
    const bool ok = slog::verify(s, kSid, host_key.public_key(), guest_key.public_key());
    EXPECT_EQ(ok, i == 0) << cases[i].name;
    EXPECT_EQ(ok, !fault.has_value()) << cases[i].name;
    if (i > 0) {
      EXPECT_TRUE(fault && *fault >= 20 && *fault <= 21) << cases[i].name;
    }
    // The page still lists the rows.
    const auto p = slog::page(s, kSid, ShareSide::Host, LogFilter::All, std::nullopt, 200, ok);
    // A line moved to another session is missing from this one just like a deleted one. The line
    // renumbered to 1000 is still listed.
    const bool row_gone = cases[i].name == "session_id" || cases[i].name == "deleted row";
    EXPECT_EQ(p.entries.size(), row_gone ? 39u : 40u) << cases[i].name;
    EXPECT_EQ(p.intact, ok);
    ours.push_back(fault);

    const std::string db = (dir / (name + ".db")).string();
    // The SQL stands in single quotes for the shell, so the session id is in double quotes, which
    // SQLite reads as a text when no column has that name.
    const auto rows_json = tw_p2p::testing::run_script(
        "sqlite3 -json '" + db + "' 'SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
        "FROM share_log WHERE session_id = \"" + kSid + "\" ORDER BY seq'", "");
    ASSERT_EQ(rows_json.status, 0) << rows_json.out;
    const auto state_json = tw_p2p::testing::run_script("sqlite3 -json '" + db + "' 'SELECT state FROM share_session'", "");
    ASSERT_EQ(state_json.status, 0);
    // `state` is a text that itself holds JSON and is passed on as that text. For a query without
    // rows `sqlite3 -json` prints nothing, so an empty output becomes an empty list.
    input["logs"].push_back({{"session_id", kSid},
                             {"identity", nlohmann::json::parse(state_json.out)[0]["state"]},
                             {"rows", nlohmann::json::parse(rows_json.out.empty() ? "[]" : rows_json.out)}});
  }
  // One run of the script checks all the copies: they go in on its standard input, and the answers
  // are matched to the cases by position.
  const auto r = tw_p2p::testing::run_script("cd '" TW_SOURCE_DIR "/tests/peers' && node share-crypto.mjs", input.dump());
  ASSERT_EQ(r.status, 0) << r.out;
  const auto theirs_out = nlohmann::json::parse(r.out)["logs"];
  ASSERT_EQ(theirs_out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(theirs_out[i]["intact"].get<bool>(), !ours[i].has_value()) << cases[i].name;
    if (ours[i]) {
      // Agreeing that a log is damaged is not enough; both checks have to stop at the same line.
      EXPECT_EQ(theirs_out[i]["bad_seq"].get<std::int64_t>(), *ours[i]) << cases[i].name;
    }
  }
}

// ---- Threads ----

TEST_F(ShareLogChain, EightThreadsAppendWithoutGaps) {
  constexpr int kPer = 40;
  // Signed before the threads start, so they only read the list. Number `i` is at index `i` - 1,
  // which gives each receiver the lines in order.
  std::vector<ShareLogEntry> guest_lines;
  for (int i = 1; i <= kPer * 2; ++i)
    guest_lines.push_back(signed_line(guest_key, ShareSide::Guest, static_cast<std::uint64_t>(i), kNow));
  // Four receivers offer all 80 lines, 320 offers in total, and each line may be stored once only.
  // The other offers return false and are not counted.
  std::atomic<int> stored{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      try {
        if (t % 2 == 0) {
          for (int i = 0; i < kPer; ++i) mine(LogEvent::Extended, std::to_string(t));
        } else {
          // Every receiver delivers every line in order, as repeated sends would.
          for (const auto& e : guest_lines) stored += theirs(e) ? 1 : 0;
        }
      } catch (const std::exception&) {
        // An exception that leaves a thread's function ends the whole process, so it is counted
        // here and checked after the join.
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stored.load(), kPer * 2);
  const auto all = host.share_log(kSid);
  // Four writers with 40 lines each make 160, and with the 80 received lines the log holds 240.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kPer * 4 + kPer * 2));  // 4 writers here, 80 received
  // Numbers without a gap or a repeat mean that reading the last line and adding the next one
  // happen as one step; two threads that read the same tail would both write the same number.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, static_cast<std::int64_t>(i + 1));
  EXPECT_TRUE(intact());
}

}  // namespace

}  // namespace TW_UNIT_ID
