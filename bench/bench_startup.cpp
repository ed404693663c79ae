// Start to listening: `tarnwell serve` on an existing data folder whose
// owner's login shell spends `shell_ms` in its profile (a stand-in script as
// SHELL), timed from the spawn to the panel port taking a TCP connection;
// against a bare Asio listener on the same address in a process of its own
// (this program, run again as the listener), timed the same way. Stopping
// either process is not timed.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

constexpr const char* kBareListener = "TW_BENCH_BARE_LISTENER";

// Run again with kBareListener set, this program is the baseline: it binds
// 127.0.0.1 on the given port, listens and waits for SIGTERM.
[[maybe_unused]] const bool kIsBareListener = [] {
  const char* port = std::getenv(kBareListener);
  if (!port) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(port))});
  for (;;) ::pause();
}();

// Starts this program as the bare listener on `port`.
pid_t spawn_bare_listener(unsigned short port) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kBareListener) + "=" + std::to_string(port));
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv = {self.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits until 127.0.0.1:`port` takes a connection; the time since `from`.
// Gives up after 60 s (0 then).
double listening_after(unsigned short port, clock_type::time_point from) {
  asio::io_context io;
  while (clock_type::now() - from < std::chrono::seconds(60)) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return std::chrono::duration<double>(clock_type::now() - from).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_StartToListen(benchmark::State& state) {
  const auto shell_ms = state.range(0);
  tw::TempDir dir("bench-start");
  const fs::path home = dir / "home", data = dir / "data";
  tw::ensure_private_dir(home);
  tw::ensure_private_dir(data);
  // The owner's login shell: its profile sleeps, then it runs the command.
  tw::write_file_atomic(dir / "shell",
                        fmt::format("#!/bin/sh\nsleep {}.{:03}\nshift 3\nexec /bin/sh -c \"$1\"\n", shell_ms / 1000,
                                    shell_ms % 1000),
                        0700);
  const char* old_shell = std::getenv("SHELL");
  const std::string kept_shell = old_shell ? old_shell : "";
  ::setenv("SHELL", (dir / "shell").c_str(), 1);
  const unsigned short port = tarnwell::testing::free_port();
  tw::write_file_atomic(data / "config.toml", fmt::format("listen = \"127.0.0.1:{}\"\n", port), 0600);
  const std::string exe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

  // The first start makes the folder (database, keys); the timed ones find it.
  {
    pid_t pid = tarnwell::testing::spawn_serve(exe, home, data, "/usr/bin:/bin");
    if (pid < 0 || listening_after(port, clock_type::now()) == 0) {
      if (pid > 0) stop(pid);
      state.SkipWithError("tarnwell did not start");
      return;
    }
    stop(pid);
  }

  double ours = 0, raw = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    pid_t pid = tarnwell::testing::spawn_serve(exe, home, data, "/usr/bin:/bin");
    const double took = listening_after(port, t0);
    stop(pid);
    if (took == 0) {
      state.SkipWithError("tarnwell did not listen");
      break;
    }
    ours += took;
    state.SetIterationTime(took);
  }
  const int64_t n = static_cast<int64_t>(state.iterations());
  for (int64_t i = 0; i < n; ++i) {
    const auto t0 = clock_type::now();
    pid_t pid = spawn_bare_listener(port);
    raw += listening_after(port, t0);
    stop(pid);
  }
  if (old_shell) {
    ::setenv("SHELL", kept_shell.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
  state.counters["raw_ns"] = n > 0 ? raw * 1e9 / static_cast<double>(n) : 0;
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}
BENCHMARK(BM_StartToListen)
    ->ArgName("shell_ms")
    ->Arg(0)
    ->Arg(500)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
