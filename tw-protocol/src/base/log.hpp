#pragma once
// The logging front used by every library: a level, a target naming the
// module that speaks ("tarnwell::jobs", "tw_agent::stderr"), a message and
// named fields. The daemon installs the real backend (filter, terminal or
// rotating file); until then lines go to standard error at INFO and above.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tw::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// Text fields: written quoted and escaped.
using Fields = std::vector<std::pair<std::string, std::string>>;

// A field that knows whether it is text (quoted, escaped) or a raw value
// such as a number or a boolean (written as it stands).
struct Field {
  std::string name;
  std::string value;
  bool raw = false;
};
inline Field field(std::string name, std::string_view text) { return {std::move(name), std::string(text), false}; }
inline Field field(std::string name, const char* text) { return {std::move(name), std::string(text), false}; }
inline Field field(std::string name, bool value) { return {std::move(name), value ? "true" : "false", true}; }
template <class T>
  requires std::is_arithmetic_v<T>
Field field(std::string name, T value) {
  return {std::move(name), fmt::format("{}", value), true};
}

// A span: a named region of work with its own fields, shown before the target
// of every event logged on this thread while it is open ("jobs{id=7}:").
// Spans live on a per-thread stack, so never keep one open across a co_await.
class Span {
 public:
  explicit Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
};
// The open spans of this thread, outermost first.
const std::vector<const Span*>& current_spans();

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message, const Fields& fields) = 0;
  // Typed fields; the default passes them on as text fields.
  virtual void write_event(Level level, std::string_view target, std::string_view message,
                           const std::vector<Field>& fields);
};

// Installs `backend` process-wide (nullptr restores the default). The backend
// must outlive every later log call.
void set_backend(Backend* backend);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});
void write_event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

// An event with typed fields:
//   tw::log::event(Level::info, "tarnwell", {field("installed", true)}, "provider");
template <class... A>
void event(Level level, std::string_view target, const std::vector<Field>& fields, fmt::format_string<A...> f,
           A&&... args) {
  if (enabled(level, target)) write_event(level, target, fmt::format(f, std::forward<A>(args)...), fields);
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) { log(Level::error, target, f, std::forward<A>(args)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) { log(Level::warn, target, f, std::forward<A>(args)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) { log(Level::info, target, f, std::forward<A>(args)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) { log(Level::debug, target, f, std::forward<A>(args)...); }

}  // namespace tw::log
