// Moving an agent to another provider (refusals, a switch now or at the end
// of the running turn, the notice and the hand-off turn) and naming it from
// its first message, against the scripted driver, a real store and a
// virtual clock.
#include <gtest/gtest.h>

#include "tw-daemon/tests/agent_rig.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using actor::Actor;
using tw_agent::ProviderEvent;
namespace tl = tw_protocol::timeline;

// Hands the command straight to the actor's on_command, with no channel or actor loop between, so
// the switch is worked on within the caller's own task. A reply that never comes turns into an
// error value instead of an exception, so callers handle one result type.
Task<actor::Result<bool>> switch_to(Actor* a, tw_agent::Provider p, bool now) {
  auto [tx, rx] = tw::sync::oneshot<actor::Result<bool>>();
  Command c(actor::cmd::SwitchProvider{std::move(p), std::nullopt, std::nullopt, now, std::move(tx)});
  auto op = a->on_command(std::move(c));
  co_await std::move(op);
  auto got = co_await rx.recv();
  if (!got) co_return tw::Error("no reply");
  co_return std::move(*got);
}

// Folds the three possible results into one word or message, so that a case table can compare
// refusals and successes alike: true is "applied", false is "pending", and an error gives its own
// text.
std::string outcome(const actor::Result<bool>& r) {
  if (auto* e = std::get_if<tw::Error>(&r)) return e->message();
  return std::get<bool>(r) ? "applied" : "pending";
}

// Dereferences the parse result unchecked, so the id must be one that parses. It serves for
// "claude" and "codex" as well as for ACP ids.
tw_agent::Provider acp(const char* id) { return *tw_agent::Provider::parse(id); }

// Reads one page with the default limit, which is enough for the few items of these tests.
// Filtering on the code keeps other notices out of the comparison.
std::vector<std::string> notices(Rig& r, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& it : r.manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
    if (auto* n = it.kind.get_if<tl::KindNotice>())
      if (n->code == "provider_changed") out.push_back(n->text);
  return out;
}

TEST(ActorSwitch, RefusalsAndAnIdleSwitch) {
  struct Case {
    const char* label;
    const char* from;  // the agent's provider
    const char* to;
    const char* want;
  };
  // Sameness is judged by the whole id: "one" to "one" is refused, while "one" to "two" is a real
  // switch although both are ACP agents.
  const Case cases[] = {
      {"same provider", "claude", "claude", "same provider: change the model instead"},
      {"same ACP id", "one", "one", "same provider: change the model instead"},
      {"missing program", "claude", "codex", "codex is not installed on this computer"},
      {"another ACP id", "one", "two", "applied"},
      {"to an ACP agent", "claude", "one", "applied"},
  };
  for (const auto& c : cases) {
    Rig r(60, true, {"one", "two"});
    const auto id = r.add_agent([&](auto& s) {
      s.provider = acp(c.from);
      s.status = AgentStatus::Idle;
      // An old session is put on the card so that the check further down can show it gone: the new
      // provider must not try to resume it.
      s.session_ref = "old-session";
    });
    // Gives the hand-off turn something to quote; with an empty timeline there would be no
    // conversation to carry over.
    r.ctx->store.upsert_item(tl::TimelineItem{"u1", id, 1, 1, std::nullopt, 1, 1,
                                              tl::KindUserMessage{"fix the bug", 0, std::nullopt}, std::nullopt});
    auto a = Actor::load(r.ctx, id);
    std::string got;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      auto op = switch_to(a.get(), acp(c.to), false);
      auto result = co_await std::move(op);
      got = outcome(result);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(got, c.want) << c.label;
    // A refusal has to leave no trace: the old provider stays on the card and the driver log is
    // empty, so nothing was started or stopped on the way to the error.
    if (got != "applied") {
      EXPECT_EQ(a->summary().provider, acp(c.from)) << c.label;
      EXPECT_TRUE(r.fakes->log->all().empty()) << c.label;
      continue;
    }
    // Read from the store, not from the actor, which shows that the switch was saved. The agent
    // was idle before, so Running comes from the hand-off turn the switch itself began.
    const auto card = r.ctx->store.agent(id)->first;
    EXPECT_EQ(card.provider, acp(c.to)) << c.label;
    EXPECT_FALSE(card.session_ref) << c.label;
    EXPECT_EQ(card.status, AgentStatus::Running) << c.label;
    // The word "default" stands for the model, since switch_to passes none: claude to one gives
    // "claude → one · default".
    EXPECT_EQ(notices(r, id), std::vector<std::string>{fmt::format("{} → {} · default", c.from, c.to)}) << c.label;
    const auto calls = r.fakes->log->all();
    // No shutdown is among the calls, because the idle agent never had a driver running here;
    // compare the running case in the next test.
    ASSERT_EQ(calls.size(), 2u) << c.label;
    EXPECT_EQ(calls[0], "start") << c.label;
    const std::string from_name = std::string(c.from) == "claude" ? "Claude Code" : "Agent " + std::string(c.from);
    // Finding the text at position 0 is a starts-with check, so the conversation after this
    // opening is free to vary.
    EXPECT_EQ(calls[1].rfind(fmt::format("send:You are taking over this conversation from another coding agent "
                                         "({}); you are Agent {}.",
                                         from_name, c.to),
                             0),
              0u)
        << c.label << ": " << calls[1];
    EXPECT_NE(calls[1].find("## Conversation so far\n[user] fix the bug"), std::string::npos) << c.label;
    // The hand-off text is no user message of the timeline.
    size_t users = 0;
    for (const auto& it : r.manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
      users += it.kind.get_if<tl::KindUserMessage>() != nullptr;
    EXPECT_EQ(users, 1u) << c.label;
  }
}

// With a turn running, both values of now answer "pending" and the switch happens at the turn's
// end. All that now adds is an interrupt to bring that end sooner.
TEST(ActorSwitch, WhileRunningWaitsForTheTurn) {
  for (const bool now : {false, true}) {
    Rig r(60, true, {"one"});
    const auto id = r.add_agent([](auto& s) { s.status = AgentStatus::Idle; });
    auto a = Actor::load(r.ctx, id);
    std::string got;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      auto start = a->ensure_driver();
      co_await std::move(start);
      // The turn is started by a hand-fed event. Without it the agent would be idle and the switch
      // would apply at once, as in the test above.
      auto turn = a->on_event(ProviderEvent{ProviderEvent::TurnStarted{}});
      co_await std::move(turn);
      auto op = switch_to(a.get(), acp("one"), now);
      auto result = co_await std::move(op);
      got = outcome(result);
      // Between the request and the turn's end the card must still name the old provider, since
      // its driver is the one finishing the turn.
      EXPECT_TRUE(a->pending_switch());
      EXPECT_EQ(a->summary().provider, tw_agent::Provider::claude());
      tl::TurnSummary s;
      s.outcome = now ? tl::TurnOutcome::Interrupted : tl::TurnOutcome::Completed;
      // The pending switch is carried out while this event is handled, so the checks after the run
      // need no further waiting.
      auto end = a->on_event(ProviderEvent{ProviderEvent::TurnEnded{s}});
      co_await std::move(end);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(got, "pending") << now;
    EXPECT_FALSE(a->pending_switch()) << now;
    EXPECT_EQ(a->summary().provider, acp("one")) << now;
    auto calls = r.fakes->log->all();
    const bool interrupted = std::find(calls.begin(), calls.end(), "interrupt") != calls.end();
    EXPECT_EQ(interrupted, now);
    // Guards the index arithmetic below: with fewer than three calls, size minus 3 would wrap
    // around.
    ASSERT_GE(calls.size(), 3u);
    // The order matters: the old driver is shut down before the new one starts, and the hand-off
    // text is the first thing the new one gets.
    EXPECT_EQ(calls[calls.size() - 3], "shutdown") << now;
    EXPECT_EQ(calls[calls.size() - 2], "start") << now;
    EXPECT_EQ(calls.back().rfind("send:You are taking over", 0), 0u) << now;
    EXPECT_EQ(notices(r, id), std::vector<std::string>{"claude → one · default"}) << now;
  }
}

TEST(ActorNaming, FirstMessageNamesTheAgent) {
  for (const bool ask_model : {false, true}) {
    Rig r;
    r.ctx->config.short_names_model = ask_model;
    // The Claude program notes each call and is logged in; its naming run answers.
    const auto log = r.dir / "calls";
    // The script appends its first argument to the log on each run, then answers "auth" with a
    // logged-in state and anything else with the name. The mode 0755 is needed for it to be
    // executable.
    tw::write_file_atomic(r.dir / "bin" / "claude",
                          "#!/bin/sh\necho \"$1\" >> '" + log.string() +
                              "'\nif [ \"$1\" = auth ]; then echo '{\"loggedIn\":true}'; else echo 'Giriş Sayfası Düzeltme'; fi\n",
                          0755);
    const auto other = r.add_agent([](auto& s) { s.short_name = "Login"; });
    const auto id = r.add_agent([](auto& s) { s.status = AgentStatus::Idle; });
    std::function<Task<int>()> body = [&]() -> Task<int> {
      auto op = r.manager->send(id, "login sayfasını düzelt", {}, "u1", std::nullopt);
      co_await std::move(op);
      // The naming task runs on its own; give it time to finish.
      tw::Timer t(co_await boost::asio::this_coro::executor);
      // Up to 3000 waits of 10 ms, 30 s on the timer. With ask_model off the loop is skipped, as
      // no later name is expected.
      for (int i = 0; i < 3000 && ask_model; ++i) {
        if (r.ctx->store.agent(id)->first.short_name == "Giriş Sayfası Düzeltme") break;
        t.expires_after(10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return 0;
    };
    r.run(body);
    (void)other;
    const auto stored = r.ctx->store.agent(id)->first.short_name;
    // Without the model the name is the message itself with its first letter raised; with it, the
    // program's answer has replaced that.
    EXPECT_EQ(stored, ask_model ? "Giriş Sayfası Düzeltme" : "Login sayfasını düzelt") << ask_model;
    EXPECT_EQ(std::filesystem::exists(log), ask_model) << ask_model;
    if (ask_model) {
      // One login check and one naming run, in that order; a repeated run would leave more lines.
      EXPECT_EQ(tw::read_file(log), "auth\n-p\n");
    }
  }
}

// A driver that reports a whole turn from inside `send` (which runs on the
// actor's own task) must not stall the next turn: a receive that lost the
// actor's race once left the event channel refusing buffered sends, so the
// second turn's first event waited for a receiver that was the sender.
TEST(ActorTurnsInSend, SecondSendAfterATurnReportedInsideSend) {
  Rig r;
  r.fakes->script.answer_in_send = true;
  const auto id = r.add_agent([](auto& s) {
    s.status = AgentStatus::Idle;
    s.short_name = "Named";
  });
  // Counts the stored turn summaries, so a turn counts once its end has been written to the
  // timeline.
  auto turns = [&] {
    size_t n = 0;
    for (const auto& it : r.manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
      n += it.kind.get_if<tl::TurnSummary>() != nullptr;
    return n;
  };
  std::function<Task<void>()> body = [&]() -> Task<void> {
    tw::Timer t(co_await boost::asio::this_coro::executor);
    for (int k = 1; k <= 3; ++k) {
      auto op = r.manager->send(id, "message " + std::to_string(k), {}, "u" + std::to_string(k), std::nullopt);
      const bool queued = co_await std::move(op);
      // False means the message began a turn at once. That holds because the loop below waits for
      // turn k to be stored before the next send.
      EXPECT_FALSE(queued) << k;
      // Waits at most 200 times 10 ms, so a missing turn shows up as a wrong count and not as an
      // endless loop.
      for (int i = 0; i < 200 && turns() < size_t(k); ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
  };
  // Sixty seconds bound the whole exchange, which turns a stalled send into a failed check instead
  // of a test that never ends.
  std::function<Task<bool>()> bounded = [&]() -> Task<bool> {
    auto op = tw_agent::within(std::chrono::seconds(60), body());
    co_return co_await std::move(op);
  };
  EXPECT_TRUE(r.run(bounded)) << "a send hung";
  EXPECT_EQ(turns(), 3u);
  EXPECT_EQ(r.manager->get(id).status, AgentStatus::Idle);
}

}  // namespace

}  // namespace TW_UNIT_ID
