#pragma once
// The daemon's body: start-up in its fixed order, serving until SIGTERM or
// SIGINT, and shutdown.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell {
struct App;
}

namespace tarnwell::startup {

// What start-up takes from the configuration file.
struct Settings {
  std::string listen = "127.0.0.1:7878";
  std::string push_gateway_url;
  std::string default_mode = "ask";
  config::Config config;  // the whole configuration, for the agent context
  // The panel: extra host names, whether a local proxy's client address is
  // believed, and the session lifetime in days (0 counts as 1).
  std::vector<std::string> allowed_hosts;
  bool trust_proxy_headers = true;
  uint32_t session_days = 30;
};

struct Options {
  // Loads the configuration once the store is open.
  std::function<Settings(const store::Store&)> load_settings;
  // Called once serving has begun and the stop signals are watched, with the
  // application state and the HTTP listener's port (tests).
  std::function<void(const std::shared_ptr<App>&, unsigned short port)> on_serving;
  // The push gateway client's limits and, for tests, its extra trust anchor.
  push::GatewayOptions gateway;
};

// Runs the daemon for the data folder `home` until SIGTERM or SIGINT; gives
// success after an orderly stop or throws the error that stopped start-up.
// The data folder is locked before anything else, so a second daemon on the
// same folder stops with "control directory is busy" before it touches the
// database.
tw::Task<void> run(std::filesystem::path home, Options options);

}  // namespace tarnwell::startup
