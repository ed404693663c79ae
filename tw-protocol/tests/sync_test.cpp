#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `t` on a fresh runtime with `threads` threads until everything ends.
void run(tw::Task<void> t, unsigned threads = 1) {
  tw::Runtime rt(threads, 1);
  tw::spawn(rt.executor(), std::move(t), "test");
  rt.run();
}

tw::Task<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

TEST(SyncChannel, BoundedCloseAndDrain) {
  run([]() -> tw::Task<void> {
    auto [tx, rx] = tw::sync::channel<int>(2);
    {
      auto got = co_await tx.send(1);
      EXPECT_TRUE(got);
    }
    {
      auto got = co_await tx.send(2);
      EXPECT_TRUE(got);
    }
    EXPECT_EQ(tx.size(), 2u);
    // A third send waits for room: a parked sender resumes after one take.
    auto ex = co_await asio::this_coro::executor;
    bool third = false;
    tw::spawn(ex, [](tw::sync::Sender<int> tx, bool& third) -> tw::Task<void> {
      third = co_await tx.send(3);
    }(tx, third), "sender");
    co_await yield();
    EXPECT_FALSE(third);
    EXPECT_EQ(rx.try_recv(), 1);
    for (int i = 0; i < 4 && !third; ++i) co_await yield();
    EXPECT_TRUE(third);
    // Closing refuses sends but keeps what was queued.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    {
      auto got = co_await tx.send(4);
      EXPECT_FALSE(got);
    }
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, 2);
    }
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, 3);
    }
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, std::nullopt);
    }
    EXPECT_TRUE(rx.finished());
  }());
}

TEST(SyncChannel, EndsWhenTheLastSenderGoes) {
  run([]() -> tw::Task<void> {
    auto [tx, rx] = tw::sync::channel<std::string>(4);
    {
      auto copy = tx;
      {
        auto got = co_await copy.send("a");
        EXPECT_TRUE(got);
      }
    }
    EXPECT_FALSE(rx.finished());
    { auto gone = std::move(tx); }
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, "a");
    }
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, std::nullopt);
    }
  }());
}

// One task waiting on two channels through their hooks and one bell, the
// way an actor waits on its commands and its events: a ring that comes
// before the wait is kept, several rings wake the wait once, the last
// sender's departure rings, and a closed channel's hook is gone.
TEST(SyncChannel, ReadyHooksRingOneBell) {
  run([]() -> tw::Task<void> {
    auto [a_tx, a_rx] = tw::sync::channel<int>(4);
    auto [b_tx, b_rx] = tw::sync::channel<int>(4);
    auto bell = std::make_shared<tw::sync::Bell>();
    int rings = 0;
    auto hook = [bell, &rings] {
      ++rings;
      bell->ring();
    };
    a_rx.on_ready(hook);
    b_rx.on_ready(hook);
    // Rung before the wait, from another thread: the wait returns at once.
    std::thread([tx = a_tx] { EXPECT_TRUE(tx.try_send(1)); }).join();
    co_await bell->wait();
    EXPECT_EQ(a_rx.try_recv(), 1);
    // Two sends, one wake; both items are there after it.
    EXPECT_TRUE(a_tx.try_send(2));
    {
      auto sent = co_await b_tx.send(3);
      EXPECT_TRUE(sent);
    }
    co_await bell->wait();
    EXPECT_EQ(a_rx.try_recv(), 2);
    EXPECT_EQ(b_rx.try_recv(), 3);
    EXPECT_EQ(rings, 3);
    // A wait with nothing rung parks until a sender on another thread rings.
    std::thread later([tx = b_tx] {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(tx.try_send(4));
    });
    co_await bell->wait();
    later.join();
    EXPECT_EQ(b_rx.try_recv(), 4);
    // The end of a channel rings too.
    { auto gone = std::move(b_tx); }
    co_await bell->wait();
    EXPECT_TRUE(b_rx.finished());
    // Closed, the channel forgets its hook.
    a_rx.close();
    const int before = rings;
    { auto gone = std::move(a_tx); }
    EXPECT_EQ(rings, before);
  }());
}

TEST(SyncChannel, ReceiverGoneFailsAWaitingSender) {
  run([]() -> tw::Task<void> {
    auto pair = tw::sync::channel<int>(1);
    auto tx = pair.first;
    auto rx = std::make_unique<tw::sync::Receiver<int>>(std::move(pair.second));
    {
      auto got = co_await tx.send(1);
      EXPECT_TRUE(got);
    }
    auto ex = co_await asio::this_coro::executor;
    std::optional<bool> sent;
    tw::spawn(ex, [](tw::sync::Sender<int> tx, std::optional<bool>& sent) -> tw::Task<void> {
      sent = co_await tx.send(2);
    }(tx, sent), "sender");
    co_await yield();
    EXPECT_FALSE(sent);
    rx.reset();
    for (int i = 0; i < 4 && !sent; ++i) co_await yield();
    EXPECT_EQ(sent, false);
  }());
}

// A wait that loses a race takes nothing: every item sent while receivers
// race against a timer is received exactly once.
TEST(SyncChannel, CancelledWaitLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  run([]() -> tw::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto [tx, rx] = tw::sync::channel<int>(8);
    constexpr int kTotal = 2000;
    tw::spawn(ex, [](tw::sync::Sender<int> tx) -> tw::Task<void> {
      for (int i = 0; i < kTotal; ++i) co_await tx.send(i);
    }(tx), "producer");
    { auto drop = std::move(tx); }
    auto consume = [](tw::sync::Receiver<int>& rx) -> tw::Task<std::vector<int>> {
      std::vector<int> got;
      tw::Timer t(co_await asio::this_coro::executor);
      for (;;) {
        while (auto v = rx.try_recv()) got.push_back(*v);
        if (rx.finished()) break;
        t.expires_after(0ns);
        co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
      }
      co_return got;
    };
    auto got = co_await asio::co_spawn(strand, consume(rx), asio::use_awaitable);
    std::vector<int> want(kTotal);
    for (int i = 0; i < kTotal; ++i) want[i] = i;
    EXPECT_EQ(got, want);
  }(), 3);
}

TEST(SyncOneshot, ValueDroppedSenderAndGoneReceiver) {
  run([]() -> tw::Task<void> {
    {
      auto [tx, rx] = tw::sync::oneshot<int>();
      tx.send(7);
      {
        auto got = co_await rx.recv();
        EXPECT_EQ(got, 7);
      }
    }
    {
      auto [tx, rx] = tw::sync::oneshot<int>();
      { auto gone = std::move(tx); }
      {
        auto got = co_await rx.recv();
        EXPECT_EQ(got, std::nullopt);
      }
    }
    {
      auto pair = tw::sync::oneshot<int>();
      EXPECT_FALSE(pair.first.receiver_gone());
      { auto gone = std::move(pair.second); }
      EXPECT_TRUE(pair.first.receiver_gone());
      pair.first.send(1);  // dropped silently
    }
    {
      // try_send tells whether the value reached a receiver; the sender is spent either way.
      auto delivered = tw::sync::oneshot<int>();
      EXPECT_TRUE(delivered.first.try_send(3));
      EXPECT_FALSE(delivered.first);
      EXPECT_FALSE(delivered.first.try_send(4));
      {
        auto got = co_await delivered.second.recv();
        EXPECT_EQ(got, 3);
      }
      auto lost = tw::sync::oneshot<int>();
      { auto gone = std::move(lost.second); }
      EXPECT_FALSE(lost.first.try_send(5));
      EXPECT_FALSE(lost.first);
    }
    // A receiver parked before the sender goes away wakes with none.
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = tw::sync::oneshot<int>();
    auto holder = std::make_shared<tw::sync::ReplySender<int>>(std::move(tx));
    asio::post(ex, [holder]() mutable { holder.reset(); });
    holder.reset();
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, std::nullopt);
    }
  }());
}

TEST(SyncMutex, ExcludesAcrossThreads) {
  run([]() -> tw::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tw::sync::AsyncMutex mu;
    int counter = 0;
    int inside = 0;
    int max_inside = 0;
    auto [done_tx, done_rx] = tw::sync::channel<int>(64);
    for (int w = 0; w < 16; ++w) {
      tw::spawn(ex, [](tw::sync::AsyncMutex& mu, int& counter, int& inside, int& max_inside,
                       tw::sync::Sender<int> done) -> tw::Task<void> {
        for (int i = 0; i < 50; ++i) {
          auto g = co_await mu.lock();
          ++inside;
          max_inside = std::max(max_inside, inside);
          const int seen = counter;
          co_await yield();
          counter = seen + 1;
          --inside;
        }
        co_await done.send(1);
      }(mu, counter, inside, max_inside, done_tx), "worker");
    }
    for (int w = 0; w < 16; ++w) co_await done_rx.recv();
    EXPECT_EQ(counter, 16 * 50);
    EXPECT_EQ(max_inside, 1);
    EXPECT_TRUE(mu.try_lock().owns());
  }(), 4);
}

// A waiting writer holds off new readers; they go in after it.
TEST(SyncRwLock, WriterPreferred) {
  run([]() -> tw::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tw::sync::RwLock lock;
    std::vector<std::string> order;
    auto first = co_await lock.read();
    tw::spawn(ex, [](tw::sync::RwLock& lock, std::vector<std::string>& order) -> tw::Task<void> {
      auto w = co_await lock.write();
      order.push_back("writer");
    }(lock, order), "writer");
    co_await yield();
    tw::spawn(ex, [](tw::sync::RwLock& lock, std::vector<std::string>& order) -> tw::Task<void> {
      auto r = co_await lock.read();
      order.push_back("late reader");
    }(lock, order), "reader");
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_TRUE(order.empty());
    first.unlock();
    for (int i = 0; i < 6 && order.size() < 2; ++i) co_await yield();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
    // Readers share.
    auto a = co_await lock.read();
    auto b = co_await lock.read();
  }());
}

// `try_read` never waits: it fails while a writer holds the lock or waits
// for it, and its hold keeps a writer out like any reader's.
TEST(SyncRwLock, TryReadFailsWhileAWriterHoldsOrWaits) {
  run([]() -> tw::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tw::sync::RwLock lock;
    auto held = lock.try_read();
    EXPECT_TRUE(held.owns());
    bool wrote = false;
    tw::spawn(ex, [](tw::sync::RwLock& lock, bool& wrote) -> tw::Task<void> {
      auto w = co_await lock.write();
      wrote = true;
    }(lock, wrote), "writer");
    co_await yield();
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(lock.try_read().owns()) << "a waiting writer holds off new readers";
    held.unlock();
    for (int i = 0; i < 4 && !wrote; ++i) co_await yield();
    EXPECT_TRUE(wrote);
    auto w = co_await lock.write();
    EXPECT_FALSE(lock.try_read().owns()) << "a holding writer keeps readers out";
    w.unlock();
    auto a = lock.try_read();
    auto b = lock.try_read();
    EXPECT_TRUE(a.owns() && b.owns());
  }());
}

// An io_context dropped while one task waits on a channel from a strand and
// the channel's last sender sits in a task that never ran: the sender's
// frame goes first (the scheduler drops its queue last, after the strands
// have shut down) and wakes the waiter, whose frame the shut-down strand
// drops at once and whose receiver then closes the same channel.
TEST(SyncChannel, DroppingTheRuntimeWithParkedTasksEnds) {
  std::promise<void> done;
  auto dropped = done.get_future();
  std::thread([&done] {
    {
      asio::io_context io;
      auto strand = asio::make_strand(io);
      auto [tx, rx] = tw::sync::channel<int>(1);
      asio::co_spawn(strand, [](tw::sync::Receiver<int> rx) -> tw::Task<void> {
        co_await rx.recv();
      }(std::move(rx)), asio::detached);
      io.poll();  // the receiver parks
      asio::co_spawn(io, [](tw::sync::Sender<int> tx) -> tw::Task<void> {
        co_await tx.send(1);
      }(std::move(tx)), asio::detached);
    }
    done.set_value();
  }).detach();
  ASSERT_EQ(dropped.wait_for(20s), std::future_status::ready) << "dropping the io_context deadlocked";
}

}  // namespace
