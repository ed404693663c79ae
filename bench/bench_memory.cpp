// The daemon's resident memory: `tarnwell serve` (this program started again
// as the daemon, through the same entry as the `tarnwell` binary) on a fresh
// data folder, measured from /proc/PID/smaps_rollup
//  - idle, `memory::kReleasePeriod` and 5 s after it listens, with no agent;
//  - with 10 idle agents in its store (100 items each), every one listed,
//    its timeline subscribed to and its mode set (which makes its actor
//    live) by a panel connection, then let go (measured as long after);
//  - after a fan-out burst: 64 signed-in panel connections, one of which
//    saves a job 1,000 times (a 2 KiB command each, one request at a time),
//    so each save's event goes to all 64; measured when every connection has the last event and
//    has closed (`burst_mib`), and again `memory::kReleasePeriod` and 5 s
//    later (`after_mib`): the daemon returns freed memory on that period, so
//    a minute later holds no more.
// The raw baseline, in the same binary: a bare Asio listener (one
// io_context, an acceptor, nothing else) started the same way. Counters in
// MiB: `rss_mib` and `anon_mib` (private, not backed by a file) beside
// `raw_rss_mib`, `raw_anon_mib`; `ratio` is rss over raw rss. With
// TW_BENCH_TARNWELL=PATH the daemon is that `tarnwell` binary instead (an
// optimised build, or another commit's), the baseline still this program.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/main.hpp"
#include "tw-daemon/src/memory.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
namespace tl = tw_protocol::timeline;
using namespace tarnwell;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kChildVar = "TW_BENCH_MEMORY_CHILD";  // "daemon" or "listener"
constexpr const char* kPortVar = "TW_BENCH_MEMORY_PORT";
constexpr int kSubscribers = 64;
constexpr int kSaves = 1000;
constexpr int kAgents = 10;

// The bare listener of the baseline: accepts and closes, until killed.
int run_listener(unsigned short port) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket) {
      if (!ec) accept();
    });
  };
  accept();
  io.run();
  return 0;
}

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool listening(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct Resident {
  double rss_mib = 0, anon_mib = 0;
};

Resident resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Resident r;
  std::string key;
  double kib = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> kib)) continue;
    if (key == "Rss:") r.rss_mib = kib / 1024;
    if (key == "Anonymous:") r.anon_mib = kib / 1024;
  }
  return r;
}

// This program again as `kind`, with `env` added; killed with the object.
class Child {
 public:
  Child(const std::string& kind, unsigned short port, std::vector<std::string> env) : port_(port) {
    env.push_back(std::string(kChildVar) + "=" + kind);
    env.push_back(std::string(kPortVar) + "=" + std::to_string(port));
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      bool replaced = false;
      for (const auto& mine : env) replaced |= v.substr(0, v.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (!replaced) env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The daemon of another build when TW_BENCH_TARNWELL names its binary.
    const char* other = kind == "daemon" ? std::getenv("TW_BENCH_TARNWELL") : nullptr;
    std::string exe = other ? other : "/proc/self/exe", serve = "serve";
    std::vector<char*> argv{exe.data(), other ? serve.data() : nullptr, nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && !listening(port_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool up() const { return pid_ > 0 && listening(port_); }
  Resident resident() const { return ::resident(pid_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_;
};

// A fresh data folder for the daemon: its config, a signed-in panel session
// and `agents` idle agents of 100 items each.
struct Home {
  explicit Home(int agents) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir / "bin");
    std::ofstream(data / "config.toml") << "listen = \"127.0.0.1:" << port << "\"\n";
    // The browser the daemon may open at start: none.
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    store::Store store = store::Store::open((data / "tarnwell.db").string());
    for (int i = 0; i < agents; ++i) {
      tw_protocol::agent::AgentSummary card;
      card.id = tw::uuid_v7();
      card.cwd = "/tmp/project-" + std::to_string(i);
      card.title = "Idle agent " + std::to_string(i);
      card.status = tw_protocol::agent::AgentStatus::Idle;
      store.insert_agent_queued(card, std::nullopt, std::nullopt, std::nullopt);
      for (int k = 1; k <= 100; ++k) {
        tl::TimelineItem it;
        it.id = card.id + "-" + std::to_string(k);
        it.agent_id = card.id;
        it.seq = it.pos = static_cast<uint64_t>(k);
        it.created_at = it.updated_at = 1'760'000'000'000 + k;
        tl::KindAssistantMessage m;
        m.text = std::string(200, 'a') + " step " + std::to_string(k);
        it.kind = m;
        store.upsert_item(it);
      }
      ids.push_back(card.id);
    }
    auth::Auth auth(store, std::chrono::hours(24));
    cookie = std::string(auth::kCookieName) + "=" + auth.new_session(asio::ip::make_address("127.0.0.1"), std::nullopt);
  }
  Child start() const {
    return Child("daemon", port,
                 {"HOME=" + dir.path().string(), "TARNWELL_HOME=" + data.string(),
                  "PATH=" + (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
  }
  tw::TempDir dir{"bench-memory"};
  fs::path data = dir / "data";
  unsigned short port = free_port();
  std::vector<std::string> ids;
  std::string cookie;
};

// One signed-in panel connection.
struct Panel {
  Panel(unsigned short port, const std::string& cookie) : ws(io) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator([cookie, port](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
      req.set(beast::http::field::cookie, cookie);
    }));
    ws.read_message_max(std::size_t{64} << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.text(true);
  }
  std::string read() {
    buf.consume(buf.size());
    ws.read(buf);
    return beast::buffers_to_string(buf.cdata());
  }
  // Sends `request` (id `id`) and returns its answer.
  std::string ask(int id, const std::string& method, const std::string& params) {
    ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}"));
    const std::string want = R"("id":)" + std::to_string(id) + ",";
    for (;;) {
      std::string text = read();
      if (text.find("\"kind\":\"response\"") != std::string::npos && text.find(want) != std::string::npos) return text;
    }
  }
  void close() {
    boost::system::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
};

std::string job_spec(int n) {
  std::string mark = std::to_string(n);
  mark.insert(0, 6 - mark.size(), '0');
  return R"({"name":"burst","enabled":false,"schedule":{"type":"manual"},"action":{"type":"shell","command":"echo )" +
         mark + std::string(2048, 'x') + R"("}})";
}

Resident baseline() {
  const unsigned short port = free_port();
  Child bare("listener", port, {});
  if (!bare.up()) return {};
  std::this_thread::sleep_for(1s);
  return bare.resident();
}

void report(benchmark::State& state, const std::string& prefix, Resident ours, Resident raw) {
  state.counters[prefix + "rss_mib"] = ours.rss_mib;
  state.counters[prefix + "anon_mib"] = ours.anon_mib;
  if (prefix.empty()) {
    state.counters["raw_rss_mib"] = raw.rss_mib;
    state.counters["raw_anon_mib"] = raw.anon_mib;
    state.counters["ratio"] = raw.rss_mib > 0 ? ours.rss_mib / raw.rss_mib : 0;
  }
}

// Time for the daemon's start-up tasks to settle before it counts as idle:
// past its first release of freed memory.
constexpr auto kSettle = memory::kReleasePeriod + 5s;

void BM_MemoryIdle(benchmark::State& state) {
  for (auto _ : state) {
    Home home(0);
    Child daemon = home.start();
    if (!daemon.up()) return state.SkipWithError("the daemon did not listen");
    std::this_thread::sleep_for(kSettle);
    report(state, "", daemon.resident(), baseline());
  }
}
BENCHMARK(BM_MemoryIdle)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MemoryTenIdleAgents(benchmark::State& state) {
  for (auto _ : state) {
    Home home(kAgents);
    Child daemon = home.start();
    if (!daemon.up()) return state.SkipWithError("the daemon did not listen");
    {
      Panel panel(home.port, home.cookie);
      int id = 1;
      const std::string list = panel.ask(id++, "agents.list", "{}");
      if (list.find(home.ids.back()) == std::string::npos) return state.SkipWithError("agents.list misses an agent");
      for (const auto& agent : home.ids) {
        panel.ask(id++, "timeline.subscribe", R"({"agent_id":")" + agent + R"("})");
        // A command wakes the agent's actor, which then stays live and idle.
        const std::string set = panel.ask(id++, "agents.set_mode", R"({"agent_id":")" + agent + R"(","mode":"ask"})");
        if (set.find("\"result\"") == std::string::npos) return state.SkipWithError(("agents.set_mode answered " + set).c_str());
      }
      panel.close();
    }
    std::this_thread::sleep_for(kSettle);
    report(state, "", daemon.resident(), baseline());
  }
}
BENCHMARK(BM_MemoryTenIdleAgents)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MemoryAfterFanOut(benchmark::State& state) {
  for (auto _ : state) {
    Home home(0);
    Child daemon = home.start();
    if (!daemon.up()) return state.SkipWithError("the daemon did not listen");
    std::this_thread::sleep_for(kSettle);
    const Resident idle = daemon.resident();
    {
      std::vector<std::unique_ptr<Panel>> panels;
      // One at a time: the server caps how many connections of one address
      // may be reading their request at once.
      for (int i = 0; i < kSubscribers; ++i) {
        panels.push_back(std::make_unique<Panel>(home.port, home.cookie));
        panels.back()->ask(1, "agents.list", "{}");
      }
      const std::string first = panels[0]->ask(2, "jobs.save", R"({"spec":)" + job_spec(0) + "}");
      const auto at = first.find(R"("id":")", first.find("\"result\""));
      if (at == std::string::npos) return state.SkipWithError(("jobs.save answered " + first.substr(0, 200)).c_str());
      const std::string job = first.substr(at + 6, first.find('"', at + 6) - at - 6);
      std::string last = std::to_string(kSaves);
      last.insert(0, 6 - last.size(), '0');
      last = "echo " + last;
      // Every other connection reads until it has the last save's event;
      // the first saves, one request at a time, reading its own events too.
      std::vector<std::thread> readers;
      for (size_t i = 1; i < panels.size(); ++i) {
        readers.emplace_back([p = panels[i].get(), &last] {
          while (p->read().find(last) == std::string::npos) {
          }
        });
      }
      for (int i = 1; i <= kSaves; ++i)
        panels[0]->ask(100 + i, "jobs.save", R"({"id":")" + job + R"(","spec":)" + job_spec(i) + "}");
      for (auto& t : readers) t.join();
      for (auto& p : panels) p->close();
    }
    std::this_thread::sleep_for(1s);
    const Resident burst = daemon.resident();
    std::this_thread::sleep_for(memory::kReleasePeriod + 5s);
    const Resident after = daemon.resident();
    report(state, "", after, baseline());
    report(state, "idle_", idle, {});
    report(state, "burst_", burst, {});
    state.counters["after_over_idle_mib"] = after.rss_mib - idle.rss_mib;
  }
}
BENCHMARK(BM_MemoryAfterFanOut)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* kind = std::getenv(kChildVar)) {
    const char* port = std::getenv(kPortVar);
    if (std::string_view(kind) == "listener") return run_listener(static_cast<unsigned short>(std::atoi(port ? port : "0")));
    std::string exe = "tarnwell", serve = "serve";
    std::vector<char*> args{exe.data(), serve.data(), nullptr};
    return tarnwell::entry(2, args.data());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
