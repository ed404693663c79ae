/*
 * Checks the base helpers one by one: error reports, UUID and token text, private files, the
 * virtual clock and handing blocking work to a pool. Most tests call a helper and compare the
 * result with a fixed text or number. The coroutine tests start a task, let an event loop run it
 * to its end and only then read the locals it wrote through references, so those locals must
 * outlive the loop. The cancellation test also uses promises to force one order: work started,
 * cancel emitted, work released.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/uuid.hpp"

using namespace std::chrono_literals;

TEST(ErrorReport, GoldenForZeroOneAndSeveralCauses) {
  // The newest context becomes the headline and older messages follow as causes, outermost first.
  // A single cause is printed bare; two or more are numbered from 0.
  struct Case {
    tw::Error err;
    std::string want;
  } cases[] = {
      {tw::Error("passwords do not match"), "Error: passwords do not match\n"},
      {tw::Error("cannot open x").context("store failed"), "Error: store failed\n\nCaused by:\n    cannot open x\n"},
      {tw::Error("c").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
  };
  for (auto& c : cases) EXPECT_EQ(c.err.report(), c.want);
}

TEST(ErrorReport, WithContextWrapsForeignExceptions) {
  try {
    tw::with_context("cannot load", [] { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "cannot load");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "boom");
  }
}

TEST(Uuid, VersionVariantAndOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto v4 = tw::uuid_v4();
    ASSERT_TRUE(tw::is_uuid_text(v4));
    EXPECT_EQ(v4[14], '4');
    EXPECT_TRUE(std::string("89ab").find(v4[19]) != std::string::npos);
    EXPECT_TRUE(seen.insert(v4).second);
  }
  // The first 48 bits hold the milliseconds: 1'700'000'000'000 is 0x018bcfe56800, hence
  // "018bcfe5-6800". One millisecond more ends in 6801, so plain text comparison follows time.
  auto a = tw::uuid_v7_at(1'700'000'000'000);
  auto b = tw::uuid_v7_at(1'700'000'000'001);
  EXPECT_EQ(a[14], '7');
  EXPECT_EQ(a.substr(0, 13), "018bcfe5-6800");
  EXPECT_LT(a, b);
  EXPECT_FALSE(tw::is_uuid_text("018bcfe5-6800-7000-8000-00000000000g"));
}

TEST(RandomToken, UrlSafeUnpaddedLengthsAndDistinct) {
  // Six bits per character without padding: 32 bytes are 256 bits, so 42.67 rounds up to 43
  // characters, and 1 byte needs 2.
  struct Case {
    size_t bytes, chars;
  } cases[] = {{32, 43}, {16, 22}, {1, 2}, {0, 0}};
  for (const auto& c : cases) {
    auto t = tw::random_token(c.bytes);
    EXPECT_EQ(t.size(), c.chars) << c.bytes;
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << t;
  }
  EXPECT_NE(tw::random_token(), tw::random_token());
}

TEST(Files, AtomicWriteIsOwnerOnlyAndReplaces) {
  tw::TempDir dir;
  auto p = dir / "config.toml";
  tw::write_file_atomic(p, "a = 1\n");
  tw::write_file_atomic(p, "a = 2\n");
  EXPECT_EQ(tw::read_file(p), "a = 2\n");
  EXPECT_EQ(tw::file_mode(p), 0600u);
  // One entry after two writes shows that no temporary file stays beside the target.
  EXPECT_EQ(std::distance(tw::fs::directory_iterator(dir.path()), tw::fs::directory_iterator()), 1);
  auto sub = dir / "a/b";
  tw::ensure_private_dir(sub);
  EXPECT_EQ(tw::file_mode(sub), 0700u);
  tw::owner_only_if_exists(dir / "missing");
  EXPECT_FALSE(tw::fs::exists(dir / "missing"));
  EXPECT_THROW(tw::read_file(dir / "missing"), tw::Error);
}

TEST(VirtualClock, TimersFireOnlyWhenTimeIsAdvanced) {
  tw::VirtualClock clock(1'000);
  boost::asio::io_context io;
  tw::Timer t(io.get_executor());
  bool fired = false;
  t.expires_after(30s);
  t.async_wait([&](auto ec) { fired = !ec; });
  // run_for spends real time, which must not move the virtual clock; only advance() does. 29s
  // leaves the timer one second short, and the next second brings the clock to 1'000 + 30'000.
  io.run_for(5ms);
  EXPECT_FALSE(fired);
  EXPECT_EQ(tw::now_ms(), 1'000);
  clock.advance(29s);
  io.run_for(5ms);
  EXPECT_FALSE(fired);
  clock.advance(1s);
  io.run_for(50ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(tw::now_ms(), 31'000);
}

namespace {
// Parameters, not lambda captures: a coroutine lambda's captures die with the
// temporary closure, while its parameters live in the coroutine frame.
tw::Task<void> blocking_round_trip(int& got, std::string& err) {
  got = co_await tw::run_blocking([] { return 42; });
  try {
    // The explicit int is needed because a lambda that only throws would otherwise return void.
    co_await tw::run_blocking([]() -> int { throw tw::Error("nope"); });
  } catch (const tw::Error& e) {
    err = e.message();
  }
}
}  // namespace

namespace {
// The futures stay the test's: only pointers to them cross to the pool, so
// no thread but the test's own takes or drops a reference to their state.
tw::Task<void> blocked_then_asleep(const std::shared_future<void>* release, std::promise<void>* started, int& got) {
  got = co_await tw::run_blocking([release, started] {
    // Tells the test that the pool is now inside the work, so a cancel sent after this lands while
    // the caller waits.
    started->set_value();
    release->wait();
    return 7;
  });
  co_await tw::sleep(1h);
}
}  // namespace

// A caller cancelled while its blocking work runs waits for that work, takes
// its result and fails at its next await; the pool's coroutine, which never
// suspends, is not cancelled with it (which would end the process).
TEST(Runtime, ACallerCancelledDuringBlockingWorkWaitsForItThenFails) {
  boost::asio::io_context io;
  std::promise<void> started, release;
  int got = 0;
  std::exception_ptr ended;
  boost::asio::cancellation_signal cancel;
  const std::shared_future<void> released = release.get_future().share();
  boost::asio::co_spawn(io, blocked_then_asleep(&released, &started, got),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  std::thread runner([&] { io.run(); });
  started.get_future().wait();
  std::promise<void> emitted;
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs io.
  boost::asio::post(io, [&] {
    cancel.emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  // Releasing the work before the emit is done could let the caller finish its wait uncancelled.
  emitted.get_future().wait();
  release.set_value();
  // After the join nothing else writes got or ended, so they can be read without a lock.
  runner.join();
  EXPECT_EQ(got, 7);
  // Rethrowing a null exception_ptr is undefined, so the test must stop here if the coroutine
  // ended normally.
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

TEST(Runtime, RunBlockingResumesWithResultAndException) {
  tw::Runtime rt(2, 2);
  int got = 0;
  std::string err;
  tw::spawn(rt.executor(), blocking_round_trip(got, err), "test");
  rt.run();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(err, "nope");
}
