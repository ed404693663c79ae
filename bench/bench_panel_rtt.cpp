// A small request's round trip over the panel's real /ws: the HTTP server,
// the upgrade, the transport and the session loop of `tarnwell serve`, with
// `agents.list` of 10 agents and `timeline.fetch` of 1,000 items, on 1 and
// on 16 connections (each a client thread sending one request and waiting
// for its answer, 100 times a batch). The raw baseline, in the same binary:
// a canned Beast WebSocket server that answers each text with the bytes the
// daemon sent for that request, over the same kind of loopback sockets.
// "ratio" is our time per batch over the canned server's; p50/p99 are the
// round trips in microseconds.
#include <benchmark/benchmark.h>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "bench/panel_socket.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace tl = tw_protocol::timeline;
using namespace tarnwell;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 100;  // per connection and batch

// The daemon's panel: a store with 10 agents, the first with 1,000 items.
struct RttPanel {
  RttPanel() {
    for (int i = 0; i < 10; ++i) {
      tw_protocol::agent::AgentSummary card;
      card.id = tw::uuid_v7();
      card.cwd = "/tmp/project-" + std::to_string(i);
      card.title = "Fix the flaky test in module " + std::to_string(i);
      card.status = tw_protocol::agent::AgentStatus::Idle;
      store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
      if (i == 0) first_agent = card.id;
    }
    for (int i = 1; i <= 1000; ++i) {
      tl::TimelineItem it;
      it.id = "item-" + std::to_string(i);
      it.agent_id = first_agent;
      it.seq = it.pos = static_cast<uint64_t>(i);
      it.turn_id = "turn-" + std::to_string(i / 10);
      it.created_at = it.updated_at = 1'760'000'000'000 + i;
      tl::KindAssistantMessage m;
      m.text = std::string(200, 'a') + " step " + std::to_string(i);
      it.kind = m;
      store.upsert_item(it);
    }
    app->store = store;
    auto ctx = std::make_shared<agents::Ctx>(store, app->hub, config::Config{}, nullptr, rt.executor());
    app->agents = std::make_shared<agents::AgentManager>(ctx);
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
    thread = std::thread([this] { rt.run(); });
  }
  ~RttPanel() {
    asio::post(*strand, [a = acceptor] { a->close(); });
    done.get_future().wait_for(std::chrono::seconds(20));
    rt.stop();
    thread.join();
  }
  tw::TempDir dir{"bench-rtt"};
  store::Store store = store::Store::open((dir.path() / "tarnwell.db").string());
  std::shared_ptr<App> app = std::make_shared<App>();
  std::string first_agent, token;
  tw::Runtime rt{4, 4};
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::promise<void> done;
  std::thread thread;
  unsigned short port = 0;
};

// The baseline: answers every text with `reply`, one thread per connection.
struct CannedServer {
  CannedServer(int n, std::string reply_text) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor.local_endpoint().port();
    reply = std::move(reply_text);
    accepting = std::thread([this, n] {
      for (int i = 0; i < n; ++i) {
        tcp::socket s = acceptor.accept();
        s.set_option(tcp::no_delay(true));
        serving.emplace_back([this, s = std::move(s)]() mutable {
          websocket::stream<tcp::socket> ws(std::move(s));
          boost::system::error_code ec;
          ws.accept(ec);
          ws.text(true);
          beast::flat_buffer buf;
          while (!ec) {
            ws.read(buf, ec);
            if (ec) break;
            buf.consume(buf.size());
            ws.write(asio::buffer(reply), ec);
          }
        });
      }
    });
  }
  ~CannedServer() {
    accepting.join();
    for (auto& t : serving) t.join();
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string reply;
  std::thread accepting;
  std::deque<std::thread> serving;
  unsigned short port = 0;
};

// One client connection that asks and waits, with its round trips.
struct RttClient : tw_bench::PanelSocket {
  using PanelSocket::PanelSocket;
  void batch(const std::string& request) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      ask(request);
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::vector<double> latencies;
};

void run_batch(std::deque<RttClient>& clients, const std::string& request) {
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c, &request] { c.batch(request); });
  for (auto& t : threads) t.join();
}

void report_rtt(benchmark::State& state, const std::string& prefix, const std::deque<RttClient>& clients) {
  std::vector<double> all;
  for (const auto& c : clients) all.insert(all.end(), c.latencies.begin(), c.latencies.end());
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters[prefix + "p50_us"] = all[all.size() / 2];
  state.counters[prefix + "p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// range(0): 0 agents.list, 1 timeline.fetch of 1,000; range(1): connections.
void BM_PanelRoundTrip(benchmark::State& state) {
  const bool fetch = state.range(0) == 1;
  const int n = static_cast<int>(state.range(1));
  RttPanel panel;
  const std::string request =
      fetch ? R"({"id":1,"method":"timeline.fetch","params":{"agent_id":")" + panel.first_agent + R"(","limit":1000}})"
            : R"({"id":1,"method":"agents.list","params":{}})";
  const std::string cookie = std::string(auth::kCookieName) + "=" + panel.token;
  std::deque<RttClient> ours;
  for (int i = 0; i < n; ++i) ours.emplace_back(panel.port, cookie);
  const std::string answer = ours.front().ask(request);
  const bool complete = fetch ? answer.find("\"item-1000\"") != std::string::npos
                              : answer.find("project-9") != std::string::npos;
  if (!complete) {
    state.SkipWithError(("unexpected answer: " + answer.substr(0, 300)).c_str());
    return;
  }
  CannedServer canned(n, answer);
  std::deque<RttClient> raw;
  for (int i = 0; i < n; ++i) raw.emplace_back(canned.port, "");

  tw_bench::against_raw(
      state, [&] { run_batch(ours, request); }, [&] { run_batch(raw, request); });
  state.counters["requests_per_s"] =
      benchmark::Counter(double(kRoundTrips) * n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  report_rtt(state, "", ours);
  report_rtt(state, "raw_", raw);
  for (auto& c : raw) {
    boost::system::error_code ignored;
    c.ws.next_layer().close(ignored);
  }
}
BENCHMARK(BM_PanelRoundTrip)
    ->ArgNames({"fetch", "conns"})
    ->Args({0, 1})
    ->Args({0, 16})
    ->Args({1, 1})
    ->Args({1, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
