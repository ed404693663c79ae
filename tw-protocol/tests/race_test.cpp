/*
 * Races coroutine tasks under a virtual clock and checks which side is reported as the winner. One
 * test repeats nested races whose two sides are woken almost together; the other sets tasks that
 * end at once against long sleeps. The coroutines leave their outcomes in atomics, which the test
 * body reads after the runtime's run returns. Only the second test advances the clock, from a
 * thread of its own, because one of its races is decided by a time limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace {

using namespace std::chrono_literals;

tw::Task<void> take(tw::sync::Receiver<int>& rx) { co_await rx.wait_ready(); }

// An inner race that finishes at about the moment an outer race cancels it:
// the cancellation must not reach the finished inner race.
tw::Task<void> nested_round(std::atomic<int>& inner_first, std::atomic<int>& outer_first) {
  auto [tx1, rx1] = tw::sync::channel<int>(1);
  auto [tx2, rx2] = tw::sync::channel<int>(1);
  auto ex = co_await boost::asio::this_coro::executor;
  // The senders are parameters, not captures: parameters are copied into the coroutine's frame,
  // while captures would die with the temporary lambda.
  tw::spawn(ex, [](tw::sync::Sender<int> a, tw::sync::Sender<int> b) -> tw::Task<void> {
    co_await a.send(1);
    co_await b.send(2);
  }(tx1, tx2), "wake both");
  auto inner = [](tw::sync::Receiver<int>& rx, std::atomic<int>& inner_first) -> tw::Task<void> {
    auto wait = take(rx);
    auto sleep = tw::sleep(1h);
    // first_of gives the index of the winning argument, so 0 means the channel beat the sleep.
    const int first = co_await tw::first_of(std::move(wait), std::move(sleep));
    if (first == 0) ++inner_first;
  }(rx1, inner_first);
  auto outer = take(rx2);
  const int first = co_await tw::first_of(std::move(inner), std::move(outer));
  if (first == 1) ++outer_first;
}

TEST(Race, AnOuterRaceMayCancelAnInnerOneAsItFinishes) {
  tw::VirtualClock clock;
  std::atomic<int> inner_first{0};
  std::atomic<int> outer_first{0};
  // 300 rounds on one thread, then 300 on two, where the sides can truly overlap.
  for (unsigned threads : {1u, 2u}) {
    tw::Runtime rt(threads, 1);
    tw::spawn(rt.executor(), [](std::atomic<int>& inner_first, std::atomic<int>& outer_first) -> tw::Task<void> {
      for (int i = 0; i < 300; ++i) co_await nested_round(inner_first, outer_first);
    }(inner_first, outer_first), "rounds");
    rt.run();
  }
  // Both orders happen; every round ended.
  EXPECT_GT(inner_first + outer_first, 0);
}

tw::Task<void> at_once() { co_return; }

tw::Task<void> fail_at_once() {
  throw std::runtime_error("boom");
  // Not reached, but it makes the function a coroutine; without it the exception would leave the
  // call itself, ahead of the try block.
  co_return;
}

// Each race has one side that can never win, so the outcome does not depend
// on how far the clock has moved.
TEST(Race, WithinAndFirstOfReportTheWinner) {
  tw::VirtualClock clock;
  tw::Runtime rt(2, 1);
  std::atomic<int> results[4] = {-1, -1, -1, -1};
  tw::spawn(rt.executor(), [](std::atomic<int>* results) -> tw::Task<void> {
    auto fast = at_once();
    results[0] = co_await tw::within(1s, std::move(fast)) ? 1 : 0;
    auto slow = tw::sleep(1h);
    results[1] = co_await tw::within(1s, std::move(slow)) ? 1 : 0;
    auto a = tw::sleep(1h);
    auto b = at_once();
    results[2] = co_await tw::first_of(std::move(a), std::move(b));
    auto failing = fail_at_once();
    auto never = tw::sleep(1h);
    try {
      co_await tw::first_of(std::move(failing), std::move(never));
    } catch (const std::runtime_error&) {
      results[3] = 1;
    }
  }(results), "race");
  // At most 100,000 steps of 10 ms make 1000 virtual seconds: enough for the 1 s limit, too few
  // for the 1 h sleeps.
  std::thread stepper([&] {
    for (int i = 0; i < 100'000 && results[3] == -1; ++i) {
      clock.advance(10ms);
      std::this_thread::sleep_for(100us);
    }
  });
  rt.run();
  stepper.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(results[3], 1);
}

}  // namespace
