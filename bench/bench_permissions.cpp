// Permission requests and the hand-off text. The round trip of one request
// through an actor over a real store: the provider's event, the item and the
// `needs_input` card published, the user's answer and the driver's call,
// with 1 or 100 requests open; its baseline is the raw sqlite3 upsert of the
// item and of its answered form. And `handoff::prompt` over 2,000 timeline
// items against the same prompt written plainly (its lines, header and the
// cut to the budget), a plain join of the texts kept as `floor_ns`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "bench/ratio.hpp"
#include "bench/raw_upsert.hpp"
#include "tw-daemon/src/agents/handoff.hpp"
#include "tw-daemon/tests/agent_rig.hpp"

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
namespace tl = tw_protocol::timeline;
using tw_agent::ProviderEvent;

// Makes the n-th request. The number goes into the id and the command, so request(7) has id "r7"
// and runs `npm test -- --run 7`; two different values of `n` never share an id, and the same
// value gives the same id again, which the baseline relies on to rebuild the loop's requests.
tl::PermissionItem request(size_t n) {
  tl::PermissionItem p;
  p.request_id = "r" + std::to_string(n);
  p.tool_name = "Bash";
  p.title = "Run tests";
  p.input = nlohmann::json{{"command", "npm test -- --run " + std::to_string(n)}, {"description", "Run tests"}};
  // The command is read back out of `p.input`, so the input has to be filled before the detail is
  // made.
  p.detail = tl::ToolDetail{tl::ToolDetail::Shell{p.input["command"], std::nullopt, std::nullopt, {}, {}}};
  return p;
}

void BM_PermissionRoundTrip(benchmark::State& state) {
  const auto open = static_cast<size_t>(state.range(0));
  Rig r;
  const auto id = r.add_agent();
  auto a = actor::Actor::load(r.ctx, id);
  auto rx = r.ctx->hub.subscribe();
  size_t published = 0;
  // A coroutine lambda keeps its captures in the closure, not in its own frame, so this function
  // object and the locals it refers to must outlive the whole run.
  std::function<Task<int>()> body = [&]() -> Task<int> {
    {
      // The task is kept in a named local, awaited, and destroyed at the closing brace before the
      // next step starts. The blocks below do the same.
      auto op = a->ensure_driver();
      co_await std::move(op);
    }
    // Counts from 1 because the measured loop adds one open request of its own: with 100 this
    // leaves 99 standing, with 1 it opens none.
    for (size_t i = 1; i < open; ++i) {
      // Ids here start at r1000001, far above the r0 to r1999 of the measured loop, so an answer
      // in the loop cannot hit a standing request.
      auto op = a->on_event(ProviderEvent{ProviderEvent::Permission{request(1'000'000 + i)}});
      co_await std::move(op);
    }
    size_t n = 0;
    for (auto _ : state) {
      auto item = request(n++);
      // Copied now because `item` is moved into the event, and the answer below has to name the
      // same request.
      const std::string rid = item.request_id;
      {
        auto op = a->on_event(ProviderEvent{ProviderEvent::Permission{std::move(item)}});
        co_await std::move(op);
      }
      while (auto got = rx.try_recv()) published += got->is_event();
      // Nothing reads `reply`, but it stays in scope to the end of the iteration, so the receiving
      // half still exists while the command is handled.
      auto [tx, reply] = tw::sync::oneshot<actor::Result<Unit>>();
      Command c(actor::cmd::Respond{rid, tl::DecisionAllow{false}, std::nullopt, std::move(tx)});
      {
        auto op = a->on_command(std::move(c));
        co_await std::move(op);
      }
    }
    co_return 0;
  };
  const auto t0 = std::chrono::steady_clock::now();
  r.run(body, 0ns);
  // This spans the whole run, with the driver's start and the standing requests, while the time
  // the library reports covers only the loop over `state`.
  const double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  // Checked after the run, as timings taken over a store that failed would say nothing about the
  // round trip.
  if (a->storage_error()) state.SkipWithError(a->storage_error()->c_str());
  const auto iterations = static_cast<size_t>(state.iterations());

  // The raw baseline: the request's item written, then its answered form.
  tw::TempDir dir("tw-bench-perm");
  // `dir` is declared first and so outlives `raw`, whose database file lies inside it.
  tw_bench::RawUpserts raw((dir / "raw.db").string());
  const auto r0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < iterations; ++i) {
    auto item = request(i);
    const std::string key = "perm-" + item.request_id;
    // Both writes of a request use one key, so the second one meets the row the first has put
    // there. The numbers never repeat: request 3 writes 6 and then 7.
    raw.upsert(key, static_cast<sqlite3_int64>(2 * i), tw_protocol::json::write_text(item));
    item.resolution = tl::PermissionResolution{tl::DecisionAllow{false}, 1, "user"};
    raw.upsert(key, static_cast<sqlite3_int64>(2 * i + 1), tw_protocol::json::write_text(item));
  }
  const double raw_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - r0).count();
  state.counters["events_per_request"] = double(published) / double(iterations ? iterations : 1);
  state.counters["raw_ns"] = raw_ns / double(iterations ? iterations : 1);
  // Both times are totals over the same number of requests, so they divide directly without a
  // per-request step.
  state.counters["ratio"] = raw_ns > 0 ? ours / raw_ns : 0;
}
BENCHMARK(BM_PermissionRoundTrip)->Arg(1)->Arg(100)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The kinds rotate with `i % 3`: user, assistant, tool. For 2,000 items that makes 667 user
// messages, 667 assistant messages and 666 shell calls.
std::vector<tl::TimelineItem> conversation(size_t n) {
  std::vector<tl::TimelineItem> items;
  for (size_t i = 0; i < n; ++i) {
    tl::TimelineItem it;
    it.id = "i" + std::to_string(i);
    it.agent_id = "a";
    const std::string text = "step " + std::to_string(i) + ": " + std::string(60, 'x');
    if (i % 3 == 0)
      it.kind = tl::KindUserMessage{text, 0, std::nullopt};
    else if (i % 3 == 1)
      it.kind = tl::KindAssistantMessage{text, false};
    else
      it.kind = tl::ToolCall{"c" + std::to_string(i), "Bash", tl::ToolStatus::Completed,
                             tl::ToolDetail::Shell{text, std::nullopt, std::nullopt, std::nullopt, 0}, std::nullopt,
                             std::nullopt};
    items.push_back(std::move(it));
  }
  return items;
}

// The same prompt written plainly for this conversation's kinds of items
// (texts short enough to need no clipping, shell steps that did not fail):
// one line per item with its prefix, the header, and the head and tail
// kept within the same budget.
std::string plain_prompt(const std::vector<tl::TimelineItem>& items, std::string_view from, std::string_view to,
                         std::string_view cwd) {
  // Returns a view into the item's own text and copies nothing; a text of only blanks comes out
  // empty.
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
  };
  std::vector<std::string> entries;
  for (const auto& it : items) {
    if (const auto* u = it.kind.get_if<tl::KindUserMessage>())
      entries.push_back("[user] " + std::string(trim(u->text)));
    else if (const auto* m = it.kind.get_if<tl::KindAssistantMessage>())
      entries.push_back("[agent] " + std::string(trim(m->text)));
    else if (const auto* c = it.kind.get_if<tl::ToolCall>())
      if (const auto* sh = std::get_if<tl::ToolDetail::Shell>(&c->detail.value)) {
        std::string out = "[step] ran `" + std::string(trim(sh->command)) + "`";
        // Tests whether a code is present, not whether it is nonzero, so the code 0 set by
        // `conversation` still prints " (exit 0)".
        if (sh->exit_code) out += fmt::format(" (exit {})", *sh->exit_code);
        entries.push_back(std::move(out));
      }
  }
  const std::string header = fmt::format(
      "You are taking over this conversation from another coding agent ({}); you are {}. You work in the same "
      "folder, {}, with the same access. Everything below happened before; do not redo finished work. Reply in one "
      "or two short sentences, in the language the user writes in: what is done and what comes next. Do not run "
      "tools in this reply; wait for the user's next message.\n\n## Conversation so far\n",
      from, to, cwd);
  // Unsigned subtraction, so the header, with the names and folder filled in, must be shorter than
  // the whole budget.
  const size_t budget = handoff::kPromptBudget - header.size();
  // Joins the half-open range from `a` up to but not including `b`, with newlines only between
  // entries; an empty range gives an empty string.
  auto join = [&](size_t a, size_t b) {
    std::string out;
    for (size_t i = a; i < b; ++i) {
      if (i > a) out += '\n';
      out += entries[i];
    }
    return out;
  };
  size_t total = 0;
  // Counts a newline for every entry, one more than `join` writes: three entries of 10 bytes count
  // as 33 but join to 32.
  for (const auto& e : entries) total += e.size() + 1;
  if (total <= budget) return header + join(0, entries.size());
  const size_t head_cap = std::min(budget / 3, handoff::kHeadCap);
  size_t head = 0, head_sum = 0;
  while (head < entries.size() && head_sum + entries[head].size() + 1 <= head_cap) head_sum += entries[head++].size() + 1;
  // The 64 bytes are room for the line that reports the gap. With a four-digit count and its two
  // newlines that line takes 41 bytes, each ellipsis being three bytes in UTF-8.
  const size_t rest = budget - (head_sum + 64);
  // Walks back from the newest entry and stops at `head`, so no entry can land in both parts.
  size_t tail = entries.size(), tail_sum = 0;
  while (tail > head && tail_sum + entries[tail - 1].size() + 1 <= rest) tail_sum += entries[--tail].size() + 1;
  // `tail - head` is the number dropped: with head 10 and tail 1950, entries 10 to 1949 are left
  // out, 1,940 of them.
  return header + fmt::format("{}\n[… {} earlier entries left out …]\n{}", join(0, head), tail - head,
                              join(tail, entries.size()));
}

void BM_HandoffPrompt(benchmark::State& state) {
  const auto items = conversation(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  tw_bench::against_raw(
      state,
      [&] {
        auto p = handoff::prompt(items, "Claude Code", "Codex", "/home/me/project");
        bytes = p.size();
        benchmark::DoNotOptimize(p);
      },
      [&] { benchmark::DoNotOptimize(plain_prompt(items, "Claude Code", "Codex", "/home/me/project")); });
  // Compared outside the timing. The ratio means something only while both sides produce the same
  // text, so a change to the wording or the cutting in `handoff::prompt` has to be made in
  // `plain_prompt` too.
  if (plain_prompt(items, "Claude Code", "Codex", "/home/me/project") !=
      handoff::prompt(items, "Claude Code", "Codex", "/home/me/project"))
    state.SkipWithError("the plain prompt differs");
  // The floor: a plain join of the texts.
  const auto floor_start = std::chrono::steady_clock::now();
  // Runs as many times as the measured loop did, so the division below gives the time of one join.
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    std::string out;
    for (const auto& it : items) {
      if (const auto* u = it.kind.get_if<tl::KindUserMessage>()) out += u->text;
      else if (const auto* m = it.kind.get_if<tl::KindAssistantMessage>()) out += m->text;
      else if (const auto* c = it.kind.get_if<tl::ToolCall>()) out += c->name;
      out += '\n';
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["prompt_bytes"] = double(bytes);
}
BENCHMARK(BM_HandoffPrompt)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
