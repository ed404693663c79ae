// A streamed text delta from the agent's line to a panel WebSocket frame.
// A scripted driver hands text deltas to a live agent's actor (the moment a
// real driver hands over a parsed output line) from a thread of its own:
// isolated ones, one every 100 ms, or a burst at 1,000 a second. They go
// through the real actor (60 ms coalescing, the store write of each flush),
// the hub, the session loops and the panel's /ws over loopback to 1, 8 and
// 64 subscribed clients, each a thread reading frames. Every delta carries
// its number, so each client knows when each delta reached it, also inside
// a frame that carries several; p50/p99 are over every delta and client.
//
// The raw baseline, in the same binary: a bare relay on one thread that
// coalesces the same way (a delta 60 ms or more after the last flush goes
// out at once, later ones wait for the last flush + 60 ms) and writes each
// flush as a text_delta frame with Beast to the same number of loopback
// WebSocket clients, read the same way. "ratio" is our p50 over the relay's.
//
// The store's statements during the stream are counted as bench_turns
// counts them: writes and card writes per text_delta frame. The write each
// flush makes before its frame may leave, which the relay does not make, is
// timed on its own as the stream meets it (`store_write_us`), beside a bare
// sqlite3 upsert of the same row (`raw_upsert_us`).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "bench/panel_socket.hpp"
#include "bench/raw_upsert.hpp"
#include "bench/statement_count.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-daemon/tests/agent_rig.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace tarnwell;
using namespace tarnwell::agents;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tw_agent::ProviderEvent;

constexpr auto kWindow = std::chrono::milliseconds(60);  // the actor's coalescing window
constexpr int kMarkerDigits = 6;

// The text of delta `i`: "d" and its number, then a space.
std::string marker(int i) { return fmt::format("d{:0{}} ", i, kMarkerDigits); }

// The number of the marker at `at`, or -1 when none starts there.
int marked(const std::string& text, size_t at) {
  if (text[at] != 'd' || text[at + kMarkerDigits + 1] != ' ') return -1;
  int i = 0;
  for (size_t k = at + 1; k <= at + kMarkerDigits; ++k) {
    if (text[k] < '0' || text[k] > '9') return -1;
    i = i * 10 + (text[k] - '0');
  }
  return i;
}

int64_t stamp() { return Clock::now().time_since_epoch().count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<long>(p * double(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// When each delta was handed over (steady nanoseconds), written by the
// pacing thread before the hand-over, read by the clients after.
struct Sent {
  explicit Sent(int n) : at(static_cast<size_t>(n)) {}
  std::vector<std::atomic<int64_t>> at;
};

// Hands `n` deltas to `hand`, one every `gap`, from the calling thread.
template <class Hand>
void pace(int n, std::chrono::nanoseconds gap, Sent& sent, Hand&& hand) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + gap * i);
    sent.at[static_cast<size_t>(i)].store(stamp(), std::memory_order_release);
    hand(marker(i));
  }
}

// One WebSocket client on a thread of its own: reads frames until the last
// delta arrived, noting each delta's latency.
struct Client : tw_bench::PanelSocket {
  using PanelSocket::PanelSocket;
  void take(int n, const Sent& sent) {
    int seen = 0;
    while (seen < n) {
      std::string text = read();
      const int64_t now = stamp();
      if (text.find("\"text_delta\"") == std::string::npos) continue;
      ++frames;
      const auto from = text.find("\"delta\":\"");
      if (from == std::string::npos) continue;
      for (auto at = text.find('d', from + 9); at != std::string::npos && at + kMarkerDigits + 1 < text.size();
           at = text.find('d', at + 1)) {
        const int i = marked(text, at);
        if (i < 0 || i >= n) continue;
        latencies.push_back(double(now - sent.at[static_cast<size_t>(i)].load(std::memory_order_acquire)) / 1e3);
        seen = std::max(seen, i + 1);
      }
    }
  }
  std::vector<double> latencies;
  size_t frames = 0;
};

std::vector<double> gather(const std::deque<Client>& clients) {
  std::vector<double> all;
  for (const auto& c : clients) all.insert(all.end(), c.latencies.begin(), c.latencies.end());
  return all;
}

void take_all(std::deque<Client>& clients, int n, const Sent& sent, const std::function<void()>& produce) {
  std::vector<std::thread> readers;
  for (auto& c : clients) readers.emplace_back([&c, n, &sent] { c.take(n, sent); });
  produce();
  for (auto& t : readers) t.join();
}

using tw_bench::StatementCount;

// Times the write each flush makes before its frame leaves, which the relay
// does not make, 30 times, each after the stream's pause between flushes
// (the delta gap, at least the 60 ms window), so it meets the caches as the
// stream does: a bare sqlite3 upsert of the streamed item's JSON (bench_turns'
// raw baseline) and the store's upsert of the item.
void time_writes(const store::Store& store, const std::string& agent, int n, std::chrono::nanoseconds gap,
                 const std::string& raw_path, std::vector<double>& store_us, std::vector<double>& upsert_us) {
  namespace tl = tw_protocol::timeline;
  tl::TimelineItem item;
  item.id = "msg-" + tw::uuid_v7();
  item.agent_id = agent;
  item.created_at = item.updated_at = tw::now_ms();
  std::string text;
  for (int i = 0; i < n; ++i) text += marker(i);
  item.kind = tl::KindAssistantMessage{text, true};
  tw_bench::RawUpserts raw(raw_path);
  const std::string json = tw_protocol::json::write_text(item);
  const auto pause = std::max<std::chrono::nanoseconds>(gap, kWindow);
  for (int i = 1; i <= 30; ++i) {
    std::this_thread::sleep_for(pause);
    auto t0 = Clock::now();
    raw.upsert(item.id, i, json);
    upsert_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(pause);
    item.seq = item.pos = static_cast<uint64_t>(1'000'000 + i);
    t0 = Clock::now();
    store.upsert_item(item);
    store_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// The daemon: a store with one agent, its manager with the scripted driver,
// and the panel server on a loopback port; the runtime on its own threads.
struct Daemon {
  Daemon() {
    std::filesystem::create_directories(dir / "bin");
    auto bin = dir / "bin" / "claude";
    tw::write_file_atomic(bin, "#!/bin/sh\n", 0755);
    providers::ProvidersConfig pcfg;
    pcfg.claude.binary = bin.string();
    providers::Seams seams;
    auto env = tw_agent::EnvMap{{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
    seams.login_env = [env]() -> tw::Task<tw_agent::EnvMap> { co_return env; };
    seams.signature = [](std::string_view, const std::filesystem::path&) { return false; };
    seams.probe = [](const tw_agent::Provider&, const std::filesystem::path&, const std::filesystem::path&,
                     const tw_agent::EnvMap&) -> tw::Task<std::vector<tw_protocol::agent::ModelInfo>> {
      co_return std::vector<tw_protocol::agent::ModelInfo>{{"opus", "Opus", {"low", "high"}, std::nullopt, true}};
    };
    thread = std::thread([this] { rt.run(); });
    auto settings = std::make_shared<testing::MemorySettings>();
    auto reg = block_on<std::shared_ptr<providers::Providers>>(
        [&]() { return providers::Providers::init(pcfg, settings, std::move(seams)); });

    tw_protocol::agent::AgentSummary card;
    card.id = tw::uuid_v7();
    card.provider = tw_agent::Provider::claude();
    card.title = "Stream a long answer";
    card.cwd = dir.path().string();
    card.mode = tw_agent::AccessMode::Ask;
    card.status = tw_protocol::agent::AgentStatus::Idle;
    card.created_at = card.updated_at = tw::now_ms();
    store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
    store.update_agent(card);
    agent = card.id;

    app->store = store;
    auto ctx = std::make_shared<Ctx>(store, app->hub, config::Config{}, reg, rt.executor());
    ctx->start_driver = testing::FakeDrivers::starter(fakes);
    app->agents = std::make_shared<AgentManager>(ctx);
    ctx->set_manager(app->agents);
    auto panel = std::make_shared<http::Panel>();
    panel->app = app;
    panel->auth = std::make_shared<auth::Auth>(store, std::chrono::hours(24));
    panel->csp = http::content_security_policy();
    token = panel->auth->new_session(asio::ip::make_address("127.0.0.1"), std::nullopt);
    strand.emplace(asio::make_strand(rt.executor()));
    acceptor = listener::bind(listener::parse("127.0.0.1:0"), *strand);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*strand, http::serve(acceptor, panel), [this](std::exception_ptr) { done.set_value(); });
  }
  ~Daemon() {
    std::function<tw::Task<int>()> stop = [this]() -> tw::Task<int> {
      co_await app->agents->shutdown_all();
      co_return 0;
    };
    block_on<int>(stop);
    asio::post(*strand, [a = acceptor] { a->close(); });
    done.get_future().wait_for(std::chrono::seconds(20));
    work.reset();
    rt.stop();
    thread.join();
  }

  template <class T>
  T block_on(std::function<tw::Task<T>()> f) {
    std::promise<T> result;
    asio::co_spawn(rt.executor(), f(), [&result](std::exception_ptr e, T v) {
      if (e)
        result.set_exception(e);
      else
        result.set_value(std::move(v));
    });
    return result.get_future().get();
  }

  // Starts a turn: the message, the driver's start, then the program's
  // report that the turn runs.
  tw_agent::EventSender start_turn() {
    std::function<tw::Task<bool>()> send = [this]() -> tw::Task<bool> {
      auto op = app->agents->send(agent, "Explain the build", {}, tw::uuid_v7(), std::nullopt);
      co_return co_await std::move(op);
    };
    block_on<bool>(send);
    auto events = fakes->last->events;
    offer(events, ProviderEvent::TurnStarted{});
    return events;
  }

  static void offer(const tw_agent::EventSender& events, ProviderEvent e) {
    while (!events.offer(e)) std::this_thread::yield();
  }

  tw::TempDir dir{"bench-stream"};
  store::Store store = store::Store::open((dir.path() / "tarnwell.db").string());
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<testing::FakeDrivers> fakes = std::make_shared<testing::FakeDrivers>();
  std::string agent, token;
  tw::Runtime rt{4, 4};
  // The runtime's threads stay while the daemon lives, also between tasks.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(rt.io())};
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::promise<void> done;
  std::thread thread;
  unsigned short port = 0;
};

// The baseline: accepts `n` WebSocket clients, then coalesces the deltas
// handed to it on one thread and writes each flush to every client.
struct Relay {
  explicit Relay(int n) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), timer(io) {
    port = acceptor.local_endpoint().port();
    accepting = std::thread([this, n] {
      for (int i = 0; i < n; ++i) {
        tcp::socket s = acceptor.accept();
        s.set_option(tcp::no_delay(true));
        auto& ws = clients.emplace_back(std::move(s));
        ws.accept();
        ws.text(true);
      }
    });
  }
  ~Relay() {
    work.reset();
    if (running.joinable()) running.join();
    if (accepting.joinable()) accepting.join();
  }
  void start() {
    accepting.join();
    last_flush = Clock::now() - kWindow;
    running = std::thread([this] { io.run(); });
  }
  // From the pacing thread: one hand-over to the relay's thread.
  void hand(std::string delta) {
    asio::post(io, [this, delta = std::move(delta)]() mutable { on_delta(std::move(delta)); });
  }
  void on_delta(std::string delta) {
    pending += delta;
    const auto now = Clock::now();
    if (now - last_flush >= kWindow) {
      flush();
    } else if (!armed) {
      armed = true;
      timer.expires_at(last_flush + kWindow);
      timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) flush();
      });
    }
  }
  void flush() {
    armed = false;
    last_flush = Clock::now();
    if (pending.empty()) return;
    const std::string frame = fmt::format(
        R"({{"kind":"event","event":{{"type":"text_delta","agent_id":"{}","item_id":"{}","seq":{},"offset":{},"delta":"{}"}}}})",
        agent_id, item_id, ++seq, offset, pending);
    offset += pending.size();
    pending.clear();
    for (auto& ws : clients) ws.write(asio::buffer(frame));
  }
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  std::deque<websocket::stream<tcp::socket>> clients;
  std::thread accepting, running;
  unsigned short port = 0;
  Clock::time_point last_flush;
  bool armed = false;
  std::string pending;
  const std::string agent_id = tw::uuid_v7();
  const std::string item_id = "msg-" + tw::uuid_v7();
  uint64_t seq = 1;
  size_t offset = 0;
};

// range(0): the gap between deltas in microseconds (100,000: isolated;
// 1,000: a burst at 1,000/s); range(1): subscribed clients.
void BM_StreamDeltaToPanel(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  const int subscribers = static_cast<int>(state.range(1));
  // Isolated: 100 deltas (10 s); bursts: 2 s of them.
  const int n = gap >= std::chrono::milliseconds(60) ? 100 : static_cast<int>(std::chrono::seconds(2) / gap);
  std::vector<double> ours_all, raw_all;
  size_t ours_frames = 0, raw_frames = 0, writes = 0, card_writes = 0;
  std::vector<double> store_us, upsert_us;
  for (auto _ : state) {
    {
      Daemon d;
      const std::string cookie = std::string(auth::kCookieName) + "=" + d.token;
      std::deque<Client> clients;
      const std::string subscribe =
          R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":")" + d.agent + R"(","limit":1}})";
      for (int i = 0; i < subscribers; ++i) {
        auto& c = clients.emplace_back(d.port, cookie);
        const std::string answer = c.ask(subscribe);
        if (answer.find("\"error\"") != std::string::npos) {
          state.SkipWithError(("subscribe: " + answer.substr(0, 300)).c_str());
          return;
        }
      }
      auto events = d.start_turn();
      // The message's own frames (its item, the card) reach the clients
      // before the first delta is handed over.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Sent sent(n);
      StatementCount statements;
      statements.attach(d.store, /*profile=*/false);
      take_all(clients, n, sent, [&] {
        pace(n, gap, sent, [&](std::string delta) {
          Daemon::offer(events, ProviderEvent::TextDelta{"k", std::move(delta), false});
        });
      });
      StatementCount::detach(d.store);
      writes += statements.writes;
      card_writes += statements.card_writes;
      time_writes(d.store, d.agent, n, gap, (d.dir / "raw.db").string(), store_us, upsert_us);
      ours_frames += clients.front().frames;
      auto all = gather(clients);
      ours_all.insert(ours_all.end(), all.begin(), all.end());
      Daemon::offer(events, ProviderEvent::TextDone{"k", std::nullopt, false});
      Daemon::offer(events, ProviderEvent::TurnEnded{tw_protocol::timeline::TurnSummary{}});
      for (auto& c : clients) {
        boost::system::error_code ignored;
        c.ws.next_layer().close(ignored);
      }
    }
    {
      Relay relay(subscribers);
      std::deque<Client> clients;
      for (int i = 0; i < subscribers; ++i) clients.emplace_back(relay.port, "");
      relay.start();
      Sent sent(n);
      take_all(clients, n, sent, [&] { pace(n, gap, sent, [&](std::string delta) { relay.hand(std::move(delta)); }); });
      raw_frames += clients.front().frames;
      auto all = gather(clients);
      raw_all.insert(raw_all.end(), all.begin(), all.end());
    }
  }
  const double runs = double(state.iterations());
  const double p50 = percentile(ours_all, 0.50);
  const double raw_p50 = percentile(raw_all, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(ours_all, 0.99);
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = percentile(raw_all, 0.99);
  state.counters["ratio"] = raw_p50 > 0 ? p50 / raw_p50 : 0;
  state.counters["frames"] = double(ours_frames) / runs;
  state.counters["raw_frames"] = double(raw_frames) / runs;
  // Per text_delta frame: the flush's one item write, and no card.
  state.counters["store_writes/frame"] = ours_frames ? double(writes) / double(ours_frames) : 0;
  state.counters["card_writes/frame"] = ours_frames ? double(card_writes) / double(ours_frames) : 0;
  // The write each flush makes before its frame leaves, which the relay
  // does not make: the store's upsert of the streamed item, and a bare
  // sqlite3 upsert of the same row.
  state.counters["store_write_us"] = percentile(store_us, 0.50);
  state.counters["raw_upsert_us"] = percentile(upsert_us, 0.50);
}
BENCHMARK(BM_StreamDeltaToPanel)
    ->ArgNames({"gap_us", "subs"})
    ->Args({100'000, 1})
    ->Args({100'000, 8})
    ->Args({100'000, 64})
    ->Args({1'000, 1})
    ->Args({1'000, 8})
    ->Args({1'000, 64})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
