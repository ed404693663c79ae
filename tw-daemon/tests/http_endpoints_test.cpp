// The update and consent routes through the router: who may run the
// updater, and the order of the consent route's checks.
#include <gtest/gtest.h>

#include <atomic>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/computer/consent.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace http = tarnwell::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using H = std::vector<std::pair<std::string, std::string>>;

// An updater that counts its runs and answers a fixed state.
class CountingUpdater final : public tarnwell::service::Updater {
 public:
  std::atomic<int> runs{0};
  std::atomic<int> installs{0};
  void record_ready() override {}
  void start(std::weak_ptr<tarnwell::App>) override {}
  tw_protocol::update::UpdateInfo state() override { return info(); }
  tw::Task<tw_protocol::update::UpdateInfo> run(std::shared_ptr<tarnwell::App>, bool may_install, bool wait) override {
    ++runs;
    if (may_install) ++installs;
    EXPECT_FALSE(wait);
    co_return info();
  }
  tw_protocol::update::UpdateInfo request_install(std::shared_ptr<tarnwell::App>) override { return info(); }
  static tw_protocol::update::UpdateInfo info() {
    tw_protocol::update::UpdateInfo i;
    i.status = "available";
    i.latest = "9.9.9";
    return i;
  }
};

class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    app_->store = store_;
    app_->updater = updater_;
    auto ctx = std::make_shared<tarnwell::agents::Ctx>(store_, app_->hub, tarnwell::config::Config{}, nullptr, rt_.executor());
    ctx->consents = registry_;
    manager_ = std::make_shared<tarnwell::agents::AgentManager>(ctx);
    ctx->set_manager(manager_);
    app_->agents = manager_;
    panel_.app = app_;
    panel_.auth = std::make_shared<tarnwell::auth::Auth>(store_, 86400s);
    panel_.config.allowed_hosts = {"localhost"};
    auto redeemed = panel_.auth->redeem(panel_.auth->mint_local_ticket(), asio::ip::make_address("127.0.0.1"), std::nullopt);
    cookie_ = {"cookie", std::string(tarnwell::auth::kCookieName) + "=" + redeemed.token};
  }
  ~Endpoints() override { app_->agents.reset(); }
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

  tw::TempDir dir_{"endpoints"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
  tarnwell::testing::RunningRuntime rt_;
  std::shared_ptr<CountingUpdater> updater_ = std::make_shared<CountingUpdater>();
  std::shared_ptr<tarnwell::computer::consent::Registry> registry_ =
      std::make_shared<tarnwell::computer::consent::Registry>();
  std::shared_ptr<tarnwell::App> app_ = std::make_shared<tarnwell::App>();
  std::shared_ptr<tarnwell::agents::AgentManager> manager_;
  http::Panel panel_;
  std::pair<std::string, std::string> cookie_;
};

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
  const Case cases[] = {
      {"/api/update/look", {kHost, kOrigin, cookie_}, 200, 0},
      {"/api/update/check", {kHost, kOrigin, cookie_}, 200, 1},
      {"/api/update/check", {kHost, kOrigin, cookie_, {"x-real-ip", ""}}, 403, 1},
      {"/api/update/check", {{"host", "LOCALHOST"}, {"origin", "http://LOCALHOST"}, cookie_}, 403, 1},
      {"/api/update/check", {kHost, kOrigin}, 401, 1},
  };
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

TEST_F(Endpoints, ConsentChecksInOrder) {
  auto scope = registry_->issue("agent-1");
  const std::string bearer = "Bearer " + scope->handle;
  const std::string body = R"({"identity":"org.example.app","name":"Example","control":true})";
  struct Case {
    std::string name;
    H headers;
    std::string body;
    unsigned status;
    std::string peer = "127.0.0.1";
  };
  const Case cases[] = {
      {"any Origin", {kHost, kJson, kOrigin, {"authorization", bearer}}, body, 403},
      {"not local", {kHost, kJson, {"authorization", bearer}}, body, 403, "10.0.0.1"},
      {"forwarded", {kHost, kJson, {"x-forwarded-for", "1.2.3.4"}, {"authorization", "nonsense"}}, body, 403},
      {"lower-case scheme", {kHost, kJson, {"authorization", "bearer " + scope->handle}}, body, 401},
      {"bearer x", {kHost, kJson, {"authorization", "bearer x"}}, body, 401},
      {"Bearer alone", {kHost, kJson, {"authorization", "Bearer "}}, body, 401},
      {"no header", {kHost, kJson}, body, 401},
      {"unknown handle", {kHost, kJson, {"authorization", "Bearer x" + scope->handle}}, body, 401},
      {"257-byte name", {kHost, kJson, {"authorization", bearer}},
       R"({"identity":"a","name":")" + std::string(257, 'n') + R"(","control":false})", 400},
      {"blank name", {kHost, kJson, {"authorization", bearer}}, R"({"identity":"a","name":"   ","control":false})", 400},
      {"line feed", {kHost, kJson, {"authorization", bearer}}, R"({"identity":"a\nb","name":"n","control":false})", 400},
      {"C1 control", {kHost, kJson, {"authorization", bearer}}, "{\"identity\":\"a\xc2\x85\",\"name\":\"n\",\"control\":false}", 400},
      {"no control", {kHost, kJson, {"authorization", bearer}}, R"({"identity":"a","name":"n"})", 422},
      {"not JSON", {kHost, kJson, {"authorization", bearer}}, "{", 400},
      {"no agent running", {kHost, kJson, {"authorization", bearer}}, body, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/internal/computer-consent", c.headers, c.body, c.peer);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
  }
  // A dropped scope withdraws its handle.
  const std::string handle = scope->handle;
  scope.reset();
  EXPECT_FALSE(registry_->agent_of(handle));
  EXPECT_EQ(call("POST", "/internal/computer-consent", {kHost, kJson, {"authorization", "Bearer " + handle}}, body).status, 401u);
}

}  // namespace
