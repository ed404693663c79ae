// Listing and reading past sessions from generated logs: a listing reads only
// the head and tail of each log, and reading streams the whole file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tw-agent/src/transcript.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace tr = tw_agent::transcript;

// A home folder with `sessions` Claude Code logs and as many Codex rollouts,
// each about `kib` KiB of turns.
struct Home {
  tw::TempDir dir{"tw-bench-transcript"};

  Home(int sessions, int kib) {
    const fs::path claude = dir / ".claude" / "projects" / "-w";
    const fs::path codex = dir / ".codex" / "sessions" / "2025" / "06" / "01";
    fs::create_directories(claude);
    fs::create_directories(codex);
    for (int s = 0; s < sessions; ++s) {
      const std::string id = "0000-" + std::to_string(1000 + s);
      std::ofstream c(claude / (id + ".jsonl"));
      std::ofstream x(codex / ("rollout-" + id + ".jsonl"));
      x << json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/w"}, {"source", "cli"}}}}.dump() << "\n";
      size_t written = 0;
      for (int turn = 0; written < size_t(kib) * 1024; ++turn) {
        const std::string ts = "2025-06-01T10:00:00.123Z";
        const std::string words = "turn " + std::to_string(turn) + " " + std::string(400, 'w');
        json edit = {{"file_path", "a.txt"}, {"old_string", "a\nb\nc\n"}, {"new_string", "a\nB\nc\n"}};
        json tool = {{"type", "tool_use"}, {"id", "t" + std::to_string(turn)}, {"name", "Edit"}, {"input", edit}};
        json text = {{"type", "text"}, {"text", words}};
        json reply = {{"type", "assistant"}, {"timestamp", ts}};
        reply["message"]["content"] = json::array({text, tool});
        json ask = {{"type", "user"}, {"cwd", "/w"}, {"entrypoint", "cli"}, {"timestamp", ts}};
        ask["message"]["content"] = words;
        const std::string line = ask.dump() + "\n" + reply.dump() + "\n";
        c << line;
        x << json{{"type", "event_msg"}, {"timestamp", ts}, {"payload", {{"type", "user_message"}, {"message", words}}}}
                 .dump()
          << "\n"
          << json{{"type", "event_msg"}, {"timestamp", ts}, {"payload", {{"type", "agent_message"}, {"message", words}}}}
                 .dump()
          << "\n";
        written += line.size();
      }
    }
  }
};

Home& home() {
  static Home h(20, 1024);
  return h;
}

void BM_ClaudeList(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  for (auto _ : state) benchmark::DoNotOptimize(tr::claude_list(h, "/w", 100));
}
BENCHMARK(BM_ClaudeList)->Unit(benchmark::kMillisecond);

void BM_ClaudeRead(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  for (auto _ : state) benchmark::DoNotOptimize(tr::claude_read(h, "0000-1000"));
}
BENCHMARK(BM_ClaudeRead)->Unit(benchmark::kMillisecond);

void BM_CodexList(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  for (auto _ : state) benchmark::DoNotOptimize(tr::codex_list(h, "/w", 100));
}
BENCHMARK(BM_CodexList)->Unit(benchmark::kMillisecond);

void BM_CodexRead(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  for (auto _ : state) benchmark::DoNotOptimize(tr::codex_read(h, "0000-1000"));
}
BENCHMARK(BM_CodexRead)->Unit(benchmark::kMillisecond);

void BM_ParseMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tr::parse_ms("2025-01-02T03:04:05.123Z"));
}
BENCHMARK(BM_ParseMs);

}  // namespace
