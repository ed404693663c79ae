// Events per second from Claude Code's streamed text: 100,000 delta lines
// parsed and handed to the stream handling while a consumer drains the
// agent's event channel.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include "tw-agent/src/claude.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace {

// Both the number of lines fed and the number of events awaited, so the benchmark counts on one
// event per line.
constexpr size_t kLines = 100'000;

// Owns the receiver through its by-value parameter, while got points at the caller's counter and
// has to outlive this coroutine. It ends at kLines events or at the first empty receive.
tw::Task<void> consume(tw_agent::EventReceiver rx, size_t* got) {
  while (*got < kLines) {
    auto ev = co_await rx.receive();
    if (!ev) break;
    ++*got;
  }
}

tw::Task<void> feed(const std::vector<std::string>* lines, size_t* got) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = tw_agent::make_event_channel(ex);
  auto shared = std::make_shared<tw_agent::ClaudeShared>(ch.sender);
  // The fed deltas carry no message id and no earlier line announces one, so it is set by hand.
  shared->state.message_id = "msg_1";
  tw::spawn(ex, consume(std::move(ch.receiver), got), "consumer");
  std::shared_ptr<tw_agent::ChildProc> none;
  for (const auto& line : *lines) {
    // Parsing is part of the measured work, so each line is parsed anew in every pass.
    tw_agent::Value msg = tw_agent::Value::parse(line);
    co_await shared->handle(none, std::move(msg));
  }
}

void BM_ClaudeDeltaEvents(benchmark::State& state) {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (size_t i = 0; i < kLines; ++i)
    lines.push_back(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello world "}}})");
  size_t total = 0;
  for (auto _ : state) {
    tw::Runtime rt(1, 1);
    size_t got = 0;
    tw::spawn(rt.executor(), feed(&lines, &got), "bench");
    rt.run();
    // The consumer stops counting at kLines, so a mismatch here means too few events.
    if (got != kLines) state.SkipWithError("events were lost");
    total += got;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ClaudeDeltaEvents)->Unit(benchmark::kMillisecond);

}  // namespace
