// The agent's card written by its live actor while others write beside it:
// a rename committed at the last moment before any of the actor's card
// writes is never undone by that write.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <string_view>

#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using namespace std::chrono_literals;
namespace ev = tw_protocol::rpc::event;

// Renames the agent through a second connection of its own, as a panel
// request does, each time the store's connection is about to start writing
// a card: a card statement or a transaction begun outside one.
struct CardRaceRenamer {
  std::string agent_id;
  sqlite3* other = nullptr;
  int renames = 0;
  std::string last;

  void rename() {
    last = "Renamed " + std::to_string(++renames);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other,
                                 "UPDATE agents SET title = ?2, short_name = ?2, short_name_locked = 1 WHERE id = ?1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, agent_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, last.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(other);
    sqlite3_finalize(st);
  }
};

int card_race_trace(unsigned, void* ctx, void* stmt, void* sql) {
  auto* renamer = static_cast<CardRaceRenamer*>(ctx);
  const std::string_view text(static_cast<const char*>(sql));
  if (!sqlite3_get_autocommit(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)))) return 0;
  if (text.starts_with("UPDATE agents SET") || text.starts_with("BEGIN")) renamer->rename();
  return 0;
}

TEST(AgentCardRace, RenameJustBeforeEveryCardWriteIsKept) {
  Rig r;
  r.fakes->script.answer_in_send = true;
  const auto id = r.add_agent([](auto& s) { s.status = AgentStatus::Idle; });
  CardRaceRenamer renamer{id};
  ASSERT_EQ(sqlite3_open_v2((r.dir / "tarnwell.db").c_str(), &renamer.other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(renamer.other, 5000);
  auto rx = r.ctx->hub.subscribe();
  r.ctx->store.with(
      [&](store::sql::Connection& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, card_race_trace, &renamer); });

  // A whole turn (queue, start, status, answer, turn end), then a card
  // change asked of the actor.
  std::function<Task<int>()> body = [&]() -> Task<int> {
    { auto op = r.manager->send(id, "hello", {}, "u1", std::nullopt); co_await std::move(op); }
    tw::Timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 200 && r.manager->get(id).usage.turns == 0; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    std::function<Command(Reply<Unit>)> build = [](Reply<Unit> rep) {
      return update_cmd([](auto& s) { s.preview = "changed"; }, std::move(rep));
    };
    auto op = r.manager->call<Unit>(id, std::move(build));
    co_await std::move(op);
    co_return 0;
  };
  r.run(body);
  r.ctx->store.with([&](store::sql::Connection& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
  sqlite3_close(renamer.other);

  EXPECT_EQ(r.manager->get(id).usage.turns, 1u);
  EXPECT_GE(renamer.renames, 4);
  const auto stored = r.ctx->store.agent(id)->first;
  EXPECT_EQ(stored.title, renamer.last);
  EXPECT_EQ(stored.short_name, std::optional<std::string>(renamer.last));
  EXPECT_EQ(stored.preview, std::optional<std::string>("changed"));
  EXPECT_EQ(stored.status, AgentStatus::Idle);
  // What the clients were told last is the stored card.
  const auto ups = of<ev::AgentUpsert>(drain(rx));
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups.back().agent.title, renamer.last);
  EXPECT_EQ(ups.back().agent.short_name, std::optional<std::string>(renamer.last));
}

}  // namespace

}  // namespace TW_UNIT_ID
