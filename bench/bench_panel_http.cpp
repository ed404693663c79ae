// The panel's HTTP server: requests per second on a session route (each
// passes the guard and the session check, which writes the session's
// touch), and login latency while a burst of wrong passwords is verified,
// with the latency of other requests meanwhile. Each reports its ratio to a
// raw baseline of the same work run in the same binary: a Beast server
// answering the same request the same way (cookie, token hash, the session's
// touch by raw sqlite3, the same answer), and the same Argon2id
// verifications on as many threads as the daemon gives them; the bare
// SQLite update and one bare verification stay as floors. BM_RequestDuringLogins
// compares a signed-in request's latency while 20 logins are verified at
// once with the same request's latency on an otherwise idle server.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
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
    // Up to 51 clients connect at once from this machine, which the server
    // counts as one address: room for all of them to wait for their first
    // request, or the oldest would be closed before it sent it.
    http::Limits limits;
    limits.max_reading_per_address = 64;
    asio::co_spawn(*strand, http::serve(acceptor, panel, limits), [this](std::exception_ptr) { done.set_value(); });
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

// The same request served with the libraries alone, on one thread: Beast
// reads the request, the session cookie's token is hashed with libsodium,
// raw sqlite3 makes the session's touch in the daemon's file, and the same
// answer (status, fields, the JSON body written by nlohmann) goes back.
struct RawServer {
  RawServer(const std::string& db_path, const std::string& answer) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    for (std::size_t at = 0; at < answer.size() && !parser.is_done() && !ec;) {
      const std::size_t used = parser.put(asio::buffer(answer.data() + at, answer.size() - at), ec);
      if (used == 0) break;
      at += used;
    }
    shape = parser.release();
    body = nlohmann::json::parse(shape.body(), nullptr, false);
    port = acceptor.local_endpoint().port();
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "UPDATE auth_sessions SET last_seen_at = ?2, expires_at = MAX(expires_at, ?3) "
                       "WHERE token_hash = ?1 AND expires_at > ?2",
                       -1, &touch, nullptr);
    thread = std::thread([this] { serve(); });
  }
  ~RawServer() {
    thread.join();
    sqlite3_finalize(touch);
    sqlite3_close(db);
  }
  void serve() {
    namespace bhttp = boost::beast::http;
    tcp::socket sock(io);
    acceptor.accept(sock);
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::beast::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) return;
      std::string_view cookie = req[bhttp::field::cookie];
      const auto at = cookie.find("tw_session=");
      std::string_view token = at == std::string_view::npos ? std::string_view() : cookie.substr(at + 11);
      token = token.substr(0, token.find(';'));
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
      char hash[2 * crypto_hash_sha256_BYTES + 1];
      sodium_bin2hex(hash, sizeof hash, digest, sizeof digest);
      const int64_t now = tw::now_ms();
      sqlite3_bind_text(touch, 1, hash, -1, SQLITE_STATIC);
      sqlite3_bind_int64(touch, 2, now);
      sqlite3_bind_int64(touch, 3, now + 86'400'000);
      sqlite3_step(touch);
      sqlite3_reset(touch);
      const bool live = sqlite3_changes(db) == 1;
      bhttp::response<bhttp::string_body> res{live ? shape.result() : bhttp::status::unauthorized, req.version()};
      for (const auto& f : shape.base())
        if (f.name() != bhttp::field::content_length) res.set(f.name_string(), f.value());
      res.body() = body.is_discarded() ? shape.body() : body.dump();
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec) return;
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  boost::beast::http::response<boost::beast::http::string_body> shape;
  nlohmann::json body;
  unsigned short port = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* touch = nullptr;
  std::thread thread;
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
  // The daemon's whole answer, the shape of the raw server's.
  asio::write(client.sock, asio::buffer(request));
  const size_t head = asio::read_until(client.sock, asio::dynamic_buffer(client.buf), "\r\n\r\n");
  size_t length = 0;
  if (auto at = client.buf.find("Content-Length: "); at != std::string::npos && at < head)
    length = std::stoul(client.buf.substr(at + 16));
  if (client.buf.size() < head + length)
    asio::read(client.sock, asio::dynamic_buffer(client.buf), asio::transfer_exactly(head + length - client.buf.size()));
  const std::string answer = client.buf.substr(0, head + length);
  client.buf.erase(0, head + length);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (client.exchange(request) != 503) state.SkipWithError("the session was refused");
  }
  const double per_request = std::chrono::duration<double>(Clock::now() - t0).count() /
                             static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
  double raw_request = 0;
  {
    RawServer raw_server((server.dir.path() / "tarnwell.db").string(), answer);
    Client raw_client(raw_server.port);
    const auto r0 = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
      if (raw_client.exchange(request) != 503) state.SkipWithError("the raw server refused the session");
    raw_request = std::chrono::duration<double>(Clock::now() - r0).count() /
                  static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    raw_client.sock.close();
  }
  state.counters["raw_us"] = raw_request * 1e6;
  state.counters["ratio"] = raw_request > 0 ? per_request / raw_request : 0;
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
  std::vector<int> verified;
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
    std::vector<unsigned> status(50);
    for (int i = 0; i < 50; ++i) {
      logins.emplace_back([&, i] {
        Client c(server.port);
        const std::string body = "{\"password\":\"wrong\"}";
        const std::string req = "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                                "Content-Type: application/json\r\nX-Forwarded-For: 10." +
                                std::to_string(round % 250) + ".0." + std::to_string(i + 1) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto t0 = Clock::now();
        status[i] = c.exchange(req);
        times[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      });
    }
    for (auto& t : logins) t.join();
    burst = false;
    other.join();
    login_ms.insert(login_ms.end(), times.begin(), times.end());
    verified.push_back(static_cast<int>(std::count(status.begin(), status.end(), 401u)));
    ++round;
  }
  // The raw baseline of the same work: per round, as many Argon2id
  // verifications as the daemon made (the stored hash read, verified with
  // the same parameters, the wrong attempt's audit row written and the log
  // trimmed, by raw sqlite3), all started at once on as many threads as the
  // daemon verifies on; each one's time from the start to its end.
  const std::string db_path = (server.dir.path() / "tarnwell.db").string();
  std::vector<double> raw_login_ms;
  {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;", nullptr,
                 nullptr, nullptr);
    std::mutex db_mu;
    for (int v : verified) {
      asio::thread_pool pool(auth::Auth::kVerifiers);
      std::vector<double> done(static_cast<size_t>(v));
      const auto t0 = Clock::now();
      for (int i = 0; i < v; ++i)
        asio::post(pool, [&, i] {
          std::string phc;
          {
            std::lock_guard l(db_mu);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &st, nullptr);
            sqlite3_bind_text(st, 1, auth::kPasswordSetting, -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW) phc = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
          }
          const bool right = argon2_verify(phc.c_str(), "wrong", 5, Argon2_id) == ARGON2_OK;
          {
            std::lock_guard l(db_mu);
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "INSERT INTO audit_log(at, actor, action, detail) VALUES (?1, ?2, ?3, '')", -1, &st,
                               nullptr);
            sqlite3_bind_int64(st, 1, tw::now_ms());
            sqlite3_bind_text(st, 2, "10.0.0.1", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 3, right ? "auth.login" : "auth.login_failed", -1, SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_finalize(st);
            sqlite3_prepare_v2(db, "DELETE FROM audit_log WHERE rowid <= ?1", -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, sqlite3_last_insert_rowid(db) - 10'000);
            sqlite3_step(st);
            sqlite3_finalize(st);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
          }
          done[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        });
      pool.join();
      raw_login_ms.insert(raw_login_ms.end(), done.begin(), done.end());
    }
    sqlite3_close(db);
  }
  // The floor: one bare Argon2id verification with the same parameters.
  const std::string phc = auth::hash_password("the right password", "0123456789abcdef");
  auto t0 = Clock::now();
  auth::verify_password(phc, "wrong");
  const double raw_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  state.counters["login_p50_ms"] = percentile(login_ms, 0.50);
  state.counters["login_p99_ms"] = percentile(login_ms, 0.99);
  state.counters["other_p99_ms"] = percentile(other_ms, 0.99);
  state.counters["verified_per_round"] =
      verified.empty() ? 0 : static_cast<double>(std::accumulate(verified.begin(), verified.end(), 0)) / double(verified.size());
  state.counters["raw_p99_ms"] = percentile(raw_login_ms, 0.99);
  state.counters["ratio"] = percentile(login_ms, 0.99) / std::max(percentile(raw_login_ms, 0.99), 1e-6);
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
  std::optional<Client> other;
  auto timed = [&](std::vector<double>& into) {
    auto t0 = Clock::now();
    other->exchange(ask);
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  std::vector<double> during_ms, idle_ms;
  size_t verified = 0, logins = 0;
  int round = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(901));
    // Moving the clock past the login windows also ends the last round's
    // idle keep-alive connection: each round connects anew.
    other.emplace(server.port);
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
