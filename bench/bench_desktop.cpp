// The Linux desktop's element reads against the GTK probe window on a private
// desktop: one `read_el` of a button, and a walk of the probe's 500-row list
// (every row and its label). The raw baseline is libatspi asked directly for
// what the read needs most (role, name and states), over the same elements.
// Skips (no benchmarks registered) when the desktop's tools are missing.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/ratio.hpp"
#include "tw-daemon/src/computer/linux.hpp"
#include "tw-daemon/tests/desktop_env.hpp"

namespace {

using tarnwell::computer::linux::El;
using tarnwell::computer::linux::Platform;

struct Rig {
  std::unique_ptr<tarnwell::testing::Desktop> desktop;
  std::unique_ptr<Platform> platform;
  El button, list;
};

// Built on first use; dropped at exit, which stops the desktop.
Rig* rig() {
  static std::unique_ptr<Rig> r = [] {
    auto r = std::make_unique<Rig>();
    if (!tarnwell::testing::Desktop::missing().empty()) return r;
    r->desktop = std::make_unique<tarnwell::testing::Desktop>();
    if (!r->desktop->failed().empty()) return r;
    r->platform = std::make_unique<Platform>();
    auto app = r->platform->app(r->desktop->probe().pid());
    std::vector<El> queue = r->platform->windows(app);
    for (size_t i = 0; i < queue.size() && i < 200; ++i) {
      auto read = r->platform->read_el(queue[i], true);
      if (read.info.role == "button" && read.info.label == "Go") r->button = queue[i];
      if (read.info.role == "list") {
        r->list = queue[i];
        continue;
      }
      queue.insert(queue.end(), read.children.begin(), read.children.end());
    }
    return r;
  }();
  return r.get();
}

void raw_read(const El& e) {
  auto* a = static_cast<AtspiAccessible*>(e.object.get());
  GError* err = nullptr;
  benchmark::DoNotOptimize(atspi_accessible_get_role(a, &err));
  g_free(atspi_accessible_get_name(a, &err));
  g_object_unref(atspi_accessible_get_state_set(a));
  if (err) g_error_free(err);
}

void BM_ReadElement(benchmark::State& state) {
  Rig* r = rig();
  if (!r->platform || !r->button.object) {
    state.SkipWithError("no desktop");
    return;
  }
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(r->platform->read_el(r->button, false)); },
      [&] { raw_read(r->button); });
}
BENCHMARK(BM_ReadElement)->Unit(benchmark::kMicrosecond);

void BM_WalkList(benchmark::State& state) {
  Rig* r = rig();
  if (!r->platform || !r->list.object) {
    state.SkipWithError("no desktop");
    return;
  }
  const auto rows = r->platform->read_el(r->list, true).children;
  tw_bench::against_raw(
      state,
      [&] {
        for (auto& row : r->platform->read_el(r->list, true).children)
          for (auto& label : r->platform->read_el(row, true).children)
            benchmark::DoNotOptimize(r->platform->read_el(label, false));
      },
      [&] {
        for (auto& row : rows) {
          raw_read(row);
          GError* err = nullptr;
          auto* row_a = static_cast<AtspiAccessible*>(row.object.get());
          const int n = atspi_accessible_get_child_count(row_a, &err);
          for (int i = 0; i < n; ++i) {
            El label;
            label.object.reset(atspi_accessible_get_child_at_index(row_a, i, &err), g_object_unref);
            if (label.object) raw_read(label);
          }
          if (err) g_error_free(err);
        }
      });
  state.counters["elements"] = double(rows.size());
}
BENCHMARK(BM_WalkList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
