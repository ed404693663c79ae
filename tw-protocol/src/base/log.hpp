#pragma once
// The logging front used by every library: a level, a target naming the
// module that speaks ("tarnwell::jobs", "tw_agent::stderr"), a message and
// named fields. The daemon installs the real backend (filter, terminal or
// rotating file); until then lines go to standard error at INFO and above.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tw::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

using Fields = std::vector<std::pair<std::string, std::string>>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message, const Fields& fields) = 0;
};

// Installs `backend` process-wide (nullptr restores the default). The backend
// must outlive every later log call.
void set_backend(Backend* backend);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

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
