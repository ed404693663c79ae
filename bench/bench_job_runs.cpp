// Job runs: a shell job printing 200 MB through the whole shell body (bytes
// per second, wall time), one stream's bounded tail over the same 200 MB
// with its buffer's peak, and `fire` of a job up to its "running" event.
//
// Baselines: for the output, the same program read with read(2) into a
// 16 KiB buffer and dropped (what `cat >/dev/null` does); for `fire`, raw
// sqlite3 inserting a run row in a database of the same kind.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <unistd.h>

#include "bench/ratio.hpp"
#include "bench/raw_upsert.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/jobs/shell.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace {

namespace rj = tw_protocol::rpc::jobs;
using tarnwell::jobs::Jobs;
using tarnwell::jobs::RunOutcome;

constexpr size_t kBytes = 200'000'000;
const std::string kPrint = "head -c " + std::to_string(kBytes) + " /dev/zero";

void raw_read() {
  FILE* f = ::popen(kPrint.c_str(), "r");
  char buf[16'384];
  size_t got = 0;
  ssize_t n;
  while ((n = ::read(::fileno(f), buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
  ::pclose(f);
  benchmark::DoNotOptimize(got);
}

std::shared_ptr<tarnwell::agents::Ctx> context(tarnwell::store::Store store, boost::asio::any_io_executor ex) {
  return std::make_shared<tarnwell::agents::Ctx>(std::move(store), tarnwell::Hub(), tarnwell::config::Config{},
                                                   nullptr, std::move(ex));
}

// The whole shell body (no captured environment: the default shell).
void BM_ShellJobOutput(benchmark::State& state) {
  tw::Runtime rt(1, 2);
  auto jobs = Jobs::create(context(tarnwell::store::Store::open(":memory:"), rt.executor()));
  tw_bench::against_raw(
      state,
      [&] {
        RunOutcome out;
        tw::spawn(rt.executor(), [](Jobs& j, RunOutcome& out) -> tw::Task<void> {
          auto [tx, rx] = tw::sync::oneshot<bool>();
          auto op = j.run_shell(kPrint, std::string("/"), std::chrono::hours(1), rx);
          out = co_await std::move(op);
        }(*jobs, out), "bench");
        rt.io().restart();
        rt.run();
        if (out.status != rj::RunStatus::succeeded) state.SkipWithError(out.error.value_or("the run failed").c_str());
      },
      raw_read);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ShellJobOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream's tail; "peak_bytes" is the largest the buffer's capacity grew.
void BM_StreamTail(benchmark::State& state) {
  tw::Runtime rt(1, 2);
  tarnwell::jobs::shell::TailStats stats;
  tw_bench::against_raw(
      state,
      [&] {
        tw::spawn(rt.executor(), [](tarnwell::jobs::shell::TailStats& stats) -> tw::Task<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          tw_agent::PipedChild child(ex, "/bin/sh", {"-c", kPrint}, "/", {{"PATH", "/usr/bin:/bin"}});
          auto op = tarnwell::jobs::shell::read_tail(child.out(), tarnwell::jobs::shell::kStreamKept, &stats);
          auto tail = co_await std::move(op);
          benchmark::DoNotOptimize(tail);
          auto exit = child.wait();
          co_await std::move(exit);
        }(stats), "bench");
        rt.io().restart();
        rt.run();
      },
      raw_read);
  const size_t bound = 2 * tarnwell::jobs::shell::kStreamKept + tarnwell::jobs::shell::kReadSize;
  if (stats.peak_capacity > bound) state.SkipWithError("the tail's buffer outgrew its bound");
  state.counters["peak_bytes"] = static_cast<double>(stats.peak_capacity);
  state.counters["bound_bytes"] = static_cast<double>(bound);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_StreamTail)->Unit(benchmark::kMillisecond)->UseRealTime();

tw::Task<RunOutcome> done(Jobs&, const rj::Job&, rj::JobRun&, std::chrono::nanoseconds, tarnwell::jobs::CancelRx&) {
  co_return RunOutcome{rj::RunStatus::succeeded, 0, std::string("ok\n"), std::nullopt};
}

// `fire` of an idle job: the start decided, the run stored and "running"
// published. The runs end (with an empty body) outside the timing.
void BM_FireToRunning(benchmark::State& state) {
  tw::TempDir dir("tw-bench-runs");
  boost::asio::io_context io;
  auto store = tarnwell::store::Store::open((dir / "tarnwell.db").string());
  auto ctx = context(store, io.get_executor());
  auto rx = ctx->hub.subscribe();
  auto jobs = Jobs::create(ctx, {}, done);
  constexpr size_t kJobs = 256;
  std::vector<rj::Job> list;
  for (size_t i = 0; i < kJobs; ++i) {
    rj::JobSpec spec;
    spec.name = "job " + std::to_string(i);
    spec.schedule = rj::ScheduleManual{};
    spec.action = rj::ActionShell{"true", std::nullopt};
    const std::string id = tw::uuid_v7();
    store.upsert_job(id, spec, 1, std::nullopt);
    list.push_back(*store.job(id));
  }
  tw_bench::RawUpserts raw((dir / "raw.db").string());
  const std::string row = rj::to_json_text(jobs->fire(list[0], rj::RunTrigger::manual));
  io.run();
  // Only `fire` itself is timed (manual time); ending the runs between
  // rounds is not. The ratio is taken the same way as tw_bench::against_raw.
  using clock = std::chrono::steady_clock;
  size_t i = 0;
  double fire_ns = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    const rj::JobRun run = jobs->fire(list[i % kJobs], rj::RunTrigger::manual);
    const auto t1 = clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    fire_ns += ns;
    state.SetIterationTime(ns / 1e9);
    if (run.status != rj::RunStatus::running) state.SkipWithError("the job was busy");
    if (++i % kJobs == 0) {
      io.restart();
      io.run();
      while (rx.try_recv()) {
      }
    }
  }
  io.restart();
  io.run();
  const auto r0 = clock::now();
  for (size_t k = 0; k < i; ++k) raw.upsert(tw::uuid_v7(), static_cast<sqlite3_int64>(k), row);
  const double raw_ns = std::chrono::duration<double, std::nano>(clock::now() - r0).count();
  state.counters["raw_ns"] = i > 0 ? raw_ns / static_cast<double>(i) : 0;
  state.counters["ratio"] = raw_ns > 0 ? fire_ns / raw_ns : 0;
}
BENCHMARK(BM_FireToRunning)->UseManualTime();

}  // namespace
