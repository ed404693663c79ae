// The system screen (/machine): the host, gauges for processor, memory,
// disks and battery, and the busiest processes, from system.snapshot every
// 3 s while the screen is in the page.
#include <string>

#include "web/src/core/panel.hpp"
#include "web/src/core/screens.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/screens.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using emscripten::val;

namespace {

// Builds the screen's empty skeleton once, then fills it from a poll that reschedules itself.
// show_machine lays out the containers, poll_snapshot asks for a snapshot, and draw_snapshot
// rebuilds the gauges and process rows from the answer. The functions share no element handles
// except the root: the others are found again by class name, so a class renamed in the skeleton
// must be renamed in the queries too. The polling ends by itself once the root has left the page.
constexpr int kSnapshotEveryMs = 3000;
constexpr int kConnectWaitMs = 250;

// A missing or non-number field reads as 0, so a partial snapshot still draws. Callers that must
// tell absent from 0 check the field themselves, as the battery does.
double snap_number(const val& v, const char* key) {
  val x = v[key];
  return x.isNumber() ? x.as<double>() : 0.0;
}
std::string snap_text(const val& v, const char* key) {
  val x = v[key];
  return x.isString() ? x.as<std::string>() : std::string();
}

// One gauge: a label, the value, a bar filled to `percent`, a detail line.
void gauge(val parent, const std::string& label, double percent, const std::string& value, const std::string& detail) {
  const auto heat = core::heat(percent);
  std::string cls = "gauge";
  // An empty heat class adds nothing, which leaves the plain gauge style.
  if (!core::heat_class(heat).empty()) cls += " " + std::string(core::heat_class(heat));
  val g = append(parent, el("div", {{"class", cls}, {"role", "group"}, {"aria-label", label}}));
  val head = append(g, el("div", {{"class", "gauge-head"}}));
  append(head, el("span", {{"class", "gauge-label"}}, label));
  append(head, el("span", {{"class", "gauge-value"}}, value));
  val bar = append(g, el("div", {{"class", "bar"}}));
  val fill = append(bar, el("div", {{"class", "fill"}}));
  // Limits the bar's width only; the heat above is taken from the raw percent. A percent of 130
  // gives a bar 100% wide, and -5 gives an empty one.
  const double clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  fill["style"].set("width", std::to_string(clamped) + "%");
  if (!detail.empty()) append(g, el("div", {{"class", "gauge-detail muted"}}, detail));
}

void draw_snapshot(val root, val snap) {
  // How often the screen was drawn (the browser tests watch it).
  val draws = root.call<val>("getAttribute", std::string("data-draws"));
  // The attribute is null before the first draw, so counting starts at 0 and that draw writes 1.
  const int n = draws.isString() ? std::stoi(draws.as<std::string>()) : 0;
  root.call<void>("setAttribute", std::string("data-draws"), std::to_string(n + 1));
  val subtitle = root.call<val>("querySelector", std::string(".subtitle"));
  std::string sub = snap_text(snap, "hostname");
  const std::string os = snap_text(snap, "os_version");
  // An empty OS version is left out together with its separator, so no double dot appears.
  if (!os.empty()) sub += " · " + os;
  sub += " · " + core::uptime_text(static_cast<uint64_t>(snap_number(snap, "uptime_secs")));
  subtitle.set("textContent", sub);

  val gauges = root.call<val>("querySelector", std::string(".gauges"));
  // The number of gauges can differ between snapshots, so they are rebuilt each time; without
  // clearing, every poll would add another set.
  dom::clear(gauges);
  const double cpu = snap_number(snap, "cpu_percent");
  std::vector<double> load;
  val la = snap["load_avg"];
  // An entry that is not a number becomes 0 instead of being skipped, so the later averages keep
  // their positions.
  if (la.isArray())
    for (int i = 0, n = la["length"].as<int>(); i < n; ++i) load.push_back(la[i].isNumber() ? la[i].as<double>() : 0.0);
  gauge(gauges, "İşlemci", cpu, core::percent_text(cpu),
        std::to_string(static_cast<long long>(snap_number(snap, "cpu_count"))) + " çekirdek · " + core::load_text(load));
  const double used = snap_number(snap, "memory_used"), total = snap_number(snap, "memory_total");
  // A total that is missing or 0 gives 0% instead of a division by zero. With 6 used of 8, the
  // result is 75.
  const double mem = total > 0 ? used * 100 / total : 0;
  gauge(gauges, "Bellek", mem, core::percent_text(mem),
        core::format_bytes(static_cast<uint64_t>(used)) + " / " + core::format_bytes(static_cast<uint64_t>(total)) +
            " kullanımda");
  val disks = snap["disks"];
  if (disks.isArray()) {
    for (int i = 0, n = disks["length"].as<int>(); i < n; ++i) {
      val d = disks[i];
      const double du = snap_number(d, "used"), dt = snap_number(d, "total");
      const double p = dt > 0 ? du * 100 / dt : 0;
      gauge(gauges, snap_text(d, "mount"), p, core::percent_text(p),
            core::format_bytes(static_cast<uint64_t>(du)) + " / " + core::format_bytes(static_cast<uint64_t>(dt)));
    }
  }
  // Tested directly because snap_number would turn a missing battery into an empty one; without a
  // number there is no gauge.
  if (snap["battery_percent"].isNumber()) {
    // The bar and the heat get the used-up part while the text keeps the charge: at 15 the bar
    // fills to 85 and the text is made from 15.
    const double b = snap_number(snap, "battery_percent");
    // A low battery is the hot one.
    gauge(gauges, "Pil", 100 - b, core::percent_text(b), "");
  }

  val body = root.call<val>("querySelector", std::string(".processes tbody"));
  dom::clear(body);
  val procs = snap["top_processes"];
  if (procs.isArray()) {
    for (int i = 0, n = procs["length"].as<int>(); i < n; ++i) {
      val p = procs[i];
      val row = append(body, el("tr"));
      append(row, el("td", {}, snap_text(p, "name")));
      append(row, el("td", {{"class", "num"}}, core::percent_text(snap_number(p, "cpu_percent"))));
      append(row, el("td", {{"class", "num"}}, core::format_bytes(static_cast<uint64_t>(snap_number(p, "memory")))));
    }
  }
}

void poll_snapshot(val root, state::Rpc* rpc, state::AppState* state) {
  // Stops the loop before another request is sent. It also means the pane must already be in the
  // document when show_machine runs, or polling never starts.
  if (!root["isConnected"].as<bool>()) return;
  rpc->call("system.snapshot", "{}", [root, rpc, state](state::CallResult r) mutable {
    // The screen may have been left while the request was under way. Returning here also skips the
    // timer below, which ends the loop.
    if (!root["isConnected"].as<bool>()) return;
    val error = root.call<val>("querySelector", std::string(".screen-error"));
    // An answer that succeeds but is not an object counts as an error too. On either error the
    // last drawn values stay in place under the message.
    if (r.ok && dom::is_object(r.result)) {
      error.set("hidden", true);
      draw_snapshot(root, r.result);
    } else {
      error.set("hidden", false);
      error.set("textContent", r.ok ? core::unexpected_answer("system.snapshot") : r.error);
    }
    // Before the connection first opens, ask again soon rather than in 3 s.
    const bool waiting = !r.ok && r.error == core::kNoConnection;
    // The next request is timed from this answer, so one screen's requests don't overlap, and the
    // real interval is the wait plus the response time.
    dom::after(waiting ? kConnectWaitMs : kSnapshotEveryMs, [root, rpc, state] { poll_snapshot(root, rpc, state); });
  });
}

}  // namespace

void show_machine(val pane, state::Rpc& rpc, state::AppState& state) {
  val root = append(pane, el("div", {{"class", "screen machine"}}));
  append(root, el("h1", {}, "Sistem"));
  append(root, el("p", {{"class", "subtitle muted"}}));
  append(root, el("div", {{"class", "error-box screen-error"}, {"role", "alert"}, {"hidden", ""}}));
  append(root, el("div", {{"class", "gauges"}}));
  append(root, el("h2", {}, "En çok kaynak kullanan işlemler"));
  val table = append(root, el("table", {{"class", "processes"}}));
  val head = append(append(table, el("thead")), el("tr"));
  append(head, el("th", {}, "İşlem"));
  append(head, el("th", {{"class", "num"}}, "İşlemci"));
  append(head, el("th", {{"class", "num"}}, "Bellek"));
  append(table, el("tbody"));
  // The callbacks and timers keep these as plain pointers, so both objects must outlive the
  // polling.
  poll_snapshot(root, &rpc, &state);
}

}  // namespace web::ui
