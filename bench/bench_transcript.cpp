// Listing and reading past sessions from generated logs: a listing reads only
// the head and tail of each log, and reading streams the whole file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "bench/ratio.hpp"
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
      // For 20 sessions the ids run from 0000-1000 to 0000-1019; the read benchmarks name the
      // first one.
      const std::string id = "0000-" + std::to_string(1000 + s);
      // Both streams are closed at the end of each pass, which flushes them, so the logs are
      // complete on disk when the constructor returns.
      std::ofstream c(claude / (id + ".jsonl"));
      std::ofstream x(codex / ("rollout-" + id + ".jsonl"));
      x << json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/w"}, {"source", "cli"}}}}.dump() << "\n";
      size_t written = 0;
      // The size is tested before a turn is added, so a log ends at or just past the target, on a
      // whole turn. Only the Claude lines are counted; the rollout gets the same number of turns,
      // whatever size that gives it.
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
  // Built on the first call and then shared by the list and read benchmarks, which ask for it
  // before their timed loops, so writing some 20 MiB of Claude logs and the rollouts beside them
  // stays out of the timings.
  static Home h(20, 1024);
  return h;
}

// Baseline of a listing: a raw read of the same head and tail bytes of every log.
void read_head_and_tail(const fs::path& dir) {
  // Static, so the buffer is allocated once and not on each listing; both reads overwrite it from
  // the start.
  static std::string buf(256 * 1024, '\0');
  for (const auto& e : fs::directory_iterator(dir)) {
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    benchmark::DoNotOptimize(::pread(fd, buf.data(), 256 * 1024, 0));
    // For a log of exactly 1 MiB the tail starts at 1048576 - 196608 = 851968. The max keeps the
    // offset at zero for a file shorter than 192 KiB, as pread fails on a negative one.
    benchmark::DoNotOptimize(::pread(fd, buf.data(), 192 * 1024, std::max<off_t>(0, size - 192 * 1024)));
    ::close(fd);
  }
}

// Baseline of a read: nlohmann's parse of every line of the file.
void parse_every_line(const fs::path& file) {
  // With exceptions turned off, a malformed line gives a discarded value and the loop goes on to
  // the next.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) benchmark::DoNotOptimize(json::parse(line, nullptr, false));
}

void BM_ClaudeList(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  // The limit of 100 is above the 20 logs in the folder, so it cuts nothing off and both sides
  // cover the same files.
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tr::claude_list(h, "/w", 100)); },
      [&] { read_head_and_tail(h / ".claude" / "projects" / "-w"); });
}
BENCHMARK(BM_ClaudeList)->Unit(benchmark::kMillisecond);

void BM_ClaudeRead(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tr::claude_read(h, "0000-1000")); },
      [&] { parse_every_line(h / ".claude" / "projects" / "-w" / "0000-1000.jsonl"); });
}
BENCHMARK(BM_ClaudeRead)->Unit(benchmark::kMillisecond);

void BM_CodexList(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  // This one has no raw baseline, so it is a plain timing loop.
  for (auto _ : state) benchmark::DoNotOptimize(tr::codex_list(h, "/w", 100));
}
BENCHMARK(BM_CodexList)->Unit(benchmark::kMillisecond);

void BM_CodexRead(benchmark::State& state) {
  const fs::path& h = home().dir.path();
  // The raw side is given the rollout's full path, while codex_read gets just the home folder and
  // the id.
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(tr::codex_read(h, "0000-1000")); },
      [&] { parse_every_line(h / ".codex" / "sessions" / "2025" / "06" / "01" / "rollout-0000-1000.jsonl"); });
}
BENCHMARK(BM_CodexRead)->Unit(benchmark::kMillisecond);

void BM_ParseMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tr::parse_ms("2025-01-02T03:04:05.123Z"));
}
BENCHMARK(BM_ParseMs);

}  // namespace
