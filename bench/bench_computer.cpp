// The outline of a large window and the ref table at its cap. Each benchmark
// also times its raw baseline in the same binary and reports the ratio as
// the counter "x_raw":
//  - walk + outline of a 6,000-element scripted window, against a plain
//    recursive read of the same elements appending role and label;
//  - `snapshot` and `find` of the engine on 6,000- and 20,000-element
//    windows (a walk of at most 6,000 and 20,000 reads), against the same
//    plain recursive read (counters "raw_ns" and "ratio");
//  - Refs::add of 50,000 elements, against inserting 50,000 numbers into a
//    std::unordered_map.
#include <benchmark/benchmark.h>

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "tw-daemon/src/computer/computer.hpp"
#include "ratio.hpp"
#include "tw-daemon/src/computer/scripted.hpp"

namespace tc = tarnwell::computer;
using Clock = std::chrono::steady_clock;

namespace {

// A window of sections of 60 elements, each a labelled list holding a
// paragraph (text, link, text), buttons with text children and fields:
// `total` elements. As the window of an application "Mail" (pid 10) when
// `as_app`, else as the root "root".
std::string window_script(std::size_t total = 6000, bool as_app = false) {
  std::string kids;
  std::size_t count = 1;
  int s = 0;
  for (; count < total; ++s) {
    std::string items;
    auto add = [&](const std::string& el, std::size_t n) {
      items += (items.empty() ? "" : ",") + el;
      count += n;
    };
    add(R"({"role": "group", "children": [{"role": "text", "value": "Read the"},
           {"role": "link", "label": "terms", "children": [{"role": "text", "value": "terms"}]},
           {"role": "text", "value": "."}]})", 5);
    while (count % 60 != 59 && count < total - 1) {
      if (count % 3 == 0)
        add(fmt::format(R"({{"role": "button", "children": [{{"role": "text", "value": "Action {}"}}]}})", count), 2);
      else
        add(fmt::format(R"({{"role": "textbox", "label": "Field {}", "value": "v{}", "flags": ["editable"]}})", count, count), 1);
    }
    kids += fmt::format(R"({}{{"role": "list", "label": "Section {}", "frame": [0, {}, 800, 40], "children": [{}]}})",
                        kids.empty() ? "" : ",", s, s * 40, items);
    ++count;
  }
  const std::string window =
      fmt::format(R"({{"id": "root", "role": "window", "label": "Big", "frame": [0, 0, 800, {}], "children": [{}]}})",
                  s * 40, kids);
  return as_app ? R"({"apps": [{"name": "Mail", "pid": 10, "windows": [)" + window + "]}]}"
                : R"({"roots": [)" + window + "]}";
}

std::size_t plain_read(tc::ScriptedDesktop& d, const tc::ScriptedEl& el, std::string& out) {
  auto r = d.read_el(el, true);
  out += r.info.role;
  out += r.info.label;
  std::size_t n = 1;
  for (const auto& c : r.children) n += plain_read(d, c, out);
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

static void BM_WalkAndOutline(benchmark::State& state) {
  tc::ScriptedDesktop d(window_script());
  tc::Computer<tc::ScriptedDesktop> c(d);
  tc::WalkOptions o;
  o.clip = tc::Rect{0, 0, 800, 4000};
  o.budget = std::chrono::milliseconds(2500);
  o.max_nodes = 6000;
  o.deep_depth = 90;

  constexpr int kBaseReps = 20;
  std::size_t nodes = 0;
  const auto b0 = Clock::now();
  for (int i = 0; i < kBaseReps; ++i) {
    std::string out;
    nodes = plain_read(d, d.el("root"), out);
    d.clear_calls();
    benchmark::DoNotOptimize(out);
  }
  const double base = seconds(Clock::now() - b0) / kBaseReps;

  Clock::duration ours{};
  std::size_t lines = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto w = c.walk(d.el("root"), o);
    tc::Outline<tc::ScriptedEl> out(c.refs(), 100'000);
    out.node(*w.root, 0, "");
    ours += Clock::now() - t0;
    lines = out.count;
    benchmark::DoNotOptimize(out.out);
    d.clear_calls();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["x_raw"] = seconds(ours) / static_cast<double>(state.iterations()) / base;
}
BENCHMARK(BM_WalkAndOutline)->Unit(benchmark::kMillisecond);

static void BM_RefsAdd(benchmark::State& state) {
  constexpr uint32_t kCount = tc::Refs<tc::ScriptedEl>::kMaxEntries;
  tc::Info info;
  info.role = "button";
  info.label = "Action";

  constexpr int kBaseReps = 5;
  const auto b0 = Clock::now();
  for (int i = 0; i < kBaseReps; ++i) {
    std::unordered_map<uint64_t, tc::Info> raw;
    for (uint32_t k = 0; k < kCount; ++k) raw.emplace(k, info);
    benchmark::DoNotOptimize(raw);
  }
  const double base = seconds(Clock::now() - b0) / kBaseReps;

  Clock::duration ours{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tc::Refs<tc::ScriptedEl> refs;
    for (uint32_t k = 0; k < kCount; ++k) benchmark::DoNotOptimize(refs.add(tc::ScriptedEl{k, k * 2654435761u}, info));
    ours += Clock::now() - t0;
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["x_raw"] = seconds(ours) / static_cast<double>(state.iterations()) / base;
}
BENCHMARK(BM_RefsAdd)->Unit(benchmark::kMillisecond);

namespace {

class Granting final : public tc::consent::Client {
 public:
  int check(const tc::consent::Request&) override { return 204; }
};

tc::Settings bench_settings() {
  tc::Settings s;
  s.consent = std::make_shared<Granting>();
  s.host.identity = [](int32_t) { return std::nullopt; };
  return s;
}

}  // namespace

static void BM_Snapshot(benchmark::State& state) {
  tc::ScriptedDesktop d(window_script(static_cast<std::size_t>(state.range(0)), true));
  tc::Computer<tc::ScriptedDesktop> c(d, bench_settings());
  std::size_t bytes = 0;
  tw_bench::against_raw(
      state,
      [&] {
        c.approved().reset();
        std::string out = c.snapshot({});
        bytes = out.size();
        benchmark::DoNotOptimize(out);
        d.clear_calls();
      },
      [&] {
        std::string out;
        plain_read(d, d.el("root"), out);
        benchmark::DoNotOptimize(out);
        d.clear_calls();
      });
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Arg(6000)->Arg(20'000)->Unit(benchmark::kMillisecond);

static void BM_Find(benchmark::State& state) {
  tc::ScriptedDesktop d(window_script(static_cast<std::size_t>(state.range(0)), true));
  tc::Computer<tc::ScriptedDesktop> c(d, bench_settings());
  tw_bench::against_raw(
      state,
      [&] {
        c.approved().reset();
        std::string out = c.find("field 5999", std::nullopt, std::chrono::seconds(0), std::nullopt);
        benchmark::DoNotOptimize(out);
        d.clear_calls();
      },
      [&] {
        std::string out;
        plain_read(d, d.el("root"), out);
        benchmark::DoNotOptimize(out.find("Field 5999"));
        d.clear_calls();
      });
}
BENCHMARK(BM_Find)->Arg(6000)->Arg(20'000)->Unit(benchmark::kMillisecond);
