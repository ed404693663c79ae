// Turns, the message queue and steering, tool calls, to-do lists and
// background tasks of the actor, against a real store and hub, the scripted
// driver and a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "tw-daemon/tests/agent_rig.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using actor::Actor;
using tw_agent::ProviderEvent;
using tw_protocol::agent::BackgroundTask;
using tw_protocol::agent::ImageAttachment;
namespace ev = tw_protocol::rpc::event;
namespace tl = tw_protocol::timeline;

// Gives the message of a failed result and an empty string for a success, so a test can compare
// one string for both. An error with an empty message would therefore read as a success.
template <class T>
std::string error_of(const actor::Result<T>& r) {
  if (auto* e = std::get_if<tw::Error>(&r)) return e->message();
  return "";
}

// Serves one command on the actor (without its loop) and returns the reply.
template <class T, class Make>
Task<actor::Result<T>> ask(Actor* a, Make make) {
  // The sending half travels inside the command and the receiving half stays here. Making a new
  // pair per call ties each reply to the command that asked for it.
  auto [tx, rx] = tw::sync::oneshot<actor::Result<T>>();
  Command c = make(std::move(tx));
  auto op = a->on_command(std::move(c));
  // The command is awaited to its end before the reply is read, so a test sees the actor's state
  // after the command as soon as ask returns.
  co_await std::move(op);
  auto got = co_await rx.recv();
  // An empty receive becomes an ordinary error result, so the test fails on a readable message
  // instead of reading a value that is not there.
  if (!got) co_return tw::Error("no reply");
  co_return std::move(*got);
}

// Sends a user message. The reply is true when the message stays in the queue and false when it
// was taken at once, by starting a turn or by steering the running one.
Task<actor::Result<bool>> send(Actor* a, std::string id, std::string text, std::vector<ImageAttachment> images = {}) {
  // The lambda moves the strings out of this coroutine's parameters, so it may run only once.
  // Capturing by reference works because ask is awaited below, while this frame still holds them.
  auto make = [&](Reply<bool> r) {
    return Command(actor::cmd::Send{std::move(text), std::move(images), std::move(id), std::nullopt, std::move(r)});
  };
  auto op = ask<bool>(a, make);
  co_return co_await std::move(op);
}

// For commands built from a reply channel alone, such as Interrupt and SendQueuedNow. A command
// with further fields needs its own lambda, as the Unqueue and StopTask tests do.
template <class C>
Task<actor::Result<Unit>> simple(Actor* a) {
  auto make = [](Reply<Unit> r) { return Command(C{std::move(r)}); };
  auto op = ask<Unit>(a, make);
  co_return co_await std::move(op);
}

// Hands one provider event straight to the actor and waits until it is handled, so the next line
// of a test may check the summary without waiting for a loop.
Task<void> feed(Actor* a, ProviderEvent e) {
  auto op = a->on_event(std::move(e));
  co_await std::move(op);
}

// A turn end that carries only its outcome. Token counts and the duration stay unset unless the
// test fills them in.
tl::TurnSummary ended(tl::TurnOutcome outcome) {
  tl::TurnSummary s;
  s.outcome = outcome;
  return s;
}

// The agent's items by position (first write).
std::vector<tl::TimelineItem> items_of(Rig& r, const std::string& id) {
  // Asks for a page without bounds and sorts it by position, so that no test depends on the order
  // in which the page comes back.
  auto items = r.manager->page(id, std::nullopt, std::nullopt, std::nullopt).items;
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  return items;
}

// Ids of the user messages in timeline order. Messages still waiting in the queue are included,
// because they get their timeline item when they are sent and not when they are delivered.
std::vector<std::string> user_ids(Rig& r, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& it : items_of(r, id))
    if (it.kind.get_if<tl::KindUserMessage>()) out.push_back(it.id);
  return out;
}

// Ids of the messages still waiting, in queue order. Reads the card it is given, so the same check
// works for the live summary and for the stored one.
std::vector<std::string> queued_ids(const tw_protocol::agent::AgentSummary& s) {
  std::vector<std::string> out;
  for (const auto& q : s.queued) out.push_back(q.id);
  return out;
}

// The calls after the first start, without the start itself.
std::vector<std::string> calls_of(Rig& r) {
  // Removes every "start", not just the first, so this list can't show a second start. A test that
  // counts starts has to read the log itself, as ThroughTheManager does.
  auto all = r.fakes->log->all();
  std::erase(all, "start");
  return all;
}

// Counts the rows of the whole store, not those of one agent. That is exact here because each test
// has a store of its own.
int audits(Rig& r, const std::string& action) {
  int n = 0;
  r.ctx->store.with([&](store::sql::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM audit_log WHERE action = ?1");
    st.bind_all(action);
    // COUNT(*) yields exactly one row even when nothing matches, so a single step is enough.
    st.step();
    n = static_cast<int>(st.int64(0));
  });
  return n;
}

// Adds a stored agent that is ready for its first message. The title is emptied so that a test can
// see the first message supply it, and edit runs last so that it can override either default.
std::string idle_agent(Rig& r, std::function<void(tw_protocol::agent::AgentSummary&)> edit = {}) {
  return r.add_agent([edit](auto& s) {
    s.title = "";
    s.status = AgentStatus::Idle;
    if (edit) edit(s);
  });
}

// ---- One whole turn -----------------------------------------------------------------

TEST(ActorTurns, SendTextToolTodoAndTurnEnd) {
  Rig r;
  const auto id = idle_agent(r);
  // Subscribed before the first command, so the events of the whole turn are there to drain after
  // the run.
  auto rx = r.ctx->hub.subscribe();
  auto a = Actor::load(r.ctx, id);
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // Starts as an error, so a result that was never assigned can't pass for a success.
    actor::Result<bool> sent = tw::Error("");
    { auto op = send(a.get(), "m1", "Build the thing\n  please"); sent = co_await std::move(op); }
    EXPECT_EQ(error_of(sent), "");
    // False: no turn was running, so the message opened one instead of waiting in the queue.
    EXPECT_FALSE(std::get<bool>(sent));
    EXPECT_EQ(a->summary().status, AgentStatus::Running);
    // The title takes only the first line of the message, while the preview below takes the whole
    // text with the line break and the indent folded into one space.
    EXPECT_EQ(a->summary().title, "Build the thing");
    EXPECT_EQ(a->summary().preview, std::optional<std::string>("Build the thing please"));
    EXPECT_TRUE(a->summary().queued.empty());
    EXPECT_TRUE(a->turn_id().has_value());
    // The turn's file changes are filed under the id of the message that opened it. The same id
    // must come back as files_work_id in the turn's end item.
    EXPECT_EQ(a->changes().work_id, "m1");

    { auto op = feed(a.get(), ProviderEvent::TurnStarted{}); co_await std::move(op); }
    { auto op = feed(a.get(), ProviderEvent::TextDelta{"k", "Hello", false}); co_await std::move(op); }
    { auto op = feed(a.get(), ProviderEvent::TextDone{"k", std::nullopt, false}); co_await std::move(op); }
    tl::ToolCall shell{"c1", "Bash", tl::ToolStatus::Running,
                       tl::ToolDetail::Shell{"ls -la\nsecond line", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt},
                       std::nullopt, std::nullopt};
    { auto op = feed(a.get(), ProviderEvent::ToolStarted{shell}); co_await std::move(op); }
    // The activity shows the command's first line only: "ls -la\nsecond line" becomes "ls -la".
    EXPECT_EQ(a->summary().activity, (tw_protocol::agent::Activity{"shell", "ls -la"}));
    // The last field names the parent call, which makes c2 a call nested in c1. It is never
    // finished here, so the turn's end has to close it.
    tl::ToolCall child{"c2", "Read", tl::ToolStatus::Running, tl::ToolDetail::Read{"/x/y"}, std::nullopt,
                       std::string("c1")};
    { auto op = feed(a.get(), ProviderEvent::ToolStarted{child}); co_await std::move(op); }
    EXPECT_EQ(a->summary().activity->kind, "shell");  // a nested call does not take the activity
    { auto op = feed(a.get(), ProviderEvent::ToolOutput{"c1", "out1 "}); co_await std::move(op); }
    { auto op = feed(a.get(), ProviderEvent::ToolOutput{"c1", "out2"}); co_await std::move(op); }
    { auto op = feed(a.get(), ProviderEvent::ToolOutput{"nope", "ignored"}); co_await std::move(op); }
    { auto op = feed(a.get(), ProviderEvent::ToolFinished{"c1", std::nullopt, std::string("exit 1"), std::nullopt,
                                                       tl::ToolStatus::Failed}); co_await std::move(op); }
    EXPECT_FALSE(a->summary().activity.has_value());  // only a nested call is left
    { auto op = feed(a.get(), ProviderEvent::Todos{{{"a", tl::TodoStatus::Completed}, {"b", tl::TodoStatus::InProgress}}}); co_await std::move(op); }
    // Progress is completed items over all items: one of "a" and "b" is done, which gives 1 of 2.
    EXPECT_EQ(a->summary().progress, (tw_protocol::agent::Progress{1, 2}));
    { auto op = feed(a.get(), ProviderEvent::Todos{{{"a", tl::TodoStatus::Completed},
                                                 {"b", tl::TodoStatus::InProgress},
                                                 {"c", tl::TodoStatus::Pending}}}); co_await std::move(op); }
    tl::TurnSummary end = ended(tl::TurnOutcome::Completed);
    end.duration_ms = 1200;
    end.input_tokens = 10;
    end.output_tokens = 4;
    // Cache writes are set but cache reads are not. The card must then show 0 read tokens and one
    // turn with unknown reads, and must not book these 7 as reads.
    end.cache_write_tokens = 7;
    { auto op = feed(a.get(), ProviderEvent::TurnEnded{end}); co_await std::move(op); }
    // Stopping the driver adds "shutdown" to the log, which the check of the driver's calls below
    // expects as the last entry.
    co_await a->stop_driver(AgentStatus::Closed);
    co_return 0;
  };
  r.run(body);

  const auto items = items_of(r, id);
  std::vector<std::string> kinds;
  for (const auto& it : items) kinds.emplace_back(it.kind.tag());
  // Ten events after the send leave five items besides the message: the delta and its end share
  // one assistant message, output goes into its call, and both to-do lists share one item.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "assistant_message", "tool_call", "tool_call", "todo",
                                             "turn_ended"}));
  ASSERT_EQ(items.size(), 6u);
  for (const auto& it : items) EXPECT_EQ(it.turn_id, items[0].turn_id) << it.id;
  const auto& user = *items[0].kind.get_if<tl::KindUserMessage>();
  EXPECT_EQ(user.text, "Build the thing\n  please");
  const auto& c1 = *items[2].kind.get_if<tl::ToolCall>();
  EXPECT_EQ(items[2].id, "tool-c1");
  EXPECT_EQ(c1.status, tl::ToolStatus::Failed);
  // The finish brought an error but no output and no detail, so the output collected from the two
  // deltas has to survive it: "out1 " and "out2" give "out1 out2".
  EXPECT_EQ(c1.error, std::optional<std::string>("exit 1"));
  EXPECT_EQ(c1.detail.get_if<tl::ToolDetail::Shell>()->output, std::optional<std::string>("out1 out2"));
  EXPECT_EQ(items[3].kind.get_if<tl::ToolCall>()->status, tl::ToolStatus::Canceled);  // open at the turn's end
  const auto& todo = *items[4].kind.get_if<tl::KindTodo>();
  ASSERT_EQ(todo.items.size(), 3u);  // one item per turn, replaced in place
  // The last list had "b" in progress. The end of the turn sets it back to pending, since no work
  // on it goes on after the turn.
  EXPECT_EQ(todo.items[1].status, tl::TodoStatus::Pending);
  const auto& summary = *items[5].kind.get_if<tl::TurnSummary>();
  EXPECT_EQ(summary.outcome, tl::TurnOutcome::Completed);
  EXPECT_FALSE(summary.continues);
  EXPECT_EQ(summary.input_tokens, std::optional<uint64_t>(10));
  EXPECT_EQ(summary.files_work_id, std::optional<std::string>("m1"));
  EXPECT_TRUE(items[5].id.starts_with("turn-"));
  EXPECT_EQ(items[5].id.size(), 5u + 36u);

  const auto card = r.ctx->store.agent(id)->first;
  EXPECT_EQ(card.usage.turns, 1u);
  EXPECT_EQ(card.usage.input_tokens, 10u);
  EXPECT_EQ(card.usage.output_tokens, 4u);
  EXPECT_EQ(card.usage.cache_read_tokens, 0u);  // cache writes are not added
  // Input tokens were reported, so their unknown counter stays absent rather than becoming 0.
  // Cache reads and cost were not, and from an absent counter and 0 earlier turns each goes to 1.
  EXPECT_EQ(card.usage.input_unknown_turns, std::nullopt);
  EXPECT_EQ(card.usage.cache_read_unknown_turns, std::optional<uint32_t>(1));
  EXPECT_EQ(card.usage.cost_unknown_turns, std::optional<uint32_t>(1));
  EXPECT_FALSE(card.progress.has_value());
  EXPECT_FALSE(card.activity.has_value());
  EXPECT_EQ(r.fakes->log->all(), (std::vector<std::string>{"start", "send:Build the thing\n  please", "shutdown"}));

  // The end is stored, then published: its item, then the card.
  const auto events = drain(rx);
  // Starts past the last event, so a missing turn end fails the assertion below instead of passing
  // unnoticed.
  size_t ended_at = events.size();
  for (size_t i = 0; i < events.size(); ++i)
    if (auto* t = std::get_if<ev::Timeline>(&events[i].kind))
      if (t->items.at(0).kind.get_if<tl::TurnSummary>()) ended_at = i;
  // Someone who reacts to the card can rely on the turn's end item being out already. Swapping the
  // two publications would break that.
  ASSERT_LT(ended_at + 1, events.size());
  EXPECT_TRUE(std::holds_alternative<ev::AgentUpsert>(events[ended_at + 1].kind));
}

// ---- Tool output and the end of a call ----------------------------------------------

struct ToolCase {
  const char* label;
  tl::ToolDetail started;
  std::vector<std::string> deltas;
  // When set, it takes the place of the call's detail. When empty, the call keeps the detail built
  // from its start and its deltas.
  std::optional<tl::ToolDetail> finished_detail;
  std::optional<std::string> finished_output;
  // The detail expected in the store after the finish, compared as a whole, so a change in any of
  // its fields fails the case.
  tl::ToolDetail want;
};

TEST(ActorTurns, ToolOutputAndTheCallsEnd) {
  using Shell = tl::ToolDetail::Shell;
  // Longer than the limit of 65,536, so the first delta alone is cut already and the second one,
  // "more", must not show up behind the cut.
  const std::string big(70'000, 'x');
  auto shell = [](std::optional<std::string> output) {
    return Shell{"make", std::nullopt, std::nullopt, std::move(output), std::nullopt};
  };
  // The kind of detail decides what counts. A shell call takes deltas and ignores the finish's
  // output, an Other call does the reverse, and a Read call takes neither. A new detail in the
  // finish wins over all of that.
  const ToolCase cases[] = {
      {"shell output grows with each delta", shell(std::nullopt), {"a", "b"}, std::nullopt, std::nullopt,
       shell("ab")},
      {"shell output is cut at 65,536 bytes", shell(std::nullopt), {big, "more"}, std::nullopt, std::nullopt,
       shell(tl::truncate_text(big, 65'536))},
      {"a finish's output is not shell output", shell(std::nullopt), {"a"}, std::nullopt, std::string("final"),
       shell("a")},
      {"output deltas change no other call", tl::ToolDetail::Read{"/x"}, {"ignored"}, std::nullopt,
       std::string("done"), tl::ToolDetail::Read{"/x"}},
      {"a finish's output reaches an other call", tl::ToolDetail::Other{std::string("in"), std::nullopt},
       {"ignored"}, std::nullopt, std::string("done"), tl::ToolDetail::Other{std::string("in"), std::string("done")}},
      {"a finish's detail replaces the call's", shell(std::nullopt), {"a"},
       tl::ToolDetail::Edit{"/f", std::string("@@ -1 +1 @@")}, std::string("final"),
       tl::ToolDetail::Edit{"/f", std::string("@@ -1 +1 @@")}},
  };
  for (const auto& c : cases) {
    Rig r;
    const auto id = idle_agent(r);
    auto rx = r.ctx->hub.subscribe();
    auto a = Actor::load(r.ctx, id);
    std::optional<tl::TimelineItem> stored;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      { auto op = send(a.get(), "m1", "go"); co_await std::move(op); }
      tl::ToolCall call{"c1", "Tool", tl::ToolStatus::Running, c.started, std::nullopt, std::nullopt};
      { auto op = feed(a.get(), ProviderEvent::ToolStarted{call}); co_await std::move(op); }
      for (const auto& d : c.deltas) {
        auto op = feed(a.get(), ProviderEvent::ToolOutput{"c1", d});
        co_await std::move(op);
      }
      { auto op = feed(a.get(), ProviderEvent::ToolFinished{"c1", c.finished_output, std::nullopt, c.finished_detail,
                                                             tl::ToolStatus::Completed}); co_await std::move(op); }
      // Read while the turn is still open and before the driver stops, so the check sees what the
      // finish itself stored and nothing that a later step may write.
      stored = r.ctx->store.item(id, "tool-c1");
      co_await a->stop_driver(AgentStatus::Closed);
      co_return 0;
    };
    r.run(body);
    ASSERT_TRUE(stored) << c.label;
    const auto* got = stored->kind.get_if<tl::ToolCall>();
    ASSERT_NE(got, nullptr) << c.label;
    EXPECT_EQ(got->status, tl::ToolStatus::Completed) << c.label;
    EXPECT_TRUE(got->detail == c.want) << c.label;
    // Every delta is published again, changed or not: the start, each delta, the end.
    size_t published = 0;
    for (const auto& t : of<ev::Timeline>(drain(rx)))
      published += std::count_if(t.items.begin(), t.items.end(), [](const auto& it) { return it.id == "tool-c1"; });
    // The 2 stands for the start and the finish. With the deltas "a" and "b" that makes 4
    // publications, and the Read call with its one ignored delta still makes 3.
    EXPECT_EQ(published, c.deltas.size() + 2) << c.label;
  }
}

// ---- Queue and steering -------------------------------------------------------------

struct SteerCase {
  const char* label;
  DriverKind kind;
  // How many steers the scripted driver lets come too late. With 1, the steer of m2 is missed, and
  // m2 goes out together with m3 in the next one.
  int slow_steers;
  std::vector<bool> queued;  // the replies to the sends of m2 and m3
  // The driver calls expected over the whole case, starts left out. Messages delivered together
  // appear as one text with a blank line between them.
  std::vector<std::string> calls;
};

TEST(ActorTurns, SteeringDuringARunningTurn) {
  // In each case m1 opens the turn and m2 and m3 arrive while it runs. Under ACP both wait, and
  // the turn's end sends them as one new message, "two\n\nthree". In the images case the blank
  // text " \n" is dropped and only the image count remains.
  const SteerCase cases[] = {
      {"steered at once", DriverKind::claude, 0, {false, false}, {"send:one", "steer:two", "steer:three"}},
      {"a late steer leaves the message for the next one", DriverKind::claude, 1, {true, false},
       {"send:one", "steer:two\n\nthree"}},
      {"an ACP program is never steered", DriverKind::acp, 0, {true, true}, {"send:one", "send:two\n\nthree"}},
      {"images only", DriverKind::codex, 0, {false, false}, {"send:one", "steer: [1 images]", "steer:three"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.fakes->script.kind = c.kind;
    r.fakes->script.slow_steers = c.slow_steers;
    const auto id = idle_agent(r);
    auto a = Actor::load(r.ctx, id);
    // The label doubles as a switch here: the string compared must stay the same as the label in
    // the table, or the case would send plain text.
    const bool images = std::string(c.label) == "images only";
    std::vector<bool> replies;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      actor::Result<bool> got = tw::Error("");
      { auto op = send(a.get(), "m1", "one"); got = co_await std::move(op); }
      std::vector<ImageAttachment> pics;
      if (images) pics.push_back({"image/png", "iVBORw0KGgo="});
      { auto op = send(a.get(), "m2", images ? " \n" : "two", pics); got = co_await std::move(op); }
      EXPECT_EQ(error_of(got), "") << c.label;
      // Checks for a value first, so an error counts as false here instead of throwing out of the
      // coroutine.
      replies.push_back(std::holds_alternative<bool>(got) && std::get<bool>(got));
      { auto op = send(a.get(), "m3", "three"); got = co_await std::move(op); }
      replies.push_back(std::holds_alternative<bool>(got) && std::get<bool>(got));
      { auto op = feed(a.get(), ProviderEvent::TurnEnded{ended(tl::TurnOutcome::Completed)}); co_await std::move(op); }
      co_return 0;
    };
    r.run(body, 100ms);
    EXPECT_EQ(replies, c.queued) << c.label;
    EXPECT_EQ(calls_of(r), c.calls) << c.label;
    // Each message keeps its own timeline item, in the order sent, even where two were delivered
    // to the program as one text.
    EXPECT_EQ(user_ids(r, id), (std::vector<std::string>{"m1", "m2", "m3"})) << c.label;
    EXPECT_EQ(a->summary().title, "one") << c.label;  // from the first message
    EXPECT_EQ(a->summary().preview, std::optional<std::string>("three")) << c.label;  // from the last
    EXPECT_TRUE(a->summary().queued.empty()) << c.label;
    // The card and the store each hold the queue, so both are checked: a message left in only one
    // of them would be a mismatch.
    EXPECT_TRUE(r.ctx->store.queued(id).empty()) << c.label;
  }
}

struct EndCase {
  const char* label;
  const char* action;  // "", "send_queued_now" or "interrupt"
  tl::TurnOutcome outcome;
  // Whether m2 starts a turn of its own when the first one ends. It also decides the queue and the
  // continues flag that are expected.
  bool next_turn;
  AgentStatus status;
};

TEST(ActorTurns, WhetherTheQueueContinuesAfterATurn) {
  // The last two cases end with the same outcome, Interrupted. Only the command given before tells
  // the actor whether to go on, so it has to remember that until the turn's end arrives.
  const EndCase cases[] = {
      {"completed", "", tl::TurnOutcome::Completed, true, AgentStatus::Running},
      {"failed keeps the queue", "", tl::TurnOutcome::Failed, false, AgentStatus::Error},
      {"send the queue now interrupts and continues", "send_queued_now", tl::TurnOutcome::Interrupted, true,
       AgentStatus::Running},
      {"a plain interrupt does not continue", "interrupt", tl::TurnOutcome::Interrupted, false, AgentStatus::Idle},
  };
  for (const auto& c : cases) {
    Rig r;
    r.fakes->script.kind = DriverKind::acp;  // nothing is steered: the message waits
    const auto id = idle_agent(r);
    auto a = Actor::load(r.ctx, id);
    tl::TurnSummary first{};
    std::function<Task<int>()> body = [&]() -> Task<int> {
      actor::Result<bool> got = tw::Error("");
      { auto op = send(a.get(), "m1", "one"); got = co_await std::move(op); }
      { auto op = send(a.get(), "m2", "two"); got = co_await std::move(op); }
      EXPECT_TRUE(std::get<bool>(got)) << c.label;
      // Starts as a success, so the cases without an action pass the error check below.
      actor::Result<Unit> done = Unit{};
      if (std::string(c.action) == "send_queued_now") {
        auto op = simple<actor::cmd::SendQueuedNow>(a.get());
        done = co_await std::move(op);
      } else if (std::string(c.action) == "interrupt") {
        auto op = simple<actor::cmd::Interrupt>(a.get());
        done = co_await std::move(op);
      }
      EXPECT_EQ(error_of(done), "") << c.label;
      { auto op = feed(a.get(), ProviderEvent::TurnEnded{ended(c.outcome)}); co_await std::move(op); }
      co_return 0;
    };
    r.run(body);
    const auto calls = calls_of(r);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send:two"), c.next_turn ? 1 : 0) << c.label;
    // Sending the queue now works by interrupting the running turn, so it must reach the driver as
    // exactly one interrupt, just like the plain command.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "interrupt"), std::string(c.action).empty() ? 0 : 1) << c.label;
    EXPECT_EQ(queued_ids(a->summary()), c.next_turn ? std::vector<std::string>{} : std::vector<std::string>{"m2"})
        << c.label;
    // Running means that the turn of m2 is already under way. The first turn's own outcome then
    // shows only in its timeline item.
    EXPECT_EQ(a->summary().status, c.status) << c.label;
    for (const auto& it : items_of(r, id))
      if (auto* s = it.kind.get_if<tl::TurnSummary>()) {
        // Only the first turn has ended by now. Its end item has to say whether the queue goes on,
        // so a reader can tell a pause from a real stop.
        EXPECT_EQ(s->continues, c.next_turn) << c.label;
      }
  }
}

struct FailedStartCase {
  const char* label;
  // Makes the scripted program fail before it can take a message. The other field, failing, names
  // a driver call that fails once the program is up.
  std::optional<std::string> start_error;
  std::optional<std::string> failing;
  // The same text is expected in four places: the reply to the send, the card's last error, the
  // turn's end item and the answer of the test body.
  std::string error;
};

TEST(ActorTurns, FailedStartEndsTheTurnFailed) {
  const FailedStartCase cases[] = {
      {"the program does not start", std::string("no program here"), std::nullopt, "no program here"},
      {"the program refuses the message", std::nullopt, std::string("send"), "fake failure"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.fakes->script.start_error = c.start_error;
    r.fakes->script.failing = c.failing;
    // Three earlier turns with only the output counter present, so that the test covers both a
    // counter that exists and counters that are absent.
    const auto id = idle_agent(r, [](auto& s) {
      s.usage.turns = 3;
      s.usage.output_unknown_turns = 1;
    });
    auto a = Actor::load(r.ctx, id);
    std::function<Task<std::string>()> body = [&]() -> Task<std::string> {
      actor::Result<bool> got = tw::Error("");
      { auto op = send(a.get(), "m1", "one"); got = co_await std::move(op); }
      // Asks for Closed, yet the card must still show Error afterwards: closing the agent must not
      // hide the failed start.
      co_await a->stop_driver(AgentStatus::Closed);
      co_return error_of(got);
    };
    EXPECT_EQ(r.run(body), c.error) << c.label;
    const auto card = r.ctx->store.agent(id)->first;
    EXPECT_EQ(card.status, AgentStatus::Error) << c.label;
    EXPECT_EQ(card.last_error, std::optional<std::string>(c.error)) << c.label;
    EXPECT_EQ(card.usage.turns, 4u) << c.label;
    // An absent counter on a card with earlier turns counts all of them as unknown, so 3 turns
    // plus this one give 4. The output counter was present with 1 and goes to 2.
    EXPECT_EQ(card.usage.input_unknown_turns, std::optional<uint32_t>(4)) << c.label;  // absent: turns + 1
    EXPECT_EQ(card.usage.output_unknown_turns, std::optional<uint32_t>(2)) << c.label;
    EXPECT_EQ(card.usage.cache_read_unknown_turns, std::optional<uint32_t>(4)) << c.label;
    EXPECT_EQ(card.usage.cost_unknown_turns, std::optional<uint32_t>(4)) << c.label;
    // The message was not delivered, so it stays in the queue, on the card and in the store alike,
    // and isn't lost with the failed turn.
    EXPECT_EQ(queued_ids(card), std::vector<std::string>{"m1"}) << c.label;
    EXPECT_EQ(r.ctx->store.queued(id).size(), 1u) << c.label;
    const auto items = items_of(r, id);
    ASSERT_EQ(items.size(), 2u) << c.label;
    EXPECT_EQ(items[0].id, "m1");
    const auto* s = items[1].kind.get_if<tl::TurnSummary>();
    ASSERT_NE(s, nullptr) << c.label;
    EXPECT_EQ(s->outcome, tl::TurnOutcome::Failed);
    EXPECT_EQ(s->error, std::optional<std::string>(c.error));
    // Absent, not 0: the turn never reported any use, which is why the unknown counters above go
    // up.
    EXPECT_FALSE(s->input_tokens.has_value());
  }
}

TEST(ActorTurns, RepeatsUnqueueArchiveAndStrayEnds) {
  Rig r;
  // An ACP program is not steered, so m2 stays in the queue, where it can still be taken back.
  r.fakes->script.kind = DriverKind::acp;
  // A set time marks the agent as archived. The first send must clear it and leave one audit row,
  // and the later sends must add none.
  const auto id = idle_agent(r, [](auto& s) { s.archived_at = 5; });
  auto a = Actor::load(r.ctx, id);
  std::vector<std::string> answers;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // An imported message: a user message without a turn.
    a->commit_new("import-3", tl::KindUserMessage{"old", 0, std::nullopt});
    // A turn end without a turn changes nothing.
    { auto op = feed(a.get(), ProviderEvent::TurnEnded{ended(tl::TurnOutcome::Completed)}); co_await std::move(op); }
    EXPECT_EQ(a->summary().usage.turns, 0u);

    actor::Result<bool> got = tw::Error("");
    { auto op = send(a.get(), "m1", "one"); got = co_await std::move(op); }
    EXPECT_FALSE(a->summary().archived_at.has_value());
    { auto op = send(a.get(), "m2", "two"); got = co_await std::move(op); }  // waits: ACP
    actor::Result<Unit> done = Unit{};
    {
      // m1 opened the turn and has left the queue, so it can no longer be taken back and the
      // command has to fail.
      auto make = [](Reply<Unit> r) { return Command(actor::cmd::Unqueue{"m1", std::move(r)}); };
      auto op = ask<Unit>(a.get(), make);
      done = co_await std::move(op);
    }
    answers.push_back(error_of(done));
    {
      // m2 still waits, so this succeeds. It also takes the message out of the timeline, which is
      // why m2 is missing from the user ids at the end.
      auto make = [](Reply<Unit> r) { return Command(actor::cmd::Unqueue{"m2", std::move(r)}); };
      auto op = ask<Unit>(a.get(), make);
      done = co_await std::move(op);
    }
    answers.push_back(error_of(done));
    { auto op = feed(a.get(), ProviderEvent::TurnEnded{ended(tl::TurnOutcome::Completed)}); co_await std::move(op); }
    // A delivered message sent again is a repeat.
    { auto op = send(a.get(), "m1", "one"); got = co_await std::move(op); }
    // Adds "repeat" only for a success with the value false. An error shows its own text, and a
    // message put in the queue again would leave an empty string, so the three can't be mixed up.
    answers.push_back(error_of(got) + (std::get_if<bool>(&got) && !std::get<bool>(got) ? "repeat" : ""));
    { auto op = send(a.get(), "import-3", "again"); got = co_await std::move(op); }
    // The id belongs to a user message without a turn, which was never sent through the actor. It
    // must be refused as taken, not answered as a repeat.
    answers.push_back(error_of(got));
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(answers, (std::vector<std::string>{"the message was already sent", "", "repeat",
                                               "message id import-3 is taken by another timeline item"}));
  // Neither the repeated m1 nor the withdrawn m2 reached the program, though the turn ended while
  // the test was still sending.
  EXPECT_EQ(calls_of(r), (std::vector<std::string>{"send:one"}));
  EXPECT_TRUE(a->summary().queued.empty());
  EXPECT_EQ(audits(r, "agent.unarchive"), 1);
  // Only the real turn is counted. The stray end at the beginning must not add to it.
  EXPECT_EQ(a->summary().usage.turns, 1u);
  EXPECT_EQ(user_ids(r, id), (std::vector<std::string>{"import-3", "m1"}));
}

TEST(ActorTurns, ThroughTheManager) {
  Rig r;
  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::claude(), r.dir.path().string(), tw_agent::AccessMode::Ask,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string created;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // A repeated create delivers its prompt once.
    for (int i = 0; i < 2; ++i) {
      // Both rounds use the key "req-1", so the second returns the agent made by the first. The
      // prompt's message id comes from that key, "req-1-prompt", which lets the repeat be
      // recognised.
      auto op = r.manager->create(spec, {}, std::string("do it"), std::nullopt, "req-1");
      created = (co_await std::move(op)).id;
    }
    // Two first sends at once start one program.
    auto op = r.manager->create(spec, {}, std::nullopt, std::nullopt, "req-2");
    const std::string second = (co_await std::move(op)).id;
    int finished = 0;
    // Takes everything as parameters, which the coroutine keeps in its own frame. The pointer to
    // the counter stays valid because the body doesn't return before both sends have added to it.
    auto one = [](std::shared_ptr<AgentManager> m, std::string id, std::string msg, int* finished) -> Task<void> {
      auto op = m->send(id, msg, {}, msg, std::nullopt);
      co_await std::move(op);
      ++*finished;
    };
    tw::spawn(r.h.rt.executor(), one(r.manager, second, "x1", &finished), "send");
    tw::spawn(r.h.rt.executor(), one(r.manager, second, "x2", &finished), "send");
    tw::Timer t(co_await boost::asio::this_coro::executor);
    while (finished < 2) {
      // Waiting on a timer gives the executor back between two checks. A plain loop would never
      // let the two sends run.
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return 0;
  };
  r.run(body);
  const auto calls = r.fakes->log->all();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "send:do it"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 2);  // one per agent
  EXPECT_EQ(user_ids(r, created), (std::vector<std::string>{"req-1-prompt"}));
  // Which send comes first is not fixed, and the later one may steer the turn or start its own. So
  // the four possible calls are added up, and two must have happened.
  const bool both = (std::count(calls.begin(), calls.end(), "send:x1") + std::count(calls.begin(), calls.end(), "steer:x1") +
                     std::count(calls.begin(), calls.end(), "send:x2") + std::count(calls.begin(), calls.end(), "steer:x2")) == 2;
  EXPECT_TRUE(both);
}

// ---- Background tasks ---------------------------------------------------------------

TEST(ActorBackground, ListMerge) {
  Rig r;
  // Read once, so that all ages in this test are measured from the same moment.
  const int64_t now = tw::now_ms();
  // One task per rule: "re" will be listed again, "run1" runs but is no longer listed, "old1" and
  // "old2" ended just inside and just at the limit, and "keep" has no status at all.
  const auto id = idle_agent(r, [&](auto& s) {
    s.background = {
        {"re", "shell", "old text", 11, std::string("make"), std::string("running"), std::nullopt, std::nullopt},
        {"run1", "shell", "r1", 12, std::nullopt, std::string("running"), std::nullopt, std::nullopt},
        {"old1", "shell", "o1", 13, std::nullopt, std::string("completed"), now - 598'999, std::string("ok")},
        {"old2", "shell", "o2", 14, std::nullopt, std::string("completed"), now - 599'000, std::string("ok")},
        {"keep", "agent", "k", 15, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
  });
  auto a = Actor::load(r.ctx, id);
  // Loading drops nothing, not even old tasks. They go only when a new list is merged.
  ASSERT_EQ(a->summary().background.size(), 5u);
  r.h.clock.set_wall_ms(now + 1000);  // old1 ended 599,999 ms ago, old2 600,000 ms
  std::function<Task<int>()> body = [&]() -> Task<int> {
    { auto op = feed(a.get(), ProviderEvent::BackgroundUpdated{"new1", std::string("npm test"), std::string("/tmp/o")}); co_await std::move(op); }
    { auto op = feed(a.get(), ProviderEvent::BackgroundTasks{{{"re", "new text", "shell"}, {"new1", "tests", "shell"}}}); co_await std::move(op); }
    co_return 0;
  };
  r.run(body, 0ns);  // the wall clock stands still
  const auto& bg = a->summary().background;
  std::vector<std::string> got;
  for (const auto& t : bg) got.push_back(t.id + ":" + t.status.value_or("-") + ":" + t.description + ":" +
                                         t.command.value_or("-"));
  // Listed tasks come first, in the list's order, then the rest in their old order. An unlisted
  // task without an end becomes "unknown", and old2 is gone because 600,000 ms is already too old.
  // The command of new1 came from the update before the list and had to be kept.
  EXPECT_EQ(got, (std::vector<std::string>{"re:running:new text:make", "new1:running:tests:npm test",
                                           "run1:unknown:r1:-", "old1:completed:o1:-", "keep:unknown:k:-"}));
  // A known task keeps its start time and its command when it is listed again, and only its text
  // is renewed. A new one starts at the current wall time.
  EXPECT_EQ(bg[0].started_at, 11);
  EXPECT_EQ(bg[1].started_at, now + 1000);
  EXPECT_EQ(r.ctx->store.agent(id)->first.background, bg);
}

struct FinishCase {
  // The program's own word for the end. "killed" and "stopped" are the same to the card, and an
  // unfamiliar word such as "exploded" counts as a failure with a warning.
  std::string reported;
  std::string status;
  std::string code;
  tl::NoticeLevel level;
};

TEST(ActorBackground, FinishedTasksAndTheirNotices) {
  const FinishCase cases[] = {
      {"completed", "completed", "background_done", tl::NoticeLevel::Info},
      {"killed", "stopped", "background_stopped", tl::NoticeLevel::Info},
      {"stopped", "stopped", "background_stopped", tl::NoticeLevel::Info},
      {"exploded", "failed", "background_failed", tl::NoticeLevel::Warning},
  };
  for (const auto& c : cases) {
    // Whether the card knew the task before it finished. An unknown one must be added to the list
    // and not dropped, with the kind "other".
    for (const bool listed : {true, false}) {
      Rig r;
      const auto id = idle_agent(r, [&](auto& s) {
        if (listed) s.background = {{"t", "shell", "build", 1, std::nullopt, std::string("running"), std::nullopt,
                                     std::nullopt}};
      });
      auto a = Actor::load(r.ctx, id);
      std::function<Task<int>()> body = [&]() -> Task<int> {
        { auto op = feed(a.get(), ProviderEvent::BackgroundUpdated{"t", std::string("make all"), std::nullopt}); co_await std::move(op); }
        { auto op = feed(a.get(), ProviderEvent::BackgroundFinished{"t", c.reported, "all done", std::nullopt}); co_await std::move(op); }
        co_return 0;
      };
      r.run(body);
      const std::string label = c.reported + (listed ? " listed" : " unlisted");
      ASSERT_EQ(a->summary().background.size(), 1u) << label;
      const auto& t = a->summary().background[0];
      EXPECT_EQ(t.status, std::optional<std::string>(c.status)) << label;
      EXPECT_TRUE(t.ended_at.has_value()) << label;
      EXPECT_EQ(t.summary, std::optional<std::string>("all done")) << label;
      EXPECT_EQ(t.kind, listed ? "shell" : "other") << label;
      // The command comes from the update before the finish, so it has to reach the card even when
      // the task was not listed at that time.
      EXPECT_EQ(t.command, std::optional<std::string>("make all")) << label;
      const auto items = items_of(r, id);
      // The update alone writes nothing to the timeline. Only the finish adds an item, and only
      // one.
      ASSERT_EQ(items.size(), 1u) << label;
      const auto* n = items[0].kind.get_if<tl::KindNotice>();
      ASSERT_NE(n, nullptr) << label;
      EXPECT_EQ(n->code, std::optional<std::string>(c.code)) << label;
      EXPECT_EQ(n->level, c.level) << label;
      // The notice prefers the task's description. An unlisted task has none, so the summary from
      // the finish takes its place.
      EXPECT_EQ(n->text, listed ? "build" : "all done") << label;
    }
  }
}

struct OutputCase {
  const char* label;
  int64_t ended_ago;  // < 0: running
  // The id asked for. The card holds only "t", so "u" must be reported as unknown.
  std::string task_id;
  std::string answer;
};

TEST(ActorBackground, TaskOutputWindow) {
  const OutputCase cases[] = {
      {"running", -1, "t", "text:so far"},
      {"ended 599,999 ms ago", 599'999, "t", "text:so far"},
      {"ended 600,000 ms ago", 600'000, "t", "no background task t"},
      {"unknown task", -1, "u", "no background task u"},
  };
  for (const auto& c : cases) {
    Rig r;
    const int64_t now = tw::now_ms();
    const auto id = idle_agent(r, [&](auto& s) {
      std::optional<int64_t> end;
      if (c.ended_ago >= 0) end = now - c.ended_ago;
      // The status stays "running" even in the cases with an end time, so the window has to go by
      // the end time and not by the status.
      s.background = {{"t", "shell", "build", 1, std::nullopt, std::string("running"), end, std::string("so far")}};
    });
    auto a = Actor::load(r.ctx, id);
    std::function<Task<std::string>()> body = [&]() -> Task<std::string> {
      auto make = [&](Reply<tw_protocol::rpc::TaskOutput> r) {
        return Command(actor::cmd::TaskOutput{c.task_id, std::nullopt, std::move(r)});
      };
      auto op = ask<tw_protocol::rpc::TaskOutput>(a.get(), make);
      auto got = co_await std::move(op);
      // The prefix sets a delivered text apart from an error message, so the two can share one
      // expected string.
      if (auto* out = std::get_if<tw_protocol::rpc::TaskOutput>(&got)) co_return "text:" + out->text;
      co_return error_of(got);
    };
    // The clock must not move during the run: a single millisecond would push the 599,999 ms case
    // over the limit.
    EXPECT_EQ(r.run(body, 0ns), c.answer) << c.label;
  }
  // Without a live actor the stored card answers.
  Rig r;
  const int64_t ended_at = tw::now_ms() - 1000;
  const auto id = idle_agent(r, [&](auto& s) {
    s.background = {{"t", "shell", "build", 1, std::nullopt, std::string("completed"), ended_at, std::string("done")}};
  });
  std::function<Task<std::string>()> body = [&]() -> Task<std::string> {
    auto op = r.manager->task_output(id, "t", std::nullopt);
    co_return (co_await std::move(op)).text;
  };
  EXPECT_EQ(r.run(body), "done");
}

struct StopCase {
  const char* label;
  bool ended;
  // Empty means that no program is started at all, which is a different refusal from a program
  // that can't stop tasks.
  std::optional<DriverKind> driver;
  // Empty means that the stop was accepted. It then also requires the control request in the
  // driver's log.
  std::string answer;
};

TEST(ActorBackground, StopTask) {
  const StopCase cases[] = {
      {"an ended task", true, DriverKind::claude, "no running background task t"},
      {"no program", false, std::nullopt, "the agent is not running"},
      {"a Codex program", false, DriverKind::codex, "this agent has no background tasks to stop"},
      {"Claude Code", false, DriverKind::claude, ""},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.driver) r.fakes->script.kind = *c.driver;
    const auto id = idle_agent(r, [&](auto& s) {
      std::optional<int64_t> end;
      // The status below stays "running", so the refusal has to come from the end time alone, even
      // with a live program that could stop tasks.
      if (c.ended) end = 5;
      s.background = {{"t", "shell", "build", 1, std::nullopt, std::string("running"), end, std::nullopt}};
    });
    auto a = Actor::load(r.ctx, id);
    std::function<Task<std::string>()> body = [&]() -> Task<std::string> {
      // Starts the program without a turn, because stopping a task needs a live program but no
      // message.
      if (c.driver) co_await a->ensure_driver();
      auto make = [](Reply<Unit> r) { return Command(actor::cmd::StopTask{"t", std::move(r)}); };
      auto op = ask<Unit>(a.get(), make);
      auto got = co_await std::move(op);
      co_await a->stop_driver(AgentStatus::Closed);
      co_return error_of(got);
    };
    EXPECT_EQ(r.run(body), c.answer) << c.label;
    const auto calls = r.fakes->log->all();
    // The request is compared as text, so the order of its keys matters. A refused stop must not
    // reach the program at all.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), R"(control:{"subtype":"stop_task","task_id":"t"})"),
              c.answer.empty() ? 1 : 0)
        << c.label;
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
