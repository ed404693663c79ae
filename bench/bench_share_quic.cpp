// A shared session between two share managers in one process over real
// loopback QUIC: the host's manager serves "tarnwell-share/1" on its QUIC
// endpoint through a router, as the daemon does, and the guest joins from
// the invitation URI, so the session is opened by the real handshake, the
// digits confirmed, the terms offered, signed and accepted. Each computer
// has its own store in a temporary folder and its own hub. The guest's
// endpoint is told the host's loopback address (`KnownAddresses`), since an
// invitation carries private network addresses only.
//
// - BM_ShareQuicWatchEntries: the host's agent timeline grows by batches of
//   messages (each item written to the host's store and published on its
//   hub, as the agent's actor does); counts them into the guest's watch chat
//   as the guest's hub publishes them (`entries_per_s`).
// - BM_ShareQuicEntryLatency: one message at a time, from the host's hub
//   publishing it to the guest's hub publishing its watch-chat item
//   (`p50_us`, `p99_us`).
// - BM_ShareQuicLogLines: share log lines written by the host (signed,
//   chained, stored) until the guest has checked and stored every one
//   (`lines_per_s`); a fresh session for every batch, since a session holds
//   at most 256 lines of each writer.
//
// Raw baseline in the same binary, on the same loop thread: the same frame
// bytes, already made, over a bare QUIC stream between two other loopback
// endpoints, with one raw sqlite3 insert of the frame's body in its own
// transaction on each side (the files with the store's journal settings).
// Counters `raw_ns` (baseline time per iteration, or per message for the
// latency), `ratio` (ours over the baseline), and for the latency
// `raw_p50_us`/`raw_p99_us`.
//
// The guest's link allows 600 messages in 10 s; the benchmark runs on a
// virtual clock (the share code's timers and dates) that it moves past that
// window after every batch. QUIC itself keeps the real clock.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/watch.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace {

namespace asio = boost::asio;
namespace manager = tarnwell::share::manager;
namespace slog = tarnwell::share::log;
namespace ts = tw_protocol::share;
namespace tl = tw_protocol::timeline;
namespace ev = tw_protocol::rpc::event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ts::ShareSide;
using ts::ShareStage;

constexpr std::string_view kAgent = "agent-1";
constexpr std::string_view kRawLabel = "bench-raw/1";
// Messages the host sends before the virtual clock moves past the guest's
// rate window (600): a batch of entries fits the link's queue (512) too.
constexpr int kBatch = 256;
// Log lines per session: the host writes three when the session opens and
// at most 255 before its end line.
constexpr int kLogBatch = 240;

struct Quiet : tw::log::Backend {
  bool enabled(tw::log::Level, std::string_view) const override { return false; }
  void write(tw::log::Level, std::string_view, std::string_view, const tw::log::Fields&) override {}
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<long>(p * double(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string frame_of(const ts::Wire& m) {
  const std::string body = ts::write_wire(m);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + body;
}

// A message text of `n` bytes, in lines like an agent's reply.
std::string text_of(std::size_t n) {
  static const std::string line = "The link keeps one stream per session; frames are checked before use.\n";
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

// ---- The raw side ---------------------------------------------------------------------

// One sqlite3 file with the store's journal settings and one table.
struct RawDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  explicit RawDb(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                 "CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO rows(body) VALUES (?1)", -1, &insert, nullptr);
  }
  ~RawDb() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void add(std::string_view body) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw tw::Error("raw insert failed");
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

// Two more loopback endpoints joined by one connection and one stream.
struct RawPipe {
  std::shared_ptr<tw_p2p::Endpoint> from, to;
  std::shared_ptr<tw_p2p::Connection> out_conn, in_conn;
  tw_p2p::BiStream out, in;
  RawDb here, there;
  RawPipe(const tw::TempDir& dir) : here((dir / "raw-host.db").string()), there((dir / "raw-guest.db").string()) {}
};

// ---- The two computers --------------------------------------------------------------

// The guest's endpoint as the share manager sees it: the real QUIC
// endpoint, except that a dial to an address without a direct one gets the
// address this benchmark knows for that key. An invitation carries only
// private IPv4 addresses (loopback is not one) and the relay's, and QUIC
// dials direct addresses only; this stands in for the network that would
// route the invitation's private address to the host.
class KnownAddresses : public tw_p2p::Endpoint {
 public:
  KnownAddresses(std::shared_ptr<tw_p2p::Endpoint> inner, tw_p2p::EndpointAddr known)
      : inner_(std::move(inner)), known_(std::move(known)) {}
  tw_p2p::PublicKey id() const override { return inner_->id(); }
  const tw_p2p::SecretKey& secret() const override { return inner_->secret(); }
  tw_p2p::EndpointAddr addr() const override { return inner_->addr(); }
  tw_p2p::RelayStatus relay_status() const override { return inner_->relay_status(); }
  tw::Task<tw_p2p::RelayStatus> relay_status_change(std::uint64_t seen) override {
    auto st = co_await inner_->relay_status_change(seen);
    co_return st;
  }
  void add_relay(const tw_p2p::RelayUrl& url) override { inner_->add_relay(url); }
  void remove_relay(const tw_p2p::RelayUrl& url) override { inner_->remove_relay(url); }
  const std::vector<tw_p2p::RelayUrl>& public_relays() const override { return inner_->public_relays(); }
  void set_labels(std::vector<std::string> labels) override { inner_->set_labels(std::move(labels)); }
  tw::Task<std::shared_ptr<tw_p2p::Connection>> connect(tw_p2p::EndpointAddr addr, std::string label) override {
    const bool direct = std::any_of(addr.addrs.begin(), addr.addrs.end(),
                                    [](const auto& a) { return std::holds_alternative<tw_p2p::IpAddr>(a); });
    if (!direct && addr.id == known_.id) addr.addrs.insert(addr.addrs.end(), known_.addrs.begin(), known_.addrs.end());
    auto c = co_await inner_->connect(std::move(addr), std::move(label));
    co_return c;
  }
  tw::Task<std::unique_ptr<tw_p2p::Incoming>> accept() override {
    auto in = co_await inner_->accept();
    co_return in;
  }
  tw::Task<bool> probe_relay(tw_p2p::RelayUrl url, std::chrono::nanoseconds limit) override {
    const bool up = co_await inner_->probe_relay(std::move(url), limit);
    co_return up;
  }
  tw::Task<void> close() override { co_await inner_->close(); }
  tw::Task<void> closed() override { co_await inner_->closed(); }
  bool is_closed() const override { return inner_->is_closed(); }

 private:
  std::shared_ptr<tw_p2p::Endpoint> inner_;
  tw_p2p::EndpointAddr known_;
};


struct Computer {
  const tw::TempDir& dir;
  tarnwell::store::Store store;
  tarnwell::hub::Hub hub;
  tarnwell::hub::Receiver events = hub.subscribe();
  std::shared_ptr<tw_p2p::Endpoint> endpoint;
  std::shared_ptr<manager::Manager> m;
  explicit Computer(const tw::TempDir& dir)
      : dir(dir), store(tarnwell::store::Store::open((dir / "tarnwell.db").string())) {}
};

// Everything on one loop thread, like a daemon's runtime with one worker;
// the benchmark thread hands it tasks and waits for them, each bounded.
//
// Order of members: the folders outlive the loop, whose end drops the tasks
// still waiting (and with them the last handles on the stores); the loop
// outlives the computers, whose endpoints and managers hold its executor.
struct World {
  tw::VirtualClock clock;
  tw::TempDir raw_dir{"tw-bench-share-quic-raw"}, host_dir{"tw-bench-share-quic-host"},
      guest_dir{"tw-bench-share-quic-guest"};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  Computer host{host_dir}, guest{guest_dir};
  std::shared_ptr<tw_p2p::Router> router;
  RawPipe raw{raw_dir};
  std::uint64_t next_item = 1;
  int sent_in_window = 0;  // messages since the clock last moved past the rate window

  World() {
    static Quiet quiet;  // stays installed: a link's last line may come after its world
    tw::log::set_backend(&quiet);
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }
  void start() {
    tw_p2p::QuicOptions o;
    o.host = "127.0.0.1";
    host.endpoint = tw_p2p::bind_quic(io.get_executor(), {}, o);
    guest.endpoint = std::make_shared<KnownAddresses>(tw_p2p::bind_quic(io.get_executor(), {}, o), host.endpoint->addr());
    host.m = manager::Manager::create(io.get_executor(), host.endpoint, "Studio", host.store, host.hub);
    guest.m = manager::Manager::create(io.get_executor(), guest.endpoint, "Laptop", guest.store, guest.hub);
    on([&] {
      router = tw_p2p::Router::start(io.get_executor(), host.endpoint,
                                     {{std::string(tarnwell::share::link::kLabel), host.m->link_handler()}});
      host.m->start();
      guest.m->start();
    });
    tw_p2p::EndpointConfig to;
    to.labels = {std::string(kRawLabel)};
    raw.to = tw_p2p::bind_quic(io.get_executor(), std::move(to), o);
    raw.from = tw_p2p::bind_quic(io.get_executor(), {}, o);
    wait(raw_connect());
  }
  // Closes every endpoint (which ends their connections and the links),
  // then stops the loop; what is still waiting is dropped with it.
  ~World() {
    try {
      wait([](World& w) -> tw::Task<void> {
        co_await w.router->shutdown();
        co_await w.guest.endpoint->close();
        co_await w.raw.from->close();
        co_await w.raw.to->close();
      }(*this));
    } catch (const std::exception&) {
    }
    stop();
  }
  // Stops the loop, then lets go of the managers and the router on this
  // thread; tasks still waiting go with the loop.
  void stop() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    router.reset();
    host.m.reset();
    guest.m.reset();
  }

  template <class T>
  T wait(tw::Task<T> task, std::chrono::seconds bound = 30s) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    if (f.wait_for(bound) != std::future_status::ready) throw tw::Error("the loop did not answer in time");
    return f.get();
  }
  // Runs `f` on the loop thread and returns what it returns.
  template <class F>
  auto on(F f) -> decltype(f()) {
    using R = decltype(f());
    return wait([](F f) -> tw::Task<R> {
      if constexpr (std::is_void_v<R>) {
        f();
        co_return;
      } else {
        co_return f();
      }
    }(std::move(f)));
  }
  // Waits (real time, bounded) until `done` holds on the loop thread.
  template <class F>
  void until(F done, const char* what) {
    const auto limit = Clock::now() + 20s;
    while (!on(done)) {
      if (Clock::now() > limit) throw tw::Error(std::string("timed out waiting for ") + what);
      std::this_thread::sleep_for(200us);
    }
  }
  static std::optional<ts::ShareState> state_of(Computer& c) { return c.m->state(); }

  // Moves the virtual clock past the guest's rate window once `coming`
  // more messages would not fit in it.
  void pace(int coming) {
    if (sent_in_window + coming > kBatch) {
      clock.advance(tarnwell::share::link::kRateWindow + 1ms);
      sent_in_window = 0;
    }
    sent_in_window += coming;
  }

  // ---- Opening a session, as the two people would ----

  // Invitation, join over QUIC, the digits confirmed on both sides (both
  // remember the other), the terms accepted; returns the session id.
  std::string open_session(ts::ShareDuration duration) {
    const std::string uri = on([&] {
      tw_protocol::agent::AgentSummary a;
      a.id = std::string(kAgent);
      a.provider = tw_protocol::agent::Provider::codex();
      a.title = "Build";
      a.cwd = host.dir.path().string();
      ts::ShareInvite params;
      params.agent_id = a.id;
      params.duration = duration;
      return host.m->invite(params, a, true).invite->uri;
    });
    const ts::ShareState joined = wait([](std::shared_ptr<manager::Manager> m, std::string uri) -> tw::Task<ts::ShareState> {
      const ts::ShareJoin params{std::move(uri)};
      auto st = co_await m->join_offer(params, true);
      co_return st;
    }(guest.m, uri));
    const std::string id = joined.session_id;
    const bool confirmed = on([&] {
      return guest.m->with_session([](std::optional<manager::Session>& s) { return s && s->confirmed_here; });
    });
    if (!confirmed) {
      until([&] {
        auto s = state_of(host);
        return s && s->session_id == id && s->stage == ShareStage::Verifying;
      }, "the host's digits");
      on([&] {
        ts::ShareVerify yes;
        yes.matches = true;
        yes.remember = true;
        host.m->verify(yes);
        guest.m->verify(yes);
      });
    }
    until([&] {
      auto s = state_of(guest);
      return s && s->stage == ShareStage::Reviewing;
    }, "the host's terms");
    on([&] {
      ts::ShareAccept accept;
      accept.rules_version = state_of(guest)->rules.version;
      guest.m->accept_terms(accept);
    });
    until([&] {
      auto h = state_of(host);
      auto g = state_of(guest);
      return h && g && h->stage == ShareStage::Open && g->stage == ShareStage::Open && h->link.connected &&
             g->link.connected && guest.store.share_log_line(id, "host", 3);
    }, "the open session and the host's first lines at the guest");
    clock.advance(tarnwell::share::link::kRateWindow + 1ms);
    sent_in_window = 0;
    drain(guest);
    return id;
  }
  // Ends the session from the host; both sides dismiss it once the guest
  // saw the end, and the closing tasks get their 400 ms.
  void close_session() {
    on([&] { host.m->end(); });
    until([&] {
      auto g = state_of(guest);
      return g && g->stage == ShareStage::Ended;
    }, "the guest to see the end");
    on([&] {
      host.m->dismiss();
      guest.m->dismiss();
    });
    clock.advance(1s);
    sent_in_window = 0;
  }
  // Drops what the guest's hub published so far (on the loop thread).
  void drain(Computer& c) {
    on([&] {
      while (c.events.try_recv()) {
      }
    });
  }

  // ---- The host's agent ----

  // The next message of the shared agent, alternately the person's and the
  // agent's, written to the host's store and published on its hub.
  tl::TimelineItem next_message(std::size_t text_bytes) {
    const std::uint64_t n = next_item++;
    tl::TimelineItem it;
    it.id = "item-" + std::to_string(n);
    it.agent_id = std::string(kAgent);
    it.seq = n;
    it.pos = n;
    it.turn_id = "turn-" + std::to_string((n + 1) / 2);
    it.created_at = it.updated_at = tw::now_ms();
    if (n % 2 == 1) {
      it.kind = tl::KindUserMessage{text_of(text_bytes), 0, std::nullopt};
    } else {
      it.kind = tl::KindAssistantMessage{text_of(text_bytes), false};
    }
    return it;
  }
  void grow(tl::TimelineItem item) {
    host.store.upsert_item(item);
    host.hub.agent(std::string(kAgent), tw_protocol::rpc::Event{ev::Timeline{std::string(kAgent), {std::move(item)}}});
  }

  // ---- The raw pipe ----

  tw::Task<void> raw_connect() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = tw::sync::oneshot<bool>();
    tw::spawn(ex, [](World& w, tw::sync::ReplySender<bool> tx) -> tw::Task<void> {
      auto c = co_await w.raw.from->connect(w.raw.to->addr(), std::string(kRawLabel));
      w.raw.out_conn = c;
      auto s = co_await c->open_bi();
      w.raw.out = std::move(s);
      tx.send(true);
    }(*this, std::move(tx)), "raw dial");
    auto incoming = co_await raw.to->accept();
    if (!incoming) throw tw::Error("raw endpoint closed");
    auto conn = co_await incoming->handshake();
    raw.in_conn = conn;
    auto dialled = co_await rx.recv();
    if (!dialled) throw tw::Error("raw dial failed");
    // The stream shows on this side once the other has written on it.
    const char one[5] = {0, 0, 0, 1, 'x'};
    co_await raw.out.send->write_all(std::span<const char>(one, 5));
    auto s = co_await raw.in_conn->accept_bi();
    raw.in = std::move(s);
    char got[5];
    co_await tw_p2p::read_exact(*raw.in.recv, std::span<char>(got, 5));
  }
  // `count` frames: inserted and written on one side, read and inserted on
  // the other; returns once the last one is stored.
  tw::Task<void> raw_batch(const std::string& frame, int count) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = tw::sync::oneshot<bool>();
    tw::spawn(ex, [](World& w, const std::string& frame, int count, tw::sync::ReplySender<bool> tx) -> tw::Task<void> {
      const std::string_view body = std::string_view(frame).substr(4);
      for (int i = 0; i < count; ++i) {
        w.raw.here.add(body);
        co_await w.raw.out.send->write_all(std::span<const char>(frame.data(), frame.size()));
      }
      tx.send(true);
    }(*this, frame, count, std::move(tx)), "raw writer");
    std::string into(frame.size(), '\0');
    for (int i = 0; i < count; ++i) {
      co_await tw_p2p::read_exact(*raw.in.recv, std::span<char>(into.data(), into.size()));
      raw.there.add(std::string_view(into).substr(4));
    }
    auto done = co_await rx.recv();
    if (!done) throw tw::Error("the raw writer failed");
  }
  // Seconds for `count` frames through the raw pipe, once per iteration.
  double raw_seconds(const std::string& frame, int count, std::int64_t iterations) {
    double total = 0;
    for (std::int64_t i = 0; i < iterations; ++i) {
      const auto t0 = Clock::now();
      wait(raw_batch(frame, count));
      total += seconds_since(t0);
    }
    return total;
  }
};

// Counts the guest's watch-chat items published on its hub until `count`
// arrived; fails on a lagging receiver or a closed hub.
tw::Task<void> watch_arrivals(Computer& guest, const std::string& chat, int count) {
  int seen = 0;
  while (seen < count) {
    auto r = co_await guest.events.recv();
    if (!r.is_event()) throw tw::Error("the guest's hub lagged or closed");
    const auto* t = std::get_if<ev::Timeline>(&r.event->event.kind);
    if (t && t->agent_id == chat) seen += static_cast<int>(t->items.size());
  }
}

tw::Task<void> grow_batch(World& w, std::string chat, std::size_t text_bytes, int count) {
  for (int i = 0; i < count; ++i) w.grow(w.next_message(text_bytes));
  co_await watch_arrivals(w.guest, chat, count);
}

// Reports the rate of `n` messages and the baseline's counters.
void report(benchmark::State& state, const char* rate, double n, double ours, double base) {
  state.counters[rate] = ours > 0 ? n / ours : 0;
  state.counters[std::string("raw_") + rate] = base > 0 ? n / base : 0;
  state.counters["raw_ns"] = state.iterations() > 0 ? base * 1e9 / double(state.iterations()) : 0;
  state.counters["ratio"] = base > 0 ? ours / base : 0;
}

void BM_ShareQuicWatchEntries(benchmark::State& state) {
  const auto text_bytes = static_cast<std::size_t>(state.range(0));
  try {
    World w;
    const std::string id = w.open_session(ts::ShareDuration::EightHours);
    const std::string chat = std::string(manager::kWatchPrefix) + id;
    double ours = 0;
    for (auto _ : state) {
      w.pace(kBatch);
      const auto t0 = Clock::now();
      w.wait(grow_batch(w, chat, text_bytes, kBatch));
      const double took = seconds_since(t0);
      state.SetIterationTime(took);
      ours += took;
      w.drain(w.guest);
    }
    // Everything arrived through an open session, and the chat holds it.
    const auto host_state = w.on([&] { return w.host.m->state(); });
    if (!host_state || host_state->stage != ShareStage::Open) throw tw::Error("the session did not stay open");
    if (w.guest.store.max_seq(chat) != static_cast<std::int64_t>(state.iterations()) * kBatch)
      throw tw::Error("the watch chat misses entries");
    const auto entry = tarnwell::share::watch::outgoing(w.next_message(text_bytes), ts::ShareAgent{"codex", "Build"});
    if (!entry) throw tw::Error("no entry for the sample message");
    const double base = w.raw_seconds(frame_of(ts::wire::Entry{*entry}), kBatch, state.iterations());
    report(state, "entries_per_s", double(state.iterations()) * kBatch, ours, base);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ShareQuicWatchEntries)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);

// One message: published on the host's hub, then awaited on the guest's.
tw::Task<double> one_entry(World& w, std::string chat, std::size_t text_bytes) {
  tl::TimelineItem item = w.next_message(text_bytes);
  w.host.store.upsert_item(item);
  const auto t0 = Clock::now();
  w.host.hub.agent(std::string(kAgent), tw_protocol::rpc::Event{ev::Timeline{std::string(kAgent), {std::move(item)}}});
  co_await watch_arrivals(w.guest, chat, 1);
  co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}
// The same on the raw pipe: one frame written, then read and stored.
tw::Task<double> one_raw(World& w, const std::string& frame) {
  const auto t0 = Clock::now();
  co_await w.raw_batch(frame, 1);
  co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_ShareQuicEntryLatency(benchmark::State& state) {
  constexpr std::size_t kText = 256;
  try {
    World w;
    const std::string id = w.open_session(ts::ShareDuration::EightHours);
    const std::string chat = std::string(manager::kWatchPrefix) + id;
    std::vector<double> us;
    for (auto _ : state) {
      w.pace(1);
      const double took = w.wait(one_entry(w, chat, kText));
      state.SetIterationTime(took / 1e6);
      us.push_back(took);
    }
    w.drain(w.guest);
    const auto entry = tarnwell::share::watch::outgoing(w.next_message(kText), ts::ShareAgent{"codex", "Build"});
    if (!entry) throw tw::Error("no entry for the sample message");
    const std::string frame = frame_of(ts::wire::Entry{*entry});
    std::vector<double> raw_us;
    for (std::size_t i = 0; i < us.size(); ++i) raw_us.push_back(w.wait(one_raw(w, frame)));
    const double p50 = percentile(us, 0.5), raw50 = percentile(raw_us, 0.5);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["raw_p50_us"] = raw50;
    state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
    state.counters["raw_ns"] = raw50 * 1e3;
    state.counters["ratio"] = raw50 > 0 ? p50 / raw50 : 0;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ShareQuicEntryLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The host writes `count` lines under the manager's lock, as its own events
// do; the guest publishes its snapshot after every frame it takes, so the
// batch is done once `count` snapshots came and its last line is stored.
tw::Task<void> log_batch(World& w, std::string session_id, int count) {
  std::uint64_t last = 0;
  w.host.m->with_session([&](std::optional<manager::Session>& s) {
    if (!s) throw tw::Error("no session");
    for (int i = 0; i < count; ++i) w.host.m->audit(*s, ts::LogEvent::RulesChanged, "v" + std::to_string(i + 2));
    last = s->log_lines;
  });
  int seen = 0;
  for (;;) {
    auto r = co_await w.guest.events.recv();
    if (!r.is_event()) throw tw::Error("the guest's hub lagged or closed");
    if (!std::holds_alternative<ev::ShareChanged>(r.event->event.kind)) continue;
    if (++seen < count) continue;
    if (w.guest.store.share_log_line(session_id, "host", last)) co_return;
  }
}

void BM_ShareQuicLogLines(benchmark::State& state) {
  try {
    World w;
    double ours = 0;
    std::string frame;
    for (auto _ : state) {
      const std::string id = w.open_session(ts::ShareDuration::Hour);
      const auto t0 = Clock::now();
      w.wait(log_batch(w, id, kLogBatch));
      const double took = seconds_since(t0);
      state.SetIterationTime(took);
      ours += took;
      if (frame.empty()) {
        const auto lines = slog::written_by(w.host.store, id, ShareSide::Host, 0);
        if (lines.empty()) throw tw::Error("the host wrote no lines");
        frame = frame_of(ts::wire::Log{lines.back()});
      }
      // Both copies of the log are whole and intact.
      const auto host_key = w.on([&] {
        return w.host.m->with_session([](std::optional<manager::Session>& s) { return s->key->public_key(); });
      });
      const auto guest_key = w.on([&] {
        return w.guest.m->with_session([](std::optional<manager::Session>& s) { return s->key->public_key(); });
      });
      if (!slog::verify(w.guest.store, id, host_key, guest_key) || !slog::verify(w.host.store, id, host_key, guest_key))
        throw tw::Error("a copy of the log is not intact");
      w.close_session();
    }
    const double base = w.raw_seconds(frame, kLogBatch, state.iterations());
    report(state, "lines_per_s", double(state.iterations()) * kLogBatch, ours, base);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ShareQuicLogLines)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
