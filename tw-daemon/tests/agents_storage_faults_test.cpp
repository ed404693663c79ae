// An agent whose store fills up in the middle of a turn: what its clients
// learn, and how the agent comes back once the store takes writes again.
// SQLite's page limit stands in for the full disk here; the real Claude
// Code on a full file system is in agents_full_disk_peer_test.cpp.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
namespace tl = tw_protocol::timeline;
using tw_agent::ProviderEvent;

// Limits the database to the pages it uses now, none free (so every write
// that needs a page more fails as on a full disk), or lifts the limit.
void limit_store(Rig& r, bool full) {
  r.ctx->store.with([full](store::sql::Connection& c) {
    if (full) c.exec("VACUUM");
    const int64_t pages = full ? c.query_int64("PRAGMA page_count") : 1'073'741'823;
    c.query_int64("PRAGMA max_page_count=" + std::to_string(pages));
  });
}

std::string integrity(Rig& r) {
  return r.ctx->store.with([](store::sql::Connection& c) {
    auto st = c.prepare("PRAGMA integrity_check");
    return st.step() ? st.text(0) : std::string("no row");
  });
}

Task<void> pause(std::chrono::milliseconds d) {
  tw::Timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Sends through the manager; the reply's error text, or "ok".
Task<std::string> send_text(Rig& r, std::string id, std::string text, std::string message_id) {
  std::string out = "ok";
  try {
    auto op = r.manager->send(id, std::move(text), {}, std::move(message_id), std::nullopt);
    co_await std::move(op);
  } catch (const tw::Error& e) {
    out = e.message();
  }
  co_return out;
}

TEST(StorageFaults, FullStoreMidTurnIsShownAndTheNextSendRecovers) {
  Rig r;
  const auto id = r.add_agent([](auto& s) { s.status = AgentStatus::Idle; });
  auto rx = r.ctx->hub.subscribe();

  // A turn starts and streams; then the store stops growing.
  std::function<Task<std::string>()> start = [&]() -> Task<std::string> {
    auto sent = send_text(r, id, "write a lot", "u1");
    std::string got = co_await std::move(sent);
    {
      auto op = r.fakes->last->events.send(ProviderEvent::TextDelta{"k", "before the disk filled. ", false});
      co_await std::move(op);
    }
    auto wait = pause(100ms);
    co_await std::move(wait);
    co_return got;
  };
  ASSERT_EQ(r.run(start), "ok");
  ASSERT_EQ(r.manager->get(id).status, AgentStatus::Running);
  drain(rx);

  limit_store(r, true);
  const std::string piece(60'000, 'x');
  std::function<Task<std::string>()> fill = [&]() -> Task<std::string> {
    for (int i = 0; i < 4; ++i) {
      auto op = r.fakes->last->events.send(ProviderEvent::TextDelta{"k", piece, false});
      co_await std::move(op);
      auto wait = pause(100ms);
      co_await std::move(wait);
    }
    // Still full: a send is refused with the store's reason.
    auto sent = send_text(r, id, "again", "u2");
    co_return co_await std::move(sent);
  };
  const std::string refused = r.run(fill);
  EXPECT_EQ(refused, "storage unavailable: database or disk is full");

  // The clients were told at once, and the listing agrees.
  const auto upserts = of<tw_protocol::rpc::event::AgentUpsert>(drain(rx));
  ASSERT_FALSE(upserts.empty());
  EXPECT_EQ(upserts.front().agent.status, AgentStatus::Error);
  EXPECT_EQ(upserts.front().agent.last_error.value_or(""), "storage unavailable: database or disk is full");
  for (const auto& card : r.manager->list(false)) {
    if (card.id != id) continue;
    EXPECT_EQ(card.status, AgentStatus::Error);
    EXPECT_EQ(card.last_error.value_or(""), "storage unavailable: database or disk is full");
  }
  EXPECT_EQ(r.fakes->log->all().back(), "shutdown");  // no program runs for a store that fails

  // Space comes back: the next send writes the cut turn's end, then starts anew.
  limit_store(r, false);
  std::function<Task<std::string>()> again = [&]() -> Task<std::string> {
    auto sent = send_text(r, id, "again", "u2");
    co_return co_await std::move(sent);
  };
  EXPECT_EQ(r.run(again), "ok");
  EXPECT_EQ(r.manager->get(id).status, AgentStatus::Running);
  EXPECT_FALSE(r.manager->unsaved(id));
  EXPECT_EQ(r.fakes->log->all().back(), "send:again");

  auto items = r.manager->page(id, std::nullopt, std::nullopt, std::nullopt).items;
  std::vector<std::string> kinds;
  const tl::TurnSummary* ended = nullptr;
  const tl::KindAssistantMessage* streamed = nullptr;
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
  for (const auto& it : items) {
    kinds.emplace_back(it.kind.tag());
    if (auto* s = it.kind.get_if<tl::TurnSummary>()) ended = s;
    if (auto* m = it.kind.get_if<tl::KindAssistantMessage>()) streamed = m;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "assistant_message", "turn_ended", "user_message"}))
      << fmt::format("{}", fmt::join(kinds, " "));
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->outcome, tl::TurnOutcome::Failed);
  EXPECT_EQ(ended->error.value_or(""), "storage unavailable: database or disk is full");
  ASSERT_NE(streamed, nullptr);
  EXPECT_FALSE(streamed->streaming);
  EXPECT_EQ(streamed->text.rfind("before the disk filled. ", 0), 0u);
  EXPECT_EQ(integrity(r), "ok");
}

// A card the store could not take outlives its actor: a closed agent is
// listed with its error, and a fresh actor starts from that card.
TEST(StorageFaults, UnsavedCardOutlivesTheActor) {
  Rig r;
  const auto id = r.add_agent([](auto& s) { s.status = AgentStatus::Idle; });
  std::function<Task<std::string>()> start = [&]() -> Task<std::string> {
    auto sent = send_text(r, id, "go", "u1");
    std::string got = co_await std::move(sent);
    auto wait = pause(50ms);
    co_await std::move(wait);
    co_return got;
  };
  ASSERT_EQ(r.run(start), "ok");
  limit_store(r, true);
  std::function<Task<int>()> fill_and_close = [&]() -> Task<int> {
    for (int i = 0; i < 4; ++i) {
      auto op = r.fakes->last->events.send(ProviderEvent::TextDelta{"k", std::string(60'000, 'y'), false});
      co_await std::move(op);
      auto wait = pause(100ms);
      co_await std::move(wait);
    }
    auto closing = r.manager->close(id);
    co_await std::move(closing);
    co_return 0;
  };
  r.run(fill_and_close);
  EXPECT_FALSE(r.manager->is_live(id));
  EXPECT_EQ(r.manager->get(id).status, AgentStatus::Error);
  bool listed = false;
  for (const auto& card : r.manager->list(false)) listed |= card.id == id && card.status == AgentStatus::Error;
  EXPECT_TRUE(listed);
  limit_store(r, false);
  std::function<Task<std::string>()> again = [&]() -> Task<std::string> {
    auto sent = send_text(r, id, "again", "u2");
    co_return co_await std::move(sent);
  };
  EXPECT_EQ(r.run(again), "ok");
  EXPECT_EQ(r.ctx->store.agent(id)->first.status, AgentStatus::Running);
  EXPECT_FALSE(r.manager->unsaved(id));
  EXPECT_EQ(r.fakes->log->all().back(), "send:again");
}

}  // namespace

}  // namespace TW_UNIT_ID
