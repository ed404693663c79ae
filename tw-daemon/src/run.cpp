/*
 * Connects the configuration to the start-up code: a callback loads config.toml together with the
 * store's settings and copies the result into the start-up settings.
 */
#include "tw-daemon/src/run.hpp"

#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/startup.hpp"

namespace tarnwell {

tw::Task<void> run(Paths paths) {
  startup::Options options;
  // The callback keeps its own copy of the home path, so it does not depend on `paths`.
  options.load_settings = [home = paths.home](const store::Store& store) {
    config::Config config = config::Config::load_for_daemon(home / "config.toml", store);
    startup::Settings s;
    s.listen = config.listen;
    s.push_gateway_url = config.push_gateway_url;
    s.default_mode = std::string(config.default_mode.name());
    s.config = config;
    s.allowed_hosts = config.allowed_hosts;
    s.trust_proxy_headers = config.trust_proxy_headers;
    s.session_days = config.session_days;
    return s;
  };
  co_await startup::run(paths.home, std::move(options));
}

}  // namespace tarnwell
