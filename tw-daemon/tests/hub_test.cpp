#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw-daemon/src/hub.hpp"

namespace TW_UNIT_ID {

using tarnwell::Hub;
using tarnwell::hub::Received;

namespace {
namespace ev = tw_protocol::rpc::event;
// Events told apart by a number or a text carried as the removed agent's id.
tarnwell::hub::Event make(int n) { return {ev::AgentRemoved{std::to_string(n)}}; }
tarnwell::hub::Event make(const char* text) { return {ev::AgentRemoved{text}}; }
std::string text(const tarnwell::hub::Event& e) { return std::get<ev::AgentRemoved>(e.kind).agent_id; }
int number(const Received& r) { return std::stoi(text(r.event->event)); }
}  // namespace

TEST(Hub, PublishBeforeSubscribeReachesNobody) {
  Hub hub;
  hub.global(make(1));
  auto rx = hub.subscribe();
  EXPECT_FALSE(rx.try_recv());
  hub.global(make(2));
  auto r = rx.try_recv();
  ASSERT_TRUE(r && r->is_event());
  EXPECT_EQ(number(*r), 2);
}

TEST(Hub, EveryReceiverSeesEveryLaterEventInOrder) {
  Hub hub;
  auto a = hub.subscribe();
  hub.global(make(0));
  auto b = hub.subscribe();
  Hub copy = hub;  // a clone sends into the same channel
  for (int i = 1; i <= 3; ++i) copy.global(make(i));
  for (int want = 0; want <= 3; ++want) EXPECT_EQ(number(*a.try_recv()), want);
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(number(*b.try_recv()), want);
  EXPECT_FALSE(a.try_recv());
}

TEST(Hub, AgentAndGlobalEvents) {
  Hub hub;
  auto rx = hub.subscribe();
  hub.agent("a-1", make("x"));
  hub.global(make("y"));
  auto first = rx.try_recv();
  EXPECT_EQ(first->event->agent_id, std::optional<std::string>("a-1"));
  EXPECT_EQ(text(first->event->event), "x");
  EXPECT_EQ(rx.try_recv()->event->agent_id, std::nullopt);
}

TEST(Hub, LaggingReceiverLearnsExactlyHowManyItLost) {
  Hub hub;
  auto slow = hub.subscribe();
  const int total = static_cast<int>(tarnwell::hub::kCapacity) + 5;
  for (int i = 0; i < total; ++i) hub.global(make(i));
  auto lag = slow.try_recv();
  ASSERT_TRUE(lag && lag->is_lagged());
  EXPECT_EQ(lag->missed, 5u);
  EXPECT_EQ(number(*slow.try_recv()), 5);  // the sixth event
  for (int want = 6; want < total; ++want) ASSERT_EQ(number(*slow.try_recv()), want);
  EXPECT_FALSE(slow.try_recv());
  hub.global(make(total));
  EXPECT_EQ(number(*slow.try_recv()), total);
}

TEST(Hub, ReceiverSeesTheEndAfterTheLastHandleGoes) {
  std::optional<Hub> hub(std::in_place);
  auto rx = hub->subscribe();
  hub->global(make(1));
  {
    Hub clone = *hub;
    hub.reset();
    EXPECT_EQ(number(*rx.try_recv()), 1);
    EXPECT_FALSE(rx.try_recv());  // one handle still lives
  }
  EXPECT_TRUE(rx.try_recv()->is_closed());
}

TEST(Hub, EventsAreReleasedOnceEveryReceiverTookThem) {
  Hub hub;
  auto a = hub.subscribe();
  auto b = std::make_optional(hub.subscribe());
  hub.global(make("big"));
  auto got = a.try_recv();
  std::weak_ptr<const tarnwell::HubEvent> weak = got->event;
  got.reset();
  EXPECT_FALSE(weak.expired());  // b has not taken it
  b.reset();                     // dropping b gives up its claim
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(hub.receiver_count(), 1u);
}

TEST(Hub, AsyncReceiveWakesOnPublishAndOnClose) {
  boost::asio::io_context io;
  std::optional<Hub> hub(std::in_place);
  auto rx = hub->subscribe();
  std::vector<std::string> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> tw::Task<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (r.is_closed()) {
            seen.push_back("closed");
            co_return;
          }
          seen.push_back(text(r.event->event));
        }
      },
      boost::asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  std::thread publisher([&] {
    hub->global(make("one"));
    hub->global(make("two"));
  });
  publisher.join();
  io.poll();
  io.restart();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  hub.reset();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "closed"}));
}

// A daemon that stops drops its suspended tasks while the runtime shuts down.
// When the task that held the last hub handle goes before a task still parked
// in `recv`, dropping the hub must not wake that receiver through a wait the
// runtime has already thrown away.
TEST(Hub, DroppedWhileTheRuntimeShutsDownWithAParkedReceiver) {
  std::optional<boost::asio::io_context> io(std::in_place);
  std::optional<Hub> hub(std::in_place);
  bool woke = false;
  boost::asio::co_spawn(
      *io,
      [&woke, rx = hub->subscribe()]() mutable -> tw::Task<void> {
        auto r = co_await rx.recv();
        woke = true;
        (void)r;
      },
      boost::asio::detached);
  io->poll();
  // The holder waits on a channel made after the receiver parked, so the
  // runtime abandons the holder's wait first and drops the hub with it.
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto gate = std::make_shared<Gate>(*io, 0);
  boost::asio::co_spawn(
      *io,
      [gate, holder = std::move(*hub)]() -> tw::Task<void> {
        co_await gate->async_receive(boost::asio::use_awaitable);
        holder.global(make(1));
      },
      boost::asio::detached);
  gate.reset();  // the holder's frame owns it now, and goes with the runtime
  hub.reset();
  io->poll();
  EXPECT_FALSE(woke);
  io.reset();  // must neither crash nor resume the receiver
  EXPECT_FALSE(woke);
}

}  // namespace TW_UNIT_ID
