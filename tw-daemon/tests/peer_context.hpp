#pragma once
// What the tests that drive real agent programs share: the path of the
// real Claude Code (tests/peers), an agent context over a real store whose
// provider registry sees a given home folder, the loopback model stand-in
// served on a free port, and Claude Code's configuration against it.
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tw-agent/tests/model_service.hpp"
#include "tw-daemon/src/agents/context.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::agents::peer {

namespace fs = std::filesystem;
using tw::Task;

inline fs::path real_claude() { return fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/claude"; }

struct NoSettings : providers::SettingsStore {
  std::optional<std::string> setting(std::string_view) override { return std::nullopt; }
  void set_setting(std::string_view, std::string_view) override {}
};

// An agent context over a real store and a provider registry of `pcfg`
// whose programs see `home` and the system PATH.
template <class Runner>
std::shared_ptr<Ctx> real_context(Runner& h, const providers::ProvidersConfig& pcfg, const fs::path& home,
                                  const fs::path& db, config::Config cfg = {}) {
  providers::Seams seams;
  const tw_agent::EnvMap env{{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  seams.login_env = [env]() -> Task<tw_agent::EnvMap> { co_return env; };
  seams.signature = [](std::string_view, const fs::path&) { return false; };
  seams.probe = [](const tw_agent::Provider&, const fs::path&, const fs::path&,
                   const tw_agent::EnvMap&) -> Task<std::vector<tw_agent::ModelInfo>> {
    co_return std::vector<tw_agent::ModelInfo>{};
  };
  auto settings = std::make_shared<NoSettings>();
  std::function<Task<std::shared_ptr<providers::Providers>>()> init = [&]() {
    return providers::Providers::init(pcfg, settings, std::move(seams));
  };
  auto reg = h.run(init);
  return std::make_shared<Ctx>(store::Store::open(db.string()), Hub(), std::move(cfg), reg, h.rt.executor());
}

// The loopback model stand-in on a free port, served by a task on `h`'s
// runtime until the returned acceptor is closed.
template <class Runner>
boost::asio::ip::tcp::acceptor serve_model_on_loopback(Runner& h, tw_agent_test::ModelService& service) {
  boost::asio::ip::tcp::acceptor acceptor(
      h.rt.executor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tw::spawn(h.rt.executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");
  return acceptor;
}

// The real Claude Code, offline, talking to the model stand-in on `port`.
inline providers::ProvidersConfig claude_against(int port) {
  providers::ProvidersConfig pcfg;
  pcfg.claude.binary = real_claude().string();
  pcfg.claude.env = {{"IS_SANDBOX", "1"},  // the test runs as root; the product never sets this
                     {"DISABLE_TELEMETRY", "1"},
                     {"DISABLE_AUTOUPDATER", "1"},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                     {"ANTHROPIC_API_KEY", "test-key"},
                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port)}};
  return pcfg;
}

}  // namespace tarnwell::agents::peer
