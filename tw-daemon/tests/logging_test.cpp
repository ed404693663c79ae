/*
 * Checks the daemon's log piece by piece: the filter, the line formatter, the rotating file
 * writer, the backend that joins the three, and the guard that turns an escaping exception into a
 * log record. The rotation cases lay out generations by hand in a temporary folder, with
 * daemon.log as the current file and higher numbers for older ones, then open the writer and
 * compare the files byte for byte. Open spans, the installed backend and the umask live outside
 * the test objects, so a case that changes one of them has to put it back before it ends.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tw-daemon/src/logging.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace logging = tarnwell::logging;
namespace fs = std::filesystem;
using tw::log::Level;

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* spec;  // null: variable unset
    Level level;
    const char* target;
    bool want;
  } cases[] = {
      // the default
      {nullptr, Level::info, "tarnwell", true},
      {nullptr, Level::debug, "tarnwell::jobs", false},
      {nullptr, Level::info, "tw_agent::stderr", false},
      {nullptr, Level::warn, "tw_agent::stderr", true},
      {nullptr, Level::info, "tw_agent::stderrx", true},  // not below tw_agent::stderr
      {nullptr, Level::info, "tw_agent", true},
      // the most specific directive wins, whatever the order
      {"tarnwell::jobs=trace,warn", Level::trace, "tarnwell::jobs::run", true},
      {"tarnwell::jobs=trace,warn", Level::info, "tarnwell", false},
      {"tarnwell=off,tarnwell::p2p=debug", Level::error, "tarnwell::store", false},
      {"tarnwell=off,tarnwell::p2p=debug", Level::debug, "tarnwell::p2p", true},
      {"DEBUG", Level::debug, "x", true},
      {" info , tarnwell = error ", Level::warn, "tarnwell", false},
      {"tarnwell", Level::trace, "tarnwell", true},  // a bare target: every level
      {"tarnwell", Level::error, "other", false},    // no directive matches
      {"info,", Level::info, "x", true},             // empty directives are skipped
      // one bad directive gives the whole default, not a partial filter
      {"debug,tarnwell=loud", Level::debug, "x", false},
      {"debug,tarnwell=loud", Level::info, "x", true},
      {"debug,tw_agent::stderr=warn,a b", Level::debug, "x", false},
      {"=info", Level::info, "x", true},
      {"  ", Level::info, "tw_agent::stderr", false},  // blank: the default
  };
  for (const auto& c : cases) {
    // from_value takes the raw variable, null included, and gives a usable filter for each row: a
    // null, blank or partly wrong value ends as the default instead of an error.
    auto f = logging::Filter::from_value(c.spec);
    EXPECT_EQ(f.enabled(c.level, c.target), c.want) << (c.spec ? c.spec : "(unset)") << " " << c.target;
  }
  // parse reports a bad directive through a result that tests false, so a caller can tell a wrong
  // value from a good one; from_value hides that difference.
  EXPECT_FALSE(logging::Filter::parse("info,tarnwell=loud"));
  EXPECT_TRUE(logging::Filter::parse("info,tw_agent::stderr=warn"));
}

TEST(LogLine, ExactFormat) {
  // 2025-03-04T05:06:07.089012Z
  const int64_t us = 1741064767089012;
  using tw::log::field;
  // Level names are padded on the left to five characters, hence the two spaces before INFO and
  // the single one before ERROR below. Text values are quoted, while booleans and numbers stand
  // bare.
  EXPECT_EQ(logging::format_line(us, Level::info, "tarnwell", "provider",
                                 {field("provider", "claude"), field("installed", true), field("version", "-")}, {},
                                 false),
            "2025-03-04T05:06:07.089012Z  INFO tarnwell: provider provider=\"claude\" installed=true version=\"-\"\n");
  // Time zero still prints all six fraction digits. The quote, the backslash and the line feed
  // inside q are escaped, so the record stays on one line.
  EXPECT_EQ(logging::format_line(0, Level::error, "panic", "boom", {field("n", 42), field("q", "a\"b\\c\nd")}, {},
                                 false),
            "1970-01-01T00:00:00.000000Z ERROR panic: boom n=42 q=\"a\\\"b\\\\c\\nd\"\n");
  {
    // Spans are open for as long as their objects live, and print outermost first. A span without
    // fields, such as run, shows its bare name with no braces.
    tw::log::Span outer("jobs", {field("id", 7)});
    tw::log::Span inner("run");
    EXPECT_EQ(logging::format_line(us, Level::trace, "tarnwell::jobs", "tick", {}, tw::log::current_spans(), false),
              "2025-03-04T05:06:07.089012Z TRACE jobs{id=7}:run: tarnwell::jobs: tick\n");
  }
  // Both spans closed with the block above; one left open would show up as a prefix in later
  // lines.
  EXPECT_TRUE(tw::log::current_spans().empty());
  // The last argument switches terminal colours on. The padding space of WARN lies inside the
  // colour codes, and the target's colon is dimmed along with the target.
  EXPECT_EQ(logging::format_line(us, Level::warn, "t", "m", {}, {}, true),
            "\x1b[2m2025-03-04T05:06:07.089012Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
  // a leap-year day and a date before 2000
  EXPECT_EQ(logging::format_line(951782400000000, Level::debug, "t", "m", {}, {}, false).substr(0, 33),
            "2000-02-29T00:00:00.000000Z DEBUG");
}

namespace {
std::string slurp(const fs::path& p) { return fs::exists(p) ? tw::read_file(p) : std::string("<none>"); }
// The stream is a temporary: it is flushed and closed at the end of the statement, so the file is
// complete on disk before a RollingLog opens it.
void write_plain(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}
void put(const fs::path& p, size_t n, char c) { write_plain(p, std::string(n, c)); }
}  // namespace

// Open cuts every generation that is over the budget, not just the current file. The sizes need a
// budget of at least 1 MiB and at most 12 MiB: then daemon.log.1 stays whole while the other two
// shrink.
TEST(RollingLog, TrimsOversizedGenerationsAtOpen) {
  tw::TempDir tmp;
  fs::path log = tmp / "daemon.log";
  const uint64_t budget = logging::log_budget;
  std::string big(15 * 1024 * 1024, 'a');
  // Puts a digit that steps from 0 to 9 at the start of each 4,096-byte block, so a tail cut a few
  // bytes or blocks off compares unequal.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + (i / 4096) % 10);
  write_plain(log, big);
  put(tmp / "daemon.log.1", 1024 * 1024, 'b');
  put(tmp / "daemon.log.2", 12 * 1024 * 1024, 'c');
  auto w = logging::RollingLog::open(log, budget, 2);
  // The count starts from the size left after the cut, not from zero, because it decides when the
  // next rotation is due.
  EXPECT_EQ(w->written(), budget);
  EXPECT_EQ(fs::file_size(log), budget);
  // The cut takes the oldest bytes from the front and keeps the newest.
  EXPECT_EQ(tw::read_file(log), big.substr(big.size() - budget));
  EXPECT_EQ(fs::file_size(tmp / "daemon.log.1"), 1024u * 1024u);
  EXPECT_EQ(fs::file_size(tmp / "daemon.log.2"), budget);
}

TEST(RollingLog, SplitsALineAcrossTheRotation) {
  tw::TempDir tmp;
  fs::path log = tmp / "daemon.log";
  put(log, 40, 'x');  // 60 bytes below a budget of 100
  put(tmp / "daemon.log.1", 5, '1');
  put(tmp / "daemon.log.2", 5, '2');
  auto w = logging::RollingLog::open(log, 100, 2);
  std::string line(100, 'R');
  // Bytes 0 to 58 become L and byte 59 stays R, so the 60 bytes that still fit end in a single R
  // and a split one byte too early or late shows.
  line.replace(0, 59, 59, 'L');
  line.back() = '\n';
  // Fills daemon.log from 40 to 100 bytes, rotates, and puts the remaining 40 bytes into a new
  // file. With a retention of 2, the old daemon.log.2 is dropped and daemon.log.1 takes its place.
  w->write(line);
  EXPECT_EQ(slurp(tmp / "daemon.log.1"), std::string(40, 'x') + line.substr(0, 60));
  EXPECT_EQ(slurp(tmp / "daemon.log.2"), std::string(5, '1'));
  EXPECT_EQ(slurp(log), line.substr(60));
  EXPECT_EQ(w->written(), 40u);
}

TEST(RollingLog, FileAtBudgetIsKeptWholeAndRotatedBeforeTheFirstWrite) {
  tw::TempDir tmp;
  fs::path log = tmp / "daemon.log";
  put(log, 100, 'x');
  auto w = logging::RollingLog::open(log, 100, 2);
  EXPECT_EQ(fs::file_size(log), 100u);
  // A file exactly at the budget is not oversized, so open left it alone; the first byte to write
  // is what forces the rotation.
  w->write("hello\n");
  // Only daemon.log existed: it alone moves.
  EXPECT_EQ(slurp(tmp / "daemon.log.1"), std::string(100, 'x'));
  EXPECT_FALSE(fs::exists(tmp / "daemon.log.2"));
  EXPECT_EQ(slurp(log), "hello\n");
}

TEST(RollingLog, NoFileEverExceedsTheBudget) {
  tw::TempDir tmp;
  fs::path log = tmp / "daemon.log";
  auto w = logging::RollingLog::open(log, 10, 2);
  // 35 bytes split into 10, 10, 10 and 5. The third rotation pushes the first ten out past the
  // retention of 2, so 25 bytes remain on disk.
  w->write(std::string(35, 'z'));  // three rotations inside one write
  EXPECT_EQ(slurp(log), std::string(5, 'z'));
  EXPECT_EQ(slurp(tmp / "daemon.log.1"), std::string(10, 'z'));
  EXPECT_EQ(slurp(tmp / "daemon.log.2"), std::string(10, 'z'));
  EXPECT_FALSE(fs::exists(tmp / "daemon.log.3"));
}

TEST(RollingLog, FailedRotationLosesTheLineAndTheNextWriteRetries) {
  tw::TempDir tmp;
  fs::path log = tmp / "daemon.log";
  put(log, 10, 'o');
  put(tmp / "daemon.log.1", 3, '1');
  // Opened before the folder below exists, so that the rotation is the first to meet it. The
  // current file is already at its budget, so the first write has to rotate.
  auto w = logging::RollingLog::open(log, 10, 2);
  // The oldest generation cannot be deleted: a non-empty folder stands there.
  fs::create_directory(tmp / "daemon.log.2");
  put(tmp / "daemon.log.2" / "keep", 1, 'k');
  EXPECT_THROW(w->write("lost\n"), tw::Error);
  // The writer holds no open file after a failed rotation; the next write therefore starts with
  // the rotation again instead of appending to a full file.
  EXPECT_EQ(w->fd(), -1);
  EXPECT_THROW(w->write("lost too\n"), tw::Error);
  EXPECT_EQ(slurp(log), std::string(10, 'o'));
  fs::remove_all(tmp / "daemon.log.2");
  // With the folder gone the whole shift runs: the ones move to daemon.log.2, the o's to
  // daemon.log.1, and the new line starts a fresh file. The two lost lines do not come back.
  w->write("back\n");
  EXPECT_EQ(slurp(log), "back\n");
  EXPECT_EQ(slurp(tmp / "daemon.log.1"), std::string(10, 'o'));
  EXPECT_EQ(slurp(tmp / "daemon.log.2"), "111");
}

TEST(RollingLog, RefusesZeroBudgetOrRetention) {
  tw::TempDir tmp;
  // The first pair spells out its type so that the braces of the second can take the same one.
  for (auto [budget, retention] : {std::pair<uint64_t, unsigned>{0, 2}, {10, 0}}) {
    try {
      logging::RollingLog::open(tmp / "daemon.log", budget, retention);
      // Reached when open returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE();
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "log budget and retention must be positive");
    }
  }
}

// The log names agents, folders and peers: every generation is its owner's
// alone, whatever the umask, and files an older run left wider are narrowed.
TEST(RollingLog, EveryGenerationIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    tw::TempDir tmp;
    fs::path log = tmp / "daemon.log";
    put(tmp / "daemon.log.2", 3, '2');
    ::chmod((tmp / "daemon.log.2").c_str(), 0666);
    // The umask belongs to the whole process, so the old one is kept and put back after the
    // writes; other tests would otherwise create their files under this mask.
    mode_t old = ::umask(mask);
    auto w = logging::RollingLog::open(log, 10, 2);
    EXPECT_EQ(tw::file_mode(log), 0600u);
    EXPECT_EQ(tw::file_mode(tmp / "daemon.log.2"), 0600u);
    // 25 bytes make 10, 10 and 5. The daemon.log.2 prepared above is rotated out, so the three
    // files checked below were all created under the mask.
    w->write(std::string(25, 'z'));  // two rotations: a fresh daemon.log each time
    ::umask(old);
    for (const char* name : {"daemon.log", "daemon.log.1", "daemon.log.2"})
      EXPECT_EQ(tw::file_mode(tmp / name), 0600u) << name;
  }
  // A current file an older run created wide is narrowed when it is opened again.
  tw::TempDir tmp;
  put(tmp / "daemon.log", 3, 'o');
  ::chmod((tmp / "daemon.log").c_str(), 0644);
  auto w = logging::RollingLog::open(tmp / "daemon.log", 100, 2);
  EXPECT_EQ(tw::file_mode(tmp / "daemon.log"), 0600u);
}

TEST(LogBackend, FiltersFormatsAndWritesWholeLines) {
  tw::TempDir tmp;
  auto w = logging::RollingLog::open(tmp / "daemon.log", 1 << 20, 2);
  logging::Backend backend(*logging::Filter::parse("info,tw_agent::stderr=warn"), logging::file_sink(std::move(w)),
                           false);
  backend.write(Level::info, "tw_agent::stderr", "dropped", {});
  backend.write(Level::info, "tarnwell", "kept", {{"k", "v"}});
  // Read while the backend still holds the file: a written line must be on disk without waiting
  // for a close.
  std::string text = tw::read_file(tmp / "daemon.log");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // The time stamp takes 27 characters and a space follows it. Without this check substr(28) would
  // throw on a shorter text.
  ASSERT_GT(text.size(), 27u);
  EXPECT_EQ(text.substr(28), " INFO tarnwell: kept k=\"v\"\n");
}

TEST(LogPanics, GuardedThreadLogsAnEscapingException) {
  struct Capture final : tw::log::Backend {
    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level level, std::string_view target, std::string_view message, const tw::log::Fields&) override {
      lines.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
    }
    std::vector<std::string> lines;
  } capture;
  // The global log keeps a plain pointer to a local object, so it has to be reset before capture
  // goes out of scope.
  tw::log::set_backend(&capture);
  // guarded returns a callable, run here on the test's own thread. The exception must stop inside
  // it, or the test itself would fail.
  logging::guarded("worker", [] { throw tw::Error("boom"); })();
  tw::log::set_backend(nullptr);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0], "0 panic panicked at thread worker:\nboom");
}

}  // namespace TW_UNIT_ID
