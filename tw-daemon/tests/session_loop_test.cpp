// The session loop over in-memory queues, with a real store and hub: the
// hello, the 32-request limit, answers out of order, a full outbound queue,
// a lag, cancellation at the end, a cancel from outside at every step, and
// the inbound queue's byte budget.
// Everything runs on one io_context driven by poll(), so each step is
// deterministic and nothing sleeps.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

namespace asio = boost::asio;
namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
namespace ev = tw_protocol::rpc::event;
using namespace tarnwell::session;

// A dispatcher whose requests "block" until the test opens their gate.
struct Script {
  std::map<std::uint64_t, tw::sync::Sender<int>> gates;
  std::map<std::uint64_t, tw::sync::Receiver<int>> waiting;
  int started = 0;
  int cancelled = 0;

  Dispatcher dispatcher() {
    return [this](rpc::RequestFrame f) { return handle(this, std::move(f)); };
  }
  static tw::Task<Outcome> handle(Script* self, rpc::RequestFrame f) {
    ++self->started;
    Outcome out;
    out.result = "{\"id\":" + std::to_string(f.id) + "}";
    if (f.method != "block") co_return out;
    auto [tx, rx] = tw::sync::channel<int>(1);
    self->gates.emplace(f.id, std::move(tx));
    try {
      co_await rx.recv();
    } catch (...) {
      ++self->cancelled;
      throw;
    }
    co_return out;
  }
  void open(std::uint64_t id) { (void)gates.at(id).try_send(1); }
};

std::string request(std::uint64_t id, std::string_view method) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":{}}";
}

struct Loop : ::testing::Test {
  asio::io_context io;
  tarnwell::Hub hub{8192};
  Script script;
  std::pair<InboundSender, InboundReceiver> in = inbound_queue();
  std::pair<Outbound, OutboundReceiver> out = outbound_queue();
  bool ended = false;

  void start(const Peer& peer = Peer::local(), std::optional<tarnwell::hub::Receiver> rx = std::nullopt) {
    Pump p;
    p.peer = std::make_shared<const Peer>(peer);
    p.caps = std::make_shared<Caps>(peer.is_local());
    p.subs = std::make_shared<Subscriptions>();
    p.in = std::move(in.second);
    p.out = out.first;
    p.dispatcher = script.dispatcher();
    auto body = pump(std::move(p), rx ? std::move(*rx) : hub.subscribe());
    asio::co_spawn(io, std::move(body), [this](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended = true;
    });
    io.poll();
  }
  void send(std::string text) {
    auto task = send_task(&in.first, std::move(text));
    asio::co_spawn(io, std::move(task), asio::detached);
    io.poll();
  }
  static tw::Task<void> send_task(InboundSender* s, std::string text) { co_await s->send(std::move(text)); }
  std::vector<std::string> drain() {
    std::vector<std::string> frames;
    while (auto f = out.second.try_recv()) frames.push_back(std::move(*f));
    return frames;
  }
};

TEST_F(Loop, AtMostThirtyTwoRequestsRunAndTheNextWaitsForAnAnswer) {
  start();
  for (int i = 1; i <= 33; ++i) send(request(i, "block"));
  io.poll();
  EXPECT_EQ(script.started, 32);
  EXPECT_EQ(in.first.queued(), 1u);  // the 33rd is not read
  EXPECT_TRUE(drain().empty());
  script.open(5);
  io.poll();
  EXPECT_EQ(script.started, 33);
  EXPECT_EQ(in.first.queued(), 0u);
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"kind":"response","id":5,"result":{"id":5}})");
  EXPECT_FALSE(ended);
}

TEST_F(Loop, AnswersLeaveInCompletionOrder) {
  start();
  send(request(1, "block"));
  send(request(2, "block"));
  send("not json");
  send(request(3, "quick"));
  script.open(2);
  io.poll();
  script.open(1);
  io.poll();
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].starts_with(R"({"kind":"error","id":0,"error":{"code":"bad_request","message":"malformed request: )"))
      << frames[0];
  EXPECT_EQ(frames[1], R"({"kind":"response","id":3,"result":{"id":3}})");
  EXPECT_EQ(frames[2], R"({"kind":"response","id":2,"result":{"id":2}})");
  EXPECT_EQ(frames[3], R"({"kind":"response","id":1,"result":{"id":1}})");
}

TEST_F(Loop, EndingCancelsRunningRequests) {
  start();
  send(request(1, "block"));
  send(request(2, "block"));
  EXPECT_EQ(script.started, 2);
  in.first = InboundSender();  // the transport's reader ends
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(script.cancelled, 2);
  EXPECT_TRUE(drain().empty());
}

TEST_F(Loop, AFullOutboundQueueEndsTheSessionOnTheNextFrame) {
  out = outbound_queue(2);
  start();
  hub.global(rpc::Event{ev::DevicesChanged{}});
  hub.global(rpc::Event{ev::DevicesChanged{}});
  io.poll();
  EXPECT_FALSE(ended);
  hub.global(rpc::Event{ev::DevicesChanged{}});
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(drain().size(), 2u);
}

TEST_F(Loop, ALagEndsTheSessionWithTheLogLine) {
  tarnwell::store::testing::CaptureLog log;
  tarnwell::Hub small(4);
  start(Peer::local(), small.subscribe());
  for (int i = 0; i < 10; ++i) small.global(rpc::Event{ev::DevicesChanged{}});
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.contains("session lagged by 6 events; closing so the client resyncs"));
  EXPECT_TRUE(drain().empty());
}

TEST_F(Loop, TimelineEventsOnlyOfSubscribedAgents) {
  Pump p;
  auto subs = std::make_shared<Subscriptions>();
  p.peer = std::make_shared<const Peer>(Peer::device("P"));
  p.caps = std::make_shared<Caps>(false);
  p.subs = subs;
  p.in = std::move(in.second);
  p.out = out.first;
  p.dispatcher = script.dispatcher();
  asio::co_spawn(io, pump(std::move(p), hub.subscribe()), asio::detached);
  io.poll();
  hub.agent("A1", rpc::Event{ev::Timeline{"A1", {}}});
  io.poll();
  EXPECT_TRUE(drain().empty());
  subs->add("A1");
  hub.agent("A1", rpc::Event{ev::Timeline{"A1", {}}});
  io.poll();
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"kind":"event","event":{"type":"timeline","agent_id":"A1","items":[]}})"}));
  in.first = InboundSender();
  io.poll();
}

// ---- Event texts written once and shared ----

namespace tl = tw_protocol::timeline;

// Events whose text depends on the client: an agent record with an ended
// background task (cut without `background_history`), a timeline with a
// computer-use permission and a Turkish trusted-command notice (worded per
// language), and a text delta (the same for everyone).
std::vector<tarnwell::HubEvent> shared_text_events() {
  tw_protocol::agent::BackgroundTask running, ended;
  running.id = "t-run";
  ended.id = "t-end";
  ended.ended_at = 5;
  ev::AgentUpsert up;
  up.agent.id = "a-1";
  up.agent.provider = *tw_protocol::agent::Provider::parse("claude");
  up.agent.background = {running, ended};

  tl::PermissionItem perm;
  perm.tool_name = "computer_view";
  perm.input = nlohmann::json{{"app", "Safari"}};
  tl::TimelineItem asks, notice;
  asks.kind = perm;
  notice.kind = tl::KindNotice{tl::NoticeLevel::Info, "trusted_command",
                               "G\xC3\xBCvenilen komut sormadan \xC3\xA7\x61l\xC4\xB1\xC5\x9Ft\xC4\xB1r\xC4\xB1ld\xC4\xB1: ls"};
  return {tarnwell::HubEvent{std::nullopt, rpc::Event{up}},
          tarnwell::HubEvent{"a-1", rpc::Event{ev::Timeline{"a-1", {asks, notice}}}},
          tarnwell::HubEvent{"a-1", rpc::Event{ev::TextDelta{"a-1", "m-1", 3, 0, "hi"}}}};
}

// What a session sent for an event before texts were shared: the event
// adapted to its flags of the moment, then written.
std::string shared_text_expected(const tarnwell::HubEvent& e, const Caps& caps) { return rpc::event_frame(caps.adapt(e.event)); }

TEST(SharedEventTexts, OneTextPerVariantEqualToTheAdaptedEvent) {
  Caps tr_all(true), en_all(true), tr_none(false), en_none(false);
  en_all.set({"away", "acp", "background_history"}, true);
  tr_all.set({"background_history"}, false);
  en_none.set({}, true);
  const std::vector<const Caps*> clients = {&tr_all, &en_all, &tr_none, &en_none};
  for (const auto& e : shared_text_events()) {
    for (const Caps* c : clients) EXPECT_EQ(*event_text(e, *c), shared_text_expected(e, *c));
    const auto* kind = &e.event.kind;
    if (std::holds_alternative<ev::Timeline>(*kind)) {
      // One text per language, whatever the other flags.
      EXPECT_EQ(event_text(e, en_all), event_text(e, en_none));
      EXPECT_EQ(event_text(e, tr_all), event_text(e, tr_none));
      EXPECT_NE(*event_text(e, en_all), *event_text(e, tr_all));
    } else if (std::holds_alternative<ev::AgentUpsert>(*kind)) {
      // One text per `background_history`, whatever the language.
      EXPECT_EQ(event_text(e, en_all), event_text(e, tr_all));
      EXPECT_EQ(event_text(e, en_none), event_text(e, tr_none));
      EXPECT_NE(*event_text(e, en_all), *event_text(e, en_none));
    } else {
      for (const Caps* c : clients) EXPECT_EQ(event_text(e, *c), event_text(e, tr_all));
    }
  }
  // A copied event writes its own texts.
  const auto events = shared_text_events();
  tarnwell::HubEvent copy = events[1];
  EXPECT_NE(event_text(copy, en_all), event_text(events[1], en_all));
}

// Several session loops on one hub: each receives exactly what it received
// when every session wrote its own text, whichever session writes an
// event's text first, also after clients change their language and
// features between events.
TEST(SharedEventTexts, SessionsWithOtherFlagsReceiveTheirOwnBytes) {
  asio::io_context io;
  tarnwell::Hub hub{64};
  struct Client {
    std::shared_ptr<Caps> caps;
    InboundSender in;
    OutboundReceiver out;
  };
  std::vector<Client> clients;
  const std::vector<Peer> peers = {Peer::local(), Peer::device("P1"), Peer::local(), Peer::device("P2")};
  for (const Peer& peer : peers) {
    auto [in_tx, in_rx] = inbound_queue();
    auto [out_tx, out_rx] = outbound_queue();
    Pump p;
    p.peer = std::make_shared<const Peer>(peer);
    p.caps = std::make_shared<Caps>(peer.is_local());
    p.subs = std::make_shared<Subscriptions>();
    p.subs->add("a-1");
    p.in = std::move(in_rx);
    p.out = std::move(out_tx);
    p.dispatcher = [](rpc::RequestFrame) -> tw::Task<Outcome> { co_return Outcome{"{}", {}}; };
    clients.push_back(Client{p.caps, std::move(in_tx), std::move(out_rx)});
    asio::co_spawn(io, pump(std::move(p), hub.subscribe()), asio::detached);
  }
  io.poll();
  // Rounds of flags (English, background_history) per client, in client order.
  const std::vector<std::vector<std::pair<bool, bool>>> rounds = {
      {{false, true}, {true, false}, {true, true}, {false, false}},
      {{true, true}, {false, false}, {false, true}, {true, false}},
      {{true, false}, {true, false}, {true, false}, {true, false}},
  };
  for (const auto& round : rounds) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::vector<std::string> features{"away", "acp"};
      if (round[i].second) features.push_back("background_history");
      clients[i].caps->set(features, round[i].first);
    }
    const auto events = shared_text_events();
    for (const auto& e : events) hub.publish(e);
    io.poll();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::vector<std::string> got, want;
      while (auto f = clients[i].out.try_recv()) got.push_back(std::move(*f));
      for (const auto& e : events) want.push_back(shared_text_expected(e, *clients[i].caps));
      EXPECT_EQ(got, want) << "client " << i;
    }
  }
  for (auto& c : clients) c.in = InboundSender();
  io.poll();
}

TEST(InboundBudget, TheReaderWaitsWhileTheBytesAreSpent) {
  asio::io_context io;
  auto [tx, rx] = inbound_queue(256, 100);
  int queued = 0;
  auto sender = [](InboundSender* s, int* n) -> tw::Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await s->send(std::string(60, 'x'));
      ++*n;
    }
  };
  asio::co_spawn(io, sender(&tx, &queued), asio::detached);
  io.poll();
  EXPECT_EQ(queued, 1);  // 60 + 60 > 100
  std::optional<InboundText> held = rx.try_recv();
  ASSERT_TRUE(held);
  io.poll();
  EXPECT_EQ(queued, 1);  // a running request still holds its bytes
  held.reset();
  io.poll();
  EXPECT_EQ(queued, 2);
  // One text larger than the whole budget still fits an idle queue.
  auto [tx2, rx2] = inbound_queue(256, 10);
  bool sent = false;
  auto big = [](InboundSender* s, bool* ok) -> tw::Task<void> { *ok = co_await s->send(std::string(50, 'y')); };
  asio::co_spawn(io, big(&tx2, &sent), asio::detached);
  io.poll();
  EXPECT_TRUE(sent);
  rx.try_recv();
}

struct RunTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  RunTest() {
    app->store = tarnwell::store::Store::open(":memory:");
    app->hostname = "host";
  }
};

TEST_F(RunTest, HelloFirstThenAnswers) {
  auto [in_tx, in_rx] = inbound_queue();
  auto [out_tx, out_rx] = outbound_queue();
  bool ended = false;
  auto body = run(app, Peer::local(), std::move(in_rx), out_tx);
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_EQ(app->hub.receiver_count(), 1u);
  auto task = [](InboundSender* s) -> tw::Task<void> {
    co_await s->send(R"({"id":1,"method":"server.info","params":{}})");
    co_await s->send(R"({"id":2,"method":"nope","params":{}})");
    co_await s->send(R"({"id":3,"method":"server.info"})");
  };
  asio::co_spawn(io, task(&in_tx), asio::detached);
  while (io.poll() > 0) {
  }
  std::vector<std::string> frames;
  while (auto f = out_rx.try_recv()) frames.push_back(*f);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].starts_with(R"({"kind":"event","event":{"type":"hello","info":{"protocol":1,)")) << frames[0];
  std::sort(frames.begin() + 1, frames.end());
  EXPECT_TRUE(frames[1].starts_with(R"({"kind":"error","id":2,"error":{"code":"unknown_method","message":"unknown method nope"}})"));
  EXPECT_TRUE(frames[2].starts_with(R"({"kind":"error","id":3,"error":{"code":"bad_request","message":"invalid params: )"));
  EXPECT_TRUE(frames[3].starts_with(R"({"kind":"response","id":1,"result":{")")) << frames[3];
  in_tx = InboundSender();
  while (io.poll() > 0) {
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(app->hub.receiver_count(), 0u);
}

TEST_F(RunTest, AnUnqueueableHelloEndsTheSessionBeforeItSubscribes) {
  auto [in_tx, in_rx] = inbound_queue();
  auto [out_tx, out_rx] = outbound_queue(1);
  ASSERT_TRUE(out_tx.try_send("earlier"));
  std::size_t receivers_seen = 99;
  bool ended = false;
  auto body = run(app, Peer::device("P"), std::move(in_rx), out_tx);
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) {
    ended = true;
    receivers_seen = app->hub.receiver_count();
  });
  // Nothing is published while it runs, so a subscription would be visible
  // only through the count, which must never have risen: the session ends
  // inside its first step.
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(receivers_seen, 0u);
  EXPECT_EQ(out_rx.try_recv(), std::optional<std::string>("earlier"));
  EXPECT_FALSE(out_rx.try_recv());
}

}  // namespace

// ---- Cancelled from outside --------------------------------------------------------

// The loop is cancelled after each number of handler steps, so the cancel
// lands at every point: waiting for input, the hub reader waiting on the hub
// or on its full slot, a request blocked in its handler, a reply on its way
// out. Each time the loop must cancel and await its request tasks and the hub
// reader, drop its subscription and report operation_aborted; under the
// address sanitiser an early return shows as a use after free.
struct CancelLoop : Loop {
  asio::cancellation_signal cancel;
  std::exception_ptr error;

  void TestBody() override {}

  void start_cancellable() {
    Pump p;
    p.peer = std::make_shared<const Peer>(Peer::local());
    p.caps = std::make_shared<Caps>(true);
    p.subs = std::make_shared<Subscriptions>();
    p.in = std::move(in.second);
    p.out = out.first;
    p.dispatcher = script.dispatcher();
    auto body = pump(std::move(p), hub.subscribe());
    asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                     error = e;
                     ended = true;
                   }));
  }
  // Queues a text without running anything.
  void queue(std::string text) { asio::co_spawn(io, send_task(&in.first, std::move(text)), asio::detached); }
};

struct Scenario {
  const char* name;
  void (*feed)(CancelLoop&);
};

const Scenario kScenarios[] = {
    {"idle", [](CancelLoop&) {}},
    {"hub events", [](CancelLoop& t) {
       for (int i = 0; i < 3; ++i) t.hub.global(rpc::Event{ev::DevicesChanged{}});
     }},
    {"blocked requests", [](CancelLoop& t) {
       t.queue(request(1, "block"));
       t.queue(request(2, "block"));
     }},
    {"quick replies and events", [](CancelLoop& t) {
       t.queue(request(1, "quick"));
       t.hub.global(rpc::Event{ev::DevicesChanged{}});
       t.queue(request(2, "block"));
       t.queue(request(3, "quick"));
       t.hub.global(rpc::Event{ev::DevicesChanged{}});
     }},
};

TEST(SessionCancel, ACancelFromOutsideAtAnyStepEndsCleanly) {
  for (const Scenario& sc : kScenarios) {
    for (int steps = 0; steps <= 24; ++steps) {
      SCOPED_TRACE(::testing::Message() << sc.name << ", cancelled after " << steps << " steps");
      CancelLoop t;
      t.start_cancellable();
      sc.feed(t);
      for (int i = 0; i < steps && t.io.poll_one() > 0; ++i) {
      }
      t.cancel.emit(asio::cancellation_type::terminal);
      t.io.poll();
      ASSERT_TRUE(t.ended);
      EXPECT_EQ(t.hub.receiver_count(), 0u);
      // Every request that started has either answered or been cancelled.
      EXPECT_EQ(t.script.cancelled, static_cast<int>(t.script.gates.size()));
      // The loop either had ended by itself or reports the cancel.
      if (t.error) {
        try {
          std::rethrow_exception(t.error);
        } catch (const boost::system::system_error& e) {
          EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
      }
      // A second cancel after the end reaches nothing.
      t.cancel.emit(asio::cancellation_type::terminal);
      t.io.poll();
    }
  }
}

// `run` raced against the transport's end, the way a phone connection runs
// it: the end comes after each number of steps, and `run` must return with
// its hub subscription gone and no error.
TEST_F(RunTest, RacedAgainstTheTransportsEndItEndsCleanlyAtAnyStep) {
  for (int steps = 0; steps <= 40; ++steps) {
    SCOPED_TRACE(::testing::Message() << "the transport ended after " << steps << " steps");
    auto [in_tx, in_rx] = inbound_queue();
    auto [out_tx, out_rx] = outbound_queue();
    auto [end_tx, end_rx] = tw::sync::channel<int>(1);
    auto closed = [](tw::sync::Receiver<int>* rx) -> tw::Task<void> { co_await rx->recv(); };
    auto race = [](tw::Task<void> session, tw::Task<void> end) -> tw::Task<int> {
      co_return co_await tw::first_of(std::move(session), std::move(end));
    };
    std::optional<int> first;
    std::exception_ptr error;
    auto raced = race(run(app, Peer::local(), std::move(in_rx), out_tx), closed(&end_rx));
    asio::co_spawn(io, std::move(raced), [&](std::exception_ptr e, int i) {
      error = e;
      if (!e) first = i;
    });
    auto requests = [](InboundSender* s) -> tw::Task<void> {
      co_await s->send(R"({"id":1,"method":"server.info","params":{}})");
      co_await s->send(R"({"id":2,"method":"server.info","params":{}})");
    };
    asio::co_spawn(io, requests(&in_tx), asio::detached);
    app->hub.global(rpc::Event{ev::DevicesChanged{}});
    for (int i = 0; i < steps && io.poll_one() > 0; ++i) {
    }
    ASSERT_TRUE(end_tx.try_send(1));
    while (!first && !error) {
      io.restart();
      if (io.run_one() == 0) break;
    }
    ASSERT_FALSE(error);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    while (io.poll() > 0) {
    }
    EXPECT_EQ(app->hub.receiver_count(), 0u);
    out_tx = Outbound();
  }
}

}  // namespace TW_UNIT_ID
