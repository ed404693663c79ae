// The daemon core's hot paths: publishing on the event hub and writing log lines.
#include <benchmark/benchmark.h>

#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/logging.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

// One publish with N receivers subscribed; every receiver takes what was
// published, so the cost of the readers' copies is measured as well.
void BM_HubPublish(benchmark::State& state) {
  tarnwell::Hub hub;
  std::vector<tarnwell::hub::Receiver> receivers;
  for (int i = 0; i < state.range(0); ++i) receivers.push_back(hub.subscribe());
  tarnwell::hub::Event event{tw_protocol::rpc::event::TextDelta{"a-1", "msg-1", 1, 0, std::string(200, 'x')}};
  int64_t n = 0;
  for (auto _ : state) {
    hub.agent("a-1", event);
    if (++n % 1024 == 0) {
      for (auto& rx : receivers)
        while (rx.try_recv()) {
        }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubPublish)->Arg(1)->Arg(16)->Arg(64);

// Log lines per second into the rotating file from 8 threads.
struct LogFixture {
  LogFixture() {
    auto log = tarnwell::logging::RollingLog::open(dir.path() / "daemon.log", tarnwell::logging::log_budget,
                                                   tarnwell::logging::log_retention);
    backend = std::make_unique<tarnwell::logging::Backend>(*tarnwell::logging::Filter::parse("info"),
                                                           tarnwell::logging::file_sink(std::move(log)), false);
  }
  tw::TempDir dir{"tw-bench"};
  std::unique_ptr<tarnwell::logging::Backend> backend;
};
LogFixture* g_log = nullptr;

void BM_LogLines(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_log = new LogFixture;
    tw::log::set_backend(g_log->backend.get());
  }
  int64_t i = 0;
  for (auto _ : state) {
    tw::log::event(tw::log::Level::info, "tarnwell::jobs", {tw::log::field("job", i), tw::log::field("name", "nightly")},
                   "job run finished in {} ms", i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    tw::log::set_backend(nullptr);
    delete g_log;
    g_log = nullptr;
  }
}
BENCHMARK(BM_LogLines)->Threads(8)->UseRealTime();

}  // namespace
