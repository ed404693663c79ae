// The book of known computers on a temporary database: key checks, blocking
// and remembering, forgetting, renaming with name cleaning, meeting again,
// the listing order, the key-change warning and the record shown.
#include <gtest/gtest.h>

#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace peers = tarnwell::share::peers;
using tarnwell::store::Store;

namespace {

std::string key(char c) { return std::string(64, c); }
// Two hex letters at the front and "beef" at the end make 64 characters (2 + 58 + 4). The letters
// let upper-casing change the key, and the distinct ends show up in the fingerprint checked in
// RecordShown.
const std::string A = "a1" + std::string(58, '0') + "beef";
const std::string B = key('b');
const std::string C = key('c');

class ShareBook : public ::testing::Test {
 protected:
  tw::TempDir dir{"tw-share-peers"};
  // Declared after `dir`, so the folder exists before the database is opened and the store is
  // destroyed before the folder.
  Store store = Store::open((dir / "book.db").string());

  // Turns a thrown `tw::Error` into its message so a refusal can be compared in one line; "" means
  // the call went through. Any other exception type escapes and fails the test.
  std::string error_of(auto&& f) {
    try {
      f();
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  }
};

TEST_F(ShareBook, KeysAreCheckedAndFoundInAnyCase) {
  peers::met(store, A, "Studio", 100);
  std::string upper = A;
  // The cast to `unsigned char` matters because `std::toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(peers::get(store, upper));
  EXPECT_EQ(peers::get(store, upper)->key, A);
  // Meeting the upper-case form lands on the row stored in lower case, so the book still holds one
  // computer.
  EXPECT_EQ(peers::met(store, upper, "Studio 2", 200).key, A);
  EXPECT_EQ(peers::list(store).size(), 1u);

  // One character short, one too long, 64 characters with a non-hex "g", empty, and 62 letters
  // plus a two-byte character. The last is 64 bytes long, so a length check alone would let it
  // pass.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(), std::string(62, 'a') + "\xc3\xa9"}) {
    EXPECT_EQ(error_of([&] { peers::get(store, bad); }), "not a computer key") << bad;
    EXPECT_EQ(error_of([&] { peers::met(store, bad, "x", 1); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::opened(store, bad, 1); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::set_remembered(store, bad, true); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::rename(store, bad, "x"); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::block(store, bad, 1); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::unblock(store, bad); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::forget(store, bad); }), "not a computer key");
    EXPECT_EQ(error_of([&] { peers::key_change(store, bad, "x"); }), "not a computer key");
  }
  EXPECT_TRUE(peers::list(store).size() == 1u);
}

TEST_F(ShareBook, UnknownComputers) {
  EXPECT_FALSE(peers::get(store, B));
  EXPECT_EQ(error_of([&] { peers::opened(store, B, 1); }), "unknown computer");
  EXPECT_EQ(error_of([&] { peers::rename(store, B, "x"); }), "unknown computer");
  EXPECT_EQ(error_of([&] { peers::set_remembered(store, B, true); }), "unknown computer");
  // Turning the choice off needs a known computer just as turning it on does, whereas unblocking
  // an unknown key below is silently accepted.
  EXPECT_EQ(error_of([&] { peers::set_remembered(store, B, false); }), "unknown computer");
  EXPECT_EQ(error_of([&] { peers::unblock(store, B); }), "");
  EXPECT_FALSE(peers::forget(store, B));
  // None of the calls above may enter the key as a side effect; only `met` and `block` add rows in
  // these tests.
  EXPECT_TRUE(peers::list(store).empty());
}

TEST_F(ShareBook, BlockRememberForget) {
  peers::met(store, A, "Studio", 100);
  peers::opened(store, A, 150);
  peers::set_remembered(store, A, true);
  EXPECT_TRUE(peers::get(store, A)->remembered);

  // Blocking a stranger enters it blocked, nameless, without sessions, and
  // lists it after every computer that had one.
  peers::block(store, B, 300);
  const auto b = peers::get(store, B);
  ASSERT_TRUE(b);
  // The fields run key, nickname, claimed name, first seen, last session, sessions, remembered,
  // blocked. The time of the block, 300, becomes the first-seen time.
  EXPECT_EQ(*b, (tarnwell::store::SharePeerRow{B, "", "", 300, std::nullopt, 0, false, true}));
  peers::met(store, C, "Laptop", 400);
  const auto listed = peers::list(store);
  ASSERT_EQ(listed.size(), 3u);
  // A was first seen earliest, at 100, yet leads because it has a session. C and B have none, so
  // the later first-seen time decides: 400 before 300.
  EXPECT_EQ(listed[0].key, A);
  EXPECT_EQ(listed[1].key, C);  // never opened, newer
  EXPECT_EQ(listed[2].key, B);

  // Blocking a remembered computer forgets the choice; it cannot be
  // remembered again while blocked; un-remembering it is fine.
  peers::block(store, A, 500);
  EXPECT_TRUE(peers::get(store, A)->blocked);
  EXPECT_FALSE(peers::get(store, A)->remembered);
  EXPECT_EQ(error_of([&] { peers::set_remembered(store, A, true); }), "a blocked computer cannot be remembered");
  EXPECT_EQ(error_of([&] { peers::set_remembered(store, A, false); }), "");

  // Forgetting a blocked computer keeps it and its block.
  EXPECT_FALSE(peers::forget(store, A));
  // The false result above means nothing was deleted. If forgetting removed the row, the block
  // would go with it and the same key could come back unblocked.
  ASSERT_TRUE(peers::get(store, A));
  EXPECT_TRUE(peers::get(store, A)->blocked);
  EXPECT_EQ(peers::get(store, A)->sessions, 1u);

  // Once the block is lifted the computer can be remembered again, and forgetting then deletes the
  // row and returns true.
  peers::unblock(store, A);
  EXPECT_FALSE(peers::get(store, A)->blocked);
  peers::set_remembered(store, A, true);
  EXPECT_TRUE(peers::forget(store, A));
  EXPECT_FALSE(peers::get(store, A));
}

TEST_F(ShareBook, NamesAreCleaned) {
  peers::met(store, A, "Studio", 100);
  // The zero-width space inside the name is dropped and the outer spaces and tab are trimmed,
  // while the plain space between the words stays. The cleaned name is both returned and stored.
  EXPECT_EQ(peers::rename(store, A, "  Mac\xe2\x80\x8b Studio \t"), "Mac Studio");
  EXPECT_EQ(peers::get(store, A)->nickname, "Mac Studio");
  // The 40-character cut falls just after the space, so trimming has to follow the cut: 39 letters
  // plus a space become 39 letters.
  const std::string fifty = std::string(39, 'n') + " " + std::string(10, 'x');
  EXPECT_EQ(peers::rename(store, A, fifty), std::string(39, 'n'));

  const std::string seventy(70, 'c');
  // A claimed name may have 60 characters, against 40 for a nickname. The leading direction
  // override is removed before counting; otherwise only 59 letters would remain.
  EXPECT_EQ(peers::met(store, A, "\xe2\x80\xae" + seventy, 200).claimed_name, std::string(60, 'c'));

  // The limit counts characters, not bytes: with limit 3 the fifth case keeps three characters
  // that take 8 bytes. Unicode spaces are trimmed like plain ones, and an invalid byte becomes the
  // replacement character. The split literals keep a following letter such as "b" from being read
  // as part of the hex escape.
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"", 40, ""},
      {" \xc2\xa0\xe3\x80\x80 ", 40, ""},
      {"a\x01\x1f\x7f\xc2\x80\xc2\x9f" "b", 40, "ab"},
      {"\xef\xbb\xbf\xd8\x9c" "x\xe2\x81\xa0\xe2\x81\xa9\xe2\x80\xaa\xe2\x80\x8f", 40, "x"},
      {"\xc3\xa7\xc4\xb1\xf0\x9f\x92\xbb\xc5\x9f", 3, "\xc3\xa7\xc4\xb1\xf0\x9f\x92\xbb"},
      {"ab  cd", 3, "ab"},
      {"a\xe2\x80\x8b b", 40, "a b"},
      {"x\xff", 40, "x\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(peers::clean_name(c.in, c.limit), c.out) << c.in;
}

TEST_F(ShareBook, MeetingAgainChangesOnlyTheClaimedName) {
  peers::met(store, A, "Studio", 100);
  peers::opened(store, A, 150);
  peers::rename(store, A, "Desk");
  peers::set_remembered(store, A, true);
  const auto row = peers::met(store, A, "Studio 2", 900);
  // The visit at 900 touches neither first seen (100) nor last session (150), and the session
  // count stays 1, since only `opened` counts a session.
  EXPECT_EQ(row, (tarnwell::store::SharePeerRow{A, "Desk", "Studio 2", 100, 150, 1, true, false}));
}

TEST_F(ShareBook, KeyChangeWarning) {
  // A: nicknamed, opened, not blocked, claims Studio.
  peers::met(store, A, "Studio", 100);
  peers::opened(store, A, 150);
  peers::rename(store, A, "Desk");

  // B is not in the book yet. Its claimed name is compared with A's claimed name, not A's
  // nickname, ignoring case and outer blanks; the warning then carries the nickname, both
  // fingerprints and the old key's last session.
  const auto w = peers::key_change(store, B, "  studio\t");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (tw_protocol::share::KeyChange{"Desk", peers::fingerprint(A), peers::fingerprint(B), 150}));
  EXPECT_FALSE(peers::key_change(store, B, "Laptop"));
  // This name cleans to nothing, and an empty name matches no computer.
  EXPECT_FALSE(peers::key_change(store, B, " \xe2\x80\x8b "));
  EXPECT_FALSE(peers::key_change(store, A, "Studio"));  // the very key

  // The new key that already had a session of its own: no warning.
  peers::met(store, B, "Studio", 200);
  EXPECT_TRUE(peers::key_change(store, B, "Studio"));  // met only
  peers::opened(store, B, 250);
  EXPECT_FALSE(peers::key_change(store, B, "Studio"));

  // No nickname, blocked, or no session: no warning.
  EXPECT_TRUE(peers::key_change(store, C, "STUDIO"));
  // A name of blanks cleans to "", which removes the nickname and with it the warning.
  peers::rename(store, A, "  ");
  EXPECT_FALSE(peers::key_change(store, C, "Studio"));
  peers::rename(store, A, "Desk");
  peers::block(store, A, 300);
  EXPECT_FALSE(peers::key_change(store, C, "Studio"));
  peers::unblock(store, A);
  EXPECT_TRUE(peers::key_change(store, C, "Studio"));

  // D has a nickname and is not blocked, so the missing session is the only thing that holds the
  // warning back.
  const std::string D = key('d');
  peers::met(store, D, "Garage", 10);
  peers::rename(store, D, "Old box");
  EXPECT_FALSE(peers::key_change(store, C, "Garage"));
}

TEST_F(ShareBook, RecordShown) {
  peers::met(store, A, "Studio", 100);
  tw_protocol::share::SharePeer p = peers::to_protocol(*peers::get(store, A));
  EXPECT_EQ(p.key, A);
  // The first eight and last four characters of the key, in upper case and groups of four, with an
  // ellipsis for the middle.
  EXPECT_EQ(p.fingerprint, "A100 0000 \xe2\x80\xa6 BEEF");
  // A row alone does not make a computer known; the first session does, as the second half shows.
  EXPECT_FALSE(p.known);
  EXPECT_EQ(p.sessions, 0u);
  EXPECT_EQ(p.first_seen, 100);
  EXPECT_FALSE(p.last_session);
  peers::opened(store, A, 200);
  p = peers::list(store).at(0);
  EXPECT_TRUE(p.known);
  EXPECT_EQ(p.sessions, 1u);
  EXPECT_EQ(p.last_session, 200);
}

}  // namespace

}  // namespace TW_UNIT_ID
