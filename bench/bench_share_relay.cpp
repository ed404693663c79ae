// The host's relay step: one `timeline` event of the shared agent (1 or 100
// new messages of 200 bytes) through the share manager's filter, mapping,
// control-character removal, text cap and duplicate check into the ring of
// remembered entries, beside the same work written plainly (each message's
// entry made, its text scanned for control characters and cut, its id
// looked up among the remembered ones and the entry kept in a ring of 128,
// the ids in a hash set beside it); the bare copy of each text into a ring
// stays as `floor_ns`. Items counts the relayed entries per second.
//
// Relay to a viewer: one new item of the host's agent through the whole way
// to the guest's clients (relay step, link, the guest's receive loop, the
// watch chat's store, the hub's receiver) on fabric connections, 200-byte
// and 6 KiB texts, with the latency's p50 and p99 in microseconds, beside
// the same way done with the libraries over another pair of fabric
// endpoints: nlohmann writes the entry message, which is framed and written
// on a bare stream; the other side reads it, parses it with nlohmann, writes
// the chat item's JSON and inserts it with raw sqlite3 into a database in
// memory, and tells the waiting loop. A plain pipe write and read of the
// same text stays as `floor_ns`. The link's receive rate (600 messages in
// 10 s) bounds a run to 500 entries.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace {

namespace manager = tarnwell::share::manager;
namespace ts = tw_protocol::share;
namespace tl = tw_protocol::timeline;

void relay(benchmark::State& state) {
  const auto per_event = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io;
  auto m = manager::Manager::create(io.get_executor(), nullptr, "Studio", tarnwell::store::Store::open(":memory:"),
                                    tarnwell::hub::Hub());
  m->with_session([&](std::optional<manager::Session>& s) {
    s = manager::Session::make(io.get_executor(), "s1", ts::ShareSide::Host, ts::ShareStage::Open, "Studio", true);
    s->state.agent_id = "agent-1";
    s->state.agent_here = ts::ShareAgent{"claude", "Build"};
    s->state.ends_at = INT64_MAX;
  });
  const std::string text(200, 'x');
  std::uint64_t seq = 0;
  std::vector<tl::TimelineItem> items(per_event);
  auto next_event = [&] {
    for (auto& it : items) {
      ++seq;
      it.id = "i" + std::to_string(seq);
      it.agent_id = "agent-1";
      it.seq = seq;
      it.updated_at = 1;
      if (seq % 2) {
        it.kind = tl::KindUserMessage{text, 0, std::nullopt};
      } else {
        it.kind = tl::KindAssistantMessage{text, false};
      }
    }
  };
  struct Entry {
    std::string id;
    std::int64_t at = 0;
    std::optional<std::string> turn;
    bool person = false;
    std::string text;
  };
  std::deque<Entry> ring;
  std::unordered_set<std::string> ids;
  std::uint64_t watermark = 0;
  tw_bench::against_raw(
      state,
      [&] {
        next_event();
        m->watch_items("agent-1", items);
      },
      [&] {
        next_event();
        for (const auto& it : items) {
          if (it.agent_id != "agent-1" || it.seq <= watermark) continue;
          const auto* u = it.kind.get_if<tl::KindUserMessage>();
          const auto* a = u ? nullptr : it.kind.get_if<tl::KindAssistantMessage>();
          if (!u && !a) continue;
          Entry e{it.id, it.updated_at, it.turn_id, u != nullptr, u ? u->text : a->text};
          std::erase_if(e.text, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7f;
          });
          if (e.text.size() > tl::kShareEntryLimit) e.text.resize(tl::kShareEntryLimit);
          if (ids.contains(e.id)) continue;
          if (ring.size() >= 128) {
            ids.erase(ring.front().id);
            ring.pop_front();
          }
          ids.insert(e.id);
          ring.push_back(std::move(e));
        }
        benchmark::DoNotOptimize(ring.back().text.data());
      });
  std::deque<std::string> raw_ring;
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    next_event();
    for (const auto& it : items) {
      const auto* u = it.kind.get_if<tl::KindUserMessage>();
      raw_ring.push_back(u ? u->text : it.kind.get_if<tl::KindAssistantMessage>()->text);
      if (raw_ring.size() > 128) raw_ring.pop_front();
    }
    benchmark::DoNotOptimize(raw_ring.back().data());
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_event));
}
BENCHMARK(relay)->Arg(1)->Arg(100);

namespace link = tarnwell::share::link;

tw::Task<void> connect_pair(std::shared_ptr<tw_p2p::Endpoint> from, std::shared_ptr<tw_p2p::Endpoint> to,
                            std::shared_ptr<tw_p2p::Connection>& theirs, std::shared_ptr<tw_p2p::Connection>& ours,
                            tw_p2p::BiStream& their_streams, tw_p2p::BiStream& our_streams, bool& done) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::string label(link::kLabel);
  auto dial = [](std::shared_ptr<tw_p2p::Endpoint> from, tw_p2p::EndpointAddr to, std::string label,
                 std::shared_ptr<tw_p2p::Connection>& out) -> tw::Task<void> {
    auto c = co_await from->connect(std::move(to), std::move(label));
    out = std::move(c);
  };
  tw::spawn(ex, dial(from, to->addr(), label, theirs), "dial");
  auto incoming = co_await to->accept();
  auto c = co_await incoming->handshake();
  ours = std::move(c);
  while (!theirs) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  auto opened = co_await theirs->open_bi();
  their_streams = std::move(opened);
  auto accepted = co_await ours->accept_bi();
  our_streams = std::move(accepted);
  done = true;
}

// The raw guest: reads framed entry messages, parses each, writes the chat
// item's JSON and inserts it; counts what it stored.
tw::Task<void> raw_guest(tw_p2p::RecvStream& rx, sqlite3_stmt* insert, std::uint64_t& stored) {
  for (;;) {
    unsigned char head[4];
    std::string body;
    try {
      co_await tw_p2p::read_exact(rx, std::span<char>(reinterpret_cast<char*>(head), 4));
      body.resize(std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3]);
      co_await tw_p2p::read_exact(rx, std::span<char>(body.data(), body.size()));
    } catch (...) {
      co_return;  // the connection closed
    }
    const nlohmann::json message = nlohmann::json::parse(body);
    const auto& entry = message["entry"];
    const nlohmann::json item = {{"id", entry["id"]},
                                 {"agent_id", "share-s1"},
                                 {"seq", stored + 1},
                                 {"turn_id", entry["turn"]},
                                 {"created_at", tw::now_ms()},
                                 {"updated_at", tw::now_ms()},
                                 {"kind", {{"type", "assistant_message"}, {"text", entry["kind"]["text"]}, {"streaming", false}}}};
    const std::string text = item.dump();
    const std::string id = entry["id"].get<std::string>();
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    ++stored;
  }
}

tw::Task<void> raw_host_write(tw_p2p::SendStream& tx, std::string frame) {
  co_await tx.write_all(std::span<const char>(frame.data(), frame.size()));
}

void relay_to_viewer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io;
  auto ex = io.get_executor();
  // Tasks waiting on channels hold no work of their own: keep the loop alive.
  auto busy = boost::asio::make_work_guard(io);
  tw_p2p::Fabric fabric;
  tw_p2p::EndpointConfig config;
  config.labels = {std::string(link::kLabel)};
  auto host_ep = fabric.bind(std::move(config));
  auto guest_ep = fabric.bind({});
  tarnwell::hub::Hub host_hub, guest_hub;
  auto viewer = guest_hub.subscribe();
  auto host = manager::Manager::create(ex, host_ep, "Host", tarnwell::store::Store::open(":memory:"), host_hub);
  auto guest = manager::Manager::create(ex, guest_ep, "Guest", tarnwell::store::Store::open(":memory:"), guest_hub);

  std::shared_ptr<tw_p2p::Connection> guest_conn, host_conn;
  tw_p2p::BiStream guest_streams, host_streams;
  bool connected = false;
  tw::spawn(ex, connect_pair(guest_ep, host_ep, guest_conn, host_conn, guest_streams, host_streams, connected),
            "connect");
  while (!connected) io.run_one_for(std::chrono::milliseconds(1));

  const std::int64_t far = tw::now_ms() + 3'600'000;
  host->with_session([&](std::optional<manager::Session>& s) {
    s = manager::Session::make(ex, "s1", ts::ShareSide::Host, ts::ShareStage::Open, "Host", true);
    s->state.agent_id = "agent-1";
    s->state.agent_here = ts::ShareAgent{"claude", "Build"};
    s->state.ends_at = far;
    host->attach(*s, host_conn, std::move(host_streams.send), std::move(host_streams.recv));
  });
  guest->with_session([&](std::optional<manager::Session>& s) {
    s = manager::Session::make(ex, "s1", ts::ShareSide::Guest, ts::ShareStage::Open, "Guest", true);
    s->state.agent_id = "share-s1";
    s->state.ends_at = far;
    guest->attach(*s, guest_conn, std::move(guest_streams.send), std::move(guest_streams.recv));
  });

  const std::string text(size, 'x');
  std::uint64_t seq = 0;
  std::vector<double> latencies;
  // The raw way: two more endpoints, a bare stream, a database in memory.
  tw_p2p::EndpointConfig raw_config;
  raw_config.labels = {std::string(link::kLabel)};
  auto raw_host_ep = fabric.bind(std::move(raw_config));
  auto raw_guest_ep = fabric.bind({});
  std::shared_ptr<tw_p2p::Connection> raw_guest_conn, raw_host_conn;
  tw_p2p::BiStream raw_guest_streams, raw_host_streams;
  bool raw_connected = false;
  tw::spawn(ex,
            connect_pair(raw_guest_ep, raw_host_ep, raw_guest_conn, raw_host_conn, raw_guest_streams, raw_host_streams,
                         raw_connected),
            "connect raw");
  while (!raw_connected) io.run_one_for(std::chrono::milliseconds(1));
  sqlite3* raw_db = nullptr;
  sqlite3_open(":memory:", &raw_db);
  sqlite3_exec(raw_db, "CREATE TABLE items (id TEXT PRIMARY KEY, json TEXT NOT NULL)", nullptr, nullptr, nullptr);
  sqlite3_stmt* raw_insert = nullptr;
  sqlite3_prepare_v2(raw_db, "INSERT INTO items VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET json = ?2", -1,
                     &raw_insert, nullptr);
  std::uint64_t raw_stored = 0, raw_seq = 0;
  // The guest reads what the host writes on the stream the guest opened.
  tw::spawn(ex, raw_guest(*raw_guest_streams.recv, raw_insert, raw_stored), "raw guest");

  std::vector<double> raw_latencies;
  tw_bench::against_raw(
      state,
      [&] {
        ++seq;
        tl::TimelineItem it;
        it.id = "i" + std::to_string(seq);
        it.agent_id = "agent-1";
        it.seq = seq;
        it.updated_at = tw::now_ms();
        it.kind = tl::KindAssistantMessage{text, false};
        const auto t0 = std::chrono::steady_clock::now();
        host->watch_items("agent-1", {it});
        for (bool shown = false; !shown;) {
          io.run_one_for(std::chrono::milliseconds(1));
          while (auto got = viewer.try_recv())
            if (got->is_event() && std::holds_alternative<tw_protocol::rpc::event::Timeline>(got->event->event.kind))
              shown = true;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      },
      [&] {
        ++raw_seq;
        const auto t0 = std::chrono::steady_clock::now();
        const nlohmann::json message = {
            {"type", "entry"},
            {"entry",
             {{"id", "i" + std::to_string(raw_seq)}, {"at", tw::now_ms()}, {"turn", nullptr},
              {"kind", {{"type", "agent"}, {"text", text}}}}}};
        const std::string body = message.dump();
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
        frame += body;
        const std::uint64_t want = raw_stored + 1;
        tw::spawn(ex, raw_host_write(*raw_host_streams.send, std::move(frame)), "raw host");
        while (raw_stored < want) io.run_one_for(std::chrono::milliseconds(1));
        raw_latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      });
  int fds[2] = {-1, -1};
  if (pipe(fds) != 0) state.SkipWithError("no pipe");
  std::string back(size, '\0');
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    benchmark::DoNotOptimize(write(fds[1], text.data(), text.size()));
    std::size_t got = 0;
    while (got < size) {
      const auto n = read(fds[0], back.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  close(fds[0]);
  close(fds[1]);
  std::sort(raw_latencies.begin(), raw_latencies.end());
  if (!raw_latencies.empty()) {
    state.counters["raw_p50_us"] = raw_latencies[raw_latencies.size() / 2];
    state.counters["raw_p99_us"] = raw_latencies[std::min(raw_latencies.size() - 1, raw_latencies.size() * 99 / 100)];
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (raw_guest_conn) raw_guest_conn->close(0, "bye");
  if (raw_host_conn) raw_host_conn->close(0, "bye");
  io.run_for(std::chrono::milliseconds(10));
  sqlite3_finalize(raw_insert);
  sqlite3_close(raw_db);
  host.reset();
  guest.reset();
  host_ep.reset();
  guest_ep.reset();
  raw_host_ep.reset();
  raw_guest_ep.reset();
  busy.reset();
  io.run_for(std::chrono::milliseconds(10));
}
BENCHMARK(relay_to_viewer)->Arg(200)->Arg(6 * 1024)->Iterations(500);

}  // namespace
