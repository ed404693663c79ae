// Writing and reading timeline items through the JSON engine: a tool call
// whose shell output makes the item about 1 KiB or 200 KiB; and the share
// link's `entry` and `log` messages, messages per second against nlohmann.
#include <benchmark/benchmark.h>

#include "bench/ratio.hpp"
#include "tw-protocol/src/share.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tl = tw_protocol::timeline;
namespace json = tw_protocol::json;

// Leaves 300 bytes of the target for the other fields, so 1,024 gives 724 bytes of output. `bytes`
// must be at least 300, or the unsigned subtraction wraps.
static tl::TimelineItem make_item(size_t bytes) {
  std::string output;
  while (output.size() < bytes) output += "line of output with \"quotes\", tabs\tand é ü €\n";
  // The cut must not fall inside é, ü or €, which would leave broken UTF-8. A line is 49 bytes:
  // 724 is 14 lines and 38 bytes, ending after "and"; 204,500 is 4,173 lines and 23 bytes, ending
  // inside "quotes". Work this out again for any new size.
  output.resize(bytes - 300);
  tl::TimelineItem it;
  it.id = "tool-toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  it.agent_id = "0190c0de-7e57-7000-8000-000000000001";
  it.seq = 12345;
  it.pos = 12000;
  it.turn_id = "0190c0de-7e57-7000-8000-000000000002";
  it.created_at = 1765850000000;
  it.updated_at = 1765850001234;
  it.kind = tl::ToolCall{"toolu_01ABCDEFGHIJKLMNOPQRSTUV", "Bash", tl::ToolStatus::Completed,
                         tl::ToolDetail::Shell{"cargo test --workspace", "Run tests", "/home/u/p", output, 0},
                         std::nullopt, std::nullopt};
  return it;
}

static void BM_WriteItem(benchmark::State& state) {
  auto it = make_item(static_cast<size_t>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    std::string s = tl::write_item(it);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  // Uses the length of the text written, not the benchmark's argument, since escaping adds a byte
  // for each quote, tab and newline in the output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_WriteItem)->Arg(1024)->Arg(200 * 1024);

static void BM_ReadItem(benchmark::State& state) {
  // The input is the writer's own output, made once before the timing starts.
  std::string text = tl::write_item(make_item(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tl::read_item(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadItem)->Arg(1024)->Arg(200 * 1024);

// The same item with its kind's tag last, so the kind is held before it is read.
static void BM_ReadItemTagLast(benchmark::State& state) {
  std::string text = tl::write_item(make_item(static_cast<size_t>(state.range(0))));
  // Looks for the tag exactly as the writer spells it, with no spaces and a comma after it. If
  // that changes, `find` returns npos and the `erase` below throws.
  auto at = text.find("\"type\":\"tool_call\",");
  // 19 is the length of the searched text with its trailing comma, so the remaining members stay
  // correctly separated.
  text.erase(at, 19);
  // The search starts one character before the end, which skips the item's own closing brace and
  // finds the one before it. That brace closes the kind only while the kind is the last member the
  // writer puts out.
  text.insert(text.rfind('}', text.size() - 2), ",\"type\":\"tool_call\"");
  for (auto _ : state) benchmark::DoNotOptimize(tl::read_item(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadItemTagLast)->Arg(1024)->Arg(200 * 1024);

static void BM_ItemToValue(benchmark::State& state) {
  auto it = make_item(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::to_value(it));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemToValue)->Arg(1024)->Arg(200 * 1024);

// The string writer on plain ASCII text (64 KiB): bytes per second.
static void BM_WriteAsciiString(benchmark::State& state) {
  std::string text;
  while (text.size() < 64 * 1024) text += "plain words of a long reply, no escapes needed here. ";
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the loop times the escaping
    // and copying and not the growth of the buffer.
    out.clear();
    json::append_escaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteAsciiString);

// ---- Share link messages ----

namespace share = tw_protocol::share;

// The text is Turkish, so the writer and reader meet many multi-byte characters here, while the
// log message is plain ASCII.
static share::Wire entry_message() {
  share::SharedEntry e;
  e.id = "msg-0190f5a2-7c1e-7b3a-9f00-000000000123";
  e.at = 1765850001234;
  e.turn = "0190f5a2-7c1e-7b3a-9f00-000000000002";
  e.kind = share::KindAgent{share::ShareAgent{"claude", "Claude Code"}, share::Where::There,
                            "Çalışma dizinindeki testleri çalıştırdım; 42 test geçti, 1 test atlandı. "
                            "Şimdi build betiğine bakıyorum ve hataları düzeltiyorum."};
  return share::wire::Entry{std::move(e)};
}

// The two long fields are fixed runs of 64 and 128 characters, which make up most of this
// message's text.
static share::Wire log_message() {
  return share::wire::Log{share::ShareLogEntry{"0190f5a2-7c1e-7b3a-9f00-000000000001", 17, 1765850001234,
                                               share::Where::Here, share::LogEvent::Extended, "30", "",
                                               std::string(64, 'a'), std::string(128, 'b')}};
}

// Writing: the message's compact text. Baseline: nlohmann dumping the same
// message held as a tree.
static void BM_WriteShareMessage(benchmark::State& state) {
  share::Wire m = state.range(0) == 0 ? entry_message() : log_message();
  // Parsed from `write_wire`'s own text, so the tree holds the same content; it is built once and
  // only its dump is timed.
  const json::Value tree = json::Value::parse(share::write_wire(m));
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(share::write_wire(m)); },
      [&] { benchmark::DoNotOptimize(tree.dump()); });
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "entry" : "log");
}
BENCHMARK(BM_WriteShareMessage)->Arg(0)->Arg(1);

// Reading: a frame's bytes into the typed message. Baseline: nlohmann
// parsing the same text into a tree.
static void BM_ReadShareMessage(benchmark::State& state) {
  // Both readers get these same bytes. Argument 0 selects the entry message and any other value
  // the log message, as in the writing benchmark.
  std::string text = share::write_wire(state.range(0) == 0 ? entry_message() : log_message());
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(share::read_wire(text)); },
      [&] { benchmark::DoNotOptimize(json::Value::parse(text)); });
  state.SetItemsProcessed(state.iterations());
  // Counts the bytes of the message's text, so the rate is input consumed and not the size of the
  // decoded message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "entry" : "log");
}
BENCHMARK(BM_ReadShareMessage)->Arg(0)->Arg(1);
