/*
 * Passes log calls to one process-wide backend held in an atomic pointer, at first a built-in one
 * that prints to standard error. Open spans are kept apart on a per-thread stack, which a backend
 * can read through current_spans. The level check lives in the header's templates; the write
 * functions here pass on whatever they get.
 */
#include "tw-protocol/src/base/log.hpp"

#include <unistd.h>

#include <atomic>

namespace tw::log {
namespace {
class StderrBackend final : public Backend {
 public:
  // Lower numbers are more severe, so this lets error, warn and info through.
  bool enabled(Level level, std::string_view) const override { return level <= Level::info; }
  void write(Level level, std::string_view target, std::string_view message, const Fields& fields) override {
    static constexpr const char* names[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
    for (auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
    line += '\n';
    // The whole line goes out in one call, and a failure is ignored, as there is nowhere left to
    // report it.
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
  }
};
StderrBackend g_default;
std::atomic<Backend*> g_backend{&g_default};
}  // namespace

void Backend::write_event(Level level, std::string_view target, std::string_view message,
                          const std::vector<Field>& fields) {
  Fields text;
  text.reserve(fields.size());
  // The raw flag is dropped here; a backend that must tell numbers from text overrides this
  // method.
  for (auto& f : fields) text.emplace_back(f.name, f.value);
  write(level, target, message, text);
}

namespace {
thread_local std::vector<const Span*> t_spans;
}

Span::Span(std::string name, std::vector<Field> fields) : name_(std::move(name)), fields_(std::move(fields)) {
  // The stack holds plain pointers, so a span must stay at its address and close on the thread
  // that opened it.
  t_spans.push_back(this);
}

Span::~Span() {
  // Spans close in reverse order of opening; tolerate a misuse rather than crash.
  for (auto it = t_spans.rbegin(); it != t_spans.rend(); ++it) {
    if (*it == this) {
      // A reverse iterator's base is one past its element, hence the next: with spans a, b and it
      // at b, this erases b.
      t_spans.erase(std::next(it).base());
      break;
    }
  }
}

const std::vector<const Span*>& current_spans() { return t_spans; }

void write_event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  g_backend.load(std::memory_order_acquire)->write_event(level, target, message, fields);
}

// The release store pairs with the acquire loads, so a thread that sees the new pointer also sees
// the backend fully built.
void set_backend(Backend* backend) { g_backend.store(backend ? backend : &g_default, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  return g_backend.load(std::memory_order_acquire)->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  g_backend.load(std::memory_order_acquire)->write(level, target, message, fields);
}

}  // namespace tw::log
