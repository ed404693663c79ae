#pragma once
// A real `tarnwell serve` for the end-to-end tests: started as a child
// process with its own HOME and data folder (and PATH when given), the rest
// of the test's environment kept; ready once its panel port accepts;
// stopped with SIGTERM. The caller owns the pid and stops it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwell::testing {

// A free loopback port (the kernel's choice, released for the daemon).
inline unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Starts `exe serve` with HOME=`home`, TARNWELL_HOME=`data` and, when `path`
// is not empty, PATH=`path`; its pid, or -1 when it could not be started.
inline pid_t spawn_serve(const std::string& exe, const std::filesystem::path& home, const std::filesystem::path& data,
                         const std::string& path = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("TARNWELL_HOME=") || (!path.empty() && kv.starts_with("PATH=")))
      continue;
    env_text.push_back(std::move(kv));
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("TARNWELL_HOME=" + data.string());
  if (!path.empty()) env_text.push_back("PATH=" + path);
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{exe, "serve"};
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Whether 127.0.0.1:`port` accepts a connection within `limit`.
inline bool accepts(unsigned short port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sends SIGTERM and waits for the child; its wait status.
inline int stop_serve(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The config.toml of a served daemon whose Claude Code (at `claude`) talks to
// the model stand-in on `model_port`, offline.
inline std::string claude_daemon_config(unsigned short port, const std::filesystem::path& claude,
                                        unsigned short model_port) {
  return "listen = \"127.0.0.1:" + std::to_string(port) +
         "\"\n"
         "short_names_model = false\n"
         "\n[providers.claude]\nbinary = \"" + claude.string() +
         "\"\n\n[providers.claude.env]\n"
         "IS_SANDBOX = \"1\"\n"  // the test runs as root; the product never sets it
         "DISABLE_TELEMETRY = \"1\"\n"
         "DISABLE_AUTOUPDATER = \"1\"\n"
         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = \"1\"\n"
         "ANTHROPIC_API_KEY = \"test-key\"\n"
         "ANTHROPIC_BASE_URL = \"http://127.0.0.1:" + std::to_string(model_port) + "\"\n";
}

}  // namespace tarnwell::testing
