// Round trips of `tools/call` for `apps` through the computer tools' line
// loop: a request line into a pipe, the permission question over a socket
// pair to a thread that answers like the daemon, the engine over a scripted
// desktop, the answer line back. The raw baseline does the same work with
// the libraries on the same kind of pipes and threads: the line read and
// parsed by nlohmann, the same question asked over a socket pair of its
// own, the apps listed from the desktop's description (parsed once) with
// fmt, and the answer's JSON (the text the engine answered) written by
// nlohmann (counters "raw_ns" and "ratio"); the request line echoed
// through a pipe stays as the floor ("floor_ns").
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "ratio.hpp"
#include "tw-daemon/src/computer/mcp.hpp"
#include "tw-daemon/src/computer/scripted.hpp"
#include "tw-daemon/src/mcp_bridge.hpp"

namespace tc = tarnwell::computer;

namespace {

constexpr const char* kScript = R"({"apps": [
  {"name": "Mail", "pid": 10, "windows": [{"id": "inbox", "role": "window", "label": "Inbox", "frame": [0, 0, 800, 600]}]},
  {"name": "Notes", "pid": 11, "windows": [{"id": "n", "role": "window", "label": "Notes", "frame": [0, 0, 400, 300]}]}]})";

const std::string kRequest = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"apps","arguments":{}}})" "\n";

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads up to and including the next "\n" (one byte at a time, as a client would not).
bool read_line(int fd, std::string& buf, std::string& line) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    char c[4096];
    const ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) return false;
    buf.append(c, static_cast<size_t>(n));
  }
}

void BM_ToolsCallApps(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], ask[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, ask) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  // The daemon's side: one method text in, one byte out.
  std::thread daemon([fd = ask[1]] {
    char buf[512];
    while (::read(fd, buf, sizeof buf) > 0) write_all(fd, "y");
  });
  tc::Settings settings;
  settings.lock_path = "/nonexistent/input.lock";
  settings.host.identity = [](int32_t) -> std::optional<std::string> { return "org.example.app"; };
  tc::mcp::Env env{false, [settings]() -> std::shared_ptr<tc::mcp::Engine> {
                     return std::make_shared<tc::mcp::EngineOver<tc::ScriptedDesktop>>(
                         std::make_unique<tc::ScriptedDesktop>(kScript), settings);
                   }};
  const int question = ask[0];
  std::thread server([&, in_fd = in[0], out_fd = out[1]] {
    tarnwell::mcp_bridge::run(
        in_fd, out_fd,
        [question](std::string_view method) {
          write_all(question, method);
          char c = 0;
          return ::read(question, &c, 1) == 1 && c == 'y';
        },
        [&](tarnwell::mcp_bridge::Slot& slot, const nlohmann::json& m) { return tc::mcp::handle(m, slot, env); });
  });

  // The floor: a thread echoing lines through a second pair of pipes.
  int rin[2], rout[2];
  if (::pipe(rin) != 0 || ::pipe(rout) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  std::thread echo([r = rin[0], w = rout[1]] {
    std::string buf, line;
    while (read_line(r, buf, line)) write_all(w, line + "\n");
  });

  // The engine's answer, for the raw server to write the same.
  std::string buf, line, rbuf, rline;
  write_all(in[1], kRequest);
  read_line(out[0], buf, line);
  const nlohmann::json answered = nlohmann::json::parse(line);
  const nlohmann::json script = nlohmann::json::parse(kScript);

  // The raw server and its daemon, on pipes and a socket pair of their own.
  int sin[2], sout[2], sask[2];
  if (::pipe(sin) != 0 || ::pipe(sout) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sask) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  std::thread raw_daemon([fd = sask[1]] {
    char b[512];
    while (::read(fd, b, sizeof b) > 0) write_all(fd, "y");
  });
  std::thread raw_server([&, r = sin[0], w = sout[1], q = sask[0]] {
    std::string b, l;
    while (read_line(r, b, l)) {
      const nlohmann::json request = nlohmann::json::parse(l);
      const std::string method = request["params"]["name"].get<std::string>();
      write_all(q, "tools/call " + method);
      char c = 0;
      if (::read(q, &c, 1) != 1 || c != 'y') return;
      std::string listed;
      for (const auto& app : script["apps"]) {
        listed += fmt::format("{} (pid {})\n", app["name"].get<std::string>(), app["pid"].get<int>());
        for (const auto& win : app["windows"])
          listed += fmt::format("  {} \"{}\" {}\n", win["role"].get<std::string>(), win["label"].get<std::string>(),
                                win["frame"].dump());
      }
      benchmark::DoNotOptimize(listed);
      nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", answered["result"]}};
      write_all(w, reply.dump() + "\n");
    }
  });

  tw_bench::against_raw(
      state,
      [&] {
        write_all(in[1], kRequest);
        read_line(out[0], buf, line);
        benchmark::DoNotOptimize(line);
      },
      [&] {
        write_all(sin[1], kRequest);
        read_line(sout[0], rbuf, rline);
        benchmark::DoNotOptimize(rline);
      });
  if (rline.find("Mail (pid 10)") == std::string::npos) state.SkipWithError("the raw answer differs");
  std::string fbuf, fline;
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    write_all(rin[1], kRequest);
    read_line(rout[0], fbuf, fline);
    benchmark::DoNotOptimize(fline);
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (line.find("Mail (pid 10)") == std::string::npos) state.SkipWithError(line.c_str());
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);

  ::close(in[1]);
  server.join();
  ::close(ask[0]);
  daemon.join();
  ::close(rin[1]);
  echo.join();
  ::close(sin[1]);
  raw_server.join();
  ::close(sask[0]);
  raw_daemon.join();
  for (int fd : {in[0], out[0], out[1], ask[1], rin[0], rout[0], rout[1], sin[0], sout[0], sout[1], sask[1]}) ::close(fd);
}
BENCHMARK(BM_ToolsCallApps)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
