#pragma once
// A daemon (the whole start-up of `tarnwell serve`) on a runtime of its own,
// for tests that start, use and stop it; stop it with SIGTERM or SIGINT.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/startup.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell_test {

namespace fs = std::filesystem;
namespace startup = tarnwell::startup;

// One daemon on its own runtime.
class Daemon {
 public:
  Daemon(const fs::path& home, std::string listen, std::string push_gateway_url = "") {
    startup::Options options;
    options.load_settings = [listen, push_gateway_url](const tarnwell::store::Store&) {
      startup::Settings s;
      s.listen = listen;
      s.push_gateway_url = push_gateway_url;
      return s;
    };
    options.on_serving = [this](const std::shared_ptr<tarnwell::App>& app, unsigned short port) {
      std::lock_guard l(mu_);
      app_ = app;
      info_ = app->server_info();
      port_ = port;
      cv_.notify_all();
    };
    tw::asio::co_spawn(rt_.executor(), startup::run(home, options), [this](std::exception_ptr e) {
      std::lock_guard l(mu_);
      finished_ = true;
      error_ = e ? tw::to_error(e).message() : "";
      cv_.notify_all();
      rt_.stop();
    });
    thread_ = std::thread([this] { rt_.run(); });
  }
  ~Daemon() {
    rt_.stop();
    thread_.join();
  }
  // The listener's port once serving, or 0 when start-up ended first.
  unsigned short serving() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return port_ != 0 || finished_; });
    return port_;
  }
  // The application state once serving (none when start-up ended first).
  std::shared_ptr<tarnwell::App> app() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return port_ != 0 || finished_; });
    return app_.lock();
  }
  // What clients learn in `hello`, taken when serving began.
  tarnwell::ServerInfo info() {
    std::lock_guard l(mu_);
    return info_;
  }
  // The result: "" for an orderly stop, else the error.
  std::string result() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return finished_; });
    return error_;
  }

 private:
  tw::Runtime rt_{2, 2};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<tarnwell::App> app_;
  unsigned short port_ = 0;
  tarnwell::ServerInfo info_;
  bool finished_ = false;
  std::string error_;
};

}  // namespace tarnwell_test
