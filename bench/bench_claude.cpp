// Claude Code driver: how many stream-JSON lines per second the reader turns
// into provider events (parse, dispatch, channel hand-over to a draining
// actor), and how far it reads ahead of an actor that stops taking events.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tw-agent/src/claude.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace {

namespace asio = boost::asio;
using tw_agent::ClaudeShared;
using tw_agent::Value;

tw::Task<void> drain(tw_agent::EventReceiver rx, size_t count, size_t* seen) {
  for (size_t i = 0; i < count; ++i)
    if (co_await rx.receive()) ++*seen;
}

// Lines that need no answer from the driver, so no program is attached.
tw::Task<void> feed(std::shared_ptr<ClaudeShared> shared, const std::vector<std::string>* lines, size_t* handled) {
  for (const auto& line : *lines) {
    co_await shared->handle(nullptr, tw_protocol::json::parse(line));
    ++*handled;
  }
}

void run_lines(benchmark::State& state, const std::vector<std::string>& lines, size_t events_per_pass) {
  for (auto _ : state) {
    asio::io_context io;
    auto ch = tw_agent::make_event_channel(io.get_executor());
    auto shared = std::make_shared<ClaudeShared>(ch.sender);
    size_t seen = 0, handled = 0;
    asio::co_spawn(io, drain(std::move(ch.receiver), events_per_pass, &seen), asio::detached);
    asio::co_spawn(io, feed(shared, &lines, &handled), asio::detached);
    io.run();
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

std::vector<std::string> delta_lines(size_t n) {
  std::vector<std::string> lines = {
      R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"message_start","message":{"id":"msg_01"}}})"};
  for (size_t i = 0; i < n; ++i)
    lines.push_back(
        R"({"type":"stream_event","parent_tool_use_id":null,"session_id":"s","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"some streamed words "}}})");
  return lines;
}

void BM_ClaudeTextDeltas(benchmark::State& state) {
  auto lines = delta_lines(100'000);
  run_lines(state, lines, lines.size() - 1);
}
BENCHMARK(BM_ClaudeTextDeltas)->Unit(benchmark::kMillisecond);

void BM_ClaudeToolCalls(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2'000; ++i) {
    std::string id = "toolu_" + std::to_string(i);
    lines.push_back(R"({"type":"assistant","parent_tool_use_id":null,"message":{"id":"msg_)" + std::to_string(i) +
                    R"(","content":[{"type":"tool_use","id":")" + id +
                    R"(","name":"Bash","input":{"command":"ls -la","description":"List files"}}]}})");
    lines.push_back(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
                    R"(","content":"total 0\ndrwxr-xr-x 2 u u 40 .\n","is_error":false}]}})");
  }
  run_lines(state, lines, lines.size());
}
BENCHMARK(BM_ClaudeToolCalls)->Unit(benchmark::kMillisecond);

// An actor that takes no events: the reader stops once the channel is full,
// so the events held stay at the channel's capacity however much is printed.
// Each pass runs the loop for a fixed 20 ms, so only the counters mean
// anything: the pass's time is reported as zero.
void BM_ClaudeStalledActor(benchmark::State& state) {
  auto lines = delta_lines(100'000);
  size_t handled = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto ch = tw_agent::make_event_channel(io.get_executor());
    auto shared = std::make_shared<ClaudeShared>(ch.sender);
    handled = 0;
    asio::co_spawn(io, feed(shared, &lines, &handled), asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    benchmark::DoNotOptimize(handled);
    state.SetIterationTime(0);
  }
  // message_start sends nothing; every delta line is one event.
  state.counters["lines_read_ahead"] = static_cast<double>(handled);
  state.counters["channel_capacity"] = static_cast<double>(tw_agent::kEventCapacity);
}
BENCHMARK(BM_ClaudeStalledActor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
