// The update and consent routes: who may run the updater (through the
// router, and as curl sends it to a listening server), and the order of the
// consent route's checks with the real agent manager, its scripted driver
// and a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/computer/consent.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace TW_UNIT_ID {

namespace {

namespace http = tarnwell::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using H = std::vector<std::pair<std::string, std::string>>;

// An updater that counts its runs and answers a fixed state.
class CountingUpdater final : public tarnwell::service::Updater {
 public:
  // Atomic because a served request raises it on the runtime while the test's thread reads it.
  std::atomic<int> runs{0};
  std::atomic<int> installs{0};
  void record_ready() override {}
  void start(std::weak_ptr<tarnwell::App>) override {}
  tw_protocol::update::UpdateInfo state() override { return info(); }
  // Both counters rise before the answer is made, so a test that has its response can compare them
  // at once. The routes must pass `wait` as false: a request may not hang on an update.
  tw::Task<tw_protocol::update::UpdateInfo> run(std::shared_ptr<tarnwell::App>, bool may_install, bool wait) override {
    ++runs;
    if (may_install) ++installs;
    EXPECT_FALSE(wait);
    co_return info();
  }
  // Left out of the counts, so a route that came here instead of `run` would show up as a missing
  // run.
  tw_protocol::update::UpdateInfo request_install(std::shared_ptr<tarnwell::App>) override { return info(); }
  static tw_protocol::update::UpdateInfo info() {
    tw_protocol::update::UpdateInfo i;
    i.status = "available";
    i.latest = "9.9.9";
    return i;
  }
};

// Offers two ways to the same routes: `call` hands a request straight to the handler with a
// made-up peer, `listen` puts a panel behind a real socket. Both use the one updater and session
// store, so counts and cookie hold for either.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    app_->store = store_;
    app_->updater = updater_;
    panel_.app = app_;
    panel_.auth = std::make_shared<tarnwell::auth::Auth>(store_, 86400s);
    // With "localhost" allowed, a request for Host LOCALHOST passes the host check, and its 403
    // can only come from the updater's own rule.
    panel_.config.allowed_hosts = {"localhost"};
    // Signs in without a login request: a ticket minted in the process is redeemed as if from
    // loopback, and its token becomes the cookie the cases send.
    auto redeemed = panel_.auth->redeem(panel_.auth->mint_local_ticket(), asio::ip::make_address("127.0.0.1"), std::nullopt);
    cookie_ = {"cookie", std::string(tarnwell::auth::kCookieName) + "=" + redeemed.token};
  }
  ~Endpoints() override {
    for (auto& [acceptor, served] : servers_) {
      // The close is posted because `serve` uses the acceptor on this strand; closing it from the
      // test's thread would race with that. The copied pointer keeps the acceptor alive until the
      // post has run.
      asio::post(*strand_, [a = acceptor] { a->close(); });
      // The servers must be done before the members they use are destroyed. The bound turns a
      // server that never ends into a failure instead of a hang.
      EXPECT_EQ(served->get_future().wait_for(20s), std::future_status::ready);
    }
  }
  // Serves `panel` on a free loopback port; its port.
  unsigned short listen(http::Panel panel) {
    // Made by the first call and shared by later servers, so the destructor can close each
    // acceptor through the same strand.
    if (!strand_) strand_.emplace(asio::make_strand(rt_.executor()));
    // Port 0 lets the system choose a free one, which is read back from the acceptor below.
    auto acceptor = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand_);
    auto served = std::make_shared<std::promise<void>>();
    // Each server owns its panel, so two can run with different settings. The handler fulfils the
    // promise even if `serve` ends with an exception, which keeps the destructor from waiting in
    // vain.
    asio::co_spawn(*strand_, http::serve(acceptor, std::make_shared<const http::Panel>(std::move(panel))),
                   [served](std::exception_ptr) { served->set_value(); });
    servers_.emplace_back(acceptor, served);
    return acceptor->local_endpoint().port();
  }
  http::Response call(std::string method, std::string target, H headers, std::string body = {},
                      std::string peer = "127.0.0.1") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    for (auto& [n, v] : headers) req.headers.add(n, v);
    req.body = std::move(body);
    req.peer = tcp::endpoint(asio::ip::make_address(peer), 40000);
    return rt_.run(http::handle(panel_, std::move(req)));
  }

  // Must stay above `store_`, whose initializer opens a file in this directory.
  tw::TempDir dir_{"endpoints"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
  tarnwell::testing::RunningRuntime rt_;
  std::shared_ptr<CountingUpdater> updater_ = std::make_shared<CountingUpdater>();
  std::shared_ptr<tarnwell::App> app_ = std::make_shared<tarnwell::App>();
  http::Panel panel_;
  std::pair<std::string, std::string> cookie_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  // Each acceptor with the promise that is fulfilled when its `serve` has ended.
  std::vector<std::pair<std::shared_ptr<tcp::acceptor>, std::shared_ptr<std::promise<void>>>> servers_;
};

// Not in `allowed_hosts`, yet accepted: the loopback address needs no entry there.
const std::pair<std::string, std::string> kHost{"host", "127.0.0.1:7878"};
const std::pair<std::string, std::string> kOrigin{"origin", "http://127.0.0.1:7878"};
const std::pair<std::string, std::string> kJson{"content-type", "application/json"};

TEST_F(Endpoints, UpdatesRunOnlyFromThisComputer) {
  struct Case {
    std::string path;
    H headers;
    unsigned status;
    int installs;  // runs with install on so far
  };
  // The order matters, as `installs` is a running total: "look" runs the updater without install
  // (0), the first "check" with it (1), and the refused ones leave it at 1. An empty x-real-ip is
  // refused too, so the header's presence counts, not its value.
  const Case cases[] = {
      {"/api/update/look", {kHost, kOrigin, cookie_}, 200, 0},
      {"/api/update/check", {kHost, kOrigin, cookie_}, 200, 1},
      {"/api/update/check", {kHost, kOrigin, cookie_, {"x-real-ip", ""}}, 403, 1},
      {"/api/update/check", {{"host", "LOCALHOST"}, {"origin", "http://LOCALHOST"}, cookie_}, 403, 1},
      {"/api/update/check", {kHost, kOrigin}, 401, 1},
  };
  // Raised only on a 200, so the comparison below also proves that a refused request never reached
  // the updater.
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    auto res = call("POST", c.path, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      ++runs;
      EXPECT_EQ(res.body, tw_protocol::json::write_text(CountingUpdater::info()));
      EXPECT_TRUE(res.body.starts_with(R"({"current":)")) << res.body;
      EXPECT_EQ(res.header("content-type"), "application/json");
    } else if (c.status == 403) {
      EXPECT_EQ(res.body, "updates are checked from this computer");
    }
    EXPECT_EQ(updater_->runs, runs);
    EXPECT_EQ(updater_->installs, c.installs);
  }
}

// The same routes over a socket, as curl sends them: Host 127.0.0.1:port
// unless a case names another.
TEST_F(Endpoints, UpdatesOverCurl) {
  using tarnwell::testing::quote;
  // The copy shares the app and the sessions through their pointers, so the same cookie is valid
  // on both servers; only the allowed hosts differ.
  http::Panel strict = panel_;
  strict.config.allowed_hosts.clear();
  const unsigned short port = listen(panel_);
  const unsigned short strict_port = listen(strict);
  const std::string at = ":" + std::to_string(port);
  const std::string post = "-X POST -H " + quote("Cookie: " + cookie_.second) + " ";
  // curl takes the Host from the URL, so this Origin has to name the same address and the port
  // chosen at run time.
  const std::string from_here = post + "-H 'Origin: http://127.0.0.1" + at + "' ";
  // Host and Origin differ in letter case only. The expected 403 carries the updater's text, so
  // the request got past the comparison of the two.
  const std::string upper = post + "-H 'Host: LOCALHOST" + at + "' -H 'Origin: http://localhost" + at + "' ";
  struct Case {
    std::string name;
    std::string args;
    int status;
    int runs, installs;  // of the updater so far
  };
  // "X-Real-IP;" with a semicolon is curl's way to send a header with an empty value; with a colon
  // it would send none. LOCALHOST gets 403 where it is allowed but 421 on the strict server, where
  // the host is refused first.
  const Case cases[] = {
      {"look", from_here + "http://127.0.0.1" + at + "/api/update/look", 200, 1, 0},
      {"check", from_here + "http://127.0.0.1" + at + "/api/update/check", 200, 2, 1},
      {"empty x-real-ip", from_here + "-H 'X-Real-IP;' http://127.0.0.1" + at + "/api/update/check", 403, 2, 1},
      {"Host LOCALHOST", upper + "http://127.0.0.1" + at + "/api/update/check", 403, 2, 1},
      {"Host LOCALHOST, not allowed",
       post + "-H 'Host: LOCALHOST:" + std::to_string(strict_port) + "' -H 'Origin: http://localhost:" +
           std::to_string(strict_port) + "' http://127.0.0.1:" + std::to_string(strict_port) + "/api/update/look",
       421, 2, 1},
      {"no cookie", "-X POST -H 'Origin: http://127.0.0.1" + at + "' http://127.0.0.1" + at + "/api/update/look", 401, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tarnwell::testing::curl(c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // The record in its declared key order, not sorted.
      EXPECT_EQ(r.body, tw_protocol::json::write_text(CountingUpdater::info()));
      EXPECT_TRUE(r.body.starts_with(R"({"current":)")) << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else if (c.status == 403) {
      EXPECT_EQ(r.body, "updates are checked from this computer");
    }
    EXPECT_EQ(updater_->runs, c.runs);
    EXPECT_EQ(updater_->installs, c.installs);
  }
}

// Consent handles as the real registry issues them, remembering the last.
class RecordingHandles final : public tarnwell::agents::ConsentRegistry {
 public:
  std::shared_ptr<tarnwell::agents::ConsentScope> issue(const std::string& agent_id) override {
    auto scope = real_.issue(agent_id);
    std::lock_guard lk(mu_);
    // Only the text is kept, not the scope: holding the scope here would keep the handle valid
    // after its owner dropped it.
    last_ = scope->handle;
    return scope;
  }
  std::optional<std::string> agent_of(std::string_view handle) const override { return real_.agent_of(handle); }
  std::string last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  tarnwell::computer::consent::Registry real_;
  std::mutex mu_;
  std::string last_;
};

// The consent route with the agent manager, an agent in "ask" mode whose
// scripted program is in a turn, and the registry's handles. Requests come
// as the computer tools send them: loopback peer, Host 127.0.0.1:port, no
// Origin. Virtual time stands still unless a case lets it run.
class Consent : public ::testing::Test {
 protected:
  Consent() {
    // Set before the agent starts, so that its handle is issued through `handles_` and `last()`
    // can return it.
    rig_.ctx->consents = handles_;
    app_->store = rig_.ctx->store;
    app_->agents = rig_.manager;
    panel_.app = app_;
    panel_.auth = std::make_shared<tarnwell::auth::Auth>(rig_.ctx->store, 86400s);
    agent_ = rig_.add_agent();
    // The coroutine reaches `this` through the lambda object, so the lambda needs a name that
    // outlives the run; a temporary could be gone before the task is finished.
    std::function<tw::Task<int>()> start = [this]() -> tw::Task<int> {
      auto op = rig_.manager->send(agent_, "look at the window", {}, "m-1", std::nullopt);
      co_await std::move(op);
      co_return 0;
    };
    rig_.run(start);
  }
  // The app gives up its share of the manager before the members go, so a reference to the app
  // that lives longer cannot keep the manager alive.
  ~Consent() override { app_->agents.reset(); }

  static http::Request request(H headers, std::string body, std::string peer = "127.0.0.1") {
    http::Request req;
    req.method = "POST";
    req.target = "/internal/computer-consent";
    for (auto& [n, v] : headers) req.headers.add(n, v);
    // What the server does with a body over the route's limit.
    req.body_too_large = body.size() > http::body_limit(req.method, req.path());
    // A body over the limit stays empty, so the route has only the flag to answer 413 by.
    if (!req.body_too_large) req.body = std::move(body);
    req.peer = tcp::endpoint(asio::ip::make_address(peer), 40000);
    return req;
  }
  // The answer and the virtual time it took, time moving by `step` whenever all is quiet.
  std::pair<http::Response, std::chrono::nanoseconds> post(http::Request req, std::chrono::nanoseconds step = 0ns) {
    const auto t0 = tw::SteadyClock::now();
    // `f` refers to `req` and moves it out, so it can be called once only.
    std::function<tw::Task<http::Response>()> f = [&]() { return http::handle(panel_, std::move(req)); };
    auto res = rig_.run(f, step);
    return {std::move(res), tw::SteadyClock::now() - t0};
  }
  // The request the agent's card asks about, once one is waiting.
  std::optional<tw_protocol::agent::Attention> waiting() { return rig_.ctx->store.agent(agent_)->first.attention; }

  tarnwell::agents::testing::Rig rig_;
  std::shared_ptr<RecordingHandles> handles_ = std::make_shared<RecordingHandles>();
  std::shared_ptr<tarnwell::App> app_ = std::make_shared<tarnwell::App>();
  http::Panel panel_;
  std::string agent_;
};

TEST_F(Consent, ChecksInOrder) {
  // Built before the next handle is issued, since from then on `last()` returns that one.
  const std::string bearer = "Bearer " + handles_->last();
  ASSERT_EQ(handles_->agent_of(handles_->last()).value_or(""), agent_);
  // A genuine handle whose agent has no actor: it must be refused with 403, not with the 401 of an
  // unknown handle. The scope has to live through the cases, as dropping it withdraws the handle.
  auto idle = handles_->issue("an-agent-without-actor");
  const std::string body = R"({"identity":"org.example.app","name":"Example","control":true})";
  const H valid{kHost, kJson, {"authorization", bearer}};
  // A body of exactly `n` bytes (its name padded).
  auto sized = [](size_t n) {
    // Head and tail take 24 and 18 bytes, so 2,048 bytes need a name of 2,006. `n` must be at
    // least 42, or the unsigned subtraction wraps around.
    const std::string head = R"({"identity":"a","name":")", tail = R"(","control":false})";
    return head + std::string(n - head.size() - tail.size(), 'n') + tail;
  };
  struct Case {
    std::string name;
    H headers;
    std::string body;
    unsigned status;
    std::string peer = "127.0.0.1";
  };
  // Some cases break two rules to show which is checked first: the forwarded one also has a
  // nonsense handle and gets 403, not 401. The 2,048-byte body gets 400 for its name, so it was
  // read, while one byte more gives 413. A missing field is 422, broken JSON 400.
  const Case cases[] = {
      {"any Origin", {kHost, kJson, kOrigin, {"authorization", bearer}}, body, 403},
      {"not local", valid, body, 403, "10.0.0.1"},
      {"forwarded, before the handle", {kHost, kJson, {"x-forwarded-for", "1.2.3.4"}, {"authorization", "nonsense"}}, body, 403},
      {"lower-case scheme", {kHost, kJson, {"authorization", "bearer " + handles_->last()}}, body, 401},
      {"bearer x", {kHost, kJson, {"authorization", "bearer x"}}, body, 401},
      {"Bearer alone", {kHost, kJson, {"authorization", "Bearer "}}, body, 401},
      {"no header", {kHost, kJson}, body, 401},
      {"unknown handle", {kHost, kJson, {"authorization", "Bearer x" + handles_->last()}}, body, 401},
      {"257-byte name", valid, R"({"identity":"a","name":")" + std::string(257, 'n') + R"(","control":false})", 400},
      {"blank name", valid, R"({"identity":"a","name":"   ","control":false})", 400},
      {"line feed", valid, R"({"identity":"a\nb","name":"n","control":false})", 400},
      {"C1 control", valid, "{\"identity\":\"a\xc2\x85\",\"name\":\"n\",\"control\":false}", 400},
      {"2,049 bytes", valid, sized(2049), 413},
      {"2,048 bytes: read, then refused for its name", valid, sized(2048), 400},
      {"no control", valid, R"({"identity":"a","name":"n"})", 422},
      {"not JSON", valid, "{", 400},
      {"an agent without live actor", {kHost, kJson, {"authorization", "Bearer " + idle->handle}}, body, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [res, took] = post(request(c.headers, c.body, c.peer));
    EXPECT_EQ(res.status, c.status);
    // The status alone tells the caller of a refusal; the body stays empty for every reason.
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(took, 0ns);  // virtual time stood still: nothing waited
  }
  EXPECT_FALSE(waiting());  // no refused request reached the owner

  // A dropped scope withdraws its handle.
  const std::string handle = idle->handle;
  idle.reset();
  EXPECT_FALSE(handles_->agent_of(handle));
  // The handle that got 403 in the table now gets 401, the same as one that was never issued.
  EXPECT_EQ(post(request({kHost, kJson, {"authorization", "Bearer " + handle}}, body)).first.status, 401u);
}

TEST_F(Consent, GrantedAnswers204AndNoAnswer403At75s) {
  const H valid{kHost, kJson, {"authorization", "Bearer " + handles_->last()}};
  const std::string body = R"({"identity":"org.example.app","name":"Example","control":true})";
  // The owner allows while the request waits.
  std::function<tw::Task<unsigned>()> granted = [&]() -> tw::Task<unsigned> {
    // Room for one response, so the request can leave its result even when nobody is receiving
    // yet.
    auto [tx, rx] = tw::sync::channel<http::Response>(1);
    // The request runs as a task of its own because it ends only after the owner's answer;
    // awaiting it here would block the code that gives that answer. The lambda takes parameters
    // and captures nothing, since the lambda object is gone after this statement while parameters
    // live on in the coroutine.
    tw::spawn(rig_.h.rt.executor(),
              [](const http::Panel& panel, http::Request req, tw::sync::Sender<http::Response> tx) -> tw::Task<void> {
                auto op = http::handle(panel, std::move(req));
                http::Response res = co_await std::move(op);
                tx.try_send(std::move(res));
              }(panel_, request(valid, body), std::move(tx)),
              "consent request");
    tw::Timer t(co_await asio::this_coro::executor);
    std::optional<tw_protocol::agent::Attention> asked;
    // The card appears some time after the request starts; waiting on the timer between looks lets
    // the other task get that far.
    while (!(asked = waiting())) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Id and digest are taken from the waiting question, so the answer fits that question and no
    // other.
    auto op = rig_.manager->respond(agent_, asked->request_id, tw_protocol::timeline::DecisionAllow{false}, asked->digest);
    co_await std::move(op);
    auto got = co_await rx.recv();
    // An empty result means the request ended without a response; 0 then fails the comparison with
    // 204.
    co_return got ? got->status : 0u;
  };
  EXPECT_EQ(rig_.run(granted), 204u);

  // Nobody answers: refused once the limit has passed (the actor closes the
  // question at 73 s; the route's own bound is 75 s).
  auto [res, took] = post(request(valid, R"({"identity":"org.example.other","name":"Other","control":true})"), 500ms);
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.body, "");
  // The clock moves in steps of 500 ms, so both bounds fall on a step (146 and 150). The lower one
  // rules out an early refusal: the question really stayed open for the owner.
  EXPECT_GE(took, 73s);
  EXPECT_LE(took, 75s);
}

}  // namespace

}  // namespace TW_UNIT_ID
