// The panel's WebSocket transport against a Beast WebSocket client over
// loopback, on a virtual clock: Pings and the silence limit, binary and
// oversized messages, invalid UTF-8, cancellation when the client goes, the
// drain of a full outbound queue, and the upgrade through the HTTP server
// with its guard, session gate and security headers.
#include "tw-daemon/src/http/ws.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <future>
#include <thread>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = tarnwell::http;
namespace ws = tarnwell::ws;
namespace rpc = tw_protocol::rpc;
using namespace tarnwell::session;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A Beast client whose reads and writes run on a thread of its own; every
// message, Ping and the end of the connection wake `wait`.
class Client {
 public:
  Client() = default;
  ~Client() {
    asio::post(io_, [this] {
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Connects and completes the handshake; the server's answer (a refused
  // upgrade leaves `ok` false).
  websocket::response_type open(unsigned short port, std::vector<std::pair<std::string, std::string>> headers,
                                bool& ok) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.set(n, v);
    }));
    ws_.read_message_max(std::size_t{64} << 20);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) note([this] { ++pings_; });
    });
    websocket::response_type res;
    error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    ok = !ec;
    return res;
  }
  // Starts the read loop: from here on the client answers Pings.
  void read() {
    thread_ = std::thread([this] { io_.run(); });
    asio::post(io_, [this] { read_next(); });
  }
  void send(std::string data, bool text = true) {
    std::promise<void> done;
    asio::post(io_, [&] {
      ws_.text(text);
      ws_.async_write(asio::buffer(data), [&](error_code, std::size_t) { done.set_value(); });
    });
    done.get_future().get();
  }
  // Returns once the client's thread has run what it had in hand (such as
  // the Pong that follows a Ping it saw).
  void settle() {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> ran;
      asio::post(io_, [&] { ran.set_value(); });
      ran.get_future().wait();
    }
  }
  void close() {
    std::promise<void> done;
    asio::post(io_, [&] {
      ws_.async_close(websocket::close_code::normal, [&](error_code) { done.set_value(); });
    });
    done.get_future().get();
  }
  // Waits (at most 20 s of real time) until `pred` holds; woken by the
  // client's events and every few milliseconds for the server's side.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lk, 2ms);
    }
    return true;
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return messages_.size();
  }
  int pings() {
    std::lock_guard lk(mu_);
    return pings_;
  }
  // The error that ended the read loop, once it has ended.
  std::optional<error_code> ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  websocket::close_reason reason() { return ws_.reason(); }
  tcp::socket& socket() { return ws_.next_layer(); }

 private:
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }
  void read_next() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      if (ec) {
        note([&] { ended_ = ec; });
        return;
      }
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      note([&] { messages_.push_back(std::move(text)); });
      read_next();
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buf_;
  std::thread thread_;
  std::recursive_mutex mu_;  // predicates of `wait` read through the accessors
  std::condition_variable_any cv_;
  std::vector<std::string> messages_;
  int pings_ = 0;
  std::optional<error_code> ended_;
};

// A dispatcher whose "block" requests wait until cancelled.
struct Script {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};

  static tw::Task<Outcome> handle(Script* self, rpc::RequestFrame f) {
    ++self->started;
    Outcome out;
    out.result = "{\"id\":" + std::to_string(f.id) + "}";
    if (f.method != "block") co_return out;
    auto [tx, rx] = tw::sync::channel<int>(1);
    try {
      co_await rx.recv();
    } catch (...) {
      ++self->cancelled;
      throw;
    }
    co_return out;
  }
};

// Serves every accepted connection with `ws::serve`, each on a strand of its
// own; the next promise of `served` is kept when that connection's serve returns.
struct Served {
  std::mutex mu;
  std::deque<std::shared_ptr<std::promise<void>>> next;
  // Each accepted connection's socket and strand, in the order accepted.
  std::vector<std::pair<int, asio::any_io_executor>> accepted;
};

tw::Task<void> serve_one(tcp::socket sock, ws::Session session, std::shared_ptr<std::promise<void>> served) {
  ws::Stream stream(sock);
  ws::prepare(stream, {});
  auto [ec] = co_await stream.async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    auto op = ws::serve(stream, std::move(session));
    co_await std::move(op);
  }
  served->set_value();
}

tw::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, ws::Session session, std::shared_ptr<Served> served) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec || !acceptor->is_open()) co_return;
    std::shared_ptr<std::promise<void>> done;
    {
      std::lock_guard lk(served->mu);
      done = served->next.front();
      served->next.pop_front();
    }
    auto strand = asio::make_strand(acceptor->get_executor());
    {
      std::lock_guard lk(served->mu);
      served->accepted.emplace_back(sock.native_handle(), strand);
    }
    asio::co_spawn(strand, serve_one(std::move(sock), session, done), asio::detached);
  }
}

bool ready(const std::shared_future<void>& f, std::chrono::seconds wait = 0s) {
  return f.wait_for(wait) == std::future_status::ready;
}

// `ws::serve` on a runtime of its own, with a scripted session loop unless
// a test brings its own session.
class Transport : public ::testing::Test {
 protected:
  void start(ws::Session session = {}) {
    if (!session)
      session = [this](InboundReceiver in, Outbound out) {
        ++sessions_;
        Pump p;
        p.peer = std::make_shared<const Peer>(Peer::local());
        p.caps = std::make_shared<Caps>(true);
        p.subs = std::make_shared<Subscriptions>();
        p.in = std::move(in);
        p.out = std::move(out);
        p.dispatcher = [this](rpc::RequestFrame f) { return Script::handle(&script_, std::move(f)); };
        return pump(std::move(p), hub_.subscribe());
      };
    strand_.emplace(asio::make_strand(rt_.executor()));
    acceptor_ = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand_);
    asio::co_spawn(*strand_, accept_loop(acceptor_, std::move(session), served_), asio::detached);
    thread_ = std::thread([this] { rt_.run(); });
  }
  // A connected client and the future kept when the server is done with it.
  std::pair<std::unique_ptr<Client>, std::shared_future<void>> connect() {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> f = done->get_future().share();
    connections_.push_back(f);
    {
      std::lock_guard lk(served_->mu);
      served_->next.push_back(done);
    }
    auto c = std::make_unique<Client>();
    bool ok = false;
    c->open(acceptor_->local_endpoint().port(), {}, ok);
    EXPECT_TRUE(ok);
    return {std::move(c), f};
  }
  // Returns once the server has taken in everything the client of the
  // connection accepted `i`th has sent: its socket holds nothing unread, and
  // the completions of the reads that emptied it have run on the
  // connection's strand. A test that moves the clock on must first let the
  // server hear the client's last Pong, or a loaded machine may move virtual
  // time past the silence limit while the Pongs wait unread.
  void caught_up(size_t i) {
    int fd = -1;
    asio::any_io_executor strand;
    {
      std::lock_guard lk(served_->mu);
      ASSERT_LT(i, served_->accepted.size());
      std::tie(fd, strand) = served_->accepted[i];
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int unread = 1; unread > 0;) {
      ASSERT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << unread << " bytes left unread";
      if (unread > 0) std::this_thread::sleep_for(1ms);
    }
    // A read's completion reaches the strand after the reactor has read the
    // socket: two round trips through the strand let it run first.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> ran;
      asio::post(strand, [&] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    }
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    // Every client is gone by now: let each connection end before the runtime stops.
    for (auto& f : connections_) EXPECT_TRUE(ready(f, 20s));
    asio::post(*strand_, [a = acceptor_] { a->close(); });
    rt_.stop();
    thread_.join();
  }

  tw::VirtualClock clock_;
  tarnwell::Hub hub_{64};
  Script script_;
  std::atomic<int> sessions_{0};  // started by the default session
  tw::Runtime rt_{2, 2};
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  std::vector<std::shared_future<void>> connections_;
  std::thread thread_;
};

std::string request(std::uint64_t id, std::string_view method) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":{}}";
}

std::string answer(std::uint64_t id) {
  return "{\"kind\":\"response\",\"id\":" + std::to_string(id) + ",\"result\":{\"id\":" + std::to_string(id) + "}}";
}

bool has(const std::vector<std::string>& messages, std::string_view m) {
  return std::find(messages.begin(), messages.end(), m) != messages.end();
}

TEST_F(Transport, PingsAtOnceThenEvery20sAndAnAnsweringClientOutlivesTheSilenceLimit) {
  start();
  auto [client, served] = connect();
  client->read();
  ASSERT_TRUE(client->wait([&, &client = client] { return client->pings() >= 1; }));
  for (int step = 1; step <= 9; ++step) {  // 180 s: three silence limits
    client->settle();
    caught_up(0);
    clock_.advance(20s);
    ASSERT_TRUE(client->wait([&, &client = client] { return client->pings() >= step + 1; })) << step;
  }
  EXPECT_EQ(client->pings(), 10);
  client->send(request(7, "ping"));
  ASSERT_TRUE(client->wait([&, &client = client] { return client->count() >= 1; }));
  EXPECT_EQ(client->messages()[0], answer(7));
  EXPECT_FALSE(ready(served));
}

TEST_F(Transport, AClientThatStopsAnsweringIsDroppedAt60s) {
  start();
  auto [client, served] = connect();  // it never reads, so it never answers a Ping
  ASSERT_TRUE(client->wait([&] { return sessions_ == 1; }));  // the silence limit runs
  const int fd = client->socket().native_handle();
  auto closed_by_peer = [fd](int ms) {
    // Reads what has arrived (Pings); true once the server has closed.
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, ms) == 1)
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    return false;
  };
  clock_.advance(59s);
  EXPECT_FALSE(closed_by_peer(50));
  EXPECT_FALSE(ready(served));
  clock_.advance(1s);
  EXPECT_TRUE(closed_by_peer(20000));
  EXPECT_TRUE(ready(served, 20s));
}

TEST_F(Transport, BinaryIsIgnoredWhileOversizedAndInvalidTextClose) {
  start();
  struct Case {
    std::string name;
    std::string data;
    bool text;
    bool closes;
  };
  const Case cases[] = {
      {"binary", "\x01\x02", false, false},
      {"exactly 32 MiB of text", std::string(ws::kMessageMax, ' '), true, false},
      {"32 MiB + 1", std::string(ws::kMessageMax + 1, ' '), true, true},
      {"invalid UTF-8", "{\"id\":1,\"method\":\"\xff\"}", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, served] = connect();
    client->read();
    client->send(c.data, c.text);
    if (c.closes) {
      ASSERT_TRUE(client->wait([&, &client = client] { return client->ended().has_value(); }));
      EXPECT_TRUE(ready(served, 20s));
      continue;
    }
    client->send(request(2, "ping"));
    ASSERT_TRUE(client->wait([&, &client = client] { return has(client->messages(), answer(2)); }));
    // Nothing answers the binary message.
    if (!c.text) {
      EXPECT_EQ(client->count(), 1u);
    }
    EXPECT_FALSE(client->ended());
    EXPECT_FALSE(ready(served));
  }
}

TEST_F(Transport, ClosingTheClientCancelsItsRunningRequests) {
  start();
  auto [client, served] = connect();
  client->read();
  client->send(request(1, "block"));
  client->send(request(2, "block"));
  ASSERT_TRUE(client->wait([&] { return script_.started == 2; }));
  client->close();
  EXPECT_TRUE(ready(served, 20s));
  EXPECT_EQ(script_.cancelled, 2);
}

TEST_F(Transport, AFullOutboundQueueIsSentBeforeTheClose) {
  auto pushed = std::make_shared<std::atomic<size_t>>(0);
  // A session that fills its outbound queue and ends at the first refused frame.
  start([pushed](InboundReceiver in, Outbound out) -> tw::Task<void> {
    return [](InboundReceiver, Outbound out, std::shared_ptr<std::atomic<size_t>> n) -> tw::Task<void> {
      while (out.try_send("{\"n\":" + std::to_string(n->load()) + "}")) ++*n;
      co_return;
    }(std::move(in), std::move(out), pushed);
  });
  auto [client, served] = connect();
  client->read();
  ASSERT_TRUE(client->wait([&, &client = client] { return client->ended().has_value(); }));
  EXPECT_GE(pushed->load(), tarnwell::session::kOutboundCapacity);
  ASSERT_EQ(client->count(), pushed->load());
  const auto messages = client->messages();
  for (size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i], "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(*client->ended(), websocket::error::closed);
  EXPECT_EQ(client->reason().code, websocket::close_code::normal);
  EXPECT_TRUE(ready(served, 20s));
}

// GET /ws through the panel's HTTP server: the guard, the session gate and
// the security headers on the 101 answer, then a real session.
class PanelWs : public ::testing::Test {
 protected:
  PanelWs() {
    app_->store = store_;
    auto panel = std::make_shared<http::Panel>();
    panel->app = app_;
    panel->auth = auth_;
    panel->csp = http::content_security_policy();
    strand_.emplace(asio::make_strand(rt_.executor()));
    acceptor_ = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand_);
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*strand_, http::serve(acceptor_, panel), [this](std::exception_ptr) { served_.set_value(); });
    thread_ = std::thread([this] { rt_.run(); });
  }
  ~PanelWs() override {
    asio::post(*strand_, [a = acceptor_] { a->close(); });
    EXPECT_EQ(served_.get_future().wait_for(20s), std::future_status::ready);  // sessions are closed too
    rt_.stop();
    thread_.join();
  }
  std::string cookie() {
    auto redeemed = auth_->redeem(auth_->mint_local_ticket(), asio::ip::make_address("127.0.0.1"), std::nullopt);
    return std::string(tarnwell::auth::kCookieName) + "=" + redeemed.token;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  tw::TempDir dir_{"ws"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
  std::shared_ptr<tarnwell::auth::Auth> auth_ = std::make_shared<tarnwell::auth::Auth>(store_, 86400s);
  std::shared_ptr<tarnwell::App> app_ = std::make_shared<tarnwell::App>();
  tw::Runtime rt_{2, 2};
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::promise<void> served_;
  std::thread thread_;
};

TEST_F(PanelWs, UpgradeIsGuardedAndGated) {
  struct Case {
    std::string name;
    bool origin, cookie;
    unsigned status;
  };
  const Case cases[] = {
      {"no Origin", false, true, 403},
      {"no cookie", true, false, 401},
      {"both", true, true, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("origin", origin());
    if (c.cookie) headers.emplace_back("cookie", cookie());
    Client client;
    bool ok = false;
    auto res = client.open(port_, headers, ok);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(ok, c.status == 101);
    if (c.status != 101) continue;
    EXPECT_EQ(res["x-content-type-options"], "nosniff");
    EXPECT_EQ(res["x-frame-options"], "DENY");
    EXPECT_EQ(res["referrer-policy"], "no-referrer");
    EXPECT_EQ(res["content-security-policy"], http::content_security_policy());
    client.read();
    ASSERT_TRUE(client.wait([&] { return client.count() >= 1; }));
    EXPECT_TRUE(client.messages()[0].starts_with(R"({"kind":"event","event":{"type":"hello",)")) << client.messages()[0];
    client.send("not json");
    ASSERT_TRUE(client.wait([&] { return client.count() >= 2; }));
    EXPECT_TRUE(client.messages()[1].find(R"("id":0)") != std::string::npos) << client.messages()[1];
  }
  // A session left open is closed when the server stops (the destructor waits for it).
  Client open;
  bool ok = false;
  open.open(port_, {{"origin", origin()}, {"cookie", cookie()}}, ok);
  ASSERT_TRUE(ok);
  open.read();
  ASSERT_TRUE(open.wait([&] { return open.count() >= 1; }));
}

}  // namespace

}  // namespace TW_UNIT_ID
