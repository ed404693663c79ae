// An actor driving the real Claude Code (tests/peers) against a loopback
// stand-in of its model service.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-daemon/tests/peer_context.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/agents/naming.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/trust.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::peer;
using namespace std::chrono_literals;
using actor::Actor;
using actor::Command;
using actor::Unit;
using tw::Task;
using tw_protocol::agent::AgentStatus;
namespace fs = std::filesystem;

// Processes whose working folder is `dir` (the agent program and its
// children), each as "pid state ppid pgrp: command line" for the failure text.
std::vector<std::string> processes_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the iterator over a missing /proc starts at its end, so the result is an
  // empty list and not an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders are the names made of digits alone; "self" or "meminfo" is passed over here.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    // An unreadable or vanished link gives an empty path, which does not equal `dir`. The kernel
    // reports the resolved absolute path, so `dir` must be spelled that way too, and a child that
    // has moved to another folder is not found.
    if (fs::read_symlink(e.path() / "cwd", ec2) != dir) continue;
    std::string stat, cmd;
    try {
      stat = tw::read_file(e.path() / "stat");
      cmd = tw::read_file(e.path() / "cmdline");
    } catch (const tw::Error&) {
      continue;  // gone meanwhile
    }
    // The kernel separates the arguments with NUL bytes, which would cut or garble the failure
    // text.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // After the command name in parentheses: state, parent, group.
    const auto close = stat.rfind(')');
    // The command name may itself hold spaces or parentheses, so the split starts after the last
    // ')'. For "42 (a b) S 1 42" the fields are "S", "1" and "42"; without a ')' the three strings
    // stay empty.
    std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 1));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    out.push_back(fmt::format("{} {} {} {}: {}", name, state, ppid, pgrp, cmd.substr(0, 200)));
  }
  return out;
}

std::string listed(const std::vector<std::string>& processes) { return fmt::format("{}", fmt::join(processes, "; ")); }

// Runs coroutines on a runtime of real time, for tests whose waits are
// bounded in real time.
struct RealTime {
  tw::Runtime rt{2, 2};
  template <class T>
  T run(std::function<Task<T>()> f) {
    auto fut = boost::asio::co_spawn(rt.io(), f(), boost::asio::use_future);
    // An io_context that has run out of work counts as stopped, and poll() would then do nothing.
    // The restart lets one RealTime serve several run() calls in a row, as the tests with two
    // agents need.
    rt.io().restart();
    // This thread drives the runtime itself: poll() runs what is ready without blocking, and the
    // short sleep comes only when nothing was, so the loop neither spins nor delays ready work.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (rt.io().poll() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Also rethrows what the coroutine threw, so a tw::Error inside a test body reaches the test.
    return fut.get();
  }
};

// Waits (real time, at most 60 s) until the agent's timeline holds `turns` turn ends.
Task<bool> wait_turns(std::shared_ptr<AgentManager> manager, std::string id, size_t turns) {
  // Counts over the whole timeline at each check, so earlier turns are included: the end of an
  // agent's second turn is awaited with `turns` = 2, not 1.
  auto ended = [&] {
    size_t n = 0;
    for (const auto& it : manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
      n += it.kind.get_if<tw_protocol::timeline::TurnSummary>() != nullptr;
    return n >= turns;
  };
  tw::Timer t(co_await boost::asio::this_coro::executor);
  // 6000 waits of 10 ms make up the 60 s. The condition is checked before the first wait, so turns
  // that have already ended cost no delay.
  for (int i = 0; i < 6000 && !ended(); ++i) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // Asked once more because the turn may have ended during the last wait, after the loop's final
  // check.
  co_return ended();
}

// Counts failed turns as well as completed ones. The full-disk test relies on this: it waits for
// two ends, of which the first is a failure.
size_t turn_ends(AgentManager& manager, const std::string& id) {
  size_t n = 0;
  for (const auto& it : manager.page(id, std::nullopt, std::nullopt, std::nullopt).items)
    n += it.kind.get_if<tw_protocol::timeline::TurnSummary>() != nullptr;
  return n;
}

// The texts of the agent's assistant messages in timeline order; every one
// must be final (a streamed text left open shows as "(streaming) " and its text).
std::vector<std::string> final_answers(AgentManager& manager, const std::string& id) {
  auto items = manager.page(id, std::nullopt, std::nullopt, std::nullopt).items;
  // `pos` is the item's place from its first write. The write that closes a streamed answer
  // therefore does not move it behind items that came later.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  std::vector<std::string> out;
  // An answer left open gets the prefix so that it fails a comparison with the expected texts even
  // when its words are complete.
  for (const auto& it : items)
    if (const auto* m = it.kind.get_if<tw_protocol::timeline::KindAssistantMessage>())
      out.push_back((m->streaming ? "(streaming) " : "") + m->text);
  return out;
}

// Throws the event away: the waits below need just the wake-up and then look at the state
// themselves. The receiver is borrowed and must outlive the wait.
Task<void> next_event(hub::Receiver* rx) { co_await rx->recv(); }

// Waits until `done()` holds, checking again whenever the hub publishes and,
// with `recheck`, at least that often (for what the hub does not announce,
// such as a file a program writes); false when `limit` passes first.
Task<bool> hub_until(hub::Receiver* rx, std::function<bool()> done, std::chrono::nanoseconds limit,
                     std::optional<std::chrono::nanoseconds> recheck = std::nullopt) {
  // One deadline for the whole wait. A limit counted anew at each event would let a busy hub
  // stretch the wait without end.
  const auto until = tw::SteadyClock::now() + limit;
  // The receiver must have been subscribed before the awaited action began. An event published
  // between this check and the next recv then lies in the receiver and wakes the loop at once, so
  // no change is slept through.
  while (!done()) {
    const auto left = until - tw::SteadyClock::now();
    if (left <= std::chrono::nanoseconds(0)) co_return false;
    // The wait is the shorter of what is left and `recheck`: with 119 s left and a recheck of 20
    // ms it is 20 ms, with 5 ms left it is 5 ms. Running out of this wait is no failure by itself;
    // the loop goes round and the deadline decides.
    auto op = next_event(rx);
    (void)co_await tw::within(recheck ? std::min(left, *recheck) : left, std::move(op));
  }
  co_return true;
}

// Waits until the agent's timeline holds `turns` turn ends.
Task<bool> hub_turns(std::shared_ptr<AgentManager> manager, hub::Receiver* rx, std::string id, size_t turns,
                     std::chrono::nanoseconds limit) {
  // The predicate holds its own copies of manager, id and count, because it is kept in the waiting
  // coroutine and called again after each wake-up.
  auto op = hub_until(rx, [manager, id, turns] { return turn_ends(*manager, id) >= turns; }, limit);
  co_return co_await std::move(op);
}

// Waits for `turns` turn ends (at most two minutes), then closes the agent;
// true when the turns ended in time.
Task<bool> turns_then_close(std::shared_ptr<AgentManager> manager, hub::Receiver* rx, std::string id, size_t turns) {
  // The agent is closed even when the turns did not end in time, so a failed test leaves no
  // running program behind for later ones. `done` is taken before the close, so a turn end that
  // closing might write cannot turn a timeout into a success.
  auto wait = hub_turns(manager, rx, id, turns, std::chrono::minutes(2));
  const bool done = co_await std::move(wait);
  auto closing = manager->close(id);
  co_await std::move(closing);
  co_return done;
}

// Sends `text`, waits until the timeline holds `turns` turn ends, then
// closes the agent; true when the turns ended in time.
Task<bool> turn_then_close(std::shared_ptr<AgentManager> manager, std::string id, std::string text,
                           std::string message_id, size_t turns) {
  // `turns` is the total on the timeline, not the number since this message; the callers pass 1
  // for a new agent. The wait polls on a timer and needs no hub receiver, unlike turns_then_close.
  auto sent = manager->send(id, std::move(text), {}, std::move(message_id), std::nullopt);
  co_await std::move(sent);
  auto wait = wait_turns(manager, id, turns);
  const bool done = co_await std::move(wait);
  auto closing = manager->close(id);
  co_await std::move(closing);
  co_return done;
}

// One way for a running agent to end, with the label that tells the two rounds of the test apart
// in its failure texts.
struct EndCase {
  const char* label;
  bool by_close;  // else the idle stop
};

// Drives an Actor without a manager: start the program, run the command loop, wait for the session
// to be stored, then end it by a command or by idleness. Either way no process may be left in the
// work folder and the stored card must read Closed. Each round builds its own harness, folders and
// database, so the second starts from nothing the first left.
TEST(ActorPeer, RealClaudeStartsAndLeavesNoProcess) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  for (const EndCase c : {EndCase{"close", true}, EndCase{"idle stop", false}}) {
    tw_agent_test::Harness h;
    tw::TempDir dir("tw-actor-peer");
    const fs::path work = dir / "work";
    const fs::path home = dir / "home";
    fs::create_directories(work);
    fs::create_directories(home);
    tw_agent_test::ModelService service;
    // No message is sent in this test, so the service has no conversation to answer; starting and
    // stopping must work although each request gets a 404.
    service.answer = [](const std::string&, const std::string&) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
    boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
    const providers::ProvidersConfig pcfg = claude_against(acceptor.local_endpoint().port());
    config::Config cfg;
    cfg.idle_agent_minutes = 0;
    auto ctx = real_context(h, pcfg, home, dir / "tarnwell.db", cfg);

    tw_protocol::agent::AgentSummary card;
    card.id = tw::uuid_v7();
    card.cwd = work.string();
    card.mode = tw_agent::AccessMode::Ask;
    card.status = AgentStatus::Closed;
    // The card has to be stored before the next step, because Actor::load is given just its id.
    ctx->store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);

    auto a = Actor::load(ctx, card.id);
    // The driver is started before the command loop exists. A program that fails to start then
    // shows up here as a tw::Error with the round's label, and not as an actor that quietly ended.
    std::function<Task<int>()> start = [&]() -> Task<int> {
      co_await a->ensure_driver();
      co_return 0;
    };
    try {
      h.run(start, 0ns);  // real time: the program takes its own time to start
    } catch (const tw::Error& e) {
      FAIL() << c.label << ": " << e.report();
    }
    // Shows that processes_in can see the program at all. Without this the empty list expected at
    // the end would prove nothing.
    EXPECT_FALSE(processes_in(work).empty()) << c.label;
    // The sender is held until the end of the round. A closed channel could be a reason of its own
    // for the actor to finish, and the idle round must show that idleness was the cause.
    auto [tx, rx] = tw::sync::channel<Command>(64);
    bool ended = false;
    // The coroutine takes its data as parameters, which live in its frame; captures would die with
    // this temporary lambda while the actor still runs. `ended` stays a reference to a local of
    // this round, so the round must not finish before the actor does.
    tw::spawn(h.rt.executor(), [](std::shared_ptr<Actor> a, actor::CommandReceiver rx, bool& ended) -> Task<void> {
      { auto op = Actor::run(std::move(a), std::move(rx)); co_await std::move(op); }
      ended = true;
    }(a, std::move(rx), ended), "actor");

    // The session the program announced reaches the stored card.
    std::function<Task<bool>()> session = [&]() -> Task<bool> {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      // At most 20000 waits of 10 ms, that is 200 s of the harness's clock. The session is
      // announced by the program in its own time, so the store is asked again after each wait.
      for (int i = 0; i < 20000; ++i) {
        if (ctx->store.agent(card.id)->first.session_ref) co_return true;
        t.expires_after(10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return false;
    };
    EXPECT_TRUE(h.run(session, 10ms)) << c.label;

    // `tx` is a structured binding, which some compilers do not let a plain [&] capture; the init
    // capture gives the lambda an ordinary reference to it.
    std::function<Task<int>()> end = [&, &tx = tx]() -> Task<int> {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      if (c.by_close) {
        auto [reply, reply_rx] = tw::sync::oneshot<actor::Result<Unit>>();
        { auto op = tx.send(Command(actor::cmd::Close{std::move(reply)})); co_await std::move(op); }
        co_await reply_rx.recv();
      } else {
        // The idle round sends one harmless command that sets the card to Idle and then stays
        // silent. From here on the end has to come from the actor itself.
        auto [reply, reply_rx] = tw::sync::oneshot<actor::Result<Unit>>();
        { auto op = tx.send(Command(actor::cmd::Update{[](auto& s) { s.status = AgentStatus::Idle; }, std::move(reply)})); co_await std::move(op); }
        co_await reply_rx.recv();
      }
      // The reply says that the command was handled, which need not be the moment the loop
      // finished. `ended` is set after Actor::run has returned, so the process check below sees
      // the final state.
      while (!ended) {
        t.expires_after(1s);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return 0;
    };
    // The idle round takes steps of 5 s, so the wait for the stop costs little real time. The
    // close round keeps to 5 ms, since it has no long wait to skip.
    h.run(end, c.by_close ? std::chrono::nanoseconds(5ms) : std::chrono::nanoseconds(5s));
    EXPECT_TRUE(ended) << c.label;
    const auto left = processes_in(work);
    EXPECT_TRUE(left.empty()) << c.label << ": " << listed(left);
    EXPECT_EQ(ctx->store.agent(card.id)->first.status, AgentStatus::Closed) << c.label;
    acceptor.close();
    { auto drop = std::move(tx); }
  }
}

// ---- A whole turn through the manager ------------------------------------------------

namespace tl = tw_protocol::timeline;

// The model service's answers: the first request of the conversation gets a
// Bash call that creates a file; the request carrying the call's result, and
// every later one, gets a closing text.
std::string text_answer(const std::string& id, const std::string& text) {
  return tw_agent_test::messages::text(id, {text});
}

std::string answer(const std::string& request_line, const std::string& body) {
  // The command makes one new file in the work folder, the single change the turn's summary is
  // later expected to list as added.
  return tw_agent_test::messages::make_the_file(request_line, body, "echo made > made.txt", {}, {"Made it."});
}

// Runs a command; true when it exited 0.
bool run_git(const fs::path& dir, const std::string& args) {
  // The folder stands in single quotes, so its path must hold none; `args` goes to the shell as
  // written. A missing git gives a non-zero status and so counts as false, like any failed
  // command.
  const std::string cmd = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Follows one agent through a turn with a tool call, an idle stop and a second message. The second
// half depends on the first: the program has to be gone before the message, so that the reply can
// come only from a newly started one, and the session id saved from the first turn must still be
// the card's at the end.
TEST(ActorPeer, RealClaudeTurnThroughTheManager) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  // Virtual time that follows real time while the system waits, so the
  // program and git run within their usual limits; the idle stop's hour is
  // skipped by a larger step.
  tw_agent_test::Harness h;
  tw::TempDir dir("tw-actor-turn");
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  fs::create_directories(work);
  fs::create_directories(home);
  // The committed README gives the folder a known starting state, against which made.txt is the
  // one difference.
  tw::write_file_atomic(work / "README", "hello\n", 0644);
  ASSERT_TRUE(run_git(work, "init -q"));
  ASSERT_TRUE(run_git(work, "add README"));
  // Name and email are given on the command line because a commit fails on a machine where git has
  // no identity configured.
  ASSERT_TRUE(run_git(work, "-c user.name=t -c user.email=t@example.com commit -q -m first"));

  tw_agent_test::ModelService service;
  service.answer = answer;
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  const providers::ProvidersConfig pcfg = claude_against(acceptor.local_endpoint().port());
  config::Config cfg;
  cfg.short_names_model = false;
  cfg.idle_agent_minutes = 1;
  auto ctx = real_context(h, pcfg, home, dir / "tarnwell.db", cfg);
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);
  // Two receivers, because reading takes an event out of its receiver: `waker` is used up by the
  // waits, while `rx` keeps the whole record from before the agent was made for the check of the
  // published turn end.
  auto rx = ctx->hub.subscribe();
  auto waker = ctx->hub.subscribe();

  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::claude(), work.string(), tw_agent::AccessMode::Full,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string id;
  std::function<Task<bool>()> first = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    id = (co_await std::move(made)).id;
    auto sent = manager->send(id, "make the file", {}, "u1", std::nullopt);
    const bool queued = co_await std::move(sent);
    // False says that the message was not put in the queue: with no turn running it is taken at
    // once.
    EXPECT_FALSE(queued);
    auto wait = hub_turns(manager, &waker, id, 1, 120s);
    co_return co_await std::move(wait);
  };
  ASSERT_TRUE(h.run(first, 1ms));

  auto items = manager->page(id, std::nullopt, std::nullopt, std::nullopt).items;
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<std::string> kinds;
  for (const auto& it : items) kinds.emplace_back(it.kind.tag());
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "tool_call", "assistant_message", "turn_ended"}))
      << fmt::format("{}", fmt::join(kinds, " "));
  ASSERT_FALSE(items.empty());
  const auto* summary = items.back().kind.get_if<tl::TurnSummary>();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->outcome, tl::TurnOutcome::Completed);
  EXPECT_TRUE(summary->input_tokens.has_value());
  // The assertion's text adds whether the file list was complete, how many changes were unknown
  // and the agent's stored change setting, which tells a missed file from tracking that did not
  // finish.
  ASSERT_EQ(summary->files.size(), 1u) << "complete " << summary->files_complete.value_or(false) << ", unknown "
                                       << summary->files_unknown.value_or(0) << ", "
                                       << ctx->store.setting(changes::setting_key(id)).value_or("-");
  EXPECT_EQ(summary->files[0].path, "made.txt");
  EXPECT_EQ(summary->files[0].change, tl::FileChangeKind::Added);
  for (const auto& it : items)
    if (const auto* call = it.kind.get_if<tl::ToolCall>()) {
      EXPECT_EQ(call->status, tl::ToolStatus::Completed);
    }
  EXPECT_TRUE(fs::exists(work / "made.txt"));
  auto card = manager->get(id);
  EXPECT_EQ(card.usage.turns, 1u);
  EXPECT_GT(card.usage.input_tokens, 0u);
  EXPECT_TRUE(card.session_ref.has_value());
  bool published = false;
  // Looks at the first item of each timeline event, so a turn end counts if it was published at
  // the head of its event. at(0) throws on an event without items, which would fail the test too.
  while (auto r = rx.try_recv())
    if (r->is_event())
      if (auto* t = std::get_if<tw_protocol::rpc::event::Timeline>(&r->event->event.kind))
        published |= t->items.at(0).kind.get_if<tl::TurnSummary>() != nullptr;
  EXPECT_TRUE(published);

  // With nothing to do for the idle limit the program is stopped; the next
  // message starts it again on the same session.
  std::function<Task<bool>()> idle = [&]() -> Task<bool> {
    tw::Timer t(co_await boost::asio::this_coro::executor);
    // Up to 600 waits of 1 s, ten minutes of virtual time against an idle limit of one minute. A
    // stop that does not come makes the result false and does not hang the test.
    for (int i = 0; i < 600 && manager->is_live(id); ++i) {
      t.expires_after(1s);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return !manager->is_live(id);
  };
  // Taken after the wait for the turn has returned, so slightly later than the agent's last event.
  // The full minute may therefore measure a little short from here, and the check below asks for
  // 59 s.
  const auto quiet_from = tw::SteadyClock::now();
  EXPECT_TRUE(h.run(idle, 5s));
  EXPECT_GE(tw::SteadyClock::now() - quiet_from, 59s);  // a minute after the last event
  {
    const auto left = processes_in(work);
    EXPECT_TRUE(left.empty()) << listed(left);
  }
  EXPECT_EQ(ctx->store.agent(id)->first.status, AgentStatus::Closed);
  std::function<Task<bool>()> second = [&]() -> Task<bool> {
    auto sent = manager->send(id, "and once more", {}, "u2", std::nullopt);
    co_await std::move(sent);
    // The timeline still holds the first turn's end, so the end of this turn is the second.
    auto ending = turns_then_close(manager, &waker, id, 2);
    co_return co_await std::move(ending);
  };
  EXPECT_TRUE(h.run(second, 1ms));
  acceptor.close();
  {
    // The service adds to `requests` under this lock. One request must hold both texts: the new
    // one marks it as belonging to the second turn, the old one shows that the restarted program
    // brought the earlier conversation along.
    std::lock_guard lk(service.mu);
    bool resumed = false;
    for (const auto& r : service.requests)
      resumed |= r.find("and once more") != std::string::npos && r.find("make the file") != std::string::npos;
    EXPECT_TRUE(resumed);
  }
  EXPECT_EQ(manager->get(id).usage.turns, 2u);
  // An unchanged reference shows that the restart continued the session and did not open another.
  EXPECT_EQ(manager->get(id).session_ref, card.session_ref);
}

// Answers whose streamed text and complete text the program reports apart:
// a lead text with a Bash call, then a closing text, both answers of the
// turn carrying one message id as a model service may give them; the next
// turn's answer carries it again.
std::string same_id_answer(const std::string& request_line, const std::string& body) {
  namespace m = tw_agent_test::messages;
  // Token counts, requests that are not a POST to the messages path and those that offer no Bash
  // tool are no step of the conversation, so the shared helper answers them. What passes here is
  // told apart by its body.
  if (request_line.find("count_tokens") != std::string::npos || request_line.rfind("POST ", 0) != 0 ||
      request_line.find("/v1/messages") == std::string::npos || body.find("\"name\":\"Bash\"") == std::string::npos)
    return m::make_the_file(request_line, body, "true", {}, {});
  const std::string id = "msg_same";
  // The second turn's request still carries the first turn's tool result, so its presence alone
  // cannot tell the turns apart. The order can: the last "tool_result" stands before the last
  // "once more". This check must come before the next one, which would match such a body as well
  // and repeat the first turn's answer.
  if (body.find("once more") != std::string::npos && body.rfind("tool_result") < body.rfind("once more"))
    return m::text(id, {"Once ", "more."});
  if (body.find("tool_result") != std::string::npos) return m::text(id, {"Made ", "it, ", "all done."});
  // The opening answer has two blocks: the text at index 0 in three pieces, then the Bash call at
  // index 1. The stop reason "tool_use" makes the program run the call and send its result in a
  // further request.
  std::vector<std::string> events{m::start_of(id)};
  for (auto& e : m::text_block(0, {"I will ", "make the file ", "now."})) events.push_back(std::move(e));
  events.push_back(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"Bash","input":{}}})");
  // The call's input starts empty and arrives as a piece of JSON text inside a JSON string, hence
  // the doubled escaping. It runs `touch made.txt`, whose file the test looks for.
  events.push_back(
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"touch made.txt\",\"description\":\"Make a file\"}"}})");
  events.push_back(R"({"type":"content_block_stop","index":1})");
  events.push_back(m::end_of("tool_use"));
  events.push_back(R"({"type":"message_stop"})");
  return m::sse(events);
}

// Every answer of the real Claude Code is one timeline item: its final text
// closes the item its streamed text opened.
TEST(ActorPeer, RealClaudeShowsEachAnswerOnce) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  RealTime h;
  tw::TempDir dir("tw-actor-answers");
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  fs::create_directories(work);
  fs::create_directories(home);
  tw_agent_test::ModelService service;
  service.answer = same_id_answer;
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  const providers::ProvidersConfig pcfg = claude_against(acceptor.local_endpoint().port());
  config::Config cfg;
  cfg.short_names_model = false;
  auto ctx = real_context(h, pcfg, home, dir / "tarnwell.db", cfg);
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);
  auto rx = ctx->hub.subscribe();

  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::claude(), work.string(), tw_agent::AccessMode::Full,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string id;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    id = (co_await std::move(made)).id;
    { auto sent = manager->send(id, "make the file", {}, "u1", std::nullopt); co_await std::move(sent); }
    auto first = hub_turns(manager, &rx, id, 1, 120s);
    // The second message waits for the first turn to end, so it opens a turn of its own and does
    // not join the running one.
    if (!co_await std::move(first)) co_return false;
    { auto sent = manager->send(id, "once more", {}, "u2", std::nullopt); co_await std::move(sent); }
    auto ending = turns_then_close(manager, &rx, id, 2);
    co_return co_await std::move(ending);
  };
  ASSERT_TRUE(h.run(body));
  acceptor.close();
  EXPECT_TRUE(fs::exists(work / "made.txt"));
  // Three answers share the id "msg_same", so items matched by that id alone would run together. A
  // final text stored apart from its streamed text would show as an extra entry, and one never
  // closed would carry the "(streaming) " prefix. The pieces "Made ", "it, " and "all done." must
  // read as one text.
  EXPECT_EQ(final_answers(*manager, id),
            (std::vector<std::string>{"I will make the file now.", "Made it, all done.", "Once more."}));
}

// The same way through the manager with an agent that speaks the Agent Client Protocol. The agent
// is a script run by node, so the test is skipped when either its SDK or node is not there.
TEST(ActorPeer, AcpTestAgentTurnThroughTheManager) {
  const fs::path peers = fs::path(TW_SOURCE_DIR) / "tests/peers";
  if (!fs::exists(peers / "node_modules/@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  fs::path node;
  // Takes the first folder in this order that holds an executable node; the guard on
  // `node.empty()` keeps a later folder from replacing it. The PATH of the test run is not
  // consulted.
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (node.empty() && ::access((fs::path(d) / "node").c_str(), X_OK) == 0) node = fs::path(d) / "node";
  if (node.empty()) GTEST_SKIP() << "node not found";
  RealTime h;
  tw::TempDir dir("tw-actor-acp");
  fs::create_directories(dir / "work");
  providers::ProvidersConfig pcfg;
  // The id "testagent" is what ties this entry to the agent: the spec below parses the same word,
  // and a different spelling would name a provider that is not configured.
  pcfg.acp = {{"testagent", std::string("Test agent"), node.string(), {(peers / "acp-test-agent.mjs").string()}, {}}};
  auto ctx = real_context(h, pcfg, dir.path(), dir / "tarnwell.db");
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);
  tw_protocol::agent::AgentSpec spec{*tw_agent::Provider::parse("testagent"), (dir / "work").string(),
                                     tw_agent::AccessMode::Ask, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt};
  std::string id;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    id = (co_await std::move(made)).id;
    auto turn = turn_then_close(manager, id, "hello", "u1", 1);
    co_return co_await std::move(turn);
  };
  ASSERT_TRUE(h.run(body));
  // A set, because the checks below ask whether a kind occurs, not how often or in which order.
  std::set<std::string> kinds;
  for (const auto& it : manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
    kinds.emplace(it.kind.tag());
  EXPECT_TRUE(kinds.count("reasoning")) << fmt::format("{}", fmt::join(kinds, " "));
  EXPECT_TRUE(kinds.count("assistant_message"));
  // The streamed answer is one item, closed with its final text.
  EXPECT_EQ(final_answers(*manager, id), (std::vector<std::string>{"Hello"}));
  const auto card = manager->get(id);
  EXPECT_EQ(card.usage.turns, 1u);
  EXPECT_EQ(card.usage.input_tokens, 1200u);
  EXPECT_EQ(card.usage.output_tokens, 300u);
}

// A streaming answer of the Responses API from its events.
std::string responses_sse(const std::vector<nlohmann::json>& events) {
  std::string body;
  // The event line repeats the object's own `type`, so each element must carry a string there. The
  // body is complete before the header is written, because Content-Length counts its bytes.
  for (const auto& e : events) body += fmt::format("event: {}\ndata: {}\n\n", e["type"].get<std::string>(), e.dump());
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One short message and the response's usage.
std::string responses_answer(const std::string& text = "Hi there") {
  // The message is announced with empty content, streamed as one delta and closed with the full
  // text, in each step under "msg_1". The text thus arrives twice, and a reader that does not join
  // the two by id would show two answers.
  auto message = [](nlohmann::json content) {
    return nlohmann::json{{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"content", std::move(content)}};
  };
  const nlohmann::json part = {{"type", "output_text"}, {"text", text}};
  return responses_sse({
      {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", message(nlohmann::json::array())}},
      {{"type", "response.output_text.delta"}, {"output_index", 0}, {"item_id", "msg_1"}, {"content_index", 0},
       {"delta", text}},
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message(nlohmann::json::array({part}))}},
      nlohmann::json::parse(
          R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":40},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":107}}})"),
  });
}

// A call of Codex's shell tool running `command`.
std::string responses_shell_call(const std::string& command) {
  nlohmann::json call = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "exec_command"},
                         {"arguments", ""}};
  nlohmann::json done = call;
  // `arguments` is JSON carried as a string, so the object is dumped before it is set. The item is
  // first announced with empty arguments and gets them when it is done. With `yield_time_ms` at
  // 30000 the tool waits up to 30 s for the command before it returns to the model.
  done["arguments"] = nlohmann::json{{"cmd", command}, {"yield_time_ms", 30000}}.dump();
  return responses_sse({
      {{"type", "response.created"}, {"response", {{"id", "resp_call"}}}},
      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", call}},
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}},
      nlohmann::json::parse(R"({"type":"response.completed","response":{"id":"resp_call","usage":{"input_tokens":50,"output_tokens":9,"total_tokens":59}}})"),
  });
}

fs::path real_codex() { return fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/codex"; }

// A Codex home for one test, outside the system temporary folder (Codex
// refuses one there), with a work folder "work".
struct CodexHome {
  // The process id keeps test programs that run side by side out of each other's folder. Within
  // one process the path is the same for each instance, so two of them must not live at once: the
  // constructor clears the folder first.
  fs::path path = fs::path(TW_BINARY_DIR) / ("codex-manager-home-" + std::to_string(::getpid()));
  CodexHome() {
    fs::remove_all(path);
    fs::create_directories(path / "work");
  }
  ~CodexHome() { fs::remove_all(path); }
  // A copy would remove the shared folder when it goes, under the instance still using it.
  CodexHome(const CodexHome&) = delete;
  CodexHome& operator=(const CodexHome&) = delete;

  // The real Codex, offline, talking to the Responses stand-in on `port`.
  providers::ProvidersConfig against(int port) const {
    // Written here because the port is known only once the service listens. The call must come
    // before the program starts, which finds this file through CODEX_HOME.
    tw::write_file_atomic(path / "config.toml", tw_agent_test::codex_config(port));
    providers::ProvidersConfig pcfg;
    pcfg.codex.binary = real_codex().string();
    pcfg.codex.env = {{"CODEX_HOME", path.string()}, {"TW_STANDIN_KEY", "stand-in"}};
    return pcfg;
  }
};

TEST(ActorPeer, RealCodexTurnThroughTheManager) {
  if (!fs::exists(real_codex())) GTEST_SKIP() << "Codex is not installed (scripts/install-peers)";
  RealTime h;
  tw::TempDir dir("tw-actor-codex");
  CodexHome home;
  tw_agent_test::ModelService service;
  // A POST gets the one short message; other requests, such as a listing, get a 404 and must not
  // stop the turn.
  service.answer = [](const std::string& request_line, const std::string&) {
    return request_line.rfind("POST ", 0) == 0 ? responses_answer()
                                               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  };
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  const providers::ProvidersConfig pcfg = home.against(acceptor.local_endpoint().port());
  auto ctx = real_context(h, pcfg, home.path, dir / "tarnwell.db");
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);

  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::codex(), (home.path / "work").string(),
                                     tw_agent::AccessMode::Full, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt};
  std::string id;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    id = (co_await std::move(made)).id;
    auto turn = turn_then_close(manager, id, "hello", "u1", 1);
    co_return co_await std::move(turn);
  };
  ASSERT_TRUE(h.run(body));
  acceptor.close();
  {
    const auto left = processes_in(home.path / "work");
    EXPECT_TRUE(left.empty()) << listed(left);
  }

  auto items = manager->page(id, std::nullopt, std::nullopt, std::nullopt).items;
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<std::string> kinds;
  for (const auto& it : items) kinds.emplace_back(it.kind.tag());
  ASSERT_FALSE(items.empty());
  // Only the two ends are fixed here. What Codex records between them is its own affair, so the
  // list is not compared as a whole.
  EXPECT_EQ(kinds.front(), "user_message") << fmt::format("{}", fmt::join(kinds, " "));
  EXPECT_EQ(kinds.back(), "turn_ended") << fmt::format("{}", fmt::join(kinds, " "));
  // The streamed answer is one item, closed with its final text.
  EXPECT_EQ(final_answers(*manager, id), (std::vector<std::string>{"Hi there"})) << fmt::format("{}", fmt::join(kinds, " "));
  const auto* summary = items.back().kind.get_if<tl::TurnSummary>();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->outcome, tl::TurnOutcome::Completed);
  EXPECT_EQ(summary->input_tokens, std::optional<uint64_t>(60));  // 100 less the 40 cached
  EXPECT_EQ(summary->output_tokens, std::optional<uint64_t>(7));
  const auto card = manager->get(id);
  EXPECT_EQ(card.usage.turns, 1u);
  EXPECT_GT(card.usage.input_tokens, 0u);
  EXPECT_EQ(card.usage.output_tokens, 7u);
}

// Shows that a message sent while a shell step runs joins that turn. Two files fix the order: the
// step makes `started` and then loops until `go` exists, and the test writes `go` after the send
// has returned. Without them the step could finish first, and the message would open a second
// turn.
TEST(ActorPeer, RealCodexSteersAMessageSentDuringAShellStep) {
  if (!fs::exists(real_codex())) GTEST_SKIP() << "Codex is not installed (scripts/install-peers)";
  tw_agent_test::Harness h;
  tw::TempDir dir("tw-actor-codex-steer");
  CodexHome home;
  const fs::path work = home.path / "work";
  // The shell step runs until the test lets it go.
  const std::string step = "touch '" + (work / "started").string() + "'; while [ ! -f '" + (work / "go").string() +
                           "' ]; do sleep 0.05; done; echo step-done-$((40+2))";
  tw_agent_test::ModelService service;
  service.answer = [step](const std::string& request_line, const std::string& body) {
    // The order of these checks matters. The request that carries the step's output still holds
    // "run the step" from earlier in the conversation, so the output is looked for first; the
    // other way round the model would call the step again and again.
    if (request_line.rfind("POST ", 0) != 0) return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (body.find("function_call_output") != std::string::npos) return responses_answer("Both done.");
    if (body.find("run the step") != std::string::npos) return responses_shell_call(step);
    return responses_answer("ok");
  };
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  const providers::ProvidersConfig pcfg = home.against(acceptor.local_endpoint().port());
  config::Config cfg;
  cfg.short_names_model = false;
  auto ctx = real_context(h, pcfg, home.path, dir / "tarnwell.db", cfg);
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);
  auto waker = ctx->hub.subscribe();

  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::codex(), work.string(), tw_agent::AccessMode::Full,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string id;
  // Empty until the send has returned, so a test that stopped earlier is not mistaken for one
  // whose message was taken directly.
  std::optional<bool> queued;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    id = (co_await std::move(made)).id;
    auto sent = manager->send(id, "run the step", {}, "u1", std::nullopt);
    co_await std::move(sent);
    // The step's file appears without any event: looked at every 20 ms, so
    // the message goes out well before the call's 30 s yield, after which
    // Codex hands the still-running step back to the model and answers
    // before the message arrives.
    auto in_step = hub_until(&waker, [&] {
      // Both signs are needed: the file shows that the shell is running, the timeline item that
      // the actor has recorded the call. With just one of them the message could still arrive
      // ahead of the step.
      if (!fs::exists(work / "started")) return false;
      for (const auto& it : manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
        if (it.kind.get_if<tl::ToolCall>()) return true;
      return false;
    }, 120s, 20ms);
    if (!co_await std::move(in_step)) co_return false;
    auto steer = manager->send(id, "also check the logs", {}, "u2", std::nullopt);
    queued = co_await std::move(steer);
    tw::write_file_atomic(work / "go", "", 0644);
    // One turn end is enough, because the second message is expected to join the turn and bring
    // none of its own.
    auto ending = turns_then_close(manager, &waker, id, 1);
    co_return co_await std::move(ending);
  };
  ASSERT_TRUE(h.run(body, 1ms));
  acceptor.close();
  {
    const auto left = processes_in(work);
    EXPECT_TRUE(left.empty()) << listed(left);
  }
  EXPECT_EQ(queued, std::optional<bool>(false));  // taken into the running turn

  auto items = manager->page(id, std::nullopt, std::nullopt, std::nullopt).items;
  // By first write: the call's end writes its item again.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  std::vector<std::string> kinds;
  // The item of a user message carries the id that was given to send, so the second message can be
  // marked in the list and its place between call and answer checked.
  for (const auto& it : items) kinds.push_back(std::string(it.kind.tag()) + (it.id == "u2" ? ":u2" : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "tool_call", "user_message:u2", "assistant_message",
                                             "turn_ended"}))
      << fmt::format("{}", fmt::join(kinds, " "));
  for (const auto& it : items) EXPECT_EQ(it.turn_id, items.front().turn_id) << it.id;  // one turn
  for (const auto& it : items)
    if (const auto* call = it.kind.get_if<tl::ToolCall>()) {
      EXPECT_EQ(call->status, tl::ToolStatus::Completed);
    }
  const auto card = manager->get(id);
  EXPECT_EQ(card.usage.turns, 1u);
  // A message taken into the running turn must leave no queue entry, neither on the card in memory
  // nor in the store.
  EXPECT_TRUE(card.queued.empty());
  EXPECT_TRUE(ctx->store.queued(id).empty());
  // The program handed the steered message to the model with the step's
  // result ("step-done-42", which the command's own text does not hold).
  std::lock_guard lk(service.mu);
  bool steered = false;
  for (const auto& r : service.requests)
    steered |= r.find("function_call_output") != std::string::npos && r.find("step-done-42") != std::string::npos &&
               r.find("also check the logs") != std::string::npos;
  EXPECT_TRUE(steered);
}

// ---- Permission requests of the real Claude Code ---------------------------------------

// Waits (real time, at most 60 s) until the agent's card shows a request.
Task<std::optional<tw_protocol::agent::Attention>> wait_attention(std::shared_ptr<AgentManager> manager,
                                                                  std::string id) {
  tw::Timer t(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 6000; ++i) {
    // Gives back a copy of the request as the card shows it. The caller needs its id and digest
    // for the answer, and the card may drop the request once it is settled.
    if (auto a = manager->get(id).attention) co_return a;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return std::nullopt;
}

std::string permission_answer(const std::string& request_line, const std::string& body) {
  // The command's text is also what the permission request shows as its title and what the trust
  // rule is looked up by, so the test's comparisons with "touch made.txt" depend on this exact
  // spelling.
  return tw_agent_test::messages::make_the_file(request_line, body, "touch made.txt", {}, {"Made it."});
}

// Two agents work in one folder with the same command. The first is asked and its request is
// allowed with "remember"; the second must get through on the rule this left, with nobody
// answering. It sends no response itself, so a rule that did not match would leave the turn open
// until the wait runs out.
TEST(ActorPeer, RealClaudeAsksAndTrustFollows) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  RealTime h;
  tw::TempDir dir("tw-actor-ask");
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  fs::create_directories(work);
  fs::create_directories(home);
  tw_agent_test::ModelService service;
  service.answer = permission_answer;
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  const providers::ProvidersConfig pcfg = claude_against(acceptor.local_endpoint().port());
  config::Config cfg;
  cfg.short_names_model = false;
  auto ctx = real_context(h, pcfg, home, dir / "tarnwell.db", cfg);
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);
  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::claude(), work.string(), tw_agent::AccessMode::Ask,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};

  // The first agent asks; allowing with "remember" runs the command.
  std::string first;
  std::optional<tw_protocol::agent::Attention> asked;
  std::function<Task<bool>()> ask = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    first = (co_await std::move(made)).id;
    auto sent = manager->send(first, "make the file", {}, "u1", std::nullopt);
    co_await std::move(sent);
    auto wait = wait_attention(manager, first);
    asked = co_await std::move(wait);
    if (!asked) co_return false;
    EXPECT_EQ(manager->get(first).status, AgentStatus::NeedsInput);
    // The id and digest go back exactly as the card showed them, so the decision is tied to the
    // request that was read.
    auto respond = manager->respond(first, asked->request_id, tl::DecisionAllow{true}, asked->digest);
    co_await std::move(respond);
    auto turn = wait_turns(manager, first, 1);
    const bool done = co_await std::move(turn);
    auto closing = manager->close(first);
    co_await std::move(closing);
    co_return done;
  };
  ASSERT_TRUE(h.run(ask)) << "no request or no turn end";
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "touch made.txt");
  EXPECT_TRUE(fs::exists(work / "made.txt"));
  EXPECT_TRUE(trust::approved_before(ctx->store, work.string(), "touch made.txt"));
  const auto rule = trust::find_match(ctx->store, work.string(), "touch made.txt");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->source, "remember");
  // Tells for each permission item who settled it. An item without a resolution reads "open", so
  // an unanswered request fails the comparison and is not skipped.
  auto by_of = [&](const std::string& agent) {
    std::vector<std::string> out;
    for (const auto& it : manager->page(agent, std::nullopt, std::nullopt, std::nullopt).items)
      if (const auto* p = it.kind.get_if<tl::PermissionItem>())
        out.push_back(p->resolution ? p->resolution->by : "open");
    return out;
  };
  EXPECT_EQ(by_of(first), std::vector<std::string>{"user"});

  // A second agent in the same folder is approved by the rule. The program
  // kept its own copy of the remembered rule in the folder's settings; without
  // it the program asks again and the daemon's rule answers.
  fs::remove(work / "made.txt");
  fs::remove_all(work / ".claude");
  std::string second;
  std::function<Task<bool>()> trusted = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-2");
    second = (co_await std::move(made)).id;
    auto turn = turn_then_close(manager, second, "make the file", "u2", 1);
    co_return co_await std::move(turn);
  };
  ASSERT_TRUE(h.run(trusted));
  acceptor.close();
  EXPECT_TRUE(fs::exists(work / "made.txt"));
  EXPECT_EQ(by_of(second), std::vector<std::string>{"trust"});
  bool notice = false;
  for (const auto& it : manager->page(second, std::nullopt, std::nullopt, std::nullopt).items)
    if (const auto* n = it.kind.get_if<tl::KindNotice>()) notice |= n->code == "trusted_command";
  EXPECT_TRUE(notice);
  // One use, the second agent's. The lookup made earlier in this test and the one on this line do
  // not count as uses.
  EXPECT_EQ(trust::find_match(ctx->store, work.string(), "touch made.txt")->uses, 1u);
}

// ---- Provider switch to the ACP test agent ----------------------------------------------

fs::path node_program() {
  // Gives the first executable node in this order, or an empty path, which the caller takes as a
  // reason to skip.
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (::access((fs::path(d) / "node").c_str(), X_OK) == 0) return fs::path(d) / "node";
  return {};
}

// Gives a conversation begun under one provider to another and reads what the new agent was told.
// The old provider's program is never run: the card and its one user message are written straight
// to the store. The test agent repeats its prompt, so its answer shows the hand-off text itself.
TEST(ActorPeer, SwitchToTheAcpTestAgentHandsOff) {
  const fs::path peers = fs::path(TW_SOURCE_DIR) / "tests/peers";
  if (!fs::exists(peers / "node_modules/@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  const fs::path node = node_program();
  if (node.empty()) GTEST_SKIP() << "node not found";
  RealTime h;
  tw::TempDir dir("tw-actor-switch");
  fs::create_directories(dir / "work");
  providers::ProvidersConfig pcfg;
  pcfg.acp = {{"testagent", std::string("Test agent"), node.string(), {(peers / "acp-test-agent.mjs").string()}, {}}};
  config::Config cfg;
  cfg.short_names_model = false;
  auto ctx = real_context(h, pcfg, dir.path(), dir / "tarnwell.db", cfg);
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);

  tw_protocol::agent::AgentSummary card;
  card.id = tw::uuid_v7();
  card.cwd = (dir / "work").string();
  card.mode = tw_agent::AccessMode::Ask;
  card.status = AgentStatus::Idle;
  // The card's provider is left at its default, which the notice below shows to be Claude. The
  // insert does not store the whole card, so the update after it is needed as well.
  ctx->store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
  ctx->store.update_agent(card);
  ctx->store.upsert_item(tl::TimelineItem{"u1", card.id, 1, 1, std::string("t1"), 1, 1,
                                          tl::KindUserMessage{"fix the login bug", 0, std::nullopt}, std::nullopt});
  bool applied = false;
  std::function<Task<bool>()> body = [&]() -> Task<bool> {
    auto op = manager->switch_provider(card.id, *tw_agent::Provider::parse("testagent"), std::nullopt, std::nullopt,
                                       false);
    applied = co_await std::move(op);
    // No message is sent by the test: the hand-off is a turn of its own, and its end is the one
    // awaited here.
    auto wait = wait_turns(manager, card.id, 1);
    const bool done = co_await std::move(wait);
    auto closing = manager->close(card.id);
    co_await std::move(closing);
    co_return done;
  };
  ASSERT_TRUE(h.run(body));
  EXPECT_TRUE(applied);
  {
    const auto left = processes_in(dir / "work");
    EXPECT_TRUE(left.empty()) << listed(left);
  }
  std::vector<std::string> notices, answers;
  for (const auto& it : manager->page(card.id, std::nullopt, std::nullopt, std::nullopt).items) {
    if (const auto* n = it.kind.get_if<tl::KindNotice>()) notices.push_back(n->text);
    if (const auto* m = it.kind.get_if<tl::KindAssistantMessage>()) answers.push_back(m->text);
  }
  EXPECT_EQ(notices, std::vector<std::string>{"claude → testagent · default"});
  ASSERT_EQ(answers.size(), 1u);
  // The agent echoes the prompt blocks it received: the hand-off text.
  const auto echoed = nlohmann::json::parse(answers[0]);
  // Must stop the test here, since the next line reads the first element.
  ASSERT_TRUE(echoed.is_array() && !echoed.empty());
  const std::string text = echoed[0].value("text", "");
  EXPECT_NE(text.find("You are taking over this conversation from another coding agent (Claude Code); you are Test "
                      "agent. You work in the same folder, " +
                      (dir / "work").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("## Conversation so far\n[user] fix the login bug"), std::string::npos) << text;
  const auto stored = manager->get(card.id);
  EXPECT_EQ(stored.provider, *tw_agent::Provider::parse("testagent"));
}

// ---- Naming with the real Claude Code -----------------------------------------------------

TEST(ActorPeer, RealClaudeNamesTheTask) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  // The first message has letters outside ASCII. The second begins with dashes and would be read
  // as an option if it reached the command line as a plain argument. Both have to arrive at the
  // model unchanged.
  for (const std::string message : {"stripe ödeme akışını düzelt", "--verbose flag ekle"}) {
    RealTime h;
    tw::TempDir dir("tw-naming");
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "home");
    tw_agent_test::ModelService service;
    service.answer = [](const std::string& line, const std::string& body) {
      if (line.find("/v1/messages") == std::string::npos || line.find("count_tokens") != std::string::npos)
        return answer(line, body);
      // After C++ and JSON unescaping the model's answer is the name in double quotes with a full
      // stop inside. The expected name has neither, so this also shows that the answer is trimmed
      // before use.
      return text_answer("msg_name", "\\\"Stripe Ödeme Akışı.\\\"");
    };
    boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
    const auto pcfg = claude_against(acceptor.local_endpoint().port());
    auto env = pcfg.claude.env;
    // model_name is called here without a context, so the program's home is set by hand; otherwise
    // it would be missing or the one configured for the peers.
    env["HOME"] = (dir / "home").string();
    std::optional<std::string> name;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      auto op = naming::model_name(real_claude(), message, dir / "work", env);
      name = co_await std::move(op);
      co_return 0;
    };
    h.run(body);
    acceptor.close();
    EXPECT_EQ(name, std::optional<std::string>("Stripe Ödeme Akışı")) << message;
    std::lock_guard lk(service.mu);
    bool asked = false;
    // One request has to hold both the message and "haiku", so that neither a request for another
    // purpose nor one to a different model can satisfy the check.
    for (const auto& r : service.requests) asked |= r.find(message) != std::string::npos && r.find("haiku") != std::string::npos;
    EXPECT_TRUE(asked) << message;
  }
}

TEST(ActorPeer, SilentNamingProgramIsKilledAtTheLimit) {
  tw_agent_test::Harness h;
  tw::TempDir dir("tw-naming-silent");
  // Logged in, then silent: the naming run never ends by itself.
  const fs::path program = dir / "claude";
  // The script answers the login question and exits; called in another way it writes down its
  // process id and goes silent. `exec` replaces the shell, so the recorded id is that of the
  // sleeping process itself, the one that has to be gone in the end.
  tw::write_file_atomic(program,
                        "#!/bin/sh\n"
                        "if [ \"$1\" = auth ]; then echo '{\"loggedIn\":true}'; exit 0; fi\n"
                        "echo $$ > \"" + (dir / "pid").string() + "\"\n"
                        "exec sleep 600\n",
                        0755);
  // Starts with a value, so that the empty result expected below must have come from model_name.
  std::optional<std::string> name = "unset";
  const auto started = tw::SteadyClock::now();
  std::function<Task<int>()> body = [&]() -> Task<int> {
    // From the limit on, virtual time moves a millisecond a step: the real
    // time the kill and the reaping take on a loaded machine must not read
    // as a kill made late.
    tw::spawn(co_await boost::asio::this_coro::executor, [](tw_agent_test::Harness& h, tw::SteadyClock::time_point at) -> Task<void> {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      t.expires_at(at);
      co_await t.async_wait(boost::asio::use_awaitable);
      h.set_step(1ms);
    }(h, started + std::chrono::seconds(15)), "slow clock");
    auto op = naming::model_name(program, "fix it", dir.path(), {});
    name = co_await std::move(op);
    co_return 0;
  };
  h.run(body, 50ms);
  EXPECT_EQ(name, std::nullopt);
  // The two bounds hold the kill to between 15 and 16 s of virtual time: an early return would
  // mean the program was not given its time. With the clock at 1 ms a step from 15 s on, up to
  // 1000 steps fit in before the upper bound.
  EXPECT_GE(tw::SteadyClock::now() - started, std::chrono::seconds(15));
  EXPECT_LT(tw::SteadyClock::now() - started, std::chrono::seconds(16));
  ASSERT_TRUE(fs::exists(dir / "pid"));
  // The shell's echo ends the id with a newline, which is cut off to form the path. A killed
  // process that has not been reaped keeps its /proc entry, so the check asks for the reaping as
  // well as the kill.
  const std::string pid = tw::read_file(dir / "pid");
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n')))) << "the naming program still runs";
}

}  // namespace

// ---- A full disk in the middle of a turn -------------------------------------------

// A small tmpfs mounted for the test's data folder, unmounted when it goes.
struct SmallDisk {
  fs::path at;
  std::string why_not;  // set when it could not be mounted
  SmallDisk(fs::path where, const char* size) : at(std::move(where)) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size + ",mode=0700";
    // Mounting needs a privilege that many test machines do not give. The object is built all the
    // same and keeps the reason, which the test reads to skip itself; nothing is then unmounted at
    // the end.
    if (::mount("tarnwell-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      why_not = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    // A lazy unmount detaches the folder even while a file on it is still open, where a plain one
    // would fail as busy and leave the mount behind.
    if (why_not.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
  // Writes to a filler file until the file system refuses; the bytes written.
  size_t fill() const {
    const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const std::string block(65536, 'f');
    size_t total = 0;
    // A refused block is halved and tried again: 65536, 32768 and so on down to 1, and the next
    // halving gives 0 and ends the loop. So the space too small for a full block is used up as
    // well. A partial write counts what was taken and tries the same size again; an error other
    // than a full disk stops at once.
    for (size_t piece = block.size(); piece > 0;) {
      const ssize_t n = ::write(fd, block.data(), piece);
      if (n > 0) total += static_cast<size_t>(n);
      else if (errno == ENOSPC) piece /= 2;
      else break;
    }
    ::close(fd);
    return total;
  }
  // fill() has closed its descriptor by then, so removing the name gives the space back at once.
  void free_up() const { fs::remove(at / "filler"); }
};

// The real Claude Code works while the data folder's file system fills up:
// the clients learn it at once (the card's `error` and last error, in the
// listing too), sends are refused while the disk stays full, and once space
// is back the next send ends the cut turn as failed and runs a new one;
// what was stored before stays, and the database is sound.
TEST(ActorPeer, RealClaudeOnAFullDiskIsToldAndRecoversOnTheNextSend) {
  if (!fs::exists(real_claude())) GTEST_SKIP() << "Claude Code is not installed (scripts/install-peers)";
  tw::TempDir dir("tw-full-disk");
  // Declared after `dir` and before the context: the database goes first, then the mount, and the
  // temporary folder is removed last, when nothing is mounted in it.
  SmallDisk disk(dir / "data", "8m");
  if (!disk.why_not.empty())
    GTEST_SKIP() << disk.why_not << "; StorageFaults.* show the same fault with SQLite's page limit";
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  fs::create_directories(work);
  fs::create_directories(home);
  // Lies beside the small disk, like the work folder and home, so it can still be written when
  // that disk is full. Just the daemon's data is cut off from space, not the program.
  const fs::path go = dir / "go";

  tw_agent_test::Harness h;
  tw_agent_test::ModelService service;
  // The turn's Bash step waits for the test to fill the disk; the text after
  // it, and the first tool output, need room that is no longer there.
  const std::string command = "until [ -e " + go.string() + " ]; do sleep 0.05; done; head -c 20000 /dev/zero | tr -c o o";
  // The closing text is 50 pieces of 2000 bytes, 100000 in all, and the command before it prints
  // 20000 letters "o". Both need fresh room in the database, so the fault is met whether output or
  // text is stored first.
  std::vector<std::string> closing(50, std::string(2000, 'c'));
  service.answer = [&](const std::string& line, const std::string& body) {
    return tw_agent_test::messages::make_the_file(line, body, command, {"Filling up."}, closing);
  };
  boost::asio::ip::tcp::acceptor acceptor = serve_model_on_loopback(h, service);
  const providers::ProvidersConfig pcfg = claude_against(acceptor.local_endpoint().port());
  config::Config cfg;
  cfg.short_names_model = false;
  auto ctx = real_context(h, pcfg, home, disk.at / "tarnwell.db", cfg);
  auto manager = std::make_shared<AgentManager>(ctx);
  ctx->set_manager(manager);
  auto waker = ctx->hub.subscribe();
  auto rx = ctx->hub.subscribe();

  tw_protocol::agent::AgentSpec spec{tw_agent::Provider::claude(), work.string(), tw_agent::AccessMode::Full,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string id;
  auto has_tool_call = [&] {
    for (const auto& it : manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
      if (it.kind.get_if<tl::ToolCall>()) return true;
    return false;
  };
  std::function<Task<bool>()> first = [&]() -> Task<bool> {
    auto made = manager->create(spec, {}, std::nullopt, std::nullopt, "req-1");
    id = (co_await std::move(made)).id;
    auto sent = manager->send(id, "make the file", {}, "u1", std::nullopt);
    co_await std::move(sent);
    // Waits until the call is on the timeline, so that the user message and the call are recorded
    // before the disk fills. The checks at the end count on finding them.
    auto wait = hub_until(&waker, has_tool_call, 120s);
    co_return co_await std::move(wait);
  };
  ASSERT_TRUE(h.run(first, 1ms));
  // The disk is filled first and the step released after it. The other way round the output could
  // be stored before the space ran out, and the turn would end normally.
  ASSERT_GT(disk.fill(), 0u);
  tw::write_file_atomic(go, "", 0600);

  // Told at once: an agent_upsert with the error, and the listing agrees.
  const std::string full = "storage unavailable: database or disk is full";
  std::optional<tw_protocol::agent::AgentSummary> told;
  std::function<Task<bool>()> failing = [&]() -> Task<bool> {
    auto seen = [&] {
      // Empties the receiver at each check and keeps the latest error card in `told`. Because the
      // events are gone once read, the answer rests on `told` and not on what is still waiting.
      while (auto r = rx.try_recv())
        if (r->is_event())
          if (auto* up = std::get_if<tw_protocol::rpc::event::AgentUpsert>(&r->event->event.kind))
            if (up->agent.id == id && up->agent.status == AgentStatus::Error) told = up->agent;
      return told.has_value();
    };
    auto op = hub_until(&waker, seen, 120s);
    co_return co_await std::move(op);
  };
  ASSERT_TRUE(h.run(failing, 1ms));
  EXPECT_EQ(told->last_error.value_or(""), full);
  bool listed_error = false;
  for (const auto& card : manager->list(false))
    if (card.id == id) listed_error = card.status == AgentStatus::Error && card.last_error.value_or("") == full;
  EXPECT_TRUE(listed_error);

  std::function<Task<std::string>()> send_again = [&]() -> Task<std::string> {
    // Turns a refused send into its error text, so one coroutine serves both calls: it has to give
    // the storage error while the disk is full and "ok" once there is room. Both calls use the id
    // "u2", so a refused message must not block a second try under its own id.
    std::string out = "ok";
    try {
      auto sent = manager->send(id, "and once more", {}, "u2", std::nullopt);
      co_await std::move(sent);
    } catch (const tw::Error& e) {
      out = e.message();
    }
    co_return out;
  };
  EXPECT_EQ(h.run(send_again, 1ms), full);  // still full

  disk.free_up();
  EXPECT_EQ(h.run(send_again, 1ms), "ok");
  std::function<Task<bool>()> second = [&]() -> Task<bool> {
    // Two ends are expected though just one turn ran through: the cut turn gets its end late, with
    // the send that succeeded, and the new turn brings the other.
    auto ending = turns_then_close(manager, &waker, id, 2);
    co_return co_await std::move(ending);
  };
  EXPECT_TRUE(h.run(second, 1ms));
  acceptor.close();

  auto items = manager->page(id, std::nullopt, std::nullopt, std::nullopt).items;
  // Ordered by first write, so the item of the cut turn's call keeps its place even if it is
  // written again after the recovery.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  std::vector<std::string> kinds;
  // These point into `items`, which must stay unchanged for as long as they are read.
  std::vector<const tl::TurnSummary*> ends;
  for (const auto& it : items) {
    kinds.emplace_back(it.kind.tag());
    if (auto* s = it.kind.get_if<tl::TurnSummary>()) ends.push_back(s);
  }
  const std::string shown = fmt::format("{}", fmt::join(kinds, " "));
  ASSERT_EQ(ends.size(), 2u) << shown;
  EXPECT_EQ(ends[0]->outcome, tl::TurnOutcome::Failed) << shown;
  EXPECT_EQ(ends[0]->error.value_or(""), full);
  EXPECT_EQ(ends[1]->outcome, tl::TurnOutcome::Completed) << shown;
  // What was stored before the disk filled is all there, in order.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "user_message") << shown;
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end()) << shown;
  EXPECT_EQ(manager->get(id).status, AgentStatus::Closed);
  EXPECT_FALSE(manager->unsaved(id));
  const std::string integrity = ctx->store.with([](store::sql::Connection& c) {
    // SQLite answers a sound database with the single row "ok"; otherwise the first row describes
    // a problem and appears in the failure text.
    auto st = c.prepare("PRAGMA integrity_check");
    return st.step() ? st.text(0) : std::string("no row");
  });
  EXPECT_EQ(integrity, "ok");
  const auto left = processes_in(work);
  EXPECT_TRUE(left.empty()) << listed(left);
}

}  // namespace TW_UNIT_ID
