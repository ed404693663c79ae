#pragma once
// What a background task of an agent has written so far: the cleaned tail of
// its output file, for the "agents.task_output" reads of clients.
//
// `tail` reads the file synchronously and must run on a blocking worker
// thread, never on an actor's task; `read` runs it there and awaits it. A
// read touches at most max + 4,096 bytes at the end of the file, whatever
// the file's size, and never blocks on a FIFO or device (the file is opened
// without blocking and must be a regular file).
//
// Errors: tw::Error "task output is not a regular file", or the system error
// of opening, examining or reading the file. A missing file is no error: the
// text is then the task's summary (or empty).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/rpc/results.hpp"

namespace tarnwell::agents::task_output {

using tw_protocol::agent::BackgroundTask;
using tw_protocol::rpc::TaskOutput;

// The most text one read returns, and how much more is read before it so
// that escape sequences cut at the window's start are still recognised.
inline constexpr uint32_t kMaxBytes = 8192;
inline constexpr uint32_t kLeadBytes = 4096;
// A task that ended without a summary counts as ended this long after its end.
inline constexpr int64_t kEndGraceMs = 30'000;

// Terminal output as plain text: escape sequences (CSI, OSC/DCS/APC/PM/SOS
// strings, two-byte and intermediate-byte forms, a lone ESC) and control
// characters other than tab, line feed and carriage return removed. `text`
// must be UTF-8.
std::string clean(std::string_view text);

// The cleaned tail of the task's output file (or of its summary when it has
// no file or the file is gone), at most min(max_bytes, 8,192) bytes cut at a
// character boundary, and whether the task has ended.
TaskOutput tail(const BackgroundTask& task, const std::optional<std::filesystem::path>& output_file,
                std::optional<uint32_t> max_bytes);

// `tail` on the blocking pool.
tw::Task<TaskOutput> read(BackgroundTask task, std::optional<std::filesystem::path> output_file,
                          std::optional<uint32_t> max_bytes);

}  // namespace tarnwell::agents::task_output
