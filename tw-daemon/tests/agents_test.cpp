// The agent manager and the actor, against a real store and hub, a scripted
// driver and a virtual clock.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-daemon/tests/fake_driver.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using namespace std::chrono_literals;
using actor::Actor;
using tw_agent::ProviderEvent;
namespace ev = tw_protocol::rpc::event;
namespace tl = tw_protocol::timeline;

// ---- Titles -------------------------------------------------------------------------

TEST(AgentTitle, FirstNonBlankLineCutAtSixtyCharacters) {
  const std::string sixty(60, 'a');
  // Sixty euro signs are 180 bytes in UTF-8, so this text shows that the limit counts characters,
  // not bytes, and that a cut does not split one.
  const std::string euro60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\u20ac";
    return s;
  }();
  // Blank lines before the first text are skipped, and spaces and a carriage return around that
  // line are dropped. Exactly 60 characters stay as they are, while 61 become 60 plus an ellipsis,
  // which makes the longest title 61 characters.
  struct Case {
    std::string prompt, want;
  } cases[] = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"\n  hello world  \r\nsecond", "hello world"},
      {sixty, sixty},
      {sixty + "b", sixty + "\u2026"},
      {euro60, euro60},
      {euro60 + "x", euro60 + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_prompt(c.prompt), c.want) << c.prompt;
}

// ---- The manager ---------------------------------------------------------------------

TEST(AgentManagerPage, LimitsAndFlags) {
  Rig r;
  const auto id = r.add_agent();
  // More items than the largest page holds, so that even a request for 5000 is cut and still
  // reports older ones. Sequence and position both equal i, which makes the expected ranges easy
  // to work out.
  for (int i = 1; i <= 1200; ++i)
    r.ctx->store.upsert_item(tl::TimelineItem{"i" + std::to_string(i), id, uint64_t(i), uint64_t(i), std::nullopt,
                                              1, 1, tl::KindError{"e"}, std::nullopt});
  // Both bounds are exclusive positions: before 5 gives items 1 to 4, and after 1195 gives 1196 to
  // 1200. No limit means 200 items, 0 is raised to 1 and 5000 is lowered to 1000. With no bound
  // the page is the newest one, hence nothing newer; after 0 with limit 10 gives items 1 to 10, so
  // there is nothing older but more to come.
  struct Case {
    std::optional<int64_t> before, after;
    std::optional<uint32_t> limit;
    size_t items;
    bool older, newer;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 200, true, false},
      {std::nullopt, std::nullopt, 0u, 1, true, false},
      {std::nullopt, std::nullopt, 5000u, 1000, true, false},
      {5, std::nullopt, std::nullopt, 4, false, true},
      {std::nullopt, 0, 10u, 10, false, true},
      {std::nullopt, 1195, std::nullopt, 5, true, false},
  };
  for (const auto& c : cases) {
    auto p = r.manager->page(id, c.before, c.after, c.limit);
    EXPECT_EQ(p.items.size(), c.items);
    EXPECT_EQ(p.has_older, c.older);
    EXPECT_EQ(p.has_newer, c.newer);
    // The highest sequence covers the whole agent, not the page, so it is 1200 even for the page
    // that ends at item 4.
    EXPECT_EQ(p.max_seq, 1200u);
  }
  // An unknown agent is an empty page with sequence 0, whereas asking for its card is an error.
  auto none = r.manager->page("ghost", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.max_seq, 0u);
  EXPECT_THROW(r.manager->get("ghost"), tw::Error);
}

TEST(AgentManagerCreate, RepeatsTitlesModelsAndRefusals) {
  Rig r;
  auto rx = r.ctx->hub.subscribe();
  tw_protocol::agent::AgentSpec spec;
  // The spaces around the folder are to be trimmed, and the empty model below is to be stored as
  // no model at all.
  spec.cwd = "  " + r.dir.path().string() + " ";
  spec.mode = tw_agent::AccessMode::Ask;
  spec.model = "";
  // The request id is fixed, so running this function a second time is a repeat of the same
  // request. The spec is captured by reference and must stay unchanged between the two runs.
  std::function<Task<tw_protocol::agent::AgentSummary>()> create = [&]() {
    return r.manager->create(spec, {}, std::string("fix the bug\nmore"), std::nullopt, "req-1");
  };
  // The returned card already shows the effects of the first message, so create comes back after
  // the message has gone through the actor, not just after the row was written.
  auto a = r.run(create);
  EXPECT_EQ(a.title, "fix the bug");
  EXPECT_EQ(a.cwd, r.dir.path().string());
  EXPECT_EQ(a.model, std::nullopt);
  EXPECT_EQ(a.short_name, "Fix the bug");  // the first message names the agent
  // The first message started a turn and left the queue.
  EXPECT_TRUE(a.queued.empty());
  EXPECT_EQ(a.status, AgentStatus::Running);
  // The repeat finds the same agent; the first message reaches it once.
  auto again = r.run(create);
  EXPECT_EQ(again.id, a.id);
  EXPECT_TRUE(r.ctx->store.queued(a.id).empty());
  const auto calls = r.fakes->log->all();
  // Counted in the driver's log, not in the timeline: a repeat that sent the prompt again would be
  // noticed here even if the stored item were merely overwritten.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "send:fix the bug\nmore"), 1);
  // The first message takes its id from the request id plus "-prompt", so a repeat leads to the
  // same item and not to a second one.
  ASSERT_TRUE(r.ctx->store.item(a.id, "req-1-prompt").has_value());
  EXPECT_EQ(of<ev::AgentUpsert>(drain(rx)).front().agent.id, a.id);

  // A blank prompt without images queues nothing and starts no actor; a
  // blank spec title counts as absent.
  spec.title = "   ";
  // Captures the same spec, so it sees the blank title set just above. With the prompt blank too,
  // there is nothing to take a title from.
  std::function<Task<tw_protocol::agent::AgentSummary>()> blank = [&]() {
    return r.manager->create(spec, {}, std::string("  \n "), std::nullopt, "req-2");
  };
  auto b = r.run(blank);
  EXPECT_EQ(b.title, "");
  EXPECT_TRUE(b.queued.empty());
  // No message means no turn: the agent is stored as closed and waits there until something is
  // sent to it.
  EXPECT_EQ(b.status, AgentStatus::Closed);
  EXPECT_FALSE(r.manager->is_live(b.id));

  // A user title is stored and locks the short name.
  spec.title = " Mine ";
  std::function<Task<tw_protocol::agent::AgentSummary>()> titled = [&]() {
    return r.manager->create(spec, {}, std::nullopt, std::nullopt, "req-3");
  };
  auto c = r.run(titled);
  // The title is kept with its surrounding spaces, unlike the folder; a title made of spaces alone
  // was dropped above. It also goes unaltered into the short name.
  EXPECT_EQ(c.title, " Mine ");
  EXPECT_EQ(c.short_name, std::optional<std::string>(" Mine "));

  struct Refusal {
    std::string cwd;
    std::optional<std::string> model;
    std::string want;
  } refusals[] = {
      {(r.dir / "missing").string(), std::nullopt, "folder does not exist: " + (r.dir / "missing").string()},
      {"/", std::nullopt, "choose a project folder: / is too broad for an agent"},
      {r.dir.path().string(), std::string("-bad"), "invalid provider model"},
  };
  // Every refusal gets a request id of its own, from req-10 on. With a used id the call would
  // count as a repeat and return the earlier agent without checking the spec.
  int n = 10;
  for (const auto& f : refusals) {
    spec.cwd = f.cwd;
    spec.model = f.model;
    const std::string req = "req-" + std::to_string(n++);
    std::function<Task<std::string>()> refused = [&]() -> Task<std::string> {
      try {
        { auto op = r.manager->create(spec, {}, std::string("x"), std::nullopt, req); co_await std::move(op); }
      } catch (const tw::Error& e) {
        co_return std::string(e.message());
      }
      co_return std::string("created");
    };
    // Searches for the wanted text within the message, so the error may say more. A create that
    // wrongly succeeds yields "created" and fails the same check.
    EXPECT_NE(r.run(refused).find(f.want), std::string::npos) << f.want;
  }
}

// Fifty concurrent updates of one idle agent reach one actor and all stay.
TEST(AgentManagerCall, ConcurrentUpdatesAllKept) {
  Rig r;
  // The title starts out empty so that its final length equals the number of updates that were
  // kept.
  const auto id = r.add_agent([](auto& c) { c.title = ""; });
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // Room for 64 entries is more than the 50 tasks need, so no task waits on the channel to
    // report that it is done.
    auto [done_tx, done_rx] = tw::sync::channel<int>(64);
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 50; ++i) {
      // The manager, id and sender are parameters and not captures: the lambda object is gone at
      // the end of this statement, while the coroutine keeps its parameters in its own frame.
      tw::spawn(ex, [](AgentManager* m, std::string id, tw::sync::Sender<int> done) -> Task<void> {
        std::function<Command(Reply<Unit>)> build = [](Reply<Unit> rep) {
          // Appends to whatever title the actor holds at that moment. Two updates working from the
          // same old title would lose one letter.
          return update_cmd([](auto& s) { s.title += "x"; }, std::move(rep));
        };
        { auto op = m->call<Unit>(id, std::move(build)); co_await std::move(op); }
        { auto op = done.send(1); co_await std::move(op); }
      }(r.manager.get(), id, done_tx), "update");
    }
    // Waits for all fifty tasks; leaving earlier would let the title be read while updates were
    // still under way.
    for (int i = 0; i < 50; ++i) co_await done_rx.recv();
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(r.manager->get(id).title, std::string(50, 'x'));
  EXPECT_TRUE(r.manager->is_live(id));
}

// Commands left in the channel of an ending actor go to a fresh actor; a
// `Close` among them is answered at once.
TEST(AgentManagerCall, LeftoverCommandsRedispatched) {
  Rig r;
  const auto id = r.add_agent();
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // Takes the actor's own channel and writes to it directly, since going through the manager
    // would give no hold on what lies in the channel together.
    auto tx = r.manager->actor(id);
    auto [c1, c1rx] = tw::sync::oneshot<actor::Result<Unit>>();
    auto [u, urx] = tw::sync::oneshot<actor::Result<Unit>>();
    auto [c2, c2rx] = tw::sync::oneshot<actor::Result<Unit>>();
    // Queued together: none is served before all three are in.
    { auto op = tx.send(Command(actor::cmd::Close{std::move(c1)})); co_await std::move(op); }
    { auto op = tx.send(update_cmd([](auto& s) { s.title = "after"; }, std::move(u))); co_await std::move(op); }
    { auto op = tx.send(Command(actor::cmd::Close{std::move(c2)})); co_await std::move(op); }
    // Awaited results go into named locals before they are checked.
    auto closed1 = co_await c1rx.recv();
    // This update sat behind the Close that ended its actor, so a result here shows that it was
    // moved on to another actor and not dropped with the channel.
    auto updated = co_await urx.recv();
    auto closed2 = co_await c2rx.recv();
    EXPECT_TRUE(closed1.has_value());
    EXPECT_TRUE(updated && std::holds_alternative<Unit>(*updated));
    // Just the arrival of a reply is checked. A second Close left unanswered would keep its caller
    // waiting forever.
    EXPECT_TRUE(closed2.has_value());
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(r.manager->get(id).title, "after");
  EXPECT_TRUE(r.manager->is_live(id));  // the update started a fresh actor
}

// After a removal, a send has to fail by naming the agent and must leave nothing behind, neither a
// card nor a message waiting for an agent that no longer exists.
TEST(AgentManagerCall, RemovedAgentStartsNoActor) {
  Rig r;
  const auto id = r.add_agent();
  std::function<Task<std::string>()> body = [&]() -> Task<std::string> {
    { auto op = r.manager->update(id, [](auto& s) { s.title = "live"; }); co_await std::move(op); }
    { auto op = r.manager->remove(id); co_await std::move(op); }
    try {
      { auto op = r.manager->send(id, "hi", {}, "m-1", std::nullopt); co_await std::move(op); }
    } catch (const tw::Error& e) {
      co_return std::string(e.message());
    }
    co_return std::string("sent");
  };
  // The caught text is compared as a whole, so a send that went through ("sent") or failed for
  // another reason is told apart.
  EXPECT_EQ(r.run(body), "no agent " + id);
  EXPECT_FALSE(r.ctx->store.agent(id));
  EXPECT_TRUE(r.ctx->store.pending_messages(id).empty());
}

// ---- Writes of the card beside a live actor ----------------------------------------

// An idle agent whose actor has just finished a turn reported by the scripted
// driver.
std::string after_a_turn(Rig& r) {
  r.fakes->script.answer_in_send = true;
  const auto id = r.add_agent([](auto& s) {
    s.status = AgentStatus::Idle;
    s.short_name = "Named";
  });
  std::function<Task<int>()> turn = [&]() -> Task<int> {
    { auto op = r.manager->send(id, "hello", {}, "u1", std::nullopt); co_await std::move(op); }
    tw::Timer t(co_await boost::asio::this_coro::executor);
    // The turn is reported inside send, but the count on the card may follow a little later. The
    // loop gives it up to 2 s, and the check after the run reports a turn that never came.
    for (int i = 0; i < 200 && r.manager->get(id).usage.turns == 0; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return 0;
  };
  r.run(turn);
  // EXPECT and not ASSERT, because this function returns a value and a failing ASSERT would leave
  // through a plain return.
  EXPECT_EQ(r.manager->get(id).usage.turns, 1u);
  EXPECT_TRUE(r.manager->is_live(id));
  return id;
}

// The row written by someone other than the actor while it is live: what
// an archive that lost the race with a closing actor, or a followed
// session title, does.
void write_beside(Rig& r, const std::string& id, const std::function<void(AgentSummary&)>& change) {
  // Reads, changes and writes the whole row through the store, past the manager. A live actor is
  // therefore left holding a card from before the change.
  auto card = r.ctx->store.agent(id)->first;
  change(card);
  r.ctx->store.update_agent(card);
}

// The actor writes the whole card on every save and at each turn's end; a
// title or archived time stored beside it stays unless the actor changed
// that field itself.
TEST(ActorCard, ChangesStoredBesideTheActorSurviveItsWrites) {
  // A case is a write from outside, then something the actor does, then the archived time and
  // title the card must end up with. The title "t" is the one the rig's agents begin with.
  struct Case {
    const char* name;
    std::function<void(AgentSummary&)> outside;
    // What the live actor does next (it ends with the agent still live or closed).
    std::function<Task<void>(Rig&, const std::string&)> then;
    std::optional<int64_t> archived_at;
    std::string title;
  };
  auto close = [](Rig& r, const std::string& id) -> Task<void> {
    auto op = r.manager->close(id);
    co_await std::move(op);
  };
  auto another_turn = [](Rig& r, const std::string& id) -> Task<void> {
    { auto op = r.manager->send(id, "again", {}, "u2", std::nullopt); co_await std::move(op); }
    tw::Timer t(co_await boost::asio::this_coro::executor);
    // Waits for two turns, since after_a_turn has already made the first.
    for (int i = 0; i < 200 && r.manager->get(id).usage.turns < 2; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  };
  // The archived time was stored behind the actor's back, so on the actor's own card this reset
  // may look like no change at all. It must still clear the stored value.
  auto unarchive_by_actor = [](Rig& r, const std::string& id) -> Task<void> {
    std::function<Command(Reply<Unit>)> build = [](Reply<Unit> rep) {
      return update_cmd([](auto& s) { s.archived_at.reset(); }, std::move(rep));
    };
    auto op = r.manager->call<Unit>(id, std::move(build));
    co_await std::move(op);
  };
  // Sets the very title the agent had before "Outside" was stored. Comparing the card with the
  // actor's earlier one would find no difference, yet the actor's explicit rename has to win over
  // the stored title.
  auto rename_by_actor = [](Rig& r, const std::string& id) -> Task<void> {
    std::function<Command(Reply<Unit>)> build = [](Reply<Unit> rep) {
      return update_cmd([](auto& s) { s.title = "t"; }, std::move(rep));
    };
    auto op = r.manager->call<Unit>(id, std::move(build));
    co_await std::move(op);
  };
  // The same outside archive ends in two ways: closing the actor keeps the 1234, whereas a new
  // message or an explicit reset removes it. Likewise "Outside" lives through a turn but not
  // through a rename.
  const Case cases[] = {
      {"archived while the actor closes", [](auto& s) { s.archived_at = 1234; }, close, 1234, "t"},
      {"title followed, then a turn ends", [](auto& s) { s.title = "Outside"; }, another_turn, std::nullopt,
       "Outside"},
      {"the actor's own unarchive wins", [](auto& s) { s.archived_at = 1234; }, unarchive_by_actor, std::nullopt,
       "t"},
      {"a message unarchives", [](auto& s) { s.archived_at = 1234; }, another_turn, std::nullopt, "t"},
      {"renamed back by the actor", [](auto& s) { s.title = "Outside"; }, rename_by_actor, std::nullopt, "t"},
  };
  for (const auto& c : cases) {
    Rig r;
    const auto id = after_a_turn(r);
    write_beside(r, id, c.outside);
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await c.then(r, id);
      co_return 0;
    };
    r.run(body);
    const auto card = r.manager->get(id);
    EXPECT_EQ(card.archived_at, c.archived_at) << c.name;
    EXPECT_EQ(card.title, c.title) << c.name;
  }
}

// `close` returns once the actor has made its last write and left the
// registry: the stored card is then the manager's to change, and no later
// write of the old actor undoes the change.
TEST(AgentManagerClose, ReturnsAfterTheActorsLastWrite) {
  Rig r;
  const auto id = after_a_turn(r);
  // Subscribed after the first turn, so the events seen below come from the close and from what
  // follows it.
  auto rx = r.ctx->hub.subscribe();
  // While the actor runs the stored card is its own.
  EXPECT_FALSE(r.manager->update_closed(id, [](auto& s) { s.title = "refused"; }));
  // The refused change must not have been applied in part: the title is still the rig's "t".
  EXPECT_EQ(r.manager->get(id).title, "t");
  std::function<Task<int>()> body = [&]() -> Task<int> {
    { auto op = r.manager->close(id); co_await std::move(op); }
    // Checked with no wait after close returns, which is the point of the test: the caller may act
    // on the card at once.
    EXPECT_FALSE(r.manager->is_live(id));
    // Empties the subscription, so that the drain after the run holds nothing but later events.
    // The last card published up to here must already be the closed one.
    const auto ups = of<ev::AgentUpsert>(drain(rx));
    EXPECT_FALSE(ups.empty());
    // The emptiness is tested with an if because ASSERT uses a plain return, which is not allowed
    // in a coroutine, and back() on an empty vector is undefined.
    if (!ups.empty()) {
      EXPECT_EQ(ups.back().agent.status, AgentStatus::Closed);
    }
    EXPECT_TRUE(r.manager->update_closed(id, [](auto& s) { s.archived_at = 99; }));
    // Time for anything the old actor still had to write.
    tw::Timer t(co_await boost::asio::this_coro::executor);
    // Three seconds of virtual time; a delayed write of the old actor would show as an extra event
    // or as a lost archived time.
    t.expires_after(3s);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return 0;
  };
  r.run(body);
  const auto later = of<ev::AgentUpsert>(drain(rx));
  ASSERT_EQ(later.size(), 1u);  // the archive's own
  // Event and stored card are both checked, since a late write could change one without the other.
  EXPECT_EQ(later[0].agent.archived_at, std::optional<int64_t>(99));
  EXPECT_EQ(r.manager->get(id).archived_at, std::optional<int64_t>(99));
  EXPECT_FALSE(r.manager->is_live(id));
}

// Card changes of a live agent go to its actor, so the program and the card
// agree; without an actor they change the stored card and start none.
TEST(AgentManagerUpdate, LiveAgentsThroughTheActorOthersStored) {
  Rig r;
  const auto live = after_a_turn(r);
  const auto stored = r.add_agent();
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // Both agents get the same two calls, so any difference afterwards comes from whether an actor
    // was running.
    for (const auto& id : {live, stored}) {
      { auto op = r.manager->set_mode(id, tw_agent::AccessMode::ReadOnly); co_await std::move(op); }
      { auto op = r.manager->update(id, [](auto& s) { s.title = "Renamed"; }); co_await std::move(op); }
    }
    co_return 0;
  };
  r.run(body);
  for (const auto& id : {live, stored}) {
    EXPECT_EQ(r.manager->get(id).mode, tw_agent::AccessMode::ReadOnly) << id;
    EXPECT_EQ(r.manager->get(id).title, "Renamed") << id;
  }
  // The calls must not change who is live: the running actor stays, and the stored agent gets none
  // for a mere change of its card.
  EXPECT_TRUE(r.manager->is_live(live));
  EXPECT_FALSE(r.manager->is_live(stored));
  const auto calls = r.fakes->log->all();
  // Two agents changed mode but one program was told, namely that of the live agent. The other
  // finds the mode on its card when it next starts.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_mode:read_only"), 1);
}

// ---- The loop: idle stop and tick -----------------------------------------------------

struct IdleCase {
  // The idle limit given to the rig; 0 is not "never" but the shortest limit, one minute, as the
  // first case shows.
  uint64_t minutes;
  // Applied through an update command once the driver runs, so the actor itself makes the change
  // that its idle rule then looks at.
  std::function<void(tw_protocol::agent::AgentSummary&)> state;
  std::chrono::seconds poke_at;  // 0: none
  // Chooses what happens at poke_at: an event from the provider or a command from a client.
  bool poke_is_event;
  std::optional<std::chrono::seconds> stop_after;  // none: never within 900 s
};

TEST(ActorLoop, IdleStop) {
  auto idle = [](auto& s) { s.status = AgentStatus::Idle; };
  // Two identical pokes at 30 s part the rules: the command leaves the stop at 60 s, while the
  // event restarts the count, 30 + 60 = 90 s. An agent waiting for input, or one with a background
  // task still running, is not stopped at all.
  IdleCase cases[] = {
      {0, idle, 0s, false, 60s},
      {5, idle, 0s, false, 300s},
      {0, idle, 30s, false, 60s},  // a command does not postpone it
      {0, idle, 30s, true, 90s},   // an event does
      {0, [](auto& s) { s.status = AgentStatus::NeedsInput; }, 0s, false, std::nullopt},
      {0,
       [](auto& s) {
         s.status = AgentStatus::Idle;
         // Neither an end state nor an end time is given, so this task counts as running and keeps
         // the otherwise idle agent open.
         s.background.push_back({"t1", "shell", "build", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
       },
       0s, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig r(c.minutes);
    const auto id = r.add_agent();
    std::function<Task<std::optional<std::chrono::nanoseconds>>()> body =
        [&]() -> Task<std::optional<std::chrono::nanoseconds>> {
      auto a = Actor::load(r.ctx, id);
      // The driver has to be up before the loop starts, because its shutdown time is what the test
      // measures.
      co_await a->ensure_driver();
      // The test makes the channel itself and holds its sender, so it can end the actor later by
      // dropping that sender.
      auto [tx, rx] = tw::sync::channel<Command>(64);
      auto ex = co_await boost::asio::this_coro::executor;
      bool ended = false;
      // The actor and receiver go in as parameters and live in the coroutine's frame, but ended
      // refers to a local of the body. The body must therefore not return before the flag is set.
      tw::spawn(ex, [](std::shared_ptr<Actor> a, actor::CommandReceiver rx, bool& ended) -> Task<void> {
        { auto op = Actor::run(std::move(a), std::move(rx)); co_await std::move(op); }
        ended = true;
      }(a, std::move(rx), ended), "actor");
      auto [rep, reprx] = tw::sync::oneshot<actor::Result<Unit>>();
      { auto op = tx.send(update_cmd(c.state, std::move(rep))); co_await std::move(op); }
      // The reply shows that the state is in force, so the time taken next is the true start of
      // the idle period.
      co_await reprx.recv();
      const auto t0 = tw::SteadyClock::now();
      r.h.set_step(1s);  // virtual time stood still until here
      tw::Timer t(ex);
      if (c.poke_at.count() > 0) {
        t.expires_after(c.poke_at);
        co_await t.async_wait(boost::asio::use_awaitable);
        if (c.poke_is_event) {
          { auto op = r.fakes->last->events.send(ProviderEvent::Notice{"n", "poke", tl::NoticeLevel::Info}); co_await std::move(op); }
        } else {
          auto [rep2, rep2rx] = tw::sync::oneshot<actor::Result<Unit>>();
          { auto op = tx.send(Command(actor::cmd::SetMode{tw_agent::AccessMode::Auto, std::move(rep2)})); co_await std::move(op); }
          co_await rep2rx.recv();
        }
      }
      // Looks once per virtual second and gives up at 900 s, which lets the cases that never stop
      // come to an end.
      while (!ended && tw::SteadyClock::now() - t0 < 900s) {
        t.expires_after(1s);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      std::optional<std::chrono::nanoseconds> stopped;
      // Must be read before the sender is dropped below, because ending the actor that way can
      // shut the driver down too and would look like an idle stop.
      if (r.fakes->log->shutdown_at) stopped = *r.fakes->log->shutdown_at - t0;
      { auto drop = std::move(tx); }  // ends an actor that is still running
      // Waits for the actor's task to finish, as it still writes to ended, a local of this
      // coroutine.
      while (!ended) {
        t.expires_after(1s);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return stopped;
    };
    // The step of zero holds the virtual clock still during setup; the body switches to steps of
    // one second when the measured period begins.
    auto stopped = r.run(body, 0ns);
    if (!c.stop_after) {
      // No recorded stop is what is wanted here; a recorded time of 900 s or more is accepted as
      // well.
      EXPECT_FALSE(stopped && *stopped < 900s) << "minutes " << c.minutes;
      continue;
    }
    ASSERT_TRUE(stopped) << "minutes " << c.minutes;
    // One second of slack on either side, because the clock moves in steps of one second and the
    // stop can fall between two of them.
    EXPECT_GE(*stopped, *c.stop_after - 1s);
    EXPECT_LE(*stopped, *c.stop_after + 1s);
    EXPECT_EQ(r.ctx->store.agent(id)->first.status, AgentStatus::Closed);
  }
}

TEST(ActorLoop, EndedTasksLeaveTheCardAfterTenMinutes) {
  Rig r;
  tw::VirtualClock* clock = &r.h.clock;
  const int64_t now = tw::now_ms();
  const auto id = r.add_agent([&](auto& s) {
    s.status = AgentStatus::Idle;
    // The task ended 599,999 ms ago, one millisecond short of ten minutes, so the first tick must
    // leave it in place.
    s.background.push_back({"t1", "shell", "build", 1, std::nullopt, std::string("completed"), now - 599'999,
                            std::nullopt});
  });
  auto rx = r.ctx->hub.subscribe();
  auto a = Actor::load(r.ctx, id);
  ASSERT_EQ(a->summary().background.size(), 1u);
  a->tick();
  EXPECT_EQ(a->summary().background.size(), 1u);
  // A tick that changes nothing publishes nothing; otherwise clients would get the same card over
  // and over.
  EXPECT_TRUE(drain(rx).empty());
  // One millisecond later the age is exactly 600,000 ms, and that already counts as ten minutes.
  clock->set_wall_ms(now + 1);
  a->tick();
  EXPECT_TRUE(a->summary().background.empty());
  // Dropping the task is a real change of the card: it gets a new update time and is published
  // once.
  EXPECT_EQ(a->summary().updated_at, now + 1);
  EXPECT_EQ(of<ev::AgentUpsert>(drain(rx)).size(), 1u);
}

// ---- Streaming text ---------------------------------------------------------------

TEST(ActorStreaming, CoalescedDeltasRebuildTheStoredText) {
  Rig r;
  const auto id = r.add_agent();
  auto rx = r.ctx->hub.subscribe();
  auto a = Actor::load(r.ctx, id);
  a->on_text_delta("k", false, "");
  EXPECT_TRUE(drain(rx).empty());  // an empty delta makes nothing

  a->on_text_delta("k", false, "Hello");  // first delta: flushed at once
  // No actor loop runs in this test, so time passes by hand and flush_at merely tells when a loop
  // would have flushed.
  r.h.clock.advance(10ms);
  a->on_text_delta("k", false, ", wor");  // inside the window: armed
  ASSERT_TRUE(a->flush_at());
  const auto armed = *a->flush_at();
  r.h.clock.advance(10ms);
  a->on_text_delta("k", false, "ld");  // leaves the deadline
  // Later text does not push the deadline back. If it did, a steady stream of short deltas could
  // put off the flush without end.
  EXPECT_EQ(*a->flush_at(), armed);
  r.h.clock.advance(40ms);
  // Stands in for the loop at the deadline: 60 ms have passed since the first delta, and ", wor"
  // and "ld" go out as one piece.
  a->flush_text();
  a->on_text_done("k", false, std::nullopt);

  auto events = drain(rx);
  auto timeline = of<ev::Timeline>(events);
  auto deltas = of<ev::TextDelta>(events);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].delta, "Hello");
  EXPECT_EQ(deltas[1].delta, ", world");
  std::string rebuilt;
  uint64_t last_seq = 0;
  for (const auto& d : deltas) {
    // The offset is the length of the text sent so far, 0 for "Hello" and 5 for ", world", so a
    // client can tell whether it has missed a piece.
    EXPECT_EQ(d.offset, rebuilt.size());
    rebuilt += d.delta;
    // Deltas take sequence numbers of their own, which lets them be put in order among the other
    // events.
    EXPECT_GT(d.seq, last_seq);
    last_seq = d.seq;
  }
  ASSERT_EQ(timeline.size(), 2u);  // created (empty, streaming) and final; flushes send none
  const auto& first = timeline[0].items.at(0);
  const auto& final_item = timeline[1].items.at(0);
  // The final item replaces the first in place: same id, position and creation time, so it does
  // not move in the timeline. Its sequence alone goes up, past that of the last delta.
  EXPECT_EQ(first.id, final_item.id);
  EXPECT_EQ(first.pos, final_item.pos);
  EXPECT_EQ(first.created_at, final_item.created_at);
  EXPECT_GT(final_item.seq, last_seq);
  auto stored = r.ctx->store.item(id, final_item.id);
  ASSERT_TRUE(stored);
  auto* msg = stored->kind.get_if<tl::KindAssistantMessage>();
  ASSERT_TRUE(msg);
  // Three views must agree: the deltas joined by a client, the stored text, and the preview on the
  // card.
  EXPECT_EQ(msg->text, rebuilt);
  EXPECT_FALSE(msg->streaming);
  EXPECT_EQ(a->summary().preview, std::optional<std::string>("Hello, world"));
}

// The cap counts what waits for the flush too.
TEST(ActorStreaming, CapCountsPendingText) {
  Rig r;
  const auto id = r.add_agent();
  auto rx = r.ctx->hub.subscribe();
  auto a = Actor::load(r.ctx, id);
  const std::string big(actor::kTextCap - 44, 'a');
  a->on_text_delta("k", false, big);  // flushed at once
  // 44 bytes are left below the cap. The first 30 fit and leave 14; 20 more do not fit and are
  // dropped whole, not cut; 14 fill the cap exactly; after that even one byte is refused. A
  // dropped delta does not close the item, so a shorter one may still follow.
  struct Step {
    std::string delta;
    bool kept;
  } steps[] = {{std::string(30, 'b'), true}, {std::string(20, 'c'), false}, {std::string(14, 'd'), true},
               {"e", false}};
  // The clock stands still, so these pieces wait together for one flush. A cap that looked at
  // flushed text alone would accept all four.
  for (const auto& s : steps) a->on_text_delta("k", false, s.delta);  // all inside one window
  a->flush_text();
  auto deltas = of<ev::TextDelta>(drain(rx));
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1].delta, std::string(30, 'b') + std::string(14, 'd'));
  // Worked through: the second delta starts at the cap minus 44 and is 30 + 14 = 44 long.
  EXPECT_EQ(deltas[1].offset + deltas[1].delta.size(), actor::kTextCap);
  // A first delta above the cap makes the item and is dropped itself.
  a->on_text_delta("k2", true, std::string(actor::kTextCap + 1, 'x'));
  a->flush_text();
  auto events = drain(rx);
  EXPECT_EQ(of<ev::Timeline>(events).size(), 1u);
  EXPECT_TRUE(of<ev::TextDelta>(events).empty());
}

// A real store failure latches: nothing more is stored or published.
TEST(ActorStreaming, StoreFailureLatches) {
  Rig r;
  const auto id = r.add_agent();
  auto a = Actor::load(r.ctx, id);
  a->on_text_delta("k", false, "one");
  // A second connection to the same database file removes the table, so the actor's next write
  // fails with an error from SQLite itself and not with a simulated one.
  auto raw = store::testing::open_raw((r.dir / "tarnwell.db").string());
  raw.exec("DROP TABLE timeline_items;");
  auto rx = r.ctx->hub.subscribe();
  // Moves past the flush window, so that the next delta is written at once and meets the failure
  // inside this very call.
  r.h.clock.advance(100ms);
  a->on_text_delta("k", false, "two");  // the flush fails
  ASSERT_TRUE(a->storage_error());
  EXPECT_EQ(a->summary().status, AgentStatus::Error);
  // The one thing published is the card with the failure, which the store could not take.
  const auto told = drain(rx);
  // Exactly one event: the text "two" must not be published, since it was never stored and clients
  // would hold text that a reload does not show.
  ASSERT_EQ(told.size(), 1u);
  const auto* card = std::get_if<ev::AgentUpsert>(&told[0].kind);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->agent.status, AgentStatus::Error);
  EXPECT_EQ(card->agent.last_error.value_or(""), "storage unavailable: " + *a->storage_error());
  EXPECT_EQ(r.manager->get(id).status, AgentStatus::Error);
  // With the table back, the latched actor still writes nothing.
  raw.exec(
      "CREATE TABLE timeline_items (agent_id TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, item_json TEXT "
      "NOT NULL, pos INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (agent_id, id));");
  // Both ways of writing an item are tried, followed by streamed text. The table would take them
  // again, so their absence shows the latch at work and not the old failure.
  a->commit_new("notice-x", tl::KindNotice{tl::NoticeLevel::Info, "c", "t"});
  a->commit_upsert("notice-y", tl::KindNotice{tl::NoticeLevel::Info, "c", "t"});
  r.h.clock.advance(100ms);
  a->on_text_delta("k", false, "three");
  a->flush_text();
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(r.ctx->store.item(id, "notice-x"));
  // storage_ok throws while the latch is set. It is caught by hand because the opening of the
  // message is checked too.
  try {
    a->storage_ok();
    FAIL();
  } catch (const tw::Error& e) {
    EXPECT_EQ(std::string(e.message()).rfind("storage unavailable: ", 0), 0u);
  }
}

// ---- Driver lifecycle -------------------------------------------------------------

TEST(ActorDriver, StartOptions) {
  // The cases cover when a stored session is resumed, what happens to unusable settings, and what
  // a job agent gets in addition.
  struct Case {
    std::string label;
    std::function<void(tw_protocol::agent::AgentSummary&)> edit;
    std::optional<std::string> instructions;
    std::optional<std::string> baseline;
    std::optional<std::string> want_resume;
    bool want_no_questions;
    bool want_baseline;
  } cases[] = {
      {"fresh session ref, no turns", [](auto& s) { s.session_ref = "s-1"; }, std::nullopt, std::nullopt,
       std::nullopt, false, false},
      {"resumed after a turn",
       [](auto& s) {
         s.session_ref = "s-1";
         // One finished turn is what makes the session worth resuming: the case above has the same
         // reference with no turns and starts afresh.
         s.usage.turns = 1;
       },
       "  \n ", "not json", std::string("s-1"), false, false},
      {"job agent", [](auto& s) { s.job_id = "job-1"; }, "Be brief.", std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    Rig r;
    const auto id = r.add_agent(c.edit, c.instructions);
    // The cost baseline is a setting kept under the agent's id. Text that does not parse is
    // treated as no baseline, and the start goes on without it.
    if (c.baseline) r.ctx->store.set_setting("claude_cost_baseline:" + id, *c.baseline);
    auto a = Actor::load(r.ctx, id);
    std::function<Task<int>()> start = [&]() -> Task<int> {
      co_await a->ensure_driver();
      co_await a->stop_driver(AgentStatus::Closed);
      co_return 0;
    };
    r.run(start);
    ASSERT_EQ(r.fakes->log->starts.size(), 1u) << c.label;
    const auto& o = r.fakes->log->starts[0];
    EXPECT_EQ(o.resume, c.want_resume) << c.label;
    EXPECT_EQ(o.no_questions, c.want_no_questions) << c.label;
    EXPECT_EQ(o.cost_baseline.has_value(), c.want_baseline) << c.label;
    EXPECT_EQ(o.agent_id, id);
    EXPECT_EQ(o.cwd, r.dir.path());
    EXPECT_EQ(o.program, r.dir / "bin" / "claude");
    const std::string& text = *o.instructions;
    // The fixed text makes up the last 289 bytes of the instructions, so its starting position
    // plus 289 is the full length. Anything added after it would break this sum.
    EXPECT_EQ(text.rfind("The person follows this conversation on a phone app.") + 289, text.size()) << c.label;
    // The agent's own instructions come first, ahead of the fixed text.
    EXPECT_EQ(text.find("Be brief.") == 0, c.instructions == std::optional<std::string>("Be brief."));
    EXPECT_EQ(text.find("scheduled routine") != std::string::npos, c.want_no_questions);
    // Instructions made of white space count as none and must not leave a blank stretch in the
    // text.
    EXPECT_EQ(text.find("  \n "), std::string::npos);
  }
}

TEST(ActorDriver, FailedStartsAndStopOrder) {
  {
    Rig r(60, false);  // no program installed
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    std::function<Task<std::string>()> start = [&]() -> Task<std::string> {
      try {
        co_await a->ensure_driver();
      } catch (const tw::Error& e) {
        co_return std::string(e.message());
      }
      co_return std::string("started");
    };
    EXPECT_EQ(r.run(start), "claude CLI is not installed or not on PATH");
    EXPECT_EQ(a->summary().status, AgentStatus::Closed);  // unchanged: the check comes before "starting"
  }
  {
    Rig r;
    // The start would take 30 s, longer than the actor is willing to wait, so the timeout has to
    // end it first.
    r.fakes->script.start_delay = 30s;
    // These events come in during a start that then times out. The model list must be learned all
    // the same, which the search for "m9" below confirms.
    r.fakes->script.on_start = {ProviderEvent::Models{{{"m9", "M9", {}, std::nullopt, true}}},
                                ProviderEvent::Notice{"x", "dropped", tl::NoticeLevel::Info}};
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    std::function<Task<std::string>()> start = [&]() -> Task<std::string> {
      const auto t0 = tw::SteadyClock::now();
      try {
        co_await a->ensure_driver();
      } catch (const tw::Error& e) {
        // The failure must fall between 20 s and 30 s: not before the limit, and not as late as
        // the scripted start would have ended.
        EXPECT_GE(tw::SteadyClock::now() - t0, 20s);
        EXPECT_LT(tw::SteadyClock::now() - t0, 30s);  // the start itself would take 30 s
        co_return std::string(e.message());
      }
      co_return std::string("started");
    };
    // Steps of 500 ms let the virtual clock run through the wait without real time passing.
    EXPECT_EQ(r.run(start, 500ms), "provider startup timed out");
    EXPECT_EQ(a->summary().status, AgentStatus::Error);
    EXPECT_EQ(a->summary().last_error, std::optional<std::string>("provider startup timed out"));
    bool learned = false;
    for (const auto& p : r.ctx->providers->list())
      for (const auto& m : p.models) learned = learned || m.id == "m9";
    EXPECT_TRUE(learned);
  }
  {
    // Stopping keeps an error; running background tasks end as stopped.
    Rig r;
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await a->ensure_driver();
      { auto op = a->on_event(ProviderEvent::TextDelta{"k", "partial", false}); co_await std::move(op); }
      { auto op = a->on_event(ProviderEvent::Error{"boom"}); co_await std::move(op); }
      // The error is set before the stop asks for Closed, and the stored status must still be
      // Error, or the reason for the failure would vanish from the card.
      a->set_status(AgentStatus::Error, std::string("boom"));
      co_await a->stop_driver(AgentStatus::Closed);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(r.fakes->log->all().back(), "shutdown");
    EXPECT_FALSE(a->has_driver());
    auto stored = r.ctx->store.agent(id)->first;
    EXPECT_EQ(stored.status, AgentStatus::Error);
    auto page = r.manager->page(id, std::nullopt, std::nullopt, std::nullopt);
    bool finished = false;
    // The half-written message keeps its text and is no longer marked as streaming; left open, it
    // would look to clients as if more were coming.
    for (const auto& it : page.items)
      if (auto* m = it.kind.get_if<tl::KindAssistantMessage>()) finished = m->text == "partial" && !m->streaming;
    EXPECT_TRUE(finished);
  }
}

TEST(ActorDriver, SetModeAndSetModel) {
  Rig r;
  r.fakes->script.set_model_applies = false;
  const auto id = r.add_agent([](auto& s) { s.model = "opus"; });
  auto rx = r.ctx->hub.subscribe();
  auto a = Actor::load(r.ctx, id);
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_await a->ensure_driver();
    // Passes commands to the actor one at a time and waits for each to be handled, so the restart
    // flag can be checked between them.
    auto serve = [](Actor* a, Command c) -> Task<void> {
      auto op = a->on_command(std::move(c));
      co_await std::move(op);
    };
    auto [m1, m1rx] = tw::sync::oneshot<actor::Result<Unit>>();
    { auto op = serve(a.get(), Command(actor::cmd::SetMode{tw_agent::AccessMode::Auto, std::move(m1)})); co_await std::move(op); }
    EXPECT_FALSE(a->restart_driver());  // ask → auto does not cross read-only
    auto [m2, m2rx] = tw::sync::oneshot<actor::Result<Unit>>();
    { auto op = serve(a.get(), Command(actor::cmd::SetMode{tw_agent::AccessMode::ReadOnly, std::move(m2)})); co_await std::move(op); }
    // Entering read-only cannot be done on the running program alone, so the actor marks the
    // driver for a restart. The flag is set here, but the restart itself is not part of this test.
    EXPECT_TRUE(a->restart_driver());
    // The same model and effort: no notice.
    auto [s1, s1rx] = tw::sync::oneshot<actor::Result<Unit>>();
    { auto op = serve(a.get(), Command(actor::cmd::SetModel{std::string("opus"), std::nullopt, std::move(s1)})); co_await std::move(op); }
    // Choosing the model already in use is a success and not an error, though it changes nothing.
    auto same = co_await s1rx.recv();
    EXPECT_TRUE(same && std::holds_alternative<Unit>(*same));
    auto [s2, s2rx] = tw::sync::oneshot<actor::Result<Unit>>();
    { auto op = serve(a.get(), Command(actor::cmd::SetModel{std::string("sonnet"), std::string("high"), std::move(s2)})); co_await std::move(op); }
    auto [s3, s3rx] = tw::sync::oneshot<actor::Result<Unit>>();
    { auto op = serve(a.get(), Command(actor::cmd::SetModel{std::string("nope"), std::nullopt, std::move(s3)})); co_await std::move(op); }
    auto refused = co_await s3rx.recv();
    // An unknown model comes back as an error in the reply, so the caller learns of it while the
    // actor carries on.
    EXPECT_TRUE(refused && std::holds_alternative<tw::Error>(*refused));
    co_await a->stop_driver(AgentStatus::Closed);
    co_return 0;
  };
  r.run(body);
  auto notices = std::vector<std::string>{};
  for (const auto& t : of<ev::Timeline>(drain(rx)))
    if (auto* n = t.items.at(0).kind.get_if<tl::KindNotice>()) notices.push_back(n->text);
  // Three model commands leave one notice: the repeated model and the refused one add none. The
  // notice shows the model's display name followed by the effort.
  EXPECT_EQ(notices, std::vector<std::string>{"Sonnet \u00b7 high"});
  auto calls = r.fakes->log->all();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_model:sonnet/high"), 1);
  auto stored = r.ctx->store.agent(id)->first;
  // The refused model came last and must not have replaced "sonnet" on the stored card.
  EXPECT_EQ(stored.model, std::optional<std::string>("sonnet"));
  EXPECT_EQ(stored.mode, tw_agent::AccessMode::ReadOnly);
}

}  // namespace

}  // namespace TW_UNIT_ID
