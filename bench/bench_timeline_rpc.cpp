// timeline.fetch of 1,000 stored items through `dispatch`: the store read,
// the records decoded, localised for the client, written with sorted keys and
// wrapped in the response frame the session queues. The raw baseline reads
// the same rows with the sqlite3 C API, parses each stored text with
// nlohmann, and dumps the page value inside a response frame.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = tw_protocol::rpc;
namespace tl = tw_protocol::timeline;
using namespace tarnwell;

// The request's limit, the LIMIT in the raw query and the id item-1000 in the check repeat this
// number as literals, so they have to change together with it.
constexpr int kItems = 1000;
const std::string kAgent = "0190f000-0000-7000-8000-000000000001";

// A conversation's mix: user messages, assistant texts and shell calls with output.
tl::TimelineItem item(int i) {
  tl::TimelineItem it;
  it.id = "item-" + std::to_string(i);
  it.agent_id = kAgent;
  it.seq = it.pos = static_cast<uint64_t>(i);
  it.turn_id = "turn-" + std::to_string(i / 10);
  it.created_at = it.updated_at = 1'760'000'000'000 + i;
  // Over 1 to 1000 this gives 333 user messages, 334 assistant texts and 333 shell calls; 1000 % 3
  // is 1, so the newest item is an assistant text.
  switch (i % 3) {
    case 0:
      it.kind = tl::KindUserMessage{"please look at the failing test in module " + std::to_string(i), 0, std::nullopt};
      break;
    case 1: {
      tl::KindAssistantMessage m;
      m.text = std::string(400, 'a') + " done with step " + std::to_string(i);
      it.kind = m;
      break;
    }
    default:
      it.kind = tl::ToolCall{"call-" + std::to_string(i), "Bash", tl::ToolStatus::Completed,
                             tl::ToolDetail{tl::ToolDetail::Shell{"cargo test -p core", std::string("Run tests"),
                                                                  std::nullopt, std::string(300, 'o'), 0}},
                             std::nullopt, std::nullopt};
  }
  return it;
}

// Members are destroyed in reverse order: the app, which holds the store, goes before the
// io_context whose executor the agents' context took, and the folder goes last.
struct Fixture {
  tw::TempDir dir{"tw-bench-timeline"};
  asio::io_context io;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<session::Subscriptions> subs = std::make_shared<session::Subscriptions>();
  std::shared_ptr<session::Caps> caps = std::make_shared<session::Caps>(true);
  std::shared_ptr<const session::Peer> peer = std::make_shared<const session::Peer>(session::Peer::local());
  sqlite3* raw = nullptr;

  Fixture() {
    const std::string path = (dir / "tarnwell.db").string();
    auto store = store::Store::open(path);
    for (int i = 1; i <= kItems; ++i) store.upsert_item(item(i));
    auto ctx = std::make_shared<agents::Ctx>(store, Hub(), config::Config{}, nullptr, io.get_executor());
    app->store = store;
    app->agents = std::make_shared<agents::AgentManager>(ctx);
    // The manager is built from the context, so the context can only be told of it once both
    // exist.
    ctx->set_manager(app->agents);
    // A read-only open does not create a file, so it has to follow Store::open on the same path.
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Fixture() { sqlite3_close(raw); }

  std::string fetch() {
    rpc::RequestFrame f;
    f.id = 7;
    f.method = "timeline.fetch";
    f.params.text = R"({"agent_id":")" + kAgent + R"(","limit":1000})";
    auto fut = asio::co_spawn(io, session::dispatch(app, subs, peer, caps, std::move(f)), asio::use_future);
    // An io_context that has run out of work stays stopped. Without restart, the second fetch's
    // run would return at once and fut.get would wait forever.
    io.restart();
    io.run();
    const session::Outcome o = fut.get();
    return rpc::response_frame_from_text(7, o.result);
  }

  std::string fetch_raw() {
    sqlite3_stmt* st = nullptr;
    // The inner select picks the newest 1000 by descending seq and the outer one puts them back in
    // ascending order, so item-1000 comes last.
    sqlite3_prepare_v2(raw,
                       "SELECT item_json FROM (SELECT item_json, seq FROM timeline_items WHERE agent_id = ?1 "
                       "ORDER BY seq DESC LIMIT 1000) ORDER BY seq",
                       -1, &st, nullptr);
    // SQLITE_STATIC makes SQLite use the pointer without copying; kAgent lives for the whole
    // program, so it outlasts the statement.
    sqlite3_bind_text(st, 1, kAgent.data(), static_cast<int>(kAgent.size()), SQLITE_STATIC);
    nlohmann::json items = nlohmann::json::array();
    while (sqlite3_step(st) == SQLITE_ROW)
      items.push_back(nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    // A statement left open would make the sqlite3_close in the destructor refuse with
    // SQLITE_BUSY.
    sqlite3_finalize(st);
    nlohmann::json page = {{"agent_id", kAgent}, {"items", std::move(items)}, {"max_seq", kItems},
                           {"has_older", false}, {"has_newer", false}};
    return nlohmann::json{{"id", 7}, {"kind", "response"}, {"result", std::move(page)}}.dump();
  }
};

void BM_TimelineFetch1000(benchmark::State& state) {
  Fixture f;
  // Fetched before the timed runs, this page is checked once in full and its length becomes the
  // yardstick for the later ones.
  const std::string first = f.fetch();
  const nlohmann::json frame = nlohmann::json::parse(first);
  if (frame["kind"] != "response" || frame["result"]["items"].size() != kItems ||
      frame["result"]["items"].back()["id"] != "item-1000") {
    state.SkipWithError(("the page is not what was stored: " + first.substr(0, 300)).c_str());
    return;
  }
  size_t bytes = 0;
  tw_bench::against_raw(
      state, [&] { bytes += f.fetch().size(); }, [&] { benchmark::DoNotOptimize(f.fetch_raw()); });
  // Lengths are compared as a sum: 50 iterations must add up to 50 times the first frame, so
  // against_raw has to call the first lambda exactly once per iteration.
  if (bytes != first.size() * static_cast<size_t>(state.iterations())) state.SkipWithError("a later page differed");
  state.counters["frame_bytes"] = static_cast<double>(first.size());
}
BENCHMARK(BM_TimelineFetch1000)->Unit(benchmark::kMillisecond);

}  // namespace
