// Background-task output: cleaning terminal text, the read window at the end
// of the file, and files that must not be read.
#include "tw-daemon/src/agents/task_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tw-agent/tests/test_files.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace out = tarnwell::agents::task_output;
using tw_agent_test::put;
using tw_protocol::agent::BackgroundTask;

// Runs terminal text and files through clean, tail and read, and compares the returned text with
// the truncated and ended flags. Tests that need files use this fixture, which makes a fresh
// temporary folder before each one and deletes it with its contents afterwards. The cleaning and
// ended tables touch no file and stay outside it. In the file tests tail gets a task, an optional
// path and an optional byte limit; what the file holds becomes the text, and the task's summary
// stands in when there is no file.
class TaskOutput : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-task-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so it needs a writable
    // buffer, and dir may take its value only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST(TaskOutputClean, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x07b" would be
  // the single byte 0x7b, not BEL followed by b. In the C1 row U+0085 and U+009B go, while U+00A0,
  // just past that range, stays.
  const Case cases[] = {
      {"colour", "\x1b[31mred\x1b[0m plain", "red plain"},
      {"window title with BEL", "a\x1b]0;title\x07" "b", "ab"},
      {"OSC ended by ESC backslash", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "alink"},
      {"unterminated string runs to the end", "a\x1bPq#0;2;0", "a"},
      {"charset selection", "a\x1b(Bb", "ab"},
      {"two-byte form", "a\x1b" "7b\x1b" "8c", "abc"},
      {"lone ESC at the end", "done\x1b", "done"},
      {"tabs and line ends stay", "a\tb\r\nc\n", "a\tb\r\nc\n"},
      {"other controls go", "a\x01\x08\x7f" "b", "ab"},
      {"C1 characters go", "a\xc2\x85\xc2\x9b" "b\xc2\xa0", "ab\xc2\xa0"},
      {"multi-byte kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out::clean(c.in), c.want);
  }
}

TEST_F(TaskOutput, RealColouredLsCleansToPlainLs) {
  // LS_COLORS below colours only folders and executables, so the sub folder and the executable
  // beta.sh are what bring escape codes into the listing.
  for (const char* name : {"alpha", "beta.sh", "gamma"}) put(dir / name, "x");
  fs::create_directory(dir / "sub");
  fs::permissions(dir / "beta.sh", fs::perms::owner_all);
  const std::string q = "'" + dir.string() + "'";
  const std::string plain = tw_agent_test::run_command("ls " + q);
  const std::string coloured =
      tw_agent_test::run_command("LS_COLORS='di=01;34:ex=01;32' ls --color=always " + q);
  // Without this check the test would also pass on output that had nothing to clean.
  ASSERT_NE(coloured.find('\x1b'), std::string::npos) << "ls wrote no colour codes";
  put(dir / "log", coloured);
  auto got = out::tail(BackgroundTask{}, dir / "log", std::nullopt);
  EXPECT_EQ(got.text, plain);
  EXPECT_FALSE(got.truncated);
}

TEST_F(TaskOutput, WindowAndLimits) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<uint32_t> max;
    size_t want_size;
    bool truncated;
  };
  const std::string euro = "\xe2\x82\xac";
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += euro;  // 300 bytes
  // A limit above 8192 and no limit both give 8192 bytes. In the last row the cut is at byte 200
  // of 300; 200 = 66 * 3 + 2 is the third byte of a character, so the text starts at 201 and 99
  // bytes remain.
  const Case cases[] = {
      {"small file whole", "hello\n", std::nullopt, 6, false},
      {"max 100", std::string(500, 'a'), 100, 100, true},
      {"max above the cap", std::string(20000, 'a'), 100000, 8192, true},
      {"no max", std::string(20000, 'a'), std::nullopt, 8192, true},
      // 100 bytes from the end falls inside a character: start at the next one.
      {"cut in a character", euros, 100, 99, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / "f", c.content);
    auto got = out::tail(BackgroundTask{}, dir / "f", c.max);
    EXPECT_EQ(got.text.size(), c.want_size);
    EXPECT_EQ(got.truncated, c.truncated);
    // The size alone would not show which part was returned; the text must also be the end of the
    // content.
    EXPECT_TRUE(c.content.ends_with(got.text));
  }

  // The read window starts inside a character: its continuation bytes are skipped.
  std::string big = "x" + euros;
  while (big.size() < 20000) big += euros;
  // big is 1 + 67 * 300 = 20101 bytes. Ten bytes from the end is offset 20091, the last byte of a
  // character because of the leading x, so three whole characters, 9 bytes, are left.
  put(dir / "f", big);
  auto got = out::tail(BackgroundTask{}, dir / "f", 10);
  EXPECT_EQ(got.text, euro + euro + euro);
  // These bytes encode U+FFFD, which would appear if a split character were replaced instead of
  // skipped.
  EXPECT_EQ(got.text.find("\xef\xbf\xbd"), std::string::npos);
}

TEST_F(TaskOutput, HugeSparseFileReadsOnlyItsEnd) {
  const fs::path p = dir / "sparse";
  {
    // Opening the stream creates the empty file that truncate needs; the block closes it first.
    std::ofstream f(p);
  }
  // Four bytes short of 1 GiB, so that appending the four bytes of "end\n" lands exactly on 1 <<
  // 30. The gap is a hole that reads as NUL bytes.
  ASSERT_EQ(::truncate(p.c_str(), (1LL << 30) - 4), 0);
  std::ofstream(p, std::ios::app) << "end\n";
  ASSERT_EQ(fs::file_size(p), 1ull << 30);
  auto got = out::tail(BackgroundTask{}, p, std::nullopt);
  EXPECT_TRUE(got.text.ends_with("end\n"));
  EXPECT_EQ(got.text, "end\n") << "NUL bytes of the hole are removed";
}

TEST_F(TaskOutput, MissingFileFifoAndFolder) {
  BackgroundTask task;
  task.summary = "all done";
  // A path to a missing file is no error: the summary is returned, just as when no path is given,
  // and the text is empty when there is no summary either.
  auto got = out::tail(task, dir / "gone", std::nullopt);
  EXPECT_EQ(got.text, "all done");
  EXPECT_EQ(out::tail(BackgroundTask{}, dir / "gone", std::nullopt).text, "");
  EXPECT_EQ(out::tail(task, std::nullopt, std::nullopt).text, "all done");

  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so tail
  // has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& p : {dir / "fifo", dir}) {
    SCOPED_TRACE(p.string());
    try {
      out::tail(task, p, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "task output is not a regular file");
    }
  }
  put(dir / "locked", "x");
  ::chmod((dir / "locked").c_str(), 0);
  // Root reads files whatever their mode bits say, so mode 0 would cause no error there.
  if (::geteuid() != 0) {
    EXPECT_THROW(out::tail(task, dir / "locked", std::nullopt), tw::Error);
  }
}

TEST(TaskOutputEnded, Table) {
  tw::VirtualClock clock(1'000'000);
  struct Case {
    const char* name;
    std::optional<int64_t> ended_at;
    std::optional<std::string> status, summary;
    bool ended;
  };
  // The clock stands at 1,000,000 ms, so 969'000 is 31 s ago. Without a summary a stopped task
  // counts as ended only after a delay that lies between 10 and 31 s; with one it is ended at
  // once. A completed status does not need an end time, but a summary alone does not end a running
  // task.
  const Case cases[] = {
      {"running", std::nullopt, "running", std::nullopt, false},
      {"ended 10 s ago without summary", 990'000, "stopped", std::nullopt, false},
      {"ended 31 s ago without summary", 969'000, "stopped", std::nullopt, true},
      {"ended with summary", 999'000, "stopped", "ok", true},
      {"summary and completed before the end time", std::nullopt, "completed", "ok", true},
      {"summary while still running", std::nullopt, "running", "so far", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundTask t;
    t.ended_at = c.ended_at;
    t.status = c.status;
    t.summary = c.summary;
    EXPECT_EQ(out::tail(t, std::nullopt, std::nullopt).ended, c.ended);
  }
}

TEST_F(TaskOutput, ReadRunsOnTheBlockingPool) {
  put(dir / "f", "\x1b[1mbold\x1b[0m");
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, out::read(BackgroundTask{}, dir / "f", std::nullopt),
                                   boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get().text, "bold");
  auto bad = boost::asio::co_spawn(io, out::read(BackgroundTask{}, dir, std::nullopt), boost::asio::use_future);
  // The first run left the context stopped when its work ran out. Without restart the second run
  // would return at once and bad.get() would wait forever.
  io.restart();
  io.run();
  // The error for a folder is thrown inside the coroutine and reaches the caller through the
  // future.
  EXPECT_THROW(bad.get(), tw::Error);
}

}  // namespace

}  // namespace TW_UNIT_ID
