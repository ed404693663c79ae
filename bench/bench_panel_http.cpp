// The panel's HTTP server: requests per second on a session route (each
// passes the guard and the session check, which writes the session's
// touch), and login latency while a burst of wrong passwords is verified,
// with the latency of other requests meanwhile. Each reports its ratio to a
// raw baseline run in the same binary: the bare SQLite update a session
// check makes, and one bare Argon2id verification. BM_RequestDuringLogins
// compares a signed-in request's latency while 20 logins are verified at
// once with the same request's latency on an otherwise idle server.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace asio = boost::asio;
namespace http = tarnwell::http;
namespace auth = tarnwell::auth;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A panel server on its own runtime.
struct Server {
  Server() {
    auto panel = std::make_shared<http::Panel>();
    panel->auth = std::make_shared<auth::Auth>(store, std::chrono::hours(24));
    panel->csp = http::content_security_policy();
    auth_ = panel->auth;
    strand.emplace(asio::make_strand(rt.executor()));
    acceptor = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*strand, http::serve(acceptor, panel), [this](std::exception_ptr) { done.set_value(); });
    thread = std::thread([this] { rt.run(); });
  }
  ~Server() {
    asio::post(*strand, [a = acceptor] { a->close(); });
    done.get_future().get();
    rt.stop();
    thread.join();
  }
  tw::TempDir dir{"bench-http"};
  tarnwell::store::Store store = tarnwell::store::Store::open((dir.path() / "tarnwell.db").string());
  std::shared_ptr<auth::Auth> auth_;
  tw::Runtime rt{0, 8};
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::promise<void> done;
  std::thread thread;
  unsigned short port = 0;
};

// A keep-alive client that sends one request and reads one answer at a time.
struct Client {
  explicit Client(unsigned short port) : sock(io) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }
  unsigned exchange(const std::string& request) {
    asio::write(sock, asio::buffer(request));
    size_t head = asio::read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n");
    std::string_view h(buf.data(), head);
    size_t length = 0;
    if (auto at = h.find("Content-Length: "); at != std::string_view::npos) length = std::stoul(std::string(h.substr(at + 16)));
    if (buf.size() < head + length) asio::read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(head + length - buf.size()));
    unsigned status = static_cast<unsigned>(std::stoul(buf.substr(9, 3)));
    buf.erase(0, head + length);
    return status;
  }
  asio::io_context io;
  tcp::socket sock;
  std::string buf;
};

// Seconds per bare UPDATE of one session row, as a session check makes.
double raw_touch_seconds(const std::string& path, const std::string& hash) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE auth_sessions SET last_seen_at = ?1, expires_at = MAX(expires_at, ?2) "
                     "WHERE token_hash = ?3 AND expires_at > ?1",
                     -1, &st, nullptr);
  constexpr int n = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int64_t now = tw::now_ms();
    sqlite3_bind_int64(st, 1, now);
    sqlite3_bind_int64(st, 2, now + 86'400'000);
    sqlite3_bind_text(st, 3, hash.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count() / n;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

void BM_SessionRoute(benchmark::State& state) {
  Server server;
  const std::string token = server.auth_->new_session(asio::ip::make_address("127.0.0.1"), std::nullopt);
  const std::string request = "GET /api/setup/status HTTP/1.1\r\nHost: localhost\r\nCookie: tw_session=" + token + "\r\n\r\n";
  Client client(server.port);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (client.exchange(request) != 503) state.SkipWithError("the session was refused");
  }
  const double per_request = std::chrono::duration<double>(Clock::now() - t0).count() /
                             static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
  const double raw = raw_touch_seconds((server.dir.path() / "tarnwell.db").string(), auth::token_hash(token));
  state.counters["raw_touch_us"] = raw * 1e6;
  // How many bare touches one whole request costs.
  state.counters["request_vs_raw_touch"] = per_request / raw;
}
BENCHMARK(BM_SessionRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// 50 wrong logins at once from 50 addresses (through a local proxy's
// x-forwarded-for), while another client asks /api/health in a loop. The
// limits let 20 be verified per minute; the virtual clock moves the windows
// on between rounds.
void BM_LoginBurst(benchmark::State& state) {
  tw::VirtualClock clock;
  Server server;
  auth::set_password(server.store, "the right password");
  std::vector<double> login_ms, other_ms;
  int round = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(901));
    std::atomic<bool> burst{true};
    std::thread other([&] {
      Client c(server.port);
      while (burst) {
        auto t0 = Clock::now();
        c.exchange("GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
        other_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
    std::vector<std::thread> logins;
    std::vector<double> times(50);
    for (int i = 0; i < 50; ++i) {
      logins.emplace_back([&, i] {
        Client c(server.port);
        const std::string body = "{\"password\":\"wrong\"}";
        const std::string req = "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                                "Content-Type: application/json\r\nX-Forwarded-For: 10." +
                                std::to_string(round % 250) + ".0." + std::to_string(i + 1) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto t0 = Clock::now();
        c.exchange(req);
        times[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      });
    }
    for (auto& t : logins) t.join();
    burst = false;
    other.join();
    login_ms.insert(login_ms.end(), times.begin(), times.end());
    ++round;
  }
  // The raw baseline: one bare Argon2id verification with the same parameters.
  const std::string phc = auth::hash_password("the right password", "0123456789abcdef");
  auto t0 = Clock::now();
  auth::verify_password(phc, "wrong");
  const double raw_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  state.counters["login_p50_ms"] = percentile(login_ms, 0.50);
  state.counters["login_p99_ms"] = percentile(login_ms, 0.99);
  state.counters["other_p99_ms"] = percentile(other_ms, 0.99);
  state.counters["raw_verify_ms"] = raw_ms;
  state.counters["login_p99_vs_raw_verify"] = percentile(login_ms, 0.99) / raw_ms;
}
BENCHMARK(BM_LoginBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 20 wrong logins at once (the most the all-clients window lets through,
// each from its own address), while a signed-in client asks
// /api/auth/session in a loop; the baseline is the same loop with no login
// running. Counts the logins that were verified (answered 401).
void BM_RequestDuringLogins(benchmark::State& state) {
  tw::VirtualClock clock;
  Server server;
  auth::set_password(server.store, "the right password");
  const std::string token = server.auth_->new_session(asio::ip::make_address("127.0.0.1"), std::nullopt);
  const std::string ask = "GET /api/auth/session HTTP/1.1\r\nHost: localhost\r\nCookie: tw_session=" + token + "\r\n\r\n";
  Client other(server.port);
  auto timed = [&](std::vector<double>& into) {
    auto t0 = Clock::now();
    other.exchange(ask);
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  std::vector<double> during_ms, idle_ms;
  size_t verified = 0, logins = 0;
  int round = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(901));
    std::atomic<int> left{20};
    std::vector<std::thread> burst;
    std::vector<unsigned> status(20);
    for (int i = 0; i < 20; ++i) {
      burst.emplace_back([&, i] {
        Client c(server.port);
        const std::string body = "{\"password\":\"wrong\"}";
        status[i] = c.exchange("POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                               "Content-Type: application/json\r\nX-Forwarded-For: 10.1." +
                               std::to_string(round % 250) + "." + std::to_string(i + 1) +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        --left;
      });
    }
    size_t asked = 0;
    while (left > 0) {
      timed(during_ms);
      ++asked;
    }
    for (auto& t : burst) t.join();
    for (unsigned s : status) verified += s == 401;
    logins += 20;
    // The baseline: as many requests with no login running.
    for (size_t i = 0; i < asked; ++i) timed(idle_ms);
    ++round;
  }
  state.counters["p50_ms"] = percentile(during_ms, 0.50);
  state.counters["p99_ms"] = percentile(during_ms, 0.99);
  state.counters["raw_p50_ms"] = percentile(idle_ms, 0.50);
  state.counters["raw_p99_ms"] = percentile(idle_ms, 0.99);
  state.counters["p99_vs_raw"] = percentile(during_ms, 0.99) / std::max(percentile(idle_ms, 0.99), 1e-6);
  state.counters["requests"] = static_cast<double>(during_ms.size());
  state.counters["logins_verified"] = static_cast<double>(verified);
  if (verified != logins) state.SkipWithError("not every login was verified");
}
BENCHMARK(BM_RequestDuringLogins)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
