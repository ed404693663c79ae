// What one large request frame costs in memory: a 32 MiB frame whose params
// are millions of tiny values, read as the daemon reads it (the frame, then
// the params straight from their text into the method's record, which
// refuses them). The raw baseline is nlohmann parsing the same text into a
// tree. Counters: peak heap bytes per frame byte, for ours and the baseline,
// and their ratio.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/rpc/records.hpp"

namespace {

// Heap accounting for the whole program: live bytes and the high-water mark.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void note_free(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

// Peak heap growth while running `f`.
template <class F>
size_t peak_growth(F&& f) {
  size_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

namespace rpc = tw_protocol::rpc;

// {"id":1,"method":"agents.send","params":{"junk":[0,0,...]}} of about 32 MiB.
const std::string& big_frame() {
  static const std::string text = [] {
    std::string t = R"({"id":1,"method":"agents.send","params":{"junk":[)";
    const size_t values = 16u << 20;
    t.reserve(t.size() + values * 2 + 8);
    for (size_t i = 0; i < values; ++i) t.append(i ? ",0" : "0");
    t.append("]}}");
    return t;
  }();
  return text;
}

void BM_BigFrameWrongParamsPeakMemory(benchmark::State& state) {
  const std::string& text = big_frame();
  size_t ours = 0, raw = 0;
  for (auto _ : state) {
    ours = peak_growth([&] {
      auto in = rpc::read_incoming(text);
      std::optional<rpc::RpcError> err;
      if (in.frame) err = rpc::check_params(*rpc::find_method(in.frame->method), in.frame->params);
      benchmark::DoNotOptimize(err);
    });
    state.PauseTiming();
    raw = peak_growth([&] {
      auto v = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(v);
    });
    state.ResumeTiming();
  }
  const double size = static_cast<double>(text.size());
  state.counters["peak_per_byte"] = static_cast<double>(ours) / size;
  state.counters["raw_peak_per_byte"] = static_cast<double>(raw) / size;
  state.counters["ratio_to_raw"] = static_cast<double>(ours) / static_cast<double>(raw);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BigFrameWrongParamsPeakMemory)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
