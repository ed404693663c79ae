/*
 * Turns the end of a background task's output file into short plain text and tells whether the
 * task is over. `read` moves the work to a blocking worker, where `tail` takes raw bytes from
 * `read_window`, repairs them to UTF-8, passes them through `clean` and cuts the result to the
 * limit. The cut comes last, since removing escape sequences shortens the text. No state is kept
 * between calls.
 */
#include "tw-daemon/src/agents/task_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/fd.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::agents::task_output {

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;

// The last `size - offset` bytes of the file, or nothing when it does not exist.
std::optional<std::string> read_window(const std::filesystem::path& path, uint32_t max) {
  tw::Fd f;
  // Without O_NONBLOCK a FIFO would hold this worker until a writer appears.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A missing file gives no value, and `tail` then uses the task's summary. Other errors are
  // thrown.
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw tw::sys_error(errno, "cannot open task output");
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so kind and size belong to the file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) throw tw::sys_error(errno, "cannot examine task output");
  if (!S_ISREG(st.st_mode)) throw tw::Error("task output is not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  // With the full limit the window is 8,192 + 4,096 = 12,288 bytes, so a file of 20,000 bytes is
  // read from offset 7,712.
  const uint64_t window = uint64_t{max} + kLeadBytes;
  uint64_t offset = size > window ? size - window : 0;
  std::string out(size - offset, '\0');
  size_t got = 0;
  // One `pread` may return less than was asked for, so reading goes on until the window is full or
  // the file ends.
  while (got < out.size()) {
    const ssize_t n = ::pread(f.fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw tw::sys_error(errno, "cannot read task output");
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = tw::next_code_point(text, i);
    if (c == kEsc) {
      if (i >= text.size()) break;  // a lone ESC at the end
      const char32_t kind = tw::next_code_point(text, i);
      if (kind == 'P' || kind == 'X' || kind == ']' || kind == '^' || kind == '_') {
        // A string up to BEL or ESC "\".
        while (i < text.size()) {
          const char32_t d = tw::next_code_point(text, i);
          if (d == kBel) break;
          // An ESC without a backslash after it stays part of the string. A string that is not
          // closed swallows the rest of the text.
          if (d == kEsc && i < text.size() && text[i] == '\\') {
            ++i;
            break;
          }
        }
      } else if (kind == '[') {
        // In ESC [ 3 1 m, the digits are passed over and "m" (0x6D) ends the sequence.
        while (i < text.size()) {
          const char32_t d = tw::next_code_point(text, i);
          if (d >= 0x40 && d <= 0x7E) break;
        }
      } else if (kind >= 0x20 && kind <= 0x2F) {
        // In ESC ( B, the "(" is the intermediate byte and "B" (0x42) ends the sequence.
        while (i < text.size()) {
          const char32_t d = tw::next_code_point(text, i);
          if (d >= 0x30 && d <= 0x7E) break;
        }
      }
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

TaskOutput tail(const BackgroundTask& task, const std::optional<std::filesystem::path>& output_file,
                std::optional<uint32_t> max_bytes) {
  const uint32_t max = max_bytes && *max_bytes < kMaxBytes ? *max_bytes : kMaxBytes;
  std::string text = task.summary.value_or(std::string());
  if (output_file) {
    if (auto raw = read_window(*output_file, max)) {
      // The window can start inside a character. Its leftover continuation bytes are skipped, so
      // they do not become replacement characters.
      size_t skip = 0;
      while (skip < raw->size() && (static_cast<unsigned char>((*raw)[skip]) & 0xC0) == 0x80) ++skip;
      text = tw::lossy_utf8(std::string_view(*raw).substr(skip));
    }
  }
  TaskOutput out;
  out.text = clean(text);
  if (out.text.size() > max) {
    // The cut moves forward to the next character start, so the text can be a little shorter than
    // `max` but not longer.
    size_t from = out.text.size() - max;
    while (from < out.text.size() && (static_cast<unsigned char>(out.text[from]) & 0xC0) == 0x80) ++from;
    out.text.erase(0, from);
    out.truncated = true;
  }
  // A task with an end time but no summary gets 30 seconds for the summary to arrive. One without
  // an end time needs both a summary and a status other than "running".
  if (task.ended_at)
    out.ended = task.summary.has_value() || tw::now_ms() - *task.ended_at > kEndGraceMs;
  else
    out.ended = task.summary.has_value() && task.status.has_value() && *task.status != "running";
  return out;
}

tw::Task<TaskOutput> read(BackgroundTask task, std::optional<std::filesystem::path> output_file,
                          std::optional<uint32_t> max_bytes) {
  // The job owns its copies, because it runs on another thread.
  auto job = [task = std::move(task), output_file = std::move(output_file), max_bytes] {
    return tail(task, output_file, max_bytes);
  };
  co_return co_await tw::run_blocking(std::move(job));
}

}  // namespace tarnwell::agents::task_output
