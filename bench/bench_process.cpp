// Lines per second through the agent-output line reader: a child prints
// 100,000 lines and StdoutLines delivers them one by one. Wall time, as the
// child and the reader run at once; the baseline reads the same child's
// output with read(2) and counts lines with memchr.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "bench/ratio.hpp"

#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace {

void BM_ChildOutputLines(benchmark::State& state) {
  const int lines = 100'000;
  const std::string script = "yes '{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"hello world\"}}}' | head -n " +
                             std::to_string(lines);
  size_t total = 0;
  auto raw = [&] {
    FILE* f = ::popen(script.c_str(), "r");
    char buf[65536];
    size_t got = 0;
    ssize_t n;
    while ((n = ::read(::fileno(f), buf, sizeof buf)) > 0)
      for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(buf + n - p)))); ++p) ++got;
    ::pclose(f);
    benchmark::DoNotOptimize(got);
  };
  tw_bench::against_raw(state, [&] {
    tw::Runtime rt(1, 2);
    size_t got = 0;
    tw::spawn(rt.executor(), [](std::string script, size_t& got) -> tw::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto sp = tw_agent::ChildProc::spawn(ex, "/bin/sh", {"-c", script}, "/", {{"PATH", "/usr/bin:/bin"}});
      while (auto line = co_await sp.out.next()) got += !line->empty();
      co_await sp.proc->wait_exit();
    }(script, got), "bench");
    rt.run();
    if (got != static_cast<size_t>(lines)) state.SkipWithError("lines were lost");
    total += got;
  }, raw);
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ChildOutputLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
