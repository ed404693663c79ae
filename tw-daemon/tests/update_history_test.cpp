// The release history in the settings table, the built-in release key, and
// the release notes with their start-up record.
#include <gtest/gtest.h>

#include "tw-daemon/src/release_notes.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/update/history.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace TW_UNIT_ID {

using tarnwell::store::Store;
using tarnwell::testing::error_of;
using tarnwell::update::ReleaseHistory;
namespace up = tw_protocol::update;
namespace notes = tarnwell::release_notes;

namespace {

// Builds a manifest in which only the version and the expiry matter to these tests. Leaving
// `expires` out gives a release that does not go stale: the cases below without one pass at time
// 5000.
up::Manifest manifest(std::string version, std::optional<std::int64_t> expires = std::nullopt) {
  up::Manifest m;
  m.version = std::move(version);
  m.released_at = "t";
  m.expires = expires;
  return m;
}

// Makes every write of one setting fail.
void refuse_writes_of(const Store& s, const std::string& key) {
  // A trigger is tied to one event, so two are needed to stop a setting from being created as well
  // as changed. `RAISE(ABORT)` makes the statement fail with an error, while reads still work,
  // which lets a test look at what stayed stored. The key is put into the SQL unescaped, so it
  // must not contain a single quote.
  s.with([&](tarnwell::store::sql::Connection& c) {
    for (const char* when : {"INSERT", "UPDATE"}) {
      const std::string sql = std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                              " ON settings WHEN NEW.key = '" + key + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
      c.exec(sql.c_str());
    }
  });
}

const char* kHistory = "update_release_history";

}  // namespace

// The second argument of `load` is the current time, and it becomes `since` only when no record
// exists. The first load therefore stores 1000, and the second one, at 2000, reads 1000 back.
TEST(ReleaseHistory, LoadCreatesOnceAndReadsBack) {
  Store s = Store::open(":memory:");
  const ReleaseHistory h = ReleaseHistory::load(s, 1000);
  EXPECT_EQ(h.highest, std::nullopt);
  EXPECT_EQ(h.since, 1000);
  // The fresh record is written by `load` itself, not put off until the first observed release.
  EXPECT_EQ(s.setting(kHistory), R"({"highest":null,"since":1000})");
  EXPECT_EQ(ReleaseHistory::load(s, 2000).since, 1000);  // not made again

  // The two fields differ when absent: a missing `highest` reads as null, but a missing `since` is
  // an error, as the first bad record below shows.
  s.set_setting(kHistory, R"({"since":5})");
  const ReleaseHistory only_since = ReleaseHistory::load(s, 3000);
  EXPECT_EQ(only_since.highest, std::nullopt);
  EXPECT_EQ(only_since.since, 5);
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"highest":"1.0.0"})", "missing field `since`"},
      {"{", "EOF while parsing"},
      {R"({"highest":1,"since":5})", "expected a string"},
  };
  // A record that cannot be read raises an error and stays in place. Replacing it with a fresh one
  // would forget the highest version seen, and with it the refusal of older releases.
  for (const auto& b : bad) {
    s.set_setting(kHistory, b.text);
    EXPECT_NE(error_of([&] { ReleaseHistory::load(s, 4000); }).find(b.error), std::string::npos) << b.text;
    EXPECT_EQ(s.setting(kHistory), b.text);  // left as it was
  }
}

// Each case observes one manifest at time 5000 while 1.0.0 is running. The release is held against
// both the running version and `highest`: 0.9.0 with no `highest` is passed over without an error,
// whereas 1.1.9 after 1.2.0 is refused. Suffixes do not count, so `v1.1.0-rc` equals 1.1.0 and
// writes nothing, but a higher version is stored as it was spelt. An expiry equal to the current
// time is already too late; 5001 is still fresh.
TEST(ReleaseHistory, ObserveRaisesOnlyForwardAndFresh) {
  struct Case {
    const char* name;
    std::optional<std::string> highest;
    up::Manifest m;
    const char* error;
    std::optional<std::string> highest_after;
    bool written;
  } cases[] = {
      {"below the running version", std::nullopt, manifest("0.9.0"), "no error", std::nullopt, false},
      {"the running version", std::nullopt, manifest("1.0.0"), "no error", "1.0.0", true},
      {"higher, spelt its own way", "1.0.0", manifest("v1.1"), "no error", "v1.1", true},
      {"equal to highest", "1.1.0", manifest("v1.1.0-rc"), "no error", "1.1.0", false},
      {"lower than highest", "1.2.0", manifest("1.1.9"), "release is older than the highest version seen", "1.2.0",
       false},
      {"expires now", std::nullopt, manifest("2.0.0", 5000), "no fresh release information", std::nullopt, false},
      {"expires later", std::nullopt, manifest("2.0.0", 5001), "no error", "2.0.0", true},
      {"unreadable version", std::nullopt, manifest("V2"), "invalid release version", std::nullopt, false},
      {"unreadable highest", "junk", manifest("2.0.0"), "invalid release version", "junk", false},
  };
  for (const auto& c : cases) {
    Store s = Store::open(":memory:");
    // The starting `since` of 7 differs from the observation time of 5000, so the value afterwards
    // tells whether the record was replaced.
    ReleaseHistory h{c.highest, 7};
    const std::string stored = tw_protocol::json::write_text(h);
    s.set_setting(kHistory, stored);
    EXPECT_EQ(error_of([&] { h.observe(s, c.m, 5000, "1.0.0"); }), c.error) << c.name;
    EXPECT_EQ(h.highest, c.highest_after) << c.name;
    EXPECT_EQ(h.since, c.written ? 5000 : 7) << c.name;
    // Memory and store must agree after each case: either both hold the new record, or the stored
    // text is byte for byte what it was.
    EXPECT_EQ(s.setting(kHistory), c.written ? tw_protocol::json::write_text(h) : stored) << c.name;
  }
}

// `observe` may change the object only after the store has accepted the write. Otherwise memory
// would say 1.5.0 while the table still said null, and the two would disagree until the next load.
TEST(ReleaseHistory, AFailedWriteLeavesTheHistoryInMemory) {
  Store s = Store::open(":memory:");
  ReleaseHistory h = ReleaseHistory::load(s, 1);
  // The triggers come after `load`, because `load` writes the first record and would fail itself.
  refuse_writes_of(s, kHistory);
  EXPECT_NE(error_of([&] { h.observe(s, manifest("1.5.0"), 10, "1.0.0"); }), "no error");
  EXPECT_EQ(h.highest, std::nullopt);
  EXPECT_EQ(h.since, 1);
}

TEST(ReleaseHistory, StoredTextIsCompactWithBothKeys) {
  Store s = Store::open(":memory:");
  ReleaseHistory h = ReleaseHistory::load(s, 1);
  h.observe(s, manifest("1.2.3"), 99, "1.0.0");
  // The stored text depends on key order and spacing, so a change in the JSON writer shows up
  // here. `since` moves from 1 to 99, the time at which the higher version was observed.
  EXPECT_EQ(s.setting(kHistory), R"({"highest":"1.2.3","since":99})");
}

TEST(ReleaseKey, ConfiguredKeyWinsElseTheBuiltInOne) {
  // Surrounding spaces and line breaks are trimmed from a configured key, and one that is only
  // whitespace counts as not configured.
  EXPECT_EQ(tarnwell::update::release_key("  abc= \n"), "abc=");
  const std::string builtin = tarnwell::update::release_key(" \t");
  // Base64 turns 32 bytes into 44 characters: eleven groups of four, the last one padded. The next
  // check decodes the text to confirm the length in bytes.
  EXPECT_EQ(builtin.size(), 44u);
  EXPECT_EQ(tw_protocol::push::crypto::unb64<32>("release public key", builtin).size(), 32u);
}

// ---- release notes ----

TEST(ReleaseNotes, BuiltInTableHoldsEveryVersionInOrder) {
  // The table runs from the newest version to the oldest, and the indexes below rely on that:
  // entry 0 is 1.0.0, entry 5 is 0.1.12 and entry 10 is 0.1.7. A new release at the front shifts
  // them all.
  const auto& table = notes::NOTES();
  std::vector<std::string> versions;
  std::size_t items = 0;
  for (const auto& n : table) {
    versions.push_back(n.version);
    items += n.items.size();
    for (const auto& i : n.items) {
      EXPECT_FALSE(i.body.empty() || i.title.empty()) << i.title;
      // The English texts and the icon are optional in the type, but the built-in notes must have
      // them all.
      EXPECT_TRUE(i.body_en && !i.body_en->empty() && i.title_en && !i.title_en->empty() && i.icon) << i.title;
    }
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "0.1.16", "0.1.15", "0.1.14", "0.1.13", "0.1.12", "0.1.11",
                                                "0.1.10", "0.1.9", "0.1.8", "0.1.7"}));
  EXPECT_EQ(items, 31u);
  EXPECT_EQ(table[0].items[0].title_en, "Keys in the Keychain");
  EXPECT_EQ(table[0].date, "2026-11-20");
  EXPECT_EQ(table[5].items.size(), 5u);
  EXPECT_EQ(table[5].items[2].title_en, "Switch between agents");
  EXPECT_EQ(table[10].items.back().icon, std::optional<std::string>("bell"));
  // The title is compared as UTF-8 bytes. The escape `\xbc` ends before the `n`, which is not a
  // hexadecimal digit.
  EXPECT_EQ(table[10].items.back().title, "G\xc3\xbcncelleme bildirimi");
}

// Versions are compared as numbers: after 0.1.12 the list stops at 0.1.13, although 0.1.9 would
// sort later as text. No version at all gives every note, whereas an unreadable one such as `abc`
// gives none.
TEST(ReleaseNotes, SinceKeepsTheNotesAfterAVersion) {
  auto versions = [](const std::optional<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& n : notes::since(v)) out.push_back(n.version);
    return out;
  };
  const std::vector<std::string> all = {"1.0.0", "0.1.16", "0.1.15", "0.1.14", "0.1.13", "0.1.12",
                                        "0.1.11", "0.1.10", "0.1.9", "0.1.8", "0.1.7"};
  const std::vector<std::string> after_12 = {"1.0.0", "0.1.16", "0.1.15", "0.1.14", "0.1.13"};
  struct Case {
    std::optional<std::string> since;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, all},     {"0.0.1", all},           {"0.1.12", after_12}, {"v0.1.12-beta", after_12},
      {"0.1.12+b.1", after_12}, {"1.0.0", {}},           {"1.0", {}},          {"3.0.0", {}},
      {"", {}},                {"abc", {}},              {"0.1.15", {"1.0.0", "0.1.16"}},
  };
  for (const auto& c : cases) EXPECT_EQ(versions(c.since), c.want) << c.since.value_or("(none)");
  EXPECT_EQ(notes::since(std::nullopt)[0].items.size(), 4u);  // whole copies
}

namespace {

// The log lines with their fields appended, as " name=value".
class Fields : public tarnwell::store::testing::CaptureLog {
 public:
  // Renders the fields into the message before handing it to the base class, so that a test can
  // compare a whole line, values included, as one string.
  void write(tw::log::Level level, std::string_view target, std::string_view message,
             const tw::log::Fields& fields) override {
    std::string line(message);
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    CaptureLog::write(level, target, line, fields);
  }
};

}  // namespace

TEST(ReleaseNotes, RecordStartAnnouncesOnlyAnUpgrade) {
  struct Case {
    std::optional<std::string> last;
    bool announces;
    bool writes_last;
  } cases[] = {
      {std::nullopt, true, true}, {"0.1.16", true, true}, {"1.0.0", false, false},
      {"2.0.0", false, true},     {"1.0", false, true},   {"junk", false, true},
  };
  for (const auto& c : cases) {
    const std::string name = c.last.value_or("(first start)");
    Store s = Store::open(":memory:");
    if (c.last) s.set_setting("last_version", *c.last);
    // The capture has to exist before `record_start` runs, or the line it logs would be missed.
    Fields log;
    notes::record_start(s);
    EXPECT_EQ(s.setting("update_announce"), c.announces ? std::optional<std::string>("1.0.0") : std::nullopt) << name;
    EXPECT_EQ(s.setting("last_version"), c.writes_last || c.last ? std::optional<std::string>("1.0.0") : std::nullopt)
        << name;
    // On a first start there is no earlier version, and the line says `from=?`.
    const std::vector<std::string> want =
        c.announces ? std::vector<std::string>{"tarnwell::release_notes: updated; phones will be told from=" + c.last.value_or("?") + " to=1.0.0"}
                    : std::vector<std::string>{};
    EXPECT_EQ(log.lines(), want) << name;
  }
}

// The announcement has to be written before `last_version`. If the order were reversed, a failure
// between the two would leave 1.0.0 recorded, and the next start would see no upgrade to announce.
TEST(ReleaseNotes, AFailedAnnouncementLeavesLastVersionForTheNextStart) {
  Store s = Store::open(":memory:");
  s.set_setting("last_version", "0.1.16");
  refuse_writes_of(s, "update_announce");
  EXPECT_NE(error_of([&] { notes::record_start(s); }), "no error");
  EXPECT_EQ(s.setting("last_version"), "0.1.16");
  EXPECT_EQ(s.setting("update_announce"), std::nullopt);
}

}  // namespace TW_UNIT_ID
