// Codex driver: how many app-server lines per second the reader turns into
// provider events (parse, dispatch, channel hand-over to a draining actor).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/ratio.hpp"
#include "tw-agent/src/codex.hpp"

namespace {

namespace asio = boost::asio;
using tw_agent::codex::Shared;

// Makes exactly count receives, not count successful ones: an empty receive uses up a turn and
// leaves seen lower. The receiver lives in the coroutine's frame.
tw::Task<void> drain(tw_agent::EventReceiver rx, size_t count, size_t* seen) {
  for (size_t i = 0; i < count; ++i)
    if (co_await rx.receive()) ++*seen;
}

// The reader task's own path: each line as read from the program.
tw::Task<void> feed(std::shared_ptr<Shared> shared, const std::vector<std::string>* lines) {
  // Each line is awaited before the next is handed over, so order is kept. The vector is held by
  // pointer and must outlive the coroutine.
  for (const auto& line : *lines) co_await shared->handle_line(line);
}

// Baseline: nlohmann's parse of the same lines, nothing else.
void run_lines(benchmark::State& state, const std::vector<std::string>& lines, size_t events_per_pass) {
  tw_bench::against_raw(
      state,
      [&] {
        // Context, channel and Shared are new in each pass, so no item state carries over, and
        // their setup counts towards the measured time.
        asio::io_context io;
        auto ch = tw_agent::make_event_channel(io.get_executor());
        auto shared = std::make_shared<Shared>("codex-00000000-", ch.sender, nullptr, "/");
        size_t seen = 0;
        asio::co_spawn(io, drain(std::move(ch.receiver), events_per_pass, &seen), asio::detached);
        asio::co_spawn(io, feed(shared, &lines), asio::detached);
        // Both coroutines run on this one thread, so seen needs no lock. They point at seen and at
        // lines, which therefore have to stay alive until run returns.
        io.run();
        benchmark::DoNotOptimize(seen);
      },
      [&] {
        for (const auto& line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line));
      });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

void BM_CodexTextDeltas(benchmark::State& state) {
  // One line copied 10,000 times, with as many receives allowed as there are lines.
  std::vector<std::string> lines(
      10'000, R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"t1","itemId":"msg_1","delta":"some streamed words "}})");
  run_lines(state, lines, lines.size());
}
BENCHMARK(BM_CodexTextDeltas)->Unit(benchmark::kMillisecond);

void BM_CodexCommandItems(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2'000; ++i) {
    // A separate id for each command ties its three lines together; 2,000 commands make 6,000
    // lines per pass.
    std::string id = "c" + std::to_string(i);
    // The first raw string ends just after the id's opening quote and the next begins with its
    // closing quote, so i = 7 gives "id":"c7".
    lines.push_back(R"({"method":"item/started","params":{"turnId":"t1","item":{"type":"commandExecution","id":")" + id +
                    R"(","command":"ls -la","cwd":"/w","status":"inProgress"}}})");
    // In a raw string \n stays a backslash and an n, which JSON reads as a newline escape; a real
    // newline inside the string would be invalid JSON.
    lines.push_back(R"({"method":"item/commandExecution/outputDelta","params":{"itemId":")" + id +
                    R"(","delta":"total 0\n"}})");
    lines.push_back(R"({"method":"item/completed","params":{"turnId":"t1","item":{"type":"commandExecution","id":")" + id +
                    R"(","command":"ls -la","cwd":"/w","aggregatedOutput":"total 0\n","exitCode":0,"status":"completed"}}})");
  }
  run_lines(state, lines, lines.size());
}
BENCHMARK(BM_CodexCommandItems)->Unit(benchmark::kMillisecond);

}  // namespace
